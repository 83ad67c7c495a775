/*
 * Starts real shell processes through the launcher and judges them by what they leave behind in a
 * temporary folder. The scripts copy their own /proc entries to files, and the tests wait for
 * those files and compare session ids, open descriptors, working folder and arguments. The last
 * test covers starts that must fail in the calling process.
 */
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qor/platform/launcher.h"
#include "tests/support/temp_dir.h"

using qor::platform::LaunchRequest;
using qor::platform::PosixLauncher;
namespace fs = std::filesystem;

namespace {

// Polls 500 times, 10 ms apart, so it gives up after about 5 seconds and returns an empty string.
// Seeing the file is taken as proof that it is complete, so scripts must write elsewhere and
// rename.
std::string wait_for(const fs::path& file)
{
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(file))
            return qor::test::read_file(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Field 6 of /proc/<pid>/stat: the session id.
long session_of(const std::string& stat)
{
    // The command name in parentheses may itself hold spaces or brackets, so counting starts after
    // the last one. In "42 (sh) S 1 42 42" it is at index 6, and reading begins at index 8 with
    // the state.
    const auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    return session;
}

}  // namespace

TEST(Launcher, DetachedStartRunsInItsOwnSessionWithoutOurHandles)
{
    qor::test::TempDir dir;
    // A descriptor without close-on-exec must not reach the child.
    const int leaked = open((dir / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 0);

    // $$ is the shell's own pid, so stat describes the shell and not cat. "sh" fills $0, which
    // makes "--after-update" $1. The file done comes last, when the other four are in place.
    const std::string script =
        "pwd > out.tmp; cat /proc/$$/stat > stat.tmp; ls -l /proc/$$/fd/ > fds.tmp; printf '%s' \"$1\" > arg.tmp;"
        " mv out.tmp out; mv stat.tmp stat; mv fds.tmp fds; mv arg.tmp arg; touch done";
    const long pid = PosixLauncher().start_detached(
        LaunchRequest{"/bin/sh", {"-c", script, "sh", "--after-update"}, dir.path()});
    close(leaked);
    ASSERT_GT(pid, 0);

    wait_for(dir / "done");
    ASSERT_TRUE(fs::exists(dir / "done"));
    EXPECT_EQ(qor::test::read_file(dir / "out"), fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(qor::test::read_file(dir / "arg"), "--after-update");
    // A session id equal to the returned pid means that the started shell leads a new session.
    EXPECT_EQ(session_of(qor::test::read_file(dir / "stat")), pid);
    const std::string fds = qor::test::read_file(dir / "fds");
    EXPECT_EQ(fds.find("leak"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;
}

TEST(Launcher, ChildStartStaysInOurSession)
{
    qor::test::TempDir dir;
    // The bare name "sh" has to be found through the search path.
    PosixLauncher().start_child(LaunchRequest{"sh", {"-c", "cat /proc/$$/stat > stat.tmp; mv stat.tmp stat"}, dir.path()});
    const std::string stat = wait_for(dir / "stat");
    ASSERT_FALSE(stat.empty());
    EXPECT_EQ(session_of(stat), getsid(0));
}

TEST(Launcher, FailuresToStartThrow)
{
    qor::test::TempDir dir;
    PosixLauncher launcher;
    EXPECT_THROW(launcher.start_detached(LaunchRequest{dir / "missing", {}, {}}), std::system_error);
    // The command itself would succeed, so only the working folder can cause the error.
    EXPECT_THROW(launcher.start_child(LaunchRequest{"/bin/sh", {"-c", "true"}, dir / "no-such-folder"}),
                 std::system_error);
    qor::test::write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_THROW(launcher.start_child(LaunchRequest{dir / "not-executable", {}, {}}), std::system_error);
}
