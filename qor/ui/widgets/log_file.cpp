/*
 * Joins the log's file name to the platform's log folder.
 */
#include "qor/ui/widgets/log_file.h"

#include "qor/platform/folders.h"

namespace qor::ui {

std::filesystem::path log_file()
{
    return qor::platform::folders()->user_log_dir() / "qor.log";
}

}  // namespace qor::ui
