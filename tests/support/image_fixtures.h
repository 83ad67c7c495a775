#pragma once

#include <filesystem>
#include <string>

#include <QColor>
#include <QImage>
#include <QSize>

namespace qor::test {

// Image files for tests of texture imports and previews; each creates its folders.

// A solid image in a format Qt writes ("PNG", "JPEG"); 8 bits per channel.
void write_image(const std::filesystem::path& path, QSize size, const QColor& color = Qt::gray,
                 const char* format = "PNG");
// A solid 16-bit-per-channel RGBA PNG.
void write_png16(const std::filesystem::path& path, QSize size, const QColor& color = Qt::gray);
// A solid 8-bit RGB PNG of any size, written row by row so that an 8K map costs a few
// kilobytes of memory and disk.
void write_large_png(const std::filesystem::path& path, int width, int height, const QColor& color = Qt::gray);
// The same in memory, deflated at the given zlib level.
std::string large_png_bytes(int width, int height, const QColor& color = Qt::gray, int level = 1);
// Headers that declare a picture of any size and hold (almost) no pixels: a PNG of its header
// and first row, and a GIF whose one frame ends at once (34 bytes).
std::string png_declaring(int width, int height);
std::string gif_declaring(int width, int height);
// A file with an image's name that no reader can decode.
void write_corrupt_image(const std::filesystem::path& path);
// A named pipe; opening it for reading blocks until a writer comes.
void make_fifo(const std::filesystem::path& path);

// Pictures in memory, for tests of thumbnails.
// A picture of that size filled with one colour; a colour with alpha keeps its transparency
// (ARGB), one without gives an opaque RGB picture.
QImage solid_image(int width, int height, const QColor& color);
// Pseudo-random opaque colours (the same for the same size): a picture that compresses badly,
// so that most of its JPEG is scan data.
QImage noise_image(int width, int height);
// The left half opaque `left`, the right half fully transparent.
QImage half_transparent_image(int width, int height, const QColor& left);
// A picture encoded in a format Qt writes ("PNG", "JPEG", "BMP").
std::string encode_image(const QImage& image, const char* format = "PNG");
std::string png_bytes(int width, int height, const QColor& color = QColor(200, 60, 30));
std::string jpeg_bytes(int width, int height, const QColor& color = QColor(200, 60, 30));
// A body that no image reader accepts.
std::string not_an_image();

// Sets the process-wide limit of Qt's image readers (in MB) for a test, as texture conversion
// raises it or lower, and restores the one before.
class ScopedImageLimit {
public:
    explicit ScopedImageLimit(int megabytes);
    ~ScopedImageLimit();
    ScopedImageLimit(const ScopedImageLimit&) = delete;
    ScopedImageLimit& operator=(const ScopedImageLimit&) = delete;

private:
    int m_saved;
};

}  // namespace qor::test
