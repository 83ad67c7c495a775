/*
 * Opens the browser panel's context menus on real cards and checks the entries offered, the
 * signals sent, and what reaches the catalogue, the thumbnail folder and the log. The hooks of
 * User answer in place of menus, text prompts and file dialogs, while message boxes are real and
 * are closed by a ModalDriver. A test stores its materials through open(), may select rows, sets
 * the answers in the User and calls right_click(), which returns the menu as lines. The answers
 * must be in place before that call, because the whole action runs inside it.
 */
#include <QAction>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>

#include "qor/ui/browser/browser_panel.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/browser/browser_fixture.h"

namespace fs = std::filesystem;
using qor::core::MaterialRecord;
using qor::ui::BrowserPanel;

namespace {

// Stands in for the user at the menus and dialogs: records each menu as lines ("---" for a
// separator, "Sub/Entry" inside a submenu, "(off)" after a disabled entry) and chooses the
// entry named by `choose`.
struct User {
    // Grows by one element per menu opened; right_click() compares its size before and after to
    // tell a new menu from none.
    std::vector<QStringList> menus;
    // Compared with an entry's full path without the "(off)" mark. An empty or unknown name closes
    // the menu without a choice.
    QString choose;
    // No value stands for a cancelled prompt, which is a different input from an accepted blank
    // text.
    std::optional<QString> typed;
    QString picked_file;
    int file_dialogs = 0;
    int managers = 0;

    // Walks the menu depth first. A submenu adds no line of its own: its title becomes the prefix
    // of its entries, as in "Add to Collection/Mine". A submenu without entries would therefore
    // leave no trace in the lines.
    static void flatten(const QMenu& menu, const QString& prefix, QStringList& lines,
                        std::map<QString, QAction*>& actions)
    {
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) {
                lines << prefix + "---";
            } else if (action->menu() != nullptr) {
                flatten(*action->menu(), prefix + action->text() + "/", lines, actions);
            } else {
                const QString line = prefix + action->text();
                // The "(off)" mark goes into the recorded line but not into the map's key, so an
                // entry is looked up by the same name whether or not it is enabled.
                lines << line + (action->isEnabled() ? "" : " (off)");
                actions[line] = action;
            }
        }
    }

    // The callbacks hold a pointer to this User, which must therefore stay where it is and outlive
    // the panel they are given to.
    BrowserPanel::Hooks hooks()
    {
        BrowserPanel::Hooks hooks;
        hooks.exec_menu = [this](QMenu& menu, const QPoint&) -> QAction* {
            QStringList lines;
            std::map<QString, QAction*> actions;
            flatten(menu, "", lines, actions);
            menus.push_back(lines);
            const auto it = actions.find(choose);
            // A null action is also what QMenu::exec returns when a menu is dismissed.
            return it == actions.end() ? nullptr : it->second;
        };
        hooks.get_text = [this](QWidget*, const QString& title, const QString& label) {
            EXPECT_EQ(title, "New Collection");
            EXPECT_EQ(label, "Collection name:");
            return typed;
        };
        hooks.get_open_file_name = [this](QWidget*, const QString& title, const QString& dir, const QString& filter) {
            // Counted so that a test can show that a material was turned away before any file was
            // asked for.
            ++file_dialogs;
            EXPECT_EQ(title, "Select Thumbnail Image");
            EXPECT_TRUE(dir.isEmpty());
            EXPECT_EQ(filter, "Images (*.jpg *.jpeg *.png *.tif *.tiff *.bmp *.webp)");
            return picked_file;
        };
        hooks.open_collections_dialog = [this](qor::core::Database&, QWidget*) { ++managers; };
        return hooks;
    }
};

// The derived members are destroyed before those of BrowserTest, so the panel is gone before the
// catalogue it points to and the temporary folder.
class BrowserMenuTest : public qor::test::BrowserTest {
protected:
    // A shown panel (with or without the catalogue) on these materials, the user standing by.
    void open(std::vector<MaterialRecord> records, bool with_db = true)
    {
        // store() returns the ids in the order of the records, so a card's row is its position in
        // the list a test passes in.
        auto ids = store(std::move(records));
        panel = std::make_unique<BrowserPanel>(with_db ? &db() : nullptr);
        if (!with_db)
            panel->model()->set_database(&db());  // cards still come from the catalogue
        // Set before any menu can open, so that no test stands waiting at a real menu or prompt.
        panel->set_hooks(user.hooks());
        panel->set_materials(ids);
        panel->resize(1000, 700);
        panel->show();
        // Lets the pending layout happen; at() needs the final card rectangles.
        QApplication::processEvents();
    }

    QPoint at(int row) const
    {
        // The rectangle is in the coordinates of the list's viewport, and the card must be in view
        // for the point to hit it.
        return panel->list_view()->visualRect(panel->model()->index(row, 0)).center();
    }

    void select(std::initializer_list<int> rows)
    {
        QItemSelection selection;
        for (int row : rows)
            selection.select(panel->model()->index(row, 0), panel->model()->index(row, 0));
        // Replaces the whole selection, so consecutive calls in one test do not add up.
        panel->list_view()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }

    // Right-clicks a card and chooses an entry; returns the menu shown.
    QStringList right_click(int row, const QString& choose = {})
    {
        user.choose = choose;
        // Without the comparison, a click that opened nothing would return the menu of an earlier
        // click.
        const std::size_t before = user.menus.size();
        panel->open_context_menu(at(row));
        return user.menus.size() > before ? user.menus.back() : QStringList{"(no menu)"};
    }

    // Declared before the panel and so destroyed after it, as the panel's hooks point here.
    User user;
    std::unique_ptr<BrowserPanel> panel;
};

// The extra fields are written last and so override the defaults. A source left out here is filled
// in by store() as "ambientcg", which makes the material count as not imported.
MaterialRecord material(const char* id, std::initializer_list<std::pair<const char*, qor::core::Json>> fields = {})
{
    MaterialRecord record{{"id", id}, {"name", id}, {"display_name", id}};
    for (const auto& [key, value] : fields)
        record[key] = value;
    return record;
}

}  // namespace

TEST_F(BrowserMenuTest, TheSelectionDecidesWhichMenuOpens)
{
    open({material("a"), material("b"), material("c")});
    user.choose.clear();
    // Three cards fill part of the first line, so the far corner of the 1000 × 700 panel lies on
    // no card.
    panel->open_context_menu(QPoint(990, 690));  // empty space
    EXPECT_TRUE(user.menus.empty());

    select({0});
    EXPECT_EQ(right_click(0).value(0), "Set Thumbnail\u2026");
    select({0, 1});
    // A right-click outside the selection acts on the clicked card alone, and the two selected
    // cards stay selected.
    EXPECT_EQ(right_click(2).value(0), "Set Thumbnail\u2026");
    EXPECT_EQ(panel->list_view()->selectionModel()->selectedIndexes().size(), 2);
    // The same selection with the click on one of its cards gives the batch menu, whose first
    // entry is a disabled heading.
    EXPECT_EQ(right_click(1).value(0), "2 materials selected (off)");
}

TEST_F(BrowserMenuTest, CardMenuEntries)
{
    const std::string first = db().create_collection("A&B");
    db().create_collection("<b>");
    // Blank notes still count as a note, which is why this card is offered "Edit Note…" below.
    open({material("plain"), material("noted", {{"notes", "   "}, {"is_downloaded", 1}})});
    fs::create_directories(thumbs());
    // The bytes are no image: the wording "Replace" depends on the file being there, not on its
    // being readable.
    qor::test::write_file(thumb_file("noted"), "any bytes");

    // The ampersand is doubled because a single one would mark a shortcut key in an action's text.
    // "<b>" comes before "A&B" although it was created later, so the collections are listed by
    // name.
    EXPECT_EQ(right_click(0), (QStringList{"Set Thumbnail\u2026", "Add Note\u2026", "---",
                                           "Add to Collection/<b>", "Add to Collection/A&&B",
                                           "Add to Collection/---", "Add to Collection/New Collection\u2026",
                                           "Manage Collections\u2026"}));
    EXPECT_EQ(right_click(1).mid(0, 3),
              (QStringList{"Replace Thumbnail\u2026", "Edit Note\u2026", "Show in Explorer"}));

    QSignalSpy changed(panel.get(), &BrowserPanel::collection_changed);
    QSignalSpy notes(panel.get(), &BrowserPanel::note_edit_requested);
    QSignalSpy reveals(panel.get(), &BrowserPanel::reveal_requested);
    right_click(1, "Add to Collection/A&&B");
    right_click(1, "Add to Collection/A&&B");  // already a member: no error, still announced
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(db().get_material_collections("noted").size(), 1u);
    EXPECT_EQ(db().get_material_collections("noted").at(0).id, first);
    right_click(1, "Edit Note\u2026");
    right_click(1, "Show in Explorer");
    right_click(0, "Manage Collections\u2026");
    EXPECT_EQ(notes.value(0).value(0).toString(), "noted");
    EXPECT_EQ(reveals.value(0).value(0).toString(), "noted");
    EXPECT_EQ(user.managers, 1);
    // The third announcement comes from the manager dialog: closing it counts as a change,
    // whatever was done in it.
    EXPECT_EQ(changed.count(), 3);
    right_click(0, "");  // closed without a choice
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(BrowserMenuTest, WithoutACatalogueOnlyTheMaterialsOwnEntriesRemain)
{
    // The panel gets no catalogue while the model does, so the cards have their data but the
    // collection entries cannot be offered.
    open({material("a", {{"is_downloaded", 1}}), material("b", {{"source", "local"}})}, false);
    EXPECT_EQ(right_click(0), (QStringList{"Set Thumbnail\u2026", "Add Note\u2026", "Show in Explorer"}));
    select({0, 1});
    // The selection holds two materials but one has the source "local", and the delete entry
    // counts that one alone.
    EXPECT_EQ(right_click(0), (QStringList{"2 materials selected (off)", "---", "Add to Favourites",
                                           "Remove from Favourites", "---", "Delete 1 imported material(s)\u2026"}));
}

TEST_F(BrowserMenuTest, BatchMenuActsOnTheSelection)
{
    const std::string mine = db().create_collection("Mine");
    open({material("a"), material("b", {{"source", "local"}}), material("c")});
    select({0, 1, 2});
    QSignalSpy favorites(panel.get(), &BrowserPanel::batch_favorite_requested);
    QSignalSpy deletes(panel.get(), &BrowserPanel::batch_delete_requested);
    QSignalSpy changed(panel.get(), &BrowserPanel::collection_changed);

    EXPECT_EQ(right_click(1), (QStringList{"3 materials selected (off)", "---", "Add to Favourites",
                                           "Remove from Favourites", "---", "Add to Collection/Mine",
                                           "Add to Collection/---", "Add to Collection/New Collection\u2026", "---",
                                           "Delete 1 imported material(s)\u2026"}));
    right_click(1, "Add to Favourites");
    right_click(1, "Remove from Favourites");
    right_click(1, "Delete 1 imported material(s)\u2026");
    ASSERT_EQ(favorites.count(), 2);
    // The signal carries the ids in row order whichever card was clicked; its second argument is
    // true for adding and false for removing.
    EXPECT_EQ(favorites.at(0).at(0).toStringList(), (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(favorites.at(0).at(1).toBool());
    EXPECT_FALSE(favorites.at(1).at(1).toBool());
    // The delete request leaves out the materials that are not imported, in agreement with the
    // count in the entry's text.
    EXPECT_EQ(deletes.value(0).value(0).toStringList(), QStringList{"b"});

    // A material deleted after the menu was built is passed over; the others are added.
    user.choose = "Add to Collection/Mine";
    // The panel is not told of the deletion, so its row and the selection still name "c" when the
    // batch is added. Of the three ids two are stored, and the batch is announced once.
    db().delete_material("c");
    panel->open_context_menu(at(0));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(db().get_collections().at(0).member_count, 2);
}

TEST_F(BrowserMenuTest, NewCollectionNamesAreTrimmedAndMustBeFree)
{
    open({material("a"), material("b")});
    QSignalSpy changed(panel.get(), &BrowserPanel::collection_changed);
    qor::test::LogCapture log;

    user.typed = "  Mine  ";
    right_click(0, "Add to Collection/New Collection\u2026");
    ASSERT_EQ(db().get_collections().size(), 1u);
    EXPECT_EQ(db().get_collections().at(0).name, "Mine");
    // The card that was clicked joins the new collection in the same step.
    EXPECT_EQ(db().get_collections().at(0).member_count, 1);
    EXPECT_EQ(changed.count(), 1);

    // A name that is taken is refused in words, in the theme's plain-text box.
    select({0, 1});
    user.typed = " Mine";
    qor::test::ModalDriver driver;
    // The answer is queued before the click because the box is modal: right_click() returns only
    // after it has been closed.
    driver.then([](QWidget* box) {
        auto* message = qobject_cast<QMessageBox*>(box);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->windowTitle(), "Error");
        EXPECT_EQ(message->text(), "Could not create collection:\nA collection named \"Mine\" already exists.");
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        qor::test::ModalDriver::press_enter(box);
    });
    right_click(0, "Add to Collection/New Collection\u2026");
    EXPECT_TRUE(driver.done());
    EXPECT_TRUE(driver.problems().empty());
    // The log quotes the name as typed, with its leading space, while the box shows it trimmed.
    EXPECT_TRUE(log.contains("Failed to create collection ' Mine': ")) << log.messages().back();
    // A blank name and a cancelled prompt both end without a collection, an announcement or a box.
    for (const std::optional<QString>& typed : {std::optional<QString>("   "), std::optional<QString>()}) {
        user.typed = typed;
        right_click(0, "Add to Collection/New Collection\u2026");
    }
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(db().get_collections().size(), 1u);

    user.typed = "Both";
    right_click(0, "Add to Collection/New Collection\u2026");
    EXPECT_EQ(changed.count(), 2);
    // "Both" sorts before "Mine" and so is first. Its two members are the selected cards, since
    // the click fell inside the selection.
    EXPECT_EQ(db().get_collections().at(0).member_count, 2);
}

TEST_F(BrowserMenuTest, CustomThumbnailsAreFittedOnAGreyCanvas)
{
    open({material("a")});
    QSignalSpy ready(panel->thumb_loader(), &qor::ui::ThumbnailLoader::thumbnail_ready);
    const QColor grey(40, 40, 40);
    const QColor red(200, 0, 0);
    // The canvas is 256 × 256 and the picture is scaled to fit and centred. 64 × 32 grows four
    // times to 256 × 128, leaving (256 - 128) / 2 = 64 rows above it, and 1000 × 500 shrinks to
    // the same place. 256 × 255 leaves one spare row, which goes to the bottom because 1 / 2
    // rounds down to 0. In the last case the right half is transparent and must come out grey.
    const struct {
        QImage picture;
        QRect placed;
    } cases[] = {
        {qor::test::solid_image(64, 32, red), {0, 64, 256, 128}},
        {qor::test::solid_image(1000, 500, red), {0, 64, 256, 128}},
        {qor::test::solid_image(256, 255, red), {0, 0, 256, 255}},
        {qor::test::half_transparent_image(256, 256, red), {0, 0, 128, 256}},
    };
    qor::test::LogCapture log;
    for (const auto& c : cases) {
        user.picked_file = QString::fromStdString((home / "picked.png").string());
        c.picture.save(user.picked_file);
        // The inner call opens the menu just to read its first entry, which changes from "Set" to
        // "Replace" once a thumbnail exists. The outer call then chooses it, so each case opens
        // one file dialog.
        right_click(0, right_click(0).value(0));
        ASSERT_FALSE(ready.isEmpty());
        const QImage shown = ready.takeLast().at(1).value<QImage>();
        ASSERT_EQ(shown.size(), QSize(256, 256));
        EXPECT_EQ(shown.format(), QImage::Format_RGB888);
        const QRect r = c.placed;
        EXPECT_EQ(shown.pixelColor(r.left() + 1, r.top() + 1), red);
        EXPECT_EQ(shown.pixelColor(r.right() - 1, r.bottom() - 1), red);
        if (r.top() > 0) {
            EXPECT_EQ(shown.pixelColor(128, r.top() - 1), grey);
        }
        if (r.bottom() < 255) {
            EXPECT_EQ(shown.pixelColor(128, r.bottom() + 1), grey);
        }
        if (r.right() < 255) {
            // Skips one pixel beyond the edge between the red half and the grey one.
            EXPECT_EQ(shown.pixelColor(r.right() + 2, 128), grey);
        }
        // JPEG does not keep colours exactly, so the pixels are checked on the picture from the
        // signal and the file by its size. Naming the format makes the read fail if the file is
        // not a JPEG.
        const QImage stored(QString::fromStdString(thumb_file("a").string()), "JPEG");
        EXPECT_EQ(stored.size(), QSize(256, 256));
    }
    EXPECT_EQ(user.file_dialogs, 4);
    EXPECT_TRUE(log.contains("Custom thumbnail set for a"));
    EXPECT_TRUE(panel->model()->has_thumbnail("a"));
    EXPECT_EQ(right_click(0).value(0), "Replace Thumbnail\u2026");
    // The catalogue knows the picture as the user's, so that clearing the cache keeps it.
    EXPECT_EQ(db().get_material("a")->value("local_thumb_path", qor::core::Json()), thumb_file("a").string());
}

TEST_F(BrowserMenuTest, CustomThumbnailFailures)
{
    open({material("a"), material("bad id")});
    QSignalSpy ready(panel->thumb_loader(), &qor::ui::ThumbnailLoader::thumbnail_ready);
    qor::test::LogCapture log;

    // A file that is no image, and one whose header declares more than a thumbnail may take to
    // read: the box says so, naming the file and the reason.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } refused[] = {
        {"notes.txt", "text", "It is no image the program can read."},
        {"huge.png", qor::test::png_declaring(60000, 60000), "Declares 60000 × 60000 pixels"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        user.picked_file = QString::fromStdString((home / c.name).string());
        qor::test::write_file(home / c.name, c.bytes);
        qor::test::ModalDriver driver;
        driver.then([&](QWidget* box) {
            auto* message = qobject_cast<QMessageBox*>(box);
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->windowTitle(), "Thumbnail Not Changed");
            // Compares the start of the text, as the reason may go on after the part given in the
            // table.
            EXPECT_TRUE(message->text().startsWith("Could not load image:\n" + user.picked_file + "\n\n"
                                                   + QString::fromUtf8(c.reason)))
                << message->text().toStdString();
            EXPECT_EQ(message->textFormat(), Qt::PlainText);
            qor::test::ModalDriver::press_enter(box);
        });
        right_click(0, "Set Thumbnail\u2026");
        EXPECT_TRUE(driver.done());
        EXPECT_TRUE(driver.problems().empty());
        EXPECT_TRUE(log.contains("Could not load image: " + user.picked_file.toStdString()));
        EXPECT_TRUE(ready.isEmpty());
    }

    // An id that may not name a file: no dialog, nothing stored.
    right_click(1, "Set Thumbnail\u2026");
    // The two dialogs are those of the refused files above; this click added none.
    EXPECT_EQ(user.file_dialogs, 2);
    EXPECT_TRUE(ready.isEmpty());

    // The thumbnail folder cannot be made: the picture still shows, with a warning.
    fs::remove_all(thumbs());
    // A plain file where the folder should be makes creating the folder fail on any platform.
    qor::test::write_file(thumbs(), "in the way");
    user.picked_file = QString::fromStdString((home / "picked.png").string());
    qor::test::solid_image(8, 8, Qt::red).save(user.picked_file);
    // Drops the earlier messages, so that the two checks below speak of this attempt alone.
    log.clear();
    right_click(0, "Set Thumbnail\u2026");
    EXPECT_EQ(ready.count(), 1);
    EXPECT_TRUE(log.contains("Failed to save the custom thumbnail for a: "));
    EXPECT_FALSE(log.contains("Custom thumbnail set for a"));
    EXPECT_TRUE(panel->model()->has_thumbnail("a"));
    // The catalogue, told before the write, no longer takes a picture of the user's for it.
    const qor::core::Json recorded = db().get_material("a")->value("local_thumb_path", qor::core::Json());
    // Either form of "no picture" will do: a null value or an empty string.
    EXPECT_TRUE(recorded.is_null() || recorded == "") << recorded;
}
