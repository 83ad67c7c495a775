/*
 * Turns a temporary folder and a few maps into the context an Installer reads its machine from. A
 * test fills the folders, variables, drives and registry first and then calls context() or
 * installer(). The lookups inside the context work on copies of the maps made at that moment, so
 * later changes to them go unseen, whereas files added later are found because only paths are
 * handed over.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qor/server/installer.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// A pretend machine in a temporary folder: home, drives, environment and registry, so that
// any system's detection rules can run against a tree the test builds.
struct FakeMachine {
    struct Key {
        std::vector<std::string> subkeys;
        std::vector<std::pair<std::string, core::Json>> values;
    };

    TempDir dir;
    std::map<std::string, std::string> env;
    std::map<char, std::filesystem::path> drives;
    std::map<std::string, Key> registry;  // "HKEY_...\\path"

    // These only compute paths; the folders do not exist until a test makes them, for instance
    // with mkdir().
    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path root() const { return dir / "root"; }
    std::filesystem::path exe_dir() const { return dir / "app"; }

    // Letter 'C' becomes the folder "drive_C". Adding the same letter twice is harmless and yields
    // the same path.
    std::filesystem::path add_drive(char letter)
    {
        const std::filesystem::path path = dir / (std::string("drive_") + letter);
        std::filesystem::create_directories(path);
        drives[letter] = path;
        return path;
    }

    // Takes the path as given: a relative one lands under the working directory, not under dir.
    std::filesystem::path mkdir(const std::filesystem::path& path) const
    {
        std::filesystem::create_directories(path);
        return path;
    }

    server::InstallerContext context(const std::string& os_name) const
    {
        server::InstallerContext ctx;
        ctx.os_name = os_name;
        ctx.home = home();
        // Copied to a local so that the lambda owns its data and does not refer back to this
        // object.
        const auto environment = env;
        ctx.env = [environment](const std::string& name) -> std::optional<std::string> {
            const auto it = environment.find(name);
            // An unset variable gives nullopt, one set to nothing gives an empty string.
            if (it == environment.end())
                return std::nullopt;
            return it->second;
        };
        ctx.documents = home() / "Documents";
        const auto drive_map = drives;
        ctx.drive_root = [drive_map](char letter) -> std::optional<std::filesystem::path> {
            // Letters match by exact case: a drive added as 'C' is not found as 'c'.
            const auto it = drive_map.find(letter);
            if (it == drive_map.end())
                return std::nullopt;
            return it->second;
        };
        const auto keys = registry;
        ctx.registry_subkeys = [keys](const std::string& hive, const std::string& key)
            -> std::optional<std::vector<std::string>> {
            // The hive "HKEY_CURRENT_USER" and key "Software\X" look up
            // "HKEY_CURRENT_USER\Software\X", case included. A missing key gives nullopt, a key
            // without subkeys an empty list.
            const auto it = keys.find(hive + "\\" + key);
            if (it == keys.end())
                return std::nullopt;
            return it->second.subkeys;
        };
        ctx.registry_values = [keys](const std::string& hive, const std::string& key)
            -> std::optional<std::vector<std::pair<std::string, core::Json>>> {
            const auto it = keys.find(hive + "\\" + key);
            if (it == keys.end())
                return std::nullopt;
            return it->second.values;
        };
        ctx.system_root = root();
        ctx.executable_dir = exe_dir();
        ctx.app_version = "2.3.0";
        return ctx;
    }

    // Builds a new context on each call, so changes made to the maps since the last one are picked
    // up.
    server::Installer installer(const std::string& os_name) const { return server::Installer(context(os_name)); }
};

// "name@version" of each record, for comparing detection results in one line.
inline std::vector<std::string> labels(const std::vector<server::DCCInfo>& records)
{
    // Keeps the order of the records; an empty version leaves "name@".
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.name + "@" + r.version);
    return out;
}

}  // namespace qor::test
