/*
 * Drives a real main window through edits of favourites, collections, notes and AI tags, then
 * compares the catalogue rows, the user settings, the status line and the grid with what was
 * asked. EditsTest seeds the materials and opens the window with a scripted note dialog; the tests
 * then mostly call the window's slots or open its menus. A modelReset stands for a new query and a
 * dataChanged for a repaint. The resets spy follows the window opened last, so tests clear it
 * after their preparation and before the step they measure. Batch favourites finish later, so
 * those tests go through favourites_written before they read results.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/dialogs/note_dialog.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using qor::core::Json;
using qor::test::WindowTest;

// Batch favourites are written on a thread of their own: turns the event loop until the window
// has every batch back (false when it never got them).
bool favourites_written(qor::ui::MainWindow& w)
{
    QElapsedTimer clock;
    clock.start();
    // The limit of 10 s turns a batch that never reports back into a failed assertion instead of a
    // hung run. Each turn gives events at most about 10 ms before the clock is read again.
    while (w.favorite_batches_pending() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return !w.favorite_batches_pending();
}

// A note editor that answers at once: Save with a typed text, or Cancel.
struct NoteScript {
    // Stays the first member, followed by typed: NoteEditor fills the two by position with
    // NoteScript{c.save, c.typed}, and that same assignment sets opened back to 0.
    bool save = true;
    // Null leaves the editor's text as it opened, while an empty string clears it; the "unchanged"
    // and "empty" cases differ in just this.
    QString typed;
    // Counts the exec calls, so a test can tell that an unknown id opened no dialog.
    int opened = 0;
    // What the window passed for the latest dialog, written by the factory in open_window before
    // exec runs.
    QString name, existing;
};

class AnsweringNoteDialog : public qor::ui::NoteDialog {
public:
    AnsweringNoteDialog(NoteScript& script, const QString& name, const QString& note, QWidget* parent)
        : NoteDialog(name, note, parent), m_script(script)
    {
    }
    // Returns the dialog code without calling the base exec, so no modal loop starts and the
    // window's code after the dialog runs within the same call. The text is set in the dialog's
    // real editor, as a user's typing would be.
    int exec() override
    {
        ++m_script.opened;
        if (!m_script.save)
            return Rejected;
        if (!m_script.typed.isNull())
            editor()->setPlainText(m_script.typed);
        return Accepted;
    }

private:
    // A reference to the fixture's notes, so the count survives the dialog and the script is read
    // when exec runs, not when the dialog is built.
    NoteScript& m_script;
};

// Five materials M0 … M4 shown at once; no maker sync, so nothing queries behind the test's back.
class EditsTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        seed(5);
        // Has to be stored before a window opens: with the block enabled, or with no block at all,
        // the window would start a maker sync of its own.
        qor::core::get_user_config().set_tarnwick_settings(Json{{"enabled", false}});
    }

    // Opens the window over the five seeded materials and attaches a new reset spy to its model.
    // The spy comes after open, so resets made while the window is being built are not counted.
    qor::ui::MainWindow& open_window()
    {
        auto d = deps();
        // The factory captures the fixture rather than a copy of the script, so a test may change
        // notes while the window is open and the next dialog follows it.
        d.make_note_dialog = [this](const QString& name, const QString& note, QWidget* parent) {
            notes.name = name;
            notes.existing = note;
            return new AnsweringNoteDialog(notes, name, note, parent);
        };
        auto& w = open(5, std::move(d));
        resets = std::make_unique<QSignalSpy>(w.browser()->model(), &QAbstractItemModel::modelReset);
        return w;
    }

    // Reads the stored row past the window and its cards. The at(0) throws for an id that has no
    // row, so callers leave out ids that are not in the catalogue.
    Json row(const std::string& id)
    {
        return db->connect([&](qor::core::Connection& c) {
            return c.execute("SELECT is_favorite, notes, ai_tags FROM materials WHERE id = ?", {id}).at(0);
        });
    }

    // Makes every catalogue write to one material fail.
    void fail_writes_to(const std::string& id)
    {
        // The trigger belongs to the database schema, so it also stops updates made through other
        // connections. RAISE(ABORT) undoes the failing statement and passes on its text, which the
        // batch test looks for in the status line. A trigger cannot hold bound parameters, hence
        // the id is joined in as text.
        db->connect([&](qor::core::Connection& c) {
            c.execute_script("CREATE TRIGGER fail_writes BEFORE UPDATE ON materials WHEN old.id = '" + id +
                             "' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
            return 0;
        });
    }

    NoteScript notes;
    // Null until open_window has run.
    std::unique_ptr<QSignalSpy> resets;
};

// M1 and M2 start as favourites in both cases. With the filter on, the grid goes from 2 rows to 1
// through a new query; with it off, all 5 rows stay and M1's card is repainted once.
TEST_F(EditsTest, FavouriteToggleRepaintsTheCardAndRequeriesOnlyUnderFavouritesOnly)
{
    for (const bool favorites_only : {false, true}) {
        SCOPED_TRACE(favorites_only ? "favourites only" : "all");
        db->set_favorite("M1", true);
        db->set_favorite("M2", true);
        auto& w = open_window();
        // Set before the spy is cleared, because turning the filter on queries the grid too.
        w.filter_bar()->set_favorites_only(favorites_only);
        const int shown = w.browser()->model()->rowCount();
        resets->clear();
        QSignalSpy repaints(w.browser()->model(), &QAbstractItemModel::dataChanged);

        w.on_favorite_toggled("M1", false);

        EXPECT_EQ(row("M1")["is_favorite"], 0);
        EXPECT_EQ(resets->count(), favorites_only ? 1 : 0);
        EXPECT_EQ(w.browser()->model()->rowCount(), favorites_only ? shown - 1 : shown);
        EXPECT_EQ(w.browser()->model()->row_of("M1").has_value(), !favorites_only);
        // Under the filter the card leaves the grid, so the number of repaints on the way is left
        // open.
        if (!favorites_only) {
            EXPECT_EQ(repaints.count(), 1);
        }
        // The next case opens a window of its own, so no filter state carries over.
        window.reset();
    }
}

// What a collection holds changes only a grid that shows a collection: that one is queried
// again, also when its collection goes; any other grid keeps its rows without a new query.
TEST_F(EditsTest, ACollectionChangeRequeriesOnlyAGridShowingACollection)
{
    const std::string wood = db->create_collection("Wood");
    db->add_to_collection(wood, "M1");
    auto& w = open_window();
    auto* const model = w.browser()->model();

    resets->clear();
    // The catalogue is changed directly and the signal is sent by hand, which keeps the test to
    // the window's reaction and leaves the menus out.
    db->add_to_collection(wood, "M2");
    emit w.browser()->collection_changed();
    EXPECT_EQ(resets->count(), 0);
    EXPECT_EQ(model->rowCount(), 5);

    // Selecting the collection queries the grid within the call: Wood holds M1 and M2 by now, so 2
    // rows show without a wait. Adding M3 below makes them 3.
    w.filter_bar()->collection_list()->select_key(QString::fromStdString(wood));
    ASSERT_EQ(w.filter_bar()->get_collection_id(), QString::fromStdString(wood));
    EXPECT_EQ(model->rowCount(), 2);
    resets->clear();
    db->add_to_collection(wood, "M3");
    emit w.browser()->collection_changed();
    EXPECT_EQ(resets->count(), 1);
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_TRUE(model->row_of("M3").has_value());

    resets->clear();
    // The filter still points at the collection when it is deleted. The test asks for one new
    // query and leaves open which rows follow.
    db->delete_collection(wood);
    emit w.browser()->collection_changed();
    EXPECT_EQ(resets->count(), 1);
}

// Whichever way the collections of the shown material change (the card and selection menus,
// the manager opened from the card menu, the panel's own menu), the panel's line tells them at
// once. Each case starts with M1 shown, in "Wood"; "Stone" holds nothing.
TEST_F(EditsTest, TheShownMaterialsCollectionLineFollowsEveryCollectionChange)
{
    using qor::test::ModalDriver;
    using Manage = std::function<void(qor::core::Database&)>;
    // Builds a step that picks an entry of the open menu by its text. The lambda keeps the bare
    // pointer, which is fine for the string literals used here.
    const auto choose = [](const char* text) -> ModalDriver::Step {
        return [text](QWidget* menu) {
            EXPECT_TRUE(ModalDriver::trigger(qobject_cast<QMenu*>(menu), QString::fromUtf8(text))) << text;
        };
    };
    const auto type = [](const char* name) -> ModalDriver::Step {
        return [name](QWidget* box) {
            box->findChild<QLineEdit*>()->setText(name);
            ModalDriver::press_enter(box);
        };
    };
    // The cases name collections, but the catalogue wants ids, and those are new in each case.
    // Both returns must be std::string, since the return type is deduced; an unknown name records
    // a failure and yields an empty id.
    const auto id_of = [](qor::core::Database& catalogue, const std::string& name) {
        for (const auto& collection : catalogue.get_collections())
            if (collection.name == name)
                return collection.id;
        ADD_FAILURE() << "no collection " << name;
        return std::string();
    };
    const char* const add = "Add to Collection";
    const char* const fresh = "New Collection\u2026";
    const struct {
        const char* path;
        QStringList selected;  // cards selected before the right-click
        const char* clicked;   // the card right-clicked; null: the panel's Collections button
        // Run in this order, one for each menu or box that opens: the card menu, its submenu, then
        // the name box.
        std::vector<ModalDriver::Step> steps;
        // Empty where the path does not open the manager. Calling an empty function throws, so a
        // manager opened by mistake does not go unnoticed.
        Manage manage;         // what the manager changes while it is open
        // Names are expected in alphabetical order, not in the order of joining: M1 is in Wood
        // first, yet adding Fresh gives "In: Fresh, Wood". The row for another card is the
        // control: M2 joins Stone and the line of M1 stays "In: Wood". The panel's menu toggles,
        // so choosing Wood takes M1 out of its last collection and hides the line.
        const char* line;      // empty: hidden
    } cases[] = {
        {"card menu, new collection", {}, "M1", {choose(add), choose(fresh), type("Fresh")}, {}, "In: Fresh, Wood"},
        {"card menu, existing collection", {}, "M1", {choose(add), choose("Stone")}, {}, "In: Stone, Wood"},
        {"card menu of another card", {}, "M2", {choose(add), choose("Stone")}, {}, "In: Wood"},
        {"selection menu, new collection", {"M0", "M1"}, "M0", {choose(add), choose(fresh), type("Fresh")}, {},
         "In: Fresh, Wood"},
        {"selection menu, existing collection", {"M1", "M2"}, "M2", {choose(add), choose("Stone")}, {},
         "In: Stone, Wood"},
        {"manager renames", {}, "M3", {choose("Manage Collections\u2026")},
         [&](qor::core::Database& c) { c.rename_collection(id_of(c, "Wood"), "Oak"); }, "In: Oak"},
        {"manager deletes", {}, "M3", {choose("Manage Collections\u2026")},
         [&](qor::core::Database& c) { c.delete_collection(id_of(c, "Wood")); }, ""},
        {"panel's menu adds", {}, nullptr, {choose("Stone")}, {}, "In: Stone, Wood"},
        {"panel's menu removes", {}, nullptr, {choose("Wood")}, {}, ""},
    };

    auto& w = open_window();
    // The window must be visible and laid out, because the right-click position is taken from the
    // card's rectangle in the view.
    w.show();
    QApplication::processEvents();
    const QLabel* line = dynamic_cast<qor::ui::DetailPanel&>(*w.detail_panel()).widgets().collections_line;
    auto* const view = w.browser()->list_view();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // One window serves all cases, so the collections are rebuilt each time. The signal and
        // the new selection of M1 then bring the panel back to "In: Wood", which the assertion
        // confirms before the change under test.
        for (const auto& collection : db->get_collections())
            db->delete_collection(collection.id);
        db->add_to_collection(db->create_collection("Wood"), "M1");
        db->create_collection("Stone");
        emit w.browser()->collection_changed();
        w.on_material_selected(*db->get_material("M1"));
        ASSERT_EQ(line->text(), "In: Wood");
        auto hooks = qor::ui::BrowserPanel::default_hooks();
        // Stands for the manager dialog: it applies the case's change and returns, as if the user
        // had made it and closed the dialog.
        hooks.open_collections_dialog = [&](qor::core::Database& catalogue, QWidget*) { c.manage(catalogue); };
        w.browser()->set_hooks(hooks);
        w.browser()->select_silently(c.selected);

        // The steps are queued before the menu opens, since the opening call does not return until
        // the menu has closed.
        ModalDriver driver;
        for (const auto& step : c.steps)
            driver.then(step);
        if (c.clicked == nullptr) {
            w.detail_panel()->trigger_collection_menu();
        } else {
            const auto row = w.browser()->model()->row_of(QString::fromUtf8(c.clicked));
            ASSERT_TRUE(row.has_value());
            // visualRect is in viewport coordinates, so its centre is a point on the card itself.
            w.browser()->open_context_menu(view->visualRect(view->model()->index(*row, 0)).center());
        }
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty());
        // A hidden line counts as empty whatever text it still holds. isHidden looks at the
        // label's own state, not at that of its parents.
        EXPECT_EQ(line->isHidden() ? "" : line->text().toStdString(), c.line);
        w.browser()->select_silently({});
    }
}

TEST_F(EditsTest, BatchFavouritesWriteCatalogueAndSettingsAndCountEveryId)
{
    const struct {
        bool add;
        bool favorites_only;
        QStringList ids;
        // The order is part of the check. From M0, M1, M3, adding M2, M0, M4 leaves M0 in its
        // place and appends the new ones, giving M0, M1, M3, M2, M4; removing M0, M1, M2 leaves
        // M3.
        std::vector<std::string> settings_after;
        const char* status;
        int resets;
    } cases[] = {
        // M2 is no favourite, "gone" is not in the catalogue: both still count.
        {false, false, {"M0", "M1", "M2"}, {"M3"}, "Removed 3 materials from favourites.", 0},
        {false, true, {"M0", "M1", "M2", "gone"}, {"M3"}, "Removed 4 materials from favourites.", 1},
        {true, false, {"M2", "M0", "M4"}, {"M0", "M1", "M3", "M2", "M4"}, "Added 3 materials to favourites.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto& settings = qor::core::get_user_config();
        // Favourites are kept both in the catalogue and in the settings, so both start with the
        // same three.
        for (const char* id : {"M0", "M1", "M3"}) {
            db->set_favorite(id, true);
            settings.add_favorite(id);
        }
        auto& w = open_window();
        w.filter_bar()->set_favorites_only(c.favorites_only);
        resets->clear();

        w.on_batch_favorite(c.ids, c.add);
        ASSERT_TRUE(favourites_written(w));

        // "gone" has no row, and reading it would throw.
        for (const QString& id : c.ids)
            if (id != "gone") {
                EXPECT_EQ(row(id.toStdString())["is_favorite"], c.add ? 1 : 0) << id.toStdString();
            }
        EXPECT_EQ(settings.get_favorites(), c.settings_after);
        EXPECT_EQ(w.status_label()->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(resets->count(), c.resets);
        // The settings outlive the window. The window goes first, then both stores are emptied, so
        // that the next case starts from M0, M1, M3 in that order.
        window.reset();
        for (const char* id : {"M0", "M1", "M2", "M3", "M4"})
            settings.remove_favorite(id);
        db->connect([](qor::core::Connection& conn) { return conn.execute("UPDATE materials SET is_favorite = 0"); });
    }
}

// The batches overlap on purpose: M1 is added then removed and ends at 0, while M2 is added,
// removed and added again and ends at 1. Another order would give other values. The status line is
// that of the last batch, with its single id.
TEST_F(EditsTest, BatchFavouritesAreWrittenInTheOrderAsked)
{
    auto& w = open_window();
    w.on_batch_favorite({"M0", "M1", "M2"}, true);
    w.on_batch_favorite({"M1", "M2"}, false);
    w.on_batch_favorite({"M2"}, true);
    ASSERT_TRUE(favourites_written(w));
    EXPECT_EQ(row("M0")["is_favorite"], 1);
    EXPECT_EQ(row("M1")["is_favorite"], 0);
    EXPECT_EQ(row("M2")["is_favorite"], 1);
    EXPECT_EQ(qor::core::get_user_config().get_favorites(), (std::vector<std::string>{"M0", "M2"}));
    EXPECT_EQ(w.status_label()->text(), "Added 1 materials to favourites.");
    // The card in the grid has to follow as well, not just the stores.
    const auto card = w.browser()->model()->card_at(*w.browser()->model()->row_of("M1"));
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->is_favorite);
}

// M0 and M1 are written before M2 fails, and M3 is not reached. The settings therefore hold M0 and
// M1: finished work is kept, not rolled back.
TEST_F(EditsTest, ACatalogueErrorEndsTheBatchWhereItStoodAndIsShown)
{
    auto& w = open_window();
    fail_writes_to("M2");
    // A known text, so that the message checked below must come from this batch.
    w.status_label()->setText("before");
    w.on_batch_favorite({"M0", "M1", "M2", "M3"}, true);
    ASSERT_TRUE(favourites_written(w));
    EXPECT_EQ(qor::core::get_user_config().get_favorites(), (std::vector<std::string>{"M0", "M1"}));
    EXPECT_EQ(row("M3")["is_favorite"], 0);
    EXPECT_TRUE(w.status_label()->text().startsWith("Saving the favourites failed: ")) << w.status_label()->text().toStdString();
    EXPECT_TRUE(w.status_label()->text().contains("disk is full"));
}

TEST_F(EditsTest, NoteEditor)
{
    const struct {
        const char* what;
        bool save;
        QString typed;     // null: the editor's text as it opened
        const char* shown; // the material the panel shows
        Json stored;       // the notes column afterwards
        // A save queries the grid again even when the text is unchanged; a cancel does not.
        int resets;
        bool panel_shows_note;
    } cases[] = {
        {"cancel", false, "ignored", "M1", "old note", 0, false},
        {"saved", true, "new\tnote\x01", "M1", "new\tnote", 1, true},
        {"empty", true, "", "M1", "", 1, true},
        {"unchanged", true, QString(), "M1", "old note", 1, true},
        {"other material on show", true, "new", "M0", "new", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have changed the note, so it is put back before the window opens.
        db->set_material_note("M1", "old note");
        notes = NoteScript{c.save, c.typed};
        auto& w = open_window();
        w.detail_panel()->set_material(*db->get_material(c.shown));
        // A copy, so that a change made to the panel's record in place would still show in the
        // comparison.
        const Json panel_before = *w.detail_panel()->current_material();
        resets->clear();

        w.on_note_edit_requested("M1");

        EXPECT_EQ(notes.opened, 1);
        EXPECT_EQ(notes.name, "Material 001");
        EXPECT_EQ(notes.existing, "old note");
        const Json stored = row("M1")["notes"];
        // A cleared note may be stored as null or as an empty string; both pass as empty.
        EXPECT_EQ(stored.is_null() ? Json("") : stored, c.stored);
        EXPECT_EQ(resets->count(), c.resets);
        const Json& panel = *w.detail_panel()->current_material();
        if (c.panel_shows_note) {
            // The default for a missing key is null, so a panel record without notes matches a
            // null column.
            EXPECT_EQ(panel.value("notes", Json()), row("M1")["notes"]);
        } else {
            EXPECT_EQ(panel, panel_before);
        }
        window.reset();
    }
}

TEST_F(EditsTest, NoteEditorNamesTheMaterialAndOpensForKnownIdsOnly)
{
    auto& w = open_window();
    db->connect([](qor::core::Connection& c) {
        // M0 gets a display name and the others an empty one, so the dialog for M1 must fall back
        // to the plain name, "Material 001".
        return c.execute("UPDATE materials SET display_name = CASE id WHEN 'M0' THEN 'Shown Name' ELSE '' END");
    });
    notes.save = false;
    w.on_note_edit_requested("M0");
    EXPECT_EQ(notes.name, "Shown Name");
    w.on_note_edit_requested("M1");
    EXPECT_EQ(notes.name, "Material 001");
    EXPECT_EQ(notes.existing, "");
    // The count stays at the 2 dialogs of M0 and M1.
    w.on_note_edit_requested("unknown");
    EXPECT_EQ(notes.opened, 2);

    notes.save = true;
    notes.typed = "lost";
    // Placed after the update of the display names above, which the trigger would have stopped
    // too.
    fail_writes_to("M0");
    w.on_note_edit_requested("M0");
    EXPECT_TRUE(w.status_label()->text().startsWith("Saving the note failed: ")) << w.status_label()->text().toStdString();
}

// No tags are stored as an empty list, not as null, and a quote inside a tag must survive. Both
// sides are parsed before they are compared, so spacing in the stored text does not matter.
TEST_F(EditsTest, AiTagsAreStoredAsJsonAndReported)
{
    const struct {
        QStringList tags;
        const char* stored;
        const char* status;
    } cases[] = {
        {{}, "[]", "AI tags generated for M1: 0 tags"},
        {{"rust", "metal \"worn\""}, R"(["rust","metal \"worn\""])", "AI tags generated for M1: 2 tags"},
    };
    auto& w = open_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        resets->clear();
        // A new capture for each case, so that a message logged by the case before cannot satisfy
        // the check.
        qor::test::LogCapture log;
        w.on_ai_tags_saved("M1", c.tags);
        EXPECT_EQ(qor::core::json_text::loads(row("M1")["ai_tags"].get<std::string>()), qor::core::json_text::loads(c.stored));
        EXPECT_EQ(w.status_label()->text(), QString::fromUtf8(c.status));
        EXPECT_TRUE(log.contains("Saved " + std::to_string(c.tags.size()) + " AI tags for M1"));
        EXPECT_EQ(resets->count(), 0);
    }
}

}  // namespace
