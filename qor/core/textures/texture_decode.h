#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QImage>

// Reads texture maps for conversion. A map's header is checked against the conversion's own
// size limit before any pixel is decoded, and the image its pixels go into is allocated here,
// so that Qt's process-wide image allocation limit is neither needed nor changed: every other
// image reader of the program keeps Qt's default. The images are those Qt's own readers give
// (pixel format, samples, colour space, text, resolution and offset).
//
// PNG files in the common layouts (8- or 16-bit grey, grey and alpha, RGB and RGBA, not
// interlaced, no transparent colour) are decoded here, inflated whole by libdeflate; JPEG XL
// files through libjxl; everything else, and any PNG this reader does not take on, through
// Qt's readers into the image allocated here.
namespace qor::core::texture_decode {

// Largest width or height of a map that conversion reads: the largest resolution offered.
inline constexpr int MAX_SIDE = 8192;

// Asked inside long loops, possibly from several threads at once; true ends the work early.
using CancelCheck = std::function<bool()>;

// Work that its cancel check ended early.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Conversion cancelled") {}
};

// A map whose header declares more than MAX_SIDE pixels on a side; its text is the reason,
// in plain words.
class TooLarge : public std::invalid_argument {
public:
    TooLarge(const std::string& file_name, long long width, long long height);
    long long width() const { return m_width; }
    long long height() const { return m_height; }

private:
    long long m_width;
    long long m_height;
};

enum class SampleType { UInt8, UInt16, Float32 };

// "<file name>: unexpected JPEG XL layout (<dims>) <sample type>", as std::invalid_argument.
[[noreturn]] void layout_error(const std::string& file_name, const std::vector<long long>& dims,
                               SampleType type);

// How a map's pixels are read.
enum class Reader { Png, Jxl, Qt };

// What a map's header says, read without decoding a pixel.
struct Header {
    Reader reader = Reader::Qt;
    long long width = 0;
    long long height = 0;
    // The image's pixel format once read; Format_Invalid when only decoding tells.
    QImage::Format format = QImage::Format_Invalid;
    bool alpha = false;
    // JPEG XL coded in its lossy colour space, which libjxl decodes with less memory.
    bool lossy = false;
    std::uint64_t file_bytes = 0;

    bool too_large() const { return width > MAX_SIDE || height > MAX_SIDE; }
};

// The header of the map at path; none when no reader understands the file.
std::optional<Header> read_header(const std::filesystem::path& path);

// Gives `to` the colour space, resolution, offset, device pixel ratio and text of `from`, an
// image of the same picture in other pixels.
void copy_metadata(const QImage& from, QImage& to);

// Bytes of a Qt image of this size and pixel format (rows padded to 32 bits); an unknown
// format counts as the widest that conversion meets, 64 bits a pixel.
std::uint64_t image_bytes(long long width, long long height, QImage::Format format);

// Bytes that reading the map holds at its peak: the image and what its decoder keeps
// besides (the file, the inflated rows, libjxl's own frame buffers), estimated from the
// header and rounded up.
std::uint64_t read_memory(const Header& header);

// Reads the map at path into an image that owns its pixels, on `threads` threads where the
// decoder can use them (0: one per processor). Null when the file cannot be read (a broken
// or unsupported image), except for JPEG XL, whose errors are thrown as std::runtime_error
// (undecodable) or std::invalid_argument (an unsupported layout). Throws TooLarge when the
// header declares more than MAX_SIDE on a side, before decoding; Cancelled when `cancelled`
// says so while it decodes.
QImage read(const std::filesystem::path& path, int threads = 0, const CancelCheck& cancelled = {});

// Reads a JPEG XL file: 8- or 16-bit grey, grey and alpha, RGB or RGBA, the decoder
// applying the orientation. Errors as read().
QImage read_jxl(const std::filesystem::path& path, int threads = 0, const CancelCheck& cancelled = {});

// Decodes a PNG file of the layouts decoded here (Reader::Png); null when the file has
// another layout or anything about it is not as expected (a broken chunk, short or excess
// image data, an unknown filter), for Qt's reader to decide. read() uses it; exposed for
// tests.
QImage read_png(const std::filesystem::path& path, const CancelCheck& cancelled = {});

}  // namespace qor::core::texture_decode
