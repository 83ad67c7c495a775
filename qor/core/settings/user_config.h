#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/core/common/json_text.h"
#include "qor/platform/folders.h"

namespace qor::core {

inline constexpr const char* APP_NAME = qor::platform::APP_NAME;
inline constexpr const char* APP_AUTHOR = qor::platform::APP_AUTHOR;

// The user's settings: one JSON object in config.json (per-user configuration folder), held
// in memory as one map for the life of the process and rewritten whole after every change.
// Every key of the default table is present after loading; a stored value replaces its
// default unchanged, keys the program does not know are kept, and getters repair only the
// values they document (a value of the wrong type reads as the getter's default). Setters
// refuse, with a warning, a value holding a number that is not finite: it could not be
// written, so it never enters the map.
//
// Each successful save also writes the same text to a last good copy beside config.json, as
// protected as config.json itself. The copy is read only when config.json is there but cannot
// be read: the settings as last saved then come back whole, and config.json is written again
// from them. A missing config.json (a first start) never reads the copy.
//
// One object serves every thread: one mutex guards the map, a save writes a snapshot through
// a temporary file that replaces config.json, and saves run one at a time, each taking its
// snapshot when its turn comes, so the file always ends with the latest map.
class UserConfig {
public:
    // Uses the platform's per-user configuration folder.
    UserConfig();
    // Uses the given folder. Creates it (and its parents); throws
    // std::filesystem::filesystem_error when it cannot.
    explicit UserConfig(std::filesystem::path config_dir);
    UserConfig(const UserConfig&) = delete;
    UserConfig& operator=(const UserConfig&) = delete;

    const std::filesystem::path& config_dir() const { return m_config_dir; }
    const std::filesystem::path& config_file() const { return m_config_file; }
    // The last good copy of the settings: config.last-good.json beside config.json.
    const std::filesystem::path& last_good_file() const { return m_last_good_file; }

    // When the settings file could not be read at loading: why, and where the unreadable file
    // is now (its new name when it was moved aside, else its own). When the last good copy could
    // be read, the settings came from it (`from_last_good`); otherwise defaults are in use, and
    // the start puts the library folder back from where the catalogue's data lies.
    struct Unreadable {
        std::filesystem::path kept;
        std::string reason;
        bool from_last_good = false;
    };
    const std::optional<Unreadable>& unreadable() const { return m_unreadable; }

    // A copy of the whole map, and one value of it (null when the key is missing).
    Json config() const;
    Json value(std::string_view key) const;

    // The 18 keys of a fresh settings file with their defaults, in file order.
    static Json default_config();

    // Writes the map; false (after one error line) when that failed. The map keeps every
    // change either way, and the next successful save writes it.
    bool save_config();

    // Window geometry: the toolkit's saved-geometry bytes as hexadecimal text.
    std::optional<std::string> get_window_geometry() const;
    void set_window_geometry(const std::optional<std::string>& geometry);

    // Favourite material ids, in the order they were added. add/remove report whether they
    // changed the list; toggle returns the new state.
    std::vector<std::string> get_favorites() const;
    bool is_favorite(std::string_view material_id) const;
    bool add_favorite(std::string_view material_id);
    bool remove_favorite(std::string_view material_id);
    bool toggle_favorite(std::string_view material_id);
    // Adds (add true) or removes each id in turn, leaving the list as that many add_favorite or
    // remove_favorite calls would, but saves once, and only when the list changed. Returns how
    // many ids changed it.
    std::size_t change_favorites(const std::vector<std::string>& material_ids, bool add);

    std::vector<std::string> get_recent_libraries() const;
    std::vector<std::string> get_recent_shaders() const;
    // Moves (or puts) the id at the front and keeps the 20 newest.
    void add_recent_shader(std::string_view material_id);

    std::string get_theme() const;
    void set_theme(const std::string& theme);
    // A number is truncated toward zero, a text must spell a whole number; the result is
    // clamped to 1..3, and anything that does not convert reads as 1.
    int get_icon_scale() const;
    void set_icon_scale(int scale);

    // The vision-model block (ollama_host, ollama_model, timeout, max_tags; all optional).
    Json get_ai_settings() const;
    void set_ai_settings(const Json& settings);

    double get_cache_max_gb() const;
    void set_cache_max_gb(double gb);
    std::string get_default_resolution() const;
    void set_default_resolution(const std::string& resolution);
    std::string get_default_format() const;
    void set_default_format(const std::string& format);
    int get_server_port() const;
    void set_server_port(int port);

    // The library folder: the chosen folder while its drive is attached and it is a folder or
    // nothing yet; otherwise the default library, "library" in the per-user data folder. Creates nothing and never changes the
    // setting, so the chosen folder comes back once its drive does.
    std::filesystem::path get_library_dir();
    // The chosen library folder when its drive is absent (as found by a fresh lookup); none
    // otherwise.
    std::optional<std::string> library_unavailable();
    // Stores a non-empty path made absolute with links resolved; empty text or none selects
    // the default folder.
    void set_library_dir(const std::optional<std::string>& path);
    // Stores the library folder as set_library_dir does, but only once the settings file has
    // taken it: false (after the error line) leaves the map, and so the folder in force, as
    // it was, in step with the file.
    bool store_library_dir(const std::optional<std::string>& path);
    // The library folder that set_library_dir(path) would put in force; stores nothing.
    std::filesystem::path library_dir_for(const std::optional<std::string>& path) const;

    // The installation's id, a random UUID made and saved the first time anyone asks, exactly
    // once even when several threads ask together. Throws std::runtime_error when the stored
    // id is not text.
    std::string get_client_id();

    bool is_tos_accepted() const;
    void set_tos_accepted();
    std::string get_tos_version_accepted() const;
    void set_tos_version_accepted(const std::string& version);
    bool is_welcome_shown() const;
    void set_welcome_shown();

    // The time of the last catalogue sync through the API ("" when none); set stores the
    // given non-empty text or the current UTC time.
    std::string get_last_catalog_sync() const;
    void set_last_catalog_sync(const std::optional<std::string>& when = std::nullopt);
    // Stale when no time is stored, when it does not parse (with a warning) or when it lies
    // more than `days` days back; a time without an offset is UTC.
    bool is_catalog_stale(int days) const;

    // The maker catalogue service block: the stored block laid over {base_url: the build's
    // default, enabled: true}; acg_mirror, when present, comes along.
    Json get_tarnwick_settings() const;
    void set_tarnwick_settings(const Json& settings);

    // Unreal Engine plugin settings: the stored block laid over the four defaults, with a
    // stored substrate_mode "auto" read as "legacy". Setting stores the block as given, saves
    // config.json and writes ue5_config.json (indent 2) into the per-user data folder
    // (created when missing); false, after an error line, when either file was not written.
    Json get_ue5_settings() const;
    bool set_ue5_settings(const Json& settings);

    // Replaces the map by the 12 basic defaults (terms, welcome, client id, sync time, maker
    // block, icon scale and unknown keys dropped) and saves.
    void reset_to_defaults();

private:
    struct LibraryLookup {
        std::filesystem::path folder;
        std::optional<std::string> unavailable;
    };

    Json load_config();
    // The settings the last good copy holds laid over the defaults; none (logged) when it is
    // missing or cannot be read.
    std::optional<Json> load_last_good() const;
    void save_last_good(const std::string& text) const;
    // Writes the settings as given to config.json and its last good copy; false (after the
    // error line) when config.json could not be written. Called with the save lock held.
    bool write_snapshot(const Json& snapshot);
    LibraryLookup lookup_library() const;
    static LibraryLookup lookup_library(const Json& setting);
    // The stored form of a library folder given to set_library_dir.
    static Json library_setting(const std::optional<std::string>& path);
    void store(const char* key, Json value);
    bool write_ue5_plugin_config(const Json& settings);

    std::filesystem::path m_config_dir;
    std::filesystem::path m_config_file;
    std::filesystem::path m_last_good_file;
    mutable std::mutex m_mutex;  // guards m_config and m_library_unavailable
    std::mutex m_save_mutex;     // one save at a time
    Json m_config;
    std::optional<std::string> m_library_unavailable;
    std::optional<Unreadable> m_unreadable;
};

// The process-wide settings object, made (and loaded) by the first call from any thread.
// When making it fails, the error reaches the caller and the next call tries again.
UserConfig& get_user_config();

// For tests: the next get_user_config() makes a fresh object from the current environment,
// or uses the one given. Objects handed out before stay alive until the process ends.
void reset_user_config_for_tests(std::unique_ptr<UserConfig> replacement = nullptr);

}  // namespace qor::core
