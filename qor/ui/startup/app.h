#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qor/core/selfupdate/selfupdate.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/startup/init_worker.h"
#include "qor/ui/widgets/log_file.h"

class QWidget;

namespace qor::core {
class CacheManager;
}

namespace qor::ui {

class MainWindow;

// The parts the start-up sequence is made of, each replaceable; an empty entry is the
// program's own.
struct AppDeps {
    // What the self-update engine works with; null: this process's own context.
    const core::selfupdate::UpdateContext* update_context = nullptr;
    // The start-up steps behind the splash (their update check uses update_context).
    StartupDeps startup;
    // Builds the main window from the start-up record and the cache manager made on its
    // catalogue (null when the record holds no catalogue).
    std::function<std::unique_ptr<MainWindow>(InitResult& result, std::unique_ptr<core::CacheManager> cache_manager)>
        make_window;
    // Runs the terms dialog modally over parent and answers its result.
    std::function<int(QWidget* parent, bool updated)> run_terms;
    // Runs the getting-started guide modally over parent.
    std::function<void(QWidget* parent)> run_welcome;
    // Ends the process at once, without destroying anything; used when a worker thread still
    // runs after the window closed.
    std::function<void(int status)> hard_exit;
    // Tells the user that another copy of the program is running (a message box).
    std::function<void()> tell_already_running;
    // Asks what to do about a damaged catalogue (parent may be null): true to start with a new
    // catalogue, false to quit.
    std::function<bool(QWidget* parent, const InitResult::Damaged& damaged)> ask_start_anew;
    // Tells that a new catalogue was made in place of a damaged one, and what it carried over.
    std::function<void(QWidget* parent, const InitResult::Rebuilt& rebuilt)> tell_rebuilt;
    // Tells that the settings file could not be read, and whether they came back from their last
    // good copy or defaults are in use (with the library folder found from the catalogue, if any).
    std::function<void(QWidget* parent, const core::UserConfig::Unreadable& unreadable,
                       const std::optional<InitResult::LibraryFound>& found)>
        tell_settings_reset;
    // Tells that a library move the last run left unfinished could not be ended at this start.
    std::function<void(QWidget* parent, const core::UnfinishedMove& unfinished)> tell_move_unfinished;
    // Whether the catalogue's structure is checked at this start.
    std::function<bool(const std::filesystem::path& db_path, bool last_close_clean)> catalogue_check_due;
    // The structure check of the catalogue, run on a thread of its own after the window shows:
    // why the file is damaged, none when it is sound.
    std::function<std::optional<std::string>(const std::filesystem::path& db_path,
                                             const std::atomic<bool>* cancelled)>
        check_catalogue;
    // How long a start made by an update waits for the copy that started it to end.
    std::chrono::milliseconds handover_wait = std::chrono::seconds(30);

    static AppDeps with_defaults(AppDeps deps);
};

// Sends every log line of the process to standard error and to log_file(); throws
// std::system_error when the log file cannot be opened.
void setup_logging();

// Carries out an update decision of the start-up steps: swaps in a staged update and starts
// it, starts a setup program, or starts another installed copy. True when another program now
// takes over and this one is to end; false for a staged update that was incomplete, an action
// it does not know, or a failure (logged).
bool act_on_update(const core::selfupdate::Decision& decision, const core::selfupdate::UpdateContext& ctx);

// The whole start of the program and its life: logging, the one-copy lock (a second copy tells
// the user and ends with 0 before it reads or writes anything of the first), a pending update,
// the application object, theme and icon, the splash and its steps, an update to act on, the
// main window, the terms and the welcome guide, and the event loop. Answers the exit status.
// Errors other than a failed update action propagate to the caller.
int run_app(int& argc, char** argv, AppDeps deps = {});

// The texts of the damaged-catalogue box, of the notice after a new catalogue was made, and of
// the notice of unreadable settings (with the library folder in use, and what it was found from
// in the catalogue when it was: none when it was not).
QString damaged_catalogue_text(const InitResult::Damaged& damaged);
QString rebuilt_catalogue_text(const InitResult::Rebuilt& rebuilt);
QString settings_reset_text(const core::UserConfig::Unreadable& unreadable, const std::filesystem::path& library,
                            const std::optional<InitResult::LibraryFound::By>& found_by);
// The notice of unreadable settings, as a warning box over parent.
void show_settings_reset(QWidget* parent, const core::UserConfig::Unreadable& unreadable,
                         const std::filesystem::path& library,
                         const std::optional<InitResult::LibraryFound::By>& found_by);
// The notice of a library move the start could not end (with the library folder in use), as a
// warning box over parent.
QString move_unfinished_text(const core::UnfinishedMove& unfinished, const std::filesystem::path& library);
void show_move_unfinished(QWidget* parent, const core::UnfinishedMove& unfinished,
                          const std::filesystem::path& library);

}  // namespace qor::ui
