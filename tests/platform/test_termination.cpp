#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "qor/platform/termination.h"

using qor::platform::TerminationSignals;

namespace {

void marker_handler(int) {}

// The handler a signal has now.
void (*handler_of(int signal))(int)
{
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

void set_handler(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

// Each signal, raised on this thread or sent to the process from another one, reaches the event
// loop of the object's thread as one request, in the order they came; the process goes on.
TEST(TerminationSignals, EachSignalReachesTheEventLoopOnceInOrder)
{
    TerminationSignals termination;
    EXPECT_EQ(termination.handled(), (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    QSignalSpy spy(&termination, &TerminationSignals::requested);

    std::raise(SIGTERM);
    std::raise(SIGHUP);
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();
    ASSERT_TRUE(spy.wait(5000));
    while (spy.size() < 3 && spy.wait(5000)) {
    }
    ASSERT_EQ(spy.size(), 3);
    EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(spy.at(1).at(0).toInt(), SIGHUP);
    EXPECT_EQ(spy.at(2).at(0).toInt(), SIGINT);
    EXPECT_EQ(TerminationSignals::name(SIGHUP), QStringLiteral("SIGHUP"));
}

// A signal the program was started ignoring stays ignored; when the object goes, every signal has
// the handling it had before, and another object can take the signals over.
TEST(TerminationSignals, LeavesIgnoredSignalsAloneAndGivesTheHandlingBack)
{
    set_handler(SIGTERM, &marker_handler);
    set_handler(SIGHUP, SIG_IGN);
    {
        TerminationSignals termination;
        EXPECT_EQ(termination.handled(), (std::vector<int>{SIGTERM, SIGINT}));
        EXPECT_NE(handler_of(SIGTERM), &marker_handler);
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        EXPECT_THROW(TerminationSignals second, std::logic_error);

        QSignalSpy spy(&termination, &TerminationSignals::requested);
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        ASSERT_TRUE(spy.wait(5000));
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
    }
    EXPECT_EQ(handler_of(SIGTERM), &marker_handler);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    {
        TerminationSignals again;
        EXPECT_EQ(again.handled(), (std::vector<int>{SIGTERM, SIGINT}));
    }
    set_handler(SIGTERM, SIG_DFL);
    set_handler(SIGHUP, SIG_DFL);
}
