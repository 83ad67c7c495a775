/*
 * Makes small pictures of texture maps: previews for the import dialogs and JPEG thumbnails for
 * materials. fitted_preview does a bounded decode and scales the result to a box; read_fitted
 * builds on it and adds a second, larger read for maps turned away as too large. map_thumbnail
 * chains read_fitted and thumbnail_jpeg. No state is shared between calls, and a map that cannot
 * be decoded or encoded comes back as an empty result.
 */
#include "qor/ui/dialogs/import_rules.h"

#include <utility>

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <QString>

#include "qor/core/common/logging.h"
#include "qor/core/textures/texture_decode.h"
#include "qor/ui/widgets/preview_decoder.h"

QOR_LOGGER("qor.ui.import")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

QString path_qstring(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

}  // namespace

PreviewImage fitted_preview(const fs::path& path, QSize box)
{
    // Tested before the decoder sees the path. Only the reason is set here; the status keeps its
    // default.
    if (!is_readable_file_path(path)) {
        PreviewImage none;
        none.reason = QStringLiteral("it is not a readable file");
        return none;
    }
    PreviewImage preview = decode_preview_file(path_qstring(path), box);
    if (!preview.ok())
        return preview;
    // Small images grow too: 32 × 16 in a 96 × 96 box becomes 96 × 48.
    const QSize target = preview.image.size().scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    if (preview.image.size() != target)
        preview.image = preview.image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return preview;
}

QImage read_fitted(const fs::path& path, QSize box)
{
    PreviewImage preview = fitted_preview(path, box);
    if (preview.ok())
        return std::move(preview.image);
    // Only a map refused as too large, with a known size and both sides within MAX_SIDE, goes on
    // to the costlier read; every other failure ends here with a null image.
    if (preview.status != PreviewImage::Status::too_large || !preview.declared.isValid()
        || preview.declared.width() > core::texture_decode::MAX_SIDE
        || preview.declared.height() > core::texture_decode::MAX_SIDE)
        return {};
    // A map the bounded preview read would not take whole (a deep 8K map) is read as
    // conversion reads maps, within conversion's own size limit, then fitted.
    QImage image;
    try {
        image = core::texture_decode::read(path, 1);
    } catch (const std::exception& e) {
        qCWarning(lc, "No preview of %s: %s", path.c_str(), e.what());
        return {};
    }
    if (image.isNull())
        return {};
    // An 8192 × 16 strip in a 256 × 256 box scales to 256 × 0 in whole numbers; expandedTo makes
    // that 256 × 1, so the image does not become null.
    const QSize target = image.size().scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<std::string> thumbnail_jpeg(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    // These formats are written as they are. Others, such as those with alpha, which JPEG cannot
    // store, are converted to RGB888 first.
    const QImage::Format format = image.format();
    const bool plain = format == QImage::Format_RGB32 || format == QImage::Format_RGB888
        || format == QImage::Format_Grayscale8;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named outright because a buffer has no file suffix to tell it from.
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(THUMBNAIL_QUALITY);
    if (!writer.write(plain ? image : image.convertToFormat(QImage::Format_RGB888))) {
        qCWarning(lc, "Could not make a thumbnail: %s", qUtf8Printable(writer.errorString()));
        return std::nullopt;
    }
    return bytes.toStdString();
}

std::string thumbnail_source(const core::TextureSet& set)
{
    const auto diffuse = set.find("diffuse");
    if (diffuse != set.end() && !diffuse->second.empty())
        return diffuse->second;
    // Also reached when the diffuse entry holds an empty path. The first entry's path is not
    // checked, so callers test the result for emptiness.
    return set.empty() ? std::string() : set.begin()->second;
}

std::optional<std::string> map_thumbnail(const fs::path& map)
{
    const QImage image = read_fitted(map, QSize(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
    if (image.isNull()) {
        qCWarning(lc, "No thumbnail from %s: the map does not decode", map.c_str());
        return std::nullopt;
    }
    return thumbnail_jpeg(image);
}

}  // namespace qor::ui
