// The whole way from a card to a material on disk: a pack served by a loopback fake, fetched,
// unpacked and recorded by the real cache manager and download worker, shown in the panel and
// the grid.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "qor/core/common/pytext.h"
#include "qor/core/downloads/download_worker.h"
#include "qor/providers/ambientcg.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/detail/detail_panel.h"
#include "qor/ui/dialogs/note_dialog.h"
#include "qor/ui/dialogs/import_run_dialog.h"
#include "qor/ui/settings/move_progress.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/widgets/print_view.h"
#include "tests/support/http_fake.h"
#include "tests/support/library_check.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/modal_driver.h"
#include "tests/support/qt_print.h"
#include "tests/support/queued_spy.h"
#include "tests/support/url_recorder.h"
#include "tests/support/zip_builder.h"
#include "tests/ui/main_window/window_fixture.h"
#include "tests/ui/settings/library_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::core::Json;
using qor::test::FakeReply;

class DownloadTest : public qor::test::WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // /get?file=<id>_<res>-<fmt>.zip: a pack of three maps, 404 for ids starting "Bad".
        fake.on("GET", "/get", [this](const qor::test::RecordedRequest& request) {
            const std::string file = request.param("file").value_or("");
            const std::string id = file.substr(0, file.find('_'));
            if (const auto hook = fetch_hook())
                hook(id);
            if (id.rfind("Bad", 0) == 0)
                return FakeReply::status_only(404);
            const std::string jpg = qor::test::jpeg_bytes(8, 8);
            FakeReply reply{200, {}, qor::test::build_zip({{id + "_2K-JPG_Color.jpg", jpg},
                                                           {id + "_2K-JPG_Roughness.jpg", jpg},
                                                           {id + "_2K-JPG_NormalGL.jpg", jpg}}),
                            "application/zip"};
            reply.delay_before = pack_delay;
            return reply;
        });
        db->upsert_materials_batch({Json{{"id", "Oak1"}, {"source", "ambientcg"}, {"name", "Oak"}},
                                    Json{{"id", "Ash1"}, {"source", "ambientcg"}, {"name", "Ash"}},
                                    Json{{"id", "Bad1"}, {"source", "ambientcg"}, {"name", "Bad"}},
                                    Json{{"id", "Pine1"}, {"source", ""}, {"name", "Pine"}}});
    }

    qor::ui::MainWindow& open_window(const std::function<void(qor::ui::MainWindowDeps&)>& adjust = {})
    {
        auto d = deps();
        if (adjust)
            adjust(d);
        d.make_provider = [this](qor::core::Database& catalogue) {
            auto config = qor::providers::AmbientCGConfig::from_build();
            config.download_base = fake.url("/get");
            config.proxy_base = fake.base_url();
            return std::make_shared<qor::providers::AmbientCGProvider>(catalogue, home / "manifest.json", config);
        };
        d.make_cache_manager = [this](qor::core::Database& catalogue) {
            // The real fetch, unpacking, matching and material files; no image conversion.
            auto steps = qor::core::DownloadWorker::default_steps();
            if (!library_follows_settings)
                steps.library_dir = [this] { return home / "library"; };
            steps.convert_textures = [this](const fs::path&, const std::string&, const std::string&,
                                            const std::string&, const std::function<bool()>& cancelled) {
                if (convert)
                    convert(cancelled);
            };
            steps.normalize_textures = [this](const fs::path&) {
                if (normalize)
                    normalize();
            };
            steps.stop_wait_ms = stop_wait_ms;
            return std::make_unique<qor::core::CacheManager>(
                catalogue, library_follows_settings ? std::nullopt : std::optional<fs::path>(home / "library"), steps);
        };
        auto& w = open(static_cast<int>(db->get_all_materials().size()), std::move(d));
        panel = dynamic_cast<qor::ui::DetailPanel*>(w.detail_panel());
        return w;
    }

    void select(const std::string& id) { window->on_material_selected(*db->get_material(id)); }
    QString status() const { return window->status_label()->text(); }
    QString shown_id() const { return QString::fromStdString(panel->current_material()->value("id", "")); }
    bool card_downloaded(const QString& id) const
    {
        auto* model = window->browser()->model();
        const auto row = model->row_of(id);
        return row && qor::core::pytext::truthy(
                          model->get_material(model->index(*row))->value("is_downloaded", Json(0)));
    }

    qor::test::HttpFake fake;
    // Read on the server's thread, which only the request's socket orders after the test's writes.
    std::atomic<std::chrono::milliseconds> pack_delay{std::chrono::milliseconds(0)};
    // What converting a pack does (nothing when empty), and how long stopping the downloads waits.
    std::function<void(const std::function<bool()>& cancelled)> convert;
    // What normalizing the unpacked maps does (nothing when empty), on the worker's thread.
    std::function<void()> normalize;
    unsigned long stop_wait_ms = 5000;
    // The library folder the program's own settings name, instead of one fixed folder.
    bool library_follows_settings = false;
    // Runs on the server's thread as a pack is asked for, with the material's id.
    void on_fetch(std::function<void(const std::string& id)> hook)
    {
        const std::lock_guard guard(m_hook_lock);
        m_fetch_hook = std::move(hook);
    }
    std::function<void(const std::string& id)> fetch_hook()
    {
        const std::lock_guard guard(m_hook_lock);
        return m_fetch_hook;
    }
    qor::ui::DetailPanel* panel = nullptr;

private:
    std::mutex m_hook_lock;
    std::function<void(const std::string& id)> m_fetch_hook;
};

TEST_F(DownloadTest, DoubleClickDownloadsOnceAndEndsDownloadedInPanelCardAndFolder)
{
    pack_delay = 300ms;  // the second double-click lands while the first is on its way
    auto& w = open_window();
    qor::test::QueuedSpy completed(w.cache_manager().worker(), &qor::core::DownloadWorker::completed);
    select("Oak1");
    for (int click = 0; click < 2; ++click) {
        w.status_label()->setText("before");
        w.on_material_double_clicked(*db->get_material("Oak1"));
        EXPECT_EQ(status(), QString::fromUtf8("Downloading Oak1 (2K JPG)\u2026"));
    }
    // The spy hears the worker's thread; the window's slots run later on this one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Oak1"; }, 20000));
    QTest::qWait(100);
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(fake.requests("/get").size(), 1u);

    // The catalogue, the card and the panel all know; the panel lists the channels.
    const auto record = db->get_material("Oak1");
    const fs::path folder = record->value("cache_path", "");
    EXPECT_TRUE(fs::exists(folder / "Oak1_2K.mtlx"));
    EXPECT_TRUE(fs::exists(folder / "Oak1_2K.usda"));
    EXPECT_TRUE(card_downloaded("Oak1"));
    EXPECT_EQ(shown_id(), "Oak1");
    EXPECT_TRUE(qor::core::pytext::truthy(panel->current_material()->value("is_downloaded", Json(0))));
    EXPECT_TRUE(panel->channel_list().contains("diffuse"));
    EXPECT_TRUE(panel->channel_list().contains("roughness"));

    // Asked again at the same resolution: answered from the library at once.
    w.on_download_requested("Oak1", "2K");
    EXPECT_EQ(status(), "Downloaded: Oak1");
    EXPECT_EQ(fake.requests("/get").size(), 1u);

    // Reveal opens the material's folder.
    qor::test::UrlOpenRecorder recorder;
    w.on_reveal_requested("Oak1");
    EXPECT_EQ(status(), "Opened folder for Oak1");
    ASSERT_EQ(recorder.urls().size(), 1);
    EXPECT_EQ(fs::path(recorder.urls()[0].toLocalFile().toStdString()), folder);
}

// While the library moves to another folder, the download in work finishes first (and moves
// with the library), the one waiting in the queue starts only afterwards, in the new folder, and
// a capture sent meanwhile opens its dialog only once the move is done.
TEST_F(DownloadTest, DownloadsAndCapturesWaitWhileTheLibraryMoves)
{
    const fs::path old_lib = home / "lib-old";
    const fs::path new_lib = home / "lib-new";
    qor::core::get_user_config().set_library_dir(old_lib.string());
    library_follows_settings = true;
    std::mutex lock;
    std::map<std::string, fs::path> library_when_fetched;
    // Oak1's pack is held back until the notice has been seen, so that it is on its way when
    // the move begins (released at the latest after 20 s, so that a failure cannot hang).
    const auto release_oak = std::make_shared<std::atomic<bool>>(false);
    struct ReleaseOnReturn {
        std::shared_ptr<std::atomic<bool>> flag;
        ~ReleaseOnReturn() { *flag = true; }
    } const released_on_return{release_oak};
    on_fetch([&, release_oak](const std::string& id) {
        {
            const std::lock_guard guard(lock);
            library_when_fetched[id] = qor::core::get_user_config().get_library_dir();
        }
        for (int i = 0; id == "Oak1" && i < 2000 && !*release_oak; ++i)
            std::this_thread::sleep_for(10ms);
    });
    // The library in force whenever a capture's dialog opened; each dialog closes at once.
    std::vector<fs::path> captures_opened;
    auto& w = open_window([&](qor::ui::MainWindowDeps& d) {
        d.make_dcc_import_dialog = [&](qor::core::Database&, const QString&, const Json&, QWidget* parent) {
            captures_opened.push_back(qor::core::get_user_config().get_library_dir());
            auto* dialog = new qor::ui::ImportRunDialog(parent);
            QTimer::singleShot(0, dialog, &QDialog::reject);
            return dialog;
        };
    });

    w.on_download_requested("Oak1", "2K");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.requests("/get").size() == 1; }, 5000));
    w.on_download_requested("Ash1", "2K");  // waits in the queue behind Oak1

    qor::test::ModalDriver driver(10s);
    driver.then([&](QWidget* modal) {
        auto* settings = qobject_cast<qor::ui::settings::SettingsDialog*>(modal);
        ASSERT_NE(settings, nullptr);
        settings->widgets().lib_path_edit->setText(QString::fromStdString(new_lib.string()));
        settings->widgets().save_btn->click();
    });
    // The notice, seen while Oak1 is still on its way; it closes by itself once the library has
    // moved. (A driver step could be handed the settings dialog as it comes back on top.)
    bool notice_seen = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* notice = qobject_cast<qor::ui::settings::MoveProgressDialog*>(QApplication::activeModalWidget());
        if (notice == nullptr || notice_seen)
            return;
        notice_seen = true;
        EXPECT_EQ(notice->label()->text(), "Waiting for the download or import in progress to finish\u2026");
        EXPECT_TRUE(w.library_held());
        w.on_material_capture("houdini", Json::object());
        EXPECT_TRUE(captures_opened.empty());
        *release_oak = true;
    });
    watch.start();
    driver.then([](QWidget* box) {
        EXPECT_EQ(box->windowTitle(), "Move Existing Data?");
        qor::test::ModalDriver::click(box, "Yes");
    });
    w.open_settings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 15000));
    EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
    EXPECT_TRUE(notice_seen);
    EXPECT_FALSE(w.library_held());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !captures_opened.empty(); }, 5000));
    EXPECT_EQ(captures_opened, std::vector<fs::path>{new_lib});

    ASSERT_TRUE(QTest::qWaitFor([&] { return card_downloaded("Ash1"); }, 20000));
    {
        const std::lock_guard guard(lock);
        EXPECT_EQ(library_when_fetched["Oak1"], old_lib);
        EXPECT_EQ(library_when_fetched["Ash1"], new_lib);
    }
    for (const char* id : {"Oak1", "Ash1"})
        EXPECT_EQ(db->get_material(id)->value("cache_path", Json()), Json((new_lib / "materials" / (std::string(id) + "_2K")).string()))
            << id;
    EXPECT_FALSE(fs::exists(old_lib / "materials"));
    EXPECT_EQ(w.cache_manager().cache_dir, new_lib);
    qor::test::expect_library_consistent(*db, new_lib);
}

// The channel viewer of the material on show during a library move reads the moved files once
// the move has ended, on the channel it showed, instead of keeping "Load failed".
TEST_F(DownloadTest, TheChannelViewerReadsTheMovedFilesOnceTheLibraryMoveEnds)
{
    const fs::path old_lib = home / "lib-old";
    const fs::path new_lib = home / "lib-new";
    qor::core::get_user_config().set_library_dir(old_lib.string());
    library_follows_settings = true;
    auto& w = open_window();
    w.on_download_requested("Oak1", "2K");
    ASSERT_TRUE(QTest::qWaitFor([&] { return card_downloaded("Oak1"); }, 20000));
    select("Oak1");
    ASSERT_GE(panel->channel_list().size(), 3);
    const auto settled = [this] {
        return QTest::qWaitFor(
            [&] { return !panel->channel_loading() && panel->widgets().preview->text() != QStringLiteral("Loading\u2026"); },
            20000);
    };
    panel->show_channel(2);
    ASSERT_TRUE(settled());
    ASSERT_FALSE(panel->channel_image().isNull());
    const QString channel = panel->widgets().channel_name->text();

    // The files leave the old folder while the material is on show.
    auto idle = std::make_shared<bool>(false);
    w.hold_library_work([idle] { *idle = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return *idle; }, 10000));
    fs::rename(old_lib, new_lib);
    db->rebase_cache_paths(old_lib.string(), new_lib.string());
    qor::core::get_user_config().set_library_dir(new_lib.string());
    panel->show_channel(2);
    ASSERT_TRUE(settled());
    ASSERT_EQ(panel->widgets().preview->text(), QStringLiteral("Load failed"));

    w.resume_library_work();
    ASSERT_TRUE(settled());
    EXPECT_EQ(panel->channel_index(), 2);
    EXPECT_EQ(panel->widgets().channel_name->text(), channel);
    EXPECT_FALSE(panel->channel_image().isNull());
    EXPECT_EQ(panel->current_material()->value("cache_path", Json()), Json((new_lib / "materials/Oak1_2K").string()));
}

TEST_F(DownloadTest, AnotherMaterialsDownloadLeavesThePanelAlone)
{
    auto& w = open_window();
    select("Ash1");
    const QString button = panel->widgets().download->text();
    const QString line = panel->widgets().download_status->text();

    struct Case {
        const char* id;
        QString status;
        bool downloaded;
    };
    const std::vector<Case> cases = {
        {"Oak1", "Downloaded: Oak1", true},
        // A record without a source counts as an ambientCG one.
        {"Pine1", "Downloaded: Pine1", true},
        {"Bad1", QString::fromUtf8("Download failed: Bad1 (Server answered 404) \u2014 select it and click Try again"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        w.on_download_requested(c.id, "2K");
        ASSERT_TRUE(QTest::qWaitFor([&] { return status() == c.status; }, 20000));
        EXPECT_EQ(card_downloaded(c.id), c.downloaded);
        EXPECT_EQ(shown_id(), "Ash1");
        EXPECT_EQ(panel->widgets().download->text(), button);
        EXPECT_EQ(panel->widgets().download_status->text(), line);
    }
}

TEST_F(DownloadTest, FailureOfTheShownMaterialOffersTryAgain)
{
    auto& w = open_window();
    select("Bad1");
    w.on_download_requested("Bad1", "2K");
    // The status line names the button as it reads; the panel gives the short reason and keeps
    // the whole text for its tooltip.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return status()
                == QString::fromUtf8("Download failed: Bad1 (Server answered 404) \u2014 select it and click Try again");
        },
        20000));
    EXPECT_EQ(panel->widgets().download_status->text(), "Download failed: Server answered 404");
    EXPECT_TRUE(panel->widgets().download_status->toolTip().contains("404 Client Error: Not Found for url: "))
        << panel->widgets().download_status->toolTip().toStdString();
    EXPECT_EQ(panel->widgets().download->text(), "Try again");
    EXPECT_TRUE(panel->widgets().download->isEnabled());
    EXPECT_FALSE(db->get_material("Bad1")->value("is_downloaded", Json(0)) == Json(1));
}

// A download that fails because the library folder is full or takes no files says what helps,
// in the status line and in the panel, instead of offering to try again.
TEST_F(DownloadTest, AFailureOfTheLibraryFolderSaysWhatHelps)
{
    const struct {
        int error;
        const char* reason;
        const char* advice;
    } cases[] = {
        {ENOSPC, "Disk full",
         "free space on the drive of the library folder, or choose another library folder in Settings"},
        {EROFS, "Cannot write to the library folder",
         "check that the drive of the library folder is connected and writable, or choose another library folder "
         "in Settings"},
    };
    std::atomic<int> error{0};
    normalize = [&] { throw std::system_error(error.load(), std::generic_category(), "Cannot write Color.png"); };
    auto& w = open_window();
    select("Oak1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        error = c.error;
        w.on_material_double_clicked(*db->get_material("Oak1"));
        const QString expected = QString::fromUtf8("Download failed: Oak1 (%1) \u2014 %2").arg(c.reason, c.advice);
        ASSERT_TRUE(QTest::qWaitFor([&] { return status() == expected; }, 20000)) << status().toStdString();
        EXPECT_EQ(panel->widgets().download_status->text(),
                  QString::fromUtf8("Download failed: %1 \u2014 %2").arg(c.reason, c.advice));
        EXPECT_EQ(panel->widgets().download->text(), "Download");
        EXPECT_TRUE(panel->widgets().download->isEnabled());
    }
}

// A double-click on the card of the material on show starts its download, and the panel's row
// shows it running exactly as a click on its Download button does.
TEST_F(DownloadTest, ADoubleClickShowsTheDownloadRunningInThePanel)
{
    pack_delay = 300ms;  // the download is still on its way while the panel is looked at
    db->upsert_materials_batch({Json{{"id", "Oak1"}, {"source", "ambientcg"}, {"name", "Oak"}, {"resolutions", {"1K", "2K"}}},
                                Json{{"id", "Ash1"}, {"source", "ambientcg"}, {"name", "Ash"}, {"resolutions", {"1K", "2K"}}}});
    auto& w = open_window();
    const auto& row = panel->widgets();
    const auto state = [&] {
        return std::make_tuple(row.download->text(), row.download->isEnabled(), row.progress->isHidden(),
                               row.progress->value(), row.download->property("primary").toBool());
    };
    select("Ash1");
    row.download->click();
    const auto clicked = state();
    EXPECT_EQ(std::get<0>(clicked), QString::fromUtf8("Downloading 2K\u2026"));
    // With no download before it, so that it runs as Ash1's did.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Ash1"; }, 20000));

    select("Oak1");
    w.on_material_double_clicked(*db->get_material("Oak1"));
    EXPECT_EQ(state(), clicked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Oak1"; }, 20000));
    EXPECT_EQ(row.download->text(), "Download again");
    EXPECT_TRUE(row.progress->isHidden());
}

// A material shown again while its download waits or runs shows it as the panel showed it when
// it was asked for there, with its last report; one whose download ended while another material
// was shown tells how it ended.
TEST_F(DownloadTest, AMaterialShownAgainShowsItsDownloadAsItStands)
{
    // Every download holds once its pack is unpacked, until released (at the latest after 20 s,
    // so that a failure cannot hang); the look-ups of the panel's channels never wait.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    struct ReleaseOnReturn {
        std::promise<void>& promise;
        bool done = false;
        void operator()()
        {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~ReleaseOnReturn() { (*this)(); }
    } release_now{release};
    normalize = [released] {
        if (QThread::currentThread() != qApp->thread())
            released.wait_for(20s);
    };
    for (const char* id : {"Oak1", "Ash1"})
        db->upsert_materials_batch({Json{{"id", id}, {"source", "ambientcg"}, {"name", id}, {"resolutions", {"1K", "2K"}}}});
    auto& w = open_window([](qor::ui::MainWindowDeps& d) {
        d.make_note_dialog = [](const QString& name, const QString& note, QWidget* parent) {
            auto* dialog = new qor::ui::NoteDialog(name, note, parent);
            dialog->editor()->setPlainText("Edited while it downloads");
            QTimer::singleShot(0, dialog, &QDialog::accept);
            return dialog;
        };
    });
    const auto& row = panel->widgets();
    const auto state = [&] {
        return std::make_tuple(row.download->text(), row.download->isEnabled(), row.progress->isHidden(),
                               row.progress->value(), row.download_status->text(),
                               row.download->property("primary").toBool());
    };

    // Oak1 asked for from the panel, held at 80 %; Ash1 from its card, waiting behind it.
    select("Oak1");
    row.download->click();
    ASSERT_EQ(row.download->text(), QString::fromUtf8("Downloading 2K\u2026"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row.download_status->text() == "80%"; }, 20000));
    const auto held = state();
    w.on_material_double_clicked(*db->get_material("Ash1"));
    const auto waiting = std::make_tuple(QString::fromUtf8("Waiting to download 2K\u2026"), false, true, 0, QString(), false);

    const struct {
        const char* id;
        bool edit_note;  // shown anew after its note is edited, instead of selected
        std::tuple<QString, bool, bool, int, QString, bool> expected;
    } running[] = {
        {"Ash1", false, waiting},
        {"Oak1", false, held},
        {"Oak1", true, held},
        {"Ash1", false, waiting},
    };
    for (const auto& c : running) {
        SCOPED_TRACE(std::string(c.id) + (c.edit_note ? " after a note edit" : ""));
        if (c.edit_note)
            w.on_note_edit_requested(c.id);
        else
            select(c.id);
        EXPECT_EQ(shown_id(), c.id);
        EXPECT_EQ(state(), c.expected);
    }

    // The two end while Pine1 is shown, and then Bad1 fails.
    select("Pine1");
    release_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return card_downloaded("Oak1") && card_downloaded("Ash1"); }, 20000));
    w.on_material_double_clicked(*db->get_material("Bad1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status().startsWith("Download failed: Bad1"); }, 20000));

    const struct {
        const char* id;
        QString button;
        QString line;
    } ended[] = {
        {"Oak1", "Download again", ""},
        {"Ash1", "Download again", ""},
        {"Bad1", "Try again", "Download failed: Server answered 404"},
    };
    for (const auto& c : ended) {
        SCOPED_TRACE(c.id);
        select(c.id);
        EXPECT_EQ(row.download->text(), c.button);
        EXPECT_TRUE(row.download->isEnabled());
        EXPECT_TRUE(row.progress->isHidden());
        EXPECT_EQ(row.download_status->text(), c.line);
    }
}

// Downloads run one at a time. One that waits behind another says so in the panel, asked for
// from its card or from the panel's button, and shows itself running once it starts; the status
// line names the download that runs, as each one starts.
TEST_F(DownloadTest, AWaitingDownloadSaysItWaitsAndTheStatusNamesTheOneRunning)
{
    // Each download holds once its pack is unpacked until the test lets that many through (at
    // the latest after 20 s); the look-ups of the panel's channels never wait.
    auto let_through = std::make_shared<std::atomic<int>>(0);
    const std::unique_ptr<void, std::function<void(void*)>> released(let_through.get(), [let_through](void*) {
        *let_through = 100;
    });
    auto entered = std::make_shared<std::atomic<int>>(0);
    normalize = [let_through, entered] {
        if (QThread::currentThread() == qApp->thread())
            return;
        const int mine = ++*entered;
        for (int i = 0; i < 2000 && *let_through < mine; ++i)
            std::this_thread::sleep_for(10ms);
    };
    db->upsert_materials_batch({Json{{"id", "Elm1"}, {"source", "ambientcg"}, {"name", "Elm"}}});
    for (const char* id : {"Oak1", "Ash1", "Elm1"})
        db->upsert_materials_batch({Json{{"id", id}, {"source", "ambientcg"}, {"name", id}, {"resolutions", {"1K", "2K"}}}});
    auto& w = open_window();
    const auto& row = panel->widgets();
    const QString waiting = QString::fromUtf8("Waiting to download 2K\u2026");
    const QString running = QString::fromUtf8("Downloading 2K\u2026");

    // Oak1 and Ash1 from their cards, Elm1 from the panel's button.
    w.on_material_double_clicked(*db->get_material("Oak1"));
    w.on_material_double_clicked(*db->get_material("Ash1"));
    select("Elm1");
    row.download->click();
    EXPECT_EQ(row.download->text(), waiting);
    EXPECT_FALSE(row.download->isEnabled());
    EXPECT_TRUE(row.progress->isHidden());
    ASSERT_TRUE(QTest::qWaitFor([&] { return *entered == 1; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), QString::fromUtf8("Downloading Oak1 (2K JPG)\u2026"));

    for (const char* id : {"Ash1", "Elm1"}) {
        SCOPED_TRACE(id);
        select(id);
        EXPECT_EQ(row.download->text(), waiting);
        EXPECT_FALSE(row.download->isEnabled());
        EXPECT_TRUE(row.progress->isHidden());
        EXPECT_EQ(row.download_status->text(), "");
    }
    select("Oak1");
    EXPECT_EQ(row.download->text(), running);
    EXPECT_FALSE(row.progress->isHidden());

    // Oak1 ends while Ash1 is shown: Ash1 starts, and the panel and the status line say so.
    select("Ash1");
    *let_through = 1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return *entered == 2; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row.download->text() == running; }, 20000));
    EXPECT_FALSE(row.progress->isHidden());
    EXPECT_EQ(status(), QString::fromUtf8("Downloading Ash1 (2K JPG)\u2026"));
    EXPECT_TRUE(card_downloaded("Oak1"));
    select("Elm1");
    EXPECT_EQ(row.download->text(), waiting);

    *let_through = 2;
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == QString::fromUtf8("Downloading Elm1 (2K JPG)\u2026"); }, 20000));
    EXPECT_EQ(row.download->text(), running);
    *let_through = 3;
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Elm1"; }, 20000));
    EXPECT_EQ(row.download->text(), "Download again");
}

// A map deleted by hand from a downloaded material: the viewer lacks it, and Download again at
// the same resolution (here the "D" key) fetches the material anew, which brings the map back.
TEST_F(DownloadTest, DownloadAgainRepairsAMaterialWithAMissingMap)
{
    db->upsert_materials_batch({Json{{"id", "Oak1"}, {"source", "ambientcg"}, {"name", "Oak"}, {"resolutions", {"1K", "2K"}}}});
    auto& w = open_window();
    select("Oak1");
    panel->widgets().download->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Oak1"; }, 20000));
    const QStringList whole = panel->channel_list();
    const auto size = db->get_material("Oak1")->value("cache_size_bytes", Json(0));
    const fs::path folder = db->get_material("Oak1")->value("cache_path", "");
    fs::path map;
    for (const auto& entry : fs::directory_iterator(folder / "textures"))
        if (entry.path().filename().string().find("Roughness") != std::string::npos)
            map = entry.path();
    ASSERT_FALSE(map.empty());
    fs::remove(map);

    select("Oak1");
    EXPECT_LT(panel->channel_list().size(), whole.size());
    ASSERT_EQ(panel->widgets().download->text(), "Download again");
    panel->trigger_download();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Downloaded: Oak1"; }, 20000));
    EXPECT_EQ(fake.requests("/get").size(), 2u);
    EXPECT_TRUE(fs::exists(map));
    EXPECT_EQ(panel->channel_list(), whole);
    EXPECT_EQ(db->get_material("Oak1")->value("cache_size_bytes", Json(0)), size);

    // Whole again: the same request is answered from the library.
    w.on_download_requested("Oak1", "2K");
    EXPECT_EQ(status(), "Downloaded: Oak1");
    EXPECT_EQ(fake.requests("/get").size(), 2u);
}

// The preview of the material shown before never stays under another one's name; what the
// loader cannot fetch comes from the thumbnail file alone.
TEST_F(DownloadTest, SelectionShowsOnlyTheSelectedMaterialsPreview)
{
    db->upsert_materials_batch({Json{{"id", "Mine1"}, {"source", "local"}, {"name", "Mine"}}});
    write_settings(R"({"server_port": 0, "tarnwick": {"enabled": false}})");  // no sync refreshes the grid
    auto& w = open_window();
    // Added after the grid's query: no card asks for its thumbnail, only the selection can.
    db->upsert_materials_batch({Json{{"id", "File1"}, {"source", "local"}, {"name", "File"},
                                     {"preview_url", "file:///nowhere/File1.jpg"}}});
    qor::test::write_file(qor::ui::get_thumb_cache_dir() / "File1.jpg", qor::test::jpeg_bytes(8, 8));
    QPixmap image(8, 8);
    image.fill(Qt::red);
    w.browser()->thumb_loader()->store_pixmap("Oak1", image);
    auto* preview = panel->widgets().preview;

    select("Oak1");
    EXPECT_TRUE(preview->has_pixmap());
    select("Mine1");
    EXPECT_FALSE(preview->has_pixmap());
    EXPECT_EQ(preview->text(), "No preview");
    select("File1");
    EXPECT_FALSE(preview->has_pixmap());
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->has_pixmap(); }, 5000));
    EXPECT_EQ(shown_id(), "File1");
}

// Closing the window while a download's pack is converted. A conversion that heeds the stop
// ends with the close. One that cannot be stopped outlasts the close's wait: the window then
// says a worker still runs (the program ends without destroying it), and when the conversion
// ends, nothing takes the material's place. Either way the window goes as the program's end
// takes it, without handling another event, and the library and the catalogue agree.
TEST_F(DownloadTest, ClosingDuringAConversionLeavesTheLibraryInStepWithTheCatalogue)
{
    for (const bool heeds_stop : {true, false}) {
        SCOPED_TRACE(heeds_stop ? "a conversion that heeds the stop" : "a conversion that cannot be stopped");
        std::atomic<bool> converting{false}, release{false};
        convert = [&](const std::function<bool()>& cancelled) {
            converting = true;
            for (int i = 0; i < 3000 && !(heeds_stop ? cancelled() : release.load()); ++i)
                std::this_thread::sleep_for(10ms);
            if (heeds_stop && cancelled())
                throw std::runtime_error("Conversion cancelled");
        };
        stop_wait_ms = heeds_stop ? 5000 : 100;
        auto& w = open_window();
        qor::core::DownloadSource mirror;
        mirror.url = fake.url("/get") + "?file=Oak1_4K-JPG.zip";
        mirror.resolution = "4K";
        mirror.label = "mirror";
        w.cache_manager().request_download("Oak1", std::vector<qor::core::DownloadSource>{mirror}, "2K", "JPG");
        for (int i = 0; i < 2000 && !converting; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(converting);

        w.close();
        qor::core::DownloadWorker* downloads = w.cache_manager().worker();
        EXPECT_EQ(downloads->isRunning(), !heeds_stop);
        EXPECT_EQ(w.stop_workers(), heeds_stop);
        release = true;
        ASSERT_TRUE(downloads->wait(10000));
        window.reset();

        EXPECT_FALSE(fs::exists(home / "library/materials/Oak1_2K"));
        EXPECT_FALSE(fs::exists(home / "library/materials/.Oak1_2K.partial"));
        EXPECT_FALSE(qor::core::pytext::truthy(db->get_material("Oak1")->value("is_downloaded", Json(0))));
        EXPECT_TRUE(qor::test::library_is_consistent(db->db_path(), home / "library"));
    }
}

}  // namespace
