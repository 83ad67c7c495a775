/*
 * Runs the startup splash through a clean run, early ends, direct slot calls and a missing icon,
 * and checks what it then shows. The run tests call run_init, with replacement steps handed in
 * through StartupDeps where a step has to end the run early. The slot test calls the row slots
 * itself, with no worker involved. Rows are compared as a whole through expect_look against four
 * fixed looks, so a test names a state and not its colours. Band progress is checked beside the
 * rows, since both must agree on how far the run got.
 */
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>

#include "qor/ui/startup/splash_screen.h"
#include "qor/ui/widgets/dither_band.h"
#include "qor/ui/widgets/swatch.h"
#include "tests/ui/startup/startup_fixture.h"

namespace {

using qor::core::selfupdate::Decision;
using qor::core::selfupdate::ProgressFn;
using qor::test::StartupTest;
using qor::ui::SplashScreen;
using qor::ui::StartupDeps;

// Builds the exact style sheet text, so a label whose sheet gains another property or different
// spacing no longer matches.
QString color_text(const char* token)
{
    return QStringLiteral("color: ") + qor::ui::tokens().at(QString::fromLatin1(token)) + QStringLiteral(";");
}

// How a row looks: its swatch's token and fill, its title's colour and role, its detail.
struct Look {
    const char* swatch;
    bool filled;
    const char* title;
    const char* role;
};

// An empty swatch marks a row that has not started; the strong font marks the one in progress.
// Done and failed rows share fill and font and differ by colour alone.
constexpr Look PENDING{"rule", false, "ink_3", "body"};
constexpr Look ACTIVE{"brand", true, "ink", "strong"};
constexpr Look DONE{"ink", true, "ink_2", "body"};
constexpr Look FAILED{"danger", true, "danger", "body"};

// The detail colour is the same in all four states, so it is checked here and has no field in
// Look.
void expect_look(const SplashScreen& splash, int index, const Look& look)
{
    SCOPED_TRACE("row " + std::to_string(index));
    const auto& row = splash.rows().at(static_cast<std::size_t>(index));
    EXPECT_EQ(row.swatch->token(), QString::fromLatin1(look.swatch));
    EXPECT_EQ(row.swatch->filled(), look.filled);
    EXPECT_EQ(row.title->styleSheet(), color_text(look.title));
    EXPECT_EQ(row.title->font(), qor::ui::font(QString::fromLatin1(look.role)));
    EXPECT_EQ(row.detail->styleSheet(), color_text("ink_3"));
}

TEST_F(StartupTest, SplashRowsEndDoneAfterACleanRun)
{
    // The two entries written here come back as material_count and as the detail of row 3.
    write_manifest(2);
    SplashScreen splash;
    // An assertion and not an expectation, because the lines below index the rows directly.
    ASSERT_EQ(splash.rows().size(), 7u);
    EXPECT_EQ(splash.rows()[3].title->text(), QStringLiteral("Syncing material catalog"));
    for (int i = 0; i < 7; ++i)
        expect_look(splash, i, PENDING);

    // run_init returns once the run is over, so the rows can be read at once without waiting for
    // events.
    const qor::ui::InitResult result = splash.run_init();
    EXPECT_TRUE(result.has_entries);
    EXPECT_EQ(result.material_count, 2);
    for (int i = 0; i < 7; ++i)
        expect_look(splash, i, DONE);
    EXPECT_EQ(splash.rows()[3].detail->text(), QStringLiteral("2 materials"));
    EXPECT_EQ(splash.done_count(), 7);
    EXPECT_DOUBLE_EQ(splash.band()->progress(), 1.0);
    EXPECT_EQ(splash.status_label()->text(), QStringLiteral("Ready"));
}

TEST_F(StartupTest, SplashShowsWhereAnEarlyEndStopped)
{
    StartupDeps update;
    update.check_update = [](const std::string&, const ProgressFn&) {
        return std::optional<Decision>(Decision{"restart", "2.4.0"});
    };
    StartupDeps settings_fail;
    settings_fail.settings = []() -> qor::core::UserConfig& { throw std::runtime_error("config unreadable"); };
    // ended counts the rows that finished, whether done or failed. The settings failure has row 0
    // done and row 1 failed, which gives 2, so rows 2 to 6 must still be pending.
    const struct {
        const char* name;
        StartupDeps deps;
        int ended;
        const char* status;
    } cases[] = {{"update", update, 1, "Restarting into the new version\u2026"},
                 {"settings failure", settings_fail, 2, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SplashScreen splash;
        splash.run_init(c.deps);
        expect_look(splash, 0, DONE);
        if (c.ended == 2) {
            expect_look(splash, 1, FAILED);
            EXPECT_EQ(splash.rows()[1].detail->text(), QStringLiteral("config unreadable"));
        } else {
            EXPECT_EQ(splash.rows()[0].detail->text(), QStringLiteral("installing 2.4.0"));
        }
        for (int i = c.ended; i < 7; ++i)
            expect_look(splash, i, PENDING);
        // A failed step moves the band as a done one does: the settings failure leaves it at 2/7,
        // the update at 1/7.
        EXPECT_DOUBLE_EQ(splash.band()->progress(), c.ended / 7.0);
        EXPECT_EQ(splash.status_label()->text(), QString::fromUtf8(c.status));
    }
}

TEST_F(StartupTest, SplashRowSlotsIgnoreIndicesOutsideTheRowsButStillCountEndedSteps)
{
    SplashScreen splash;
    // Ending the step first leaves a detail to clear and a count of 1, which making the row active
    // again does not take back.
    splash.set_step_done(2, QStringLiteral("old detail"));
    splash.set_step_active(2);
    expect_look(splash, 2, ACTIVE);
    EXPECT_EQ(splash.rows()[2].detail->text(), QString());  // activating clears the detail

    // 7 is one past the last row and -1 lies before the first. Each failed call adds to the count
    // without touching a row, so 1 + 2 gives the 3 expected below.
    for (int index : {7, -1}) {
        splash.set_step_active(index);
        splash.set_step_failed(index, QStringLiteral("x"));
    }
    expect_look(splash, 2, ACTIVE);
    for (int i : {0, 1, 3, 4, 5, 6})
        expect_look(splash, i, PENDING);
    EXPECT_EQ(splash.done_count(), 3);
    EXPECT_DOUBLE_EQ(splash.band()->progress(), 3 / 7.0);

    // Six more ended steps make 9, more than there are rows; 9/7 would overrun the band, which
    // stays at 1.0.
    for (int i = 0; i < 6; ++i)
        splash.set_step_done(i);
    EXPECT_EQ(splash.done_count(), 9);
    EXPECT_DOUBLE_EQ(splash.band()->progress(), 1.0);
}

TEST_F(StartupTest, SplashHeaderIconIsOptional)
{
    {
        // The inner scope destroys this splash before the assets folder is changed for the next
        // one.
        SplashScreen splash;
        const QPixmap icon = splash.icon_label()->pixmap();
        ASSERT_FALSE(icon.isNull());
        // Measured in device-independent pixels, so the check also holds on a scaled display.
        EXPECT_EQ(icon.deviceIndependentSize().toSize(), QSize(26, 26));
    }
    qor::ui::set_assets_dir(home / "no-assets");
    SplashScreen splash;
    EXPECT_TRUE(splash.icon_label()->pixmap().isNull());
}

TEST_F(StartupTest, SplashStopsWaitingWhenTheWorkerEndsWithoutARecord)
{
    StartupDeps deps;
    // An int is not a std::exception, so a handler for that type does not catch it and there is no
    // message to report.
    deps.settings = []() -> qor::core::UserConfig& { throw 42; };
    SplashScreen splash;
    QElapsedTimer timer;
    timer.start();
    const qor::ui::InitResult result = splash.run_init(deps);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(result.has_entries);
    EXPECT_FALSE(result.db);
    EXPECT_FALSE(splash.worker()->isRunning());
}

}  // namespace
