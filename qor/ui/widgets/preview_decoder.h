#pragma once

#include <cstdint>
#include <string_view>

#include <QImage>
#include <QSize>
#include <QString>

class QIODevice;

namespace qor::ui {

// The most pixel memory one preview decode may take, whatever limit the process has set for
// its other image reads.
inline constexpr std::int64_t PREVIEW_ALLOCATION_LIMIT = 64ll << 20;
// The longest side a preview's header may declare; beyond it the decode is refused, since even
// a decode at a small size has to pass every source pixel.
inline constexpr int PREVIEW_MAX_SIDE = 8192;

// A preview decoded at the size it is shown, or why not.
struct PreviewImage {
    enum class Status {
        ok,
        not_an_image,  // no header the image readers know
        broken,        // a header, but the data does not decode completely (cut short, corrupt)
        too_large,     // the header declares more than the decode may take
    };
    Status status = Status::not_an_image;
    QImage image;    // when ok: fitted inside the box with its aspect kept, never enlarged
    QSize declared;  // the size the header declares; invalid when it could not be read
    QString reason;  // when not ok, in plain words: "declares 60000 × 60000 pixels, …"

    bool ok() const { return status == Status::ok; }
};

// Decodes an image for a preview of at most box: only the fitted size is ever made where the
// format allows it (JPEG, 8-bit RGB and RGBA PNG), other formats are read whole and then fitted.
// What the decode will hold at its peak is worked out from the header before any pixel is
// decoded, and a decode that would take more than `limit` bytes, or whose header declares a
// side above PREVIEW_MAX_SIDE, is refused. Data the reader cannot decode completely (a JPEG
// cut short, which the reader would fill with grey) is reported, never shown. Logs nothing:
// the caller says what was refused, once. Any thread.
PreviewImage decode_preview(std::string_view bytes, QSize box, std::int64_t limit = PREVIEW_ALLOCATION_LIMIT);
PreviewImage decode_preview_file(const QString& path, QSize box,
                                 std::int64_t limit = PREVIEW_ALLOCATION_LIMIT);
// The same from an open, seekable device, read from its start.
PreviewImage decode_preview(QIODevice& device, QSize box, std::int64_t limit = PREVIEW_ALLOCATION_LIMIT);

}  // namespace qor::ui
