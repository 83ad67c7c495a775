#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "qor/ai_tagging/discovery.h"
#include "qor/core/common/json_text.h"
#include "qor/core/library/library_move.h"

class QWidget;

namespace qor::ai_tagging {
class VisionTagger;
}
namespace qor::server {
class Installer;
}

namespace qor::ui::settings {

// Makes the tagger of one worker run for the host and model in the dialog's fields (empty:
// the saved settings, then the defaults). Called on the worker's thread.
using TaggerFactory =
    std::function<std::unique_ptr<ai_tagging::VisionTagger>(const std::string& host, const std::string& model)>;

// The window's side of a library move: the downloads and imports that write to the library
// wait while its data moves.
struct LibraryHold {
    // Holds them; idle runs once none of them writes to the library any more (at once when
    // none does).
    std::function<void(std::function<void()> idle)> hold;
    // Lets them go on, in the library folder in force then; an idle not yet run is dropped.
    std::function<void()> resume;
};

// What the Settings dialog reaches outside itself. Each member left empty takes the real one,
// so the program passes {} and tests replace what they stand in for.
struct SettingsServices {
    // DCC detection and plugin installation on this machine.
    std::shared_ptr<const server::Installer> installer;
    // The search for vision-model servers (this machine, then the local network). Called on
    // a worker thread.
    std::function<std::vector<ai_tagging::DiscoveredServer>()> discover;
    TaggerFactory make_tagger;
    // The maker catalogue service's version answer, none when the check failed. Called on a
    // worker thread.
    std::function<std::optional<core::Json>()> check_version;
    // The folder chooser: parent, caption, start folder; an empty answer when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& start)> choose_folder;
    // Shows a folder in the file manager; false when it cannot.
    std::function<bool(const QString& path)> open_folder;
    // The usage line of a library folder (core::usage_line). Called on the walk's thread; a walk
    // that `cancelled` asks to stop may end early with any text.
    std::function<QString(const std::filesystem::path& folder, const std::atomic<bool>& cancelled)> walk_usage;
    // The height of the primary screen's available area, in logical px.
    std::function<int()> screen_height;
    // The window's hold on downloads and imports during a library move; none without a window.
    LibraryHold library_hold;
    // Stand-ins for a library move's free-space figure, journal and copy and commit steps
    // (tests); the catalogue, settings and progress hooks are the dialog's own.
    core::MoveHooks move_hooks;
    // How long closing the window waits for each running worker.
    std::chrono::milliseconds close_wait{2000};
    // How long a Copy button reads "Copied!".
    std::chrono::milliseconds copied_shown{1500};

    // This object with every empty member filled with the real one.
    SettingsServices completed() const;
};

}  // namespace qor::ui::settings
