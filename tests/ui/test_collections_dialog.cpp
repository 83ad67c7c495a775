/*
 * Drives the collections dialog as a user would and checks both its list and the database behind
 * it. The buttons open modal boxes that block until answered, so each test first queues its
 * answers on a ModalDriver and then clicks through drive. answer handles the name prompt and press
 * handles message boxes, recording what they showed. The list is compared as whole row texts,
 * which covers names, counts and order together. Buttons are checked after changes because rename
 * and delete need a picked row.
 */
#include <memory>

#include <QApplication>
#include <QInputDialog>
#include <QTest>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/dialogs/collections_dialog.h"
#include "tests/support/modal_driver.h"
#include "tests/support/temp_dir.h"

using namespace qor::ui;
using qor::core::Database;
using qor::test::ModalDriver;

namespace {

// Answers the next input box with a text (or cancels it when none).
ModalDriver::Step answer(std::optional<QString> text, QString* prefilled = nullptr)
{
    // The proposed text is read before it is replaced, so prefilled holds what the dialog offered.
    // The cast fails the test if some other kind of box comes up.
    return [text, prefilled](QWidget* w) {
        auto* box = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(box, nullptr);
        if (prefilled != nullptr)
            *prefilled = box->textValue();
        if (text) {
            box->setTextValue(*text);
            box->accept();
        } else {
            box->reject();
        }
    };
}

// format starts as AutoText, so a later PlainText check passes only if the box really reported it.
struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
};

// Records a message box and presses one of its buttons.
ModalDriver::Step press(const QString& button, SeenBox* seen)
{
    // The box is recorded before the click, since the click closes it.
    return [button, seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        *seen = {box->windowTitle(), box->text(), box->textFormat()};
        ASSERT_TRUE(ModalDriver::click(box, button));
    };
}

}  // namespace

class Collections : public ::testing::Test {
protected:
    void SetUp() override { db = std::make_unique<Database>(dir / "library.db", Database::Options{std::chrono::milliseconds(200)}); }

    QStringList rows(const CollectionsDialog& dialog) const
    {
        QStringList out;
        for (int i = 0; i < dialog.list()->count(); ++i)
            out << dialog.list()->item(i)->text();
        return out;
    }
    // Matches on the start of the row because the count follows the name. With no match the
    // selection stays as it was; with several the last one wins.
    void select(CollectionsDialog& dialog, const QString& row_start)
    {
        for (int i = 0; i < dialog.list()->count(); ++i)
            if (dialog.list()->item(i)->text().startsWith(row_start))
                dialog.list()->setCurrentRow(i);
    }
    // Rename and delete must be enabled together, so each call checks that and one value can stand
    // for both.
    bool actions_enabled(const CollectionsDialog& dialog) const
    {
        EXPECT_EQ(dialog.rename_button()->isEnabled(), dialog.delete_button()->isEnabled());
        return dialog.rename_button()->isEnabled();
    }
    // click() runs the button's slot directly, and its boxes open and close inside that call. The
    // steps must therefore be queued first, and done() afterwards tells whether they were used up.
    void drive(ModalDriver& driver, QPushButton* button)
    {
        button->click();
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty());
    }

    // Members are destroyed in reverse order, so db goes before the directory that holds its file.
    qor::test::TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(Collections, ListsEveryCollectionWithItsCount)
{
    CollectionsDialog empty(*db);
    EXPECT_EQ(empty.windowTitle(), "Manage Collections");
    EXPECT_EQ(empty.minimumSize(), QSize(380, 320));
    EXPECT_EQ(empty.list()->count(), 0);
    EXPECT_TRUE(empty.new_button()->isEnabled());
    EXPECT_FALSE(actions_enabled(empty));

    for (const char* id : {"m1", "m2"})
        db->upsert_material({{"id", id}, {"source", "local"}, {"name", id}});
    const std::string one = db->create_collection("One");
    const std::string two = db->create_collection("Two");
    // Created last but listed first, which shows that rows are ordered by name and not by
    // creation. It also covers the plural for a count of zero.
    db->create_collection("None");
    db->add_to_collection(one, "m1");
    db->add_to_collection(two, "m1");
    db->add_to_collection(two, "m2");

    CollectionsDialog dialog(*db);
    EXPECT_EQ(rows(dialog), QStringList({"None  (0 materials)", "One  (1 material)", "Two  (2 materials)"}));
    // The row keeps its collection's id as item data, apart from the text that is shown.
    EXPECT_EQ(dialog.list()->item(1)->data(Qt::UserRole).toString().toStdString(), one);
    EXPECT_FALSE(actions_enabled(dialog));
    dialog.list()->setCurrentRow(0);
    EXPECT_TRUE(actions_enabled(dialog));
}

TEST_F(Collections, CreatesTrimmedNamesAndShowsRefusals)
{
    CollectionsDialog dialog(*db);
    ModalDriver driver;
    driver.then(answer(QStringLiteral("  Wood  ")));
    drive(driver, dialog.new_button());
    EXPECT_EQ(rows(dialog), QStringList({"Wood  (0 materials)"}));

    driver.then(answer(QStringLiteral("   ")));  // blank: nothing happens, nothing is shown
    drive(driver, dialog.new_button());
    driver.then(answer(std::nullopt));
    drive(driver, dialog.new_button());
    // One step for each of the three prompts: neither the blank name nor the cancelled prompt
    // brought up a further box.
    EXPECT_EQ(driver.handled(), 3);

    SeenBox seen;
    // A single click uses two steps here, first the name prompt and then the error box it leads
    // to.
    driver.then(answer(QStringLiteral("Wood"))).then(press(QStringLiteral("OK"), &seen));
    drive(driver, dialog.new_button());
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.text, "Could not create collection:\nA collection named \"Wood\" already exists.");
    EXPECT_EQ(seen.format, Qt::PlainText);

    driver.then(answer(QStringLiteral("wood")));  // names differ in letter case
    drive(driver, dialog.new_button());
    EXPECT_EQ(rows(dialog), QStringList({"Wood  (0 materials)", "wood  (0 materials)"}));
    // A successful create reloads the list and leaves nothing picked, so both actions are off.
    EXPECT_FALSE(actions_enabled(dialog));
}

TEST_F(Collections, RenamesOnlyWhatChanged)
{
    // The name itself contains two spaces and a bracket, like the text before the count. Cutting
    // the row text at the first such spot would give "A" instead of the full name.
    db->create_collection("A  (draft");
    db->create_collection("B");
    CollectionsDialog dialog(*db);
    select(dialog, "A  (draft");
    QString prefilled;
    ModalDriver driver;
    driver.then(answer(QStringLiteral(" A  (draft "), &prefilled));  // the same name after trimming
    drive(driver, dialog.rename_button());
    EXPECT_EQ(prefilled, "A  (draft");
    EXPECT_TRUE(actions_enabled(dialog));  // no reload: nothing was written

    // A change of letter case alone is a real change and is written.
    driver.then(answer(QStringLiteral("a  (DRAFT")));
    drive(driver, dialog.rename_button());
    // Capitals sort before small letters, so B now comes ahead of the renamed row.
    EXPECT_EQ(rows(dialog), QStringList({"B  (0 materials)", "a  (DRAFT  (0 materials)"}));
    EXPECT_FALSE(actions_enabled(dialog));

    SeenBox seen;
    // The rename reloaded the list and dropped the selection, so the row has to be picked again.
    select(dialog, "a  (DRAFT");
    driver.then(answer(QStringLiteral("B"))).then(press(QStringLiteral("OK"), &seen));
    drive(driver, dialog.rename_button());
    EXPECT_TRUE(seen.text.startsWith("Could not rename collection:\n"));
    EXPECT_EQ(rows(dialog), QStringList({"B  (0 materials)", "a  (DRAFT  (0 materials)"}));
}

TEST_F(Collections, DeletesAfterAskingAndShowsAFailure)
{
    db->upsert_material({{"id", "m1"}, {"source", "local"}, {"name", "m1"}});
    // Under automatic format detection Qt could render these tags as bold text. The plain format
    // checked below keeps them visible as part of the name.
    const std::string id = db->create_collection("<b>Old</b>  (x");
    db->add_to_collection(id, "m1");
    CollectionsDialog dialog(*db);
    dialog.list()->setCurrentRow(0);

    SeenBox seen;
    ModalDriver driver;
    driver.then(press(QStringLiteral("No"), &seen));
    drive(driver, dialog.delete_button());
    EXPECT_EQ(seen.title, "Delete Collection");
    EXPECT_EQ(seen.text, "Delete collection \"<b>Old</b>  (x\"?\n\nMaterials will not be deleted.");
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(dialog.list()->count(), 1);

    // A catalogue locked by another writer makes the delete fail; the user is told.
    qor::core::Connection lock(db->db_path(), std::chrono::milliseconds(100));
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so other connections cannot write until
    // this one commits.
    lock.execute("BEGIN IMMEDIATE");
    SeenBox error;
    driver.then(press(QStringLiteral("Yes"), &seen)).then(press(QStringLiteral("OK"), &error));
    drive(driver, dialog.delete_button());
    EXPECT_EQ(error.title, "Error");
    EXPECT_TRUE(error.text.startsWith("Could not delete collection:\n")) << error.text.toStdString();
    EXPECT_EQ(error.format, Qt::PlainText);
    // Ends the transaction and frees the lock; without it the next delete would fail in the same
    // way.
    lock.commit();

    // No row is picked again here: a disabled button ignores click(), so this works only because
    // the failed delete kept the selection.
    driver.then(press(QStringLiteral("Yes"), &seen));
    drive(driver, dialog.delete_button());
    EXPECT_EQ(dialog.list()->count(), 0);
    EXPECT_TRUE(db->get_collections().empty());
    // Deleting a collection removes the grouping, while its member stays in the catalogue.
    EXPECT_TRUE(db->get_material("m1").has_value());
}

TEST_F(Collections, FocusAlonePicksNoCollection)
{
    db->create_collection("A");
    db->create_collection("B");
    CollectionsDialog dialog(*db);
    dialog.show();
    // A widget gets keyboard focus only in the active window, so the test asks for activation
    // itself.
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.list()->hasFocus(); }, 2000));
    EXPECT_FALSE(actions_enabled(dialog));  // the view made a row current, but nothing is picked
    // Moving with the keyboard is a pick, unlike the current row that comes with focus.
    QTest::keyClick(dialog.list(), Qt::Key_Down);
    EXPECT_TRUE(actions_enabled(dialog));
    EXPECT_TRUE(dialog.list()->currentItem()->isSelected());
}

TEST_F(Collections, IsTheBrowsersManager)
{
    CollectionsDialog* seen = nullptr;
    ModalDriver driver;
    // The pointer is kept only to compare with null later; it is not followed once the dialog has
    // closed.
    driver.then([&](QWidget* w) {
        seen = qobject_cast<CollectionsDialog*>(w);
        ModalDriver::click(w, QStringLiteral("Close"));
    });
    BrowserPanel::default_hooks().open_collections_dialog(*db, nullptr);
    EXPECT_TRUE(driver.done());
    EXPECT_NE(seen, nullptr);
}
