#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace qor::platform {

// Application and author names given to the per-user folder conventions.
inline constexpr const char* APP_NAME = "qor";
inline constexpr const char* APP_AUTHOR = "Qorvane";

// Where the program keeps its per-user files and finds its own. Every call looks afresh
// (environment, home, tools), so a changed environment shows at the next call. Nothing is
// created here.
class Folders {
public:
    virtual ~Folders() = default;

    // Per-user folders of application APP_NAME: data (library.db, ue5_config.json, the
    // catalogue manifest, the default library folder), configuration (config.json, the
    // registry store), cache (thumbnails and other caches) and log (qor.log).
    virtual std::filesystem::path user_data_dir() const = 0;
    virtual std::filesystem::path user_config_dir() const = 0;
    virtual std::filesystem::path user_cache_dir() const = 0;
    virtual std::filesystem::path user_log_dir() const = 0;

    // The user's home and Documents folders.
    virtual std::filesystem::path home_dir() const = 0;
    virtual std::filesystem::path documents_dir() const = 0;

    // The folder of the running executable.
    virtual std::filesystem::path executable_dir() const = 0;

    // The folder a self-extracting single-file form of the program unpacked itself into;
    // none when the program runs from an ordinary installation (always none on this build).
    virtual std::optional<std::filesystem::path> bundle_unpack_dir() const = 0;
};

// The XDG base directory conventions: $XDG_DATA_HOME (else ~/.local/share), $XDG_CONFIG_HOME
// (~/.config), $XDG_CACHE_HOME (~/.cache) and $XDG_STATE_HOME (~/.local/state) joined with
// "qor" (the log folder is "qor/log" under the state folder); a variable that is empty or not
// an absolute path is ignored. Home is $HOME, else the password database. Documents is what
// `xdg-user-dir DOCUMENTS` prints, else ~/Documents.
class XdgFolders : public Folders {
public:
    std::filesystem::path user_data_dir() const override;
    std::filesystem::path user_config_dir() const override;
    std::filesystem::path user_cache_dir() const override;
    std::filesystem::path user_log_dir() const override;
    std::filesystem::path home_dir() const override;
    std::filesystem::path documents_dir() const override;
    std::filesystem::path executable_dir() const override;
    std::optional<std::filesystem::path> bundle_unpack_dir() const override;
};

// The process-wide folders; XdgFolders unless replaced. set_folders(nullptr) restores it.
std::shared_ptr<const Folders> folders();
void set_folders(std::shared_ptr<const Folders> replacement);

}  // namespace qor::platform
