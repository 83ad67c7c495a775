/*
 * Assembles the settings an update check runs with and fetches the signed manifest for a platform.
 * default_context() builds the context once, from the environment, build constants and platform
 * services; fetch_manifest() takes a context, downloads the text into memory and passes it to
 * parse_signed_manifest(), so a caller receives only a body that passed the checks there.
 */
#include "qor/core/selfupdate/selfupdate.h"

#include <cstdlib>

#include "qor/build_config.h"
#include "qor/core/settings/config.h"
#include "qor/core/settings/telemetry.h"
#include "qor/core/selfupdate/update_keys.h"
#include "qor/platform/folders.h"
#include "qor/platform/launcher.h"
#include "qor/platform/platform_info.h"
#include "qor/platform/registry.h"

namespace fs = std::filesystem;

namespace qor::core::selfupdate {
namespace {

constexpr std::uint64_t MAX_MANIFEST_BYTES = 16ull << 20;

UpdateContext make_default_context()
{
    UpdateContext ctx;
    ctx.api_base = api_base_from(std::getenv("QOR_UPDATE_BASE"), qor::build::MAKER_API_BASE);
    ctx.trusted_keys = update_keys::TRUSTED_KEYS();
    ctx.headers = [] { return get_headers(); };
    ctx.current_version = VERSION;
    // build_info is set only for a packaged build.
    if (qor::build::PACKAGED)
        ctx.build_info = BuildInfo{qor::build::PACKAGED_ONEFILE};
    std::error_code ec;
    // On failure ec takes the error and the path stays empty, so building the context does not
    // fail here.
    ctx.executable = fs::read_symlink("/proc/self/exe", ec);
    ctx.platform = qor::platform::PLATFORM_TAG;
    ctx.exe_name = qor::platform::EXECUTABLE_NAME;
    ctx.installer_suffix = "_Linux_Setup.run";
    ctx.registry = qor::platform::registry();
    ctx.launcher = qor::platform::launcher();
    ctx.cache_dir = qor::platform::folders()->user_cache_dir();
    return ctx;
}

}  // namespace

std::string api_base_from(const char* environment_value, std::string_view build_default)
{
    // A variable that is set but empty still wins over the build's default. Trailing slashes go
    // because the request path starts with one: "host//" becomes "host".
    std::string url = environment_value != nullptr ? std::string(environment_value) : std::string(build_default);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

const UpdateContext& default_context()
{
    // Built on the first call and kept, so a later change of the environment has no effect.
    static const UpdateContext ctx = make_default_context();
    return ctx;
}

std::optional<Json> fetch_manifest(const UpdateContext& ctx, std::string_view platform, std::string_view base,
                                   std::optional<double> timeout)
{
    // A base given by the caller replaces the context's and is used as it stands, without trimming
    // of slashes.
    const std::string root(base.empty() ? std::string_view(ctx.api_base) : base);
    const std::string url = root + "/v1/update/qor/" + std::string(platform);
    std::string body;
    const net::DataCallback collect = [&](std::string_view chunk) { body.append(chunk); };
    // A 404 is the service's way of saying it has no update for this platform.
    net::Response response;
    try {
        response = http_get(ctx, url, timeout.value_or(ctx.manifest_timeout), MAX_MANIFEST_BYTES, collect);
    } catch (const net::HttpError& e) {
        // Only this status becomes an empty result; other HTTP errors go on to the caller, who can
        // tell "no update" from "could not ask".
        if (e.kind() == net::HttpError::Kind::Status && e.status() == 404)
            return std::nullopt;
        throw;
    }
    return parse_signed_manifest(body, platform, ctx.trusted_keys, ctx.installer_suffix);
}

}  // namespace qor::core::selfupdate
