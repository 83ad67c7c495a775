#pragma once

// The self-update engine: a signed manifest from the update service, a plan against the
// installation, blobs staged inside the installation's work folder, and a journaled swap-in
// that a crash cannot leave half done. Everything the engine touches outside its arguments
// comes from one UpdateContext, so each caller (and each test) decides where it points.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/core/common/json_text.h"
#include "qor/net/http_client.h"

namespace qor::platform {
class Registry;
class Launcher;
}  // namespace qor::platform

namespace qor::core::selfupdate {

// ---- Settings and records ----------------------------------------------------------------

inline constexpr const char* WORK_DIR = ".qor_update";
inline constexpr const char* FILE_LIST = "qor_files.json";
// The setup program's application identifier; its uninstall entry is this followed by "_is1".
inline constexpr const char* INNO_APP_ID = "{6E0C3A52-9B4F-4D7E-A1C8-2F5B7D93E104}";
inline constexpr std::int64_t MAX_FILE_BYTES = 2147483648LL;
inline constexpr int DOWNLOAD_THREADS = 6;
// Largest memory the LZMA decoder of one blob may use (an xz -9 stream needs about 65 MiB).
inline constexpr std::uint64_t LZMA_MEMORY_LIMIT = 96ull << 20;
inline constexpr const char* DISPLAY_NAME = "Qorvane";
inline constexpr const char* AFTER_UPDATE_ARG = "--after-update";

// The registry path of the setup program's uninstall entry below the current user's hive.
std::string uninstall_key();

// The engine's one error type: a manifest or blob that was received and refused.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A long step of the engine (planning, hashing, staging) ended early because a stop was asked for.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Stopped on request") {}
};

// Asked between files and between pieces of a file: true ends the work with Cancelled.
using CancelFn = std::function<bool()>;

// Request headers, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the packaging step tells the program about itself.
struct BuildInfo {
    bool onefile = false;  // a single self-extracting executable rather than a folder build
};

// Progress of a staging run: bytes done and bytes in all (64-bit).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// The HTTP client as the engine uses it: one streamed exchange (qor::net::stream unless a
// caller puts another in place).
using HttpStreamFn = std::function<net::Response(const net::Request& request, const net::DataCallback& on_data)>;

// Everything the engine reads from outside its arguments.
struct UpdateContext {
    std::string api_base;                    // update service, without trailing "/"
    std::vector<std::string> trusted_keys;   // Ed25519 public keys in hexadecimal, tried in order
    std::function<HeaderList()> headers;     // identity headers, asked anew for every request
    std::string current_version;             // the running program's version
    std::optional<BuildInfo> build_info;     // none: an unpackaged development run
    std::string onefile_marker = "QOR_ONEFILE";  // set non-empty by a single-file launcher
    std::filesystem::path executable;        // the running executable
    std::string platform;                    // tag of the manifest asked for ("linux")
    std::string exe_name;                    // executable name inside an installation
    std::string uninstaller_name = "unins000.exe";  // the setup program's uninstaller marker
    std::string installer_suffix;            // "_<Platform>_Setup<ext>" of setup programs; empty: none
    std::shared_ptr<platform::Registry> registry;   // holds the uninstall entry
    std::shared_ptr<platform::Launcher> launcher;   // starts the new executable, setup, hand-off
    std::filesystem::path cache_dir;         // per-user cache folder (setup programs in "updates")
    double manifest_timeout = 5.0;           // seconds
    double blob_timeout = 60.0;              // seconds
    int download_threads = DOWNLOAD_THREADS;
    HttpStreamFn http;                       // the HTTP client; empty: qor::net::stream
    CancelFn cancelled;                      // a stop request; long work ends early when true
    // Called by the swap-in after each change it makes, with the name of its step ("set aside",
    // "files", "links", "removals", "file list"); tests use it to cut a swap short.
    std::function<void(std::string_view step)> swap_checkpoint;
};

// The update service's base URL: the value of QOR_UPDATE_BASE when the variable exists (even
// empty), else the build's default; every trailing "/" removed.
std::string api_base_from(const char* environment_value, std::string_view build_default);

// The context of this process: QOR_UPDATE_BASE (read once) or the build's update service,
// the build's trusted keys, the identity headers, the platform layer's registry, launcher,
// folders and constants, and the HTTP client.
const UpdateContext& default_context();

// What applying one update changes in one installation.
struct Plan {
    std::string version;
    std::filesystem::path root;
    Json manifest;
    std::vector<Json> fetch;           // file entries to download
    std::vector<Json> links;           // link entries to make
    std::vector<std::string> remove;   // stale paths of the previous update, code-point order

    std::int64_t download_bytes() const;
    bool empty() const { return fetch.empty() && links.empty() && remove.empty(); }
};

// What the start-up check tells the entry code to do.
struct Decision {
    std::string action;  // "restart", "installer" or "handoff"
    std::string version;
    std::string notes;
    std::optional<std::filesystem::path> path;
    std::optional<std::filesystem::path> root;
    std::string exe;
};

// ---- Versions and packaging --------------------------------------------------------------

// Two to four dot-separated decimal numbers after trimming; none otherwise (also for a part
// too large for 64 bits).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
bool is_newer(std::string_view latest, std::string_view current);
std::string_view platform_name(const UpdateContext& ctx);
bool is_compiled(const UpdateContext& ctx);
bool is_onefile(const UpdateContext& ctx);
// QOR_DEV_NO_SELF_UPDATE is exactly "1"; read at every call.
bool disabled();

// Whole-text checks: a SHA-256 digest in lower-case hexadecimal; a setup program's name.
bool is_sha256_hex(std::string_view text);
bool is_installer_name(std::string_view text, std::string_view suffix);

// ---- Install location and path rules -----------------------------------------------------

std::filesystem::path work_dir(const std::filesystem::path& root);
std::filesystem::path file_list_path(const std::filesystem::path& root);
bool writable(const std::filesystem::path& root);
std::optional<std::filesystem::path> install_root(const UpdateContext& ctx);
std::optional<std::filesystem::path> installed_copy(const UpdateContext& ctx);
bool safe_rel(const Json& p);
bool safe_rel(std::string_view p);
bool link_ok(std::string_view rel, const Json& target);
// Whether the link at rel, followed to its end through the links of one layout (relative path
// → target text) and through every link it meets on the way, stays inside the root without a
// loop. Paths that are not links count as folders or files of the layout.
bool link_chain_ok(const std::map<std::string, std::string>& links, std::string_view rel);
// root joined with a safe relative path ("/" turned into the platform's separator).
std::filesystem::path join_rel(const std::filesystem::path& root, std::string_view rel);
// Throws when a folder between root and root/rel is a symbolic link, so that nothing is
// written, moved or removed through one.
void require_no_link_parents(const std::filesystem::path& root, std::string_view rel);

// ---- Signed manifest ---------------------------------------------------------------------

// Strict standard Base64 (RFC 4648 alphabet, "=" padding, nothing else); throws on anything else.
std::vector<std::uint8_t> b64decode_strict(std::string_view text);
// The accepted payload; throws UpdateError with a worded refusal, and an ordinary error for a
// signed payload that is not a JSON object. An empty platform is not compared.
Json parse_signed_manifest(std::string_view raw, std::string_view platform,
                           const std::vector<std::string>& keys, std::string_view installer_suffix);
// The accepted manifest for the platform, or none when the service has none (404).
std::optional<Json> fetch_manifest(const UpdateContext& ctx, std::string_view platform,
                                   std::string_view base = {}, std::optional<double> timeout = {});

// One GET to the update service with the identity headers: only http and https URLs; an
// error status (400 and above) throws the HTTP client's status error.
net::Response http_get(const UpdateContext& ctx, const std::string& url, double timeout, std::uint64_t max_body,
                       const net::DataCallback& on_data);

// Writes a whole file in place, never through a link at its name.
void write_file_nofollow(const std::filesystem::path& path, std::string_view bytes);
// Sets the mode of a regular file, never through a link at its name (which is an error).
void set_mode_nofollow(const std::filesystem::path& path, std::filesystem::perms mode);

// ---- Plan --------------------------------------------------------------------------------

// The digest of a file, read in pieces of 1 MiB; cancelled is asked before each piece.
std::string sha256_file(const std::filesystem::path& path, const CancelFn& cancelled = {});
// cancelled is asked before each entry and while a file is hashed.
Plan make_plan(const Json& manifest, const std::filesystem::path& root, const CancelFn& cancelled = {});

// ---- Staging -----------------------------------------------------------------------------

void download_blob(const UpdateContext& ctx, std::string_view base, std::string_view sha,
                   std::int64_t size, const std::filesystem::path& dest);
std::filesystem::path journal_path(const std::filesystem::path& root);
void write_journal(const std::filesystem::path& root, const Json& journal);
void stage(const UpdateContext& ctx, const Plan& plan, std::string_view base = {},
           const ProgressFn& progress = {});

// ---- Swap-in, relaunch, clean-up ----------------------------------------------------------

// The journal of root when it can be read and passes the path rules; none otherwise.
std::optional<Json> read_journal(const std::filesystem::path& root);
bool apply_staged(const UpdateContext& ctx, const std::filesystem::path& root);
// Sets aside whatever is at root/rel (a file, a link, a dangling one too, or a whole folder)
// into old_dir/rel, replacing what an earlier attempt left there. Whether anything was there.
bool move_aside(const std::filesystem::path& root, std::string_view rel, const std::filesystem::path& old_dir);
// Brings the uninstall entry to the version; does nothing when the entry does not exist.
void set_display_version(const UpdateContext& ctx, const std::string& version);
void relaunch(const UpdateContext& ctx, const std::filesystem::path& root, std::string_view exe_rel);
void cleanup(const std::filesystem::path& root);
bool finish_pending(const UpdateContext& ctx);

// ---- Start-up decision -------------------------------------------------------------------

std::optional<Decision> check_and_stage(const UpdateContext& ctx, std::string_view current,
                                        const ProgressFn& progress = {}, std::string_view base = {},
                                        std::optional<double> timeout = {});
void run_installer(const UpdateContext& ctx, const std::filesystem::path& setup_exe);
void handoff(const UpdateContext& ctx, const std::filesystem::path& exe);

// Tidies the work folder on its own thread after a delay. The thread stops early on request
// and is joined by stop() or the destructor, so it never outlives its owner.
class DelayedCleanup {
public:
    DelayedCleanup() = default;
    ~DelayedCleanup();
    DelayedCleanup(const DelayedCleanup&) = delete;
    DelayedCleanup& operator=(const DelayedCleanup&) = delete;

    // Starts the thread "qor-update-cleanup" when there is a root (given, or install_root).
    // Returns whether a thread was started.
    bool start(const UpdateContext& ctx, std::optional<std::filesystem::path> root = {},
               std::chrono::milliseconds delay = std::chrono::seconds(20));
    // Asks the thread to stop and joins it.
    void stop();
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace qor::core::selfupdate
