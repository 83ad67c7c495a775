// Gallery pages of the start: the splash after a clean run, after an update decision and after
// a settings failure, the terms dialog for a first and a returning user, the welcome guide, the
// notice of a settings file that could not be read (library kept, or the default one), and the
// notice of a library move the start could not finish.
#include <memory>

#include "qor/ui/dialogs/onboarding.h"
#include "qor/ui/startup/app.h"
#include "qor/ui/startup/splash_screen.h"
#include "tests/tools/gallery/gallery.h"

namespace {

using qor::gallery::add_modal_page;
using qor::gallery::add_page;
using qor::ui::SplashScreen;

// Takes the splash through all its steps in order, marking each active and then done. The loop
// count of 7 has to equal the number of entries in details, or the index runs past the array.
std::unique_ptr<QWidget> clean_run()
{
    auto splash = std::make_unique<SplashScreen>();
    const char* details[] = {"up to date", "/home/ada/.cache/qor", "", "2184 materials", "all clean",
                             "2 updated: Maya, Blender", ""};
    for (int i = 0; i < 7; ++i) {
        splash->set_step_active(i);
        splash->set_step_done(i, QString::fromUtf8(details[i]));
    }
    splash->set_status(QStringLiteral("Ready"));
    return splash;
}

// Only step 0 is touched, so the later steps show their initial state under the restart message.
std::unique_ptr<QWidget> update_decision()
{
    auto splash = std::make_unique<SplashScreen>();
    splash->set_step_active(0);
    splash->set_step_done(0, QStringLiteral("installing 2.4.0"));
    splash->set_status(QStringLiteral("Restarting into the new version\u2026"));
    return splash;
}

// Step 0 succeeds and step 1 ends in set_step_failed() instead of set_step_done(). The steps after
// it are never started, and no status text is set.
std::unique_ptr<QWidget> settings_failure()
{
    auto splash = std::make_unique<SplashScreen>();
    splash->set_step_active(0);
    splash->set_step_done(0, QStringLiteral("up to date"));
    splash->set_step_active(1);
    splash->set_step_failed(1, QStringLiteral("filesystem error: cannot create directories: Permission denied [/home/ada/.config/qor]"));
    return splash;
}

// A splash caught in the middle: steps 0 to 2 are done, the last of them without a detail text,
// and step 3 stays active because nothing finishes it.
std::unique_ptr<QWidget> mid_run()
{
    auto splash = std::make_unique<SplashScreen>();
    splash->set_step_done(0, QStringLiteral("up to date"));
    splash->set_step_done(1, QStringLiteral("/home/ada/.cache/qor"));
    splash->set_step_done(2);
    splash->set_step_active(3);
    return splash;
}

QOR_GALLERY_PAGES(startup_pages)
{
    add_page("startup-splash-clean", clean_run);
    add_page("startup-splash-running", mid_run);
    add_page("startup-splash-update", update_decision);
    add_page("startup-splash-settings-failed", settings_failure);
    // exec() blocks until the dialog is closed, so the dialog can live on the stack and is
    // destroyed as the callback ends.
    add_modal_page("startup-terms-first", [] {
        qor::ui::TosDialog dialog(nullptr, false);
        dialog.exec();
    });
    add_modal_page("startup-terms-updated", [] {
        qor::ui::TosDialog dialog(nullptr, true);
        dialog.exec();
    });
    add_modal_page("startup-welcome", [] {
        qor::ui::WelcomeDialog dialog;
        dialog.exec();
    });
    // Shared by three pages below. Each callback captures its own copy, because it may run after
    // this local is gone.
    const qor::core::UserConfig::Unreadable unreadable{"/home/ada/.config/qor/config.corrupt-1766016000.json",
                                                       "[json.exception.parse_error.101] parse error"};
    add_modal_page("startup-settings-reset-library-kept", [unreadable] {
        qor::ui::show_settings_reset(nullptr, unreadable, "/media/ada/Textures/Qorvane Library",
                                     qor::ui::InitResult::LibraryFound::By::LatestDownload);
    });
    add_modal_page("startup-settings-reset-default-library", [unreadable] {
        // The empty optional replaces the LatestDownload value of the page above, so no way of
        // finding a library is reported.
        qor::ui::show_settings_reset(nullptr, unreadable, "/home/ada/.local/share/qor/library", std::nullopt);
    });
    add_modal_page("startup-library-move-not-finished", [] {
        qor::core::UnfinishedMove unfinished;
        unfinished.old_dir = "/home/ada/Materials";
        // The new folder lies inside the old one, and both are listed as holding files. The last
        // argument of the call below passes the old folder as well.
        unfinished.new_dir = "/home/ada/Materials/Qorvane";
        unfinished.holding = {unfinished.old_dir, unfinished.new_dir};
        unfinished.reason = "Could not make the folder /home/ada/Materials/materials: Operation not permitted";
        qor::ui::show_move_unfinished(nullptr, unfinished, unfinished.old_dir);
    });
    add_modal_page("startup-settings-back-from-last-good-copy", [unreadable] {
        // Captures of a non-mutable lambda are const, so the flag is set on a local copy. The
        // other pages keep their unchanged value.
        qor::core::UserConfig::Unreadable restored = unreadable;
        restored.from_last_good = true;
        qor::ui::show_settings_reset(nullptr, restored, "/media/ada/Textures/Qorvane Library", std::nullopt);
    });
}

}  // namespace
