/*
 * Puts the main window together once: the filter bar's header on top, a splitter with sidebar,
 * grid and detail panel below it, and a status bar at the foot. The panels' signals are tied to
 * the window's slots here, so a click in a panel reaches the handler that writes the catalogue and
 * refreshes the views. The catalogue must be open beforehand, and the menus can only be built
 * afterwards, because they go into the header made here.
 */
#include "qor/ui/main_window/main_window.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/filter_bar.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/detail/detail_panel_base.h"
#include "qor/ui/theme/assets.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/swatch.h"

namespace qor::ui {

// Returns a null pixmap when the icon is missing or cannot be decoded, so the caller tests
// isNull() before using it. Otherwise the image is scaled to physical pixels and then tagged with
// the ratio, which keeps it sharp on dense displays.
QPixmap MainWindow::brand_pixmap(double device_pixel_ratio)
{
    const auto file = assets_dir() / "QOR_Icon.png";
    // With an error code, a lookup that fails counts as a missing file instead of throwing while
    // the window is being built.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return {};
    // A ratio of zero or less would give an empty or negative size, so it counts as 1.
    const double ratio = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    QPixmap source(QString::fromStdString(file.string()));
    if (source.isNull())
        return {};
    const int side = static_cast<int>(22 * ratio);  // truncated, as 27 for a ratio of 1.25
    // The side is a bounding box, not a forced square: at ratio 2 a 200x100 icon becomes 44x22.
    QPixmap scaled = source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Without this the label would lay the pixmap out at its physical size, 44 units wide instead
    // of 22 at ratio 2.
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

void MainWindow::build_ui()
{
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The filter bar is split over the window: its header tops the column, while its sidebar
    // becomes the splitter's first pane.
    m_filter_bar = new FilterBar(this);
    connect(m_filter_bar, &FilterBar::filters_changed, this, &MainWindow::on_filters_changed);
    connect(m_filter_bar, &FilterBar::icon_scale_changed, this, &MainWindow::on_icon_scale_changed);
    column->addWidget(m_filter_bar->header());

    m_brand_mark = new QLabel(m_filter_bar->header());
    const QPixmap mark = brand_pixmap(devicePixelRatioF());
    // Without an icon the label stays empty and the product name stands alone.
    if (!mark.isNull())
        m_brand_mark->setPixmap(mark);
    auto* product = new QLabel(QStringLiteral("Qorvane"), m_filter_bar->header());
    product->setFont(qor::ui::font(QStringLiteral("heading")));
    m_filter_bar->mark_slot()->addWidget(m_brand_mark);
    m_filter_bar->mark_slot()->addWidget(product);

    m_theme_btn = new QPushButton(m_filter_bar->header());
    m_theme_btn->setObjectName(QStringLiteral("iconButton"));
    m_theme_btn->setCursor(Qt::PointingHandCursor);
    connect(m_theme_btn, &QPushButton::clicked, this, &MainWindow::toggle_theme);
    m_update_btn = new QPushButton(m_filter_bar->header());
    m_update_btn->setCursor(Qt::PointingHandCursor);
    connect(m_update_btn, &QPushButton::clicked, this, &MainWindow::on_update_button);
    m_update_btn->hide();
    m_filter_bar->trailing_slot()->addWidget(m_update_btn);
    m_filter_bar->trailing_slot()->addWidget(m_theme_btn);
    update_theme_button();

    m_splitter = new QSplitter(Qt::Horizontal, central);
    // Dragging a handle stops at a pane's minimum size and cannot hide the pane.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->addWidget(m_filter_bar->sidebar());

    // The order in which panes are added fixes their indexes for the stretch factors and sizes
    // below: 0 sidebar, 1 grid, 2 detail panel.
    m_browser = new BrowserPanel(m_db.get(), m_splitter);
    connect(m_browser, &BrowserPanel::material_selected, this, &MainWindow::on_material_selected);
    connect(m_browser, &BrowserPanel::material_double_clicked, this, &MainWindow::on_material_double_clicked);
    connect(m_browser->thumb_loader(), &ThumbnailLoader::thumbnail_ready, this, &MainWindow::on_thumbnail_loaded);
    connect(m_browser->thumb_loader(), &ThumbnailLoader::bulk_progress, this, &MainWindow::on_bulk_thumb_progress);
    connect(m_browser, &BrowserPanel::collection_changed, this, &MainWindow::on_collection_changed);
    connect(m_browser, &BrowserPanel::note_edit_requested, this, &MainWindow::on_note_edit_requested);
    connect(m_browser, &BrowserPanel::reveal_requested, this, &MainWindow::on_reveal_requested);
    // Batches from the grid are queued and written on a background task, whereas the detail
    // panel's single favourite is written directly in its slot.
    connect(m_browser, &BrowserPanel::batch_favorite_requested, this, &MainWindow::on_batch_favorite);
    connect(m_browser, &BrowserPanel::batch_delete_requested, this, &MainWindow::on_batch_delete);
    m_splitter->addWidget(m_browser);

    // The factory in m_deps picks the concrete panel; the window knows it only through
    // DetailPanelBase.
    m_detail_panel = m_deps.make_detail_panel(*m_db, m_splitter);
    connect(m_detail_panel, &DetailPanelBase::download_requested, this, &MainWindow::on_download_requested);
    connect(m_detail_panel, &DetailPanelBase::send_to_dcc_requested, this, &MainWindow::on_send_to_dcc);
    connect(m_detail_panel, &DetailPanelBase::ai_tags_generated, this, &MainWindow::on_ai_tags_saved);
    connect(m_detail_panel, &DetailPanelBase::delete_requested, this, &MainWindow::on_delete_material);
    connect(m_detail_panel, &DetailPanelBase::favorite_toggled, this, &MainWindow::on_favorite_toggled);
    connect(m_detail_panel, &DetailPanelBase::collection_membership_changed, this,
            &MainWindow::on_collection_changed);
    connect(m_detail_panel, &DetailPanelBase::channel_textures_requested, this,
            &MainWindow::on_channel_textures_requested);
    m_splitter->addWidget(m_detail_panel);
    // Only the grid has a stretch factor, so it takes the extra width when the window grows.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setStretchFactor(2, 0);
    // Starting widths; when their sum of 1440 differs from the width at hand, the splitter treats
    // them as proportions.
    m_splitter->setSizes({228, 860, 352});
    column->addWidget(m_splitter, 1);

    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    m_status_label = new QLabel(QStringLiteral("Starting up\u2026"), bar);
    // Names, DCC strings and server errors reach the status line: never read them as markup.
    m_status_label->setTextFormat(Qt::PlainText);
    bar->addWidget(m_status_label, 1);
    m_progress_bar = new QProgressBar(bar);
    m_progress_bar->setFixedWidth(160);
    m_progress_bar->setTextVisible(false);
    m_progress_bar->hide();
    bar->addPermanentWidget(m_progress_bar);
    m_connection_swatch = new Swatch(QStringLiteral("ink_3"), 9, false, bar);
    bar->addPermanentWidget(m_connection_swatch);
    m_connection_btn = new QPushButton(bar);
    m_connection_btn->setObjectName(QStringLiteral("connectionChip"));
    m_connection_btn->setFlat(true);
    m_connection_btn->setCursor(Qt::PointingHandCursor);
    connect(m_connection_btn, &QPushButton::clicked, this, &MainWindow::on_connection_chip_clicked);
    bar->addPermanentWidget(m_connection_btn);

    set_connection_state(false);
    // Set once the widgets made above exist, and before a stored bridge error is passed on below.
    m_ui_built = true;
    // The bridge reports a failure to listen while it starts, before the chip exists.
    if (!m_bridge_error.isEmpty())
        on_bridge_error(m_bridge_error);
}

}  // namespace qor::ui
