/*
 * Keeps registry-like text values in a two-level JSON object under each hive: full key path, then
 * value name. The functions in data do all the work on such an object and take no locks.
 * MemoryRegistry runs them on a member, while JsonFileRegistry loads the file, runs them on the
 * result and, after a change, stores it again. Both hold their mutex for the whole call, so a load
 * and the store that follows it act as one step for users of the same object.
 */
#include "qor/platform/registry.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "qor/platform/atomic_file.h"
#include "qor/platform/folders.h"

namespace qor::platform {

using Json = nlohmann::ordered_json;

namespace {

const char* hive_name(Hive hive)
{
    return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Folds ASCII letters only and leaves other bytes alone, so the result has the length of the
// input. subkeys relies on that when it cuts the original spelling at a position found in the
// folded one.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "\Software//Qorvane\" -> "Software\Qorvane".
std::string canonical_key(std::string_view key)
{
    std::string out;
    for (char c : key) {
        if (c == '/' || c == '\\') {
            // A separator is added only after some text and not after another separator, which
            // drops leading and doubled ones; a single trailing one is removed below.
            if (!out.empty() && out.back() != '\\')
                out.push_back('\\');
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// The stored spelling of a key or value name that matches `name` without regard to case.
const std::string* find_name(const Json& object, std::string_view name)
{
    const std::string wanted = lower(name);
    // The pointer returned refers to the name inside the object, so it holds only until that
    // object gains or loses a member. If two spellings of one name are present, the first is
    // found.
    for (const auto& [stored, value] : object.items())
        if (lower(stored) == wanted)
            return &stored;
    return nullptr;
}

// The operations on the data shape {hive: {key: {name: value}}}.
namespace data {

const Json* key_object(const Json& root, Hive hive, std::string_view key)
{
    const auto hive_it = root.find(hive_name(hive));
    if (hive_it == root.end() || !hive_it->is_object())
        return nullptr;
    const std::string* stored = find_name(*hive_it, canonical_key(key));
    if (stored == nullptr)
        return nullptr;
    // Indexing a const object demands an existing member; find_name has just made sure of it.
    const Json& object = (*hive_it)[*stored];
    return object.is_object() ? &object : nullptr;
}

std::optional<std::string> read_value(const Json& root, Hive hive, std::string_view key, std::string_view name)
{
    const Json* object = key_object(root, hive, key);
    if (object == nullptr)
        return std::nullopt;
    const std::string* stored = find_name(*object, name);
    if (stored == nullptr || !(*object)[*stored].is_string())
        return std::nullopt;
    return (*object)[*stored].get<std::string>();
}

void write_value(Json& root, Hive hive, std::string_view key, std::string_view name, std::string_view value)
{
    // Each level that is missing or is not an object is replaced by an empty one. The references
    // go strictly downwards, hive, key, then name, because adding a member to an ordered object
    // can move its neighbours.
    Json& hive_object = root[hive_name(hive)];
    if (!hive_object.is_object())
        hive_object = Json::object();
    const std::string canonical = canonical_key(key);
    const std::string* stored_key = find_name(hive_object, canonical);
    // Writing to "software/qorvane" when "Software\Qorvane" is stored lands in the stored key and
    // keeps its spelling.
    Json& object = hive_object[stored_key != nullptr ? *stored_key : canonical];
    if (!object.is_object())
        object = Json::object();
    const std::string* stored_name = find_name(object, name);
    object[stored_name != nullptr ? *stored_name : std::string(name)] = std::string(value);
}

std::vector<std::string> subkeys(const Json& root, Hive hive, std::string_view key)
{
    std::vector<std::string> names;
    const auto hive_it = root.find(hive_name(hive));
    if (hive_it == root.end() || !hive_it->is_object())
        return names;
    const std::string canonical = canonical_key(key);
    // The closing separator keeps "Software\Qor" from matching "Software\Qorvane". An empty key
    // gives an empty prefix and so lists the top level.
    const std::string prefix = canonical.empty() ? std::string() : lower(canonical) + "\\";
    std::vector<std::string> seen;
    for (const auto& [stored, value] : hive_it->items()) {
        const std::string folded = lower(stored);
        if (folded.size() <= prefix.size() || folded.compare(0, prefix.size(), prefix) != 0)
            continue;
        // For the key "Software", a stored "Software\Qorvane\Uninstall" leaves
        // "Qorvane\Uninstall", and the child is "Qorvane". A parent thus shows up even when it has
        // no entry of its own; without a further separator the whole rest is the child.
        const std::string rest = stored.substr(prefix.size());
        const std::string child = rest.substr(0, rest.find('\\'));
        const std::string folded_child = lower(child);
        // Several stored keys can share a child, so it is listed once, in the spelling met first.
        if (std::find(seen.begin(), seen.end(), folded_child) == seen.end()) {
            seen.push_back(folded_child);
            names.push_back(child);
        }
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> values(const Json& root, Hive hive, std::string_view key)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const Json* object = key_object(root, hive, key);
    if (object == nullptr)
        return pairs;
    for (const auto& [name, value] : object->items())
        if (value.is_string())
            pairs.emplace_back(name, value.get<std::string>());
    return pairs;
}

bool remove_key(Json& root, Hive hive, std::string_view key)
{
    const auto hive_it = root.find(hive_name(hive));
    if (hive_it == root.end() || !hive_it->is_object())
        return false;
    const std::string folded = lower(canonical_key(key));
    // Names are collected first and erased afterwards, because erasing during the loop would
    // invalidate its iterators.
    std::vector<std::string> doomed;
    for (const auto& [stored, value] : hive_it->items()) {
        const std::string candidate = lower(stored);
        // Keys are stored flat, so subkeys have to be found by their prefix and removed along with
        // the key itself.
        if (candidate == folded || candidate.rfind(folded + "\\", 0) == 0)
            doomed.push_back(stored);
    }
    for (const auto& name : doomed)
        hive_it->erase(name);
    return !doomed.empty();
}

}  // namespace data

std::mutex g_registry_mutex;
std::shared_ptr<Registry> g_registry;

}  // namespace

std::optional<std::string> MemoryRegistry::read_value(Hive hive, std::string_view key, std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    return data::read_value(m_data, hive, key, name);
}

bool MemoryRegistry::write_value(Hive hive, std::string_view key, std::string_view name, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    data::write_value(m_data, hive, key, name, value);
    return true;
}

std::vector<std::string> MemoryRegistry::subkeys(Hive hive, std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    return data::subkeys(m_data, hive, key);
}

std::vector<std::pair<std::string, std::string>> MemoryRegistry::values(Hive hive, std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    return data::values(m_data, hive, key);
}

bool MemoryRegistry::remove_key(Hive hive, std::string_view key)
{
    std::lock_guard lock(m_mutex);
    // Removing a key that does not exist also counts as success.
    data::remove_key(m_data, hive, key);
    return true;
}

JsonFileRegistry::JsonFileRegistry() = default;

JsonFileRegistry::JsonFileRegistry(std::filesystem::path file)
    : m_file(std::move(file))
{
}

std::filesystem::path JsonFileRegistry::file() const
{
    // The default path is worked out at each call, so a replaced Folders object takes effect at
    // once.
    return m_file ? *m_file : folders()->user_config_dir() / "registry.json";
}

// Takes no lock: the callers already hold m_mutex, which is not recursive. The same goes for
// store.
Json JsonFileRegistry::load() const
{
    std::ifstream in(file(), std::ios::binary);
    if (!in)
        return Json::object();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, bad JSON gives a discarded value, which fails the object test
    // below.
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

bool JsonFileRegistry::store(const Json& data) const
{
    try {
        const std::filesystem::path target = file();
        std::filesystem::create_directories(target.parent_path());
        // The file is given owner-only access. dump throws on text that is not valid UTF-8; like a
        // failed write, that ends as false.
        write_file_atomic(target, data.dump(2), std::filesystem::perms(0600));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> JsonFileRegistry::read_value(Hive hive, std::string_view key, std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    return data::read_value(load(), hive, key, name);
}

bool JsonFileRegistry::write_value(Hive hive, std::string_view key, std::string_view name, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    Json root = load();
    data::write_value(root, hive, key, name, value);
    return store(root);
}

std::vector<std::string> JsonFileRegistry::subkeys(Hive hive, std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    return data::subkeys(load(), hive, key);
}

std::vector<std::pair<std::string, std::string>> JsonFileRegistry::values(Hive hive, std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    return data::values(load(), hive, key);
}

bool JsonFileRegistry::remove_key(Hive hive, std::string_view key)
{
    std::lock_guard lock(m_mutex);
    Json root = load();
    // When nothing matched, the file is neither created nor rewritten.
    if (!data::remove_key(root, hive, key))
        return true;
    return store(root);
}

std::shared_ptr<Registry> registry()
{
    std::lock_guard lock(g_registry_mutex);
    if (!g_registry)
        g_registry = std::make_shared<JsonFileRegistry>();
    return g_registry;
}

void set_registry(std::shared_ptr<Registry> replacement)
{
    // A caller that already holds the old store keeps it alive and goes on using it.
    std::lock_guard lock(g_registry_mutex);
    g_registry = std::move(replacement);
}

}  // namespace qor::platform
