/*
 * Tests the settings store against real files under the fixture's home folder. A setter changes
 * the map in memory and saves it to config.json, and a successful save also refreshes
 * config.last-good.json, which is read when config.json is unreadable. get_user_config() hands out
 * one shared instance, while constructing UserConfig on the same folder reads the disk afresh,
 * which lets a test tell memory from file. Failures are provoked by putting a folder where a file
 * must go, or a file where a folder must go, and are observed through return values and captured
 * log lines.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/build_config.h"
#include "qor/core/common/json_text.h"
#include "qor/core/common/timestamps.h"
#include "qor/core/settings/user_config.h"
#include "tests/core/settings/user_config_fixture.h"
#include "tests/support/fake_drives.h"
#include "tests/support/log_capture.h"

using namespace qor::core;
namespace fs = std::filesystem;

namespace {

// Returns keys in the object's own order. The expected lists are not alphabetical, so the
// comparisons also prove that Json keeps insertion order.
std::vector<std::string> keys_of(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// The keys of a complete default file, in the order they are written. icon_scale is not among
// them: its getter supplies 1 when the key is absent.
const std::vector<std::string> DEFAULT_KEYS = {
    "library_path", "window_geometry", "recent_libraries", "favorites", "recent_shaders", "theme",
    "ai_settings", "cache_max_gb", "default_resolution", "default_format", "server_port", "tos_accepted",
    "tos_version_accepted", "client_id", "welcome_shown", "last_catalog_sync", "tarnwick", "ue5",
};

std::vector<fs::path> corrupt_files(const fs::path& dir)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("config.corrupt-", 0) == 0)
            found.push_back(entry.path());
    return found;
}

}  // namespace

TEST_F(UserConfigTest, NoFileRunsOnDefaultsUntilTheFirstChange)
{
    UserConfig& settings = get_user_config();
    // Repeated calls return the same object, so references held by callers stay current.
    EXPECT_EQ(&settings, &get_user_config());
    EXPECT_EQ(settings.config_file(), config_file());
    EXPECT_TRUE(fs::is_directory(config_dir()));
    EXPECT_FALSE(fs::exists(config_file()));

    EXPECT_EQ(keys_of(settings.config()), DEFAULT_KEYS);
    EXPECT_EQ(settings.get_theme(), "dark");
    EXPECT_EQ(settings.get_default_resolution(), "2K");
    EXPECT_EQ(settings.get_default_format(), "JPG");
    EXPECT_EQ(settings.get_server_port(), 9876);
    EXPECT_EQ(settings.get_cache_max_gb(), 10.0);
    EXPECT_EQ(settings.get_icon_scale(), 1);
    EXPECT_FALSE(settings.is_tos_accepted());
    EXPECT_EQ(settings.get_tos_version_accepted(), "");
    EXPECT_FALSE(settings.get_window_geometry());
    EXPECT_EQ(settings.get_last_catalog_sync(), "");
    EXPECT_EQ(settings.get_library_dir(), default_library());
    // Checked again after the getters: reading a default must not create the file.
    EXPECT_FALSE(fs::exists(config_file()));

    // The first change writes every key, indented by 4, ASCII only, no final newline.
    settings.set_theme("l\xc3\xa9ger");
    const std::string expected =
        "{\n    \"library_path\": null,\n    \"window_geometry\": null,\n    \"recent_libraries\": [],\n"
        "    \"favorites\": [],\n    \"recent_shaders\": [],\n    \"theme\": \"l\\u00e9ger\",\n"
        "    \"ai_settings\": {},\n    \"cache_max_gb\": 10.0,\n    \"default_resolution\": \"2K\",\n"
        "    \"default_format\": \"JPG\",\n    \"server_port\": 9876,\n    \"tos_accepted\": false,\n"
        "    \"tos_version_accepted\": \"\",\n    \"client_id\": null,\n    \"welcome_shown\": false,\n"
        "    \"last_catalog_sync\": null,\n    \"tarnwick\": {\n        \"base_url\": \""
        + std::string(qor::build::MAKER_API_BASE)
        + "\",\n        \"enabled\": true\n    },\n    \"ue5\": {\n"
          "        \"parent_material\": \"/Game/Materials/M_PBR_Master\",\n        \"import_path\": \"/Game/QOR\",\n"
          "        \"parameter_names\": {\n            \"diffuse\": \"Base Color\",\n"
          "            \"roughness\": \"Roughness\",\n            \"metalness\": \"Metallic\",\n"
          "            \"normal\": \"Normal\",\n            \"displacement\": \"Height\"\n        }\n    }\n}";
    EXPECT_EQ(qor::test::read_file(config_file()), expected);
    // Readable by its owner only: it may hold the maker service's key.
    EXPECT_EQ(fs::status(config_file()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(UserConfigTest, UnreadableFileIsMovedAsideAndDefaultsUsed)
{
    // Covers broken JSON, a byte order mark, valid JSON that is not an object, invalid UTF-8 and
    // NaN. Each counts as unreadable as a whole, with no attempt to keep the part that parsed.
    const std::string cases[] = {
        "", "{\"theme\": ", "\xef\xbb\xbf{}", "3", "null", "[]", "{\"theme\": \"\xff\"}", "{\"a\": NaN}",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        // The folder is emptied for each case, so exactly one moved file can be expected below.
        fs::remove_all(config_dir());
        write_config(content);

        qor::test::LogCapture log;
        UserConfig settings(config_dir());
        EXPECT_EQ(settings.config(), UserConfig::default_config());
        // One message tells why loading failed and one where the file went.
        EXPECT_EQ(log.messages(QtCriticalMsg).size(), 2u);
        EXPECT_TRUE(log.contains("Failed to load config: "));
        EXPECT_TRUE(log.contains("Moved the unreadable config to " + config_dir().string() + "/config.corrupt-"));

        EXPECT_FALSE(fs::exists(config_file()));
        const auto moved = corrupt_files(config_dir());
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(std::regex_match(moved[0].filename().string(), std::regex("config\\.corrupt-[0-9]+\\.json")));
        // The user's bytes are kept unchanged under the new name, so they can still be repaired by
        // hand.
        EXPECT_EQ(qor::test::read_file(moved[0]), content);

        // The first change after the fallback writes a complete file again, not just the changed
        // key.
        settings.set_welcome_shown();
        EXPECT_EQ(keys_of(stored()), DEFAULT_KEYS);
    }
}

// Settings lost to an unreadable config.json come back whole from the last good copy beside
// it; the copy is never read while config.json reads, nor at a first start (no config.json).
TEST_F(UserConfigTest, TheLastGoodCopyBringsTheSettingsBackOnlyWhenTheFileCannotBeRead)
{
    // State of the copy when the second instance starts: as the saves left it, overwritten with
    // garbage, or removed.
    enum class Copy { Kept, Unreadable, Missing };
    const struct {
        const char* name;
        std::optional<std::string> config;  // none: config.json missing
        Copy copy;
        bool unreadable;
        bool restored;
    } cases[] = {
        {"config.json unreadable", "GARBAGE{", Copy::Kept, true, true},
        {"config.json empty", "", Copy::Kept, true, true},
        {"the copy unreadable too", "GARBAGE{", Copy::Unreadable, true, false},
        {"no copy", "[1]", Copy::Missing, true, false},
        {"config.json missing: a first start", std::nullopt, Copy::Kept, false, false},
        {"config.json read: the copy is not", R"({"theme": "dark"})", Copy::Kept, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_dir());
        Json saved;
        std::string saved_text;
        {
            // The inner scope ends this instance before its files are tampered with, so the later
            // one can know the settings from disk alone.
            UserConfig settings(config_dir());
            settings.set_library_dir((home / "usb/Library").string());
            settings.set_theme("light");
            settings.add_favorite("Wood001");
            settings.set_tarnwick_settings(Json{{"enabled", true}, {"secret", "s3cret"}});
            settings.set_tos_version_accepted("4");
            saved = settings.config();
            saved_text = qor::test::read_file(config_file());
        }
        const fs::path copy = config_dir() / "config.last-good.json";
        ASSERT_TRUE(fs::exists(copy));
        if (c.config)
            write_config(*c.config);
        else
            fs::remove(config_file());
        if (c.copy == Copy::Unreadable)
            qor::test::write_file(copy, "GARBAGE{");
        else if (c.copy == Copy::Missing)
            fs::remove(copy);
        // Remembered so the end of the loop can prove that merely starting up did not touch the
        // copy.
        const std::string copy_before = c.copy == Copy::Missing ? "" : qor::test::read_file(copy);

        qor::test::LogCapture log;
        UserConfig settings(config_dir());
        EXPECT_EQ(settings.last_good_file(), copy);
        // An assertion that stops the test, because the next lines dereference the optional.
        ASSERT_EQ(settings.unreadable().has_value(), c.unreadable);
        if (c.unreadable)
            EXPECT_EQ(settings.unreadable()->from_last_good, c.restored);
        if (c.restored) {
            EXPECT_EQ(settings.config(), saved);
            EXPECT_EQ(settings.get_library_dir(), home / "usb/Library");
            EXPECT_TRUE(log.contains("Took the settings from their last good copy " + copy.string()));
            // Written again at once, so the next start reads them from config.json.
            EXPECT_EQ(qor::test::read_file(config_file()), saved_text);
            // Recovery still moves the bad file aside with its original bytes; restoring settings
            // does not discard the evidence.
            ASSERT_EQ(corrupt_files(config_dir()).size(), 1u);
            EXPECT_EQ(qor::test::read_file(corrupt_files(config_dir())[0]), *c.config);
        } else if (c.config && !c.unreadable) {
            EXPECT_EQ(settings.get_theme(), "dark");
            // The copy holds a library path and the readable file does not. Null here proves that
            // nothing from the copy was mixed into a file that could be read.
            EXPECT_TRUE(settings.value("library_path").is_null());
        } else {
            EXPECT_EQ(settings.config(), UserConfig::default_config());
            EXPECT_FALSE(fs::exists(config_file()));  // nothing written until the first change
        }
        if (c.copy == Copy::Unreadable)
            EXPECT_TRUE(log.contains("Failed to load the last good copy of the settings: "));
        // Only a save replaces the copy.
        if (!c.restored)
            EXPECT_EQ(c.copy == Copy::Missing ? "" : qor::test::read_file(copy), copy_before);
    }
}

// Each successful save writes the copy with the same bytes as config.json and exactly its
// permissions (it holds the maker service's key too); a failed save leaves the copy alone, and
// a copy that cannot be written fails no save.
TEST_F(UserConfigTest, TheLastGoodCopyFollowsEachSaveAsProtectedAsTheSettingsFile)
{
    UserConfig& settings = get_user_config();
    const fs::path copy = settings.last_good_file();
    // Masks the result down to the permission bits, so it compares directly with octal values.
    const auto mode = [](const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; };
    EXPECT_FALSE(fs::exists(copy));
    settings.set_tarnwick_settings(Json{{"enabled", true}, {"secret", "s3cret"}});
    EXPECT_EQ(qor::test::read_file(copy), qor::test::read_file(config_file()));
    EXPECT_EQ(mode(copy), fs::perms(0600));

    // A copy left readable by others is closed before the key is written into it again; one
    // stricter or looser by the user's own choice of config.json's permissions follows it.
    fs::permissions(copy, fs::perms(0644));
    settings.set_theme("light");
    EXPECT_EQ(mode(copy), fs::perms(0600));
    // With config.json at owner-read only, the save must still go through: had it failed, the copy
    // would have kept 0600 from the step before.
    fs::permissions(config_file(), fs::perms(0400));
    settings.set_theme("dark");
    EXPECT_EQ(mode(copy), fs::perms(0400));
    EXPECT_EQ(qor::test::read_file(copy), qor::test::read_file(config_file()));
    fs::permissions(config_file(), fs::perms(0600));

    const std::string before = qor::test::read_file(copy);
    // The real file is parked under another name and a non-empty folder takes its place, so the
    // save cannot put a file there. The copy must then keep the last state that was truly saved.
    fs::rename(config_file(), home / "aside.json");
    fs::create_directories(config_file() / "blocker");
    settings.set_theme("light");
    EXPECT_EQ(qor::test::read_file(copy), before);
    fs::remove_all(config_file());
    fs::rename(home / "aside.json", config_file());

    fs::remove(copy);
    // The same obstacle on the copy's side. save_config() still returns true, because its result
    // speaks for config.json alone.
    fs::create_directories(copy / "blocker");
    qor::test::LogCapture log;
    EXPECT_TRUE(settings.save_config());
    EXPECT_TRUE(log.contains("Failed to save the last good copy of the settings: "));
    // "light" was set while saving was blocked. It stayed in memory, and this save is the first to
    // bring it to the file.
    EXPECT_EQ(stored()["theme"], "light");
}

TEST_F(UserConfigTest, StoredValuesReplaceDefaultsUncheckedAndUnknownKeysSurvive)
{
    // Holds an unknown key, a list replaced by a number, and a ue5 block with one of its keys, so
    // each kind of mismatch is met in one load.
    write_config(R"({"extra": {"x": [1, 2]}, "theme": "light", "favorites": 5, "ue5": {"import_path": "/Game/X"}})");
    qor::test::LogCapture log;
    UserConfig& settings = get_user_config();
    EXPECT_TRUE(log.contains("Loaded user config from: " + config_file().string()));

    EXPECT_EQ(settings.get_theme(), "light");
    EXPECT_EQ(settings.value("favorites"), Json(5));  // accepted as stored
    // value() shows the raw 5, while the typed getter answers with an empty list for anything that
    // is not one.
    EXPECT_TRUE(settings.get_favorites().empty());
    // A stored block replaces the default block whole at load. The missing inner keys are filled
    // in when get_ue5_settings() reads it, not in the map.
    EXPECT_EQ(settings.value("ue5"), Json::parse(R"({"import_path": "/Game/X"})"));
    EXPECT_EQ(settings.get_ue5_settings()["parameter_names"]["normal"], "Normal");

    settings.set_default_format("PNG");
    // Defaults come first in their usual order and unknown keys follow, even though "extra" stood
    // first in the file read.
    auto expected_keys = DEFAULT_KEYS;
    expected_keys.push_back("extra");
    EXPECT_EQ(keys_of(stored()), expected_keys);
    EXPECT_EQ(stored()["extra"], Json::parse(R"({"x": [1, 2]})"));
    EXPECT_EQ(stored()["theme"], "light");

    // A change to a wrong-typed list starts it afresh.
    EXPECT_TRUE(settings.add_favorite("Wood001"));
    EXPECT_EQ(settings.get_favorites(), std::vector<std::string>{"Wood001"});
}

TEST_F(UserConfigTest, FailedSaveKeepsTheChangeInMemory)
{
    UserConfig& settings = get_user_config();
    fs::create_directories(config_file() / "blocker");  // a folder where the file should go
    qor::test::LogCapture log;
    settings.set_theme("light");
    EXPECT_TRUE(log.contains("Failed to save config: "));
    EXPECT_EQ(settings.get_theme(), "light");
    // Setters report a failed save through the log, save_config() through its result as well. Once
    // the obstacle is gone, a plain save writes the change held in memory.
    EXPECT_FALSE(settings.save_config());

    fs::remove_all(config_file());
    EXPECT_TRUE(settings.save_config());
    EXPECT_EQ(stored()["theme"], "light");
}

// The library folder stored only once the settings file takes it: a save that fails leaves the
// folder in force as the file names it, and a later save writes no choice that never was.
TEST_F(UserConfigTest, TheLibraryFolderIsStoredOnlyWhenTheFileTakesIt)
{
    UserConfig& settings = get_user_config();
    const fs::path chosen = home / "chosen";
    const fs::path other = home / "other";
    settings.set_library_dir(chosen.string());
    // The setter above has already saved a file, and a folder of that name cannot be made until it
    // is removed.
    fs::remove(config_file());
    fs::create_directories(config_file() / "blocker");
    qor::test::LogCapture log;
    EXPECT_FALSE(settings.store_library_dir(other.string()));
    EXPECT_TRUE(log.contains("Failed to save config: "));
    EXPECT_EQ(settings.get_library_dir(), chosen);

    fs::remove_all(config_file());
    // Any setter saves the whole map, so this would write the refused folder had it been left in
    // memory. The file naming the old one proves it was taken back.
    settings.set_theme("light");
    EXPECT_EQ(stored()["library_path"], chosen.string());
    // With the path clear, the same call succeeds and changes both memory and file.
    EXPECT_TRUE(settings.store_library_dir(other.string()));
    EXPECT_EQ(settings.get_library_dir(), other);
    EXPECT_EQ(stored()["library_path"], other.string());
    EXPECT_EQ(stored()["theme"], "light");
}

// A value that cannot be written (a number that is not finite) is refused with a warning and
// never enters the map, so it cannot stop every later save.
TEST_F(UserConfigTest, UnwritableValuesAreRefusedAndLaterSavesGoOn)
{
    UserConfig& settings = get_user_config();
    qor::test::LogCapture log;
    // JSON has no form for infinity or NaN, so one such value in the map would make each later
    // save fail.
    settings.set_cache_max_gb(std::numeric_limits<double>::infinity());
    settings.set_cache_max_gb(std::numeric_limits<double>::quiet_NaN());
    settings.set_ai_settings(Json{{"timeout", -std::numeric_limits<double>::infinity()}});
    // The infinity sits inside a nested array. The whole block is refused for it, so "enabled" is
    // not applied on its own either.
    settings.set_tarnwick_settings(Json{{"enabled", true}, {"nested", {1.0, std::numeric_limits<double>::infinity()}}});
    settings.set_ue5_settings(Json{{"scale", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_TRUE(log.contains("Refusing to store cache_max_gb"));
    EXPECT_TRUE(log.contains("Refusing to store ue5"));
    EXPECT_FALSE(log.contains("Failed to save config"));
    EXPECT_EQ(settings.get_cache_max_gb(), 10.0);
    EXPECT_EQ(settings.get_ai_settings(), Json::object());
    EXPECT_FALSE(settings.get_tarnwick_settings().contains("nested"));
    // A refused ue5 block must not reach the plugin's file, which is written separately from
    // config.json.
    EXPECT_FALSE(fs::exists(ue5_file()));

    // Ordinary changes after the refusals must save, which they could not with a bad number left
    // in the map.
    settings.set_cache_max_gb(25.5);
    settings.set_theme("light");
    EXPECT_TRUE(settings.add_favorite("Wood001"));
    EXPECT_TRUE(settings.save_config());
    EXPECT_EQ(stored()["cache_max_gb"], 25.5);
    EXPECT_EQ(stored()["theme"], "light");
    EXPECT_EQ(stored()["favorites"], Json::array({"Wood001"}));
}

// A config.json kept elsewhere and linked into the configuration folder stays a link.
TEST_F(UserConfigTest, SavingKeepsALinkedSettingsFile)
{
    fs::create_directories(config_dir());
    qor::test::write_file(home / "dotfiles/config.json", R"({"theme": "light"})");
    fs::create_symlink(home / "dotfiles/config.json", config_file());
    UserConfig& settings = get_user_config();
    EXPECT_EQ(settings.get_theme(), "light");
    settings.set_theme("dark");
    // Replacing the link itself with a new file would leave the user's real file stale, so both
    // the link and the content at its target are checked.
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(qor::core::json_text::loads(qor::test::read_file(home / "dotfiles/config.json"))["theme"], "dark");
}

TEST_F(UserConfigTest, FolderThatCannotBeMadeFailsCreationAndAllowsARetry)
{
    qor::test::write_file(home / "cfg", "a file where the folder should be");
    // Creation throws, and nothing half-made is kept: after the blocking file is removed, the next
    // call builds the store normally.
    EXPECT_THROW(get_user_config(), fs::filesystem_error);
    fs::remove(home / "cfg");
    EXPECT_EQ(get_user_config().get_theme(), "dark");
}

TEST_F(UserConfigTest, IconScale)
{
    // Numbers lose their fraction and are then limited to 1 to 3: 2.9 gives 2, -2.9 becomes -2 and
    // rises to 1, and 7 drops to 3. A string counts if it is a whole number, blanks allowed, so
    // "2.5" gives the default 1. Huge values must reach 3 without overflowing an int on the way.
    const struct {
        const char* stored;
        int scale;
    } cases[] = {
        {"0", 1}, {"7", 3}, {"2.9", 2}, {"-2.9", 1}, {"\"3\"", 3}, {"\" 2 \"", 2}, {"\"2.5\"", 1},
        {"\"big\"", 1}, {"null", 1}, {"[2]", 1}, {"{}", 1}, {"true", 1}, {"1e300", 3},
        {"99999999999999999999999", 3},
    };
    for (const auto& c : cases) {
        write_config(std::string("{\"icon_scale\": ") + c.stored + "}");
        EXPECT_EQ(UserConfig(config_dir()).get_icon_scale(), c.scale) << c.stored;
    }
    UserConfig& settings = get_user_config();
    // The setter stores 5 as given; the limit applies on reading, so the file and the getter
    // differ.
    settings.set_icon_scale(5);
    EXPECT_EQ(stored()["icon_scale"], 5);
    EXPECT_EQ(settings.get_icon_scale(), 3);
}

TEST_F(UserConfigTest, FavouritesAndRecentMaterials)
{
    UserConfig& settings = get_user_config();
    EXPECT_TRUE(settings.add_favorite("A"));
    EXPECT_TRUE(settings.add_favorite("B"));
    // The time of the last write shows whether a call saved. Adding a present id or removing an
    // absent one must return false and leave the file alone.
    const auto written = fs::last_write_time(config_file());
    EXPECT_FALSE(settings.add_favorite("A"));
    EXPECT_FALSE(settings.remove_favorite("missing"));
    EXPECT_EQ(fs::last_write_time(config_file()), written);  // nothing changed, nothing saved
    EXPECT_EQ(settings.get_favorites(), (std::vector<std::string>{"A", "B"}));

    // The result is the new state: false once A is removed, true once it is back. Re-adding puts
    // it at the end, so the order turns from A, B into B, A.
    EXPECT_FALSE(settings.toggle_favorite("A"));
    EXPECT_TRUE(settings.toggle_favorite("A"));
    EXPECT_EQ(stored()["favorites"], Json::parse(R"(["B", "A"])"));
    EXPECT_TRUE(settings.is_favorite("B"));

    // Adds M0 to M20, one more than the list holds. The newest stands first, and M0, the oldest,
    // falls off, leaving M1 last.
    for (int i = 0; i < 21; ++i)
        settings.add_recent_shader("M" + std::to_string(i));
    auto recent = settings.get_recent_shaders();
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front(), "M20");
    EXPECT_EQ(recent.back(), "M1");
    // Using a listed entry again moves it to the front; it neither appears twice nor pushes
    // another one out.
    settings.add_recent_shader("M10");
    recent = settings.get_recent_shaders();
    EXPECT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front(), "M10");
    EXPECT_EQ(std::count(recent.begin(), recent.end(), "M10"), 1);
}

TEST_F(UserConfigTest, TermsWelcomeAndBlocks)
{
    UserConfig& settings = get_user_config();
    // Storing the accepted version also sets the accepted flag, so the two cannot disagree after
    // this call.
    settings.set_tos_version_accepted("4");
    EXPECT_TRUE(settings.is_tos_accepted());
    EXPECT_EQ(settings.get_tos_version_accepted(), "4");
    settings.set_welcome_shown();
    EXPECT_TRUE(stored()["welcome_shown"].get<bool>());

    EXPECT_EQ(settings.get_tarnwick_settings(),
              (Json{{"base_url", qor::build::MAKER_API_BASE}, {"enabled", true}}));
    // base_url is not given here but is still there on reading, so a caller may set just the keys
    // it changes.
    settings.set_tarnwick_settings(Json{{"enabled", false}, {"acg_mirror", false}});
    EXPECT_EQ(settings.get_tarnwick_settings(),
              (Json{{"base_url", qor::build::MAKER_API_BASE}, {"enabled", false}, {"acg_mirror", false}}));
    // The getter returns a copy; editing it must not alter the stored settings behind the lock and
    // the save.
    auto copy = settings.get_tarnwick_settings();
    copy["enabled"] = true;
    EXPECT_EQ(settings.get_tarnwick_settings()["enabled"], false);

    settings.set_ai_settings(Json{{"ollama_host", "http://127.0.0.1:11434"}});
    EXPECT_EQ(settings.get_ai_settings()["ollama_host"], "http://127.0.0.1:11434");
}

TEST_F(UserConfigTest, CatalogueStaleness)
{
    using namespace std::chrono;
    // Cut to microseconds so the clock's own finer unit does not enter the arithmetic or the
    // stamps.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto days_ago = [&](double days) {
        return timestamps::format_utc(now - duration_cast<microseconds>(duration<double, std::ratio<86400>>(days)));
    };
    UserConfig& settings = get_user_config();
    // With no synchronisation recorded, the catalogue counts as stale.
    EXPECT_TRUE(settings.is_catalog_stale(7));
    settings.set_last_catalog_sync();
    EXPECT_FALSE(settings.is_catalog_stale(7));
    EXPECT_TRUE(timestamps::parse_iso(settings.get_last_catalog_sync()).has_value());

    // 6.99 days is 14 minutes and 24 seconds short of the 7-day limit, enough for the test's
    // running time. The first 19 characters of a stamp are date and time without fraction or
    // offset, the first 10 the date alone.
    const struct {
        std::string stamp;
        bool stale;
    } cases[] = {
        {days_ago(8), true},
        {days_ago(6.99), false},
        {days_ago(-3), false},  // in the future
        {days_ago(6.99).substr(0, 19), false},  // no offset: UTC
        {days_ago(8).substr(0, 10), true},  // a date alone
    };
    for (const auto& c : cases) {
        settings.set_last_catalog_sync(c.stamp);
        EXPECT_EQ(settings.is_catalog_stale(7), c.stale) << c.stamp;
    }

    settings.set_last_catalog_sync(std::string("last tuesday"));
    // Capture begins after the setter, so the warning must come from the staleness check. A stamp
    // that cannot be read errs towards fetching again.
    qor::test::LogCapture log;
    EXPECT_TRUE(settings.is_catalog_stale(7));
    EXPECT_TRUE(log.contains("Unparseable last_catalog_sync 'last tuesday' \xe2\x80\x94 treating as stale"));
}

TEST_F(UserConfigTest, LibraryFolder)
{
    UserConfig& settings = get_user_config();
    const fs::path existing = home / "lib";
    fs::create_directories(existing);

    settings.set_library_dir(existing.string());
    EXPECT_EQ(settings.get_library_dir(), existing);
    EXPECT_FALSE(settings.library_unavailable());

    settings.set_library_dir((home / "later").string());  // not there yet: used, not made
    EXPECT_EQ(settings.get_library_dir(), home / "later");
    EXPECT_FALSE(fs::exists(home / "later"));

    qor::test::write_file(home / "file", "x");
    // A plain file cannot serve as the library, so the default is used. library_unavailable()
    // stays empty because the drive is there; it reports a missing drive, not a bad path.
    settings.set_library_dir((home / "file").string());
    EXPECT_EQ(settings.get_library_dir(), default_library());
    EXPECT_FALSE(settings.library_unavailable());

    {
        // The fake missing drive lasts for this block only. While it is away the default folder is
        // in force, but the stored choice stays as it was, so it can apply again when the drive
        // returns.
        qor::test::ScopedDrives drives({"/media/ann/USB"});
        settings.set_library_dir(std::string("/media/ann/USB/lib"));
        EXPECT_EQ(settings.get_library_dir(), default_library());
        EXPECT_EQ(settings.library_unavailable(), "/media/ann/USB/lib");
        EXPECT_EQ(stored()["library_path"], "/media/ann/USB/lib");
    }

    const fs::path before = fs::current_path();
    // A relative path is made absolute when it is set. The current folder is changed back before
    // the check, so a value kept relative would no longer match; the unused "rel/.." is removed as
    // well.
    fs::current_path(home.path());
    settings.set_library_dir(std::string("rel/../lib"));
    fs::current_path(before);
    EXPECT_EQ(settings.value("library_path"), fs::canonical(existing).string());

    settings.set_library_dir(std::string());
    EXPECT_EQ(settings.get_library_dir(), default_library());
    // No folder is stored as JSON null, the same as in a file of defaults.
    settings.set_library_dir(std::nullopt);
    EXPECT_EQ(stored()["library_path"], nullptr);
}

TEST_F(UserConfigTest, ClientIdIsMadeExactlyOnceAcrossThreads)
{
    UserConfig& settings = get_user_config();
    // Holds the threads back until all are started, so their first calls overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is not resized, so the results need no lock.
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            ids[i] = settings.get_client_id();
        });
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    // The form of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << ids[0];
    EXPECT_EQ(stored()["client_id"], ids[0]);
    // A fresh instance reading the same folder must find the id already saved and not make
    // another.
    EXPECT_EQ(UserConfig(config_dir()).get_client_id(), ids[0]);

    // An id that is present but empty counts as missing, so a new one of 36 characters is made.
    write_config(R"({"client_id": ""})");
    const std::string fresh = UserConfig(config_dir()).get_client_id();
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, ids[0]);
}

TEST_F(UserConfigTest, ConcurrentChangesAllReachTheFile)
{
    UserConfig& settings = get_user_config();
    // Four threads add ten ids each, all different by thread and index, so 40 must remain. A
    // change lost between reading and writing the list would lower the count. The other two calls
    // mix in a second setter and a getter.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 10; ++i) {
                settings.add_favorite("T" + std::to_string(t) + "_" + std::to_string(i));
                settings.set_last_catalog_sync();
                (void)settings.get_library_dir();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(settings.get_favorites().size(), 40u);
    EXPECT_EQ(stored()["favorites"].size(), 40u);
    // File and memory must agree at the end: an older state written after a newer one would show
    // here.
    EXPECT_EQ(stored(), settings.config());
}

TEST_F(UserConfigTest, ResetKeepsTwelveKeys)
{
    UserConfig& settings = get_user_config();
    // Sets the values that the reset must clear, and keeps the id to show later that a different
    // one is made.
    const std::string id = settings.get_client_id();
    settings.set_tos_version_accepted("4");
    settings.set_icon_scale(2);
    settings.set_ue5_settings(Json{{"import_path", "/Game/Mine"}});

    qor::test::LogCapture log;
    settings.reset_to_defaults();
    EXPECT_TRUE(log.contains("User config reset to defaults"));
    // Six of the default keys are removed, not set back: the terms, client id, welcome,
    // synchronisation and tarnwick entries. Their getters then answer with fallbacks, as the next
    // checks show.
    EXPECT_EQ(keys_of(stored()),
              (std::vector<std::string>{"library_path", "window_geometry", "recent_libraries", "favorites",
                                        "recent_shaders", "theme", "ai_settings", "cache_max_gb",
                                        "default_resolution", "default_format", "server_port", "ue5"}));
    EXPECT_EQ(settings.get_tos_version_accepted(), "");
    EXPECT_FALSE(settings.is_welcome_shown());
    EXPECT_EQ(settings.get_icon_scale(), 1);
    EXPECT_TRUE(settings.is_catalog_stale(7));
    EXPECT_EQ(settings.get_tarnwick_settings()["enabled"], true);
    EXPECT_NE(settings.get_client_id(), id);
    // The plugin's own file keeps the last block that was set.
    EXPECT_EQ(qor::test::read_file(ue5_file()), "{\n  \"import_path\": \"/Game/Mine\"\n}");
}

TEST_F(UserConfigTest, UnrealEngineSettings)
{
    UserConfig& settings = get_user_config();
    const Json defaults = settings.get_ue5_settings();
    // substrate_mode is in the block read here but not in the default file, so the getter adds it.
    EXPECT_EQ(keys_of(defaults),
              (std::vector<std::string>{"parent_material", "import_path", "substrate_mode", "parameter_names"}));
    EXPECT_EQ(defaults["substrate_mode"], "legacy");
    EXPECT_EQ(defaults["parent_material"], "/Game/Materials/M_PBR_Master");
    // Reading the settings does not create the plugin's file; the first set does.
    EXPECT_FALSE(fs::exists(ue5_file()));

    EXPECT_TRUE(settings.set_ue5_settings(Json{{"import_path", "/Game/\xc3\x9c"}, {"substrate_mode", "auto"}}));
    // The plugin's file gets just the keys that were passed, indented by 2 where config.json uses
    // 4. Missing keys are not filled in there.
    EXPECT_EQ(qor::test::read_file(ue5_file()), "{\n  \"import_path\": \"/Game/\\u00dc\",\n  \"substrate_mode\": \"auto\"\n}");
    EXPECT_EQ(stored()["ue5"]["substrate_mode"], "auto");
    const Json read = settings.get_ue5_settings();
    // "auto" is stored and passed to the plugin as given, yet this getter reports "legacy" for it.
    EXPECT_EQ(read["substrate_mode"], "legacy");
    EXPECT_EQ(read["import_path"], "/Game/\xc3\x9c");
    EXPECT_EQ(read["parent_material"], "/Game/Materials/M_PBR_Master");

    // The names table is replaced whole: setting just "diffuse" leaves no default name for
    // "normal" or the others.
    settings.set_ue5_settings(Json{{"parameter_names", {{"diffuse", "Albedo"}}}});
    EXPECT_EQ(settings.get_ue5_settings()["parameter_names"], (Json{{"diffuse", "Albedo"}}));

    // A plugin file that cannot be written: one error line, the block is still kept.
    fs::remove(ue5_file());
    fs::create_directories(ue5_file() / "blocker");
    qor::test::LogCapture log;
    // The result is true only if both files were written. Here config.json takes the block and the
    // plugin's file does not.
    EXPECT_FALSE(settings.set_ue5_settings(Json{{"import_path", "/Game/Z"}}));
    EXPECT_TRUE(log.contains("Failed to write UE5 plugin config: "));
    EXPECT_EQ(stored()["ue5"]["import_path"], "/Game/Z");

    // A data folder that cannot be made fails the same way, without throwing.
    fs::remove_all(home / "data");
    qor::test::write_file(home / "data", "a file where the folder should be");
    // Cleared so that the line found below comes from this attempt and not from the one before.
    log.clear();
    EXPECT_FALSE(settings.set_ue5_settings(Json{{"import_path", "/Game/Y"}}));
    EXPECT_TRUE(log.contains("Failed to write UE5 plugin config: "));
    EXPECT_EQ(stored()["ue5"]["import_path"], "/Game/Y");

    // A settings file that cannot be written fails it too.
    fs::remove(home / "data");
    fs::remove(config_file());
    fs::create_directories(config_file() / "blocker");
    EXPECT_FALSE(settings.set_ue5_settings(Json{{"import_path", "/Game/X"}}));
    // The plugin's file is written even though config.json could not be, so one failure does not
    // hold back the other.
    EXPECT_EQ(qor::test::read_file(ue5_file()), "{\n  \"import_path\": \"/Game/X\"\n}");
}

// A batch change leaves the file byte for byte as the same ids added or removed one at a time,
// whatever the stored list held.
TEST_F(UserConfigTest, BatchFavouritesEndAsSingleChanges)
{
    // "changed" counts list entries. An id removes one entry each time it is given: "A" three
    // times against two stored A's changes 2, while "A" once takes just the first of two. Adding
    // C, A, C, D to A, B changes 2, since A is present and the second C repeats. The number 7 is
    // not the id "7", so it stays.
    const struct {
        const char* stored;
        std::vector<std::string> ids;
        bool add;
        std::size_t changed;
    } cases[] = {
        {R"(["A", "B"])", {"C", "A", "C", "D"}, true, 2},
        {R"(["A", "B", "A", "C"])", {"A", "C", "X"}, false, 2},
        {R"(["A", "A", "B"])", {"A", "A", "A"}, false, 2},
        {R"(["A", 7, null, "B"])", {"B", "7"}, false, 1},
        {R"("not a list")", {"A"}, true, 1},
        {R"("not a list")", {"A"}, false, 0},
        {R"(null)", {"A"}, false, 0},
        {R"(["A"])", {}, true, 0},
        {R"(["A"])", {"A"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + (c.add ? " add" : " remove"));
        const std::string initial = std::string(R"({"theme": "light", "favorites": )") + c.stored + "}";
        // Each way works in its own folder from the same starting text, so neither can see the
        // other's file.
        qor::test::TempDir one_by_one;
        qor::test::write_file(one_by_one / "config.json", initial);
        UserConfig single(one_by_one.path());
        for (const auto& id : c.ids)
            c.add ? single.add_favorite(id) : single.remove_favorite(id);

        qor::test::TempDir batch;
        qor::test::write_file(batch / "config.json", initial);
        UserConfig batched(batch.path());
        // Comparing bytes also covers the cases with 0 changes: a needless save would rewrite the
        // short starting text with all default keys.
        EXPECT_EQ(batched.change_favorites(c.ids, c.add), c.changed);
        EXPECT_EQ(batched.config(), single.config());
        EXPECT_EQ(qor::test::read_file(batch / "config.json"), qor::test::read_file(one_by_one / "config.json"));
    }
}
