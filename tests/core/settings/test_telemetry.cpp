/*
 * Checks the three identity headers built from the user settings, and their fixed order. The
 * client id comes from the settings store, is created on first use, and becomes "unknown" when it
 * is unfit or the store cannot be opened, so building headers does not throw.
 */
#include <string>

#include <gtest/gtest.h>

#include "qor/core/settings/telemetry.h"
#include "tests/core/settings/user_config_fixture.h"

using namespace qor::core;

TEST_F(UserConfigTest, IdentityHeadersCarryTheClientIdVersionAndPlatform)
{
    Headers first = get_headers();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].first, "X-QOR-Client-ID");
    EXPECT_EQ(first[0].second.size(), 36u);
    EXPECT_EQ(stored()["client_id"], first[0].second);  // made and saved by the first call
    EXPECT_EQ(first[1], (std::pair<std::string, std::string>{"X-QOR-Version", "2.3.0"}));
    EXPECT_EQ(first[2], (std::pair<std::string, std::string>{"X-QOR-Platform", "linux"}));

    // The list is returned by value: a header appended by the caller does not leak into later
    // calls.
    first.emplace_back("X-Extra", "1");
    EXPECT_EQ(get_headers().size(), 3u);
    EXPECT_EQ(get_headers()[0], first[0]);
}

TEST_F(UserConfigTest, UnfitClientIdsAreSentAsUnknown)
{
    // The JSON escapes turn into real control characters once parsed. A line break inside a value
    // would start a header of its own.
    const char* cases[] = {
        R"({"client_id": 42})",
        R"({"client_id": ["a"]})",
        R"({"client_id": "abc\r\nX-Evil: 1"})",
        R"({"client_id": "tab\there"})",
        R"({"client_id": "del\u007f"})",
    };
    for (const char* content : cases) {
        write_config(content);
        // The settings are cached after the first read, so the cache is dropped to pick up the
        // rewritten file.
        reset_user_config_for_tests();
        EXPECT_EQ(get_headers()[0].second, "unknown") << content;
    }
    write_config(R"({"client_id": "hand-made id"})");
    reset_user_config_for_tests();
    EXPECT_EQ(get_headers()[0].second, "hand-made id");
}

TEST_F(UserConfigTest, HeadersSurviveASettingsStoreThatCannotBeMade)
{
    qor::test::write_file(home / "cfg", "a file where the folder should be");
    const Headers headers = get_headers();
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].second, "unknown");
    EXPECT_EQ(headers[2].second, "linux");
}
