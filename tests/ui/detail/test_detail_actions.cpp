/*
 * Drives the detail panel's buttons, menus and download reports, and checks the widgets and
 * signals that result. The tests call the trigger methods or click the buttons, and feed in
 * clients and download reports by hand, so no real transfer takes part. An open menu holds up the
 * call that opened it, so a ModalDriver is given its step beforehand and acts while the menu is
 * up. Three small records stand for the states told apart here: listed only, downloaded, and
 * local. Later checks in a test often build on earlier steps, so their order matters.
 */
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/support/qt_print.h"
#include "tests/ui/detail/detail_fixture.h"

namespace {

using qor::core::Json;
using qor::server::ConnectedDCCInfo;
using qor::test::DetailPanelTest;
using qor::test::ModalDriver;
using qor::ui::DetailPanelBase;
using Clients = std::vector<ConnectedDCCInfo>;

// The type and renderer are what these tests vary; the other two fields stay the same for all
// clients.
ConnectedDCCInfo client(const std::string& type, const std::string& renderer = {})
{
    return ConnectedDCCInfo{type, renderer, "1.0", false};
}

// Returns the raw action texts, in which Qt's escape for a literal ampersand is still visible: a
// name with "R&D" comes back as "R&&D".
QStringList entries(QWidget* popup)
{
    QStringList out;
    for (QAction* action : qobject_cast<QMenu*>(popup)->actions())
        out.append(action->text());
    return out;
}

// Warnings of the panel's own logger (the offscreen platform adds some of its own).
std::size_t panel_warnings(const qor::test::LogCapture& log)
{
    std::size_t n = 0;
    for (const auto& entry : log.entries())
        n += entry.type == QtWarningMsg && entry.category == "qor.ui.main_window" ? 1 : 0;
    return n;
}

const Json CATALOGUE = {{"id", "Oak01"}, {"source", "ambientcg"}};
const Json DOWNLOADED = {{"id", "Oak01"}, {"source", "ambientcg"}, {"is_downloaded", 1}};
// Has no is_downloaded flag, yet it can be sent: being local is enough.
const Json LOCAL = {{"id", "Mine"}, {"source", "local"}};

TEST_F(DetailPanelTest, SendButtonFollowsClientsAndRecord)
{
    // A missing client outranks the state of the record, and a record that is not on disk outranks
    // the client's name. With one client the button names the app, falling back to the type with
    // only its first letter in capitals, so "zBRUSH" reads "Zbrush". With two it can only announce
    // a choice.
    const struct {
        const char* name;
        std::optional<Json> record;
        Clients clients;
        QString text;
        bool enabled;
    } cases[] = {
        {"no client", DOWNLOADED, {}, "Connect an app to send", false},
        {"not on disk", CATALOGUE, {client("houdini")}, "Download first to send", false},
        {"no record", std::nullopt, {client("houdini")}, "Send to DCC", false},
        {"local", LOCAL, {client("houdini", "karma")}, "Send to Houdini", true},
        {"ue5", DOWNLOADED, {client("ue5")}, "Send to Unreal", true},
        {"c4d", DOWNLOADED, {client("c4d")}, "Send to Cinema 4D", true},
        {"unknown type", DOWNLOADED, {client("zBRUSH")}, "Send to Zbrush", true},
        {"two", DOWNLOADED, {client("maya"), client("houdini")}, "Send to\u2026", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel for each case, so the neutral text below is checked before any record or
        // client has arrived.
        auto& panel = make_panel();
        const auto& w = panel.widgets();
        EXPECT_EQ(w.send->text(), "Send to DCC");
        if (c.record)
            panel.set_material(*c.record);
        else
            panel.clear();
        panel.update_connected_dccs(c.clients);
        EXPECT_EQ(w.send->text(), c.text);
        EXPECT_EQ(w.send->isEnabled(), c.enabled);
        EXPECT_EQ(panel.can_send(), c.enabled);
        EXPECT_EQ(w.send->property("primary").toBool(), c.enabled);

        QSignalSpy sent(&panel, &DetailPanelBase::send_to_dcc_requested);
        // Only the case with two clients opens a menu, so the driver is there to close that one
        // and its done() is not checked. Closing it must send nothing.
        ModalDriver driver(std::chrono::milliseconds(500));
        driver.then([](QWidget* menu) { ModalDriver::press_escape(menu); });
        panel.trigger_send();
        // The signal carries the type as the client gave it, not the name on the button: "zBRUSH"
        // goes out unchanged although the button reads "Send to Zbrush".
        if (c.enabled && c.clients.size() == 1) {
            ASSERT_EQ(sent.count(), 1);
            EXPECT_EQ(sent.at(0).at(0).toString(), QString::fromStdString((*c.record)["id"]));
            EXPECT_EQ(sent.at(0).at(1).toString(), QString::fromStdString(c.clients[0].dcc_type));
        } else {
            EXPECT_EQ(sent.count(), 0);
        }
    }
}

TEST_F(DetailPanelTest, SendMenuOffersEveryClient)
{
    auto& panel = make_panel();
    panel.set_material(DOWNLOADED);
    // Two clients share the type "maya", so the entries need the renderer to tell them apart.
    panel.update_connected_dccs(
        {client("maya", "arnold"), client("houdini"), client("maya", "R&D"), client("blender")});
    QSignalSpy sent(&panel, &DetailPanelBase::send_to_dcc_requested);

    QStringList shown;
    ModalDriver driver;
    driver.then([&](QWidget* menu) {
        shown = entries(menu);
        // A client leaving while the menu is open changes neither the entries nor the choice.
        panel.update_connected_dccs({client("blender")});
        // The entry is looked up by its readable text, with one ampersand, while the raw text
        // compared below has two. A client without a renderer keeps the separator, which leaves a
        // trailing space.
        EXPECT_TRUE(ModalDriver::trigger(qobject_cast<QMenu*>(menu), "Maya \u00B7 R&D"));
    });
    panel.trigger_send();
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(shown,
        (QStringList{
            "Maya \u00B7 arnold", "Houdini \u00B7 ", "Maya \u00B7 R&&D", "Blender \u00B7 "}));
    ASSERT_EQ(sent.count(), 1);
    EXPECT_EQ(sent.at(0).at(0).toString(), "Oak01");
    // The renderer is not part of these two arguments: choosing "Maya · R&D" reports plain "maya".
    EXPECT_EQ(sent.at(0).at(1).toString(), "maya");

    // Two clients of one type still count as a choice, so the button opens the menu and does not
    // pick one itself. Dismissing it sends nothing.
    panel.update_connected_dccs({client("maya", "a"), client("maya", "b")});
    sent.clear();
    ModalDriver dismissed;
    dismissed.then([](QWidget* menu) { ModalDriver::press_escape(menu); });
    panel.widgets().send->click();
    EXPECT_TRUE(dismissed.done());
    EXPECT_EQ(sent.count(), 0);
    EXPECT_TRUE(dismissed.problems().empty());
}

TEST_F(DetailPanelTest, DownloadRequestAndReports)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // Set before the request, which has to carry this resolution and show it on the button.
    config().set_default_resolution("4K");
    panel.set_material(CATALOGUE);
    QSignalSpy requested(&panel, &DetailPanelBase::download_requested);
    panel.trigger_download();
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.at(0).at(0).toString(), "Oak01");
    EXPECT_EQ(requested.at(0).at(1).toString(), "4K");
    EXPECT_FALSE(w.download->isEnabled());
    EXPECT_EQ(w.download->text(), "Downloading 4K\u2026");
    EXPECT_FALSE(w.progress->isHidden());
    EXPECT_EQ(w.progress->value(), 0);
    EXPECT_FALSE(w.download->property("primary").toBool());
    // A second request while one is running is dropped, so the count stays at one.
    panel.trigger_download();
    EXPECT_EQ(requested.count(), 1);

    // The bar runs from 0 to 1000 and the label cuts fractions off rather than rounding: 0.456
    // gives 456 and "45%", and 0.999 stays at "99%". Values outside 0 to 1 are clamped, infinity
    // included. NaN keeps what was shown, so its row must follow the 0.999 row. Progress may also
    // go down, as from 1.0 to 0.999.
    const struct {
        double progress;
        int bar;
        QString label;
    } steps[] = {
        {0.456, 456, "45%"},
        {1.0, 1000, "100%"},
        {0.999, 999, "99%"},
        {std::numeric_limits<double>::quiet_NaN(), 999, "99%"},
        {1.5, 1000, "100%"},
        {-0.25, 0, "0%"},
        {std::numeric_limits<double>::infinity(), 1000, "100%"},
    };
    for (const auto& s : steps) {
        panel.update_download_progress("Oak01", s.progress);
        EXPECT_EQ(w.progress->value(), s.bar) << s.progress;
        EXPECT_EQ(w.download_status->text(), s.label) << s.progress;
    }

    // Reports about another material change nothing.
    panel.update_download_progress("Other", 0.1);
    panel.update_download_status("Other", "Unpacking");
    panel.on_download_completed("Other");
    panel.on_download_failed("Other", "boom");
    // Still the values left by the last step, infinity clamped to 1000.
    EXPECT_EQ(w.progress->value(), 1000);
    EXPECT_EQ(w.download_status->text(), "100%");
    EXPECT_FALSE(w.download->isEnabled());
    panel.update_download_status("Oak01", "Converting <b>textures</b>");
    EXPECT_EQ(w.download_status->text(), "Converting <b>textures</b>");

    // Showing the record again puts the row back to idle; the next report shows the bar again.
    panel.set_material(CATALOGUE);
    EXPECT_TRUE(w.download->isEnabled());
    EXPECT_EQ(w.download->text(), "Download");
    EXPECT_TRUE(w.progress->isHidden());
    EXPECT_TRUE(w.download_status->text().isEmpty());
    panel.update_download_progress("Oak01", 0.5);
    EXPECT_FALSE(w.progress->isHidden());

    // A failure shows its short reason; the whole text, markup and all, is the tooltip. Without a
    // reason a long text is cut and marked so.
    const std::string error = std::string(79, 'e') + "\xE2\x82\xAC" + "tail <b>&</b>";
    panel.on_download_failed("Oak01", QString::fromStdString(error), "Host unreachable");
    EXPECT_TRUE(w.download->isEnabled());
    EXPECT_EQ(w.download->text(), "Try again");
    EXPECT_TRUE(w.progress->isHidden());
    EXPECT_EQ(w.download_status->text(), "Download failed: Host unreachable");
    // The tooltip is read as HTML and turned back into plain text. That gives the original error
    // only if its markup was escaped; otherwise the <b> tags would be lost.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(w.download_status->toolTip()).toPlainText(),
        QString::fromStdString(error));
    EXPECT_TRUE(w.download->property("primary").toBool());
    panel.on_download_failed("Oak01", QString::fromStdString(error));
    // The cut counts characters, not bytes. The error has 79 letters and then a euro sign of three
    // bytes, so 80 characters are 82 bytes. A cut after 80 bytes would split the euro sign.
    EXPECT_EQ(w.download_status->text(),
        QString::fromStdString("Download failed: " + error.substr(0, 82) + "\xE2\x80\xA6"));
    // Short enough to be shown whole, so no ellipsis is added.
    panel.on_download_failed("Oak01", "No download source available");
    EXPECT_EQ(w.download_status->text(), "Download failed: No download source available");
    panel.trigger_download();
    // A new attempt drops the tooltip of the failure before it.
    EXPECT_TRUE(w.download_status->toolTip().isEmpty());

    panel.set_material(LOCAL);
    // The spy still holds the earlier requests, so it is emptied before checking that a local
    // record makes none.
    requested.clear();
    panel.trigger_download();
    EXPECT_EQ(requested.count(), 0);
}

// A failure that trying again cannot mend (the library folder's drive full, or the folder taking
// no files) says what helps instead, and the button offers a fresh download rather than a retry.
TEST_F(DetailPanelTest, FailureTextSaysWhatHelps)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // The error text is the same in all cases and only the reason varies, so the advice must come
    // from the reason. The last case shows this: its text speaks of a full device, but with an
    // empty reason it is shown as it is and the button offers a retry.
    const struct {
        const char* reason;
        const char* label;
        const char* button;
    } cases[] = {
        {"Disk full",
         "Download failed: Disk full \u2014 free space on the drive of the library folder, or choose another "
         "library folder in Settings",
         "Download"},
        {"Cannot write to the library folder",
         "Download failed: Cannot write to the library folder \u2014 check that the drive of the library folder is "
         "connected and writable, or choose another library folder in Settings",
         "Download"},
        {"Server answered 404", "Download failed: Server answered 404", "Try again"},
        {"", "Download failed: Cannot write /lib/x.png: No space left on device", "Try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Puts the row back to idle, so that the texts of the previous case cannot satisfy this
        // one.
        panel.set_material(CATALOGUE);
        panel.trigger_download();
        panel.on_download_failed("Oak01", "Cannot write /lib/x.png: No space left on device", c.reason);
        EXPECT_EQ(w.download_status->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(w.download->text(), c.button);
        EXPECT_TRUE(w.download->isEnabled());
        EXPECT_TRUE(w.download->property("primary").toBool());
    }
}

// A download asked for elsewhere (a double-click on the card) shows in the row exactly as one
// started with the button; for another record, or a local one, nothing changes.
TEST_F(DetailPanelTest, ADownloadAskedForElsewhereShowsAsRunning)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // Captures the state of the row in one value, so that two ways of starting a download can be
    // compared as a whole. The status text is left out.
    const auto row = [&] {
        return std::make_tuple(w.download->text(), w.download->isEnabled(), w.progress->isHidden(),
                               w.progress->value(), w.download->property("primary").toBool(),
                               w.download_status->toolTip());
    };
    config().set_default_resolution("2K");
    panel.set_material(CATALOGUE);
    // Leaves a half-full bar and a failure tooltip behind, so that the comparison also covers what
    // a new start has to clear.
    panel.update_download_progress("Oak01", 0.5);
    panel.on_download_failed("Oak01", "boom <b>", "Host unreachable");
    panel.trigger_download();
    const auto clicked = row();
    EXPECT_EQ(std::get<0>(clicked), QString::fromUtf8("Downloading 2K\u2026"));

    // The same history as before the click, so that any difference in the row comes from the way
    // the download was started.
    panel.set_material(CATALOGUE);
    panel.update_download_progress("Oak01", 0.5);
    panel.on_download_failed("Oak01", "boom <b>", "Host unreachable");
    QSignalSpy requested(&panel, &DetailPanelBase::download_requested);
    panel.show_download_requested("Oak01", "2K");
    EXPECT_EQ(row(), clicked);
    // The download has already been asked for, so the panel only shows it; a signal here would ask
    // for it a second time.
    EXPECT_EQ(requested.count(), 0);

    panel.set_material(CATALOGUE);
    const auto idle = row();
    panel.show_download_requested("Other", "2K");
    EXPECT_EQ(row(), idle);
    panel.set_material(LOCAL);
    // The id matches the shown record, so only its being local keeps the bar hidden.
    panel.show_download_requested("Mine", "2K");
    EXPECT_TRUE(w.progress->isHidden());
}

TEST_F(DetailPanelTest, CompletionMarksTheRecordAndOpensSend)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // The client is known before the record is shown and is not reported again, so completion
    // alone has to bring the send button up to date.
    panel.update_connected_dccs({client("houdini")});
    panel.set_material(CATALOGUE);
    EXPECT_EQ(w.send->text(), "Download first to send");
    panel.widgets().download->click();
    panel.update_download_progress("Oak01", 0.7);

    panel.on_download_completed("Oak01");
    EXPECT_TRUE(w.download->isEnabled());
    EXPECT_EQ(w.download->text(), "Download again");
    EXPECT_TRUE(w.progress->isHidden());
    EXPECT_EQ(w.download_status->text(), "Downloaded");
    // The flag was absent from the record handed in; the panel adds it to the one it shows, and
    // that is what opens sending.
    EXPECT_EQ((*panel.current_material())["is_downloaded"], 1);
    EXPECT_EQ(w.send->text(), "Send to Houdini");
    EXPECT_TRUE(panel.can_send());
    // The emphasis moves from the download button to the send button, now the next useful step.
    EXPECT_TRUE(w.send->property("primary").toBool());
    EXPECT_FALSE(w.download->property("primary").toBool());
}

TEST_F(DetailPanelTest, FavouriteToggles)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    QSignalSpy toggled(&panel, &DetailPanelBase::favorite_toggled);
    // Without a record there is nothing to mark, so no signal goes out.
    panel.trigger_favorite();
    EXPECT_EQ(toggled.count(), 0);

    panel.set_material(CATALOGUE);
    for (const bool expected : {true, false}) {
        // Removing the file first means that finding it again proves this toggle wrote the
        // settings, not an earlier one.
        forget_settings_file();
        panel.trigger_favorite();
        EXPECT_TRUE(settings_written_since_forgotten());
        EXPECT_EQ(config().is_favorite("Oak01"), expected);
        EXPECT_EQ(w.favourite->text(), expected ? "Favourited" : "Favourite");
    }
    ASSERT_EQ(toggled.count(), 2);
    EXPECT_EQ(toggled.at(0), (QVariantList{"Oak01", true}));
    EXPECT_EQ(toggled.at(1), (QVariantList{"Oak01", false}));
    EXPECT_TRUE(config().get_favorites().empty());
    // The shown record is left alone; the window writes the catalogue flag.
    EXPECT_FALSE(panel.current_material()->contains("is_favorite"));
}

TEST_F(DetailPanelTest, CollectionsMenuSwitchesMemberships)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // Gives the database a material with the id of the record shown below, so that memberships can
    // be tied to it.
    db->upsert_material({{"id", "Oak01"}, {"name", "Oak"}});

    panel.set_material(CATALOGUE);
    QStringList shown;
    ModalDriver empty;
    empty.then([&](QWidget* menu) {
        shown = entries(menu);
        // The only entry is a hint, disabled so that it cannot be chosen.
        EXPECT_FALSE(qobject_cast<QMenu*>(menu)->actions().at(0)->isEnabled());
        ModalDriver::press_escape(menu);
    });
    panel.trigger_collection_menu();
    EXPECT_TRUE(empty.done());
    EXPECT_EQ(shown, QStringList{"No collections \u2014 create one via right-click in the grid"});

    std::map<std::string, std::string> ids;
    // Created out of alphabetical order, so that the sorted menu and line cannot come from the
    // order of creation.
    for (const char* name : {"Floors", "Bricks", "R&D", "Aged", "Clean"})
        ids[name] = db->create_collection(name);
    db->add_to_collection(ids["Floors"], "Oak01");
    db->add_to_collection(ids["Aged"], "Oak01");
    // The memberships were added behind the panel's back, so the record is shown again to make it
    // read them.
    panel.set_material(CATALOGUE);
    EXPECT_FALSE(w.collections_line->isHidden());
    EXPECT_EQ(w.collections_line->text(), "In: Aged, Floors");

    QSignalSpy changed(&panel, &DetailPanelBase::collection_membership_changed);
    std::vector<bool> checks;
    ModalDriver uncheck;
    uncheck.then([&](QWidget* menu) {
        shown = entries(menu);
        for (QAction* action : qobject_cast<QMenu*>(menu)->actions())
            checks.push_back(action->isChecked());
        // Floors is checked, so triggering it removes the membership.
        EXPECT_TRUE(ModalDriver::trigger(qobject_cast<QMenu*>(menu), "Floors"));
    });
    w.collections->click();
    EXPECT_TRUE(uncheck.done());
    EXPECT_EQ(shown, (QStringList{"Aged", "Bricks", "Clean", "Floors", "R&&D"}));
    EXPECT_EQ(checks, (std::vector<bool>{true, false, false, true, false}));
    // This spy is not cleared in between, so the counts run on: one for Floors, two after Aged,
    // three after R&D, and still three after the dismissed menu.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(w.collections_line->text(), "In: Aged");
    EXPECT_EQ(db->get_material_collections("Oak01").size(), 1u);

    ModalDriver last;
    last.then([](QWidget* menu) { ModalDriver::trigger(qobject_cast<QMenu*>(menu), "Aged"); });
    panel.trigger_collection_menu();
    EXPECT_EQ(changed.count(), 2);
    // Aged was the last membership, and with none left the line is hidden rather than left empty.
    EXPECT_TRUE(w.collections_line->isHidden());

    ModalDriver add;
    add.then([](QWidget* menu) { ModalDriver::trigger(qobject_cast<QMenu*>(menu), "R&D"); });
    panel.trigger_collection_menu();
    EXPECT_EQ(changed.count(), 3);
    // The line shows the plain name; only the menu text needs the doubled ampersand.
    EXPECT_EQ(w.collections_line->text(), "In: R&D");

    ModalDriver dismissed;
    dismissed.then([](QWidget* menu) { ModalDriver::press_escape(menu); });
    panel.trigger_collection_menu();
    EXPECT_TRUE(dismissed.done());
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(DetailPanelTest, FailingCatalogueIsLoggedAndContained)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    db->upsert_material({{"id", "Oak01"}, {"name", "Oak"}});
    const std::string floors = db->create_collection("Floors");
    const std::string walls = db->create_collection("Walls");
    db->add_to_collection(floors, "Oak01");
    QSignalSpy changed(&panel, &DetailPanelBase::collection_membership_changed);
    // Drops the table through the panel's own database, so that its next access to memberships
    // fails while the rest of the catalogue stays in place.
    const auto drop_members = [this] {
        db->connect(
            [](qor::core::Connection& conn) { conn.execute("DROP TABLE collection_members"); });
    };

    // The menu is open when the memberships go: an addition is still reported, a removal not.
    {
        panel.set_material(CATALOGUE);
        qor::test::LogCapture log;
        ModalDriver driver;
        driver.then([&](QWidget* menu) {
            drop_members();
            ModalDriver::trigger(qobject_cast<QMenu*>(menu), "Floors");
        });
        panel.trigger_collection_menu();
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(changed.count(), 0);
        // The failed removal leaves the old line standing, and a single warning is logged.
        EXPECT_EQ(w.collections_line->text(), "In: Floors");
        EXPECT_EQ(panel_warnings(log), 1u);
    }
    // The first panel goes before its database is replaced. The references and the spy taken from
    // it are of no use from here on, hence the new names. Opening the file again has to bring the
    // dropped table back, or the next menu could not open.
    panel_holder.reset();
    db = std::make_unique<qor::core::Database>(home / "library.db");
    auto& again = make_panel();
    QSignalSpy changed_again(&again, &DetailPanelBase::collection_membership_changed);
    again.set_material(CATALOGUE);
    {
        qor::test::LogCapture log;
        ModalDriver driver;
        driver.then([&](QWidget* menu) {
            drop_members();
            ModalDriver::trigger(qobject_cast<QMenu*>(menu), "Walls");
        });
        again.trigger_collection_menu();
        // The addition is reported although it failed. The line is hidden, as there is no
        // membership to show.
        EXPECT_EQ(changed_again.count(), 1);
        EXPECT_TRUE(again.widgets().collections_line->isHidden());
        EXPECT_EQ(panel_warnings(log), 2u);
    }
    {
        qor::test::LogCapture log;
        again.set_material(CATALOGUE);
        EXPECT_TRUE(again.widgets().collections_line->isHidden());
        // The table is still gone, so the driver is expected to find no menu and gets only a short
        // wait.
        ModalDriver driver(std::chrono::milliseconds(300));
        driver.then([](QWidget* menu) { ModalDriver::press_escape(menu); });
        again.trigger_collection_menu();  // no menu opens: the memberships cannot be read
        EXPECT_EQ(driver.handled(), 0);
        // The two warnings cover both calls above, showing the record and asking for the menu.
        EXPECT_EQ(panel_warnings(log), 2u);
    }
}

TEST_F(DetailPanelTest, DeleteOnlyForLocalRecords)
{
    // Deleting only emits a request, so the panel needs no database for it.
    auto& panel = make_panel(false);
    QSignalSpy deleted(&panel, &DetailPanelBase::delete_requested);
    panel.trigger_delete();
    panel.set_material(DOWNLOADED);
    panel.trigger_delete();
    // The button is held to the same rule as the method: being downloaded does not make a
    // catalogue record deletable.
    panel.widgets().remove->click();
    EXPECT_EQ(deleted.count(), 0);
    panel.trigger_collection_menu();  // no catalogue: nothing opens

    panel.set_material(LOCAL);
    // The spy was at zero until now, so the single request comes from this call and carries the
    // local record's id.
    panel.trigger_delete();
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toString(), "Mine");
}

}  // namespace
