#pragma once

#include <QString>

namespace qor::ui {

// What helps after a download failed for `reason` (the download worker's few words), when
// trying again cannot: for a full library drive, freeing space there; for a library folder
// that takes no files, its drive; either way another library folder. Empty for any other
// reason, after which trying again may well help.
QString download_failure_advice(const QString& reason);

}  // namespace qor::ui
