/*
 * Sets up a complete update scene: an install folder with an old executable, a fake HTTP service,
 * a signing key, and an engine context wired to all of them. A test calls publish(), which
 * registers a compressed blob per file, lists files and links in a manifest, signs it and serves
 * it. The context trusts the same key that signs, so published manifests verify. Version 2.3.0 is
 * the installed one, which decides what counts as newer.
 */
#pragma once

#include <map>
#include <memory>

#include "qor/core/selfupdate/selfupdate.h"
#include "qor/platform/registry.h"
#include "tests/support/http_fake.h"
#include "tests/support/recording_launcher.h"
#include "tests/support/temp_dir.h"
#include "tests/core/selfupdate/update_fixtures.h"

namespace qor::test {

// An installed copy in a temporary folder and a loopback update service that serves signed
// manifests and LZMA blobs, with a context that points the engine at both.
class UpdateWorld {
public:
    // Declared before root, which is built from it; members are initialised in declaration order.
    TempDir tmp;
    std::filesystem::path root = tmp / "install";
    HttpFake service;
    SigningKey key;
    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    core::selfupdate::UpdateContext ctx;

    UpdateWorld()
    {
        write_file(root / "qorvane", "old exe");
        write_file(root / "unins000.exe", "");
        ctx.api_base = service.base_url();
        ctx.trusted_keys = {key.public_hex()};
        ctx.headers = [] {
            return core::selfupdate::HeaderList{{"X-QOR-Client-ID", "cid"}, {"X-QOR-Version", "2.3.0"},
                                                {"X-QOR-Platform", "linux"}};
        };
        ctx.current_version = "2.3.0";
        ctx.build_info = core::selfupdate::BuildInfo{false};
        ctx.onefile_marker = "QOR_TEST_NO_SUCH_MARKER";
        ctx.executable = root / "qorvane";
        ctx.platform = "linux";
        ctx.exe_name = "qorvane";
        ctx.installer_suffix = SETUP_SUFFIX;
        ctx.registry = registry;
        ctx.launcher = launcher;
        ctx.cache_dir = tmp / "cache";
        ctx.blob_timeout = 5;
        // The registry names the same folder that holds ctx.executable, so both sources agree on
        // where the install lies.
        registry->write_value(platform::Hive::CurrentUser, core::selfupdate::uninstall_key(), "InstallLocation",
                              root.string());
    }

    std::filesystem::path canonical_root() const { return std::filesystem::canonical(root); }

    // Serves a blob for the contents and returns its file entry.
    core::Json blob(const std::string& p, const std::string& content)
    {
        // Hash and size describe the plain content, while the body served is its XZ stream. Files
        // with equal contents share one address and one reply.
        FakeReply reply;
        reply.body = xz(content);
        service.on("GET", "/v1/update/qor/blob/" + sha256_hex(content), reply);
        return core::Json({{"p", p}, {"h", sha256_hex(content)}, {"s", content.size()}});
    }

    // Publishes a signed manifest of the files (path → contents) and links (path → target).
    core::Json publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::vector<std::pair<std::string, std::string>>& links = {},
                       core::Json extra = core::Json::object())
    {
        core::Json entries = core::Json::array();
        for (const auto& [p, content] : files)
            entries.push_back(blob(p, content));
        for (const auto& [p, target] : links)
            entries.push_back(core::Json({{"p", p}, {"l", target}}));
        core::Json payload = {{"product", "qor"}, {"platform", "linux"}, {"version", version},
                              {"notes", "Notes of " + version}, {"exe", "qorvane"}, {"files", entries}};
        // Extra keys are merged last and replace standard ones: {"exe": "other"} overrides
        // "qorvane". This comes before signing, so the signature covers them.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload[it.key()] = *it;
        // A later publish registers the same address again with its new manifest.
        service.on("GET", "/v1/update/qor/linux", FakeReply::json(signed_document(payload, key)));
        return payload;
    }
};

}  // namespace qor::test
