/*
 * Opens the terms dialog and the welcome guide as a user would meet them and checks what they show
 * and how they end. The modal checks go through run_modal(), which queues a closing action, blocks
 * in exec() and hands back the dialog's result for comparison with a table. Appearance is checked
 * on dialogs that are built but never shown. The welcome test moves the assets directory halfway,
 * so its later dialogs are built without a logo.
 */
#include <functional>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include "qor/ui/dialogs/onboarding.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/theme_fixture.h"

using namespace qor::ui;
using qor::test::ModalDriver;
using qor::test::ThemeTest;

namespace {

using Close = std::function<void(QWidget*)>;

// Runs a dialog modally, lets `close` end it and answers its result.
int run_modal(QDialog& dialog, const Close& close)
{
    // exec() blocks until the dialog ends, so the closing action has to be queued before it. The
    // checks are EXPECT and not ASSERT because a fatal assertion cannot return from a function
    // that yields a value. front() is evaluated only when the check fails, which means the list
    // has an entry.
    ModalDriver driver;
    driver.then(close);
    const int result = dialog.exec();
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
    return result;
}

const struct {
    const char* name;
    Close close;
} CLOSINGS[] = {
    {"Enter", [](QWidget* w) { ModalDriver::press_enter(w); }},
    {"Escape", [](QWidget* w) { ModalDriver::press_escape(w); }},
    {"title bar", [](QWidget* w) { w->close(); }},
};

TEST_F(ThemeTest, TermsAreAcceptedOnlyByTheirAcceptButtonOrEnter)
{
    const struct {
        const char* way;
        Close close;
        int result;
    } cases[] = {
        {"I Accept", [](QWidget* w) { ModalDriver::click(w, QStringLiteral("I Accept")); }, QDialog::Accepted},
        {"Enter", [](QWidget* w) { ModalDriver::press_enter(w); }, QDialog::Accepted},
        {"Decline", [](QWidget* w) { ModalDriver::click(w, QStringLiteral("Decline")); }, QDialog::Rejected},
        {"Escape", [](QWidget* w) { ModalDriver::press_escape(w); }, QDialog::Rejected},
        {"title bar", [](QWidget* w) { w->close(); }, QDialog::Rejected},
    };
    // A fresh dialog for each way of closing keeps the result of one case from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        TosDialog dialog;
        EXPECT_EQ(run_modal(dialog, c.close), c.result);
    }
}

TEST_F(ThemeTest, TermsHeaderTellsAReturningUserWhatChanged)
{
    const struct {
        bool updated;
        const char* header;
    } cases[] = {
        {false, "Please read and accept the Terms of Service to continue."},
        {true, "Our Terms of Service have been updated (section 8 \u2014 Anonymous Usage Data has been added). "
               "Please review and accept to continue."},
    };
    for (const auto& c : cases) {
        TosDialog dialog(nullptr, c.updated);
        // The expected header holds a dash outside ASCII, so it is decoded as UTF-8 before the
        // comparison.
        EXPECT_EQ(dialog.header()->text(), QString::fromUtf8(c.header));
        EXPECT_EQ(dialog.header()->objectName(), QStringLiteral("statusLabel"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Terms of Service \u2014 Qorvane"));
        EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
        EXPECT_TRUE(dialog.accept_button()->isDefault());
        EXPECT_TRUE(dialog.accept_button()->property("primary").toBool());
        EXPECT_TRUE(dialog.text()->openExternalLinks());
    }
    // Ten numbered sections, the second one included.
    const QString text = TosDialog().text()->toPlainText();
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(text.contains(QString::number(i) + QStringLiteral(". "))) << i;
}

TEST_F(ThemeTest, WelcomeGuideShowsTheLogoWhenItsFileLoads)
{
    {
        WelcomeDialog dialog;
        // Fatal, because the next check dereferences the logo.
        ASSERT_NE(dialog.logo(), nullptr);
        EXPECT_EQ(dialog.logo()->pixmap().height(), 56);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Getting Started \u2014 Qorvane"));
        EXPECT_TRUE(dialog.start_button()->isDefault());
        EXPECT_TRUE(dialog.text()->toPlainText().contains(QStringLiteral("Step 4 \u2014 Send Materials")));
    }
    qor::test::TempDir empty;
    // From here on the assets directory is an empty folder, so the guide has no logo file to load.
    // It takes effect for dialogs built afterwards, which is why the first one lives in its own
    // block.
    set_assets_dir(empty.path());
    WelcomeDialog dialog;
    EXPECT_EQ(dialog.logo(), nullptr);
    // Without the file there is no label at all, not an empty one, and the start button is the
    // single button left.
    EXPECT_TRUE(dialog.findChildren<QLabel*>().isEmpty());
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 1);

    const int accepted = QDialog::Accepted;
    for (const auto& c : CLOSINGS) {
        SCOPED_TRACE(c.name);
        WelcomeDialog welcome;
        // The name is compared as a std::string, by its characters and not by its address. Enter
        // reaches the default start button and accepts; Escape and the title bar reject.
        EXPECT_EQ(run_modal(welcome, c.close), std::string(c.name) == "Enter" ? accepted : int(QDialog::Rejected));
    }
}

}  // namespace
