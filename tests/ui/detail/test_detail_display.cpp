/*
 * Checks how a material record, which may hold any JSON at all, becomes the text, buttons and
 * choices of the detail panel. The first tests call the record_fields readers directly; the rest
 * put records through set_material() and compare the widgets. Tables of cases mostly run through a
 * single panel, so a widget that is not refreshed shows up as text left from the record before.
 * The later tests check that clear() undoes what showing a record, a failed download and a preview
 * have changed.
 */
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "qor/ui/detail/record_fields.h"
#include "qor/ui/widgets/print_view.h"
#include "tests/support/qt_print.h"
#include "tests/ui/detail/detail_fixture.h"

namespace {

using qor::core::Json;
using qor::test::DetailPanelTest;
namespace fields = qor::ui::record_fields;

// Stands in a fact line that has no value to show.
const QString DASH = QStringLiteral("\u2014");

// Appends piece the given number of times; zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// One record holds a value of each JSON kind, so that each reader meets kinds it was not meant
// for. A wrong kind must give the default, zero, false or an empty list rather than an exception,
// because set_material() receives records as they come.
TEST(RecordFields, ReadKeysOfAnyKindWithoutThrowing)
{
    const Json r = Json::parse(
        R"({"s": "oak", "n": 3, "f": 2.5, "z": null, "l": ["a", 1, null, {}], "t": "x",
        "b": true, "o": {"k": 1}, "c": "-42", "cf": 7.9, "big": 18446744073709551615, "e": ""})");
    // Strings and numbers turn into text. Null, a missing key and a list give the default, and so
    // does a record that is not an object at all.
    EXPECT_EQ(fields::text(r, "s"), "oak");
    EXPECT_EQ(fields::text(r, "n"), "3");
    EXPECT_EQ(fields::text(r, "z", "dflt"), "dflt");
    EXPECT_EQ(fields::text(r, "missing", "dflt"), "dflt");
    EXPECT_EQ(fields::text(r, "l", "dflt"), "dflt");
    EXPECT_EQ(fields::text(Json::array({1}), "s", "dflt"), "dflt");

    // A flag follows truthiness: 3 and true count as set, while null, an empty string and a
    // missing key do not. This is why records may carry 1 or true alike.
    EXPECT_TRUE(fields::flag(r, "n"));
    EXPECT_TRUE(fields::flag(r, "b"));
    EXPECT_FALSE(fields::flag(r, "z"));
    EXPECT_FALSE(fields::flag(r, "e"));
    EXPECT_FALSE(fields::flag(r, "missing"));

    // Fractions are cut toward zero, 7.9 giving 7, and numeric strings are parsed. The last value
    // is the largest unsigned 64-bit number, which does not fit a long long and has to stop at its
    // maximum instead of wrapping to -1.
    EXPECT_EQ(fields::count(r, "n"), 3);
    EXPECT_EQ(fields::count(r, "cf"), 7);
    EXPECT_EQ(fields::count(r, "c"), -42);
    EXPECT_EQ(fields::count(r, "s"), 0);
    EXPECT_EQ(fields::count(r, "l"), 0);
    EXPECT_EQ(fields::count(r, "big"), std::numeric_limits<long long>::max());

    // A list keeps its strings and numbers and drops null and objects, so ["a", 1, null, {}] gives
    // two entries. A lone string counts as a list of one, an empty string as none.
    EXPECT_EQ(fields::text_or_list(r, "l"), (QStringList{"a", "1"}));
    EXPECT_EQ(fields::text_or_list(r, "t"), (QStringList{"x"}));
    EXPECT_EQ(fields::text_or_list(r, "e"), QStringList());
    EXPECT_EQ(fields::text_or_list(r, "o"), QStringList());
    // The kind lets a caller tell a lone string from a value that is no list, which the entries
    // alone would not show when both are empty.
    EXPECT_EQ(fields::list(r, "t").kind, fields::ListField::Kind::Text);
    EXPECT_EQ(fields::list(r, "o").kind, fields::ListField::Kind::Other);

    // Groups are counted from the right and the sign is left out of the count: 123456 must not
    // gain a leading comma, and -1234567 must not be grouped as if it had eight digits.
    const struct {
        long long value;
        const char* text;
    } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {2500, "2,500"}, {1000000, "1,000,000"},
        {-1234567, "-1,234,567"}, {123456, "123,456"}};
    for (const auto& g : groups)
        EXPECT_EQ(fields::group_thousands(g.value), g.text);
}

TEST(RecordFields, CutsTextAtCodePoints)
{
    // One code point that takes four bytes in UTF-8 and two QChars in a QString. Three of them
    // have size() 6 yet pass uncut at a limit of 3, and counting QChars in "a", smile, "b" at a
    // limit of 2 would split the pair. The ellipsis is added on top of the limit, so "a" at 0
    // becomes the ellipsis alone.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        QString text;
        int max;
        QString cut;
    } cases[] = {
        {"abc", 3, "abc"}, {"abcd", 3, "abc\u2026"}, {"", 0, ""}, {"a", 0, "\u2026"},
        {smile + smile + smile, 3, smile + smile + smile}, {smile + smile + smile, 2, smile + smile + "\u2026"},
        {"a" + smile + "b", 2, "a" + smile + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fields::cut(c.text, c.max), c.cut) << c.text.toStdString() << " " << c.max;
}

// Covers the name, category, tags and notes lines. The name falls back from display_name to name
// to "Unknown", and a null display_name counts as absent. The sub-category is added only when it
// is not empty and differs from the category, so "Wood" with "Wood" shows once.
TEST_F(DetailPanelTest, RecordLines)
{
    // A name of 1,048,576 characters, of which the label may receive 256 and an ellipsis.
    const std::string mebibyte_name = repeat("n", 1 << 20);
    // Twelve own tags leave room for three of the AI tags, since the line ends at 15 here.
    std::vector<std::string> twelve;
    std::vector<std::string> six;
    for (int i = 0; i < 12; ++i)
        twelve.push_back("t" + std::to_string(i));
    // The first AI tag repeats "t0" on purpose: the expected line shows it twice, so tags are
    // joined without removing duplicates.
    for (int i = 0; i < 6; ++i)
        six.push_back(i == 0 ? "t0" : "ai" + std::to_string(i));
    // 120 code points but 121 bytes, as the last character takes two. It fits the notes limit
    // exactly, and one more letter forces a cut; a limit counted in bytes would split that last
    // character.
    const std::string note120 = repeat("a", 119) + "\xC3\xA9";
    // Notes made of white space alone hide the line; otherwise line breaks become spaces and
    // leading spaces stay. Parts are cut one by one before they are joined: a 300-letter category
    // shrinks to 256 and still keeps its " / s", and a 70-letter tag shrinks to 64 while "oak"
    // after it is kept.
    const struct {
        Json record;
        QString name;
        QString category;
        QString tags;
        QString notes;  // empty: the notes line is hidden
    } cases[] = {
        {{{"id", "a"}, {"display_name", "Oak Floor"}, {"name", "oak"}, {"category", "Wood"},
             {"sub_category", "Wood"}},
            "Oak Floor", "Wood", "", ""},
        {{{"id", "a"}, {"name", "oak"}, {"category", "Wood"}, {"sub_category", ""}}, "oak", "Wood",
            "", ""},
        {{{"id", "a"}, {"category", "Wood"}, {"sub_category", "Planks"}}, "Unknown",
            "Wood / Planks", "", ""},
        {{{"id", "a"}, {"display_name", nullptr}, {"name", 7}}, "7", "", "", ""},
        {{{"id", "a"}, {"tags", twelve}, {"ai_tags", six}}, "Unknown", "",
            "t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t0, ai1, ai2", ""},
        {{{"id", "a"}, {"tags", "single"}, {"ai_tags", {"x", 3, nullptr}}}, "Unknown", "",
            "single, x, 3", ""},
        {{{"id", "a"}, {"tags", 5}, {"ai_tags", ""}}, "Unknown", "", "", ""},
        {{{"id", "a"}, {"notes", note120}}, "Unknown", "", "", QString::fromStdString(note120)},
        {{{"id", "a"}, {"notes", note120 + "b"}}, "Unknown", "", "",
            QString::fromStdString(note120) + "\u2026"},
        {{{"id", "a"}, {"notes", "  \n \t\n"}}, "Unknown", "", "", ""},
        {{{"id", "a"}, {"notes", "  two\nlines"}}, "Unknown", "", "", "  two lines"},
        {{{"id", "a"}, {"display_name", "<b>Bold</b> & Co"}, {"category", "<i>c</i>"},
             {"tags", {"<u>u</u>"}}, {"notes", "<script>x</script>"}},
            "<b>Bold</b> & Co", "<i>c</i>", "<u>u</u>", "<script>x</script>"},
        // Text longer than the panel can show is cut before any label lays it out.
        {{{"id", "a"}, {"display_name", mebibyte_name}, {"category", repeat("c", 300)},
             {"sub_category", "s"}, {"tags", {repeat("t", 70), "oak"}}},
            QString(256, 'n') + "\u2026", QString(256, 'c') + "\u2026 / s",
            QString(64, 't') + "\u2026, oak", ""},
    };
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    for (const auto& c : cases) {
        panel.set_material(c.record);
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(w.name->text(), c.name);
        EXPECT_EQ(w.category->text(), c.category);
        EXPECT_EQ(w.tags->text(), c.tags);
        // Checked in both directions, so notes from the previous record cannot linger when the
        // next one has none.
        EXPECT_EQ(w.notes->isHidden(), c.notes.isEmpty());
        if (!c.notes.isEmpty()) {
            EXPECT_EQ(w.notes->text(), c.notes);
        }
    }

    // Everything the panel shows from a record, a download or a server is plain text.
    for (QLabel* label : panel.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

// The chooser takes its items from the record's list and selects the default resolution if it is
// among them, otherwise the first item: ["4K", "8K"] with a default of 2K gives 4K. Anything that
// is not a list, including a plain string, falls back to 1K, 2K and 4K. An empty list is taken at
// its word and leaves the chooser empty.
TEST_F(DetailPanelTest, ResolutionChooser)
{
    const struct {
        const char* resolutions;  // JSON, or null for none
        const char* default_res;
        QStringList items;
        QString current;
    } cases[] = {
        {nullptr, "2K", {"1K", "2K", "4K"}, "2K"},
        {R"("2K")", "4K", {"1K", "2K", "4K"}, "4K"},
        {R"(["4K", "8K"])", "2K", {"4K", "8K"}, "4K"},
        {R"(["1K", "2K", "4K", "8K"])", "8K", {"1K", "2K", "4K", "8K"}, "8K"},
        {"[]", "2K", {}, ""},
        {"null", "1K", {"1K", "2K", "4K"}, "1K"},
    };
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    // Before any record is shown the chooser holds four items, one more than the fallback list.
    EXPECT_EQ(w.resolution->count(), 4);
    for (const auto& c : cases) {
        // The default is stored before set_material(), which picks the current item while it fills
        // the chooser.
        config().set_default_resolution(c.default_res);
        Json r = {{"id", "a"}, {"source", "ambientcg"}};
        // A null pointer leaves the key out, whereas the text "null" adds the key with a JSON
        // null; both have to give the fallback list.
        if (c.resolutions != nullptr)
            r["resolutions"] = Json::parse(c.resolutions);
        QSignalSpy changes(w.resolution, &QComboBox::currentIndexChanged);
        panel.set_material(r);
        SCOPED_TRACE(c.resolutions ? c.resolutions : "none");
        QStringList items;
        for (int i = 0; i < w.resolution->count(); ++i)
            items.append(w.resolution->itemText(i));
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(w.resolution->currentText(), c.current);
        // Refilling must be silent, so that code listening to the chooser does not take a new
        // record for a choice by the user.
        EXPECT_EQ(changes.count(), 0);
        EXPECT_TRUE(w.download->isEnabled());
    }
}

// Each case sets the few keys that one fact depends on. The popularity line needs both the
// ambientcg source and a count above zero. Maps shows the first six of eight names, with the first
// letter large and the rest small, so "AO" reads "Ao"; a value that is not a list gives the dash.
TEST_F(DetailPanelTest, FactsAndPopularity)
{
    // Only this folder is created, and it stays empty: its existence is enough for "Yes" or the
    // resolution. The missing one overrides both a local source and a recorded download with
    // "Folder missing". With no cache_path there is nothing to look up, and the record's own word
    // is shown.
    const std::string here = (home / "library/materials/a").string();
    const std::string gone = (home / "library/materials/gone").string();
    std::filesystem::create_directories(here);
    const struct {
        Json record;
        QString source;
        QString on_disk;
        QString maps;
        QString used;
        QString info;
    } cases[] = {
        {{{"id", "a"}, {"source", "ambientcg"}, {"download_count", 1000000}}, "ambientCG",
            "Not yet", DASH, "Never", "1,000,000 downloads on ambientCG"},
        {{{"id", "a"}, {"source", "tarnwick"}, {"download_count", 1000000}, {"times_applied", 3}},
            "Tarnwick", "Not yet", DASH, "3\u00D7", ""},
        {{{"id", "a"}, {"source", "local"}, {"is_downloaded", 0}}, "My materials", "Yes", DASH,
            "Never", ""},
        {{{"id", "a"}, {"source", "custom"}, {"is_downloaded", 1}, {"cached_resolution", "4K"}},
            "custom", "4K", DASH, "Never", ""},
        {{{"id", "a"}, {"is_downloaded", 1}}, DASH, "Yes", DASH, "Never", ""},
        {{{"id", "a"}, {"is_downloaded", 1}, {"cached_resolution", ""}}, DASH, "Yes", DASH, "Never",
            ""},
        {{{"id", "a"},
             {"available_maps",
                 {"normal", "AO", "roughness", "color", "metalness", "displacement", "opacity",
                     "emission"}}},
            DASH, "Not yet", "Normal, Ao, Roughness, Color, Metalness, Displacement", "Never", ""},
        {{{"id", "a"}, {"available_maps", "normal"}, {"times_applied", ""}}, DASH, "Not yet", DASH,
            "Never", ""},
        {{{"id", "a"}, {"source", "ambientcg"}, {"download_count", 0}}, "ambientCG", "Not yet",
            DASH, "Never", ""},
        // What is on disk is looked at: a recorded folder that is gone says so.
        {{{"id", "a"}, {"source", "local"}, {"cache_path", here}}, "My materials", "Yes", DASH,
            "Never", ""},
        {{{"id", "a"}, {"source", "local"}, {"cache_path", gone}}, "My materials",
            "Folder missing", DASH, "Never", ""},
        {{{"id", "a"}, {"source", "ambientcg"}, {"is_downloaded", 1}, {"cached_resolution", "4K"},
             {"cache_path", here}},
            "ambientCG", "4K", DASH, "Never", ""},
        {{{"id", "a"}, {"source", "ambientcg"}, {"is_downloaded", 1}, {"cached_resolution", "4K"},
             {"cache_path", gone}},
            "ambientCG", "Folder missing", DASH, "Never", ""},
    };
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    for (const auto& c : cases) {
        panel.set_material(c.record);
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(w.facts.at("Source")->text(), c.source);
        EXPECT_EQ(w.facts.at("On disk")->text(), c.on_disk);
        EXPECT_EQ(w.facts.at("Maps")->text(), c.maps);
        EXPECT_EQ(w.facts.at("Used")->text(), c.used);
        EXPECT_EQ(w.info->text(), c.info);
    }
}

// The record decides and the settings follow it: 1 adds the id to the favourites and 0 takes it
// out. The settings are written only when the two disagree, so moving through records does not
// touch the file each time.
TEST_F(DetailPanelTest, FavouriteFlagBringsTheSettingsInLine)
{
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    const Json favourite = {{"id", "Oak01"}, {"is_favorite", 1}};

    forget_settings_file();
    panel.set_material(favourite);
    EXPECT_TRUE(settings_written_since_forgotten());
    EXPECT_TRUE(config().is_favorite("Oak01"));
    EXPECT_EQ(w.favourite->text(), "Favourited");
    EXPECT_TRUE(w.favourite->isEnabled());

    // Starts the watch afresh, as the write made for the first showing would otherwise still
    // count. The same record shown again agrees with the settings and must cause no write.
    forget_settings_file();
    panel.set_material(favourite);
    EXPECT_FALSE(settings_written_since_forgotten());

    // The watch need not be restarted here, since the check above found nothing written.
    panel.set_material({{"id", "Oak01"}, {"is_favorite", 0}});
    EXPECT_TRUE(settings_written_since_forgotten());
    EXPECT_FALSE(config().is_favorite("Oak01"));
    EXPECT_EQ(w.favourite->text(), "Favourite");

    // Nothing shown: the button as it was made.
    panel.set_material(favourite);
    // The last record shown was a favourite, so clear() has a changed label and an enabled button
    // to put back.
    panel.clear();
    EXPECT_EQ(w.favourite->text(), "Favourite");
    EXPECT_FALSE(w.favourite->isEnabled());
}

TEST_F(DetailPanelTest, WhatEachKindOfRecordLeavesOnScreen)
{
    // The cases must run in this order, because a hidden Download button is expected to carry text
    // from an earlier one. Channel textures are requested when the record says it is downloaded,
    // which a local source alone does not, although it reads "Yes" on disk. Delete is offered for
    // local records only.
    const struct {
        const char* kind;
        Json record;
        bool download_row;
        QString download_text;
        QString on_disk;
        bool channels_requested;
        bool delete_shown;
        bool download_primary;
    } cases[] = {
        {"catalogue", {{"id", "a"}, {"source", "ambientcg"}}, true, "Download", "Not yet", false,
            false, true},
        {"downloaded", {{"id", "b"}, {"source", "ambientcg"}, {"is_downloaded", 1}}, true,
            "Download again", "Yes", true, false, false},
        // The hidden Download button of a local record keeps the text of the record before.
        {"local", {{"id", "c"}, {"source", "local"}}, false, "Download again", "Yes", false, true,
            false},
        {"local downloaded", {{"id", "d"}, {"source", "local"}, {"is_downloaded", true}}, false,
            "Download again", "Yes", true, true, false},
    };
    // Without a database only the collections button may differ; the other expectations are the
    // same in both rounds.
    for (const bool with_db : {true, false}) {
        auto& panel = make_panel(with_db);
        const auto& w = panel.widgets();
        QSignalSpy requested(&panel, &qor::ui::DetailPanelBase::channel_textures_requested);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.kind);
            // Resets the count so that it covers a single record.
            requested.clear();
            panel.set_material(c.record);
            EXPECT_EQ(*panel.current_material(), c.record);
            EXPECT_EQ(w.download_row->isHidden(), !c.download_row);
            EXPECT_EQ(w.download->text(), c.download_text);
            EXPECT_TRUE(w.progress->isHidden());
            EXPECT_EQ(w.facts.at("On disk")->text(), c.on_disk);
            EXPECT_EQ(requested.count(), c.channels_requested ? 1 : 0);
            if (c.channels_requested) {
                EXPECT_EQ(requested.at(0).at(0).toString(), QString::fromStdString(c.record["id"]));
            }
            EXPECT_EQ(w.remove->isHidden(), !c.delete_shown);
            EXPECT_EQ(w.remove->isEnabled(), c.delete_shown);
            EXPECT_TRUE(w.favourite->isEnabled());
            EXPECT_EQ(w.collections->isEnabled(), with_db);
            EXPECT_TRUE(w.collections_line->isHidden());
            EXPECT_EQ(w.send->text(), "Connect an app to send");
            EXPECT_FALSE(w.send->isEnabled());
            // Download is the primary button only while the record is neither local nor
            // downloaded. Send stays plain throughout, as no app is connected.
            EXPECT_EQ(w.download->property("primary").toBool(), c.download_primary);
            EXPECT_FALSE(w.send->property("primary").toBool());
        }

        panel.clear();
        EXPECT_EQ(panel.current_material(), nullptr);
        EXPECT_FALSE(panel.has_material());
        EXPECT_EQ(w.preview->text(), "Select a material");
        EXPECT_FALSE(w.preview->has_pixmap());
        EXPECT_TRUE(w.name->text().isEmpty());
        for (const auto& [key, value] : w.facts)
            EXPECT_EQ(value->text(), DASH) << key.toStdString();
        // The last case was local and had hidden this row, so clear() has to bring it back rather
        // than merely leave it alone.
        EXPECT_FALSE(w.download_row->isHidden());
        for (QPushButton* b : {w.download, w.send, w.favourite, w.collections, w.remove, w.ai})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        EXPECT_TRUE(w.remove->isHidden());
        EXPECT_TRUE(w.channel_nav->isHidden());
        EXPECT_FALSE(w.download->property("primary").toBool());
        EXPECT_FALSE(w.send->property("primary").toBool());
    }
}

namespace {

// Everything the panel shows, widget by widget, as lines to compare.
QStringList on_screen(const qor::ui::DetailPanel& panel)
{
    // Asks isHidden() instead of isVisible(), which would be false for all child widgets as long
    // as the panel's window is not on screen and would make the comparison blind.
    const auto& w = panel.widgets();
    QStringList lines;
    const auto label = [&](const char* name, const QLabel* l) {
        lines << QString("%1: '%2' shown=%3 tip='%4'")
                     .arg(name, l->text())
                     .arg(!l->isHidden())
                     .arg(l->toolTip());
    };
    // A property that was not set reads as false through toBool(), so a button that has been
    // primary and was reset compares equal to one that never was.
    const auto button = [&](const char* name, const QPushButton* b) {
        lines << QString("%1: '%2' shown=%3 enabled=%4 primary=%5")
                     .arg(name, b->text())
                     .arg(!b->isHidden())
                     .arg(b->isEnabled())
                     .arg(b->property("primary").toBool());
    };
    lines << QString("preview: '%1' image=%2").arg(w.preview->text()).arg(w.preview->has_pixmap());
    lines << QString("channels shown=%1").arg(!w.channel_nav->isHidden());
    label("name", w.name);
    label("category", w.category);
    for (const auto& [key, value] : w.facts)
        label(key.toUtf8().constData(), value);
    button("send", w.send);
    lines << QString("download row shown=%1").arg(!w.download_row->isHidden());
    // The items are listed along with the current one, so a chooser still holding a record's own
    // resolutions is noticed even if the selected text happens to match.
    QStringList choices;
    for (int i = 0; i < w.resolution->count(); ++i)
        choices << w.resolution->itemText(i);
    lines << "resolutions: " + choices.join(",") + " current " + w.resolution->currentText();
    button("download", w.download);
    lines << QString("progress shown=%1").arg(!w.progress->isHidden());
    label("download status", w.download_status);
    button("favourite", w.favourite);
    button("collections", w.collections);
    button("delete", w.remove);
    label("tags", w.tags);
    label("collections line", w.collections_line);
    label("notes", w.notes);
    button("ai", w.ai);
    label("info", w.info);
    return lines;
}

}  // namespace

// Clearing after showing any record, a download failure and a connected app included, leaves the
// panel exactly as it was made.
TEST_F(DetailPanelTest, ClearingLeavesThePanelAsItWasMade)
{
    // Puts the first record into a collection, so that the collections line has something to show
    // and clear() something to remove.
    const std::string mine = db->create_collection("Mine");
    db->upsert_material({{"id", "Imp1"}, {"name", "Imported"}});
    db->add_to_collection(mine, "Imp1");
    // Between them the two records change most of what on_screen() lists: the local one brings
    // notes, tags, a favourite and its own resolution, the other one a category, a download count
    // and a visible download row.
    const Json records[] = {
        {{"id", "Imp1"}, {"source", "local"}, {"name", "Imported"}, {"resolutions", {"Custom"}},
            {"is_favorite", 1}, {"notes", "mine"}, {"tags", {"wood"}}, {"is_downloaded", 1}},
        {{"id", "Oak01"}, {"source", "ambientcg"}, {"resolutions", {"8K"}},
            {"download_count", 12}, {"category", "Wood"}},
    };
    for (const Json& record : records) {
        SCOPED_TRACE(record.dump());
        auto& panel = make_panel();
        // The app is connected before the snapshot, because clearing a record must not forget the
        // connection.
        panel.update_connected_dccs({{"houdini", "karma"}});
        const QStringList start = on_screen(panel);
        panel.set_material(record);
        panel.set_preview_pixmap(QPixmap(8, 8));
        panel.widgets().download->click();
        // The failure names Oak01 both times, so in the first round it concerns a record that is
        // not shown and in the second the one that is.
        panel.on_download_failed("Oak01", "a long error", "Host unreachable");
        panel.clear();
        EXPECT_EQ(on_screen(panel), start);
    }
}

// isValid() tells a property that was never set from one set to false, which toBool() cannot.
// Setting false on a new button must therefore leave no property behind, while going from true
// back to false has to be stored.
TEST_F(DetailPanelTest, PrimaryFlagIsSetOnlyOnChange)
{
    QPushButton button;
    EXPECT_FALSE(button.property("primary").isValid());
    qor::ui::DetailPanel::set_primary(&button, false);
    EXPECT_FALSE(button.property("primary").isValid());
    qor::ui::DetailPanel::set_primary(&button, true);
    EXPECT_TRUE(button.property("primary").toBool());
    qor::ui::DetailPanel::set_primary(&button, false);
    EXPECT_FALSE(button.property("primary").toBool());
}

}  // namespace
