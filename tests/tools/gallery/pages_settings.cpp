// Gallery pages of the Settings dialog: the whole page with and without the batch box (a run
// under way in the first), the DCC list with a version chosen, both Unreal Engine dialogs, the
// vision-server guide and the notice shown while the library moves.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/server/installer.h"
#include "qor/ui/settings/move_progress.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/settings/ue5_dialogs.h"
#include "qor/ui/widgets/message_boxes.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/server/installer_machine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vision_server_fake.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::ui::settings::SettingsDialog;
using qor::ui::settings::SettingsServices;
namespace fs = std::filesystem;

// A library with a few materials and their thumbnails, a machine with four DCCs, and a
// vision-model fake that answers slowly, shared by every page of this group.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<qor::core::Database> db;
    qor::test::FakeMachine machine;
    qor::test::VisionServerFake vision;
    fs::path library;

    Fixture()
    {
        const fs::path root = dir.path().toStdString();
        library = root / "Material Library";
        db = std::make_unique<qor::core::Database>(root / "library.db");
        const struct {
            const char* id;
            const char* name;
            const char* category;
        } materials[] = {{"Bricks031", "Bricks 031", "Bricks"}, {"Planks012", "Oak Planks 012", "Wood"},
                         {"Metal044", "Brushed Metal 044", "Metal"}, {"Tiles105", "Kitchen Tiles 105", "Tiles"}};
        for (const auto& m : materials) {
            db->upsert_material({{"id", m.id}, {"name", m.name}, {"category", m.category}});
            qor::test::write_file(library / "thumbnails" / (std::string(m.id) + ".jpg"), "jpeg");
        }
        // 2.4 GB of downloads, as a sparse file, for the usage line.
        qor::test::write_file(library / "materials/Bricks031_4K/textures/pack.bin", "");
        fs::resize_file(library / "materials/Bricks031_4K/textures/pack.bin", 2577000000ull);

        // Unreal Engine is found by the macOS rules, so the machine follows them.
        const fs::path home = machine.home();
        machine.mkdir(machine.root() / "Applications/Autodesk/maya2026");
        machine.mkdir(machine.root() / "Applications/Autodesk/maya2025");
        machine.mkdir(home / "Library/Preferences/Autodesk/maya/2026");
        qor::test::write_file(home / "Library/Preferences/Autodesk/maya/2025/scripts/qor_maya_plugin.py", "");
        machine.mkdir(home / "Library/Application Support/Blender/5.0");
        machine.mkdir(home / "Library/Preferences/houdini/20.5");
        machine.mkdir(home / "Library/Preferences/houdini/21.0");
        machine.mkdir(machine.root() / "Users/Shared/Epic Games/UE_5.4");
        machine.mkdir(machine.root() / "Users/Shared/Epic Games/UE_5.5");

        vision.list_models({qor::core::OLLAMA_MODEL});
        vision.reply("/api/generate", {200, R"({"response": "brick"})", "application/json", std::chrono::seconds(30)});
    }

    SettingsServices services(int screen_height) const
    {
        SettingsServices s;
        s.installer = std::make_shared<const qor::server::Installer>(machine.context("Darwin"));
        s.discover = [] { return std::vector<qor::ai_tagging::DiscoveredServer>{}; };
        s.check_version = []() -> std::optional<qor::core::Json> { return std::nullopt; };
        s.screen_height = [screen_height] { return screen_height; };
        return s;
    }

    // Points the settings at this library and at the vision server (the fake, or an address
    // where nothing listens) for one page; restore() puts back what other pages use.
    void use_for_page(bool answering)
    {
        qor::core::UserConfig& config = qor::core::get_user_config();
        saved_library = config.value("library_path");
        saved_ai = config.get_ai_settings();
        config.set_library_dir(library.string());
        config.set_ai_settings({{"ollama_host", answering ? vision.base_url() : std::string("http://127.0.0.1:9")}});
    }
    void restore() const
    {
        qor::core::UserConfig& config = qor::core::get_user_config();
        config.set_library_dir(saved_library.is_string() ? std::optional<std::string>(saved_library.get<std::string>())
                                                         : std::nullopt);
        config.set_ai_settings(saved_ai);
    }

    qor::core::Json saved_library;
    qor::core::Json saved_ai;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

SettingsServices prepared(int screen_height, bool answering)
{
    fixture().use_for_page(answering);
    return fixture().services(screen_height);
}

// The dialog as a page: a run it started is stopped when the page goes, so no worker outlives
// the gallery, and the settings other pages read are put back.
class DialogPage : public SettingsDialog {
public:
    DialogPage(int screen_height, bool answering)
        : SettingsDialog(nullptr, fixture().db.get(), nullptr, prepared(screen_height, answering))
    {
        QElapsedTimer timer;
        timer.start();
        while (busy() && timer.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ~DialogPage() override
    {
        qor::ui::ThreadKeeper::instance().stop_all(std::chrono::seconds(3));
        fixture().restore();
    }

    // Shows the whole page at once, without its scroll bar. Layouts settle only once the
    // dialog is shown, so it is shown here first and measured after.
    void show_whole_page()
    {
        setMinimumWidth(560);
        show();
        QApplication::processEvents();
        widgets().scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widgets().scroll->setMinimumHeight(widgets().scroll->widget()->sizeHint().height());
    }
};

QOR_GALLERY_PAGES(settings_pages)
{
    qor::gallery::add_page("settings-page", [] {
        auto page = std::make_unique<DialogPage>(1600, false);
        page->show_whole_page();
        return page;
    });
    qor::gallery::add_page("settings-page-batch-running", [] {
        auto page = std::make_unique<DialogPage>(1600, true);
        page->widgets().ai_batch_btn->click();
        QElapsedTimer timer;
        timer.start();
        while (!page->widgets().ai_batch_label->text().startsWith(QStringLiteral("Tagging 1/")) && timer.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        page->show_whole_page();
        return page;
    });
    qor::gallery::add_page("settings-dcc-list", [] {
        auto page = std::make_unique<DialogPage>(900, false);
        const auto& w = page->widgets();
        // Maya's older version has the plugin: choosing it offers Uninstall.
        for (auto* combo : w.scroll->widget()->findChildren<QComboBox*>())
            if (combo->count() == 3 && combo->itemText(2).endsWith(QStringLiteral("[installed]")))
                combo->setCurrentIndex(2);
        page->setMinimumWidth(560);
        // Scrolled once the gallery has shown and laid out the dialog.
        QScrollArea* scroll = w.scroll;
        QWidget* target = w.dcc_refresh_btn;
        QTimer::singleShot(0, scroll, [scroll, target] { scroll->ensureWidgetVisible(target, 0, 60); });
        return page;
    });
    qor::gallery::add_modal_page("settings-ue5-setup", [] {
        qor::ui::settings::UE5SetupDialog setup(QStringLiteral("/home/artist/Documents/QOR/qor_ue5_plugin.py"));
        setup.exec();
    });
    qor::gallery::add_modal_page("settings-ue5-setup-installed", [] {
        const std::filesystem::path plugin =
            std::filesystem::path(qgetenv("HOME").toStdString()) / "Documents/QOR/qor_ue5_plugin.py";
        qor::test::write_file(plugin, "plugin\n");
        qor::ui::settings::UE5SetupDialog setup(QString::fromStdString(plugin.string()));
        setup.exec();
    });
    qor::gallery::add_modal_page("settings-ue5-configure", [] {
        qor::ui::settings::UE5SettingsDialog configure;
        configure.exec();
    });
    qor::gallery::add_modal_page("settings-ai-guide", [] {
        DialogPage page(900, false);
        page.widgets().ai_setup_btn->click();
    });
    using qor::ui::settings::MoveProgressDialog;
    qor::gallery::add_page("settings-move-progress", [] { return std::make_unique<MoveProgressDialog>(); });
    qor::gallery::add_page("settings-move-waiting", [] {
        auto notice = std::make_unique<MoveProgressDialog>();
        notice->set_waiting();
        return notice;
    });
    qor::gallery::add_page("settings-move-copying", [] {
        auto notice = std::make_unique<MoveProgressDialog>();
        notice->set_progress(264241152, 528482304, 1000, 2000, false);
        return notice;
    });
    qor::gallery::add_page("settings-move-cancelling", [] {
        auto notice = std::make_unique<MoveProgressDialog>();
        notice->set_progress(264241152, 528482304, 1000, 2000, false);
        notice->cancel_button()->click();
        return notice;
    });

    // The boxes that tell how a move ended, for a library with long folder names.
    const fs::path old_dir = "/home/artist/Documents/Qorvane Material Library (old disk)";
    const fs::path new_dir = "/media/artist/Big External Drive/Material Libraries/Qorvane";
    const auto report_page = [old_dir, new_dir](const char* name, qor::core::MoveResult result) {
        qor::gallery::add_modal_page(name, [old_dir, new_dir, result] {
            const auto report = qor::ui::settings::move_report(result, old_dir, new_dir);
            (report->warning ? qor::ui::settings::show_warning : qor::ui::settings::show_information)(
                nullptr, report->title, report->text);
        });
    };
    using qor::core::MoveOutcome;
    qor::core::MoveResult failed;
    failed.error = "filesystem error: cannot copy: No space left on device [" + (old_dir / "materials/Bricks031_4K/textures/Bricks031_4K_Color.png").string() + "]";
    report_page("settings-move-failed", failed);
    qor::core::MoveResult short_of_space;
    short_of_space.outcome = MoveOutcome::ShortOfSpace;
    short_of_space.needed = 3435973837;
    short_of_space.available = 1288490189;
    report_page("settings-move-no-space", short_of_space);
    qor::core::MoveResult cancelled;
    cancelled.outcome = MoveOutcome::Cancelled;
    report_page("settings-move-cancelled", cancelled);
    qor::core::MoveResult merged;
    merged.outcome = MoveOutcome::Completed;
    for (int i = 0; i < 12; ++i)
        merged.kept.push_back(old_dir / "materials" / ("Planks0" + std::to_string(10 + i) + "_2K"));
    report_page("settings-move-kept", merged);
    // A move refused while an earlier one waits: this program's, or another version's.
    qor::core::MoveResult waiting;
    waiting.outcome = MoveOutcome::Refused;
    waiting.error = "An earlier library move, from:\n" + old_dir.string() + "\nto:\n" + (old_dir / "Qorvane").string()
        + "\nis not finished yet. The program tries again to finish it at its next start; the library can be moved "
          "once that is done.";
    report_page("settings-move-refused-unfinished", waiting);
    waiting.error = "A library move written down by another version of the program is waiting:\n"
                    "/home/artist/.local/share/qor/library_move.json\nThis version cannot end it. The version that "
                    "wrote it ends it when it starts; until that file is gone, the library is not moved again.";
    report_page("settings-move-refused-other-version", waiting);
}

}  // namespace
