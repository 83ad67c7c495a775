/*
 * Exercises the helper that operates modal menus and dialogs while exec() blocks the test. Steps
 * are queued with then() before exec() is called, and each receives the modal widget showing when
 * its turn comes. Afterwards done() and problems() tell whether the queue ran through and what
 * went wrong.
 */
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "tests/support/modal_driver.h"
#include "tests/support/qt_print.h"

using qor::test::ModalDriver;

TEST(ModalDriver, ChoosesAMenuActionAsAClickWould)
{
    QMenu menu;
    menu.addAction("First");
    menu.addSeparator();
    QAction* second = menu.addAction("&Second");
    ModalDriver driver;
    driver.then([](QWidget* w) {
        auto* shown = qobject_cast<QMenu*>(w);
        ASSERT_NE(shown, nullptr);
        // The action was added as "&Second", so the match has to ignore the mnemonic ampersand.
        EXPECT_TRUE(ModalDriver::trigger(shown, "Second"));
    });
    EXPECT_EQ(menu.exec(QPoint(20, 20)), second);
    EXPECT_TRUE(driver.done());
}

TEST(ModalDriver, DrivesADialogOpenedFromAnother)
{
    QDialog outer;
    auto* open = new QPushButton("Open", &outer);
    new QVBoxLayout(&outer);
    outer.layout()->addWidget(open);
    // Neither Accepted (1) nor Rejected (0), so the later check proves that the inner dialog
    // really returned.
    int inner_result = -1;
    QObject::connect(open, &QPushButton::clicked, [&] {
        QDialog inner(&outer);
        inner.setWindowTitle("Inner");
        inner_result = inner.exec();
    });
    QStringList seen;
    ModalDriver driver;
    // The click opens the inner dialog, whose exec() blocks until the second step presses Escape.
    // The outer dialog is then on top again and goes to the third step, hence Outer, Inner, Outer.
    driver.then([&](QWidget* w) { seen << w->windowTitle(); EXPECT_TRUE(ModalDriver::click(w, "Open")); })
        .then([&](QWidget* w) { seen << w->windowTitle(); ModalDriver::press_escape(w); })
        .then([&](QWidget* w) { seen << w->windowTitle(); static_cast<QDialog*>(w)->accept(); });
    outer.setWindowTitle("Outer");
    EXPECT_EQ(outer.exec(), QDialog::Accepted);
    EXPECT_EQ(inner_result, QDialog::Rejected);
    EXPECT_EQ(seen, (QStringList{"Outer", "Inner", "Outer"}));
    EXPECT_TRUE(driver.problems().empty());
}

TEST(ModalDriver, ClosesADialogAStepLeftOpenAndReportsIt)
{
    QDialog dialog;
    dialog.setWindowTitle("Stuck");
    ModalDriver driver(std::chrono::milliseconds(200));
    // This step does nothing, so exec() would never return by itself. After the 200 ms limit the
    // driver rejects the dialog and records its title.
    driver.then([](QWidget*) {});
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    ASSERT_EQ(driver.problems().size(), 1u);
    EXPECT_EQ(driver.problems()[0], "dialog left open by a step: Stuck");
}
