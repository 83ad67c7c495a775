#include "qor/ui/detail/channel_image.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QColorSpace>
#include <QImageReader>
#include <QMetaObject>
#include <QThreadPool>

#include "qor/core/common/logging.h"
#include "qor/core/textures/texture_decode.h"

QOR_LOGGER("qor.ui.main_window")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

// Averages each factor × factor block of samples into one (the right and bottom rest, fewer
// than factor pixels, is left out). T is the sample type, C the samples per pixel.
template <typename T, int C> QImage box_shrink(const QImage& source, int factor)
{
    const int w = source.width() / factor;
    const int h = source.height() / factor;
    QImage out(w, h, source.format());
    if (out.isNull())
        return {};
    const std::uint64_t count = static_cast<std::uint64_t>(factor) * factor;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(w) * C);
    for (int y = 0; y < h; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int k = 0; k < factor; ++k) {
            const T* line = reinterpret_cast<const T*>(source.constScanLine(y * factor + k));
            for (int x = 0; x < w; ++x) {
                const T* block = line + static_cast<std::size_t>(x) * factor * C;
                std::uint64_t* sum = &sums[static_cast<std::size_t>(x) * C];
                for (int j = 0; j < factor; ++j)
                    for (int c = 0; c < C; ++c)
                        sum[c] += block[j * C + c];
            }
        }
        T* target = reinterpret_cast<T*>(out.scanLine(y));
        for (std::size_t i = 0; i < sums.size(); ++i)
            target[i] = static_cast<T>((sums[i] + count / 2) / count);
    }
    out.setColorSpace(source.colorSpace());
    return out;
}

// Brings a large image down by a whole factor with a box filter, which costs a fraction of
// the toolkit's smooth scaling at 8K; the rest of the way is left to smooth scaling. Formats
// without a direct path are converted to 32-bit colour first.
QImage shrink_by(QImage image, int factor)
{
    switch (image.format()) {
    case QImage::Format_Grayscale8:
        return box_shrink<quint8, 1>(image, factor);
    case QImage::Format_Grayscale16:
        return box_shrink<quint16, 1>(image, factor);
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return box_shrink<quint8, 3>(image, factor);
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return box_shrink<quint8, 4>(image, factor);
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        return box_shrink<quint16, 4>(image, factor);
    default:
        image = image.convertToFormat(
            image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        return box_shrink<quint8, 4>(image, factor);
    }
}

// Whether Qt's reader makes only the fitted image: JPEG does, and so do PNGs of 8-bit RGB or
// RGBA rows in plain order, read row by row. Anything else Qt decodes whole under its own
// process-wide limit, so those maps are read whole with an allocation of their own instead
// (a 16-bit PNG is then shrunk by blocks, far faster than smooth scaling at 8K).
bool qt_reads_at_size(const QByteArray& format, const core::texture_decode::Header& header)
{
    if (format == "jpeg")
        return true;
    return format == "png" && header.reader == core::texture_decode::Reader::Png
        && (header.format == QImage::Format_RGB32 || header.format == QImage::Format_ARGB32);
}

}  // namespace

ChannelImage load_channel_image(const QString& path, bool grey, int box)
{
    namespace decode = core::texture_decode;
    const fs::path file(path.toStdString());
    // A map that cannot be read shows "Load failed"; the log keeps why.
    const auto fail = [&](const QString& why) {
        qCWarning(lc, "Channel map %s could not be read: %s", qUtf8Printable(path), qUtf8Printable(why));
        return ChannelImage{};
    };
    std::optional<decode::Header> header;
    try {
        header = decode::read_header(file);
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    if (!header)
        return fail(QStringLiteral("missing, unreadable or not an image"));
    if (header->width <= 0 || header->height <= 0)
        return fail(QStringLiteral("declares no pixels"));
    const auto refuse = [&](const QString& why) {
        qCInfo(lc, "Channel map %s not shown: %s", qUtf8Printable(path), qUtf8Printable(why));
        return ChannelImage{QImage(), why};
    };
    const QSize full(static_cast<int>(std::min<long long>(header->width, INT_MAX)),
                     static_cast<int>(std::min<long long>(header->height, INT_MAX)));
    if (header->too_large()) {
        return refuse(QStringLiteral("declares %1 × %2 pixels, more than %3 on a side")
                          .arg(header->width)
                          .arg(header->height)
                          .arg(decode::MAX_SIDE));
    }
    const int side = std::max(1, box);
    QSize fitted = full.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));

    QImage image;
    QImageReader reader(path);
    if (header->reader != decode::Reader::Jxl && qt_reads_at_size(reader.format(), *header)) {
        // Only the fitted image is made, well within Qt's own limit.
        if (fitted.width() < full.width())
            reader.setScaledSize(fitted);
        image = reader.read();
    }
    if (image.isNull()) {
        const std::uint64_t memory = decode::read_memory(*header);
        if (memory > CHANNEL_READ_LIMIT) {
            return refuse(QStringLiteral("declares %1 × %2 pixels, which would take %3 MB to read (at most %4 MB)")
                              .arg(header->width)
                              .arg(header->height)
                              .arg((memory + (1 << 20) - 1) >> 20)
                              .arg(CHANNEL_READ_LIMIT >> 20));
        }
        try {
            image = decode::read(file);
        } catch (const decode::TooLarge& e) {
            return refuse(QString::fromUtf8(e.what()));
        } catch (const std::exception& e) {
            return fail(QString::fromUtf8(e.what()));
        }
    }
    if (image.isNull())
        return fail(QStringLiteral("the image does not decode"));
    if (image.size() != full && image.size() != fitted)
        fitted = image.size().scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const int factor = std::min(image.width() / fitted.width(), image.height() / fitted.height());
    if (factor >= 2) {
        QImage shrunk = shrink_by(image, factor);
        if (shrunk.isNull())
            return fail(QStringLiteral("no memory to shrink it"));
        image = std::move(shrunk);
    }
    if (image.size() != fitted)
        image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (grey && image.format() != QImage::Format_Grayscale8)
        image = image.convertToFormat(QImage::Format_Grayscale8);
    return {std::move(image), {}};
}

struct ChannelImageLoader::Shared {
    struct Job {
        quint64 ticket;
        QString path;
        bool grey;
        int box;
    };
    std::mutex mutex;  // guards waiting and running, which the GUI thread reads and sets
    std::optional<Job> waiting;
    bool running = false;
    // The loader, null once it is gone, under a lock of its own: a post holds it and wakes the
    // GUI thread, whose next request must not wait on a lock held by the thread it woke.
    std::mutex owner_mutex;
    ChannelImageLoader* owner = nullptr;
    std::atomic<bool> gone{false};

    // Runs on a pool thread until no request waits.
    static void drain(const std::shared_ptr<Shared>& self)
    {
        for (;;) {
            Job job;
            {
                const std::lock_guard lock(self->mutex);
                if (!self->waiting || self->gone.load()) {
                    self->running = false;
                    return;
                }
                job = std::move(*self->waiting);
                self->waiting.reset();
            }
            ChannelImage loaded;
            try {
                loaded = load_channel_image(job.path, job.grey, job.box);
            } catch (const std::exception& e) {
                qCWarning(lc, "Channel map %s could not be read: %s", qUtf8Printable(job.path), e.what());
                loaded = ChannelImage();
            } catch (...) {
                qCWarning(lc, "Channel map %s could not be read: an unknown error", qUtf8Printable(job.path));
                loaded = ChannelImage();
            }
            const std::lock_guard lock(self->owner_mutex);
            if (ChannelImageLoader* owner = self->owner) {
                // Posted while the owner cannot be destroyed (its destructor takes this lock);
                // a posted call dies with the owner.
                QMetaObject::invokeMethod(
                    owner,
                    [owner, ticket = job.ticket, image = std::move(loaded.image), refusal = loaded.refusal] {
                        emit owner->loaded(ticket, image, refusal);
                    },
                    Qt::QueuedConnection);
            }
        }
    }
};

ChannelImageLoader::ChannelImageLoader(QObject* parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

ChannelImageLoader::~ChannelImageLoader()
{
    {
        const std::lock_guard lock(m_shared->owner_mutex);
        m_shared->owner = nullptr;
        m_shared->gone = true;
    }
    const std::lock_guard lock(m_shared->mutex);
    m_shared->waiting.reset();
}

void ChannelImageLoader::request(quint64 ticket, const QString& path, bool grey, int box)
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->waiting = Shared::Job{ticket, path, grey, box};
        if (m_shared->running)
            return;
        m_shared->running = true;
    }
    QThreadPool::globalInstance()->start([shared = m_shared] { Shared::drain(shared); });
}

bool ChannelImageLoader::busy() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

}  // namespace qor::ui
