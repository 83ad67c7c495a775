/*
 * Tests the settings dialog as a whole: its size, how fields show stored values, what Save and
 * Cancel leave on disk, and how it ends while a worker is still busy. A test sets the stored
 * values and the injected services before it opens the dialog, then edits fields, clicks and
 * compares the settings file. The dialog deletes itself once it has ended, so the tests follow it
 * through guarded pointers that turn null. The last tests hold the worker in a slow request to a
 * fake vision server and then close the dialog or stop the thread.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include "qor/core/settings/config.h"
#include "qor/ui/dialogs/onboarding.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"
#include "tests/support/vision_server_fake.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::ModalDriver;
using qor::test::SettingsTest;
using qor::ui::settings::SettingsDialog;
namespace fs = std::filesystem;

// A wheel turn over a widget as the window system delivers it (only such events travel on to
// the widgets around the one under the pointer).
void turn_wheel(QWidget* widget, int steps_down)
{
    // The middle of the widget is used both locally and on the screen, so the two positions in the
    // event agree.
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    // One notch of a wheel is 120 units and a negative value turns it down: 1 step gives -120, and
    // -1 gives +120, which raises a spin box.
    QWheelEvent wheel(local, widget->mapToGlobal(local), QPoint(), QPoint(0, -120 * steps_down), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // notify() delivers the event at once, so the caller can read the scroll position on its next
    // line.
    qApp->notify(widget, &wheel);
}

TEST_F(SettingsTest, PageHeightFollowsTheScreen)
{
    // The height has a floor of 420, which holds even on a screen of 300 that is shorter than the
    // page.
    const struct {
        int screen;
        int max_height;
    } cases[] = {{600, 420}, {1080, 860}, {300, 420}};
    for (const auto& c : cases) {
        // The number is copied into the function, so it does not depend on the loop variable. It
        // is set before the dialog is built, since the height is read from it there.
        services.screen_height = [h = c.screen] { return h; };
        // No parent and no owner: the dialog has to release itself after reject(), and the guarded
        // pointer below shows when it has.
        auto* made = new SettingsDialog(nullptr, db.get(), nullptr, services);
        EXPECT_EQ(made->widgets().scroll->maximumHeight(), c.max_height) << c.screen;
        EXPECT_EQ(made->windowTitle(), "Settings");
        EXPECT_FALSE(made->windowIcon().isNull());
        QPointer<SettingsDialog> guard(made);
        made->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 10000)) << "not released after it ended";
    }
}

// The getting-started guide names the section where plugins are installed.
TEST_F(SettingsTest, TheGuideNamesTheSectionOfThePluginInstaller)
{
    qor::ui::WelcomeDialog guide;
    // simplified() turns line breaks into single spaces, so the sentence matches wherever the text
    // wraps.
    const QString text = guide.text()->toPlainText().simplified();
    // The lazy group takes the text after "find " up to the first full stop, so a section title
    // that contained one would be cut short.
    const auto step = QRegularExpression(QStringLiteral("in the menu bar and find (.+?)\\.")).match(text);
    ASSERT_TRUE(step.hasMatch()) << text.toStdString();
    QStringList sections;
    // The titles are compared whole with the captured name, so renaming the section in one place
    // and not the other fails here.
    for (const QGroupBox* group : open().findChildren<QGroupBox*>())
        sections << group->title();
    EXPECT_TRUE(sections.contains(step.captured(1))) << step.captured(1).toStdString();
}

TEST_F(SettingsTest, WheelOverGuardedFieldsScrollsThePage)
{
    // A low screen limits the height of the page and so forces it to scroll.
    services.screen_height = [] { return 600; };
    auto& d = open();
    d.resize(560, 560);
    // The scroll range is known only after the layout has run, which needs the pending events
    // handled.
    QApplication::processEvents();
    QScrollBar* bar = w().scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page must be taller than its area";

    // A spin box with the focus would normally take the wheel, so this checks that focus does not
    // lift the guard.
    w().port_spin->setFocus();
    const int port = w().port_spin->value();
    const int resolution = w().resolution_combo->currentIndex();
    const double cache = w().cache_max_spin->value();
    const int format = w().format_combo->currentIndex();
    QWidget* guarded[] = {w().resolution_combo, w().format_combo, w().cache_max_spin, w().port_spin};
    for (QWidget* field : guarded) {
        // Back to the top each time, so every field has to pass on its own wheel turn.
        bar->setValue(0);
        turn_wheel(field, 1);
        EXPECT_GT(bar->value(), 0) << field->metaObject()->className();
    }
    // The wheel must have moved the page alone; all four values are as they were before the loop.
    EXPECT_EQ(w().port_spin->value(), port);
    EXPECT_EQ(w().resolution_combo->currentIndex(), resolution);
    EXPECT_EQ(w().cache_max_spin->value(), cache);
    EXPECT_EQ(w().format_combo->currentIndex(), format);

    // An unguarded field still takes the wheel.
    QSpinBox control;
    // The spin box starts at 0 and one step up makes it 1. This proves that the made-up event does
    // work on a field, so the unchanged values above come from the guard.
    control.setRange(0, 10);
    control.show();
    turn_wheel(&control, -1);
    EXPECT_EQ(control.value(), 1);
}

TEST_F(SettingsTest, LoadsStoredValuesWithinTheFieldsRanges)
{
    // Out-of-range numbers move to the nearest limit: 80 becomes 1024, 70000 becomes 65535, 0.5
    // becomes 1.0 and 900 becomes 500. An unknown resolution such as "16K" shows as "1K", whereas
    // one of the wrong type shows the default "2K".
    const struct {
        Json resolution, format, cache, port;
        const char* shown_resolution;
        const char* shown_format;
        double shown_cache;
        int shown_port;
    } cases[] = {
        {"4K", "PNG", 25.5, 9000, "4K", "PNG", 25.5, 9000},
        {"16K", "TIFF", 0.5, 80, "1K", "JPG", 1.0, 1024},
        {"8K", "JPG", 900, 70000, "8K", "JPG", 500.0, 65535},
        // Values of the wrong type read as the defaults.
        {5, Json::array(), "lots", "abc", "2K", "JPG", 10.0, 9876},
    };
    for (const auto& c : cases) {
        // Starting from the stored file keeps its other keys; four are replaced.
        Json file = stored();
        file["default_resolution"] = c.resolution;
        file["default_format"] = c.format;
        file["cache_max_gb"] = c.cache;
        file["server_port"] = c.port;
        qor::test::write_file(config_file(), file.dump());
        // The file was written behind the settings object's back, so the loaded copy has to be
        // dropped before the dialog reads it.
        qor::core::reset_user_config_for_tests();

        auto& d = open();
        EXPECT_EQ(w().resolution_combo->currentText(), c.shown_resolution);
        EXPECT_EQ(w().format_combo->currentText(), c.shown_format);
        EXPECT_DOUBLE_EQ(w().cache_max_spin->value(), c.shown_cache);
        EXPECT_EQ(w().port_spin->value(), c.shown_port);

        // Save writes back what is shown.
        w().save_btn->click();
        // What is stored is the corrected value, so a file that held port 80 holds 1024 after
        // Save.
        EXPECT_EQ(stored()["default_resolution"], c.shown_resolution);
        EXPECT_EQ(stored()["default_format"], c.shown_format);
        EXPECT_DOUBLE_EQ(stored()["cache_max_gb"].get<double>(), c.shown_cache);
        EXPECT_EQ(stored()["server_port"], c.shown_port);
        // The saved dialog must be gone before the next round opens another one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
        (void)d;
    }
}

TEST_F(SettingsTest, FieldsShowTheStoredLibraryAndVisionServer)
{
    auto& d = open();
    // Nothing stored: an empty field showing the default folder greyed, the AI defaults
    // except for the host this test stored.
    EXPECT_TRUE(w().lib_path_edit->text().isEmpty());
    EXPECT_EQ(w().lib_path_edit->placeholderText().toStdString(), config().get_library_dir().string());
    EXPECT_EQ(w().ai_model_edit->text(), qor::core::OLLAMA_MODEL);
    EXPECT_EQ(w().lib_size_label->text(), "Directory does not exist yet (will be created)");
    d.reject();
    // The first dialog is let go completely before the settings change and a second one opens.
    settle();

    config().set_library_dir((home / "lib").string());
    // This block names an empty model and no host, to tell an empty value from a missing one.
    config().set_ai_settings({{"ollama_model", ""}});
    open();
    EXPECT_EQ(w().lib_path_edit->text().toStdString(), (home / "lib").string());
    // The missing host falls back to the default, while the empty model on the next line stays
    // empty.
    EXPECT_EQ(w().ai_host_edit->text(), qor::core::OLLAMA_HOST);
    EXPECT_EQ(w().ai_model_edit->text(), "");
}

TEST_F(SettingsTest, SaveStoresEveryFieldAndReportsOnce)
{
    // The timeout and the tag limit are not edited below, so they show whether Save merges into
    // the block or replaces it.
    config().set_ai_settings({{"ollama_host", closed_host()}, {"timeout", 30}, {"max_tags", 9}});
    auto& d = open();
    // The spies are attached before the click so that they count from zero and would catch a
    // second report.
    QSignalSpy changed(&d, &SettingsDialog::settings_changed);
    QSignalSpy accepted(&d, &QDialog::accepted);
    w().resolution_combo->setCurrentText("4K");
    w().format_combo->setCurrentText("PNG");
    w().cache_max_spin->setValue(42.5);
    w().port_spin->setValue(9999);
    // The spaces around the address must be gone from what is stored.
    w().ai_host_edit->setText("  http://127.0.0.1:1234  ");
    // With a host filled in, the cleared model is stored as an empty string. When both fields are
    // blank the block is left alone, as the next test shows.
    w().ai_model_edit->setText("");

    qor::test::LogCapture log;
    w().save_btn->click();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_TRUE(log.contains("Settings saved"));
    const Json file = stored();
    EXPECT_EQ(file["default_resolution"], "4K");
    EXPECT_EQ(file["default_format"], "PNG");
    EXPECT_EQ(file["cache_max_gb"], 42.5);
    EXPECT_EQ(file["server_port"], 9999);
    // A library field left empty is stored as null, not as an empty string or the default path.
    EXPECT_TRUE(file["library_path"].is_null());
    // The edited keys change; the hand-set ones stay.
    EXPECT_EQ(file["ai_settings"],
              (Json{{"ollama_host", "http://127.0.0.1:1234"}, {"timeout", 30}, {"max_tags", 9}, {"ollama_model", ""}}));
}

TEST_F(SettingsTest, EmptyVisionFieldsKeepTheStoredBlock)
{
    const Json block{{"ollama_host", closed_host()}, {"ollama_model", "m"}, {"timeout", 5}};
    config().set_ai_settings(block);
    open();
    // Three spaces count as empty, just like the cleared model field.
    w().ai_host_edit->setText("   ");
    w().ai_model_edit->clear();
    w().save_btn->click();
    // The whole block is compared, so neither blank may overwrite the stored host or the model
    // "m".
    EXPECT_EQ(stored()["ai_settings"], block);
}

TEST_F(SettingsTest, AFolderThatCannotBeMadeStoresNothing)
{
    // A plain file stands where a parent folder is needed, so the library folder below it cannot
    // be created.
    qor::test::write_file(home / "plain-file", "x");
    // The raw bytes are kept for comparison, so even a partial or reordered write would show.
    const std::string before = qor::test::read_file(config_file());
    auto& d = open();
    QSignalSpy changed(&d, &SettingsDialog::settings_changed);
    w().lib_path_edit->setText(QString::fromStdString((home / "plain-file/library").string()));
    // A valid edit goes along with the bad path, to show that Save stores either everything or
    // nothing.
    w().port_spin->setValue(12345);

    QString text;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Invalid Path");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    w().save_btn->click();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(text.startsWith("Cannot write to the selected directory:\n" + w().lib_path_edit->text() + "\n\n"));
    // The message closes with the system's own reason, which for a file used as a folder is this
    // one.
    EXPECT_TRUE(text.endsWith("Not a directory")) << text.toStdString();
    EXPECT_EQ(qor::test::read_file(config_file()), before);
    EXPECT_EQ(changed.count(), 0);
    // The dialog stays open, so the path can be corrected without losing the other edits.
    EXPECT_TRUE(d.isVisible());
}

TEST_F(SettingsTest, AnUnwritableSettingsFileIsShownNeverReportedAsSaved)
{
    auto& d = open();
    QSignalSpy changed(&d, &SettingsDialog::settings_changed);
    // A folder stands where the settings file goes, so every write of it fails.
    fs::remove(config_file());
    // The folder inside it keeps it from being empty, so a plain remove cannot clear the way
    // either.
    fs::create_directories(config_file() / "blocker");
    // The new library path is usable, so Save passes the folder check and fails only when it
    // writes the file.
    w().lib_path_edit->setText(QString::fromStdString((home / "new-lib").string()));
    w().port_spin->setValue(12345);

    QString text;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Settings Not Saved");
        text = SettingsTest::box_text(box);
        ModalDriver::click(box, "OK");
    });
    qor::test::LogCapture log;
    w().save_btn->click();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(text.contains(QString::fromStdString(config_file().string()))) << text.toStdString();
    // The message ends with the name of the log, where the details are to be found.
    EXPECT_TRUE(text.endsWith("qor.log")) << text.toStdString();
    EXPECT_FALSE(log.contains("Settings saved"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(d.isVisible());
    // The folder choice was put back, so nothing would move.
    EXPECT_TRUE(config().value("library_path").is_null());

    // Once the file can be written again, the same Save goes through.
    fs::remove_all(config_file());
    // Nothing is typed again: the fields still hold the path and the port from the failed attempt.
    w().save_btn->click();
    // One report in total, since the failed attempt gave none.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(stored()["server_port"], 12345);
    EXPECT_EQ(stored()["library_path"], (home / "new-lib").string());
}

TEST_F(SettingsTest, CancelStoresNothingAndTheDialogReleasesItself)
{
    auto& d = open();
    // Read after the dialog is open, so the comparison covers just the edit and Cancel.
    const std::string before = qor::test::read_file(config_file());
    w().port_spin->setValue(2000);
    w().cancel_btn->click();
    EXPECT_EQ(qor::test::read_file(config_file()), before);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
}

TEST_F(SettingsTest, ClosingDuringBatchCancelsWaitsAndOutlivesTheWorker)
{
    qor::test::VisionServerFake server;
    server.list_models({qor::core::OLLAMA_MODEL});
    // The reply takes 1500 ms against a close wait of 200 ms, so closing has to give up waiting
    // while the request still runs.
    qor::test::VisionServerFake::Reply slow{200, R"({"response": "oak, plank"})", "application/json", 1500ms};
    server.reply("/api/generate", slow);
    config().set_ai_settings({{"ollama_host", server.base_url()}, {"timeout", 10}});
    fs::create_directories(config().get_library_dir() / "thumbnails");
    for (const char* id : {"A1", "B2"}) {
        db->upsert_material({{"id", id}, {"name", id}});
        qor::test::write_file(config().get_library_dir() / "thumbnails" / (std::string(id) + ".jpg"), "jpeg");
    }
    // Set before open(), since the dialog takes its services when it is made.
    services.close_wait = 200ms;

    auto& d = open();
    ASSERT_TRUE(w().ai_batch_container->isVisibleTo(&d));
    w().ai_batch_btn->click();
    // One request received means the worker is in the middle of the first material when the dialog
    // is closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests("/api/generate").size() == 1; }, 5000));

    d.close();
    // The close waited its bound, not the request: the run goes on, and the dialog with it.
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(d.busy());
    // The guarded pointer is still set, so the hidden dialog has not been deleted under its
    // running worker.
    ASSERT_FALSE(dialog.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 10000)) << "released once the worker ended";
    // The material in work was finished and stored; the next was never started.
    EXPECT_EQ(db->get_material("A1")->value("ai_tags", Json()), (Json{"oak", "plank"}));
    // B2 was due in the same run, and its empty list shows that the close cancelled what had not
    // yet begun.
    EXPECT_EQ(db->get_material("B2")->value("ai_tags", Json()), Json::array());
    EXPECT_EQ(server.requests("/api/generate").size(), 1u);
}

TEST_F(SettingsTest, AQuitAbandonsTheRequestInWork)
{
    qor::test::VisionServerFake server;
    server.list_models({qor::core::OLLAMA_MODEL});
    // The reply comes after 8 s and the stored timeout is longer still, so neither of them can end
    // the request within the 5 s allowed below.
    server.reply("/api/generate", {200, R"({"response": "oak"})", "application/json", 8s});
    config().set_ai_settings({{"ollama_host", server.base_url()}, {"timeout", 30}});
    db->upsert_material({{"id", "A1"}, {"name", "A"}});
    qor::test::write_file(config().get_library_dir() / "thumbnails/A1.jpg", "jpeg");

    open();
    w().ai_batch_btn->click();
    // Stopping before the request has arrived would not show that one in progress is cut off.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests("/api/generate").size() == 1; }, 5000));
    // The request would take 8 s; the keeper's abort ends it within its 5 s bound.
    EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(5s));
}

}  // namespace
