/*
 * Runs the settings dialog's batch tagging from end to end. Records go into the test database,
 * most with a thumbnail file beside them, and a fake vision server plays the model. Each test
 * prepares its data and any special replies before it opens the dialog and clicks the batch
 * button. It then judges the run by the label texts, the requests the server received and the tags
 * left in the database.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "qor/core/settings/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"
#include "tests/support/vision_server_fake.h"
#include "tests/ui/settings/settings_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::SettingsTest;
using qor::test::VisionServerFake;
namespace fs = std::filesystem;

// Batch tagging against a vision-model fake that the stored settings name.
class BatchTest : public SettingsTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first because the lines below already use its config().
        SettingsTest::SetUp();
        server.list_models({qor::core::OLLAMA_MODEL});
        // An empty answer yields no tags, so a test that expects tags has to set its own reply.
        server.answer_generate("");
        config().set_ai_settings({{"ollama_host", server.base_url()}, {"timeout", 10}});
    }

    // The id is joined unchecked: "A" gives thumbnails/A.jpg, while "../escape" would point at
    // escape.jpg in the library folder itself.
    fs::path thumbnail(const std::string& id) const
    {
        return config().get_library_dir() / "thumbnails" / (id + ".jpg");
    }

    // Passing false leaves a record without a file, which a batch run must skip. The file holds
    // plain text, since the fake server never needs a picture it can decode.
    void add(const Json& record, bool with_thumbnail = true)
    {
        db->upsert_material(record);
        if (with_thumbnail)
            qor::test::write_file(thumbnail(record["id"].get<std::string>()), "jpeg of " + record["id"].get<std::string>());
    }

    // The lookup is dereferenced unchecked, so the id must exist. A record without the key would
    // give null, which differs from the empty array expected for an untagged material.
    Json ai_tags(const std::string& id) { return db->get_material(id)->value("ai_tags", Json()); }

    // The batch label's texts as they change, until the run has ended.
    std::vector<std::string> watch_run()
    {
        // Starting from the text already on show keeps the state the click left behind, and it
        // means back() always has an entry to read.
        std::vector<std::string> seen{w().ai_batch_label->text().toStdString()};
        const auto record = [&] {
            const std::string now = w().ai_batch_label->text().toStdString();
            // Repeated polls of the same text add one entry. A text replaced between two polls is
            // missed, so tests that compare the whole sequence need slow replies.
            if (seen.back() != now)
                seen.push_back(now);
            // qWaitFor handles events between its calls of this check, which lets the run's
            // updates reach the label.
            return !dialog->busy();
        };
        EXPECT_TRUE(QTest::qWaitFor(record, 20000));
        // A last look after the wait; it adds nothing if the closing text was already recorded.
        record();
        return seen;
    }

    VisionServerFake server;
};

TEST_F(BatchTest, SelectsUntaggedMaterialsWithThumbnails)
{
    add({{"id", "Tagged"}, {"name", "Tagged"}, {"ai_tags", {"done"}}});
    // A string where a list belongs counts as untagged, so this record is tagged anew.
    add({{"id", "Garbled"}, {"name", "Garbled"}, {"ai_tags", "not a list"}});
    // Tags under "tags" do not count as AI tags, so they do not keep the material out of the run.
    add({{"id", "ManualOnly"}, {"name", "Manual"}, {"tags", {"wood"}}});
    // Neither a null display name nor a material that was not downloaded rules a record out; the
    // thumbnail is enough.
    add({{"id", "Browsed"}, {"name", "Browsed"}, {"display_name", nullptr}, {"is_downloaded", 0}});
    add({{"id", "NoThumb"}, {"name", "No thumb"}, {"is_downloaded", 1}}, false);
    // An id that is not safe never names a file, even when one stands where it points.
    db->upsert_material({{"id", "../escape"}, {"name", "Escape"}});
    // The file exists so that a missing thumbnail cannot be the reason the record is skipped.
    qor::test::write_file(config().get_library_dir() / "escape.jpg", "jpeg");
    // This must be stored as two tags, "oak" and "rough wood": the leading label goes, the comma
    // splits and the inner space stays.
    server.answer_generate("Tags: oak, rough wood");

    open();
    ASSERT_TRUE(w().ai_batch_container->isVisibleTo(dialog));
    w().ai_batch_btn->click();
    // Six records less Tagged, NoThumb and ../escape leave three. The text is set within the click
    // itself, before any event is handled.
    EXPECT_EQ(w().ai_batch_label->text(), "Tagging 0/3...");
    const auto seen = watch_run();
    EXPECT_EQ(seen.back(), "Done \u2014 tagged 3 materials");

    EXPECT_EQ(server.requests("/api/generate").size(), 3u);
    for (const char* id : {"Garbled", "ManualOnly", "Browsed"})
        EXPECT_EQ(ai_tags(id), (Json{"oak", "rough wood"})) << id;
    EXPECT_EQ(ai_tags("Tagged"), Json{"done"});
    EXPECT_EQ(ai_tags("NoThumb"), Json::array());
    EXPECT_EQ(ai_tags("../escape"), Json::array());

    // Everything tagged now: nothing to do, and nothing starts.
    w().ai_batch_btn->click();
    EXPECT_EQ(w().ai_batch_label->text(), "No untagged materials with thumbnails found");
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(w().ai_progress->isHidden());
}

TEST_F(BatchTest, WithoutACatalogueNothingStarts)
{
    open(nullptr, false);
    w().ai_batch_btn->click();
    EXPECT_EQ(w().ai_batch_label->text(), "No database available");
    EXPECT_FALSE(dialog->busy());
}

TEST_F(BatchTest, ProgressNamesEachMaterialInTurn)
{
    add({{"id", "A"}, {"name", "Alpha-name"}, {"display_name", "Alpha"}});
    add({{"id", "B"}, {"name", "Bravo"}});
    add({{"id", "C"}, {"name", "Charlie"}, {"category", "Wood"}});
    // Replies are served in order of request, so A gets the tags while B and C get empty answers.
    // The 300 ms delays keep each progress text up long enough for watch_run to see it.
    server.replies_in_turn("/api/generate", {VisionServerFake::generated("oak, plank", 300ms),
                                             VisionServerFake::generated("", 300ms),
                                             VisionServerFake::generated("", 300ms)});
    open();
    // Unsaved edits in the fields count: a blank model means the saved one.
    w().ai_model_edit->setText(" ");
    w().ai_batch_btn->click();
    EXPECT_FALSE(w().ai_batch_btn->isEnabled());
    EXPECT_TRUE(w().ai_batch_cancel_btn->isEnabled());
    EXPECT_FALSE(w().ai_progress->isHidden());
    EXPECT_EQ(w().ai_progress->maximum(), 3);
    // A second click does nothing while the run goes on.
    w().ai_batch_btn->click();

    const auto seen = watch_run();
    // A is shown by its display name, B and C by their names for want of one. The closing count is
    // 1 because the two empty answers tag nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"Tagging 0/3...", "Tagging 1/3: Alpha", "Tagging 2/3: Bravo",
                                              "Tagging 3/3: Charlie", "Done \u2014 tagged 1 materials"}));
    EXPECT_EQ(server.requests("/api/generate").size(), 3u);
    EXPECT_EQ(ai_tags("A"), (Json{"oak", "plank"}));
    EXPECT_EQ(ai_tags("B"), Json::array());
    EXPECT_TRUE(w().ai_progress->isHidden());
    EXPECT_TRUE(w().ai_batch_btn->isEnabled());
    EXPECT_FALSE(w().ai_batch_cancel_btn->isEnabled());
    // The prompt carries the name and category of each material.
    EXPECT_NE(server.requests("/api/generate")[2].body.find("Wood"), std::string::npos);
}

TEST_F(BatchTest, CancelDuringTheSecondOfFive)
{
    for (const char* id : {"M1", "M2", "M3", "M4", "M5"})
        add({{"id", id}, {"name", id}});
    // Half a second per answer leaves time to cancel while the second request is still open.
    server.reply("/api/generate", VisionServerFake::generated("stone", 500ms));
    open();
    w().ai_batch_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests("/api/generate").size() == 2; }, 10000));
    w().ai_batch_cancel_btn->click();
    EXPECT_EQ(w().ai_batch_label->text(), "Cancelling...");
    const auto seen = watch_run();
    EXPECT_EQ(seen.front(), "Cancelling...");
    // Cancelling takes effect between materials: M2 was in work, so it is finished, stored and
    // counted, and M3 is never sent.
    EXPECT_EQ(seen.back(), "Done \u2014 tagged 2 materials");
    EXPECT_EQ(server.requests("/api/generate").size(), 2u);
    EXPECT_EQ(ai_tags("M2"), Json{"stone"});
    EXPECT_EQ(ai_tags("M3"), Json::array());
}

TEST_F(BatchTest, AFailedStoreIsLoggedAndNotCounted)
{
    add({{"id", "Good"}, {"name", "Good"}});
    add({{"id", "Refused"}, {"name", "Refused"}});
    // The trigger aborts the tag update for one id, so the model's answer arrives but storing it
    // fails.
    db->connect([](qor::core::Connection& c) {
        c.execute("CREATE TRIGGER refuse_tags BEFORE UPDATE OF ai_tags ON materials WHEN new.id = 'Refused' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    server.answer_generate("granite");
    open();
    qor::test::LogCapture log;
    w().ai_batch_btn->click();
    // Both materials were answered but one store was refused, hence a count of 1.
    EXPECT_EQ(watch_run().back(), "Done \u2014 tagged 1 materials");
    EXPECT_TRUE(log.contains("Failed to store AI tags for Refused: "));
    EXPECT_EQ(ai_tags("Good"), Json{"granite"});
    EXPECT_EQ(ai_tags("Refused"), Json::array());
}

}  // namespace
