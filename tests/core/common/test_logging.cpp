/*
 * Runs the logging set-up against real files in a temporary folder: what install() opens, what
 * close() ends, and what an install() that fails leaves behind. The fixture saves the process-wide
 * Qt message handler before each test and puts it back afterwards, because the handler is shared
 * by every test in the process.
 */
#include <regex>

#include <gtest/gtest.h>

#include "qor/core/common/logging.h"
#include "tests/support/temp_dir.h"

QOR_LOGGER("qor.test.logging")

namespace {

namespace logging = qor::core::logging;

// Puts the process's message handler back as it was before the test installed its own.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt hands back the current handler only when another is installed, so null goes in for a
        // moment and the saved one is set again at once.
        m_previous = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(m_previous);
    }
    void TearDown() override
    {
        logging::close();
        qInstallMessageHandler(m_previous);
    }

    qor::test::TempDir tmp;

private:
    QtMessageHandler m_previous = nullptr;
};

TEST_F(LoggingTest, LinesAreAppendedToTheFileUntilItIsClosed)
{
    const auto file = tmp / "state/qor/log/qor.log";
    qor::test::write_file(file, "earlier run\n");
    ASSERT_FALSE(logging::install(file));
    qCInfo(lc, "Synced %d materials", 12);
    qCWarning(lc, "Caf\u00e9 %s", "missing");
    logging::close();
    qCInfo(lc, "after closing");

    const std::string text = qor::test::read_file(file);
    EXPECT_TRUE(std::regex_match(text, std::regex("earlier run\n"
                                                  "\\d\\d:\\d\\d:\\d\\d \\[qor\\.test\\.logging\\] INFO: Synced 12 materials\n"
                                                  "\\d\\d:\\d\\d:\\d\\d \\[qor\\.test\\.logging\\] WARNING: Caf\u00e9 missing\n")))
        << text;
}

TEST_F(LoggingTest, AFileThatCannotBeOpenedIsReportedAndLeavesStandardErrorOnly)
{
    // A plain file named qor makes qor/log impossible to create, so install() has to return an
    // error instead of opening the log.
    qor::test::write_file(tmp / "state/qor", "a file where the log folder belongs");
    const std::error_code ec = logging::install(tmp / "state/qor/log/qor.log");
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
    qCInfo(lc, "still written to standard error");
    EXPECT_EQ(qor::test::read_file(tmp / "state/qor"), "a file where the log folder belongs");
    // A later start with a usable folder opens its file.
    ASSERT_FALSE(logging::install(tmp / "elsewhere/qor.log"));
    qCInfo(lc, "now in the file");
    EXPECT_NE(qor::test::read_file(tmp / "elsewhere/qor.log").find("now in the file"), std::string::npos);
}

}  // namespace
