/*
 * Maps a failure reason to its remedy by comparing it whole and case-sensitively with the download
 * worker's two constants, so a reason with anything added to it gets the empty text.
 */
#include "qor/ui/detail/download_advice.h"

#include "qor/core/downloads/download_worker.h"

namespace qor::ui {

QString download_failure_advice(const QString& reason)
{
    if (reason == QLatin1String(core::DISK_FULL_REASON))
        return QStringLiteral("free space on the drive of the library folder, or choose another library folder "
                              "in Settings");
    if (reason == QLatin1String(core::LIBRARY_UNWRITABLE_REASON))
        return QStringLiteral("check that the drive of the library folder is connected and writable, or choose "
                              "another library folder in Settings");
    return {};
}

}  // namespace qor::ui
