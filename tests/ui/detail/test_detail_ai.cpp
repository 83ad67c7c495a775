/*
 * Drives the detail panel's AI tagging against a fake model server, from the button click through
 * the HTTP request to the signal, record and labels that come back. The fixture builds on the
 * detail-panel fixture, puts the fake's address in the settings and then hands out panels ready to
 * click. Replies with a set delay open a window in which a test can change the record, destroy the
 * panel or stop the threads. The waits run the Qt event loop, since a worker's result reaches the
 * panel while events are processed.
 */
#include <chrono>
#include <string>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "qor/core/settings/config.h"
#include "qor/ui/detail/ai_tag_worker.h"
#include "qor/ui/widgets/thread_keeper.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"
#include "tests/support/vision_server_fake.h"
#include "tests/ui/detail/detail_fixture.h"

namespace {

using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::VisionServerFake;
using qor::ui::AiTagWorker;
using qor::ui::DetailPanel;
using qor::ui::DetailPanelBase;

// The AI area against a vision-model fake named in the user's settings.
class AiTagsTest : public qor::test::DetailPanelTest {
protected:
    // The base fixture goes first because point_settings_at() writes through config(). The fake
    // offers its model before its address is stored, so no panel is built against a server without
    // one.
    void SetUp() override
    {
        DetailPanelTest::SetUp();
        server.list_models({qor::core::OLLAMA_MODEL});
        point_settings_at(server.base_url());
    }

    void TearDown() override
    {
        // Requests still waiting on the fake end here rather than at its time-out.
        EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(5s));
        // Runs the event loop briefly, so that events posted by the stopped threads are handled
        // before the base fixture takes its state down.
        QTest::qWait(10);
        DetailPanelTest::TearDown();
    }

    static void point_settings_at(const std::string& host)
    {
        config().set_ai_settings({{"ollama_host", host}, {"timeout", 5}});
    }

    // Availability is set before the record, so the AI button can be clicked as soon as this
    // returns. That needs the record's thumbnail to be written beforehand: click() on a disabled
    // button does nothing.
    DetailPanel& ready_panel(const Json& record, DetailPanel::Timing timing = fast())
    {
        auto& panel = make_panel(true, timing);
        panel.set_ai_available(true);
        panel.set_material(record);
        return panel;
    }

    // Returns true as soon as the progress line is hidden, false once within_ms has run out. Call
    // it after a click: before one the line is already hidden and the wait would succeed at once.
    static bool outcome_hidden(DetailPanel& panel, int within_ms)
    {
        return QTest::qWaitFor([&] { return panel.widgets().ai_progress->isHidden(); }, within_ms);
    }

    // GoogleTest builds a new fixture for each test, so request counts start from zero.
    VisionServerFake server;
};

// Two separate rules are checked: availability decides whether the button is shown, and the
// thumbnail of the shown record decides whether it is enabled. A record without a thumbnail
// therefore leaves it visible but grey, and so does clear().
TEST_F(AiTagsTest, ButtonFollowsAvailabilityAndThumbnail)
{
    write_thumbnail("Oak01");
    auto& panel = make_panel();
    const auto& w = panel.widgets();
    panel.set_material({{"id", "Oak01"}});
    EXPECT_TRUE(w.ai->isHidden());
    EXPECT_FALSE(w.ai->isEnabled());

    panel.set_ai_available(true);
    EXPECT_FALSE(w.ai->isHidden());
    EXPECT_TRUE(w.ai->isEnabled());

    panel.set_material({{"id", "NoThumb"}});
    EXPECT_FALSE(w.ai->isEnabled());
    panel.set_material({{"id", "Oak01"}});
    EXPECT_TRUE(w.ai->isEnabled());
    panel.set_ai_available(false);
    EXPECT_TRUE(w.ai->isHidden());
    panel.set_ai_available(true);
    panel.clear();
    EXPECT_FALSE(w.ai->isEnabled());
    EXPECT_FALSE(w.ai->isHidden());

    // Only an id that passes the id rules names a thumbnail: "../x" would name library/x.jpg.
    qor::test::write_file(home / "library" / "x.jpg", "secret");
    for (const char* id : {"../x", "NoThumb", ""}) {
        panel.set_material({{"id", id}});
        EXPECT_FALSE(w.ai->isEnabled()) << id;
        // Enabling the button by force gets past the first barrier, so the click handler itself
        // has to turn the id down.
        w.ai->setEnabled(true);
        w.ai->click();
        EXPECT_TRUE(w.ai_progress->isHidden()) << id;
        EXPECT_EQ(panel.ai_worker(), nullptr) << id;
    }
    // Gives a wrongly started request time to arrive before the fake's list is checked.
    QTest::qWait(50);
    EXPECT_TRUE(server.requests().empty());
}

// The model's 14 tags are all stored in the record and carried by the signal, but the tags line
// takes only the first 12 after the record's own three, 15 in total. "teak" and "spruce" are thus
// stored without being shown.
TEST_F(AiTagsTest, TagsMergeIntoTheShownRecord)
{
    write_thumbnail("Oak01");
    server.answer_generate(
        "oak, bark, grain, plank, knot, brown, walnut, timber, maple, cedar, pine, birch, teak, "
        "spruce");
    auto& panel = ready_panel({{"id", "Oak01"}, {"display_name", "Oak Floor"}, {"category", "Wood"},
        {"tags", {"wood", "floor", "parquet"}}});
    const auto& w = panel.widgets();
    QSignalSpy generated(&panel, &DetailPanelBase::ai_tags_generated);
    w.ai->click();
    EXPECT_TRUE(w.ai->isHidden());
    EXPECT_FALSE(w.ai_progress->isHidden());
    EXPECT_EQ(w.ai_progress->text(), "Analyzing thumbnail...");
    ASSERT_TRUE(generated.wait(10000));

    const QStringList tags = generated.at(0).at(1).toStringList();
    EXPECT_EQ(generated.at(0).at(0).toString(), "Oak01");
    ASSERT_EQ(tags.size(), 14);
    EXPECT_EQ(
        w.tags->text(), (QStringList{"wood", "floor", "parquet"} + tags.mid(0, 12)).join(", "));
    Json stored = Json::array();
    for (const QString& tag : tags)
        stored.push_back(tag.toStdString());
    EXPECT_EQ((*panel.current_material())["ai_tags"], stored);
    EXPECT_EQ(w.ai_progress->text(), "Done \u2014 14 tags generated");
    EXPECT_FALSE(w.ai->isHidden());
    EXPECT_TRUE(w.ai->isEnabled());
    EXPECT_TRUE(outcome_hidden(panel, 2000));

    const auto requests = server.requests("/api/generate");
    ASSERT_EQ(requests.size(), 1u);
    // The display name travels in the request body, so the model is told what the material is
    // called.
    EXPECT_NE(requests[0].body.find("Oak Floor"), std::string::npos);
}

// The reply is held back 300 ms so that the record changes while the request runs. The signal must
// carry the id the request began with, and the tags must not leak into the record now shown.
TEST_F(AiTagsTest, ResultAfterMovingOnIsStillHandedOver)
{
    write_thumbnail("Oak01");
    server.reply("/api/generate",
        {200, R"({"response": "oak, bark", "done": true})", "application/json", 300ms});
    auto& panel = ready_panel({{"id", "Oak01"}, {"tags", "single"}});
    QSignalSpy generated(&panel, &DetailPanelBase::ai_tags_generated);
    panel.widgets().ai->click();
    panel.set_material({{"id", "Other"}, {"tags", {"stone"}}});
    ASSERT_TRUE(generated.wait(10000));
    EXPECT_EQ(generated.at(0).at(0).toString(), "Oak01");
    EXPECT_EQ(panel.widgets().tags->text(), "stone");
    EXPECT_FALSE(panel.current_material()->contains("ai_tags"));
    EXPECT_TRUE(panel.widgets().ai_progress->text().startsWith("Done \u2014 "));
}

TEST_F(AiTagsTest, FailuresAreShownAndLogged)
{
    write_thumbnail("Oak01");
    // The temporary fake is destroyed at the end of this statement, which frees its port and
    // leaves an address where nothing listens.
    const std::string closed = "http://127.0.0.1:" + std::to_string(VisionServerFake().port());
    const struct {
        const char* name;
        std::string host;
        const char* answer;
        std::string message;
    } cases[] = {
        {"unreachable", closed, "", "No route to " + closed},
        {"no tags", server.base_url(), "   ", "No tags generated"},
        {"cleaned away", server.base_url(), "texture, pbr", "No tags generated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        point_settings_at(c.host);
        server.answer_generate(c.answer);
        auto& panel = ready_panel({{"id", "Oak01"}, {"tags", {"wood"}}});
        QSignalSpy generated(&panel, &DetailPanelBase::ai_tags_generated);
        qor::test::LogCapture log;
        panel.widgets().ai->click();
        // The click hides the button and the outcome brings it back, so its return marks the end
        // of the request for success and failure alike.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.widgets().ai->isHidden(); }, 10000));
        EXPECT_EQ(
            panel.widgets().ai_progress->text(), QString::fromStdString("Failed: " + c.message));
        EXPECT_TRUE(log.contains("AI tagging failed for Oak01: " + c.message));
        EXPECT_EQ(generated.count(), 0);
        EXPECT_EQ(panel.widgets().tags->text(), "wood");
        EXPECT_TRUE(outcome_hidden(panel, 3000));
    }
}

TEST_F(AiTagsTest, SpinnerPhasesAndOneHideTimer)
{
    write_thumbnail("Oak01");
    DetailPanel::Timing timing = fast();
    timing.spinner_step = 1h;  // stepped by hand below
    server.reply("/api/generate", {200, R"({"response": "oak"})", "application/json", 800ms});
    auto& panel = ready_panel({{"id", "Oak01"}}, timing);
    const auto& w = panel.widgets();
    QTimer* spinner = nullptr;
    // The timer is private to the panel, so it is picked out by its interval: one hour is
    // 3,600,000 ms, which the other timers are not expected to use.
    for (QTimer* timer : panel.findChildren<QTimer*>())
        if (timer->interval() == 3600 * 1000)
            spinner = timer;
    ASSERT_NE(spinner, nullptr);

    w.ai->click();
    EXPECT_TRUE(spinner->isActive());
    const char* const expected[] = {
        "Analyzing thumbnail.",
        "Analyzing thumbnail..",
        "Analyzing thumbnail...",
        "Running vision model.",
        "Running vision model..",
        "Running vision model...",
        "Processing tags.",
        "Processing tags..",
        "Processing tags...",
        "Processing tags.",
        "Processing tags..",
        "Processing tags...",
    };
    // Each emitted timeout is one spinner step. The last phase repeats its dots instead of going
    // back to the first phase. No events are processed in this loop, so the reply cannot replace
    // the text midway.
    for (const char* text : expected) {
        QMetaObject::invokeMethod(spinner, "timeout");
        EXPECT_EQ(w.ai_progress->text(), text);
    }

    // The first outcome's hide timer (300 ms) must not hide the second request's progress.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.ai->isHidden(); }, 10000));
    EXPECT_FALSE(spinner->isActive());
    w.ai->click();
    // 500 ms lies between the first outcome's 300 ms hide delay and the second reply's 800 ms, so
    // a leftover timer would have fired while the request is still running.
    QTest::qWait(500);
    EXPECT_FALSE(w.ai_progress->isHidden());
    EXPECT_TRUE(w.ai_progress->text().startsWith("Analyzing thumbnail"));
}

TEST_F(AiTagsTest, WorkerOutlivesThePanelSafely)
{
    write_thumbnail("Oak01");
    server.reply("/api/generate", {200, R"({"response": "oak"})", "application/json", 300ms});
    auto& panel = ready_panel({{"id", "Oak01"}});
    panel.widgets().ai->click();
    QPointer<AiTagWorker> worker = panel.ai_worker();
    ASSERT_TRUE(worker);
    // Without a parent the worker is not deleted along with the panel. The QPointer turns null
    // once the worker has been deleted after its request.
    EXPECT_EQ(worker->parent(), nullptr);
    panel_holder.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 10000));
    EXPECT_EQ(server.requests("/api/generate").size(), 1u);

    // Quitting stops a request that would otherwise wait out the server.
    server.reply("/api/generate", {200, R"({"response": "oak"})", "application/json", 20s});
    auto& second = ready_panel({{"id", "Oak01"}});
    second.widgets().ai->click();
    worker = second.ai_worker();
    qor::test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    // Waits until the second request is in flight; stopping earlier would not show that a blocked
    // request can be interrupted. The fake's list still holds the first request, hence two.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server.requests("/api/generate").size() == 2; }, 5000));
    EXPECT_GE(qor::ui::ThreadKeeper::instance().running_count(), 1);
    EXPECT_TRUE(qor::ui::ThreadKeeper::instance().stop_all(5s));
    // At most 5 s of waiting and 5 s of stopping stay well under the 20 s reply, so passing means
    // the request was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 5000));
    // A stopped request is not an outcome: no failure is logged and the progress line stays up.
    EXPECT_FALSE(log.contains("AI tagging failed"));
    EXPECT_FALSE(second.widgets().ai_progress->isHidden());
}

}  // namespace
