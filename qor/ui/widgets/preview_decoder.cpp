#include "qor/ui/widgets/preview_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>

namespace qor::ui {
namespace {

using Status = PreviewImage::Status;

PreviewImage failed(Status status, QSize declared, QString reason)
{
    PreviewImage result;
    result.status = status;
    result.declared = declared;
    result.reason = std::move(reason);
    return result;
}

// Reads a device byte by byte through a buffer, skipping by seeking where it can.
class ByteStream {
public:
    explicit ByteStream(QIODevice& device) : m_device(device) {}

    // The next byte, or -1 at the end.
    int get()
    {
        if (m_pos == m_len && !fill())
            return -1;
        return static_cast<unsigned char>(m_buffer[m_pos++]);
    }

    bool skip(qint64 count)
    {
        const qint64 buffered = m_len - m_pos;
        if (count <= buffered) {
            m_pos += static_cast<int>(count);
            return true;
        }
        count -= buffered;
        m_pos = m_len = 0;
        if (!m_device.isSequential()) {
            const qint64 target = m_device.pos() + count;
            return target <= m_device.size() && m_device.seek(target);
        }
        while (count > 0) {
            const qint64 got = m_device.skip(count);
            if (got <= 0)
                return false;
            count -= got;
        }
        return true;
    }

private:
    bool fill()
    {
        const qint64 got = m_device.read(m_buffer.data(), static_cast<qint64>(m_buffer.size()));
        m_pos = 0;
        m_len = got > 0 ? static_cast<int>(got) : 0;
        return m_len > 0;
    }

    QIODevice& m_device;
    std::array<char, 64 * 1024> m_buffer{};
    int m_pos = 0;
    int m_len = 0;
};

// The layout of a JPEG stream, from a walk over its segments.
struct JpegLayout {
    bool frame = false;  // a frame header was found
    int components = 0;
    bool progressive = false;
    int scans = 0;
    bool complete = false;  // the end-of-image marker follows the last scan
};

bool is_frame_marker(int marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments from the start-of-image marker to the end-of-image marker, passing over
// the entropy-coded data after each scan header. Segments carry their length, so a small
// picture embedded in a metadata segment is passed over whole.
JpegLayout scan_jpeg(QIODevice& device)
{
    JpegLayout layout;
    ByteStream in(device);
    if (in.get() != 0xFF || in.get() != 0xD8)
        return layout;
    int pending = -1;  // a marker met at the end of entropy-coded data
    for (;;) {
        int marker = pending;
        pending = -1;
        if (marker < 0) {
            if (in.get() != 0xFF)
                return layout;
            do
                marker = in.get();
            while (marker == 0xFF);
        }
        if (marker < 0)
            return layout;
        if (marker == 0xD9) {
            layout.complete = layout.frame && layout.scans > 0;
            return layout;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;  // markers without a segment
        const int high = in.get();
        const int low = in.get();
        if (low < 0)
            return layout;
        const int length = (high << 8) | low;
        if (length < 2)
            return layout;
        int consumed = 2;
        if (is_frame_marker(marker) && !layout.frame) {
            // precision, height (2), width (2), component count
            int header[6];
            for (int& value : header)
                value = in.get();
            if (header[5] < 0)
                return layout;
            consumed += 6;
            layout.frame = true;
            layout.components = header[5];
            layout.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        }
        if (!in.skip(length - consumed))
            return layout;
        if (marker != 0xDA)
            continue;
        ++layout.scans;
        for (;;) {
            const int b = in.get();
            if (b < 0)
                return layout;
            if (b != 0xFF)
                continue;
            int next = in.get();
            while (next == 0xFF)
                next = in.get();
            if (next < 0)
                return layout;
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
                continue;  // a stuffed byte or a restart marker
            pending = next;
            break;
        }
    }
}

// What PNG's header says that changes the cost of a decode.
struct PngHeader {
    bool valid = false;
    int bit_depth = 0;
    int colour_type = 0;
    bool interlaced = false;
};

PngHeader png_header(QIODevice& device)
{
    PngHeader header;
    const QByteArray head = device.peek(29);
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (head.size() < 29 || !head.startsWith(QByteArray::fromRawData(signature, 8)) || head.mid(12, 4) != "IHDR")
        return header;
    header.valid = true;
    header.bit_depth = static_cast<unsigned char>(head[24]);
    header.colour_type = static_cast<unsigned char>(head[25]);
    header.interlaced = head[28] != 0;
    return header;
}

std::int64_t area(QSize size)
{
    return static_cast<std::int64_t>(size.width()) * size.height();
}

// Bytes a decode holds at its peak for a source of `declared` pixels fitted to `fitted`. The
// JPEG reader decodes at a power-of-two fraction no smaller than the fitted size, plus a buffer
// of all coefficients when the data comes in several scans; the PNG reader makes only the fitted
// image for 8-bit RGB and RGBA rows in plain order; everything else is decoded whole and then
// widened to 32 bits before it is fitted.
std::int64_t decode_cost(const QByteArray& format, QImage::Format pixel_format, QSize declared,
                         QSize fitted, const JpegLayout& jpeg, const PngHeader& png)
{
    const std::int64_t result = area(fitted) * 4;
    const std::int64_t w = declared.width();
    const std::int64_t h = declared.height();
    if (format == "jpeg") {
        const double factor = std::min(double(w) / fitted.width(), double(h) / fitted.height());
        const std::int64_t eighths = std::clamp(static_cast<int>(std::ceil(8 / factor)), 1, 8);
        const std::int64_t decoded = ((w * eighths + 7) / 8) * ((h * eighths + 7) / 8) * 4;
        const bool buffered = jpeg.progressive || jpeg.scans > 1;
        return result + decoded + (buffered ? w * h * 2 * std::max(1, jpeg.components) : 0);
    }
    if (format == "png" && png.valid && png.bit_depth == 8 && !png.interlaced
        && (png.colour_type == 2 || png.colour_type == 6))
        return result + w * 8;
    const bool wide = (png.valid && png.bit_depth == 16)
        || (pixel_format != QImage::Format_Invalid && QImage::toPixelFormat(pixel_format).bitsPerPixel() > 32);
    return result + w * h * (wide ? 16 : 8);
}

QString size_text(QSize size)
{
    return QStringLiteral("%1 × %2 pixels").arg(size.width()).arg(size.height());
}

}  // namespace

PreviewImage decode_preview(QIODevice& device, QSize box, std::int64_t limit)
{
    if (!device.isOpen() || !device.seek(0))
        return failed(Status::not_an_image, {}, QStringLiteral("the data cannot be read"));
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    const QSize declared = reader.size();
    const QImage::Format pixel_format = reader.imageFormat();
    if (format.isEmpty() || !declared.isValid() || declared.isEmpty())
        return failed(Status::not_an_image, {}, QStringLiteral("it is no image the program can read"));
    if (declared.width() > PREVIEW_MAX_SIDE || declared.height() > PREVIEW_MAX_SIDE) {
        return failed(Status::too_large, declared,
                      QStringLiteral("declares %1, more than %2 on a side")
                          .arg(size_text(declared))
                          .arg(PREVIEW_MAX_SIDE));
    }
    const QSize bounds = box.expandedTo(QSize(1, 1));
    QSize fitted = declared;
    if (declared.width() > bounds.width() || declared.height() > bounds.height())
        fitted = declared.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));

    JpegLayout jpeg;
    PngHeader png;
    if (!device.seek(0))
        return failed(Status::not_an_image, declared, QStringLiteral("the data cannot be read"));
    if (format == "jpeg") {
        jpeg = scan_jpeg(device);
        if (!jpeg.complete) {
            return failed(Status::broken, declared,
                          QStringLiteral("the data ends before the picture does"));
        }
    } else if (format == "png") {
        png = png_header(device);
    }
    const std::int64_t cost = decode_cost(format, pixel_format, declared, fitted, jpeg, png);
    if (cost > limit) {
        return failed(Status::too_large, declared,
                      QStringLiteral("declares %1, which would take %2 MB to decode (at most %3 MB)")
                          .arg(size_text(declared))
                          .arg((cost + (1 << 20) - 1) >> 20)
                          .arg(limit >> 20));
    }

    if (!device.seek(0))
        return failed(Status::not_an_image, declared, QStringLiteral("the data cannot be read"));
    QImageReader decoder(&device, format);
    if (fitted != declared)
        decoder.setScaledSize(fitted);
    QImage image = decoder.read();
    if (image.isNull()) {
        return failed(Status::broken, declared,
                      QStringLiteral("it does not decode: %1").arg(decoder.errorString()));
    }
    if (image.size() != fitted)
        image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    PreviewImage result;
    result.status = Status::ok;
    result.image = std::move(image);
    result.declared = declared;
    return result;
}

PreviewImage decode_preview(std::string_view bytes, QSize box, std::int64_t limit)
{
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return decode_preview(buffer, box, limit);
}

PreviewImage decode_preview_file(const QString& path, QSize box, std::int64_t limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failed(Status::not_an_image, {}, QStringLiteral("the file cannot be read"));
    return decode_preview(file, box, limit);
}

}  // namespace qor::ui
