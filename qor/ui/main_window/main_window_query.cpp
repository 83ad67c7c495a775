#include "qor/ui/main_window/main_window.h"

#include <QAction>
#include <QLabel>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/detail/detail_panel_base.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

std::string restriction(const QString& value)
{
    return value == QLatin1String("All") ? std::string() : value.toStdString();
}

}  // namespace

// Shows the catalogue under the filter bar's state: the matching ids come back from the
// catalogue already in the grid's order, and the grid fetches the card fields of the rows it
// paints. The facet counts describe the whole catalogue, whatever the filters.
void MainWindow::refresh_materials()
{
    try {
        const QString query = m_filter_bar->get_query();
        core::SearchFilters filters;
        filters.category = restriction(m_filter_bar->get_category());
        const QString sort_by = m_filter_bar->get_sort_by();
        filters.source = restriction(m_filter_bar->get_source());
        filters.favorites_only = m_filter_bar->get_favorites_only();
        filters.downloaded_only = m_filter_bar->get_downloaded_only();
        filters.collection_id = m_filter_bar->get_collection_id().value_or(QString()).toStdString();
        filters.resolution = restriction(m_filter_bar->get_resolution());

        std::vector<std::string> ids = m_db->material_ids(query.toStdString(), filters, sort_by.toStdString());
        const auto shown = static_cast<std::int64_t>(ids.size());
        m_browser->set_materials(std::move(ids));
        m_filter_bar->set_result_count(shown);
        m_filter_bar->set_counts(m_db->get_facet_counts());
        if (shown == 0)
            show_empty_browser_state();
    } catch (const std::exception& e) {
        // The grid keeps what it showed.
        qCWarning(lc, "Refresh failed: %s", e.what());
        m_status_label->setText(QStringLiteral("Refresh failed: ") + QString::fromUtf8(e.what()));
    }
}

// The catalogue's sources without those whose provider is switched off in the Providers menu.
QStringList MainWindow::shown_sources() const
{
    QStringList sources;
    for (const auto& source : m_db->get_sources()) {
        const QString key = QString::fromStdString(source);
        const auto row = m_provider_actions.find(key);
        if (row == m_provider_actions.end() || row->second->isChecked())
            sources << key;
    }
    return sources;
}

// The sidebar's Source, Category and Collection rows as the catalogue holds them now, without
// the sources whose provider is switched off; the counts follow with the next query.
void MainWindow::refresh_filter_lists()
{
    m_filter_bar->set_sources(shown_sources());
    QStringList categories;
    for (const auto& category : m_db->get_categories())
        categories << QString::fromStdString(category);
    m_filter_bar->set_categories(categories);
    m_filter_bar->set_collections(m_db->get_collections());
}

bool MainWindow::filters_active() const
{
    return !m_filter_bar->get_query().isEmpty() || m_filter_bar->get_category() != QLatin1String("All") ||
           m_filter_bar->get_source() != QLatin1String("All") ||
           m_filter_bar->get_resolution() != QLatin1String("All") || m_filter_bar->get_collection_id().has_value() ||
           m_filter_bar->get_favorites_only() || m_filter_bar->get_downloaded_only();
}

void MainWindow::show_empty_browser_state()
{
    if (filters_active()) {
        m_browser->show_empty_state(QStringLiteral("No materials match your current filters."),
                                    QStringLiteral("Clear Filters"), [this] { clear_all_filters(); });
    } else if (m_db->get_material_count() == 0) {
        m_browser->show_empty_state(
            QStringLiteral("No materials loaded yet.\nCheck your connection, then refresh the catalog."),
            QStringLiteral("Refresh Catalog"), [this] { sync_catalog(); });
    } else {
        m_browser->show_empty_state(QStringLiteral("No materials to show."));
    }
}

void MainWindow::clear_all_filters()
{
    m_filter_bar->reset();
    m_fav_action->setChecked(false);
    m_dl_action->setChecked(false);
}

void MainWindow::on_filters_changed(const QString&, const QString&, const QString&, const QString&)
{
    refresh_materials();
    m_browser->show_result_start();
}

void MainWindow::on_collection_changed()
{
    guarded("Refresh", [this] {
        // The detail panel's collections line follows the change, whichever panel or dialog
        // made it; the panel reads it on its own, so a failing read below leaves it right.
        m_detail_panel->refresh_collections();
        // Only a grid that shows one collection depends on what the collections hold: the
        // others would be queried again to the same rows, which costs a large grid a frame.
        const bool shown_before = m_filter_bar->get_collection_id().has_value();
        m_filter_bar->set_collections(m_db->get_collections());
        if (shown_before || m_filter_bar->get_collection_id().has_value())
            refresh_materials();
    });
}

void MainWindow::on_icon_scale_changed(int scale)
{
    m_browser->set_icon_scale(scale);
    core::get_user_config().set_icon_scale(scale);
}

void MainWindow::on_toggle_favorites(bool checked)
{
    m_filter_bar->set_favorites_only(checked);
}

void MainWindow::on_toggle_downloaded(bool checked)
{
    m_filter_bar->set_downloaded_only(checked);
}

}  // namespace qor::ui
