#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::platform {

// A small hierarchical key/value store in the shape of the Windows registry: text values
// under keys such as "Software\Qorvane\Uninstall\qorvane". It carries the installation's
// uninstall entry (InstallLocation, DisplayVersion, DisplayName) and the keys DCC detection
// reads. Keys are separated by "\" or "/", and keys and value names compare without regard
// to ASCII letter case, as on Windows; the first spelling is kept.
enum class Hive { CurrentUser, LocalMachine };

class Registry {
public:
    virtual ~Registry() = default;

    // The value's text; none when the key or the value is missing or the store is unreadable.
    virtual std::optional<std::string> read_value(Hive hive, std::string_view key, std::string_view name) const = 0;
    // Creates the key when needed and sets the value; false when the store cannot be written.
    virtual bool write_value(Hive hive, std::string_view key, std::string_view name, std::string_view value) = 0;
    // The names of the direct subkeys of a key, in the order they were first made.
    virtual std::vector<std::string> subkeys(Hive hive, std::string_view key) const = 0;
    // The (name, value) pairs of a key, in the order they were first set.
    virtual std::vector<std::pair<std::string, std::string>> values(Hive hive, std::string_view key) const = 0;
    // Removes a key with its values and subkeys; false when the store cannot be written.
    virtual bool remove_key(Hive hive, std::string_view key) = 0;
};

// The store held in memory only (tests, and the stand-in for keys this system never writes).
class MemoryRegistry : public Registry {
public:
    std::optional<std::string> read_value(Hive hive, std::string_view key, std::string_view name) const override;
    bool write_value(Hive hive, std::string_view key, std::string_view name, std::string_view value) override;
    std::vector<std::string> subkeys(Hive hive, std::string_view key) const override;
    std::vector<std::pair<std::string, std::string>> values(Hive hive, std::string_view key) const override;
    bool remove_key(Hive hive, std::string_view key) override;

private:
    mutable std::mutex m_mutex;
    nlohmann::ordered_json m_data = nlohmann::ordered_json::object();
};

// The store kept in a JSON file ("registry.json" in the per-user configuration folder unless
// another file is given). Every call reads the file afresh; every change rewrites it through
// a temporary file. A file that cannot be read or parsed reads as empty.
class JsonFileRegistry : public Registry {
public:
    JsonFileRegistry();
    explicit JsonFileRegistry(std::filesystem::path file);

    std::optional<std::string> read_value(Hive hive, std::string_view key, std::string_view name) const override;
    bool write_value(Hive hive, std::string_view key, std::string_view name, std::string_view value) override;
    std::vector<std::string> subkeys(Hive hive, std::string_view key) const override;
    std::vector<std::pair<std::string, std::string>> values(Hive hive, std::string_view key) const override;
    bool remove_key(Hive hive, std::string_view key) override;

    std::filesystem::path file() const;

private:
    nlohmann::ordered_json load() const;
    bool store(const nlohmann::ordered_json& data) const;

    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_file;
};

// The process-wide store; a JsonFileRegistry unless replaced. set_registry(nullptr) restores it.
std::shared_ptr<Registry> registry();
void set_registry(std::shared_ptr<Registry> replacement);

}  // namespace qor::platform
