#pragma once

#include <cstdint>
#include <memory>

#include <QImage>
#include <QObject>
#include <QString>

namespace qor::ui {

// The side of the square box a channel image is fitted into when no shown size is given.
inline constexpr int CHANNEL_PREVIEW_BOX = 1024;
// The most memory one channel read may hold at its peak (an 8K map of 16-bit samples in
// four channels fits), whatever limit Qt keeps for the program's other image reads.
inline constexpr std::uint64_t CHANNEL_READ_LIMIT = 1536ull << 20;
// What the viewer says for a map it refuses to read.
inline constexpr char CHANNEL_REFUSED_TEXT[] = "Too large to preview";

// A channel map as the viewer shows it, or why not.
struct ChannelImage {
    QImage image;    // null when the file is missing, unreadable, no image or refused
    QString refusal; // when refused: what the header declares, in plain words
};

// Reads an image file at the size the preview shows it: fitted into box × box with its aspect
// kept (smaller images are scaled up smoothly), as 8-bit grey when grey is asked, colour
// images in their own format otherwise. Large maps are read at the fitted size where the format
// allows it; the others are read whole with an allocation of their own, never raising Qt's
// limit. A map whose header declares more than the largest resolution offered on a side, or a
// read above CHANNEL_READ_LIMIT, is refused before any pixel is decoded. Any thread.
ChannelImage load_channel_image(const QString& path, bool grey, int box = CHANNEL_PREVIEW_BOX);

// Decodes channel images off the GUI thread, one at a time: a request made while a decode runs
// waits, and a newer request replaces a waiting one, so fast stepping decodes only the entry
// the user stopped at. Each finished decode is reported with the ticket of its request.
class ChannelImageLoader : public QObject {
    Q_OBJECT
public:
    explicit ChannelImageLoader(QObject* parent = nullptr);
    ~ChannelImageLoader() override;

    // Decodes the map fitted into box × box pixels (the size it is shown at).
    void request(quint64 ticket, const QString& path, bool grey, int box = CHANNEL_PREVIEW_BOX);
    // Whether a decode runs or waits.
    bool busy() const;

signals:
    // On the loader's thread; a null image when the file could not be read, with the reason
    // when it was refused.
    void loaded(quint64 ticket, const QImage& image, const QString& refusal);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qor::ui
