// The detail pane's actions: download and send with their reports, favourite, collections and
// delete, and the keyboard entry points of all five.
#include "qor/ui/detail/detail_panel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <string>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/download_advice.h"
#include "qor/ui/detail/record_fields.h"

// Turns clicks, shortcuts and outside reports into button states, menus and signals. User actions
// take the id from m_current and end in a signal, while collection and favourite changes are first
// written here through the database and the user configuration. Download reports come back with a
// material id and are dropped unless that record is still on show, so reports for other records
// cannot alter the row. Most state changes end in update_primary, directly or through
// update_connected_dccs, because the accent has to follow which buttons are enabled.
QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {
namespace {

namespace fields = record_fields;

constexpr std::size_t ERROR_CHARS = 80;

// Menu entry text shown as written: a single "&" would turn into a keyboard mnemonic.
QString menu_text(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Global position of the button's bottom-left corner, since QMenu::exec expects screen coordinates
// rather than the button's own.
QPoint below(QWidget* button)
{
    return button->mapToGlobal(button->rect().bottomLeft());
}

}  // namespace

// Looks the key up exactly as written, so only lower-case keys match the table. Any other key gets
// an upper-case first character and a lower-case rest: "nuKE" becomes "Nuke". An empty key comes
// back empty, which also keeps at(0) within range.
QString DetailPanel::dcc_label(const QString& dcc_type)
{
    static const std::map<QString, QString> labels = {
        {QStringLiteral("maya"), QStringLiteral("Maya")},
        {QStringLiteral("blender"), QStringLiteral("Blender")},
        {QStringLiteral("houdini"), QStringLiteral("Houdini")},
        {QStringLiteral("c4d"), QStringLiteral("Cinema 4D")},
        {QStringLiteral("ue5"), QStringLiteral("Unreal")},
        {QStringLiteral("unreal"), QStringLiteral("Unreal")},
    };
    if (const auto it = labels.find(dcc_type); it != labels.end())
        return it->second;
    if (dcc_type.isEmpty())
        return dcc_type;
    // A character outside the basic plane takes two QChars; cutting after the first would split
    // the surrogate pair and garble the label.
    const qsizetype first = dcc_type.at(0).isHighSurrogate() && dcc_type.size() > 1 ? 2 : 1;
    return dcc_type.left(first).toUpper() + dcc_type.mid(first).toLower();
}

// Stores the client list and derives the Send button from it and the record on show. It also
// serves as the general refresh of that button: on_download_completed calls it with the stored
// list after changing the record.
void DetailPanel::update_connected_dccs(const std::vector<server::ConnectedDCCInfo>& dccs)
{
    // The argument can be m_connected_dccs itself, in which case there is nothing to copy.
    if (&dccs != &m_connected_dccs)
        m_connected_dccs = dccs;
    const bool clients = !m_connected_dccs.empty();
    // Files must exist on this machine before they can be sent, so a record counts when it is
    // downloaded or its source is "local".
    const bool sendable = m_current
        && (fields::flag(*m_current, "is_downloaded")
            || fields::text(*m_current, "source") == QLatin1String("local"));
    // The order of the branches decides the text. One client is named on the button, several lead
    // to a menu, and the remaining cases disable it and give the first reason that applies: no
    // record, then a record not downloaded, then no client. A record not downloaded with no client
    // therefore reads "Connect an app to send".
    if (clients && sendable && m_connected_dccs.size() == 1) {
        m_w.send->setText(QStringLiteral("Send to ")
            + dcc_label(QString::fromStdString(m_connected_dccs.front().dcc_type)));
        m_w.send->setEnabled(true);
    } else if (clients && sendable) {
        m_w.send->setText(QStringLiteral("Send to\u2026"));
        m_w.send->setEnabled(true);
    } else if (!m_current) {
        m_w.send->setText(QStringLiteral("Send to DCC"));
        m_w.send->setEnabled(false);
    } else if (clients) {
        m_w.send->setText(QStringLiteral("Download first to send"));
        m_w.send->setEnabled(false);
    } else {
        m_w.send->setText(QStringLiteral("Connect an app to send"));
        m_w.send->setEnabled(false);
    }
    update_primary();
}

bool DetailPanel::can_send() const
{
    return m_w.send->isEnabled();
}

// Sends straight away to a single client and asks through a menu when there are several. The id is
// copied first because the menu runs its own event loop, during which another record may be
// selected; the signal still names the one the user clicked for.
void DetailPanel::on_send_clicked()
{
    if (!m_current || m_connected_dccs.empty())
        return;
    const QString id = material_id();
    if (m_connected_dccs.size() == 1) {
        emit send_to_dcc_requested(id, QString::fromStdString(m_connected_dccs.front().dcc_type));
        return;
    }
    // exec returns only after other events have been handled, and one of them may destroy the
    // panel and, with it, the child menu. The guarded pointers become null then, and no member may
    // be touched afterwards.
    QPointer<DetailPanel> self(this);
    QPointer<QMenu> menu = new QMenu(this);
    for (const server::ConnectedDCCInfo& dcc : m_connected_dccs) {
        const QString type = QString::fromStdString(dcc.dcc_type);
        QAction* action = menu->addAction(menu_text(
            dcc_label(type) + QStringLiteral(" \u00B7 ") + QString::fromStdString(dcc.renderer)));
        // The raw type key travels with the entry, because the visible label cannot be turned back
        // into it: "ue5" and "unreal" share one label.
        action->setData(type);
    }
    QAction* chosen = menu->exec(below(m_w.send));
    if (!self || !menu)
        return;
    // The chosen action belongs to the menu, so its data is read before the menu is deleted.
    // Afterwards the pointer is only compared with null, which means the menu was dismissed.
    const QString type = chosen != nullptr ? chosen->data().toString() : QString();
    delete menu;
    if (chosen != nullptr)
        emit send_to_dcc_requested(id, type);
}

void DetailPanel::on_download_clicked()
{
    if (!m_current)
        return;
    const QString id = material_id();
    const QString resolution = m_w.resolution->currentText();
    // The running state is set before the signal goes out. A directly connected slot may answer
    // within the emit, for example with show_download_waiting, and that later state must be the
    // one that remains.
    show_download_running(resolution);
    emit download_requested(id, resolution);
}

void DetailPanel::show_download_requested(const QString& material_id, const QString& resolution)
{
    if (is_shown(material_id) && !m_w.download_row->isHidden())
        show_download_running(resolution);
}

void DetailPanel::show_download_waiting(const QString& material_id, const QString& resolution)
{
    // A hidden download row means this record offers no download here, so its button and bar are
    // left alone.
    if (!is_shown(material_id) || m_w.download_row->isHidden())
        return;
    m_w.download->setEnabled(false);
    m_w.download->setText(QStringLiteral("Waiting to download ") + resolution + QStringLiteral("\u2026"));
    m_w.download_status->setText(QString());
    m_w.download_status->setToolTip(QString());
    m_w.progress->setValue(0);
    m_w.progress->hide();
    update_primary();
}

void DetailPanel::show_download_running(const QString& resolution)
{
    m_w.download->setEnabled(false);
    m_w.download->setText(QStringLiteral("Downloading ") + resolution + QStringLiteral("\u2026"));
    m_w.download_status->setToolTip(QString());
    m_w.progress->setValue(0);
    m_w.progress->show();
    update_primary();
}

void DetailPanel::update_download_progress(const QString& material_id, double progress)
{
    // NaN has to be stopped here: clamp would pass it through, and converting it to int is
    // undefined.
    if (!is_shown(material_id) || std::isnan(progress))
        return;
    // The bar counts in thousandths and the text in whole percent, both rounded down: 0.375 gives
    // 375 and "37%". Values outside the range are held at its ends, so 1.2 gives 1000 and "100%".
    const double fraction = std::clamp(progress, 0.0, 1.0);
    m_w.progress->show();
    m_w.progress->setValue(static_cast<int>(fraction * 1000));
    m_w.download_status->setText(
        QString::number(static_cast<int>(fraction * 100)) + QLatin1Char('%'));
}

void DetailPanel::update_download_status(const QString& material_id, const QString& status)
{
    if (!is_shown(material_id))
        return;
    m_w.download_status->setText(status);
}

void DetailPanel::on_download_completed(const QString& material_id)
{
    if (!is_shown(material_id))
        return;
    m_w.download->setEnabled(true);
    m_w.download->setText(QStringLiteral("Download again"));
    m_w.progress->hide();
    m_w.download_status->setText(QStringLiteral("Downloaded"));
    (*m_current)["is_downloaded"] = 1;
    // The panel's own copy of the record was just marked as downloaded, so this pass can enable
    // Send without waiting for a fresh record. It also ends in update_primary, which is why no
    // separate call follows.
    update_connected_dccs(m_connected_dccs);
}

// Makes the row usable again and builds the message from the reason if there is one, otherwise
// from the error cut to ERROR_CHARS. Advice for the reason, if any, is added after a dash.
void DetailPanel::on_download_failed(const QString& material_id, const QString& error, const QString& reason)
{
    if (!is_shown(material_id))
        return;
    // When trying again cannot help, the text says what can, and the button offers no retry.
    const QString advice = download_failure_advice(reason);
    m_w.download->setEnabled(true);
    m_w.download->setText(advice.isEmpty() ? QStringLiteral("Try again") : QStringLiteral("Download"));
    m_w.progress->hide();
    QString shown = reason;
    if (shown.isEmpty()) {
        const std::string text = error.toStdString();
        shown = QString::fromStdString(core::pytext::left(text, ERROR_CHARS));
        // The ellipsis appears only when something was cut: a text of exactly 80 stays as it is,
        // one of 81 shows 80 and the ellipsis.
        if (core::pytext::length(text) > ERROR_CHARS)
            shown += QStringLiteral("\u2026");
    }
    if (!advice.isEmpty())
        shown += QStringLiteral(" \u2014 ") + advice;
    m_w.download_status->setText(QStringLiteral("Download failed: ") + shown);
    // Rich text of the escaped error, so that the tooltip wraps and shows the text as it is.
    m_w.download_status->setToolTip(QStringLiteral("<qt>") + error.toHtmlEscaped() + QStringLiteral("</qt>"));
    update_primary();
}

// The configuration flips the stored state and returns the new one, which drives both the label
// and the signal. If that throws, neither changes, so the button keeps showing the state it had.
void DetailPanel::toggle_favorite()
{
    if (!m_current)
        return;
    const QString id = material_id();
    bool now = false;
    try {
        now = core::get_user_config().toggle_favorite(id.toStdString());
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not change the favourite state of %s: %s", id.toUtf8().constData(),
            e.what());
        return;
    }
    m_w.favourite->setText(now ? QStringLiteral("Favourited") : QStringLiteral("Favourite"));
    emit favorite_toggled(id, now);
}

// Reads all collections and the record's memberships before opening the menu, so a failed read
// leaves no menu half built. Each entry is ticked when its id is among the memberships, and
// clicking it adds or removes the record.
void DetailPanel::show_collection_menu()
{
    if (!m_current || m_db == nullptr)
        return;
    const QString id = material_id();
    std::vector<core::CollectionRow> collections;
    std::set<std::string> member_of;
    try {
        collections = m_db->get_collections();
        if (!collections.empty()) {
            for (const core::CollectionRef& ref : m_db->get_material_collections(id.toStdString()))
                member_of.insert(ref.id);
        }
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not read the collections: %s", e.what());
        return;
    }

    QPointer<DetailPanel> self(this);
    QPointer<QMenu> menu = new QMenu(this);
    if (collections.empty()) {
        // A disabled entry explains the empty list; a menu without entries would show nothing.
        QAction* none = menu->addAction(
            QStringLiteral("No collections \u2014 create one via right-click in the grid"));
        none->setEnabled(false);
    }
    for (const core::CollectionRow& collection : collections) {
        QAction* action = menu->addAction(menu_text(QString::fromStdString(collection.name)));
        action->setCheckable(true);
        action->setChecked(member_of.count(collection.id) != 0);
        const QString collection_id = QString::fromStdString(collection.id);
        // The ids are captured by value, so the change applies to the record the menu was opened
        // for. "checked" is the state after the click: true asks for an addition, false for a
        // removal.
        connect(action, &QAction::triggered, this, [this, id, collection_id](bool checked) {
            toggle_collection(id, collection_id, checked);
        });
    }
    menu->exec(below(m_w.collections));
    // When the panel was destroyed during exec, its child menu went with it and must not be
    // deleted a second time.
    if (self && menu)
        delete menu;
}

void DetailPanel::toggle_collection(
    const QString& material_id, const QString& collection_id, bool add)
{
    if (m_db == nullptr)
        return;
    const std::string material = material_id.toStdString();
    const std::string collection = collection_id.toStdString();
    try {
        if (add)
            m_db->add_to_collection(collection, material);
        else
            m_db->remove_from_collection(collection, material);
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not %s %s %s collection %s: %s", add ? "add" : "remove",
            material.c_str(), add ? "to" : "from", collection.c_str(), e.what());
        // A failed removal ends here; after a failed addition the line is read again as usual.
        if (!add)
            return;
    }
    // The line is redrawn only when it describes this record, while the signal below goes out
    // whichever record is on show.
    if (is_shown(material_id))
        show_collections_line(material_id);
    emit collection_membership_changed();
}

void DetailPanel::on_delete_clicked()
{
    if (!m_current)
        return;
    emit delete_requested(material_id());
}

void DetailPanel::trigger_favorite()
{
    if (m_w.favourite->isEnabled())
        toggle_favorite();
}

void DetailPanel::trigger_send()
{
    if (m_w.send->isEnabled())
        on_send_clicked();
}

// The row is asked whether it is hidden, not the button, because hiding a parent does not make a
// child's isHidden true. isHidden also stays false while the whole window is merely not shown yet.
void DetailPanel::trigger_download()
{
    if (!m_w.download_row->isHidden() && m_w.download->isEnabled())
        on_download_clicked();
}

void DetailPanel::trigger_collection_menu()
{
    if (m_w.collections->isEnabled())
        show_collection_menu();
}

void DetailPanel::trigger_delete()
{
    if (m_w.remove->isEnabled() && !m_w.remove->isHidden())
        on_delete_clicked();
}

}  // namespace qor::ui
