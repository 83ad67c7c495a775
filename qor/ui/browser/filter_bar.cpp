/*
 * Builds a header with search, sort order and card size, and a scrolling sidebar of filters, and
 * reports changes to them by signal. Clicks and sort changes reach emit_filters at once, while
 * typing goes through a timer first. The signal carries the query, category, sort order and
 * source; the remaining filters are read through the getters. Source and category rows are rebuilt
 * with the counts kept from the last set_counts, and the current choice is read beforehand so it
 * can be handed back. Setters that change filter controls block their signals and then emit once
 * themselves.
 */
#include "qor/ui/browser/filter_bar.h"

#include <algorithm>

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "qor/core/common/pytext.h"

namespace qor::ui {
namespace {

// Serves both as the key of the unfiltered source and category rows and as the value the getters
// return when nothing narrower is chosen.
const QString ALL = QStringLiteral("All");

// Order of text by code point, as the catalogue's byte-wise order of UTF-8 gives it.
bool codepoint_less(const QString& a, const QString& b)
{
    // Comparing QStrings directly goes by UTF-16 units, where a character above U+FFFF starts with
    // a surrogate from D800 to DBFF and would sort before U+FF21. Comparing whole code points puts
    // it after.
    return a.toUcs4() < b.toUcs4();
}

int source_rank(const QString& key)
{
    static const QStringList order = {QStringLiteral("tarnwick"), QStringLiteral("ambientcg"),
                                      QStringLiteral("local"), QStringLiteral("custom")};
    const qsizetype rank = order.indexOf(key);
    // Unknown sources all rank 99, behind the listed ones at 0 to 3, and are then ordered by name
    // in set_sources.
    return rank < 0 ? 99 : static_cast<int>(rank);
}

// The first code point in upper case, every other one in lower case.
QString capitalize(const QString& key)
{
    const QList<uint> points = key.toUcs4();
    if (points.isEmpty())
        return key;
    // Works on whole code points so that a surrogate pair is not cut in two: "myLIB" becomes
    // "Mylib".
    const char32_t first = points.front();
    QString head = QString::fromUcs4(&first, 1).toUpper();
    QString rest;
    for (qsizetype i = 1; i < points.size(); ++i) {
        const char32_t point = points[i];
        rest += QString::fromUcs4(&point, 1).toLower();
    }
    return head + rest;
}

}  // namespace

// These texts are both the labels in the sort box and the values get_sort_by returns, so changing
// one changes what receivers of filters_changed get.
const QStringList& FilterBar::sort_orders()
{
    static const QStringList orders = {QStringLiteral("Name"), QStringLiteral("Most Used"),
                                       QStringLiteral("Recently Used"), QStringLiteral("Popularity")};
    return orders;
}

// Only the label is translated; the row keeps the raw key, which is what get_source returns.
// "local" shows as "My materials", and an unlisted key such as "studio" shows as "Studio".
QString FilterBar::source_label(const QString& key)
{
    if (key == QLatin1String("tarnwick"))
        return QStringLiteral("Tarnwick");
    if (key == QLatin1String("ambientcg"))
        return QStringLiteral("ambientCG");
    if (key == QLatin1String("local"))
        return QStringLiteral("My materials");
    if (key == QLatin1String("custom"))
        return QStringLiteral("Custom");
    return capitalize(key);
}

// The order matters. The header connects its search field to the timer, so the timer comes first.
// The sidebar connects its lists to emit_filters and then fills them, and emit_filters reads the
// header's search field and sort box.
FilterBar::FilterBar(QObject* parent) : QObject(parent)
{
    m_debounce_timer = new QTimer(this);
    m_debounce_timer->setSingleShot(true);
    m_debounce_timer->setInterval(DEBOUNCE_MS);
    connect(m_debounce_timer, &QTimer::timeout, this, &FilterBar::emit_filters);
    build_header();
    build_sidebar();
}

// Both widgets are built without a parent. Once placed in a window they belong to it, so only one
// that still has no parent is deleted here; deleting the other would take it from its owner.
FilterBar::~FilterBar()
{
    if (m_header && !m_header->parent())
        delete m_header.data();
    if (m_sidebar && !m_sidebar->parent())
        delete m_sidebar.data();
}

QLabel* FilterBar::heading(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("sideHeading"));
    return label;
}

void FilterBar::build_header()
{
    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("appHeader"));
    m_header->setFixedHeight(52);
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(14, 0, 10, 0);
    row->setSpacing(10);

    m_mark_slot = new QHBoxLayout;
    m_mark_slot->setSpacing(10);
    row->addLayout(m_mark_slot);
    row->addSpacing(8);

    m_search_field = new QLineEdit;
    m_search_field->setObjectName(QStringLiteral("searchField"));
    m_search_field->setPlaceholderText(QStringLiteral("Search materials"));
    m_search_field->setClearButtonEnabled(true);
    m_search_field->setMinimumWidth(220);
    m_search_field->setMaximumWidth(620);
    // Every edit restarts the timer, so typing "oak" quickly sends one signal after the last
    // letter. The empty qOverload picks the start() without arguments, as the edited text is no
    // interval.
    connect(m_search_field, &QLineEdit::textChanged, m_debounce_timer, qOverload<>(&QTimer::start));
    row->addWidget(m_search_field, 1);

    m_result_label = new QLabel;
    m_result_label->setObjectName(QStringLiteral("statusLabel"));
    m_result_label->setMinimumWidth(96);
    row->addWidget(m_result_label);
    row->addStretch(0);

    auto* sort_label = new QLabel(QStringLiteral("Sort"));
    sort_label->setObjectName(QStringLiteral("metaLabel"));
    row->addWidget(sort_label);

    m_sort_combo = new QComboBox;
    m_sort_combo->addItems(sort_orders());
    m_sort_combo->setToolTip(QStringLiteral("Sort order"));
    m_sort_combo->setMinimumWidth(128);
    // Connected after the items are added. Filling the box changes its current text, and
    // emit_filters would then read sidebar lists that do not exist yet.
    connect(m_sort_combo, &QComboBox::currentTextChanged, this, &FilterBar::emit_filters);
    row->addWidget(m_sort_combo);

    row->addWidget(rule(true));

    auto* sizes = new QHBoxLayout;
    sizes->setSpacing(2);
    m_size_group = new QButtonGroup(m_header);
    const struct {
        const char* text;
        const char* tip;
    } size_buttons[] = {{"S", "Small cards"}, {"M", "Medium cards"}, {"L", "Large cards"}};
    int id = 1;
    for (const auto& b : size_buttons) {
        QPushButton* button = toggle(QString::fromLatin1(b.text), QString::fromLatin1(b.tip));
        button->setFixedWidth(30);
        // The ids run 1, 2, 3 for S, M, L. They are what icon_scale_changed sends and what
        // set_icon_scale expects.
        m_size_group->addButton(button, id++);
        sizes->addWidget(button);
    }
    m_size_group->button(1)->setChecked(true);
    connect(m_size_group, &QButtonGroup::idClicked, this, &FilterBar::icon_scale_changed);
    row->addLayout(sizes);

    m_trailing_slot = new QHBoxLayout;
    m_trailing_slot->setSpacing(4);
    row->addLayout(m_trailing_slot);
}

void FilterBar::build_sidebar()
{
    m_sidebar = new QScrollArea;
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sidebar->setWidgetResizable(true);
    m_sidebar->setMinimumWidth(212);
    m_sidebar->setMaximumWidth(300);

    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(14, 14, 14, 18);
    column->setSpacing(6);

    column->addWidget(heading(QStringLiteral("Show")));
    auto* show = new QHBoxLayout;
    show->setSpacing(4);
    m_fav_btn = toggle(QStringLiteral("Favourites"), QStringLiteral("Only favourites (F favourites a material)"));
    m_dl_btn = toggle(QStringLiteral("Downloaded"), QStringLiteral("Only materials already on disk"));
    connect(m_fav_btn, &QPushButton::toggled, this, &FilterBar::emit_filters);
    connect(m_dl_btn, &QPushButton::toggled, this, &FilterBar::emit_filters);
    show->addWidget(m_fav_btn);
    show->addWidget(m_dl_btn);
    show->addStretch(1);
    column->addLayout(show);
    column->addSpacing(14);

    column->addWidget(heading(QStringLiteral("Source")));
    m_source_list = new IndexList;
    column->addWidget(m_source_list);
    column->addSpacing(14);

    // The heading and the spacer below are kept as members so that set_collections can hide them
    // together with the list, leaving no gap.
    m_coll_heading = heading(QStringLiteral("Collection"));
    column->addWidget(m_coll_heading);
    m_collection_list = new IndexList;
    column->addWidget(m_collection_list);
    m_coll_spacer = new QWidget;
    m_coll_spacer->setFixedHeight(14);
    column->addWidget(m_coll_spacer);

    column->addWidget(heading(QStringLiteral("Category")));
    m_category_list = new IndexList;
    column->addWidget(m_category_list);
    column->addSpacing(14);

    column->addWidget(heading(QStringLiteral("Resolution available")));
    auto* resolutions = new QHBoxLayout;
    resolutions->setSpacing(2);
    m_res_group = new QButtonGroup(inner);
    const struct {
        const char* text;
        const char* res;
    } res_buttons[] = {{"Any", "All"}, {"1K", "1K"}, {"2K", "2K"}, {"4K", "4K"}, {"8K", "8K"}};
    for (const auto& b : res_buttons) {
        QPushButton* button = toggle(QString::fromLatin1(b.text));
        // The filter value travels as a property because the label can differ from it: the button
        // reading "Any" carries "All".
        button->setProperty("res", QString::fromLatin1(b.res));
        m_res_group->addButton(button);
        resolutions->addWidget(button);
    }
    // The group lists its buttons in the order they were added, so the front one is "Any"; reset
    // relies on this too.
    m_res_group->buttons().front()->setChecked(true);
    resolutions->addStretch(1);
    column->addLayout(resolutions);
    column->addStretch(1);
    m_sidebar->setWidget(inner);

    for (IndexList* list : {m_source_list, m_collection_list, m_category_list})
        connect(list, &IndexList::choice_changed, this, &FilterBar::emit_filters);
    connect(m_res_group, &QButtonGroup::buttonClicked, this, &FilterBar::emit_filters);

    // Empty input still gives each list its unfiltered first row, and hides the collection section
    // until there are collections.
    set_sources({});
    set_categories({});
    set_collections({});
}

// The controls are read at the moment of sending, so a timer that fires late reports their present
// state and not the text that started it.
void FilterBar::emit_filters()
{
    emit filters_changed(get_query(), get_category(), get_sort_by(), get_source());
}

// A total of 0 becomes no number at all; 1200 is passed on as 1200.
std::optional<std::int64_t> FilterBar::all_count(std::int64_t total)
{
    return total == 0 ? std::nullopt : std::optional<std::int64_t>(total);
}

// Known sources come first in their fixed order, then the others by code point: "zeta", "custom",
// "local" have ranks 99, 3 and 2 and end up as "local", "custom", "zeta". A source without a
// stored count gets a row without a number.
void FilterBar::set_sources(const QStringList& sources)
{
    // Read before set_rows replaces the rows; a missing or empty key falls back to the "All" row
    // at the end.
    const IndexKey keep = m_source_list->current_key();
    QStringList keys = sources;
    std::stable_sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        const int ra = source_rank(a);
        const int rb = source_rank(b);
        return ra != rb ? ra < rb : codepoint_less(a, b);
    });
    std::vector<IndexRow> rows{{QStringLiteral("All sources"), ALL, all_count(m_total)}};
    for (const QString& key : keys) {
        const auto count = m_source_counts.find(key);
        rows.push_back({source_label(key), key,
                        count == m_source_counts.end() ? std::nullopt : std::optional(count->second)});
    }
    m_source_list->set_rows(rows, keep && !keep->isEmpty() ? keep : IndexKey(ALL));
}

// Empty names and a category called "All" are dropped, because get_category reads an empty key as
// "All" and that key already belongs to the first row.
void FilterBar::set_categories(const QStringList& categories)
{
    const IndexKey keep = m_category_list->current_key();
    QStringList names;
    for (const QString& name : categories) {
        if (!name.isEmpty() && name != ALL)
            names.push_back(name);
    }
    std::stable_sort(names.begin(), names.end(), codepoint_less);
    std::vector<IndexRow> rows{{QStringLiteral("All categories"), ALL, all_count(m_total)}};
    for (const QString& name : names) {
        const auto count = m_category_counts.find(name);
        rows.push_back({name, name,
                        count == m_category_counts.end() ? std::nullopt : std::optional(count->second)});
    }
    m_category_list->set_rows(rows, keep && !keep->isEmpty() ? keep : IndexKey(ALL));
}

void FilterBar::set_collections(const std::vector<core::CollectionRow>& collections)
{
    const IndexKey keep = m_collection_list->current_key();
    // The unfiltered row has no key here, so it cannot clash with a collection id, and the kept
    // key is passed on as it is, nullopt included.
    std::vector<IndexRow> rows{{QStringLiteral("All materials"), std::nullopt, std::nullopt}};
    for (const core::CollectionRow& c : collections)
        rows.push_back({QString::fromStdString(c.name), QString::fromStdString(c.id), c.member_count});
    m_collection_list->set_rows(rows, keep);
    // With no collections only "All materials" would be left to choose, so the whole section is
    // hidden.
    const bool shown = !collections.empty();
    m_coll_heading->setVisible(shown);
    m_collection_list->setVisible(shown);
    m_coll_spacer->setVisible(shown);
}

void FilterBar::set_counts(std::int64_t total, const std::map<QString, std::int64_t>& by_source,
                           const std::map<QString, std::int64_t>& by_category)
{
    // Kept so that a later set_sources or set_categories can number its new rows. The rows already
    // shown are updated in place below, without a rebuild.
    m_total = total;
    m_source_counts = by_source;
    m_category_counts = by_category;

    // A row the counts do not mention holds no material now.
    const auto counts_of = [total](const IndexList* list, const std::map<QString, std::int64_t>& counted) {
        // Filled in three passes, each overriding the last: zero for the rows shown, then the
        // given counts, then the total under "All". With rows "local" and "custom", a count of 5
        // for "local" and a total of 5, the result is 5, 0 and 5 for "All".
        std::map<IndexKey, std::optional<std::int64_t>> counts;
        for (int row = 0; row < list->count(); ++row)
            counts[IndexList::key_of(list->item(row))] = 0;
        for (const auto& [key, count] : counted)
            counts[key] = count;
        counts[ALL] = total;
        return counts;
    };
    m_source_list->set_counts(counts_of(m_source_list, by_source));
    m_category_list->set_counts(counts_of(m_category_list, by_category));

    m_search_field->setPlaceholderText(total != 0
                                           ? QStringLiteral("Search ") + group_digits(total) + QStringLiteral(" materials")
                                           : QStringLiteral("Search materials"));
}

void FilterBar::set_counts(const core::FacetCounts& counts)
{
    std::map<QString, std::int64_t> by_source;
    for (const auto& [key, count] : counts.source)
        by_source[QString::fromStdString(key)] = count;
    std::map<QString, std::int64_t> by_category;
    for (const auto& [key, count] : counts.category)
        by_category[QString::fromStdString(key)] = count;
    set_counts(counts.total, by_source, by_category);
}

void FilterBar::set_result_count(std::int64_t shown)
{
    m_result_label->setText(group_digits(shown) + QStringLiteral(" shown"));
}

// Blocking keeps the toggled connection from sending, so exactly one signal leaves here, even when
// the button already had this state. The earlier blocking state is restored, not simply cleared,
// so a caller's own block survives.
void FilterBar::set_favorites_only(bool checked)
{
    const bool was = m_fav_btn->blockSignals(true);
    m_fav_btn->setChecked(checked);
    m_fav_btn->blockSignals(was);
    emit_filters();
}

void FilterBar::set_downloaded_only(bool checked)
{
    const bool was = m_dl_btn->blockSignals(true);
    m_dl_btn->setChecked(checked);
    m_dl_btn->blockSignals(was);
    emit_filters();
}

// A scale outside 1 to 3 finds no button and changes nothing. Checking a button in code does not
// raise idClicked, so icon_scale_changed is not sent.
void FilterBar::set_icon_scale(int scale)
{
    if (QAbstractButton* button = m_size_group->button(scale))
        button->setChecked(true);
}

void FilterBar::focus_search()
{
    m_search_field->setFocus();
    // With the old text selected, the next key typed replaces it.
    m_search_field->selectAll();
}

// The result tells the caller whether there was text to clear. It looks at the raw text, so a
// field holding only spaces counts as filled. The new filters follow through the timer.
bool FilterBar::clear_search()
{
    if (m_search_field->text().isEmpty())
        return false;
    m_search_field->clear();
    return true;
}

// Returns the filters to their unfiltered state and sends one signal instead of one for each
// control. Sort order and card size are left as they are.
void FilterBar::reset()
{
    // The resolution group is not in this list because it is connected through buttonClicked,
    // which setChecked does not raise.
    QObject* const blocked[] = {m_search_field, m_source_list, m_category_list, m_collection_list,
                                m_fav_btn, m_dl_btn};
    bool was[std::size(blocked)];
    for (std::size_t i = 0; i < std::size(blocked); ++i)
        was[i] = blocked[i]->blockSignals(true);
    m_search_field->clear();
    m_source_list->select_key(ALL);
    m_category_list->select_key(ALL);
    m_collection_list->select_key(std::nullopt);
    m_fav_btn->setChecked(false);
    m_dl_btn->setChecked(false);
    m_res_group->buttons().front()->setChecked(true);
    for (std::size_t i = 0; i < std::size(blocked); ++i)
        blocked[i]->blockSignals(was[i]);
    emit_filters();
}

QString FilterBar::get_query() const
{
    return QString::fromStdString(core::pytext::strip(m_search_field->text().toStdString()));
}

QString FilterBar::get_category() const
{
    const IndexKey key = m_category_list->current_key();
    return key && !key->isEmpty() ? *key : ALL;
}

QString FilterBar::get_sort_by() const
{
    return m_sort_combo->currentText();
}

QString FilterBar::get_source() const
{
    const IndexKey key = m_source_list->current_key();
    return key && !key->isEmpty() ? *key : ALL;
}

bool FilterBar::get_favorites_only() const
{
    return m_fav_btn->isChecked();
}

bool FilterBar::get_downloaded_only() const
{
    return m_dl_btn->isChecked();
}

// Nullopt stands for all materials, unlike the source and category getters, which return "All".
std::optional<QString> FilterBar::get_collection_id() const
{
    return m_collection_list->current_key();
}

QString FilterBar::get_resolution() const
{
    const QAbstractButton* checked = m_res_group->checkedButton();
    // Returns the button's property and not its label, so "Any" comes back as "All".
    return checked ? checked->property("res").toString() : ALL;
}

}  // namespace qor::ui
