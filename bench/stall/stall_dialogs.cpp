// The dialogs that read the disk when they open: the folder import dialog on a folder holding
// one 16K map and on a folder of 100,000 files, and the Settings dialog over a library of
// 100,000 files. Each case ends once the dialog shows what it read and has been closed.
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>

#include "bench/stall/stall_meter.h"
#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/settings/settings_dialog.h"
#include "tests/support/image_fixtures.h"

namespace fs = std::filesystem;

namespace qor::bench {
namespace {

constexpr int MANY_FILES = 100000;

// A folder of `count` small files spread over a few sub-folders, made once per run.
fs::path many_files_folder(const fs::path& folder, int count)
{
    // The marker is written last, so a folder whose filling was cut short is filled again,
    // overwriting the files already there.
    if (fs::exists(folder / "done"))
        return folder;
    for (int i = 0; i < count; ++i) {
        const fs::path sub = folder / ("part" + std::to_string(i % 16));
        // The first sixteen files fall into part0 to part15 in turn, so every sub-folder exists
        // before it is used again: file 17 goes into part1, made at i = 1.
        if (i < 16)
            fs::create_directories(sub);
        std::ofstream(sub / ("scan_" + std::to_string(i) + ".bin")) << "x";
    }
    test::write_image(folder / "Rock_Color.png", QSize(64, 64), QColor(120, 110, 100));
    std::ofstream(folder / "done") << "";
    return folder;
}

// A folder whose only map is a uniform 16384 × 16384 PNG (a few megabytes on disk).
fs::path huge_map_folder(const fs::path& folder)
{
    const fs::path map = folder / "Huge_Color.png";
    if (!fs::exists(map))
        test::write_large_png(map, 16384, 16384, QColor(90, 120, 150));
    return folder;
}

// Tells from the status label's wording that the scan has ended, with maps found or none. Any
// other text counts as still scanning, so a change to the dialog's wording must be matched here.
bool scan_shown(const ui::LocalImportDialog& dialog)
{
    const QString status = dialog.widgets().status_label->text();
    return status.endsWith(QStringLiteral("detected.")) || status.startsWith(QStringLiteral("No PBR"));
}

// Runs one import on `folder` under measure_stall: the first lambda starts it, the second reports
// when it is over. The folder is an argument, so callers have built it before the measurement
// begins.
StallFigures open_import_dialog(const fs::path& folder, int catalogue_rows = 100)
{
    auto& bw = bench_window(catalogue_rows);
    // Turns null when the dialog is destroyed, which is what the loop at the end waits for.
    QPointer<ui::LocalImportDialog> dialog;
    bool closed = false;
    const StallFigures figures = measure_stall(
        [&] {
            // Constructed inside the measured action, so building the dialog counts as well as
            // scanning the folder.
            dialog = new ui::LocalImportDialog(*bw.db, bw.window);
            dialog->open();
            dialog->take_folder(QString::fromStdString(folder.string()));
        },
        [&] {
            // The flag keeps reject() to a single call and lets later polls answer without
            // touching a dialog that may already be gone.
            if (!closed && dialog && scan_shown(*dialog)) {
                dialog->reject();
                closed = true;
            }
            return closed;
        });
    // The dialog releases itself once closed.
    while (dialog)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return figures;
}

// Initialising this constant registers the case before main asks for the list; the lambda body
// runs only when the case does. The text is what --filter searches, and 50 is the target in
// milliseconds.
const bool huge_map = add_stall_case({"import dialog, one 16K x 16K PNG", 50, [] {
                                          const auto& bw = bench_window(100);
                                          return open_import_dialog(huge_map_folder(bw.home / "import-huge"));
                                      }});

const bool many_files = add_stall_case({"import dialog, folder of 100,000 files", 50, [] {
                                            const auto& bw = bench_window(100);
                                            return open_import_dialog(
                                                many_files_folder(bw.home / "import-many", MANY_FILES));
                                        }});

// The folder holds a single small image, so the catalogue's size is what weighs here. The window
// asked for with 100 rows only supplies the home folder; the one measured has 100,000.
const bool big_catalogue = add_stall_case({"import dialog, catalogue of 100,000 materials", 50, [] {
                                              const auto& bw = bench_window(100);
                                              const fs::path folder = bw.home / "import-small";
                                              if (!fs::exists(folder))
                                                  test::write_image(folder / "Oak_Color.png", QSize(64, 64));
                                              return open_import_dialog(folder, 100000);
                                          }});

// Points the shared user configuration at the large library for the length of one run, then puts
// the earlier path back. The library is built before measuring starts.
const bool settings_usage = add_stall_case({"Settings dialog, library of 100,000 files", 50, [] {
    auto& bw = bench_window(100);
    const fs::path library = many_files_folder(bw.home / "library-many", MANY_FILES);
    core::UserConfig& config = core::get_user_config();
    const core::Json before = config.value("library_path");
    config.set_library_dir(library.string());
    ui::settings::SettingsServices services;
    services.discover = [] { return std::vector<ai_tagging::DiscoveredServer>{}; };
    services.check_version = []() -> std::optional<core::Json> { return std::nullopt; };
    QPointer<ui::settings::SettingsDialog> dialog;
    bool closed = false;
    const StallFigures figures = measure_stall(
        [&] {
            dialog = new ui::settings::SettingsDialog(bw.window, bw.db.get(), nullptr, services);
            dialog->open();
        },
        [&] {
            // The label takes this prefix once the usage figure is shown; until then the case
            // keeps waiting.
            if (!closed && dialog
                && dialog->widgets().lib_size_label->text().startsWith(QStringLiteral("Current usage: "))) {
                dialog->reject();
                closed = true;
            }
            return closed;
        });
    // The dialog must be gone before the path is restored, so that it never sees the library
    // change under it.
    while (dialog)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    // An earlier value that was not a string, such as null, is restored as no library folder at
    // all.
    config.set_library_dir(before.is_string() ? std::optional<std::string>(before.get<std::string>()) : std::nullopt);
    return figures;
}});

}  // namespace
}  // namespace qor::bench
