#include "qor/ui/main_window/main_window.h"

#include <QLabel>
#include <QPushButton>

#include "qor/core/common/logging.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/widgets/swatch.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

// A DCC type key as the chip and the status line show it: "houdini" reads "Houdini".
QString dcc_display(const QString& key)
{
    if (key.isEmpty())
        return key;
    const QList<uint> cps = key.toUcs4();
    QString out = QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), 1).toUpper();
    out += QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()) + 1, cps.size() - 1).toLower();
    return out;
}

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

}  // namespace

void MainWindow::set_connection_state(bool connected)
{
    if (connected) {
        const QString text = client_list_text(m_bridge->get_connected_dccs());
        m_connection_swatch->set_state(QStringLiteral("kind_platform"), true);
        // A "&" in a DCC string would otherwise turn into a mnemonic.
        m_connection_btn->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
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
        const auto dccs = m_bridge->get_connected_dccs();
        set_connection_state(true);
        m_detail_panel->update_connected_dccs(dccs);
        m_status_label->setText(dcc_display(dcc_type) + QStringLiteral(" connected (") + renderer +
                                QStringLiteral(")"));
    });
}

void MainWindow::on_dcc_disconnected(const QString& dcc_type)
{
    guarded("DCC status", [&] {
        const auto dccs = m_bridge->get_connected_dccs();
        set_connection_state(!dccs.empty());
        m_detail_panel->update_connected_dccs(dccs);
        m_status_label->setText(dcc_display(dcc_type) + QStringLiteral(" disconnected"));
    });
}

void MainWindow::on_bridge_error(const QString& error)
{
    const QString message = error;  // may be m_bridge_error itself, cleared below
    if (!m_ui_built) {
        // The bridge fails to listen while it starts, before the chip exists: the chip shows it
        // once the window is built.
        qCCritical(lc, "Bridge server error: %s", qUtf8Printable(message));
        m_bridge_error = message;
        return;
    }
    if (message != m_bridge_error)
        qCCritical(lc, "Bridge server error: %s", qUtf8Printable(message));
    m_bridge_error.clear();
    m_connection_swatch->set_state(QStringLiteral("danger"), true);
    m_connection_btn->setText(QStringLiteral("Bridge server error"));
    m_connection_btn->setToolTip(plain_tooltip(QStringLiteral("Bridge server error:\n") + message));
}

void MainWindow::on_connection_chip_clicked()
{
    show_getting_started();
}

}  // namespace qor::ui
