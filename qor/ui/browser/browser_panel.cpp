/*
 * Keeps the card grid, its model and the thumbnail loader in step. A new id list goes into the
 * model, the old selection is put back, and a timer starts a loading pass that takes pictures from
 * the loader's cache or queues requests for the cards near the view. Finished pictures return
 * through the loader's signals and are handed to the model. When the card size or the width
 * changes, a card is remembered in m_anchor before the grid is laid out anew and scrolled back
 * into view afterwards; resize events, set_icon_scale and set_materials share that one anchor.
 */
#include "qor/ui/browser/browser_panel.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>

#include "qor/core/common/logging.h"
#include "qor/core/settings/safety.h"
#include "qor/ui/browser/material_delegate.h"

QOR_LOGGER("qor.ui.browser_panel")

namespace qor::ui {
namespace {

// The grid, able to lay its cards out at once instead of on a later turn of the event loop.
class GridView : public QListView {
public:
    using QListView::QListView;
    // Qt declares executeDelayedItemsLayout protected, hence the subclass. restore_view_anchor
    // casts m_list_view to this type, so build_ui must go on creating a GridView.
    void lay_out_now() { executeDelayedItemsLayout(); }
};

}  // namespace

BrowserPanel::BrowserPanel(core::Database* db, QWidget* parent) : BrowserPanel(db, parent, Timing{}) {}

// The loader, the timers and the model are made before build_ui, because building the view needs
// the model and can already set off slots that use the others.
BrowserPanel::BrowserPanel(core::Database* db, QWidget* parent, Timing timing,
                           ThumbnailLoader::Options loader_options)
    : QWidget(parent), m_db(db), m_timing(timing), m_hooks(default_hooks())
{
    // Lets the record be carried as a signal argument through queued connections, which copy
    // arguments by their registered type.
    qRegisterMetaType<core::MaterialRecord>();

    m_thumb_loader = new ThumbnailLoader(loader_options, this);
    connect(m_thumb_loader, &ThumbnailLoader::thumbnail_ready, this, &BrowserPanel::on_thumbnail_ready);
    connect(m_thumb_loader, &ThumbnailLoader::thumbnail_fitted, this, &BrowserPanel::on_thumbnail_fitted);

    // A repeating timer that works as a single shot, because load_visible_thumbnails stops it
    // first.
    m_batch_timer = new QTimer(this);
    m_batch_timer->setInterval(m_timing.batch_ms);
    connect(m_batch_timer, &QTimer::timeout, this, &BrowserPanel::load_visible_thumbnails);

    m_initial_load_retries = 0;
    m_initial_load_timer = new QTimer(this);
    m_initial_load_timer->setSingleShot(true);
    connect(m_initial_load_timer, &QTimer::timeout, this, &BrowserPanel::try_initial_load);

    m_model = new MaterialListModel(this);
    m_model->set_database(m_db);
    connect(m_thumb_loader, &ThumbnailLoader::thumbnail_failed, m_model, &MaterialListModel::set_thumbnail_failed);
    // A card painted without its picture (it left the memory stores while others arrived) and
    // a back-off that ended both ask for the cards in view again, without waiting for a scroll.
    connect(m_model, &MaterialListModel::thumbnail_wanted, this, [this] {
        if (!m_batch_timer->isActive())
            m_batch_timer->start();
    });
    connect(m_thumb_loader, &ThumbnailLoader::retry_due, this, &BrowserPanel::load_visible_thumbnails);
    build_ui();
}

// The padding counts twice across but once down, since the text band follows directly under the
// thumbnail: a side of 128 gives a cell of 148 × 168.
QSize BrowserPanel::cell_size(int size)
{
    return {size + 2 * CARD_PAD, size + CARD_PAD + CARD_TEXT_H};
}

void BrowserPanel::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_list_view = new GridView;
    m_list_view->setObjectName(QStringLiteral("materialGrid"));
    m_list_view->setModel(m_model);
    m_list_view->setViewMode(QListView::IconMode);
    m_list_view->setGridSize(cell_size(THUMB_INITIAL_DISPLAY));
    m_list_view->setResizeMode(QListView::Adjust);
    m_list_view->setUniformItemSizes(true);
    m_list_view->setWrapping(true);
    m_list_view->setMovement(QListView::Static);
    m_list_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // visible_range divides the scroll bar's value by the cell height, which is right only while
    // the bar counts pixels.
    m_list_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list_view->verticalScrollBar()->setSingleStep(24);
    m_list_view->setMouseTracking(true);
    m_list_view->setTextElideMode(Qt::ElideRight);
    // The viewport's resize events reach eventFilter through this, before the view handles them.
    m_list_view->viewport()->installEventFilter(this);
    m_list_view->setItemDelegate(new MaterialDelegate(m_list_view));
    // Must come after setModel, which gives the view a new selection model; a connection made
    // earlier would stay on the old one.
    connect(m_list_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BrowserPanel::on_selection_changed);
    connect(m_list_view, &QListView::doubleClicked, this, &BrowserPanel::on_double_click);
    connect(m_list_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &BrowserPanel::on_scroll);
    m_list_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list_view, &QListView::customContextMenuRequested, this, &BrowserPanel::open_context_menu);
    layout->addWidget(m_list_view, 1);

    m_empty_box = new QWidget;
    auto* empty_layout = new QVBoxLayout(m_empty_box);
    empty_layout->setAlignment(Qt::AlignCenter);
    empty_layout->setSpacing(12);
    m_empty_label = new QLabel;
    // Messages are shown literally, even where they contain something that looks like markup.
    m_empty_label->setTextFormat(Qt::PlainText);
    m_empty_label->setAlignment(Qt::AlignCenter);
    m_empty_label->setWordWrap(true);
    m_empty_label->setObjectName(QStringLiteral("sectionTitle"));
    empty_layout->addWidget(m_empty_label);
    m_empty_action_btn = new QPushButton;
    m_empty_action_btn->setObjectName(QStringLiteral("secondaryButton"));
    m_empty_action_btn->hide();
    empty_layout->addWidget(m_empty_action_btn, 0, Qt::AlignCenter);
    connect(m_empty_action_btn, &QPushButton::clicked, this, &BrowserPanel::on_empty_action);
    // The box and the grid have the same stretch and take the same place; show_empty_state and
    // clear_empty_state show one and hide the other.
    layout->addWidget(m_empty_box, 1);
    m_empty_box->hide();

    m_status_label = new QLabel;
    m_status_label->setObjectName(QStringLiteral("statusLabel"));
    m_status_label->hide();
    layout->addWidget(m_status_label);
}

// The width the grid lays its cards out in. While its scroll bar comes and goes as needed, the
// view keeps room for the bar whether or not it shows (a stylesheet padding can make that room
// narrower than the viewport) and starts a new line where a card would reach its last pixel;
// columns are fitted to the narrower of that and the viewport less 2.
int BrowserPanel::layout_width() const
{
    int width = m_list_view->viewport()->width() - 2;
    if (m_list_view->verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded) {
        QStyle* style = m_list_view->style();
        int frame = 0;
        if (style->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, m_list_view)) {
            QStyleOption option;
            option.initFrom(m_list_view);
            frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, m_list_view) * 2;
        }
        const int bar = style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_list_view->verticalScrollBar());
        // With a viewport of 1000 pixels, the bar not showing, a bar extent of 16 and no frame,
        // this is min(998, 983) = 983, so the columns already leave room for the bar.
        width = std::min(width, m_list_view->maximumViewportSize().width() - bar - frame - 1);
    }
    return width;
}

// Fits as many base cells as the width holds and shares the rest among them. A width of 983 and a
// base cell of 148 give 6 columns of 163 pixels. In a view narrower than one card there is one
// column at the base width.
void BrowserPanel::justify_grid()
{
    const QSize base = cell_size(m_model->icon_size());
    const int vw = layout_width();
    const int cols = std::max(1, floor_div(vw, base.width()));
    const QSize cell(std::max(base.width(), floor_div(vw, cols)), base.height());
    // Setting the grid size schedules a new layout even when the size is unchanged, so an equal
    // one is skipped.
    if (cell != m_list_view->gridSize())
        m_list_view->setGridSize(cell);
}

bool BrowserPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list_view->viewport() && event->type() == QEvent::Resize) {
        // The grid is not laid out anew yet: what was in view is read off the old layout, and
        // brought back once the view has taken the new size in.
        const QSize old_size = static_cast<QResizeEvent*>(event)->oldSize();
        // During a run of resizes the first anchor stays, as later ones would be read off a layout
        // already changing. The first resize of a viewport has no valid old size, and a hidden
        // grid has no view to keep.
        if (!m_anchor && old_size.isValid() && !m_list_view->isHidden()) {
            m_anchor = view_anchor(old_size);
            if (m_anchor)
                QTimer::singleShot(0, this, &BrowserPanel::restore_view_anchor);
        }
        justify_grid();
    }
    // The base filter does not consume the event, so the view still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Scale 2 means a side of 184 and a base cell of 204 × 224; in a layout width of 983 that makes 4
// columns of 245 pixels.
void BrowserPanel::set_icon_scale(int scale)
{
    const int size = display_size_for_scale(scale);
    // Read before the model and the grid change, while the card positions are still the old ones.
    // An anchor pending from a resize is kept.
    if (!m_anchor)
        m_anchor = view_anchor(m_list_view->viewport()->size());
    m_thumb_loader->set_card_side(size);
    // justify_grid takes its base cell from the model's icon size, so this has to come before it.
    m_model->set_icon_size(size);
    m_list_view->setGridSize(cell_size(size));
    justify_grid();
    restore_view_anchor();
    m_batch_timer->start();
}

std::optional<BrowserPanel::ViewAnchor> BrowserPanel::view_anchor(const QSize& viewport) const
{
    const int n = m_model->rowCount();
    if (n == 0)
        return std::nullopt;
    const QRect shown(QPoint(0, 0), viewport);
    const QModelIndex current = m_list_view->currentIndex();
    if (current.isValid() && m_list_view->selectionModel()->isSelected(current)
        && m_list_view->visualRect(current).intersects(shown))
        return ViewAnchor{current.row(), true};
    // Cards run in lines from the top: the first whose cell reaches below the top edge.
    int low = 0;
    // Binary search, valid because the bottom edges do not decrease from row to row. With 12 cards
    // in lines of 6 and the first line scrolled out, the bounds go 0–11, 6–11, 6–8, 6–7, 6–6 and
    // the answer is row 6. If every card lies above the edge, the last row is the result.
    int high = n - 1;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (m_list_view->visualRect(m_model->index(middle)).bottom() < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return ViewAnchor{low, false};
}

void BrowserPanel::restore_view_anchor()
{
    // set_icon_scale may have restored the anchor before the call queued by eventFilter arrives;
    // that call then has nothing to do.
    if (!m_anchor)
        return;
    // Still pending while the layout runs: a scroll bar that comes or goes meanwhile resizes the
    // viewport, and that resize must not take an anchor off a half-made layout.
    static_cast<GridView*>(m_list_view)->lay_out_now();
    if (m_anchor->row < m_model->rowCount()) {
        const QModelIndex index = m_model->index(m_anchor->row);
        // A selected card is moved just far enough to be seen, while an unselected one goes back
        // to the top line it was taken from.
        m_list_view->scrollTo(index, m_anchor->selected ? QAbstractItemView::EnsureVisible
                                                        : QAbstractItemView::PositionAtTop);
    }
    m_anchor.reset();
}

// Works from the grid's arithmetic without asking the view for card positions. With a viewport of
// 983 × 600, cells of 163 × 168 and a scroll value of 500, there are 6 cards to a line, the top
// line is 2 and lines is 5, so rows 6 to 53 are returned, cut off at the last row.
std::pair<int, int> BrowserPanel::visible_range() const
{
    const int n = m_model->rowCount();
    const QSize g = m_list_view->gridSize();
    const QWidget* vp = m_list_view->viewport();
    // Guards the divisions below. The pair (0, -1) makes a loop over the range run zero times and
    // its length come out as 0.
    if (n == 0 || g.width() <= 0 || g.height() <= 0)
        return {0, -1};
    const int per_row = std::max(1, floor_div(vp->width(), g.width()));
    const int top_line = floor_div(m_list_view->verticalScrollBar()->value(), g.height());
    const int lines = floor_div(vp->height(), g.height()) + 2;
    const int start = std::max(0, (top_line - 1) * per_row);
    const int end = std::min(n - 1, (top_line + lines + 2) * per_row - 1);
    return {start, end};
}

// Takes the range once and settles each row in order: rows without a card, with an id that is not
// safe or with a picture in the model are passed over, then the loader's memory is tried, and what
// remains is requested.
int BrowserPanel::load_visible_thumbnails()
{
    m_batch_timer->stop();
    const auto [start, end] = visible_range();
    int queued = 0;
    QStringList in_view;
    for (int row = start; row <= end; ++row) {
        const CardRef card = m_model->card_at(row);
        if (!card || !core::is_safe_id(card->id.toStdString()) || m_model->has_thumbnail(card->id))
            continue;
        // A picture still in the loader's memory goes straight to the model and costs no request.
        if (const auto pixmap = m_thumb_loader->get_cached(card->id)) {
            m_model->set_thumbnail(card->id, *pixmap);
            continue;
        }
        in_view.push_back(card->id);
        if (!card->preview_url.isEmpty()) {
            m_thumb_loader->enqueue(card->id, card->preview_url);
            ++queued;
        }
        // Imported materials have no address to fetch: their thumbnail file alone may answer,
        // and once it did not, a picture set for the card arrives on its own.
        if (!queueable(card->id, card->preview_url) && !m_model->thumbnail_failed(card->id))
            m_thumb_loader->enqueue_from_disk(card->id);
    }
    // Where the user stops loads first: the requests of cards scrolled past wait behind these.
    m_thumb_loader->bring_forward(in_view);
    // try_initial_load reads 0 as a grid that has no rows in range yet. Twelve rows that all have
    // their pictures return 12, so they cause no retry.
    return queued != 0 ? queued : std::max(0, end - start + 1);
}

void BrowserPanel::set_materials(std::vector<std::string> ids)
{
    // Read before the model changes, because the selection is held as rows and those rows are
    // about to mean other cards.
    const QStringList selected = selected_ids();
    m_anchor.reset();  // its row belongs to the rows before
    m_model->set_materials(std::move(ids));
    select_silently(selected);
    const int count = m_model->rowCount();
    // An empty result leaves the grid or the empty state as it is; the message for it comes
    // through show_empty_state.
    if (count > 0)
        clear_empty_state();
    m_status_label->setText(QString::number(count) + (count == 1 ? QStringLiteral(" material")
                                                                 : QStringLiteral(" materials")));
    // Each new result gets the full number of attempts, and starting the timer replaces a retry
    // still waiting for the previous one.
    m_initial_load_retries = 0;
    m_initial_load_timer->start(m_timing.initial_step_ms);
}

void BrowserPanel::set_materials(const std::vector<core::MaterialRecord>& records)
{
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) {
        // A record that is no object or has no text id still adds an entry, an empty id, so the
        // list keeps the length and order of the records.
        const auto it = record.is_object() ? record.find("id") : record.end();
        ids.push_back(it != record.end() && it->is_string() ? it->get<std::string>() : std::string());
    }
    set_materials(std::move(ids));
}

void BrowserPanel::show_result_start()
{
    const QModelIndex current = m_list_view->currentIndex();
    if (current.isValid() && m_list_view->selectionModel()->isSelected(current))
        m_list_view->scrollTo(current, QAbstractItemView::EnsureVisible);
    else
        m_list_view->scrollToTop();
}

// Repeats the pass while the model has rows but none are in range. The waits grow by one step each
// time: with a step of 100 ms they are 100, 200 and so on up to 900 ms, and after the tenth
// attempt it gives up.
void BrowserPanel::try_initial_load()
{
    const int count = load_visible_thumbnails();
    ++m_initial_load_retries;
    if (count == 0 && m_initial_load_retries < 10 && m_model->rowCount() > 0)
        m_initial_load_timer->start(m_timing.initial_step_ms * m_initial_load_retries);
    else if (count > 0)
        qCInfo(lc, "Loaded %d thumbnails (attempt %d)", count, m_initial_load_retries);
}

void BrowserPanel::on_scroll(int)
{
    // Starting a running timer would begin its interval again, and a long scroll would then load
    // nothing until it ended. Left running, it fires one interval after the first step.
    if (!m_batch_timer->isActive())
        m_batch_timer->start();
}

void BrowserPanel::on_thumbnail_ready(const QString& material_id, const QImage& image)
{
    // QPixmap belongs to the GUI thread, so the loader's signal carries a QImage and the
    // conversion is done here.
    const QPixmap pixmap = QPixmap::fromImage(image);
    m_thumb_loader->store_pixmap(material_id, pixmap);
    m_model->set_thumbnail(material_id, pixmap);
}

// The card-sized version the loader made of a picture it has just delivered: the model keeps
// it as that card's fitted picture, so painting the card fits nothing.
void BrowserPanel::on_thumbnail_fitted(const QString& material_id, const QImage& image, int side)
{
    m_model->set_fitted(material_id, QPixmap::fromImage(image), side);
}

QStringList BrowserPanel::selected_ids() const
{
    QStringList ids;
    const QModelIndex current = m_list_view->currentIndex();
    const QItemSelectionModel* selection = m_list_view->selectionModel();
    // The current card goes first because select_silently makes the first id it finds current
    // again. The loop below skips it so that it is not listed twice.
    if (current.isValid() && selection->isSelected(current))
        ids << m_model->id_at(current.row());
    for (const QModelIndex& index : selection->selectedIndexes()) {
        if (index != current)
            ids << m_model->id_at(index.row());
    }
    return ids;
}

void BrowserPanel::select_silently(const QStringList& material_ids)
{
    // Rows that follow each other make one range, so that a large selection stays a few
    // ranges for the selection model.
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(material_ids.size()));
    QModelIndex first;
    for (const QString& id : material_ids) {
        if (const auto row = m_model->row_of(id)) {
            rows.push_back(*row);
            // Taken in the order of the ids, before the sort below loses that order. Ids that the
            // grid does not hold are passed over.
            if (!first.isValid())
                first = m_model->index(*row);
        }
    }
    std::sort(rows.begin(), rows.end());
    // A duplicate would break a run in two, since the loop below expects each row to be one more
    // than the last. Rows 7, 3, 4, 5, 3 become 3, 4, 5, 7 and then the ranges 3–5 and 7.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QItemSelection selection;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t end = i + 1;
        while (end < rows.size() && rows[end] == rows[end - 1] + 1)
            ++end;
        selection.select(m_model->index(rows[i]), m_model->index(rows[end - 1]));
        i = end;
    }
    // The selection model calls on_selection_changed directly during the calls below, so the flag
    // has to be set around all of them.
    m_quiet_selection = true;
    QItemSelectionModel* model = m_list_view->selectionModel();
    if (first.isValid()) {
        // Moves the current card without touching the selection, which the next call then replaces
        // as a whole.
        model->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
        model->select(selection, QItemSelectionModel::ClearAndSelect);
    } else {
        model->clearSelection();
    }
    m_quiet_selection = false;
}

// Announces the first of the newly selected cards. A change that merely deselects cards announces
// nothing.
void BrowserPanel::on_selection_changed(const QItemSelection& selected, const QItemSelection&)
{
    if (m_quiet_selection)
        return;
    const QModelIndexList indexes = selected.indexes();
    if (indexes.isEmpty())
        return;
    if (const auto record = m_model->get_material(indexes.front()))
        emit material_selected(*record);
}

void BrowserPanel::on_double_click(const QModelIndex& index)
{
    if (const auto record = m_model->get_material(index))
        emit material_double_clicked(*record);
}

// Without a current card, the first selected one stands in; with neither there is no result.
std::optional<core::MaterialRecord> BrowserPanel::current_material() const
{
    const QModelIndex current = m_list_view->currentIndex();
    if (current.isValid())
        return m_model->get_material(current);
    const QModelIndexList selected = m_list_view->selectionModel()->selectedIndexes();
    if (!selected.isEmpty())
        return m_model->get_material(selected.front());
    return std::nullopt;
}

void BrowserPanel::focus_grid()
{
    m_list_view->setFocus();
    // Setting the current index through the view also selects the card, so it is announced like a
    // card the user picks.
    if (!m_list_view->currentIndex().isValid() && m_model->rowCount() > 0)
        m_list_view->setCurrentIndex(m_model->index(0));
}

int BrowserPanel::visible_count() const
{
    // isHidden tells whether the grid itself was hidden, so the count stays right while the window
    // around it is not on screen.
    return m_list_view->isHidden() ? 0 : m_model->rowCount();
}

void BrowserPanel::show_empty_state(const QString& message, const QString& action_text,
                                    std::function<void()> action_callback)
{
    m_empty_label->setText(message);
    m_empty_action_callback = std::move(action_callback);
    // The button needs both a text and a callback; with either missing, the message stands alone.
    if (!action_text.isEmpty() && m_empty_action_callback) {
        m_empty_action_btn->setText(action_text);
        m_empty_action_btn->show();
    } else {
        m_empty_action_btn->hide();
    }
    m_list_view->hide();
    m_empty_box->show();
}

void BrowserPanel::clear_empty_state()
{
    m_empty_box->hide();
    m_list_view->show();
}

void BrowserPanel::on_empty_action()
{
    if (m_empty_action_callback) {
        // A copy: the action may replace the stored callback while it runs.
        const std::function<void()> callback = m_empty_action_callback;
        // Qt does not support exceptions thrown out of a slot into its event loop, so a failing
        // action is logged here instead.
        try {
            callback();
        } catch (const std::exception& e) {
            qCWarning(lc, "Empty-state action failed: %s", e.what());
        }
    }
}

void BrowserPanel::cleanup()
{
    m_thumb_loader->stop();
    // With the timers stopped, no pending pass asks the stopped loader for more pictures.
    m_batch_timer->stop();
    m_initial_load_timer->stop();
}

}  // namespace qor::ui
