// The "Library Location" group: choosing, opening and resetting the folder, its usage line,
// and the library steps of Save (probe, store, move, rebase).
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/library/layout.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/settings/move_progress.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/message_boxes.h"

// Lets the user edit the library folder in a text field and applies it only when save_library
// runs, once the data folders are known not to overlap and a chosen folder takes a write. If the
// old folder holds data and the user agrees, run_move moves it on a worker thread under a modal
// notice, and report_move decides whether the save goes on. Otherwise the choice is just stored.
// Both ways of storing put the old setting back when the settings file can't be written. The usage
// line is worked out apart from this, on a background task that can be cancelled.
QOR_LOGGER("qor.ui.settings_dialog")

namespace fs = std::filesystem;

namespace qor::ui::settings {

namespace {

QString text_of(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// The stored library setting as set_library_dir takes it: a path, the empty text, or none.
std::optional<std::string> setting_text(const core::Json& setting)
{
    // A setting that isn't a string, such as null, becomes none, so putting it back restores "no
    // choice" instead of pinning the library to a path.
    return setting.is_string() ? std::optional<std::string>(setting.get<std::string>()) : std::nullopt;
}

// Whether the folder exists and holds at least one entry of any kind.
bool holds_data(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return false;
    const bool empty = fs::is_empty(folder, ec);
    // is_empty also returns false when it fails, so without the check on ec an unreadable folder
    // would count as one with data.
    return !ec && !empty;
}

}  // namespace

// --- The group's buttons ------------------------------------------------------------------------

void SettingsDialog::browse_library_path()
{
    const QString current = m_w.lib_path_edit->text();
    std::error_code ec;
    // A typed folder that doesn't exist is no use as a start, so the chooser then gets an empty
    // one. The ec overload keeps a bad path from throwing.
    const bool usable = !current.isEmpty() && fs::exists(fs::path(current.toStdString()), ec);
    ModalScope scope(*this);
    const QString chosen =
        m_services.choose_folder(this, QStringLiteral("Choose Library Location"), usable ? current : QString());
    if (!chosen.isEmpty())
        m_w.lib_path_edit->setText(chosen);
}

// Opens what the field shows, even if it isn't saved yet. With an empty field it opens the folder
// in force, which after a reset is still the old one until Save.
void SettingsDialog::open_library_folder()
{
    QString path = m_w.lib_path_edit->text();
    if (path.isEmpty())
        path = text_of(m_user_config.get_library_dir());
    if (m_services.open_folder(path))
        return;
    ModalScope scope(*this);
    show_information(this, QStringLiteral("Folder Not Found"),
                     QStringLiteral("The library folder doesn't exist yet. It will be created the first time "
                                    "you download a material."));
}

// Only empties the field. save_library reads an empty field as no choice, which library_dir_for
// turns into a folder, so nothing changes before Save.
void SettingsDialog::reset_library_path()
{
    m_w.lib_path_edit->clear();
    m_w.lib_path_edit->setPlaceholderText(QStringLiteral("Using default location"));
}

void SettingsDialog::update_size_label()
{
    cancel_size_walk();
    m_w.lib_size_label->setText(QStringLiteral("Calculating…"));
    // The walk gets its own copies of the function and of the folder in force, so it reads no
    // member of the dialog from its thread. Text not yet saved in the field plays no part.
    m_size_walk = BackgroundTask::start<QString>(
        this, "qor-usage-walk",
        [walk = m_services.walk_usage, folder = m_user_config.get_library_dir()](const std::atomic<bool>& cancelled) {
            return walk(folder, cancelled);
        },
        [this](const QString& line) {
            m_size_walk.reset();
            m_w.lib_size_label->setText(line);
        },
        [this](const QString&) {
            m_size_walk.reset();
            m_w.lib_size_label->setText(QStringLiteral("Current usage: unknown"));
        });
}

// Does nothing when no walk is under way, since both end callbacks above drop the handle.
void SettingsDialog::cancel_size_walk()
{
    if (m_size_walk)
        m_size_walk->cancel();
    m_size_walk.reset();
}

// --- Save: the library steps --------------------------------------------------------------------

bool SettingsDialog::save_library()
{
    // Both are read before anything is stored: the resolved folder to compare and move from, the
    // raw setting to put back after a failure.
    const fs::path old_dir = m_user_config.get_library_dir();
    const core::Json old_setting = m_user_config.value("library_path");
    const QString text = m_w.lib_path_edit->text().trimmed();

    auto refuse = [this](const QString& folder, const QString& reason) {
        ModalScope scope(*this);
        show_warning(this, QStringLiteral("Invalid Path"),
                     QStringLiteral("Cannot write to the selected directory:\n") + folder + QStringLiteral("\n\n") + reason);
        return false;
    };

    std::optional<std::string> chosen;
    if (!text.isEmpty())
        chosen = text.toStdString();
    // The two libraries may lie one inside the other, but a data folder of one may not lie in
    // one of the other's: its data would have to move into itself.
    const fs::path candidate = m_user_config.library_dir_for(chosen);
    // A choice that resolves to the current folder has nothing to move, so it skips the clash
    // test. With the old library at /lib and a data folder D in it, choosing /lib/D/new is refused
    // with of_old set.
    if (!core::same_folder(candidate, old_dir)) {
        if (const std::optional<core::DataFolderClash> clash = core::data_folders_clash(old_dir, candidate)) {
            const QString name = QString::fromStdString(clash->name);
            return refuse(text.isEmpty() ? text_of(candidate) : text,
                          clash->of_old ? QStringLiteral("The folder lies inside the \"%1\" folder of the current "
                                                         "library, whose data would have to move into itself.")
                                              .arg(name)
                                        : QStringLiteral("The current library lies inside the \"%1\" folder of the "
                                                         "chosen one, where its data would have to move into itself.")
                                              .arg(name));
        }
    }
    // Only a folder the user named is probed. This comes before any storing or moving, so a
    // refusal here leaves the setting and the data as they were.
    if (chosen) {
        try {
            core::probe_writable(*chosen);
        } catch (const fs::filesystem_error& e) {
            return refuse(text, QString::fromStdString(e.code().message()));
        }
    }

    // The choice alone, stored at once: nothing moves.
    const auto store_choice = [&] {
        m_user_config.set_library_dir(chosen);
        if (m_user_config.save_config())
            return true;
        // The choice never reached the file: put the old one back.
        m_user_config.set_library_dir(setting_text(old_setting));
        settings_file_written();
        return false;
    };

    // The same folder is still stored, because the setting may differ even so: clearing a field
    // that spelled out the default path turns a text into none.
    const fs::path new_dir = m_user_config.library_dir_for(chosen);
    if (core::same_folder(new_dir, old_dir) || !holds_data(old_dir))
        return store_choice();

    bool move = false;
    {
        // The inner block ends this scope with the question; run_move opens its own.
        ModalScope scope(*this);
        move = ask_yes_no(this, QStringLiteral("Move Existing Data?"),
                          QStringLiteral("You changed the library location.\n\nOld: ") + text_of(old_dir)
                              + QStringLiteral("\nNew: ") + text_of(new_dir)
                              + QStringLiteral("\n\nWould you like to move existing cached data to the new location?\n"
                                               "(Choose 'No' to start fresh \u2014 old data will remain but won't be used)"));
    }
    if (!move)
        return store_choice();

    // The new folder is stored by the move itself, once the data is in place, and only then.
    core::MoveHooks hooks = m_services.move_hooks;
    hooks.settings_file = m_user_config.config_file();
    // Called with true to store the new folder and with false to put the old setting back. If the
    // file can't be written after true, memory returns to the old setting too; after false it
    // already holds it.
    hooks.store_library = [this, chosen, old_setting](bool moved) {
        const std::optional<std::string> setting = moved ? chosen : setting_text(old_setting);
        m_user_config.set_library_dir(setting);
        if (m_user_config.save_config())
            return true;
        if (moved)
            m_user_config.set_library_dir(setting_text(old_setting));
        return false;
    };
    if (m_db != nullptr)
        hooks.rebase = [db = m_db](const std::vector<std::pair<std::string, std::string>>& roots) {
            db->rebase_cache_paths(roots);
        };
    const core::MoveResult result = run_move(old_dir, new_dir, std::move(hooks));
    return report_move(result, old_dir, new_dir);
}

core::MoveResult SettingsDialog::run_move(const fs::path& old_dir, const fs::path& new_dir, core::MoveHooks hooks)
{
    // Shared with the worker, which fills it in while the notice is open; it is read only after
    // exec returns.
    auto result = std::make_shared<core::MoveResult>();
    ModalScope scope(*this);
    MoveProgressDialog notice(this);
    QPointer<LibraryMoveWorker> worker;
    bool begun = false;
    const auto begin = [&] {
        // The flag lets the move begin once at most, which matters because the hooks are moved out
        // on the first run. A cancel during the wait sets it too, so a later idle call starts
        // nothing.
        if (begun)
            return;
        begun = true;
        worker = new LibraryMoveWorker(old_dir, new_dir, std::move(hooks), result);
        // Both signals come from the worker's thread, so Qt queues them to the notice on the
        // window's thread.
        connect(worker, &LibraryMoveWorker::progress, &notice, &MoveProgressDialog::set_progress);
        connect(worker, &QThread::finished, &notice, &MoveProgressDialog::finish);
        worker->start();
    };
    connect(&notice, &MoveProgressDialog::cancel_requested, &notice, [&] {
        // A running worker is only asked to stop, and the notice stays until its thread finishes.
        // Without a worker nothing would ever close the notice, so the branch below records the
        // outcome and closes it itself.
        if (worker) {
            worker->cancel();
        } else if (!begun) {
            // Still waiting for the library's other work: nothing has moved.
            begun = true;
            result->outcome = core::MoveOutcome::Cancelled;
            qCInfo(lc, "Library move from %s to %s cancelled before it began", old_dir.c_str(), new_dir.c_str());
            notice.finish();
        }
    });

    const LibraryHold& hold = m_services.library_hold;
    if (hold.hold) {
        notice.set_waiting();
        // The window may answer at once or later; a late answer after the notice ended is dropped.
        QPointer<MoveProgressDialog> alive(&notice);
        // begin is held by reference and lives in this call, as the notice does, so a notice that
        // is gone also means begin must not be touched.
        hold.hold([alive, &begin] {
            if (alive)
                begin();
        });
    } else {
        begin();
    }
    // The worker may already be running here. Its finish can't be missed, because the queued
    // signal is delivered only once this event loop runs.
    notice.exec();
    // Runs after every outcome, cancelled ones included, or the held downloads and imports would
    // stay stopped. By now the setting is final, so they go on in the right folder.
    if (hold.resume)
        hold.resume();
    return *result;
}

bool SettingsDialog::report_move(const core::MoveResult& result, const fs::path& old_dir, const fs::path& new_dir)
{
    // An outcome without a report passes in silence.
    if (const std::optional<MoveReport> report = move_report(result, old_dir, new_dir)) {
        ModalScope scope(*this);
        (report->warning ? show_warning : show_information)(this, report->title, report->text);
    }
    // Everything but a completed move ends the save, so a cancelled move also keeps the dialog's
    // other fields from being saved.
    return result.outcome == core::MoveOutcome::Completed;
}

}  // namespace qor::ui::settings
