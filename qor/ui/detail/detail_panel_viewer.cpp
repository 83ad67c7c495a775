// The detail pane's preview: the thumbnail, and a viewer that steps through the channel
// textures of a downloaded material. Texture files are decoded off the GUI thread.
#include "qor/ui/detail/detail_panel.h"

#include <algorithm>

#include <QLabel>
#include <QPushButton>

#include "qor/ui/detail/channel_image.h"
#include "qor/ui/widgets/print_view.h"

namespace qor::ui {
namespace {

// Steps through a list whose entry 0 is the thumbnail and whose other entries are the channels
// that have a file. Choosing a channel sends a request to the loader, and on_channel_loaded puts
// the result on screen. Each change of entry, reset or sharper decode raises m_channel_ticket, so
// a result that carries an older number is recognised and dropped. An empty list means there is
// nothing to step through, and index 0 then still stands for the thumbnail.
const QString THUMBNAIL = QStringLiteral("thumbnail");

QString entry_name(const QString& entry)
{
    if (entry == THUMBNAIL)
        return QStringLiteral("Thumbnail");
    if (entry == QLatin1String("diffuse"))
        return QStringLiteral("Base colour");
    if (entry == QLatin1String("ao"))
        return QStringLiteral("Ambient occlusion");
    if (entry.isEmpty())
        return entry;
    return entry.left(1).toUpper() + entry.mid(1).toLower();
}

}  // namespace

void DetailPanel::reset_viewer()
{
    // Raising the ticket disowns any decode still under way; its result will no longer match.
    ++m_channel_ticket;
    m_channel_index = 0;
    m_channel_textures.clear();
    m_channel_list.clear();
    m_channel_image = QImage();
    m_w.channel_nav->hide();
    if (m_channel_pending) {
        // A decode was under way: put the thumbnail back instead of "Loading…".
        m_channel_pending = false;
        if (!m_thumb_pixmap.isNull())
            m_w.preview->setPixmap(m_thumb_pixmap);
        else
            m_w.preview->setText(QStringLiteral("No preview"));
    }
}

bool DetailPanel::channel_loading() const
{
    // Asks the loader itself, because m_channel_pending speaks only for the entry on screen.
    return m_channel_loader->busy();
}

void DetailPanel::set_preview_pixmap(const QPixmap& pixmap)
{
    m_thumb_pixmap = pixmap;
    // With a channel on screen the new thumbnail is only stored; show_channel paints it when the
    // user steps back to entry 0.
    if (m_channel_index != 0)
        return;
    if (!m_thumb_pixmap.isNull())
        m_w.preview->setPixmap(m_thumb_pixmap);
    else
        m_w.preview->setText(QStringLiteral("No preview"));
}

// Starts the viewer afresh at the thumbnail. The entries follow CHANNEL_ORDER, not the order of
// the given set, and a channel missing from that order gets no entry. With two listed channels the
// list has three entries and the counter reads "1 / 3"; with none, the navigation stays hidden.
void DetailPanel::set_channel_textures(const core::TextureSet& textures)
{
    reset_viewer();
    for (const auto& [channel, path] : textures)
        m_channel_textures.insert(QString::fromStdString(channel), QString::fromStdString(path));
    QStringList present;
    for (const QString& channel : CHANNEL_ORDER) {
        if (m_channel_textures.contains(channel))
            present.append(channel);
    }
    if (!present.isEmpty()) {
        m_channel_list = QStringList{THUMBNAIL} + present;
        m_w.channel_nav->show();
    }
    m_w.channel_name->setText(QStringLiteral("Thumbnail"));
    m_w.channel_count->setText(m_channel_list.isEmpty()
            ? QString()
            : QStringLiteral("1 / ") + QString::number(m_channel_list.size()));
}

void DetailPanel::reload_channel_textures(const core::TextureSet& textures)
{
    // The entry is remembered by name, and before the reset below clears the list, since its index
    // may differ in the new set. If the channel is gone, the viewer stays at the thumbnail.
    const QString shown = m_channel_index > 0 && m_channel_index < m_channel_list.size()
        ? m_channel_list.at(m_channel_index)
        : QString();
    set_channel_textures(textures);
    if (const auto at = m_channel_list.indexOf(shown); !shown.isEmpty() && at > 0)
        show_channel(static_cast<int>(at));
}

void DetailPanel::channel_prev()
{
    if (m_channel_list.isEmpty())
        return;
    const auto n = static_cast<int>(m_channel_list.size());
    // Adding n keeps the left side of % from going negative: from entry 0 of 4 this gives 3, the
    // last one.
    show_channel((m_channel_index - 1 + n) % n);
}

void DetailPanel::channel_next()
{
    if (m_channel_list.isEmpty())
        return;
    const auto n = static_cast<int>(m_channel_list.size());
    show_channel((m_channel_index + 1) % n);
}

void DetailPanel::show_channel(int index)
{
    if (m_channel_list.isEmpty())
        return;
    const auto n = static_cast<int>(m_channel_list.size());
    // Accepts any index and wraps it. C++ keeps the sign in %, hence the second step: with n = 4,
    // -1 becomes 3 and 5 becomes 1.
    index = ((index % n) + n) % n;
    m_channel_index = index;
    ++m_channel_ticket;
    // Cleared up front because the thumbnail and the missing-path cases return without a decode;
    // only a real request sets it again.
    m_channel_pending = false;
    m_channel_image = QImage();

    const QString entry = m_channel_list.at(index);
    m_w.channel_name->setText(entry_name(entry));
    m_w.channel_count->setText(
        QString::number(index + 1) + QStringLiteral(" / ") + QString::number(n));

    if (entry == THUMBNAIL) {
        if (!m_thumb_pixmap.isNull())
            m_w.preview->setPixmap(m_thumb_pixmap);
        else
            m_w.preview->setText(QStringLiteral("No preview"));
        return;
    }
    const QString path = m_channel_textures.value(entry);
    if (path.isEmpty()) {
        m_w.preview->setText(QStringLiteral("No texture"));
        return;
    }
    m_channel_pending = true;
    m_channel_box = channel_box();
    m_w.preview->setText(QStringLiteral("Loading\u2026"));
    m_channel_loader->request(m_channel_ticket, path, GRAYSCALE_CHANNELS.contains(entry), m_channel_box);
}

// The longer side of the preview's image area, so 640 by 480 asks for 640. An area without size
// falls back to CHANNEL_PREVIEW_BOX, so the box requested does not become zero.
int DetailPanel::channel_box() const
{
    const QSize target = m_w.preview->image_target();
    const int side = std::max(target.width(), target.height());
    return side > 0 ? side : CHANNEL_PREVIEW_BOX;
}

void DetailPanel::on_preview_resized()
{
    // Only a finished channel image can need a sharper version; the thumbnail, a placeholder text
    // and a decode under way do not.
    if (m_channel_list.isEmpty() || m_channel_index == 0 || m_channel_image.isNull() || m_channel_pending)
        return;
    const int box = channel_box();
    if (box <= m_channel_box)
        return;  // the preview fits the image on screen to its smaller size as it paints
    const QString entry = m_channel_list.at(m_channel_index);
    const QString path = m_channel_textures.value(entry);
    if (path.isEmpty())
        return;
    // The image on screen stays until its sharper version arrives.
    ++m_channel_ticket;
    m_channel_pending = true;
    // Recorded at once, so that later resizes are measured against the size now requested.
    m_channel_box = box;
    m_channel_loader->request(m_channel_ticket, path, GRAYSCALE_CHANNELS.contains(entry), box);
}

// The image arrives fitted to the preview, so showing it scales nothing on this thread.
void DetailPanel::on_channel_loaded(quint64 ticket, const QImage& image, const QString& refusal)
{
    // Drops late results: if the user moved on while ticket 7 was being decoded, the current
    // ticket is 8 and the image for 7 must not replace the newer entry.
    if (ticket != m_channel_ticket || !m_channel_pending)
        return;
    m_channel_pending = false;
    // A null image means failure. A refusal only selects the fixed text; its own wording is not
    // shown. Clearing m_channel_image also keeps a later resize from asking for the file again.
    if (image.isNull()) {
        m_channel_image = QImage();
        m_w.preview->setText(refusal.isEmpty() ? QStringLiteral("Load failed") : QString::fromLatin1(CHANNEL_REFUSED_TEXT));
        return;
    }
    m_channel_image = image;
    // The conversion happens here because QPixmap belongs to the GUI thread, whereas a QImage may
    // be made on another.
    m_w.preview->setPixmap(QPixmap::fromImage(image));
}

}  // namespace qor::ui
