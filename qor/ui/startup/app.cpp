#include "qor/ui/startup/app.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "qor/core/catalogue/database.h"
#include "qor/core/catalogue/recovery.h"
#include "qor/core/common/logging.h"
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/termination.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/dialogs/onboarding.h"
#include "qor/ui/main_window/main_window.h"
#include "qor/ui/startup/instance_lock.h"
#include "qor/ui/startup/splash_screen.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/background_task.h"
#include "qor/ui/widgets/message_boxes.h"

QOR_LOGGER("__main__")

namespace fs = std::filesystem;

namespace qor::ui {
namespace {

// A program started without one of the standard streams would hand that descriptor number to
// the next file it opens (the log file, a catalogue), and writes meant for the stream would
// land there: each missing one is opened on the null device first.
void ensure_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0)
            continue;
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void set_window_icon()
{
    const fs::path png = assets_dir() / "QOR_Icon.png";
    std::error_code ec;
    const fs::path chosen = fs::exists(png, ec) ? png : assets_dir() / "QOR_Icon.ico";
    if (fs::exists(chosen, ec))
        QApplication::setWindowIcon(QIcon(QString::fromStdString(chosen.string())));
}

// Whether the program was started by an update that swapped itself in.
bool started_by_update(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == core::selfupdate::AFTER_UPDATE_ARG)
            return true;
    return false;
}

void set_application_names()
{
    QCoreApplication::setApplicationName(QStringLiteral("Qorvane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Qorvane"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(core::VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("qorvane"));
}

// Another copy runs: says so and ends, having touched nothing of that copy's.
int end_beside_running_copy(int& argc, char** argv, const AppDeps& deps)
{
    qCInfo(lc, "Qorvane is already running; this start ends");
    std::unique_ptr<QApplication> own_app;
    if (QCoreApplication::instance() == nullptr)
        own_app = std::make_unique<QApplication>(argc, argv);
    set_application_names();
    deps.tell_already_running();
    core::logging::close();
    return 0;
}

// A count with its noun, "1 note" or "3 notes".
QString counted(int n, const char* one, const char* many)
{
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(n == 1 ? one : many);
}

QString native(const fs::path& path)
{
    return QDir::toNativeSeparators(QString::fromStdString(path.string()));
}

bool ask_start_anew_box(QWidget* parent, const InitResult::Damaged& damaged)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Catalogue Damaged"), damaged_catalogue_text(damaged),
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* anew = box.addButton(QStringLiteral("Start with a new catalogue"), QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
    box.setDefaultButton(anew);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == anew;
}

// What the user chose when the check found the catalogue damaged while the window was up.
struct LateDamageChoice {
    std::optional<fs::path> start_anew_from;
    bool quit = false;
};

// Whether the user is inside something a box would cut short: a dialog or a menu open, or any
// other loop running inside the program's own.
bool inside_nested_loop()
{
    return QApplication::activeModalWidget() != nullptr || QApplication::activePopupWidget() != nullptr
        || QThread::currentThread()->loopLevel() > 1;
}

// Runs act once nothing is open over the window. Closing the window from inside a dialog's loop
// would end that loop, and the dialog would return as cancelled with whatever was typed in it.
void when_nothing_open(QWidget* window, std::function<void()> act)
{
    const auto run = [act = std::move(act)] {
        try {
            act();
        } catch (const std::exception& e) {
            qCCritical(lc, "Offering to make the catalogue anew failed: %s", e.what());
        }
    };
    if (!inside_nested_loop()) {
        run();
        return;
    }
    auto* timer = new QTimer(window);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, window, [timer, run] {
        if (inside_nested_loop())
            return;
        timer->stop();
        timer->deleteLater();
        run();
    });
    timer->start();
}

// Ends the program as the window's close button does when the system asks it to end (SIGTERM
// when the desktop session ends, SIGINT or SIGHUP from a terminal). Whatever is open over the
// window is closed first, as its own close button or Escape would close it: the menus, then each
// dialog from the top down, each asked once (one that finishes work of its own first, such as a
// library move putting everything back, is waited for). Then, once the program's own loop runs
// with nothing open, the window is closed, which runs its closing steps. Before the window runs
// the start only notes the request (requested()) and opens nothing more. A second request while
// one is under way changes nothing.
class CloseOnRequest : public QObject {
public:
    explicit CloseOnRequest(platform::TerminationSignals* source)
    {
        if (source != nullptr)
            connect(source, &platform::TerminationSignals::requested, this, &CloseOnRequest::on_signal);
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, &CloseOnRequest::step);
    }

    bool requested() const { return m_signal.has_value(); }

    // The window to close, once the program's own loop runs it (null: none).
    void set_window(MainWindow* window) { m_window = window; }

private:
    void on_signal(int signal)
    {
        const QString name = platform::TerminationSignals::name(signal);
        if (m_signal) {
            qCInfo(lc, "%s received while the program is already closing", qUtf8Printable(name));
            return;
        }
        m_signal = signal;
        qCInfo(lc, "%s received: closing as the window's close button does", qUtf8Printable(name));
        step();
        m_timer.start();
    }

    void step()
    {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
            return;
        }
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (std::find(m_asked.begin(), m_asked.end(), modal) == m_asked.end()) {
                m_asked.emplace_back(modal);
                auto* dialog = qobject_cast<QDialog*>(modal);
                if (!modal->close() && dialog != nullptr)
                    dialog->reject();
            }
            return;
        }
        if (!m_window || QThread::currentThread()->loopLevel() != 1)
            return;
        m_timer.stop();
        if (!m_window->is_closing())
            m_window->close();
    }

    std::optional<int> m_signal;
    QPointer<MainWindow> m_window;
    std::vector<QPointer<QWidget>> m_asked;
    QTimer m_timer;
};

// The termination signals handed to the event loop; none (logged) when they cannot be.
std::unique_ptr<platform::TerminationSignals> handle_termination_signals()
{
    try {
        return std::make_unique<platform::TerminationSignals>();
    } catch (const std::exception& e) {
        qCWarning(lc, "Ending the session will end the program without its closing steps: %s", e.what());
        return nullptr;
    }
}

// Runs the structure check of the catalogue on a thread of its own, and `checked` once it has
// ended, whatever it found; a damaged file is offered, once no dialog is open, to be made anew,
// which closes the window with `choice` naming the file, or to quit, which closes it with
// `choice` saying so.
void check_catalogue_later(MainWindow& window, const fs::path& db_path, const AppDeps& deps,
                           const std::shared_ptr<LateDamageChoice>& choice, const std::function<void()>& checked)
{
    QPointer<MainWindow> guard(&window);
    auto ask = deps.ask_start_anew;
    BackgroundTask::start<std::optional<std::string>>(
        &window, "qor-catalogue-check",
        [db_path, check = deps.check_catalogue](const std::atomic<bool>& cancelled) {
            std::optional<std::string> problem = check(db_path, &cancelled);
            if (!problem)
                core::note_catalogue_checked(db_path);
            return problem;
        },
        [guard, db_path, ask, choice, checked](std::optional<std::string> problem) {
            // Whatever the window does meanwhile, nothing is checkpointed into a damaged file.
            if (problem)
                core::mark_catalogue_damaged(db_path);
            checked();
            if (!problem)
                return;
            if (!guard || guard->is_closing())
                return;
            qCCritical(lc, "The catalogue %s is damaged: %s", db_path.c_str(), problem->c_str());
            when_nothing_open(guard.data(), [guard, db_path, ask, choice, reason = *problem] {
                if (!guard || guard->is_closing())
                    return;
                const bool anew = ask(guard.data(), InitResult::Damaged{db_path, reason});
                if (!guard)
                    return;
                if (anew) {
                    choice->start_anew_from = db_path;
                } else {
                    qCWarning(lc, "The user chose to quit; the damaged catalogue stays as it is");
                    choice->quit = true;
                }
                guard->close();
            });
        },
        [db_path, checked](const QString& error) {
            qCWarning(lc, "Checking the catalogue %s failed: %s", db_path.c_str(), qUtf8Printable(error));
            checked();
        });
}

// Lets go of a damaged catalogue the user leaves as it is, then removes what this run's
// openings added beside it.
void leave_damaged_catalogue(InitResult& result)
{
    const fs::path path = result.db->db_path();
    result = InitResult{};
    core::remove_files_added_beside(path);
}

}  // namespace

QString damaged_catalogue_text(const InitResult::Damaged& damaged)
{
    return QStringLiteral("The catalogue could not be read:\n%1\n\nReason: %2\n\n"
                          "Qorvane can start with a new catalogue. The damaged file is kept beside it under a "
                          "dated name, the catalogue is made again from the saved material list, and whatever "
                          "can still be read of your notes, favourites, collections, AI tags, use counts and "
                          "imported materials is carried over.\n\nQuit leaves everything as it is.")
        .arg(native(damaged.path), QString::fromStdString(damaged.reason));
}

QString rebuilt_catalogue_text(const InitResult::Rebuilt& rebuilt)
{
    const core::SalvageCount& saved = rebuilt.saved;
    QStringList parts;
    if (saved.notes > 0)
        parts << counted(saved.notes, "note", "notes");
    if (saved.favourites > 0)
        parts << counted(saved.favourites, "favourite", "favourites");
    if (saved.collections > 0)
        parts << counted(saved.collections, "collection", "collections") + QStringLiteral(" with ")
                + counted(saved.members, "material", "materials");
    if (saved.ai_tagged > 0)
        parts << QStringLiteral("AI tags of ") + counted(saved.ai_tagged, "material", "materials");
    if (saved.used > 0)
        parts << QStringLiteral("use counts of ") + counted(saved.used, "material", "materials");
    if (saved.own_materials > 0)
        parts << counted(saved.own_materials, "imported or captured material", "imported or captured materials");
    const QString carried = parts.isEmpty()
        ? QStringLiteral("Nothing of your own could be read from it.")
        : QStringLiteral("Saved from it: ") + parts.join(QStringLiteral(", ")) + QLatin1Char('.');
    return QStringLiteral("Qorvane started with a new catalogue.\n\n%1\n\nThe damaged file was kept as:\n%2")
        .arg(carried, native(rebuilt.kept));
}

QString settings_reset_text(const core::UserConfig::Unreadable& unreadable, const fs::path& library,
                            const std::optional<InitResult::LibraryFound::By>& found_by)
{
    using By = InitResult::LibraryFound::By;
    if (unreadable.from_last_good)
        return QStringLiteral("Your settings file could not be read, so your settings were put back from their last "
                              "good copy, as they were when last saved.\n\nThe unreadable file was kept as:\n%1\n\n"
                              "The library folder in use is the one you last chose:\n%2")
            .arg(native(unreadable.kept), native(library));
    const QString opening = found_by
        ? QStringLiteral("Your settings file could not be read, so the default settings are in use, apart from "
                         "your library folder.")
        : QStringLiteral("Your settings file could not be read, so the default settings are in use.");
    QString library_line = QStringLiteral("The library folder in use is the default one:");
    if (found_by == By::LatestDownload)
        library_line = QStringLiteral("The library folder in use is the one holding your latest download:");
    else if (found_by == By::LatestOwnMaterial)
        library_line = QStringLiteral("The library folder in use is the one holding your latest imported or captured "
                                      "material:");
    else if (found_by == By::MostMaterials)
        library_line = QStringLiteral("The library folder in use is the one holding most of your downloaded and "
                                      "imported materials:");
    return QStringLiteral("%1\n\nThe unreadable file was kept as:\n%2\n\n%3\n%4\n\n"
                          "All your other settings are back to their defaults. That is also why the Terms of "
                          "Service and the Getting Started guide are shown again.")
        .arg(opening, native(unreadable.kept), library_line, native(library));
}

void show_settings_reset(QWidget* parent, const core::UserConfig::Unreadable& unreadable, const fs::path& library,
                         const std::optional<InitResult::LibraryFound::By>& found_by)
{
    settings::show_warning(parent, QStringLiteral("Settings Reset"),
                           settings_reset_text(unreadable, library, found_by));
}

QString move_unfinished_text(const core::UnfinishedMove& unfinished, const fs::path& library)
{
    QStringList holding;
    for (const fs::path& folder : unfinished.holding)
        holding << native(folder);
    return QStringLiteral("The library move from:\n%1\nto:\n%2\nwas left unfinished when Qorvane last closed, and it "
                          "could not be finished now either.\n\nIts files are now in:\n%3\n\nThe library folder in "
                          "use is:\n%4\n\nQorvane tries again to finish the move at its next start. Until then the "
                          "library cannot be moved again.\n\n%5")
        .arg(native(unfinished.old_dir), native(unfinished.new_dir), holding.join(QLatin1Char('\n')), native(library),
             QString::fromStdString(unfinished.reason));
}

void show_move_unfinished(QWidget* parent, const core::UnfinishedMove& unfinished, const fs::path& library)
{
    settings::show_warning(parent, QStringLiteral("Library Move Not Finished"),
                           move_unfinished_text(unfinished, library));
}

AppDeps AppDeps::with_defaults(AppDeps deps)
{
    if (!deps.update_context)
        deps.update_context = &core::selfupdate::default_context();
    deps.startup = StartupDeps::with_defaults(std::move(deps.startup), deps.update_context);
    if (!deps.make_window)
        deps.make_window = [](InitResult& result, std::unique_ptr<core::CacheManager> cache_manager) {
            return std::make_unique<MainWindow>(result.db, result.provider, std::move(cache_manager),
                                                result.material_count, std::move(result.orphaned));
        };
    if (!deps.run_terms)
        deps.run_terms = [](QWidget* parent, bool updated) {
            TosDialog dialog(parent, updated);
            return dialog.exec();
        };
    if (!deps.run_welcome)
        deps.run_welcome = [](QWidget* parent) {
            WelcomeDialog dialog(parent);
            dialog.exec();
        };
    if (!deps.hard_exit)
        deps.hard_exit = [](int status) { std::_Exit(status); };
    if (!deps.tell_already_running)
        deps.tell_already_running = [] {
            QMessageBox::information(nullptr, QStringLiteral("Qorvane"), QStringLiteral("Qorvane is already running."));
        };
    if (!deps.ask_start_anew)
        deps.ask_start_anew = ask_start_anew_box;
    if (!deps.tell_rebuilt)
        deps.tell_rebuilt = [](QWidget* parent, const InitResult::Rebuilt& rebuilt) {
            settings::show_information(parent, QStringLiteral("New Catalogue"), rebuilt_catalogue_text(rebuilt));
        };
    if (!deps.tell_settings_reset)
        deps.tell_settings_reset = [](QWidget* parent, const core::UserConfig::Unreadable& unreadable,
                                      const std::optional<InitResult::LibraryFound>& found) {
            std::optional<InitResult::LibraryFound::By> found_by;
            if (found)
                found_by = found->by;
            show_settings_reset(parent, unreadable, core::get_user_config().get_library_dir(), found_by);
        };
    if (!deps.tell_move_unfinished)
        deps.tell_move_unfinished = [](QWidget* parent, const core::UnfinishedMove& unfinished) {
            show_move_unfinished(parent, unfinished, core::get_user_config().get_library_dir());
        };
    if (!deps.check_catalogue)
        deps.check_catalogue = [](const fs::path& db_path, const std::atomic<bool>* cancelled) {
            return core::check_catalogue(db_path, cancelled);
        };
    if (!deps.catalogue_check_due)
        deps.catalogue_check_due = [](const fs::path& db_path, bool last_close_clean) {
            return core::catalogue_check_due(db_path, last_close_clean);
        };
    return deps;
}

void setup_logging()
{
    const fs::path file = log_file();
    if (const std::error_code ec = core::logging::install(file))
        throw std::system_error(ec, "Cannot open the log file " + file.string());
}

bool act_on_update(const core::selfupdate::Decision& decision, const core::selfupdate::UpdateContext& ctx)
{
    namespace su = core::selfupdate;
    try {
        if (decision.action == "restart") {
            if (!decision.root)
                throw std::invalid_argument("the update names no installation folder");
            if (!su::apply_staged(ctx, *decision.root))
                return false;
            su::relaunch(ctx, *decision.root, decision.exe);
            return true;
        }
        if (decision.action == "installer" || decision.action == "handoff") {
            if (!decision.path)
                throw std::invalid_argument("the update names no program to start");
            if (decision.action == "installer")
                su::run_installer(ctx, *decision.path);
            else
                su::handoff(ctx, *decision.path);
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        qCCritical(lc, "Update step %s failed: %s", decision.action.c_str(), e.what());
        return false;
    }
}

int run_app(int& argc, char** argv, AppDeps deps)
{
    ensure_standard_streams();
    setup_logging();
    deps = AppDeps::with_defaults(std::move(deps));
    const core::selfupdate::UpdateContext& update_context = *deps.update_context;

    // One copy per user; a copy started by an update waits for the one that started it to end.
    InstanceLock instance;
    const auto taken = instance.take(started_by_update(argc, argv) ? deps.handover_wait : std::chrono::milliseconds(0));
    if (taken == InstanceLock::Outcome::HeldByOther)
        return end_beside_running_copy(argc, argv, deps);
    if (taken == InstanceLock::Outcome::Unavailable)
        qCWarning(lc, "Cannot make the lock file %s: a second copy of the program would not be noticed",
                  InstanceLock::default_path().c_str());

    if (core::selfupdate::finish_pending(update_context)) {
        core::logging::close();
        return 0;
    }

    // Declared in this order so that the window goes before the splash and both before the
    // application object.
    std::unique_ptr<QApplication> own_app;
    if (QCoreApplication::instance() == nullptr)
        own_app = std::make_unique<QApplication>(argc, argv);
    set_application_names();
    MainWindowDeps::set_default_welcome(deps.run_welcome);
    // From here on the program ends in order when the system asks it to.
    std::unique_ptr<platform::TerminationSignals> termination = handle_termination_signals();
    CloseOnRequest close_on_request(termination.get());

    // The first use of the settings in the process: they are read here, on the GUI thread,
    // before the start-up worker asks for them.
    core::UserConfig& settings = core::get_user_config();
    apply_theme(QString::fromStdString(settings.get_theme()));
    set_window_icon();

    // A damaged catalogue found at the start, or by the check while the window is up, and
    // chosen to be made anew: the start runs again from the splash, which keeps the damaged
    // file aside and makes the new catalogue.
    std::optional<fs::path> start_anew_from;
    bool settings_told = false;
    // The library folder a start took from the catalogue, told with the settings' loss.
    std::optional<InitResult::LibraryFound> library_found;
    for (;;) {
        // Until the current terms are accepted nothing leaves the machine: the start-up steps and
        // the window hold back whatever would send, and declining sends nothing at all.
        const std::string accepted = settings.get_tos_version_accepted();
        const bool terms_due = accepted != core::TOS_VERSION;
        deps.startup.may_send = !terms_due;
        deps.startup.start_anew_from = start_anew_from;
        start_anew_from.reset();

        auto splash = std::make_unique<SplashScreen>();
        splash->show();
        QCoreApplication::processEvents();

        InitResult result = splash->run_init(deps.startup);
        if (!result.has_entries)
            result = InitResult{};
        if (result.library_found)
            library_found = result.library_found;
        if (result.damaged) {
            splash->hide();
            // Asked to end meanwhile: as Quit, which leaves everything as it is.
            if (close_on_request.requested() || !deps.ask_start_anew(nullptr, *result.damaged)) {
                qCWarning(lc, "The catalogue %s is damaged; %s, nothing was changed", result.damaged->path.c_str(),
                          close_on_request.requested() ? "the program was asked to end" : "the user chose to quit");
                // The start's connections of the file closed with its worker.
                splash.reset();
                core::remove_files_added_beside(result.damaged->path);
                core::logging::close();
                return 1;
            }
            start_anew_from = result.damaged->path;
            continue;
        }
        if (close_on_request.requested()) {
            // Asked to end during the start: no window, no update acted on (a staged one is
            // finished at the next start).
            qCInfo(lc, "The start ends without opening the window");
            splash.reset();
            core::logging::close();
            return 0;
        }
        if (result.update) {
            // The program started now takes the lock over.
            instance.release();
            if (act_on_update(*result.update, update_context)) {
                splash->close();
                core::logging::close();
                return 0;
            }
            if (instance.take() == InstanceLock::Outcome::HeldByOther) {
                splash->close();
                return end_beside_running_copy(argc, argv, deps);
            }
        }

        std::unique_ptr<core::CacheManager> cache_manager;
        if (result.db)
            cache_manager = std::make_unique<core::CacheManager>(*result.db);
        MainWindowDeps::set_default_hold_sending(terms_due);
        std::unique_ptr<MainWindow> window = deps.make_window(result, std::move(cache_manager));
        MainWindowDeps::set_default_hold_sending(false);
        // A start-up sync cut short after storing part of the catalogue says so; one that stored
        // nothing is run again by the window, which tells how that run ended.
        if (result.sync_failure && result.material_count > 0)
            window->show_start_sync_failure(QString::fromStdString(*result.sync_failure));
        window->show();
        splash->close();
        // The start-up worker may still stamp the catalogue; the window's building no longer
        // waits for it. A catalogue whose structure is checked is stamped once the check has
        // ended, so that nothing is written into it before the check could find it damaged.
        const bool check_due = result.db && !result.rebuilt
            && deps.catalogue_check_due(result.db->db_path(), instance.last_close_clean());
        const QPointer<InitWorker> stamper = splash->worker();
        const auto release_stamp = [stamper] {
            if (stamper)
                stamper->release();
        };
        if (!check_due)
            release_stamp();
        window->start_updates();

        // What the user chose when the structure check found the catalogue damaged.
        auto late_damage = std::make_shared<LateDamageChoice>();
        // Ends the run: the window's workers must all have stopped before anything is destroyed;
        // when one still runs, the process ends without destroying it.
        const auto finish = [&](int status) {
            if (!window->stop_workers()) {
                qCWarning(lc, "A worker thread is still running; ending the process without waiting for it");
                core::logging::close();
                deps.hard_exit(status);
            }
            window.reset();
            splash.reset();
            if (late_damage->quit)
                leave_damaged_catalogue(result);
            core::logging::close();
            return status;
        };

        // The start's notices; once the program is asked to end, no further dialog opens.
        if (!close_on_request.requested()) {
            if (const auto& unreadable = settings.unreadable(); unreadable && !settings_told) {
                settings_told = true;
                deps.tell_settings_reset(window.get(), *unreadable, library_found);
            }
            if (result.rebuilt)
                deps.tell_rebuilt(window.get(), *result.rebuilt);
            if (result.move_unfinished)
                deps.tell_move_unfinished(window.get(), *result.move_unfinished);
        }

        if (terms_due) {
            // Asked to end before the terms were accepted: as declining them.
            if (close_on_request.requested()
                || deps.run_terms(window.get(), !accepted.empty()) != QDialog::Accepted) {
                window->shut_down(false);
                return finish(0);
            }
            settings.set_tos_version_accepted(core::TOS_VERSION);
            window->allow_sending();
        }
        if (!settings.is_welcome_shown() && !close_on_request.requested()) {
            deps.run_welcome(window.get());
            settings.set_welcome_shown();
        }

        // The structure check of a catalogue that opened: off the GUI thread, after the window
        // shows, when the last run did not close cleanly or the last check is a day old.
        if (check_due)
            check_catalogue_later(*window, result.db->db_path(), deps, late_damage, release_stamp);

        close_on_request.set_window(window.get());
        const int status = QCoreApplication::exec();
        close_on_request.set_window(nullptr);
        // A loop ended by other means than closing the window still closes it down in order.
        if (!window->is_closing())
            window->close();
        // A termination signal from now on ends the process as it did before the start.
        if (!late_damage->start_anew_from)
            termination.reset();
        // Quitting over a damaged catalogue ends as it does at the start.
        if (!late_damage->start_anew_from)
            return finish(late_damage->quit ? 1 : status);

        // Start anew: everything that used the damaged catalogue goes first.
        if (!window->stop_workers()) {
            qCWarning(lc, "A worker thread is still running; ending the process without making the catalogue anew");
            core::logging::close();
            deps.hard_exit(1);
        }
        window.reset();
        result = InitResult{};
        splash.reset();
        start_anew_from = late_damage->start_anew_from;
    }
}

}  // namespace qor::ui
