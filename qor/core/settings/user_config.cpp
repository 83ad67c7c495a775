/*
 * Keeps the user's settings as one JSON map in memory and writes the whole map to config.json
 * after a change. Getters copy a value out under m_mutex and check its type, falling back to a
 * default where it does not fit. Setters change the map under m_mutex, release it and then save,
 * because saving locks it again for its snapshot. m_save_mutex puts the saves in order and is
 * taken before m_mutex. A successful save also renews a last good copy, which loading turns to
 * when config.json cannot be read.
 */
#include "qor/core/settings/user_config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <QUuid>

#include "qor/build_config.h"
#include "qor/core/settings/config.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/safety.h"
#include "qor/core/common/timestamps.h"
#include "qor/platform/atomic_file.h"

QOR_LOGGER("qor.core.user_config")

namespace qor::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RECENT_SHADERS_KEPT = 20;

Json default_ue5_block()
{
    return Json{{"parent_material", "/Game/Materials/M_PBR_Master"},
                {"import_path", "/Game/QOR"},
                {"parameter_names",
                 Json{{"diffuse", "Base Color"},
                      {"roughness", "Roughness"},
                      {"metalness", "Metallic"},
                      {"normal", "Normal"},
                      {"displacement", "Height"}}}};
}

Json default_tarnwick_block()
{
    return Json{{"base_url", qor::build::MAKER_API_BASE}, {"enabled", true}};
}

// Items that are not text are skipped and a value that is no list gives an empty result, so ["a",
// 3, "b"] yields "a" and "b".
std::vector<std::string> text_items(const Json& list)
{
    std::vector<std::string> items;
    if (!list.is_array())
        return items;
    for (const auto& item : list)
        if (item.is_string())
            items.push_back(item.get<std::string>());
    return items;
}

std::string text_or(const Json& value, const char* fallback)
{
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// A whole number from a number (truncated toward zero) or a text that spells one; the
// result is clamped to the long long range.
std::optional<long long> to_whole_number(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    // Unsigned is asked before integer because is_number_integer is also true for unsigned values,
    // and one above the long long maximum would wrap when read as signed.
    if (value.is_number_unsigned()) {
        const auto n = value.get<unsigned long long>();
        return n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(n);
    }
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d))
            return std::nullopt;
        // The bounds lie just inside the long long range of about 9.22e18 either way, since
        // casting a double beyond that range is undefined. Values between a bound and the true
        // limit are moved to the limit too.
        if (d >= 9.0e18)
            return std::numeric_limits<long long>::max();
        if (d <= -9.0e18)
            return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string text = pytext::strip(value.get<std::string>());
        if (!text.empty() && text.front() == '+')
            text.erase(0, 1);
        if (text.empty() || text.front() == '+')
            return std::nullopt;
        const bool negative = text.front() == '-';
        const std::string digits = negative ? text.substr(1) : text;
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        long long n = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars leaves n unchanged on overflow, so it is set by hand; with a minus sign the
        // result is the negative of that maximum.
        if (error == std::errc::result_out_of_range)
            n = std::numeric_limits<long long>::max();
        return negative ? -n : n;
    }
    return std::nullopt;
}

// Whether every number in the value can be written to the settings file (JSON has no
// infinity and no NaN).
bool writable(const Json& value)
{
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& member : value)
            if (!writable(member))
                return false;
    }
    return true;
}

// Refuses, with a warning, a value that could not be written: stored, it would make every
// later save of the file fail.
bool refuse_unwritable(const char* key, const Json& value)
{
    if (writable(value))
        return false;
    qCWarning(lc, "Refusing to store %s: it holds a number that is not finite", key);
    return true;
}

std::string new_client_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

// The settings a file holds, laid over the defaults key by key; throws when the file cannot be
// read or does not hold one JSON object.
Json read_settings(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("cannot open " + file.string());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream iterator simply stops on a read error, so the bad bit tells a cut-off text from a
    // whole one.
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    const Json stored = json_text::loads_object(text);
    Json config = UserConfig::default_config();
    // The overlay is one level deep: a stored "ue5" object replaces the default one whole, and a
    // stored null hides the default. Keys the defaults do not know, such as icon_scale, are kept
    // and written back by the next save.
    for (const auto& [key, value] : stored.items())
        config[key] = value;
    return config;
}

std::mutex g_instance_mutex;
std::unique_ptr<UserConfig> g_instance;
std::vector<std::unique_ptr<UserConfig>> g_retired;  // references handed out stay valid

}  // namespace

UserConfig::UserConfig()
    : UserConfig(qor::platform::folders()->user_config_dir())
{
}

// Throws when the folder cannot be created, since create_directories is not caught here; an
// unreadable config.json does not stop construction.
UserConfig::UserConfig(fs::path config_dir)
    : m_config_dir(std::move(config_dir))
    , m_config_file(m_config_dir / "config.json")
    , m_last_good_file(m_config_dir / "config.last-good.json")
{
    fs::create_directories(m_config_dir);
    m_config = load_config();
    // Settings taken from the last good copy are written again at once: with config.json moved
    // aside, the next start would otherwise take the missing file for a first start.
    if (m_unreadable && m_unreadable->from_last_good && m_unreadable->kept != m_config_file)
        save_config();
}

// Builds a new value on each call. icon_scale is not listed: get_icon_scale answers 1 while the
// key is missing.
Json UserConfig::default_config()
{
    return Json{
        {"library_path", nullptr},
        {"window_geometry", nullptr},
        {"recent_libraries", Json::array()},
        {"favorites", Json::array()},
        {"recent_shaders", Json::array()},
        {"theme", "dark"},
        {"ai_settings", Json::object()},
        {"cache_max_gb", DEFAULT_CACHE_MAX_GB},
        {"default_resolution", DEFAULT_RESOLUTION},
        {"default_format", DEFAULT_FORMAT},
        {"server_port", SERVER_PORT},
        {"tos_accepted", false},
        {"tos_version_accepted", ""},
        {"client_id", nullptr},
        {"welcome_shown", false},
        {"last_catalog_sync", nullptr},
        {"tarnwick", default_tarnwick_block()},
        {"ue5", default_ue5_block()},
    };
}

Json UserConfig::load_config()
{
    // Only a file known to be missing means a first start. If the test itself fails, ec is set and
    // reading goes ahead, so a failure is recorded and the last good copy is tried.
    std::error_code ec;
    if (!fs::exists(m_config_file, ec) && !ec)
        return default_config();
    try {
        Json config = read_settings(m_config_file);
        qCInfo(lc, "Loaded user config from: %s", m_config_file.c_str());
        return config;
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to load config: %s", e.what());
        try {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            const fs::path moved = m_config_dir / ("config.corrupt-" + std::to_string(seconds) + ".json");
            // Recorded before the rename, with the old place as kept, so the failure is known even
            // if the move throws. The new place is filled in only after the move worked.
            m_unreadable = Unreadable{m_config_file, e.what()};
            fs::rename(m_config_file, moved);
            m_unreadable->kept = moved;
            qCCritical(lc, "Moved the unreadable config to %s", moved.c_str());
        } catch (const std::exception& move_error) {
            // The file stays where it is; the next save replaces it.
            qCCritical(lc, "Could not move the unreadable config aside: %s", move_error.what());
        }
        std::optional<Json> last_good = load_last_good();
        if (!last_good)
            return default_config();
        if (m_unreadable)
            m_unreadable->from_last_good = true;
        return std::move(*last_good);
    }
}

// Gives nothing both when there is no copy and when the copy is unreadable; only the second is
// logged. Either way load_config then uses the defaults.
std::optional<Json> UserConfig::load_last_good() const
{
    std::error_code ec;
    if (!fs::exists(m_last_good_file, ec))
        return std::nullopt;
    try {
        Json config = read_settings(m_last_good_file);
        qCWarning(lc, "Took the settings from their last good copy %s", m_last_good_file.c_str());
        return config;
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to load the last good copy of the settings: %s", e.what());
        return std::nullopt;
    }
}

// A failure here is logged and goes no further: config.json is already written, so the save as a
// whole still counts as done.
void UserConfig::save_last_good(const std::string& text) const
{
    try {
        // As protected as config.json: the copy takes its permissions before it takes the text.
        const fs::perms perms = fs::status(m_config_file).permissions() & fs::perms::mask;
        std::error_code ec;
        const auto status = fs::status(m_last_good_file, ec);
        if (fs::exists(status) && (status.permissions() & fs::perms::mask) != perms)
            fs::permissions(m_last_good_file, perms);
        qor::platform::write_file_atomic(m_last_good_file, text, perms);
    } catch (const std::exception& e) {
        qCWarning(lc, "Failed to save the last good copy of the settings: %s", e.what());
    }
}

bool UserConfig::save_config()
{
    // Held through the write, so snapshots reach the disk in the order they were taken; otherwise
    // a slow save could put an older state over a newer one. m_mutex is held only for the copy,
    // which lets getters run while the file is written.
    std::lock_guard save_lock(m_save_mutex);
    Json snapshot;
    {
        std::lock_guard lock(m_mutex);
        snapshot = m_config;
    }
    return write_snapshot(snapshot);
}

// save_config and store_library_dir call this holding m_save_mutex. The last good copy is renewed
// only after config.json was written, so a failed save leaves the earlier copy in place.
bool UserConfig::write_snapshot(const Json& snapshot)
{
    try {
        json_text::DumpOptions options;
        options.indent = 4;
        // The file may hold the maker service's shared key: readable by its owner only.
        const std::string text = json_text::dumps(snapshot, options);
        qor::platform::write_file_atomic(m_config_file, text, fs::perms(0600));
        save_last_good(text);
        return true;
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to save config: %s", e.what());
        return false;
    }
}

Json UserConfig::config() const
{
    std::lock_guard lock(m_mutex);
    return m_config;
}

// Returns a copy, so the caller can inspect it without the lock. A missing key gives null, which
// the typed getters treat like a wrong type.
Json UserConfig::value(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_config.find(key);
    return it == m_config.end() ? Json() : *it;
}

// A refused value leaves the map and the file as they were. A failed save is only logged, and the
// new value stays in memory, where a later save can still pick it up.
void UserConfig::store(const char* key, Json value)
{
    if (refuse_unwritable(key, value))
        return;
    {
        std::lock_guard lock(m_mutex);
        m_config[key] = std::move(value);
    }
    save_config();
}

std::optional<std::string> UserConfig::get_window_geometry() const
{
    const Json geometry = value("window_geometry");
    return geometry.is_string() ? std::optional<std::string>(geometry.get<std::string>()) : std::nullopt;
}

void UserConfig::set_window_geometry(const std::optional<std::string>& geometry)
{
    store("window_geometry", geometry ? Json(*geometry) : Json());
}

std::vector<std::string> UserConfig::get_favorites() const
{
    return text_items(value("favorites"));
}

bool UserConfig::is_favorite(std::string_view material_id) const
{
    const auto favorites = get_favorites();
    return std::find(favorites.begin(), favorites.end(), material_id) != favorites.end();
}

// Returns whether the id was added; one already present gives false and causes no save. A stored
// value that is not a list is replaced by an empty list first.
bool UserConfig::add_favorite(std::string_view material_id)
{
    {
        std::lock_guard lock(m_mutex);
        Json& favorites = m_config["favorites"];
        if (!favorites.is_array())
            favorites = Json::array();
        for (const auto& item : favorites)
            if (item.is_string() && item.get_ref<const std::string&>() == material_id)
                return false;
        favorites.push_back(std::string(material_id));
    }
    save_config();
    return true;
}

// Uses find, not operator[], so a removal from a missing list does not create one. Only the first
// match is taken out.
bool UserConfig::remove_favorite(std::string_view material_id)
{
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_config.find("favorites");
        if (it == m_config.end() || !it->is_array())
            return false;
        const auto found = std::find_if(it->begin(), it->end(), [&](const Json& item) {
            return item.is_string() && item.get_ref<const std::string&>() == material_id;
        });
        if (found == it->end())
            return false;
        it->erase(found);
    }
    save_config();
    return true;
}

// Takes the lock once and saves at most once for the whole request. The result counts the entries
// really added or removed, and 0 means nothing was saved.
std::size_t UserConfig::change_favorites(const std::vector<std::string>& material_ids, bool add)
{
    std::size_t changed = 0;
    {
        std::lock_guard lock(m_mutex);
        if (material_ids.empty())
            return 0;
        const auto found = m_config.find("favorites");
        if ((found == m_config.end() || !found->is_array()) && !add)
            return 0;  // nothing to remove, and the stored value stays as it is
        Json& favorites = m_config["favorites"];
        if (!favorites.is_array())
            favorites = Json::array();
        if (add) {
            std::unordered_set<std::string> present;
            for (const auto& item : favorites)
                if (item.is_string())
                    present.insert(item.get<std::string>());
            // insert reports whether the id was new, which covers both stored entries and repeats
            // in the request: with ["a"] stored, adding ["a", "b", "b"] appends one "b" and counts
            // 1.
            for (const auto& id : material_ids)
                if (present.insert(id).second) {
                    favorites.push_back(id);
                    ++changed;
                }
        } else {
            // Each id takes out its first entry, as one removal would; the rest are kept in order.
            std::unordered_map<std::string, std::size_t> wanted;
            // Counts how often each id was asked for. With ["a", "b", "a"] stored, removing ["a"]
            // leaves ["b", "a"], and removing ["a", "a"] leaves ["b"] with 2 counted.
            for (const auto& id : material_ids)
                ++wanted[id];
            Json kept = Json::array();
            for (auto& item : favorites) {
                if (item.is_string()) {
                    const auto it = wanted.find(item.get_ref<const std::string&>());
                    if (it != wanted.end() && it->second > 0) {
                        --it->second;
                        ++changed;
                        continue;
                    }
                }
                kept.push_back(std::move(item));
            }
            favorites = std::move(kept);
        }
    }
    if (changed > 0)
        save_config();
    return changed;
}

bool UserConfig::toggle_favorite(std::string_view material_id)
{
    if (is_favorite(material_id)) {
        remove_favorite(material_id);
        return false;
    }
    add_favorite(material_id);
    return true;
}

std::vector<std::string> UserConfig::get_recent_libraries() const
{
    return text_items(value("recent_libraries"));
}

std::vector<std::string> UserConfig::get_recent_shaders() const
{
    return text_items(value("recent_shaders"));
}

// The given id goes to the front and its older entry is left out, so ["b", "a"] becomes ["a", "b"]
// when "a" is added. With 20 other ids stored, the last one drops off.
void UserConfig::add_recent_shader(std::string_view material_id)
{
    {
        std::lock_guard lock(m_mutex);
        Json& recent = m_config["recent_shaders"];
        if (!recent.is_array())
            recent = Json::array();
        Json updated = Json::array();
        updated.push_back(std::string(material_id));
        for (const auto& item : recent)
            if (!(item.is_string() && item.get_ref<const std::string&>() == material_id)
                && updated.size() < RECENT_SHADERS_KEPT)
                updated.push_back(item);
        recent = std::move(updated);
    }
    save_config();
}

std::string UserConfig::get_theme() const
{
    return text_or(value("theme"), "dark");
}

void UserConfig::set_theme(const std::string& theme)
{
    store("theme", theme);
}

// Floats are cut and the result is held to 1 to 3: 2.9 gives 2, the text "2" gives 2, 7 gives 3,
// and a missing or unreadable value gives 1.
int UserConfig::get_icon_scale() const
{
    const auto scale = to_whole_number(value("icon_scale"));
    if (!scale)
        return 1;
    return static_cast<int>(std::clamp<long long>(*scale, 1, 3));
}

void UserConfig::set_icon_scale(int scale)
{
    store("icon_scale", scale);
}

Json UserConfig::get_ai_settings() const
{
    const Json settings = value("ai_settings");
    return settings.is_object() ? settings : Json::object();
}

void UserConfig::set_ai_settings(const Json& settings)
{
    store("ai_settings", settings);
}

// Text such as "20" is not converted here, unlike the icon scale, and gives the default.
double UserConfig::get_cache_max_gb() const
{
    const Json gb = value("cache_max_gb");
    return gb.is_number() ? gb.get<double>() : DEFAULT_CACHE_MAX_GB;
}

void UserConfig::set_cache_max_gb(double gb)
{
    store("cache_max_gb", gb);
}

std::string UserConfig::get_default_resolution() const
{
    return text_or(value("default_resolution"), DEFAULT_RESOLUTION);
}

void UserConfig::set_default_resolution(const std::string& resolution)
{
    store("default_resolution", resolution);
}

std::string UserConfig::get_default_format() const
{
    return text_or(value("default_format"), DEFAULT_FORMAT);
}

void UserConfig::set_default_format(const std::string& format)
{
    store("default_format", format);
}

int UserConfig::get_server_port() const
{
    const Json port = value("server_port");
    // A non-negative number parsed from a file is held as unsigned, while set_server_port stores a
    // signed int, so both kinds must be handled. Each is checked against the int range before the
    // cast; 8080.0 or "8080" is neither kind and gives SERVER_PORT.
    if (port.is_number_integer() && !port.is_number_unsigned()) {
        const auto n = port.get<long long>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
            return static_cast<int>(n);
    } else if (port.is_number_unsigned() && port.get<unsigned long long>() <= std::numeric_limits<int>::max()) {
        return static_cast<int>(port.get<unsigned long long>());
    }
    return SERVER_PORT;
}

void UserConfig::set_server_port(int port)
{
    store("server_port", port);
}

UserConfig::LibraryLookup UserConfig::lookup_library() const
{
    return lookup_library(value("library_path"));
}

// The folder returned is where to work now. The chosen path comes back as unavailable only when
// its drive is absent, which sets that case apart from an unset or unusable library. Nothing is
// created or stored here.
UserConfig::LibraryLookup UserConfig::lookup_library(const Json& setting)
{
    // Downloads and imported materials live beside the catalogue, where desktop cleaners that
    // empty cache folders do not reach; imported materials cannot be fetched again.
    const fs::path fallback = qor::platform::folders()->user_data_dir() / "library";
    if (!setting.is_string() || setting.get_ref<const std::string&>().empty())
        return {fallback, std::nullopt};

    const std::string text = setting.get<std::string>();
    const fs::path chosen(text);
    // Asked before the status call: a folder on an absent drive would look not_found and be
    // returned as the library to use.
    if (!drive_present(chosen))
        return {fallback, text};

    std::error_code ec;
    const auto status = fs::status(chosen, ec);
    if (fs::is_directory(status))
        return {chosen, std::nullopt};
    // A chosen folder that does not exist yet is still the answer; it is not swapped for the
    // fallback.
    if (status.type() == fs::file_type::not_found)
        return {chosen, std::nullopt};
    // Something that is not a folder, or a path that cannot be examined.
    return {fallback, std::nullopt};
}

fs::path UserConfig::get_library_dir()
{
    // Looked up before m_mutex is taken, because lookup_library locks it in value() and also
    // touches the disk. Only the outcome is recorded under the lock.
    LibraryLookup lookup = lookup_library();
    std::lock_guard lock(m_mutex);
    m_library_unavailable = lookup.unavailable;
    return lookup.folder;
}

std::optional<std::string> UserConfig::library_unavailable()
{
    // This call's own lookup answers, whatever other threads look up meanwhile.
    LibraryLookup lookup = lookup_library();
    std::lock_guard lock(m_mutex);
    m_library_unavailable = lookup.unavailable;
    return lookup.unavailable;
}

// Null means no choice and "" an emptied one; lookup_library treats both as unset. Other paths are
// made absolute, so the setting does not depend on the working directory of a later run.
Json UserConfig::library_setting(const std::optional<std::string>& path)
{
    if (!path)
        return nullptr;
    if (path->empty())
        return "";
    fs::path resolved;
    try {
        resolved = resolve_path(*path);
    } catch (const std::exception&) {
        // Resolving failed, so the path is only made absolute and tidied as text, as "/a/../b"
        // becomes "/b", without following links.
        std::error_code ec;
        resolved = fs::absolute(*path, ec).lexically_normal();
    }
    return resolved.string();
}

void UserConfig::set_library_dir(const std::optional<std::string>& path)
{
    store("library_path", library_setting(path));
}

// Writes the file first and changes the map only on success, so after false the running program
// keeps the old library. set_library_dir works the other way round and reports no failure.
bool UserConfig::store_library_dir(const std::optional<std::string>& path)
{
    const Json setting = library_setting(path);
    // Held from the snapshot to the map update. If it were released in between, another save could
    // take a snapshot with the old path and write it over the new one. The order, m_save_mutex
    // then m_mutex, matches save_config; reversing it in one place could deadlock.
    std::lock_guard save_lock(m_save_mutex);
    Json snapshot;
    {
        std::lock_guard lock(m_mutex);
        snapshot = m_config;
    }
    snapshot["library_path"] = setting;
    if (!write_snapshot(snapshot))
        return false;
    // In the map before any later save takes its snapshot.
    std::lock_guard lock(m_mutex);
    m_config["library_path"] = setting;
    return true;
}

// Answers for a path before it is stored, by the same rules as get_library_dir; the settings and
// m_library_unavailable stay untouched.
fs::path UserConfig::library_dir_for(const std::optional<std::string>& path) const
{
    return lookup_library(library_setting(path)).folder;
}

// Reads or makes the id under one lock, so two threads on a first start get the same one. It saves
// only when it made an id, after the lock is released.
std::string UserConfig::get_client_id()
{
    std::string made;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_config.find("client_id");
        if (it != m_config.end() && pytext::truthy(*it)) {
            // A stored value such as 42 is not replaced but reported by the exception, which
            // header_client_id turns into "unknown".
            if (!it->is_string())
                throw std::runtime_error("the stored client_id is not text");
            return it->get<std::string>();
        }
        made = new_client_id();
        m_config["client_id"] = made;
    }
    save_config();
    return made;
}

bool UserConfig::is_tos_accepted() const
{
    return pytext::truthy(value("tos_accepted"));
}

void UserConfig::set_tos_accepted()
{
    store("tos_accepted", true);
}

std::string UserConfig::get_tos_version_accepted() const
{
    return text_or(value("tos_version_accepted"), "");
}

void UserConfig::set_tos_version_accepted(const std::string& version)
{
    {
        // Both keys change under one lock, so a snapshot cannot hold the new version without the
        // acceptance, and a single save covers them.
        std::lock_guard lock(m_mutex);
        m_config["tos_version_accepted"] = version;
        m_config["tos_accepted"] = true;
    }
    save_config();
}

bool UserConfig::is_welcome_shown() const
{
    return pytext::truthy(value("welcome_shown"));
}

void UserConfig::set_welcome_shown()
{
    store("welcome_shown", true);
}

std::string UserConfig::get_last_catalog_sync() const
{
    return text_or(value("last_catalog_sync"), "");
}

void UserConfig::set_last_catalog_sync(const std::optional<std::string>& when)
{
    store("last_catalog_sync", when && !when->empty() ? *when : timestamps::utc_now());
}

bool UserConfig::is_catalog_stale(int days) const
{
    const std::string stamp = get_last_catalog_sync();
    if (stamp.empty())
        return true;
    const auto when = timestamps::parse_iso(stamp);
    if (!when) {
        qCWarning(lc, "Unparseable last_catalog_sync %s — treating as stale", pytext::repr(stamp).c_str());
        return true;
    }
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(timestamps::Clock::now());
    // The age must exceed the limit: with 7 days that is more than 168 hours, so exactly 168 is
    // still fresh. A stamp in the future gives a negative age and counts as fresh too.
    return now - *when > std::chrono::hours(24) * days;
}

// Stored members win one by one, so a block holding only "enabled" still gets the default
// base_url.
Json UserConfig::get_tarnwick_settings() const
{
    Json settings = default_tarnwick_block();
    const Json stored = value("tarnwick");
    if (stored.is_object())
        for (const auto& [key, member] : stored.items())
            settings[key] = member;
    return settings;
}

void UserConfig::set_tarnwick_settings(const Json& settings)
{
    store("tarnwick", settings);
}

Json UserConfig::get_ue5_settings() const
{
    const Json defaults = default_ue5_block();
    Json ordered{{"parent_material", defaults["parent_material"]},
                 {"import_path", defaults["import_path"]},
                 {"substrate_mode", "legacy"},
                 {"parameter_names", defaults["parameter_names"]}};
    const Json stored = value("ue5");
    // Members are replaced whole: stored parameter_names with only "diffuse" hide the other four
    // default names.
    if (stored.is_object())
        for (const auto& [key, member] : stored.items())
            ordered[key] = member;
    // "auto" is answered as "legacy" in the returned copy only; the stored block keeps its text.
    if (ordered["substrate_mode"] == "auto")
        ordered["substrate_mode"] = "legacy";
    return ordered;
}

bool UserConfig::set_ue5_settings(const Json& settings)
{
    if (refuse_unwritable("ue5", settings))
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_config["ue5"] = settings;
    }
    const bool saved = save_config();
    // The plugin file comes first in the expression so that it is written even when saving
    // config.json failed; true needs both.
    return write_ue5_plugin_config(settings) && saved;
}

// Writes the settings as passed in, without the defaults that get_ue5_settings adds.
bool UserConfig::write_ue5_plugin_config(const Json& settings)
{
    try {
        const fs::path folder = qor::platform::folders()->user_data_dir();
        fs::create_directories(folder);
        json_text::DumpOptions options;
        options.indent = 2;
        qor::platform::write_file_atomic(folder / "ue5_config.json", json_text::dumps(settings, options));
        return true;
    } catch (const std::exception& e) {
        qCCritical(lc, "Failed to write UE5 plugin config: %s", e.what());
        return false;
    }
}

void UserConfig::reset_to_defaults()
{
    {
        std::lock_guard lock(m_mutex);
        // This list is shorter than default_config: the terms, client id, welcome, catalogue sync
        // and tarnwick keys vanish from the map, and so does icon_scale. Their getters then see no
        // value and use their fallbacks, and the next get_client_id makes a new id.
        m_config = Json{
            {"library_path", nullptr},
            {"window_geometry", nullptr},
            {"recent_libraries", Json::array()},
            {"favorites", Json::array()},
            {"recent_shaders", Json::array()},
            {"theme", "dark"},
            {"ai_settings", Json::object()},
            {"cache_max_gb", DEFAULT_CACHE_MAX_GB},
            {"default_resolution", DEFAULT_RESOLUTION},
            {"default_format", DEFAULT_FORMAT},
            {"server_port", SERVER_PORT},
            {"ue5", default_ue5_block()},
        };
    }
    save_config();
    qCInfo(lc, "User config reset to defaults");
}

// Created on first use, under the lock so that two threads cannot build two. If the constructor
// throws, the pointer stays empty and the next call tries again.
UserConfig& get_user_config()
{
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance)
        g_instance = std::make_unique<UserConfig>();
    return *g_instance;
}

// The old object is moved to g_retired, not destroyed. A null replacement makes the next
// get_user_config build one on the default folder.
void reset_user_config_for_tests(std::unique_ptr<UserConfig> replacement)
{
    std::lock_guard lock(g_instance_mutex);
    if (g_instance)
        g_retired.push_back(std::move(g_instance));
    g_instance = std::move(replacement);
}

}  // namespace qor::core
