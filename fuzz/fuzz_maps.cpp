// libFuzzer target for the texture maps conversion reads: a pack's PNG and JPEG XL files come
// from outside. Each input is written as a .png and as a .jxl file and read the way
// conversion reads maps: the header alone, then the pixels. Reading either refuses the file
// (a null image, an error, a refusal of its size) or yields an image of the size its header
// declared; it never crashes, and what it decodes itself matches Qt's reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <QImageReader>
#include <QtGlobal>

#include "qor/core/textures/texture_decode.h"

namespace fs = std::filesystem;
namespace td = qor::core::texture_decode;

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

const fs::path& folder()
{
    static const fs::path dir = [] {
        qInstallMessageHandler(quiet);
        const fs::path d = fs::temp_directory_path() / ("qor-fuzz-maps-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void check(const fs::path& path)
{
    const std::optional<td::Header> header = td::read_header(path);
    QImage img;
    try {
        img = td::read(path, 2);
    } catch (const td::TooLarge&) {
        if (!header || !header->too_large())
            std::abort();
        return;
    } catch (const std::exception&) {
        return;
    }
    if (!img.isNull() && header && header->reader != td::Reader::Qt
        && (img.width() != header->width || img.height() != header->height))
        std::abort();
    // A PNG decoded here is decoded as Qt decodes it.
    if (path.extension() == ".png" && header && header->reader == td::Reader::Png) {
        const QImage own = td::read_png(path);
        if (!own.isNull()) {
            QImageReader reader(QString::fromStdString(path.string()));
            reader.setAutoTransform(false);
            const QImage qt = reader.read();
            if (qt.isNull() || qt.format() != own.format() || qt.size() != own.size())
                std::abort();
            const auto row = static_cast<std::size_t>(own.width() * own.depth() / 8);
            for (int y = 0; y < own.height(); ++y)
                if (std::memcmp(qt.constScanLine(y), own.constScanLine(y), row) != 0)
                    std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const char* name : {"map.png", "map.jxl"}) {
        const fs::path path = folder() / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                      static_cast<std::streamsize>(size));
        check(path);
    }
    return 0;
}
