#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include <QImage>

// Writes PNG files faster than Qt's own writer, with the same pixels: every row is filtered
// with the filter that suits it best (as the reference encoder chooses), on several
// threads, and the image is deflated by libdeflate into one ordinary zlib stream that every
// PNG reader opens.
namespace qor::core::png_writer {

// True when write() lays out this pixel format itself; every other format (1-bit, grey
// palettes, premultiplied and packed formats) is handed to Qt's writer.
bool handles(const QImage& img);

struct Options {
    // Threads that filter rows (0: one per processor).
    int threads = 0;
    // Images whose filtered rows take more bytes than this are deflated a block of rows at
    // a time through zlib, so that memory stays bounded, instead of whole by libdeflate.
    std::size_t whole_image_limit = std::size_t(512) << 20;
    // Asked between blocks of rows; true gives up the file (write() returns false).
    std::function<bool()> cancelled;
};

// Writes img as a PNG file at path: the bit depth and colour type that Qt's writer gives the
// image's format (grey stays grey, 16-bit stays 16-bit, an alpha channel is kept, a colour
// palette stays a palette), and the image's colour profile, resolution, offset and text.
// False when the file cannot be written, with errno holding the system's reason when the file
// system refused it (0 otherwise); a partly written file is then left for the caller to remove.
bool write(const QImage& img, const std::filesystem::path& path, const Options& options = {});

}  // namespace qor::core::png_writer
