#pragma once

#include <memory>

#include <QImage>
#include <QObject>
#include <QString>

namespace qor::ui {

// The side of the square box a channel image is fitted into for the preview.
inline constexpr int CHANNEL_PREVIEW_BOX = 1024;

// Reads an image file at the size the preview shows it: fitted into box × box with its aspect
// kept (smaller images are scaled up smoothly), as 8-bit grey when grey is asked, colour
// images in their own format otherwise. Large maps are read at the fitted size where the format
// allows it. A null image when the file is missing, unreadable or no image. Any thread.
QImage load_channel_image(const QString& path, bool grey, int box = CHANNEL_PREVIEW_BOX);

// Decodes channel images off the GUI thread, one at a time: a request made while a decode runs
// waits, and a newer request replaces a waiting one, so fast stepping decodes only the entry
// the user stopped at. Each finished decode is reported with the ticket of its request.
class ChannelImageLoader : public QObject {
    Q_OBJECT
public:
    explicit ChannelImageLoader(QObject* parent = nullptr);
    ~ChannelImageLoader() override;

    void request(quint64 ticket, const QString& path, bool grey);
    // Whether a decode runs or waits.
    bool busy() const;

signals:
    // On the loader's thread; a null image when the file could not be read.
    void loaded(quint64 ticket, const QImage& image);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qor::ui
