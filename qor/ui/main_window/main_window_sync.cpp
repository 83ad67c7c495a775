#include "qor/ui/main_window/main_window.h"

#include <QAction>
#include <QLabel>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/ambientcg.h"
#include "qor/providers/tarnwick.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/material_list_model.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

QStringList to_list(const std::vector<std::string>& values)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(values.size()));
    for (const auto& v : values)
        list << QString::fromStdString(v);
    return list;
}

}  // namespace

void MainWindow::sync_catalog()
{
    guarded("Sync", [this] {
        m_status_label->setText(QStringLiteral("Syncing catalog..."));
        auto* thread = new CatalogSyncThread(m_provider, m_db, m_deps.run_sync);
        connect(thread, &CatalogSyncThread::work_finished, this, &MainWindow::on_sync_finished);
        connect(thread, &CatalogSyncThread::error, this, &MainWindow::on_sync_error);
        replace_thread(m_sync_thread, thread);
        thread->start();

        const core::Json settings = core::get_user_config().get_tarnwick_settings();
        const auto enabled = settings.find("enabled");
        if (enabled == settings.end() || !enabled->is_boolean() || enabled->get<bool>())
            start_tw_sync();
    });
}

void MainWindow::on_sync_finished(int count)
{
    guarded("Sync", [this, count] {
        m_status_label->setText(QStringLiteral("Catalog loaded: %1 materials").arg(count));
        m_filter_bar->set_categories(to_list(m_db->get_categories()));
        m_filter_bar->set_sources(to_list(m_db->get_sources()));
        refresh_materials();
        check_cache_integrity();
    });
}

void MainWindow::on_sync_error(const QString& message)
{
    m_status_label->setText(QStringLiteral("Sync error: ") + message);
    qCCritical(lc, "Catalog sync error: %s", qUtf8Printable(message));
    if (m_browser->model()->rowCount() == 0)
        m_browser->show_empty_state(
            QStringLiteral("Couldn't reach the catalog.\nCheck your internet connection and try again."),
            QStringLiteral("Retry"), [this] { sync_catalog(); });
}

void MainWindow::on_provider_toggled()
{
    guarded("Refresh", [this] {
        QStringList kept;
        for (const auto& source : m_db->get_sources()) {
            const QString key = QString::fromStdString(source);
            const auto row = m_provider_actions.find(key);
            if (row == m_provider_actions.end() || row->second->isChecked())
                kept << key;
        }
        m_filter_bar->set_sources(kept);
        refresh_materials();
    });
}

}  // namespace qor::ui
