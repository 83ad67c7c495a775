#pragma once

#include <filesystem>
#include <string>

#include <QColor>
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
// A file with an image's name that no reader can decode.
void write_corrupt_image(const std::filesystem::path& path);
// A named pipe; opening it for reading blocks until a writer comes.
void make_fifo(const std::filesystem::path& path);

}  // namespace qor::test
