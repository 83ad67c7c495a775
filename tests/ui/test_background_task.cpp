/*
 * Checks that BackgroundTask logs a failure that no caller receives, and stays quiet when a
 * handler takes the result or the error. A table picks what the work throws, what the handler
 * throws and whether a failed handler exists. Each case starts one task and turns the event loop
 * until the log line or the handler call shows up.
 */
#include "qor/ui/widgets/background_task.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using qor::ui::BackgroundTask;

enum class Throws { nothing, exception, other };

// Returns normally for Throws::nothing, so the work goes on to return 7. The int thrown for other
// covers failures that carry no what() text.
void throw_as(Throws kind, const char* what)
{
    if (kind == Throws::exception)
        throw std::runtime_error(what);
    if (kind == Throws::other)
        throw 42;
}

TEST(BackgroundTask, LogsWhatNoCallerReceives)
{
    const struct {
        const char* name;
        Throws work;
        bool with_failed;
        Throws handler;
        std::string logged;  // empty: nothing is logged
    } cases[] = {
        {"done throws", Throws::nothing, true, Throws::exception,
         "Background task qor-test-task: its result handler failed: grid gone"},
        {"done throws a non-exception", Throws::nothing, true, Throws::other,
         "Background task qor-test-task: its result handler failed: unknown error"},
        {"failed throws", Throws::exception, true, Throws::exception,
         "Background task qor-test-task: its result handler failed: grid gone"},
        {"work fails without a failed handler", Throws::exception, false, Throws::nothing,
         "Background task qor-test-task: its work failed: disk said no"},
        {"failed receives the failure", Throws::exception, true, Throws::nothing, ""},
        {"done receives the result", Throws::nothing, true, Throws::nothing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QObject receiver;
        qor::test::LogCapture log;
        // Shared with the handlers by value, so the flag lives as long as a handler that may still
        // set it.
        auto handled = std::make_shared<bool>(false);
        std::function<void(const QString&)> failed;
        // Without a failed handler the function stays empty, and that empty function is what start
        // receives.
        if (c.with_failed) {
            failed = [handled, kind = c.handler](const QString& error) {
                EXPECT_EQ(error, QStringLiteral("disk said no"));
                *handled = true;
                throw_as(kind, "grid gone");
            };
        }
        auto task = BackgroundTask::start<int>(
            &receiver, "qor-test-task",
            [kind = c.work](const std::atomic<bool>&) {
                throw_as(kind, "disk said no");
                return 7;
            },
            [handled, kind = c.handler](int result) {
                EXPECT_EQ(result, 7);
                *handled = true;
                throw_as(kind, "grid gone");
            },
            failed);
        // A quiet case has no log line to wait for, so it waits for the handler and then looks at
        // the log.
        if (c.logged.empty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return *handled; }, 5000));
            EXPECT_FALSE(log.contains("Background task"));
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return log.contains(c.logged); }, 5000));
        }
        // The task must have stopped before this pass ends, since receiver and the log capture are
        // destroyed with it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !task->running(); }, 5000));
    }
}

}  // namespace
