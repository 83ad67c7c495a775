/*
 * Finds the nearest existing folder for a path and hands it to the desktop as a file URL.
 */
#include "qor/ui/widgets/file_utils.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace qor::ui {

bool open_folder(const QString& path)
{
    if (path.isEmpty())
        return false;
    // Without its trailing slash, a missing "a/b/" falls back to "a", not to itself.
    const QFileInfo info(QDir::cleanPath(path));
    const QString folder = info.isDir() ? info.filePath() : info.path();
    if (!QFileInfo(folder).isDir())
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

QString reveal_label()
{
    return QStringLiteral("Show in Explorer");
}

}  // namespace qor::ui
