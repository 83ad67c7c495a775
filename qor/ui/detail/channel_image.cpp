#include "qor/ui/detail/channel_image.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QColorSpace>
#include <QImageReader>
#include <QMetaObject>
#include <QThreadPool>

#include "qor/core/textures/texture_convert.h"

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

// Whether the reader decodes at a smaller size without holding the whole image: JPEG does,
// and so do 8-bit PNGs, row by row. A 16-bit PNG would be decoded whole and then scaled
// smoothly, which is slow at 8K: it is read whole and shrunk by blocks instead.
bool reads_at_size(QImageReader& reader)
{
    const QByteArray format = reader.format();
    if (format == "jpeg")
        return true;
    if (format != "png")
        return false;
    switch (reader.imageFormat()) {
    case QImage::Format_Invalid:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        return false;
    default:
        return true;
    }
}

}  // namespace

QImage load_channel_image(const QString& path, bool grey, int box)
{
    core::texture_convert::raise_image_allocation_limit();
    QImageReader reader(path);
    const QSize full = reader.size();
    QSize fitted;
    if (full.isValid() && !full.isEmpty()) {
        fitted = full.scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (fitted.width() < full.width() && reads_at_size(reader))
            reader.setScaledSize(fitted);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (!fitted.isValid())
        fitted = image.size().scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const int factor = std::min(image.width() / fitted.width(), image.height() / fitted.height());
    if (factor >= 2) {
        QImage shrunk = shrink_by(image, factor);
        if (shrunk.isNull())
            return {};
        image = std::move(shrunk);
    }
    if (image.size() != fitted)
        image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (grey && image.format() != QImage::Format_Grayscale8)
        image = image.convertToFormat(QImage::Format_Grayscale8);
    return image;
}

struct ChannelImageLoader::Shared {
    struct Job {
        quint64 ticket;
        QString path;
        bool grey;
    };
    std::mutex mutex;
    std::optional<Job> waiting;
    bool running = false;
    ChannelImageLoader* owner = nullptr;  // null once the loader is gone

    // Runs on a pool thread until no request waits.
    static void drain(const std::shared_ptr<Shared>& self)
    {
        for (;;) {
            Job job;
            {
                const std::lock_guard lock(self->mutex);
                if (!self->waiting || self->owner == nullptr) {
                    self->running = false;
                    return;
                }
                job = std::move(*self->waiting);
                self->waiting.reset();
            }
            QImage image;
            try {
                image = load_channel_image(job.path, job.grey);
            } catch (...) {
                image = QImage();
            }
            const std::lock_guard lock(self->mutex);
            if (ChannelImageLoader* owner = self->owner) {
                // Posted while the owner cannot be destroyed (its destructor takes this lock);
                // a posted call dies with the owner.
                QMetaObject::invokeMethod(
                    owner,
                    [owner, ticket = job.ticket, image] { emit owner->loaded(ticket, image); },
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
    const std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
    m_shared->waiting.reset();
}

void ChannelImageLoader::request(quint64 ticket, const QString& path, bool grey)
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->waiting = Shared::Job{ticket, path, grey};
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
