#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>

#include "tests/support/temp_dir.h"

namespace {

// The built program, started as a user would start it.
TEST(Process, ALogFolderThatCannotBeMadeEndsTheStartWithStatusOne)
{
    qor::test::TempDir home;
    qor::test::write_file(home / "state/qor", "a file where the log folder belongs");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString((home / "state").string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "cfg").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((home / "cache").string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QOR_LOOPBACK_ONLY"), QStringLiteral("1"));

    QProcess program;
    program.setProcessEnvironment(env);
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

}  // namespace
