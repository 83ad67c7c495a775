/*
 * Runs one shared sequence of writes, reads, listings and removals against the in-memory store and
 * the file-backed store, so both must answer alike. The steps of that sequence build on each other
 * and need a store that starts empty. The other tests cover what only the file store has:
 * persistence between instances, file permissions, damaged content, a folder it can't write to,
 * and several threads writing at once.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/platform/registry.h"
#include "tests/support/temp_dir.h"

using qor::platform::Hive;
using qor::platform::JsonFileRegistry;
using qor::platform::MemoryRegistry;
using qor::platform::Registry;

namespace {

// The same behaviour from both stores.
void exercise(Registry& store)
{
    const std::string uninstall = "Software\\Qorvane\\Uninstall\\qorvane";
    EXPECT_FALSE(store.read_value(Hive::CurrentUser, uninstall, "InstallLocation"));

    EXPECT_TRUE(store.write_value(Hive::CurrentUser, uninstall, "InstallLocation", "/opt/qorvane"));
    EXPECT_TRUE(store.write_value(Hive::CurrentUser, uninstall, "DisplayVersion", "2.3.0"));
    EXPECT_EQ(store.read_value(Hive::CurrentUser, uninstall, "InstallLocation"), "/opt/qorvane");
    // Keys and names ignore letter case and separator spelling, as on Windows.
    EXPECT_EQ(store.read_value(Hive::CurrentUser, "/software/QORVANE/uninstall/Qorvane/", "installlocation"),
              "/opt/qorvane");
    // The two hives are separate: the same key and name written under one is absent from the
    // other.
    EXPECT_FALSE(store.read_value(Hive::LocalMachine, uninstall, "InstallLocation"));

    // Another spelling of an existing name replaces its value and adds no third entry.
    // DisplayVersion at index 1 also shows that values come in the order first written, since
    // sorting would put it before InstallLocation.
    EXPECT_TRUE(store.write_value(Hive::CurrentUser, uninstall, "displayversion", "2.4.0"));
    const auto values = store.values(Hive::CurrentUser, uninstall);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].first, "DisplayVersion");  // first spelling kept
    EXPECT_EQ(values[1].second, "2.4.0");

    const std::string engines = "SOFTWARE\\EpicGames\\Unreal Engine";
    store.write_value(Hive::LocalMachine, engines + "\\5.3", "InstalledDirectory", "/opt/UE_5.3");
    // This creates 5.4 only as the parent of Extra, before it has a value of its own. The listing
    // must still show 5.4 once, and must leave out Extra because it is not a direct child.
    store.write_value(Hive::LocalMachine, engines + "\\5.4\\Extra", "x", "y");
    store.write_value(Hive::LocalMachine, engines + "\\5.4", "InstalledDirectory", "/opt/UE_5.4");
    EXPECT_EQ(store.subkeys(Hive::LocalMachine, engines), (std::vector<std::string>{"5.3", "5.4"}));
    EXPECT_TRUE(store.subkeys(Hive::LocalMachine, engines + "\\5.3").empty());

    // Removal takes the whole subtree. If 5.4\Extra survived, 5.4 would still turn up in the next
    // listing.
    EXPECT_TRUE(store.remove_key(Hive::LocalMachine, engines + "\\5.4"));
    EXPECT_EQ(store.subkeys(Hive::LocalMachine, engines), (std::vector<std::string>{"5.3"}));
    EXPECT_FALSE(store.read_value(Hive::LocalMachine, engines + "\\5.4", "InstalledDirectory"));
}

}  // namespace

TEST(Registry, MemoryStore)
{
    MemoryRegistry store;
    exercise(store);
}

TEST(Registry, FileStoreKeepsValuesAcrossInstances)
{
    qor::test::TempDir dir;
    // The cfg folder does not exist yet, so the first write has to create it.
    const auto file = dir / "cfg/registry.json";
    JsonFileRegistry store(file);
    exercise(store);

    // A second instance on the same path can know the value only from the file. It expects 2.4.0,
    // the later of the two versions that the shared sequence wrote.
    EXPECT_EQ(JsonFileRegistry(file).read_value(Hive::CurrentUser, "Software\\Qorvane\\Uninstall\\qorvane",
                                                "DisplayVersion"),
              "2.4.0");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

TEST(Registry, UnreadableFileReadsEmptyAndIsReplacedOnWrite)
{
    qor::test::TempDir dir;
    const auto file = dir / "registry.json";
    qor::test::write_file(file, "{not json");
    JsonFileRegistry store(file);
    // Content that can't be parsed counts as an empty store, so the read finds nothing and does
    // not throw.
    EXPECT_FALSE(store.read_value(Hive::CurrentUser, "a", "b"));
    EXPECT_TRUE(store.write_value(Hive::CurrentUser, "a", "b", "c"));
    EXPECT_EQ(store.read_value(Hive::CurrentUser, "a", "b"), "c");
}

TEST(Registry, FileStoreRefusesAnUnwritableFolder)
{
    qor::test::TempDir dir;
    std::filesystem::create_directories(dir / "ro");
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Permission bits do not stop root, so the refusal expected below can't be produced under that
    // account.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    JsonFileRegistry store(dir / "ro/registry.json");
    // The folder can be read and entered but not written, and the failure comes back as false, not
    // as an exception.
    EXPECT_FALSE(store.write_value(Hive::CurrentUser, "a", "b", "c"));
}

TEST(Registry, ConcurrentWritersLoseNothing)
{
    qor::test::TempDir dir;
    JsonFileRegistry store(dir / "registry.json");
    std::vector<std::thread> threads;
    // Each thread writes ten values under its own key, but all share one file. A write based on an
    // outdated copy would drop another thread's values, and some key would then hold fewer than
    // ten.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 10; ++i)
                store.write_value(Hive::CurrentUser, "k" + std::to_string(t), "v" + std::to_string(i), "x");
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(store.values(Hive::CurrentUser, "k" + std::to_string(t)).size(), 10u);
}
