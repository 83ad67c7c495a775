/*
 * Tests the small rules that the updater's decisions rest on: version order, environment switches,
 * acceptable paths, link targets and names, the install root, and the loading of trusted keys and
 * settings. Most tests are tables of inputs with the expected answer. Some change environment
 * variables or files on disk, so the order of the steps inside them matters.
 */
#include "qor/core/selfupdate/selfupdate.h"
#include "qor/core/selfupdate/update_keys.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace qor::core::selfupdate;
using qor::core::Json;
namespace fs = std::filesystem;

TEST(UpdateVersions, ParseVersion)
{
    using V = std::vector<std::uint64_t>;
    // Empty braces stand for no value, which is not the same as an empty list. Two to four numeric
    // parts are accepted, outer white space is dropped and "01.002" gives 1 and 2. A part too
    // large for 64 bits makes the whole text invalid instead of wrapping round.
    const struct {
        const char* text;
        std::optional<V> parsed;
    } cases[] = {
        {"2.3", V{2, 3}}, {"2.3.0", V{2, 3, 0}}, {"1.2.3.4", V{1, 2, 3, 4}}, {" 2.3.0\n", V{2, 3, 0}},
        {"01.002", V{1, 2}}, {"1.2.3.4.5", {}}, {"2", {}}, {"2.3-beta", {}}, {"2.3.0+1", {}}, {"2 .3", {}},
        {"1..2", {}}, {"1.2.", {}}, {"-1.2", {}}, {"v2.3", {}}, {"", {}}, {"2.\xd9\xa3", {}},  // Arabic-Indic 3
        {"1.99999999999999999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
}

TEST(UpdateVersions, IsNewer)
{
    // Parts are compared as numbers, so 2.10 is above 2.9, and missing parts count as zero, so 2.3
    // and 2.3.0 are equal in both directions. If either text does not parse, the answer is false
    // and no update is offered.
    const struct {
        const char* latest;
        const char* current;
        bool newer;
    } cases[] = {
        {"2.3.1", "2.3", true}, {"2.3.0.1", "2.3", true}, {"2.3.0", "2.3", false}, {"2.3", "2.3.0", false},
        {"2.10", "2.9", true}, {"2.3", "2.3", false}, {"3.0", "v2.3", false}, {"abc", "2.0", false},
        {"2.2.9", "2.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateVersions, DisabledOnlyByExactlyOne)
{
    const struct {
        const char* value;
        bool off;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"TRUE", false}, {" 1", false}, {"1 ", false}, {"", false}};
    for (const auto& c : cases) {
        // The last argument lets setenv replace the value of the round before. Since the answer
        // changes each time, disabled() must read the environment on every call.
        setenv("QOR_DEV_NO_SELF_UPDATE", c.value, 1);
        EXPECT_EQ(disabled(), c.off) << "'" << c.value << "'";
    }
    // The environment belongs to the whole process, so a value left behind would switch updates
    // off for later tests.
    unsetenv("QOR_DEV_NO_SELF_UPDATE");
    EXPECT_FALSE(disabled());
}

TEST(UpdateVersions, PackagingChecks)
{
    UpdateContext ctx;
    ctx.onefile_marker = "QOR_TEST_ONEFILE_MARKER";
    unsetenv("QOR_TEST_ONEFILE_MARKER");
    EXPECT_FALSE(is_compiled(ctx));
    EXPECT_FALSE(is_onefile(ctx));
    // A marker that is set but empty counts as not set.
    setenv("QOR_TEST_ONEFILE_MARKER", "", 1);
    EXPECT_FALSE(is_onefile(ctx));
    setenv("QOR_TEST_ONEFILE_MARKER", "/tmp/x", 1);
    EXPECT_TRUE(is_onefile(ctx));
    // With build information present the program counts as compiled. The flag false does not
    // settle the one-file question, so the marker still decides; the flag true further down is
    // enough without it.
    ctx.build_info = BuildInfo{false};
    EXPECT_TRUE(is_compiled(ctx));
    EXPECT_TRUE(is_onefile(ctx));
    unsetenv("QOR_TEST_ONEFILE_MARKER");
    EXPECT_FALSE(is_onefile(ctx));
    ctx.build_info = BuildInfo{true};
    EXPECT_TRUE(is_onefile(ctx));
}

TEST(UpdateRules, WholeTextPatterns)
{
    const std::string sha(64, 'a');
    EXPECT_TRUE(is_sha256_hex(sha));
    EXPECT_TRUE(is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    // This text has 64 characters, so a check of the length alone would pass it. The next case has
    // all 64 digits and a newline after them, which a pattern tied only to the end of a line could
    // let through.
    EXPECT_FALSE(is_sha256_hex(sha.substr(1) + "\n"));
    EXPECT_FALSE(is_sha256_hex(sha + "\n"));

    const std::string suffix = "_Linux_Setup.run";
    EXPECT_TRUE(is_installer_name("QOR_2.4_Linux_Setup.run", suffix));
    EXPECT_TRUE(is_installer_name("QOR_2.4.0.1_Linux_Setup.run", suffix));
    EXPECT_FALSE(is_installer_name("qor_2.4.0_Linux_Setup.run", suffix));
    EXPECT_FALSE(is_installer_name("QOR_2_Linux_Setup.run", suffix));
    EXPECT_FALSE(is_installer_name("QOR_2.4.0_Linux_Setup.run.bak", suffix));
    EXPECT_FALSE(is_installer_name("QOR_2.4.0_Linux_Setup.run\n", suffix));
    // An empty suffix matches no installer name at all, so a context without one accepts none.
    EXPECT_FALSE(is_installer_name("QOR_2.4.0_Linux_Setup.run", ""));
}

TEST(UpdateRules, SafeRel)
{
    // Reserved names depend on their place: qor_files.json is refused at the root but allowed in a
    // subfolder, and a folder called unins is fine while a file name starting with those letters
    // in either case is not. The case with a NUL byte gives its length, because a plain literal
    // would end at that byte.
    const struct {
        std::string p;
        bool safe;
    } cases[] = {
        {"bin/app.dll", true}, {"qorvane", true}, {"sub/qor_files.json", true}, {"unins/app.exe", true},
        {std::string(400, 'a'), true}, {std::string(100, 'a') + "/" + std::string(100, 'b'), true},
        {"", false}, {std::string(401, 'a'), false}, {"a\\b", false}, {"C:/x", false}, {"a:b", false},
        {std::string("a\0b", 3), false}, {"/a", false}, {".qor_update/journal.json", false}, {".qor_update", false},
        {".qor_updates/x", false}, {"qor_files.json", false}, {"a//b", false}, {"a/", false}, {"./a", false},
        {"a/./b", false}, {"a/../b", false}, {"..", false}, {"unins000.exe", false}, {"unins000.dat", false},
        {"tools/Uninstall.txt", false}, {"UNINS001.EXE", false}, {"\xff\xfe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_rel(std::string_view(c.p)), c.safe) << c.p;
    // 400 code points of two bytes each pass; the count is in characters, not bytes.
    std::string wide;
    // The text comes to 800 bytes, twice the limit if bytes were counted.
    for (int i = 0; i < 400; ++i)
        wide += "\xc3\xa9";
    EXPECT_TRUE(safe_rel(std::string_view(wide)));
    // A path taken straight from a manifest may be any JSON value, so a number or null has to give
    // false and not throw.
    EXPECT_FALSE(safe_rel(Json(5)));
    EXPECT_FALSE(safe_rel(Json()));
}

TEST(UpdateRules, LinkTargets)
{
    // A target is followed from the folder that holds the link and may not rise above the root at
    // any point. For lib/sub/a that folder is two levels deep, so "../../x" ends at x in the root;
    // for lib/a it is one level deep and the same target leaves the root. The target
    // "sub/../../.." goes from level 1 to 2, 1, 0 and then -1.
    const struct {
        const char* rel;
        Json target;
        bool ok;
    } cases[] = {
        {"lib/a.dll", "b.dll", true}, {"lib/sub/a", "../../x", true}, {"lib/a", "../../x", false},
        {"a", "..", false}, {"a/b", "..", true}, {"a", ".", true}, {"a", "", false}, {"a", "/etc", false},
        {"a", "x\\y", false}, {"a", "C:/x", false}, {"a", "C:x", false}, {"a", "x:y", false},
        {"a", Json(3), false}, {"a", Json(), false}, {"lib/a", "sub/../../..", false}, {"a/b/c", "../../b/./c", true},
        {"a", std::string("x\0y", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_ok(c.rel, c.target), c.ok) << c.rel << " -> " << c.target.dump();
}

TEST(UpdateRules, InstallRootAndProbe)
{
    qor::test::TempDir tmp;
    const fs::path root = tmp / "app";
    qor::test::write_file(root / "qorvane", "exe");
    UpdateContext ctx;
    ctx.executable = root / "qorvane";

    // An unpackaged run never looks at the disk.
    EXPECT_EQ(install_root(ctx), std::nullopt);
    // The call above must leave no trace: the work folder would exist if the build check did not
    // come first.
    EXPECT_FALSE(fs::exists(work_dir(root)));

    ctx.build_info = BuildInfo{false};
    EXPECT_EQ(install_root(ctx), std::nullopt);  // no uninstaller beside the executable
    // An empty file is enough, since only the presence of the uninstaller counts.
    qor::test::write_file(root / "unins000.exe", "");
    ASSERT_EQ(install_root(ctx), fs::canonical(root));
    // Finding the root also creates the work folder inside it, so the call is not a pure query.
    EXPECT_TRUE(fs::is_directory(work_dir(root)));
    // The write test puts a probe file into the folder, and nothing of it may stay in the
    // installation.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().rfind(".qor-probe-", 0), std::string::npos);

    // Reached through a link to the executable: the real folder is the root.
    fs::create_symlink(root / "qorvane", tmp / "launcher");
    ctx.executable = tmp / "launcher";
    EXPECT_EQ(install_root(ctx), fs::canonical(root));

    // A read-only folder is no install root (root ignores permissions, so only when not root).
    if (::geteuid() != 0) {
        fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(install_root(ctx), std::nullopt);
        // Write permission must come back before the next steps, which create a link in this
        // folder.
        fs::permissions(root, fs::perms::owner_all);
    }

    // A link planted at the probe's name is not followed.
    const fs::path probe = root / (".qor-probe-" + std::to_string(::getpid()));
    qor::test::write_file(tmp / "victim", "keep");
    fs::create_symlink(tmp / "victim", probe);
    // The probe must fail on a name that is taken. Opening it through the link would write to the
    // victim, whose contents are checked next.
    EXPECT_FALSE(writable(root));
    EXPECT_EQ(qor::test::read_file(tmp / "victim"), "keep");
}

TEST(UpdateKeys, KeyListFromConfiguration)
{
    using qor::core::update_keys::parse_key_list;
    EXPECT_TRUE(parse_key_list("").empty());
    EXPECT_TRUE(parse_key_list(" ; ;").empty());
    // Spaces around a key are dropped and empty parts skipped, so doubled or trailing separators
    // do no harm.
    EXPECT_EQ(parse_key_list("aa; bb ;;cc"), (std::vector<std::string>{"aa", "bb", "cc"}));
}

// Keys that cannot be trusted are left out of the list the program loads, each named in the log.
TEST(UpdateKeys, UnsafeKeysAreNotLoaded)
{
    using qor::core::update_keys::key_fault;
    using qor::core::update_keys::sound_keys;
    const std::string good = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    // Each bad key fails for one reason of its own. This one encodes y = 1, the neutral point, and
    // the next y = 2, which belongs to no point. Cutting two digits leaves 31 bytes, and "zz"
    // keeps the length but is not hexadecimal.
    const std::string identity = "01" + std::string(62, '0');
    const std::string off_curve = "02" + std::string(62, '0');
    const std::string short_key = good.substr(2);
    const std::string not_hex = "zz" + good.substr(2);
    EXPECT_EQ(key_fault(good), std::nullopt);
    EXPECT_EQ(key_fault(identity), "is of small order");
    EXPECT_EQ(key_fault(off_curve), "is not a canonical encoding of a curve point");
    EXPECT_EQ(key_fault(short_key), "is not 32 bytes");
    EXPECT_EQ(key_fault(not_hex), "is not hexadecimal text");

    qor::test::LogCapture log;
    // The good key stands between bad ones, so the result shows that loading goes on after a
    // fault.
    EXPECT_EQ(sound_keys(identity + "; " + good + ";" + off_curve + ";" + short_key + ";" + not_hex),
              std::vector<std::string>{good});
    EXPECT_TRUE(log.contains("Ignoring trusted update key " + identity + ": it is of small order"));
    EXPECT_TRUE(log.contains("Ignoring trusted update key " + off_curve + ": it is not a canonical encoding"));
    EXPECT_TRUE(log.contains("Ignoring trusted update key " + short_key + ": it is not 32 bytes"));
    EXPECT_TRUE(log.contains("Ignoring trusted update key " + not_hex + ": it is not hexadecimal text"));
    // Four messages for four bad keys: none is reported twice and the good one is not mentioned.
    EXPECT_EQ(log.messages().size(), 4u);
}

TEST(UpdateSettings, ServiceBaseUrl)
{
    // A null pointer stands for a setting that is absent, and only then is the default used.
    // Trailing slashes are all removed from a given address, so a path can be appended with a
    // single one.
    EXPECT_EQ(api_base_from(nullptr, "https://updates.example.invalid"), "https://updates.example.invalid");
    EXPECT_EQ(api_base_from("http://127.0.0.1:8080///", "https://x.invalid"), "http://127.0.0.1:8080");
    EXPECT_EQ(api_base_from("", "https://x.invalid"), "");  // present but empty: no default
    // The process's context reads the build's keys and the platform's names.
    const UpdateContext& ctx = default_context();
    EXPECT_EQ(ctx.platform, "linux");
    EXPECT_EQ(ctx.exe_name, "qorvane");
    EXPECT_EQ(ctx.trusted_keys, qor::core::update_keys::TRUSTED_KEYS());
    EXPECT_FALSE(is_compiled(ctx));  // a development build never updates itself
}

TEST(UpdateSettings, RecordsStartEmpty)
{
    const Decision d{"handoff"};
    EXPECT_TRUE(d.version.empty() && d.notes.empty() && d.exe.empty());
    EXPECT_FALSE(d.path || d.root);
    // Only the first three members are given, so the three lists start empty. The plan then counts
    // as empty although it has a version and a root, because only the work to do matters.
    const Plan plan{"2.4.0", "/opt/qor", Json::object()};
    EXPECT_TRUE(plan.fetch.empty() && plan.links.empty() && plan.remove.empty());
    EXPECT_TRUE(plan.empty());
}
