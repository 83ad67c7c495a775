/*
 * Connects the download worker's steps to the user's library folder, the texture conversion and
 * matching, and the MaterialX and USD builders, each run only when its step is called.
 */
#include "qor/core/downloads/cache_manager.h"
#include "qor/core/downloads/download_worker.h"
#include "qor/core/textures/materialx_builder.h"
#include "qor/core/textures/texture_convert.h"
#include "qor/core/textures/texture_matcher.h"
#include "qor/core/textures/usd_builder.h"
#include "qor/core/settings/user_config.h"

namespace qor::core {

std::filesystem::path get_library_dir()
{
    return get_user_config().get_library_dir();
}

DownloadWorker::Steps DownloadWorker::default_steps()
{
    Steps steps;
    // The configuration is asked at each call, so the folder is not fixed when the steps are made.
    steps.library_dir = [] { return get_library_dir(); };
    steps.convert_textures = [](const std::filesystem::path& dir, const std::string& source_res,
                                const std::string& target_res, const std::string& fmt,
                                const std::function<bool()>& cancelled) {
        // The cancel check goes along in the options; of the steps here only this one is handed
        // one.
        texture_convert::convert_textures(dir, source_res, target_res, fmt,
                                          texture_convert::ConvertOptions{cancelled});
    };
    steps.normalize_textures = [](const std::filesystem::path& dir) { texture_convert::normalize_textures(dir); };
    steps.match_textures = [](const std::filesystem::path& dir) { return TextureMatcher::get_best_paths(dir); };
    // The builder is made once and kept in the lambda. The lambda is not mutable, so build() has
    // to stay callable on a const builder; the same holds for write_usda.
    steps.write_mtlx = [builder = MaterialXBuilder()](const std::string& id, const TextureSet& textures,
                                                      const std::filesystem::path& path) {
        builder.build(id, textures, path);
    };
    steps.write_usda = [builder = UsdBuilder()](const std::string& id, const TextureSet& textures,
                                                const std::string& mtlx_name, const std::filesystem::path& path) {
        builder.build(id, textures, mtlx_name, path);
    };
    return steps;
}

}  // namespace qor::core
