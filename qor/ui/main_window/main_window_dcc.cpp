/*
 * Keeps a connection chip, the detail panel and the status line in step with the bridge, and sends
 * a material to a connected application. A connect or disconnect event makes the code ask the
 * bridge for its full client list, so the chip is rebuilt from current state and not patched from
 * the event. A bridge error takes over the same chip until the next connection event repaints it.
 * A send runs from the database record through a check of the folder on disk to the bridge, and
 * usage is counted only after the bridge accepts it.
 */
#include "qor/ui/main_window/main_window.h"

#include <filesystem>

#include <QLabel>
#include <QPushButton>

#include "qor/core/common/logging.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/main_window/dcc_label.h"
#include "qor/ui/widgets/swatch.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// Clients are joined in the order the bridge gives them, each as display name and renderer, for
// example "A (X), B (Y)". An empty list gives an empty string.
QString client_list_text(const std::vector<server::ConnectedDCCInfo>& dccs)
{
    QStringList labels;
    for (const auto& dcc : dccs)
        labels << dcc_display(QString::fromStdString(dcc.dcc_type)) + QStringLiteral(" (") +
                      QString::fromStdString(dcc.renderer) + QStringLiteral(")");
    return labels.join(QStringLiteral(", "));
}

// Outside text in a tooltip: shown as written, line breaks kept.
QString plain_tooltip(const QString& text)
{
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// A text field of a record; empty for a null, absent or non-text value.
std::string record_text(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first non-null of the keys, else the fallback.
core::Json first_of(const core::MaterialRecord& record, std::initializer_list<const char*> keys,
                    core::Json fallback)
{
    // The order of the keys is their priority. With display_name null and name "Oak" the result is
    // "Oak", but an empty display_name is not null and wins over it.
    for (const char* key : keys) {
        const auto it = record.find(key);
        if (it != record.end() && !it->is_null())
            return *it;
    }
    return fallback;
}

bool folder_exists(const std::string& path)
{
    // The error_code overload reports an unreadable path as false where the other one would throw.
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

// Each branch sets swatch, text and tooltip together, so nothing of an earlier state or bridge
// error is left on the chip. The text argument is ignored when connected is false.
void MainWindow::set_connection_state(bool connected, const QString& text)
{
    if (connected) {
        m_connection_swatch->set_state(QStringLiteral("kind_platform"), true);
        // A "&" in a DCC's strings would otherwise turn into a mnemonic.
        m_connection_btn->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // The tooltip takes the text without doubled ampersands: it is HTML, where toHtmlEscaped
        // already deals with them, and pre-wrap keeps the line break before the hint.
        m_connection_btn->setToolTip(plain_tooltip(text + QStringLiteral("\nClick for connection help")));
        return;
    }
    m_connection_swatch->set_state(QStringLiteral("ink_3"), false);
    m_connection_btn->setText(QStringLiteral("No app connected"));
    m_connection_btn->setToolTip(QStringLiteral(
        "No app is connected.\nClick for help connecting Maya, Blender, Houdini, Cinema 4D or Unreal."));
}

void MainWindow::on_dcc_connected(const QString& dcc_type, const QString& renderer, const QString&)
{
    guarded("DCC status", [&] {
        // One snapshot for the chip and the panel, so the two never disagree.
        const auto dccs = m_bridge->get_connected_dccs();
        set_connection_state(true, client_list_text(dccs));
        m_detail_panel->update_connected_dccs(dccs);
        // The event's own type and renderer go only into the status line; the chip lists every
        // client of the snapshot.
        m_status_label->setText(dcc_display(dcc_type) + QStringLiteral(" connected (") + renderer +
                                QStringLiteral(")"));
    });
}

void MainWindow::on_dcc_disconnected(const QString& dcc_type)
{
    guarded("DCC status", [&] {
        const auto dccs = m_bridge->get_connected_dccs();
        // One client leaving does not mean none is left: with two connected, the chip stays lit
        // and names the other. Only an empty list switches it off.
        set_connection_state(!dccs.empty(), client_list_text(dccs));
        m_detail_panel->update_connected_dccs(dccs);
        m_status_label->setText(dcc_display(dcc_type) + QStringLiteral(" disconnected"));
    });
}

void MainWindow::on_bridge_error(const QString& error)
{
    const QString message = error;  // may be m_bridge_error itself, cleared below
    guarded("Bridge status", [&] {
        if (!m_ui_built) {
            // The bridge fails to listen while it starts, before the chip exists: the chip shows
            // it once the window is built.
            qCCritical(lc, "Bridge server error: %s", qUtf8Printable(message));
            m_bridge_error = message;
            return;
        }
        // An error parked before the window was built has been logged already, so showing it later
        // does not log it twice.
        if (message != m_bridge_error)
            qCCritical(lc, "Bridge server error: %s", qUtf8Printable(message));
        // Cleared once shown, so the same error coming again counts as new and is logged.
        m_bridge_error.clear();
        m_connection_swatch->set_state(QStringLiteral("danger"), true);
        m_connection_btn->setText(QStringLiteral("Bridge server error"));
        m_connection_btn->setToolTip(plain_tooltip(QStringLiteral("Bridge server error:\n") + message));
    });
}

void MainWindow::on_send_to_dcc(const QString& material_id, const QString& dcc_type)
{
    guarded("Send", [&] {
        const std::string id = material_id.toStdString();
        const auto record = m_db->get_material(id);
        if (!record) {
            m_status_label->setText(QStringLiteral("Material not found: ") + material_id);
            return;
        }
        core::Json metadata = core::Json::object();
        // The id stands in when the record has no name, so the metadata always carries one.
        metadata["name"] = first_of(*record, {"display_name", "name"}, core::Json(id));
        metadata["category"] = first_of(*record, {"category"}, core::Json(""));
        metadata["resolution"] = first_of(*record, {"cached_resolution"}, core::Json("2K"));
        // A name that is not text is shown as its JSON form, so the number 42 reads "42" in the
        // messages.
        const QString name = metadata["name"].is_string()
                                 ? QString::fromStdString(metadata["name"].get<std::string>())
                                 : QString::fromStdString(metadata["name"].dump());
        const std::string cache_path = record_text(*record, "cache_path");
        // A material whose files are gone would reach the DCC as dangling paths.
        if (!folder_exists(cache_path)) {
            m_status_label->setText(QStringLiteral("Can't send '%1': its files are missing on disk.").arg(name));
            return;
        }
        const auto paths = m_cache_manager->get_material_paths(id);
        // No known paths is not a reason to stop: the send goes on with an empty texture set, and
        // missing usda or mtlx paths go as empty strings.
        const core::TextureSet textures = paths ? paths->textures : core::TextureSet{};
        const QString dcc = dcc_display(dcc_type);
        const bool sent = m_bridge->send_material(dcc_type.toStdString(), id, record_text(*record, "usda_path"),
                                                  record_text(*record, "mtlx_path"), textures, metadata);
        if (!sent) {
            m_status_label->setText(QStringLiteral("Failed to send to %1 (not connected?)").arg(dcc));
            return;
        }
        // Counted after the send, so a refused one leaves the usage untouched.
        m_db->track_usage(id);
        m_status_label->setText(QStringLiteral("Sent '%1' to %2").arg(name, dcc));
        // Read again because the record fetched above predates track_usage; grid and panel then
        // show the same updated copy.
        if (const auto fresh = m_db->get_material(id)) {
            m_browser->model()->update_material(material_id, *fresh);
            m_detail_panel->refresh_record(*fresh);
        }
    });
}

void MainWindow::on_connection_chip_clicked()
{
    guarded("Connection help", [this] { show_getting_started(); });
}

}  // namespace qor::ui
