/*
 * Drives the update dialog modally and checks its text, buttons, result and opened URLs.
 * run_dialog queues a step on ModalDriver, shows the dialog, and from inside that step copies the
 * visible state into a Seen before a caller-supplied action closes it. The tests then assert on
 * that copy. Where opened pages matter, a UrlOpenRecorder has to exist before the dialog runs, so
 * that a page opened on closing is counted.
 */
#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "qor/core/settings/config.h"
#include "qor/ui/dialogs/update_dialog.h"
#include "tests/support/modal_driver.h"
#include "tests/support/url_recorder.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ModalDriver;
using qor::test::ThemeTest;

namespace {

// Holds copies, so a test can assert after the dialog has closed. help_button starts true and the
// numbers start at -1, so a value that was never read fails its check: -1 is neither
// QDialog::Rejected (0) nor QDialog::Accepted (1).
struct Seen {
    QString title;
    int min_width = 0;
    bool help_button = true;
    QStringList labels;  // in layout order
    QStringList buttons;
    QString default_button;
    bool primary = false;
    QString status;
    int gap = -1;          // px between the two buttons
    int ok_width = -1;
    int result = -1;
};

// Reads what the dialog shows, then lets `close` end it; the dialog's result is read when it
// finishes.
Seen run_dialog(const UpdateNotice& notice, bool startup, const std::function<void(QWidget*)>& close,
                const std::optional<QString>& page = std::nullopt)
{
    Seen seen;
    ModalDriver driver;
    // The step is queued before the show call because the modal dialog blocks there until it is
    // closed.
    driver.then([&](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        // Connected before close() runs, because the signal fires during closing and would
        // otherwise be missed.
        QObject::connect(dialog, &QDialog::finished, [&seen](int r) { seen.result = r; });
        seen.title = dialog->windowTitle();
        seen.min_width = dialog->minimumWidth();
        seen.help_button = dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint);
        auto labels = dialog->findChildren<QLabel*>();
        // findChildren follows the object tree, so sorting by y gives the top-to-bottom order that
        // the tests index into.
        std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
        for (QLabel* label : labels) {
            seen.labels << label->text();
            if (label->objectName() == "statusLabel")
                seen.status = label->text();
        }
        const auto buttons = ModalDriver::buttons(dialog);
        for (QAbstractButton* b : buttons) {
            seen.buttons << b->text();
            auto* push = qobject_cast<QPushButton*>(b);
            if (push->isDefault()) {
                seen.default_button = push->text();
                seen.primary = push->property("primary").toBool();
            }
            if (push->text() == "OK")
                seen.ok_width = push->width();
        }
        if (buttons.size() == 2) {
            // Distance from the right edge of the left button to the left edge of the next: a
            // button at x 100 that is 80 wide, followed by one at 188, gives 8.
            seen.gap = buttons[1]->x() - (buttons[0]->x() + buttons[0]->width());
            EXPECT_EQ(buttons[0]->objectName(), "secondaryButton");
        }
        close(dialog);
    });
    // No value means the dialog's own default page is used. An empty QString is still a value and
    // is passed on, which is how a test asks for a dialog without a download page.
    if (page)
        show_update_dialog(nullptr, notice, startup, *page);
    else
        show_update_dialog(nullptr, notice, startup);
    EXPECT_TRUE(driver.done());
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // list.
    EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
    return seen;
}

}  // namespace

TEST_F(ThemeTest, UpdateDialogContents)
{
    qor::test::UrlOpenRecorder recorder;
    const Seen seen = run_dialog({"2.4.0", "Faster sync\nFewer crashes"}, false,
                                 [](QWidget* d) { ModalDriver::press_escape(d); });
    EXPECT_EQ(seen.title, "Update Available");
    EXPECT_EQ(seen.min_width, 420);
    EXPECT_FALSE(seen.help_button);
    EXPECT_EQ(seen.labels,
              (QStringList{"<b>QOR 2.4.0 is available</b>", QStringLiteral("You are running: ") + qor::core::VERSION,
                           "Faster sync\nFewer crashes",
                           "Download the installer from the website. It updates this install in place; your "
                           "library, favourites and settings stay as they are."}));
    // The version is spelled out here, while the label list above follows qor::core::VERSION, so
    // changing that constant means changing this line too.
    EXPECT_EQ(seen.status, "You are running: 2.3.0");
    EXPECT_EQ(seen.buttons, QStringList{"Download Update"});
    EXPECT_EQ(seen.default_button, "Download Update");
    EXPECT_TRUE(seen.primary);
    EXPECT_EQ(seen.result, QDialog::Rejected);
    EXPECT_TRUE(recorder.urls().isEmpty());
}

TEST_F(ThemeTest, UpdateDialogWithoutVersionOrNotes)
{
    for (const QString& notes : {QString(), QString("")}) {
        const Seen seen = run_dialog({QString(), notes}, false, [](QWidget* d) { ModalDriver::press_escape(d); });
        // Heading, running version and instructions remain; the notes label is left out for null
        // and empty notes alike. The assert also guards the index below.
        ASSERT_EQ(seen.labels.size(), 3);
        EXPECT_EQ(seen.labels[0], "<b>QOR  is available</b>");
    }
    // A number under "latest" is not taken as a version, and "notes" is not the key that is read,
    // so both fields stay empty.
    const UpdateNotice from_record = UpdateNotice::from_json({{"latest", 3}, {"notes", "x"}});
    EXPECT_TRUE(from_record.latest.isEmpty());
    EXPECT_TRUE(from_record.release_notes.isEmpty());
    const UpdateNotice full = UpdateNotice::from_json({{"latest", "2.5.0"}, {"release_notes", "Ünïcode"}});
    EXPECT_EQ(full.latest, "2.5.0");
    EXPECT_EQ(full.release_notes, "Ünïcode");
}

TEST_F(ThemeTest, UpdateDialogShowsOutsideTextLiterally)
{
    const Seen seen = run_dialog({"<i>9</i>", "<b>bold?</b> & <a href='x'>link</a>"}, false,
                                 [](QWidget* d) { ModalDriver::press_escape(d); });
    // The heading is rich text, so the version has to be escaped to appear literally. The notes
    // keep their raw characters because their label is plain text.
    EXPECT_EQ(seen.labels[0], "<b>QOR &lt;i&gt;9&lt;/i&gt; is available</b>");
    EXPECT_EQ(seen.labels[2], "<b>bold?</b> & <a href='x'>link</a>");

    // The notes label shows its text as plain text.
    ModalDriver driver;
    // Starts at a format other than the expected one, so the test fails if no label matches.
    Qt::TextFormat format = Qt::AutoText;
    driver.then([&](QWidget* d) {
        for (QLabel* label : d->findChildren<QLabel*>())
            if (label->text().startsWith("<b>bold?"))
                format = label->textFormat();
        ModalDriver::press_escape(d);
    });
    show_update_dialog(nullptr, {"1", "<b>bold?</b>"});
    EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(ThemeTest, UpdateDialogAtStartupOffersDismissOnTheLeft)
{
    qor::test::UrlOpenRecorder recorder;
    const Seen seen = run_dialog({"2.4.0", ""}, true, [](QWidget* d) { ModalDriver::click(d, "Dismiss"); });
    EXPECT_EQ(seen.buttons, (QStringList{"Dismiss", "Download Update"}));
    EXPECT_EQ(seen.gap, 8);
    EXPECT_EQ(seen.default_button, "Download Update");
    // Dismiss ends with the same result as Escape, and no page is opened.
    EXPECT_EQ(seen.result, QDialog::Rejected);
    EXPECT_TRUE(recorder.urls().isEmpty());
}

TEST_F(ThemeTest, UpdateDialogDownloadOpensThePageAndAccepts)
{
    const struct {
        const char* how;
        bool startup;
        std::function<void(QWidget*)> close;
    } cases[] = {
        {"click", false, [](QWidget* d) { ModalDriver::click(d, "Download Update"); }},
        {"enter", false, [](QWidget* d) { ModalDriver::press_enter(d); }},
        {"enter at startup", true, [](QWidget* d) { ModalDriver::press_enter(d); }},
    };
    for (const auto& c : cases) {
        // A new recorder for each case keeps the count of one from including earlier cases.
        qor::test::UrlOpenRecorder recorder;
        const Seen seen = run_dialog({"2.4.0", ""}, c.startup, c.close);
        EXPECT_EQ(seen.result, QDialog::Accepted) << c.how;
        ASSERT_EQ(recorder.urls().size(), 1) << c.how;
        EXPECT_EQ(recorder.urls().front(), QUrl(qor::core::updater::DOWNLOAD_PAGE)) << c.how;
    }

    qor::test::UrlOpenRecorder recorder;
    const Seen other = run_dialog({"2.4.0", ""}, false, [](QWidget* d) { ModalDriver::press_enter(d); },
                                  QString("https://example.invalid/get"));
    EXPECT_EQ(other.result, QDialog::Accepted);
    ASSERT_EQ(recorder.urls().size(), 1);
    EXPECT_EQ(recorder.urls().front(), QUrl("https://example.invalid/get"));
}

TEST_F(ThemeTest, UpdateDialogWithoutDownloadPageOffersOk)
{
    for (const bool startup : {false, true}) {
        qor::test::UrlOpenRecorder recorder;
        // With an empty page, OK takes the place of the download button: it is still the default
        // and still accepts, but it is not styled as primary and opens nothing.
        const Seen seen = run_dialog({"2.4.0", ""}, startup, [](QWidget* d) { ModalDriver::press_enter(d); },
                                     QString());
        EXPECT_EQ(seen.buttons, startup ? QStringList({"Dismiss", "OK"}) : QStringList{"OK"});
        EXPECT_EQ(seen.default_button, "OK");
        EXPECT_FALSE(seen.primary);
        EXPECT_EQ(seen.ok_width, 80);
        EXPECT_EQ(seen.result, QDialog::Accepted);
        EXPECT_TRUE(recorder.urls().isEmpty());
    }
}
