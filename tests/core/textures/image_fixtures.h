#pragma once

// Image files for the texture conversion tests, written without the code under test:
// JPEG XL through libjxl's encoder, PNG layouts that Qt cannot write (grey + alpha) by a
// few lines of zlib, and sample patterns that compress like scanned maps.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <zlib.h>

#include "tests/support/temp_dir.h"

namespace qor::test::images {

// A sample of a smooth gradient with fine noise, the same on every run and platform.
inline std::uint16_t pattern(int x, int y, int channel, int max)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9e3779b1u ^ static_cast<std::uint32_t>(y) * 0x85ebca6bu
        ^ static_cast<std::uint32_t>(channel + 1) * 0xc2b2ae35u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    const long long wave = ((x * (channel + 2)) + (y * 3)) % 97;
    const long long noise = h % 23;
    return static_cast<std::uint16_t>((wave * max / 96 + noise * max / 255) % (max + 1));
}

// Writes a JPEG XL file of grey (1, 2 channels) or colour (3, 4) samples: lossless, or lossy
// at the given distance.
inline void write_jxl(const std::filesystem::path& path, int w, int h, int channels, int bits,
                      const std::vector<std::uint16_t>& samples, float distance = 0)
{
    JxlEncoder* enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<uint32_t>(w);
    info.ysize = static_cast<uint32_t>(h);
    info.bits_per_sample = static_cast<uint32_t>(bits);
    info.num_color_channels = channels <= 2 ? 1 : 3;
    info.alpha_bits = (channels == 2 || channels == 4) ? static_cast<uint32_t>(bits) : 0;
    info.num_extra_channels = info.alpha_bits ? 1 : 0;
    info.uses_original_profile = distance == 0 ? JXL_TRUE : JXL_FALSE;
    ASSERT_EQ(JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, channels <= 2 ? JXL_TRUE : JXL_FALSE);
    ASSERT_EQ(JxlEncoderSetColorEncoding(enc, &colour), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    if (distance == 0)
        JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    else
        JxlEncoderSetFrameDistance(settings, distance);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
    JxlPixelFormat format{static_cast<uint32_t>(channels), bits == 8 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16,
                          JXL_NATIVE_ENDIAN, 0};
    std::vector<std::uint8_t> bytes;
    if (bits == 8) {
        for (std::uint16_t s : samples)
            bytes.push_back(static_cast<std::uint8_t>(s));
    } else {
        bytes.resize(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    }
    ASSERT_EQ(JxlEncoderAddImageFrame(settings, &format, bytes.data(), bytes.size()), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(enc);
    std::vector<std::uint8_t> out(4096);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    JxlEncoderStatus status;
    while ((status = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        avail = out.size() - used;
    }
    ASSERT_EQ(status, JXL_ENC_SUCCESS);
    out.resize(static_cast<std::size_t>(next - out.data()));
    JxlEncoderDestroy(enc);
    qor::test::write_file(path, std::string(out.begin(), out.end()));
}

// How a test PNG is laid out beyond its samples: the filter of each row (the list taken
// in turn, 0 none .. 4 Paeth), chunks before and after the image data (type, contents), and
// how many chunks the image data is cut into.
struct PngLayout {
    std::vector<int> filters = {0};
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> after;
    int idat_pieces = 1;
};

// A PNG file of 8- or 16-bit samples (interleaved, in reading order) with the given colour
// type (0 grey, 2 RGB, 4 grey + alpha, 6 RGBA).
inline std::string png_bytes(int w, int h, int bits, int colour_type,
                             const std::vector<std::uint16_t>& samples, const PngLayout& layout = {})
{
    const int channels = colour_type == 0 ? 1 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((v >> shift) & 0xff);
    };
    const auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = type + data;
        out += body;
        be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    const std::size_t row_bytes = static_cast<std::size_t>(w * channels * bits / 8);
    const std::size_t step = static_cast<std::size_t>(channels * bits / 8);
    std::string raw;
    std::vector<std::uint8_t> prev(row_bytes, 0);
    std::size_t k = 0;
    for (int y = 0; y < h; ++y) {
        std::vector<std::uint8_t> cur;
        for (int s = 0; s < w * channels; ++s, ++k) {
            if (bits == 16)
                cur.push_back(static_cast<std::uint8_t>(samples[k] >> 8));
            cur.push_back(static_cast<std::uint8_t>(samples[k] & 0xff));
        }
        const int filter = layout.filters[static_cast<std::size_t>(y) % layout.filters.size()];
        raw += static_cast<char>(filter);
        for (std::size_t i = 0; i < row_bytes; ++i) {
            const int a = i >= step ? cur[i - step] : 0;
            const int b = prev[i];
            const int c = i >= step ? prev[i - step] : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predicted = filter == 1 ? a
                : filter == 2                 ? b
                : filter == 3                 ? (a + b) / 2
                : filter == 4                 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)
                                              : 0;
            raw += static_cast<char>(cur[i] - predicted);
        }
        prev = cur;
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
              Z_OK);
    packed.resize(packed_size);
    std::string header;
    be32(header, static_cast<std::uint32_t>(w));
    be32(header, static_cast<std::uint32_t>(h));
    header += static_cast<char>(bits);
    header += static_cast<char>(colour_type);
    header += std::string(3, '\0');
    std::string file = "\x89PNG\r\n\x1a\n";
    chunk(file, "IHDR", header);
    for (const auto& [type, data] : layout.before)
        chunk(file, type, data);
    const std::size_t piece = packed.size() / static_cast<std::size_t>(layout.idat_pieces) + 1;
    for (std::size_t at = 0; at < packed.size(); at += piece)
        chunk(file, "IDAT", packed.substr(at, piece));
    for (const auto& [type, data] : layout.after)
        chunk(file, type, data);
    chunk(file, "IEND", "");
    return file;
}

// Writes a PNG of png_bytes() with every row unfiltered.
inline void write_png(const std::filesystem::path& path, int w, int h, int bits, int colour_type,
                      const std::vector<std::uint16_t>& samples)
{
    qor::test::write_file(path, png_bytes(w, h, bits, colour_type, samples));
}

// Samples of a w x h image with the given channels, from pattern().
inline std::vector<std::uint16_t> pattern_samples(int w, int h, int channels, int max)
{
    std::vector<std::uint16_t> out;
    out.reserve(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                out.push_back(pattern(x, y, c, max));
    return out;
}

}  // namespace qor::test::images
