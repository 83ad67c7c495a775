// A damaged catalogue or settings file at the start: the user is asked or told, the damaged
// file is never lost, and a new catalogue gets back what could still be read.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>

#include "qor/ui/dialogs/note_dialog.h"
#include "tests/app/app_fixture.h"
#include "tests/support/damaged_catalogue.h"
#include "tests/support/modal_driver.h"

namespace fs = std::filesystem;
using qor::test::Damage;
using qor::test::ModalDriver;
using qor::test::read_file;

namespace {

class DamagedStartTest : public qor::test::AppTest {
protected:
    fs::path folder() const { return home / "data/qor"; }
    fs::path db_path() const { return folder() / "library.db"; }

    // The user's catalogue made by the start-up sync from the saved manifest, then damaged.
    void make_damaged(std::optional<Damage> how)
    {
        fs::remove_all(folder());
        qor::core::Json materials = qor::core::Json::array();
        for (int i = 0; i < qor::test::SYNCED_COUNT; ++i)
            materials.push_back({{"id", qor::test::synced_id(i)}, {"display_name", qor::test::synced_id(i)}});
        qor::test::write_file(folder() / qor::providers::ambientcg::MANIFEST_NAME,
                              qor::core::json_text::dumps(qor::core::Json{{"materials", materials}}));
        qor::test::make_user_catalogue(db_path(), [](qor::core::Database& db) {
            qor::providers::AmbientCGProvider(db).sync_saved();
        });
        if (how)
            qor::test::damage_catalogue(db_path(), *how);
        windows = 0;
    }

    // Every file of the data folder by name, with its bytes; a "-shm" only by name, its bytes
    // being SQLite's index of the log, which any opening rebuilds. Folders are left out.
    std::map<std::string, std::string> folder_files() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory())
                continue;  // the default library folder, which the window makes
            files[name] = name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0 ? "" : read_file(entry.path());
        }
        return files;
    }

    std::vector<fs::path> kept_files() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("library.damaged-", 0) == 0 && entry.path().extension() == ".db")
                found.push_back(entry.path());
        }
        return found;
    }

    // A step that notes a box's text and clicks one of its buttons.
    static ModalDriver::Step answer(QString& text, const QString& button)
    {
        return [&text, button](QWidget* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                text = box->text();
            EXPECT_TRUE(ModalDriver::click(dialog, button)) << button.toStdString();
        };
    }

    qor::core::Json column(const std::string& id, const char* name)
    {
        qor::core::Database db(db_path());
        const auto rows = db.connect([&](qor::core::Connection& c) {
            return c.execute(std::string("SELECT ") + name + " AS v FROM materials WHERE id = ?", {id});
        });
        return rows.empty() ? qor::core::Json() : rows.front()["v"];
    }
};

TEST_F(DamagedStartTest, ACatalogueDamagedAtTheStartIsMadeAnewOrLeftAsItWas)
{
    struct Case {
        Damage how;
        const char* reason;
    };
    for (const Case c : {Case{Damage::Truncated, "malformed"}, Case{Damage::FirstPage, "not a database"}}) {
        for (const bool anew : {false, true}) {
            SCOPED_TRACE(std::string(qor::test::damage_name(c.how)) + (anew ? ", start anew" : ", quit"));
            make_damaged(c.how);
            const std::string damaged = read_file(db_path());
            QString asked, told;
            ModalDriver driver;
            driver.then(answer(asked, anew ? QStringLiteral("Start with a new catalogue") : QStringLiteral("Quit")));
            if (anew)
                driver.then(answer(told, QStringLiteral("OK")));

            const int status = run(deps());
            EXPECT_TRUE(driver.done());
            EXPECT_TRUE(asked.contains(QString::fromStdString(db_path().string()))) << asked.toStdString();
            EXPECT_TRUE(asked.contains(QLatin1String(c.reason))) << asked.toStdString();
            if (!anew) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(windows, 0);
                EXPECT_TRUE(read_file(db_path()) == damaged);
                EXPECT_TRUE(kept_files().empty());
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_EQ(windows, 1);
            EXPECT_TRUE(got_db);
            const auto kept = kept_files();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(read_file(kept[0]) == damaged);
            EXPECT_TRUE(told.contains(QString::fromStdString(kept[0].string()))) << told.toStdString();
            EXPECT_TRUE(told.contains(QLatin1String("1 favourite"))) << told.toStdString();
            EXPECT_EQ(column(qor::test::synced_id(1), "notes"), "mossy");
            EXPECT_EQ(column(qor::test::synced_id(2), "is_favorite"), 1);
            EXPECT_EQ(column(qor::test::synced_id(qor::test::SYNCED_COUNT - 1), "display_name"),
                      qor::test::synced_id(qor::test::SYNCED_COUNT - 1));
        }
    }
}

TEST_F(DamagedStartTest, ADamagedPageFoundAfterTheWindowShowsIsOfferedTheSameWay)
{
    for (const bool anew : {false, true}) {
        SCOPED_TRACE(anew ? "start anew" : "quit");
        make_damaged(Damage::SortIndexPage);
        check_catalogue = true;
        // Only the window of a new catalogue ends the run by itself.
        may_end = [this] { return windows >= 2; };
        QString asked, told;
        ModalDriver driver;
        driver.then(answer(asked, anew ? QStringLiteral("Start with a new catalogue") : QStringLiteral("Quit")));
        if (anew)
            driver.then(answer(told, QStringLiteral("OK")));

        // Quit ends as it does when the damage is found at the start.
        EXPECT_EQ(run(deps()), anew ? 0 : 1);
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(asked.contains(QString::fromStdString(db_path().string()))) << asked.toStdString();
        if (!anew) {
            // The window has used the catalogue meanwhile; it stays where it is, as damaged as it was.
            EXPECT_EQ(windows, 1);
            EXPECT_TRUE(kept_files().empty());
            EXPECT_NE(qor::core::check_catalogue(db_path()), std::nullopt);
            continue;
        }
        EXPECT_EQ(windows, 2);
        ASSERT_EQ(kept_files().size(), 1u);
        EXPECT_TRUE(told.contains(QLatin1String("2 notes"))) << told.toStdString();
        EXPECT_EQ(column(qor::test::synced_id(1), "notes"), "mossy");
        EXPECT_EQ(column(qor::test::synced_id(qor::test::SYNCED_COUNT - 1), "notes"), "last one");
        EXPECT_EQ(qor::core::check_catalogue(db_path()), std::nullopt);
    }
}

// However the damage is found (the start's opening, the start's sync of a changed saved catalogue,
// the structure check after the window shows), quitting at the question leaves every file of the
// data folder as it was, the recent work in the log included, and adds none.
TEST_F(DamagedStartTest, QuittingOverADamagedCatalogueLeavesEveryFileAsItWas)
{
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool late;  // found only by the check after the window shows
    };
    const std::vector<Case> cases = {
        {"an empty library.db beside its log", [this] { fs::resize_file(db_path(), 0); }, false},
        {"a damaged materials page met by the sync of a changed saved catalogue",
         [this] {
             qor::test::damage_catalogue(db_path(), Damage::MiddlePage);
             qor::core::Json materials = qor::core::Json::array();
             for (int i = 0; i < qor::test::SYNCED_COUNT; ++i)
                 materials.push_back({{"id", qor::test::synced_id(i)}, {"display_name", "Renamed " + std::to_string(i)}});
             qor::test::write_file(folder() / qor::providers::ambientcg::MANIFEST_NAME,
                                   qor::core::json_text::dumps(qor::core::Json{{"materials", materials}}));
         },
         false},
        {"a damaged page found only by the check after the window shows", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_damaged(c.late ? std::optional<Damage>(Damage::SortIndexPage) : std::nullopt);
        qor::test::write_recent_work_to_log(db_path(), [](qor::core::Database& db) {
            db.set_material_note(qor::test::synced_id(10), "recent");
            db.add_to_collection(db.create_collection("Floors"), qor::test::synced_id(12));
        });
        if (c.damage)
            c.damage();
        check_catalogue = c.late;
        // The window of a catalogue found damaged only later waits for the check's question.
        may_end = [this, late = c.late] { return !late || windows >= 2; };
        const auto before = folder_files();
        QString asked;
        ModalDriver driver;
        driver.then(answer(asked, QStringLiteral("Quit")));

        EXPECT_EQ(run(deps()), 1);
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(windows, c.late ? 1 : 0);
        EXPECT_TRUE(asked.contains(QString::fromStdString(db_path().string()))) << asked.toStdString();
        const auto after = folder_files();
        const auto names = [](const std::map<std::string, std::string>& files) {
            std::vector<std::string> out;
            for (const auto& [name, bytes] : files)
                out.push_back(name);
            return out;
        };
        EXPECT_EQ(names(after), names(before));
        for (const auto& [name, bytes] : before)
            EXPECT_TRUE(after.count(name) > 0 && after.at(name) == bytes) << name << " changed";
    }
}

// The check reports a damaged catalogue while the user types a note: the box waits until the
// note is saved, and the note dialog is neither closed under the user nor cancelled.
TEST_F(DamagedStartTest, ADamagedPageFoundWhileADialogIsOpenWaitsForIt)
{
    for (const bool anew : {false, true}) {
        SCOPED_TRACE(anew ? "start anew" : "quit");
        make_damaged(Damage::SortIndexPage);
        check_catalogue = true;
        may_end = [this] { return windows >= 2; };
        auto d = deps();
        // The check reports only once the note dialog is open.
        std::atomic<QThread*> check_thread{nullptr};
        std::binary_semaphore note_open(0);
        d.check_catalogue = [&](const fs::path& path, const std::atomic<bool>* cancelled) {
            check_thread = QThread::currentThread();
            note_open.try_acquire_for(std::chrono::seconds(10));
            return qor::core::check_catalogue(path, cancelled);
        };
        int asked = 0;
        bool asked_over_note = true;
        d.ask_start_anew = [&](QWidget*, const qor::ui::InitResult::Damaged&) {
            ++asked;
            asked_over_note = QApplication::activeModalWidget() != nullptr;
            return anew;
        };
        int note_result = -1;
        QString note_text;
        on_window = [&](qor::ui::MainWindow& window) {
            if (windows != 1)
                return;
            QTimer::singleShot(0, &window, [&, parent = &window] {
                qor::ui::NoteDialog note(QStringLiteral("Rust 001"), QString(), parent);
                note_result = note.exec();
                note_text = note.get_note();
            });
        };
        ModalDriver driver;
        driver.then([&](QWidget* dialog) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return check_thread.load() != nullptr; }, 10000));
            // Queued behind the check's own report: once here, the report has been handled.
            bool reported = false;
            QObject context;
            QObject::connect(check_thread.load(), &QThread::finished, &context, [&] { reported = true; },
                             Qt::QueuedConnection);
            note_open.release();
            ASSERT_TRUE(QTest::qWaitFor([&] { return reported; }, 10000));
            EXPECT_EQ(asked, 0);
            auto* note = qobject_cast<qor::ui::NoteDialog*>(dialog);
            ASSERT_NE(note, nullptr);
            QTest::keyClicks(note->editor(), QStringLiteral("half a note"));
            EXPECT_TRUE(ModalDriver::click(dialog, QStringLiteral("Save")));
        });
        QString told;
        if (anew)
            driver.then(answer(told, QStringLiteral("OK")));

        EXPECT_EQ(run(d), anew ? 0 : 1);
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(note_result, int(QDialog::Accepted));
        EXPECT_EQ(note_text, QStringLiteral("half a note"));
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(asked_over_note);
        EXPECT_EQ(windows, anew ? 2 : 1);
        EXPECT_EQ(kept_files().size(), anew ? 1u : 0u);
    }
}

TEST_F(DamagedStartTest, UnreadableSettingsAreToldOnceAfterTheWindowShows)
{
    write_settings("{\"theme\": \"light\", \"server_port\": 0, ");
    auto d = deps();
    // The defaults ask for the terms and the guide again; they are passed here.
    d.run_terms = [](QWidget*, bool) { return int(QDialog::Accepted); };
    d.run_welcome = [](QWidget*) {};
    QString told;
    bool window_shown = false;
    ModalDriver driver;
    driver.then([&](QWidget* dialog) {
        window_shown = dialog->parentWidget() != nullptr && dialog->parentWidget()->isVisible();
        answer(told, QStringLiteral("OK"))(dialog);
    });
    EXPECT_EQ(run(d), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(window_shown);
    std::vector<fs::path> corrupt;
    for (const auto& entry : fs::directory_iterator(home / "cfg/qor"))
        if (entry.path().filename().string().rfind("config.corrupt-", 0) == 0)
            corrupt.push_back(entry.path());
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_TRUE(told.contains(QLatin1String("could not be read"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("default settings are in use"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(corrupt[0].string()))) << told.toStdString();

    // The next start reads the settings written since and tells nothing.
    qor::core::reset_user_config_for_tests();
    int told_again = 0;
    d = deps();
    d.tell_settings_reset = [&](QWidget*, const qor::core::UserConfig::Unreadable&,
                                const std::optional<qor::ui::InitResult::LibraryFound>&) { ++told_again; };
    EXPECT_EQ(run(d), 0);
    EXPECT_EQ(told_again, 0);
}

// A settings file that cannot be read while the library lies in a folder of the user's: the
// library stays there (taken from where the catalogue's downloads lie, and stored again), and
// the notice says so in plain words, with the rest back to defaults.
TEST_F(DamagedStartTest, UnreadableSettingsKeepTheLibraryAndTheNoticeNamesIt)
{
    const fs::path library = home / "usb/Library";
    qor::test::write_file(library / "materials/Rust001_2K/textures/a.png", "png");
    {
        qor::core::Database db(db_path());
        db.upsert_materials_batch({qor::core::Json{{"id", "Rust001"}, {"source", "local"}, {"name", "Rust"}}});
        db.mark_downloaded("Rust001", "2K", (library / "materials/Rust001_2K").string(), "", "", 3);
    }
    write_settings("GARBAGE");
    auto d = deps();
    d.run_terms = [](QWidget*, bool) { return int(QDialog::Accepted); };
    d.run_welcome = [](QWidget*) {};
    QString told;
    ModalDriver driver;
    driver.then(answer(told, QStringLiteral("OK")));
    std::optional<fs::path> window_library;
    on_window = [&](qor::ui::MainWindow&) { window_library = qor::core::get_user_config().get_library_dir(); };

    EXPECT_EQ(run(d), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(window_library, library);
    EXPECT_EQ(stored("library_path"), library.string());
    EXPECT_TRUE(told.contains(QLatin1String("could not be read"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(library.string()))) << told.toStdString();
    // What was picked, and from what: the one material is the user's own, imported.
    EXPECT_TRUE(told.contains(QLatin1String("The library folder in use is the one holding your latest imported or "
                                            "captured material:")))
        << told.toStdString();
    EXPECT_FALSE(told.contains(QLatin1String("stays as it was"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("back to their defaults"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("Terms of Service"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("Getting Started"))) << told.toStdString();
    // Nothing of the parser's own words.
    EXPECT_FALSE(told.contains(QLatin1String("exception"))) << told.toStdString();
    EXPECT_FALSE(told.contains(QLatin1String("last read"))) << told.toStdString();
}

// A settings file that cannot be read beside a good copy: the settings come back as last saved
// (the library folder, the theme, the terms accepted), and the notice says where from.
TEST_F(DamagedStartTest, UnreadableSettingsComeBackFromTheLastGoodCopyAndTheNoticeSaysSo)
{
    const fs::path library = home / "usb/Library";
    qor::core::get_user_config().set_library_dir(library.string());
    qor::core::get_user_config().set_theme("light");
    write_settings("GARBAGE");
    auto d = deps();
    int terms = 0;
    d.run_terms = [&](QWidget*, bool) {
        ++terms;
        return int(QDialog::Accepted);
    };
    d.run_welcome = [&](QWidget*) { ++terms; };
    QString told;
    ModalDriver driver;
    driver.then(answer(told, QStringLiteral("OK")));
    std::optional<fs::path> window_library;
    on_window = [&](qor::ui::MainWindow&) { window_library = qor::core::get_user_config().get_library_dir(); };

    EXPECT_EQ(run(d), 0);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(terms, 0);
    EXPECT_EQ(window_library, library);
    EXPECT_EQ(stored("library_path"), library.string());
    EXPECT_EQ(stored("theme"), "light");
    EXPECT_TRUE(told.contains(QLatin1String("could not be read, so your settings were put back from their last good "
                                            "copy")))
        << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("config.corrupt-"))) << told.toStdString();
    EXPECT_TRUE(told.contains(QLatin1String("The library folder in use is the one you last chose:\n")
                              + QString::fromStdString(library.string())))
        << told.toStdString();
    EXPECT_FALSE(told.contains(QLatin1String("default"))) << told.toStdString();
}

}  // namespace
