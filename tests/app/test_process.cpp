#include <filesystem>

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include "tests/support/temp_dir.h"

namespace {

// The environment of a user whose home is `home`, as the program sees it.
QProcessEnvironment private_home(const qor::test::TempDir& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString((home / "state").string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "cfg").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((home / "cache").string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QOR_LOOPBACK_ONLY"), QStringLiteral("1"));
    return env;
}

// The built program, started as a user would start it.
TEST(Process, ALogFolderThatCannotBeMadeEndsTheStartWithStatusOne)
{
    qor::test::TempDir home;
    qor::test::write_file(home / "state/qor", "a file where the log folder belongs");

    QProcess program;
    program.setProcessEnvironment(private_home(home));
    program.start(QStringLiteral(QOR_BINARY_DIR "/qorvane"), {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(errors.contains(QStringLiteral("Cannot open the log file ") +
                                QString::fromStdString((home / "state/qor/log/qor.log").string())))
        << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    // Nothing else was started: no settings were read or written.
    EXPECT_FALSE(std::filesystem::exists(home / "cfg"));
}

// SIGTERM, as the desktop session sends it when it ends, closes the running program as its close
// button does: the closing steps run, the catalogue is closed (no write-ahead log stays beside
// it), the one-copy lock is let go, and the status is 0. Runs ended so, one after another, leave
// nothing behind.
TEST(Process, SigtermClosesTheProgramAsItsCloseButtonDoes)
{
    qor::test::TempDir home;
    qor::test::write_file(home / "cfg/qor/config.json",
                          R"({"server_port": 0, "tos_version_accepted": "4", "welcome_shown": true})");
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        QProcess program;
        program.setProcessEnvironment(private_home(home));
        QString errors;
        QObject::connect(&program, &QProcess::readyReadStandardError,
                         [&] { errors += QString::fromUtf8(program.readAllStandardError()); });
        program.start(QStringLiteral(QOR_BINARY_DIR "/qorvane"), {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return errors.contains(QStringLiteral("Bridge server started")); }, 30000))
            << errors.toStdString();
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(30000));
        errors += QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(errors.contains(QStringLiteral("SIGTERM received: closing as the window's close button does")))
            << errors.toStdString();
        EXPECT_TRUE(errors.contains(QStringLiteral("Bridge server stopped"))) << errors.toStdString();
        EXPECT_TRUE(std::filesystem::exists(home / "data/qor/library.db"));
        EXPECT_FALSE(std::filesystem::exists(home / "data/qor/library.db-wal"));
        EXPECT_FALSE(std::filesystem::exists(home / "data/qor/qorvane.lock"));
    }
}

}  // namespace
