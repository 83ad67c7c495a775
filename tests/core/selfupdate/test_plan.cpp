/*
 * Compares a manifest with a folder on disk and checks the resulting plan: entries to fetch, links
 * to make and old files to remove. Each test builds a small installation in a temporary folder,
 * calls make_plan on an unsigned manifest and reads the lists back in order. The hashing and the
 * download total that plans rest on are tested by themselves.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/core/selfupdate/update_fixtures.h"

using namespace qor::core::selfupdate;
using qor::core::Json;
using qor::test::read_file;
using qor::test::write_file;
namespace fs = std::filesystem;

namespace {

// Digests of the three bytes "abc" and of empty input. An entry with ABC_SHA and size 3 therefore
// matches any file that holds just "abc".
const std::string ABC_SHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Json file_entry(const std::string& p, const std::string& h, std::int64_t s)
{
    return Json({{"p", p}, {"h", h}, {"s", s}});
}

// Planning starts from JSON that is already accepted, so there is no signature here and the file
// entries are not checked.
Json manifest_of(Json files)
{
    return Json({{"product", "qor"}, {"platform", "linux"}, {"version", "2.4.0"}, {"exe", "qorvane"}, {"files", files}});
}

// Keeps the order of the entries, which the tests compare too.
std::vector<std::string> paths(const std::vector<Json>& entries)
{
    std::vector<std::string> out;
    for (const Json& e : entries)
        out.push_back(e["p"].get<std::string>());
    return out;
}

}  // namespace

TEST(UpdatePlan, Sha256File)
{
    qor::test::TempDir tmp;
    write_file(tmp / "empty", "");
    EXPECT_EQ(sha256_file(tmp / "empty"), EMPTY_SHA);
    write_file(tmp / "abc", "abc");
    EXPECT_EQ(sha256_file(tmp / "abc"), ABC_SHA);
    // One byte past a whole read piece: every byte counts.
    std::string big((1 << 20) + 1, 'x');
    write_file(tmp / "big", big);
    // The two files differ in their last byte alone, at offset 1048576, so a reader that stopped
    // after the first 1 MiB would give them equal hashes.
    std::string other = big;
    other.back() = 'y';
    write_file(tmp / "other", other);
    EXPECT_NE(sha256_file(tmp / "big"), sha256_file(tmp / "other"));
    EXPECT_THROW(sha256_file(tmp / "missing"), fs::filesystem_error);
}

TEST(UpdatePlan, FilesAndLinksAgainstTheInstallation)
{
    qor::test::TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "same", "abc");
    write_file(root / "changed", "abd");      // right size, other contents
    write_file(root / "resized", "abcd");     // other size
    fs::create_directories(root / "folder");  // a folder where a file belongs
    write_file(root / "real", "abc");
    // A link whose target has the right contents counts as up to date, which is why via-link is
    // missing from the expected fetch list.
    fs::create_symlink("real", root / "via-link");
    // Neither library exists. Links are compared by their stored target text, so a dangling link
    // can still be correct.
    fs::create_symlink("libqor.so.2", root / "link-ok");
    fs::create_symlink("libqor.so.1", root / "link-old");
    write_file(root / "link-file", "x");
    fs::create_directories(root / "link-dir");
    // A file stands where the entry under-file/x needs a folder. Planning must take that as a
    // missing file and not fail on it.
    write_file(root / "under-file", "x");

    const Json manifest = manifest_of(Json::array({
        file_entry("same", ABC_SHA, 3), file_entry("changed", ABC_SHA, 3), file_entry("resized", ABC_SHA, 3),
        file_entry("folder", ABC_SHA, 3), file_entry("missing/deep", ABC_SHA, 3), file_entry("via-link", ABC_SHA, 3),
        file_entry("under-file/x", ABC_SHA, 3),
        Json({{"p", "link-ok"}, {"l", "libqor.so.2"}}), Json({{"p", "link-old"}, {"l", "libqor.so.2"}}),
        Json({{"p", "link-file"}, {"l", "x"}}), Json({{"p", "link-dir"}, {"l", "x"}}), Json({{"p", "link-new"}, {"l", "x"}}),
    }));
    const Plan plan = make_plan(manifest, root);
    EXPECT_EQ(plan.version, "2.4.0");
    EXPECT_EQ(plan.root, root);
    EXPECT_EQ(plan.manifest, manifest);
    // The order is that of the manifest. Wrong contents, wrong size, a folder in the way and a
    // missing parent all lead to the same result, a fetch.
    EXPECT_EQ(paths(plan.fetch), (std::vector<std::string>{"changed", "resized", "folder", "missing/deep", "under-file/x"}));
    EXPECT_EQ(paths(plan.links), (std::vector<std::string>{"link-old", "link-file", "link-dir", "link-new"}));
    EXPECT_TRUE(plan.remove.empty());
    EXPECT_EQ(plan.fetch[0], manifest["files"][1]);  // the manifest's own entries
    EXPECT_FALSE(plan.empty());
}

TEST(UpdatePlan, EmptyWhenInstallationMatches)
{
    qor::test::TempDir tmp;
    write_file(tmp / "qorvane", "abc");
    fs::create_symlink("qorvane", tmp / "current");
    const Plan plan = make_plan(
        manifest_of(Json::array({file_entry("qorvane", ABC_SHA, 3), Json({{"p", "current"}, {"l", "qorvane"}})})), tmp.path());
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(plan.download_bytes(), 0);
}

TEST(UpdatePlan, DownloadBytesCountBlobSizes)
{
    Plan plan{"2.4.0", "/x", Json::object(), {}, {}, {}};
    EXPECT_EQ(plan.download_bytes(), 0);
    // Where an entry has z, that is counted in place of s: 400 + 250 = 650.
    plan.fetch = {Json({{"p", "a"}, {"s", 1000}, {"z", 400}}), Json({{"p", "b"}, {"s", 250}})};
    EXPECT_EQ(plan.download_bytes(), 650);
    // Both numbers are above the range of a signed 32-bit integer, so the sum is right only in 64
    // bits: 650 + 2500000000.
    plan.fetch.push_back(Json({{"p", "c"}, {"s", 3000000000LL}, {"z", 2500000000LL}}));
    EXPECT_EQ(plan.download_bytes(), 2500000650LL);
    Plan only_links{"2.4.0", "/x", Json::object(), {}, {Json({{"p", "l"}, {"l", "x"}})}, {}};
    EXPECT_FALSE(only_links.empty());
    EXPECT_EQ(only_links.download_bytes(), 0);
}

TEST(UpdatePlan, StaleFilesOfThePreviousUpdate)
{
    qor::test::TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "qorvane", "abc");
    for (const char* p : {"a/b", "a_x", "Zed", "kept", "unsafe"})
        write_file(root / p, "x");
    write_file(tmp / ".qor_update" / "journal.json", "{}");
    fs::create_symlink("gone", root / "dangling");
    // A file is removed only if this record lists it, its path is acceptable, it is present and
    // the new manifest no longer has it. The record also names paths outside the root, the
    // updater's own files, a vanished file and a dangling link, and none of these may reach the
    // list.
    write_file(root / "qor_files.json",
               R"({"version": "2.3.0", "files": {"qorvane": "", "a_x": "", "a/b": "", "Zed": "", "../unsafe": "",)"
               R"( "/etc/passwd": "", ".qor_update/journal.json": "", "qor_files.json": "", "vanished": "",)"
               R"( "dangling": "", "kept": ""}})");
    // The file kept holds "x" and not "abc", so it is fetched again; being in the manifest
    // protects it from removal.
    const Json manifest = manifest_of(Json::array({file_entry("qorvane", ABC_SHA, 3), file_entry("kept", ABC_SHA, 3)}));
    const Plan plan = make_plan(manifest, root);
    // Code-point order: upper case before lower case, "/" before "_".
    EXPECT_EQ(plan.remove, (std::vector<std::string>{"Zed", "a/b", "a_x"}));
    EXPECT_EQ(paths(plan.fetch), (std::vector<std::string>{"kept"}));

    // A record that cannot be read in full, here down to a name with an invalid UTF-8 byte,
    // removes nothing. Leaving old files behind is harmless compared with deleting on a guess.
    for (const char* text : {"", "not json", "[1, 2]", R"({"files": [1]})", "{\"files\": {\"a\xff\": \"\"}}"}) {
        write_file(root / "qor_files.json", text);
        EXPECT_TRUE(make_plan(manifest, root).remove.empty()) << text;
    }
    fs::remove(root / "qor_files.json");
    EXPECT_TRUE(make_plan(manifest, root).remove.empty());
}
