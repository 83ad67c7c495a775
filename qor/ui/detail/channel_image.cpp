#include "qor/ui/detail/channel_image.h"

#include <mutex>
#include <optional>
#include <utility>

#include <QImageReader>
#include <QMetaObject>
#include <QThreadPool>

#include "qor/core/textures/texture_convert.h"

namespace qor::ui {

QImage load_channel_image(const QString& path, bool grey, int box)
{
    core::texture_convert::raise_image_allocation_limit();
    QImageReader reader(path);
    const QSize full = reader.size();
    QSize fitted;
    if (full.isValid() && !full.isEmpty()) {
        fitted = full.scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        // Formats that can decode at a smaller size (JPEG) skip most of the work here; the
        // others decode whole and are scaled below.
        if (fitted.width() < full.width() && reader.supportsOption(QImageIOHandler::ScaledSize))
            reader.setScaledSize(fitted);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (!fitted.isValid())
        fitted = image.size().scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    // Grey first: one byte a sample is the cheapest form to scale.
    if (grey && image.format() != QImage::Format_Grayscale8)
        image = image.convertToFormat(QImage::Format_Grayscale8);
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
