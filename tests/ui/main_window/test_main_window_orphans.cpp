/*
 * Checks how the main window treats downloaded materials whose folders are gone: what its box says
 * and offers, how records are cleared or downloads queued again, and when the box may open. Each
 * test fills the fixture's database, opens a window and gives a ModalDriver the step to take
 * inside the box beforehand, because an open box blocks its caller until it is closed. The
 * recording providers write to one shared Asked log, so which catalogue was asked can be compared
 * with the status line and the pending downloads.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "tests/support/modal_driver.h"
#include "tests/ui/main_window/window_fixture.h"

namespace {

using qor::core::Json;
using qor::core::OrphanedDownload;
using qor::test::ModalDriver;
using qor::test::WindowTest;

QString status(qor::ui::MainWindow& w)
{
    return w.status_label()->text();
}

// Builds the list directly, without touching the database, so the box can be tested with ids that
// have no record: entries(2) gives A0 and A1.
std::vector<OrphanedDownload> entries(int n)
{
    std::vector<OrphanedDownload> out;
    for (int i = 0; i < n; ++i)
        out.push_back({"A" + std::to_string(i), "/gone", "2K"});
    return out;
}

// A downloaded material; its folder is removed again when gone is true.
void place(qor::core::Database& db, const std::filesystem::path& home, const std::string& id, bool gone)
{
    const auto folder = home / "library" / id;
    std::filesystem::create_directories(folder);
    // The record keeps the folder's path even when the folder is removed just below, and that
    // mismatch is what the integrity check has to find.
    db.mark_downloaded(id, "2K", folder.string(), "", "", 1);
    if (gone)
        std::filesystem::remove_all(folder);
}

bool downloaded(qor::core::Database& db, const std::string& id)
{
    // The id must have a record, since the result is dereferenced unchecked. A record without the
    // field counts as not downloaded.
    return db.get_material(id)->value("is_downloaded", Json(0)) == Json(1);
}

// Where a provider was asked for a pack, and for what.
struct Asked {
    // Guards calls, so add may be called from several threads at once. The order of calls is the
    // order in which the lock was taken.
    std::mutex lock;
    std::vector<std::string> calls;
    void add(const std::string& who, const std::string& id, const std::string& res, const std::string& fmt)
    {
        const std::lock_guard guard(lock);
        calls.push_back(who + " " + id + " " + res + " " + fmt);
    }
};

// One source per material on a closed loopback port, none for ids starting with "E".
std::vector<qor::core::DownloadSource> dead_source(const std::string& id, const std::string& res)
{
    // An empty list stands for a provider with nothing to offer, which lets a test tell "asked but
    // no source" from "never asked".
    if (!id.empty() && id[0] == 'E')
        return {};
    qor::core::DownloadSource source;
    source.url = "http://127.0.0.1:1/" + id + ".zip";
    source.resolution = res;
    source.label = "test";
    return {source};
}

// Replaces only the source lookup and keeps the rest of the real provider. The log is shared with
// the test, so it can be read whatever the provider's lifetime.
class RecordingAmbientCG : public qor::providers::AmbientCGProvider {
public:
    RecordingAmbientCG(qor::core::Database& db, const std::filesystem::path& manifest, std::shared_ptr<Asked> asked)
        : AmbientCGProvider(db, manifest), m_asked(std::move(asked))
    {
    }
    std::vector<qor::core::DownloadSource> download_sources(const std::string& id, const std::string& res,
                                                            const std::string& fmt) override
    {
        // Recorded before the answer is built, so an id that gets no source still appears in the
        // log.
        m_asked->add("ambientcg", id, res, fmt);
        return dead_source(id, res);
    }

private:
    std::shared_ptr<Asked> m_asked;
};

class RecordingTarnwick : public qor::providers::TarnwickProvider {
public:
    RecordingTarnwick(qor::core::Database& db, std::shared_ptr<Asked> asked)
        : TarnwickProvider(db), m_asked(std::move(asked))
    {
    }
    std::vector<qor::core::DownloadSource> download_sources(const std::string& id, const std::string& res,
                                                            const std::string& fmt) override
    {
        m_asked->add("tarnwick", id, res, fmt);
        return dead_source(id, res);
    }

private:
    std::shared_ptr<Asked> m_asked;
};

// Ten names is the limit: with 10 entries all are listed and nothing is added, with 11 the last
// one becomes "... and 1 more".
TEST_F(WindowTest, TheBoxListsTenNamesAndCountsTheRest)
{
    const struct {
        int n;
        const char* names;
    } cases[] = {
        {1, "A0"},
        {10, "A0, A1, A2, ?, A4, A5, A6, A7, A8, A9"},
        {11, "A0, A1, A2, ?, A4, A5, A6, A7, A8, A9... and 1 more"},
    };
    seed(1);
    auto& w = open(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto list = entries(c.n);
        // An entry without an id is listed as "?" and still takes one of the ten places. The
        // single-entry case has no index 3, hence the condition.
        if (c.n > 3)
            list[3].id.clear();
        QString text, title, default_button;
        QStringList buttons;
        bool plain = false, iconless = false;
        ModalDriver driver;
        // Everything is copied out while the box is open, and Escape comes last, because the box
        // is not available for checking after prompt_orphaned returns.
        driver.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            plain = box->textFormat() == Qt::PlainText;
            iconless = box->icon() == QMessageBox::NoIcon;
            for (QAbstractButton* b : ModalDriver::buttons(box))
                buttons << b->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
            ModalDriver::press_escape(box);
        });
        w.prompt_orphaned(list);
        ASSERT_TRUE(driver.done());
        EXPECT_EQ(title, "Missing Cached Files");
        EXPECT_EQ(text, QString::number(c.n) + " downloaded material(s) have missing files on disk:\n\n" +
                            c.names + "\n\nWhat would you like to do?");
        EXPECT_TRUE(plain);
        EXPECT_TRUE(iconless);
        EXPECT_EQ(default_button, "Ignore");
        for (const char* b : {"Clear Stale Entries", "Redownload All", "Ignore"})
            EXPECT_TRUE(buttons.contains(b)) << b;
    }
}

TEST_F(WindowTest, ClearStaleEntriesResetsTheRecordsAndEscapeChangesNothing)
{
    // Of M0 to M4, three have lost their folder, M3 still has its own and M4 was never downloaded,
    // so the check must find exactly three.
    seed(5);
    for (const char* id : {"M0", "M1", "M2"})
        place(*db, home.path(), id, true);
    place(*db, home.path(), "M3", false);
    auto& w = open(5);
    // A marker text: if Escape led to any status message, this would be overwritten.
    w.status_label()->setText("before");

    ModalDriver driver;
    driver.then([](QWidget* box) { ModalDriver::press_escape(box); });
    w.check_cache_integrity();
    ASSERT_TRUE(driver.done());
    EXPECT_EQ(status(w), "before");
    EXPECT_TRUE(downloaded(*db, "M0"));

    // The same driver is given a new step. The records must still be stale here, which also shows
    // that Escape left them for the next check.
    driver.then([](QWidget* box) { EXPECT_TRUE(ModalDriver::click(box, "Clear Stale Entries")); });
    w.check_cache_integrity();
    ASSERT_TRUE(driver.done());
    EXPECT_EQ(status(w), "Cleared 3 stale download records");
    for (const char* id : {"M0", "M1", "M2"})
        EXPECT_FALSE(downloaded(*db, id)) << id;
    EXPECT_TRUE(downloaded(*db, "M3"));
    // The grid was queried again: its cards no longer show the three as downloaded.
    auto* model = w.browser()->model();
    ASSERT_EQ(model->rowCount(), 5);
    for (int row = 0; row < model->rowCount(); ++row) {
        const auto record = model->get_material(model->index(row));
        ASSERT_TRUE(record.has_value());
        const std::string id = record->value("id", "");
        // Compares two truth values, so the row for M3 must be marked as downloaded and the other
        // four must not.
        EXPECT_EQ(record->value("is_downloaded", Json(0)) == Json(1), id == "M3") << id;
    }
}

TEST_F(WindowTest, RedownloadAllAsksTheRightProviderAndCountsAcceptedRequests)
{
    auto asked = std::make_shared<Asked>();
    auto d = deps();
    // Both factories hand out recording providers that write to the same log, so the order of
    // calls across the two catalogues is kept.
    d.make_provider = [this, asked](qor::core::Database& catalogue) {
        return std::make_shared<RecordingAmbientCG>(catalogue, home / "manifest.json", asked);
    };
    d.make_tarnwick_provider = [asked](qor::core::Database& catalogue, const Json&) {
        return std::make_shared<RecordingTarnwick>(catalogue, asked);
    };
    db->upsert_materials_batch({Json{{"id", "A1"}, {"source", "ambientcg"}, {"name", "a"}},
                                Json{{"id", "N1"}, {"source", ""}, {"name", "no source"}},
                                Json{{"id", "T1"}, {"source", "tarnwick"}, {"name", "t"}},
                                Json{{"id", "L1"}, {"source", "local"}, {"name", "l"}},
                                Json{{"id", "C1"}, {"source", "custom"}, {"name", "c"}},
                                Json{{"id", "E1"}, {"source", "ambientcg"}, {"name", "e"}}});
    // No entry carries a format, so the user's default is the one expected in every recorded call.
    qor::core::get_user_config().set_default_format("PNG");
    auto& w = open(6, std::move(d));

    const std::vector<OrphanedDownload> orphaned = {
        {"A1", "/gone", ""},           // no resolution recorded: 2K
        {"N1", "/gone", std::nullopt}, // an empty source counts as ambientCG
        {"Z9", std::nullopt, "1K"},    // no record: ambientCG is asked, the request is refused
        {"T1", "/gone", "4K"},         // the maker's catalogue
        {"L1", "/gone", "2K"},         // local: no provider, skipped
        {"C1", "/gone", "2K"},         // any other source: skipped
        {"E1", "/gone", "2K"},         // the provider offers no source: skipped
        {"../x", "/gone", "2K"},       // refused by the cache manager: not counted
    };
    ModalDriver driver;
    driver.then([](QWidget* box) { EXPECT_TRUE(ModalDriver::click(box, "Redownload All")); });
    w.prompt_orphaned(orphaned);
    ASSERT_TRUE(driver.done());
    // Of eight entries, L1 and C1 have no provider, E1 has no source, and Z9 and ../x are refused,
    // which leaves A1, N1 and T1.
    EXPECT_EQ(status(w), "Queued 3 materials for redownload");
    EXPECT_EQ(asked->calls, (std::vector<std::string>{"ambientcg A1 2K PNG", "ambientcg N1 2K PNG",
                                                       "ambientcg Z9 1K PNG", "tarnwick T1 4K PNG",
                                                       "ambientcg E1 2K PNG", "ambientcg ../x 2K PNG"}));
    std::vector<std::string> pending;
    for (const auto& row : db->get_pending_downloads())
        pending.push_back(row.material_id + " " + row.resolution);
    // Sorted so that the comparison does not depend on the order in which the database returns its
    // rows.
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<std::string>{"A1 2K", "N1 2K", "T1 4K"}));
}

TEST_F(WindowTest, OnlyOneBoxAtATimeAndTheStartUpListOnce)
{
    // M0 is a real orphan in the database, while the start-up list passed to open names A0. The
    // check after the sync therefore has something to show and must hold back only because a box
    // is already open.
    seed(2);
    place(*db, home.path(), "M0", true);
    auto d = deps();
    d.timing.orphan_prompt_ms = 0;
    // With the maker's catalogue off, the status line changes only for the ambientCG sync that the
    // step below waits for.
    qor::core::get_user_config().set_tarnwick_settings(Json{{"enabled", false}});
    int boxes = 0;
    bool still_one = false;
    int extra_boxes = 0;
    ModalDriver driver;
    driver.then([&](QWidget* box) {
        ++boxes;
        // Closes a second box, should one open, so that the test fails instead of hanging.
        QTimer watch;
        // The timer fires while the waits below process events, so a second box is noticed within
        // about 10 ms. It is a local of this step and stops when the step ends.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QWidget* extra = ModalDriver::active(); extra && extra != box) {
                ++extra_boxes;
                ModalDriver::press_escape(extra);
            }
        });
        watch.start(10);
        // A sync ends while the box is open: its check does not open a second box.
        window->sync_catalog();
        QTest::qWaitFor([&] { return status(*window) == "Catalog loaded: 0 materials"; }, 5000);
        // Leaves time for a wrongly opened second box to appear before the state is sampled.
        QTest::qWait(50);
        still_one = ModalDriver::active() == box && window->orphan_prompt_open();
        ModalDriver::press_escape(box);
    });
    auto& w = open(2, std::move(d), entries(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(extra_boxes, 0);
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(still_one);
    EXPECT_FALSE(w.orphan_prompt_open());
    EXPECT_EQ(status(w), "Catalog loaded: 0 materials");
    EXPECT_TRUE(downloaded(*db, "M0"));  // Escape kept the record

    // The start-up's list was offered once.
    driver.then([&](QWidget* box) {
        ++boxes;
        ModalDriver::press_escape(box);
    });
    w.show_orphaned_prompt();
    // No box opened, so the step is still waiting and is used by the sync below.
    EXPECT_FALSE(driver.done());
    // The next sync offers the entries again, as after Ignore.
    w.on_sync_finished(0);
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(boxes, 2);
}

}  // namespace
