/*
 * Keeps one process-wide override and looks at it on every call, so a change affects only later
 * lookups.
 */
#include "qor/ui/theme/assets.h"

#include "qor/core/settings/config.h"

namespace qor::ui {
namespace {

std::optional<std::filesystem::path> g_override;

}  // namespace

std::filesystem::path assets_dir()
{
    return g_override ? *g_override : qor::core::assets_dir();
}

void set_assets_dir(std::optional<std::filesystem::path> folder)
{
    g_override = std::move(folder);
}

}  // namespace qor::ui
