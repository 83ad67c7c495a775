// The detail pane's widgets, the record display and the empty state.
#include "qor/ui/detail/detail_panel.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/ai_tag_worker.h"
#include "qor/ui/detail/channel_image.h"
#include "qor/ui/detail/record_fields.h"
#include "qor/ui/theme/styles.h"
#include "qor/ui/widgets/print_view.h"

// Builds and fills a side pane that shows one material record at a time: its preview, facts, tags
// and notes, and the buttons that act on it. build_ui makes the widgets once and keeps them in
// m_w; set_material then fills them from a record, refresh_record and refresh_collections renew
// parts of them, and clear brings back the empty state. m_current holds the record on show, and
// while it is empty nothing is selected. Channel maps are decoded on another thread and come back
// through a signal. Errors from the user config or the database are caught and logged here, so the
// rest of the pane still fills in.
QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {
namespace {

namespace fields = record_fields;

const QString DASH = QStringLiteral("\u2014");
// These strings are both the captions on screen and the keys of m_w.facts. show_facts looks the
// labels up by the same words, so a key renamed here must be renamed there too, or the lookup
// yields a null label.
const char* const FACT_KEYS[] = {"Source", "On disk", "Maps", "Used"};
// The choices offered while no material is shown, used by build_ui and again by clear.
const QStringList START_RESOLUTIONS = {
    QStringLiteral("1K"), QStringLiteral("2K"), QStringLiteral("4K"), QStringLiteral("8K")};
// Counted as core::pytext counts characters, not in UTF-16 units.
constexpr int NOTE_CHARS = 120;
// The limit covers a record's own tags and its AI tags together.
constexpr int MAX_TAGS_SHOWN = 15;
constexpr int MAX_MAPS_SHOWN = 6;

// The label has no parent yet; it gets one, and with it an owner, when its layout is installed on
// a widget.
QLabel* make_label(const QString& object_name = {})
{
    auto* label = new QLabel;
    // Record text may hold angle brackets or ampersands; plain text shows them as they are instead
    // of letting QLabel take them for markup.
    label->setTextFormat(Qt::PlainText);
    // The panel's width is the window's to give: a long word in a record clips at the panel's
    // edge instead of widening the panel past it.
    label->setMinimumWidth(1);
    // An object name is what the style sheet can select a label by, so unnamed labels keep the
    // general look.
    if (!object_name.isEmpty())
        label->setObjectName(object_name);
    return label;
}

// The button starts disabled, as there is no material to act on at first. A caller whose button
// must work from the start enables it itself, as the channel arrows do.
QPushButton* make_button(const QString& text, bool quiet = false, bool hand = true)
{
    auto* button = new QPushButton(text);
    if (quiet)
        button->setProperty("quiet", true);
    if (hand)
        button->setCursor(Qt::PointingHandCursor);
    button->setEnabled(false);
    return button;
}

QFrame* make_rule(const QString& object_name)
{
    auto* rule = new QFrame;
    rule->setObjectName(object_name);
    return rule;
}

// First letter upper case, the rest lower case.
QString capitalised(const QString& text)
{
    if (text.isEmpty())
        return text;
    // A character outside the basic plane takes two QChars, and cutting after the first would
    // split the pair. So "ao" is cut after 1 and gives "Ao", while a leading surrogate pair is cut
    // after 2.
    const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(first).toUpper() + text.mid(first).toLower();
}

// Turns the stored source key into the words shown. A key not listed here is shown as it is
// stored, and an empty one as a dash.
QString source_label(const QString& source)
{
    if (source == QLatin1String("ambientcg"))
        return QStringLiteral("ambientCG");
    if (source == QLatin1String("tarnwick"))
        return QStringLiteral("Tarnwick");
    if (source == QLatin1String("local"))
        return QStringLiteral("My materials");
    return source.isEmpty() ? DASH : source;
}

// The note as the notes line shows it: its first characters with line feeds as spaces, and
// an ellipsis when it was cut; empty when the note is blank.
QString note_line(const QString& note)
{
    const std::string stored = note.toStdString();
    // The stripped text only decides whether the note is blank; the line shown is cut from the
    // note as stored, leading spaces included.
    if (core::pytext::strip(stored).empty())
        return {};
    QString shown = QString::fromStdString(core::pytext::left(stored, NOTE_CHARS));
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The test is on the whole note, not the cut one: a note of exactly 120 characters is shown
    // without an ellipsis, one of 121 loses its last character and gains the ellipsis.
    if (core::pytext::length(stored) > static_cast<std::size_t>(NOTE_CHARS))
        shown += QStringLiteral("\u2026");
    return shown;
}

// What the "On disk" fact says: a material on disk by its resolution (or "Yes"), "Not yet" for a
// catalogue material never downloaded, and "Folder missing" when the folder it was recorded in
// is gone.
QString on_disk_text(const core::MaterialRecord& record)
{
    // Local materials count as on disk whatever their is_downloaded flag says, so they skip the
    // "Not yet" answer.
    const bool local = fields::text(record, "source") == QLatin1String("local");
    if (!local && !fields::flag(record, "is_downloaded"))
        return QStringLiteral("Not yet");
    const std::string folder = fields::text(record, "cache_path").toStdString();
    // The error code overload keeps is_directory from throwing on a path it can't examine; such a
    // path counts as not a directory and gives "Folder missing".
    std::error_code ec;
    // A record with no folder path skips this check, so it is reported by its flag alone.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        return QStringLiteral("Folder missing");
    // A downloaded catalogue material with cached_resolution "2K" shows "2K"; a local one shows
    // "Yes", because its resolution field is not looked at.
    const QString resolution = local ? QString() : fields::text(record, "cached_resolution");
    return resolution.isEmpty() ? QStringLiteral("Yes") : resolution;
}

}  // namespace

const QStringList DetailPanel::CHANNEL_ORDER = {
    QStringLiteral("diffuse"),
    QStringLiteral("roughness"),
    QStringLiteral("metalness"),
    QStringLiteral("normal"),
    QStringLiteral("ao"),
    QStringLiteral("displacement"),
    QStringLiteral("emission"),
};
const QStringList DetailPanel::GRAYSCALE_CHANNELS = {
    QStringLiteral("metalness"),
    QStringLiteral("ao"),
    QStringLiteral("roughness"),
    QStringLiteral("displacement"),
};

// Delegates with a default Timing, so both constructors share one set-up path.
DetailPanel::DetailPanel(core::Database* db, QWidget* parent)
    : DetailPanel(db, Timing{}, parent)
{
}

DetailPanel::DetailPanel(core::Database* db, const Timing& timing, QWidget* parent)
    : DetailPanelBase(parent)
    , m_db(db)
    , m_timing(timing)
{
    setMinimumWidth(300);
    setMaximumWidth(440);
    // The panel is the loader's parent, so the loader is destroyed along with it.
    m_channel_loader = new ChannelImageLoader(this);
    // The signal is emitted on the loader's thread while the panel lives on the GUI thread. The
    // default connection type therefore queues the call, and on_channel_loaded may touch widgets.
    // A direct connection here would break that.
    connect(m_channel_loader, &ChannelImageLoader::loaded, this, &DetailPanel::on_channel_loaded);
    build_ui();
    m_current.reset();
    set_primary(m_w.send, false);
}

DetailPanel::~DetailPanel() = default;

// Runs once, from the constructor. Order matters in places: helpers such as refresh_glyphs and
// set_resolution_choices use members of m_w, so the widgets they touch must be made before they
// are called.
void DetailPanel::build_ui()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea;
    // The content takes the width of the viewport, and with the horizontal bar off nothing can be
    // scrolled sideways. Text must wrap or clip, which is why the labels accept a width of 1.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(0);

    m_w.preview = new PrintView;
    m_w.preview->setObjectName(QStringLiteral("previewBox"));
    connect(m_w.preview, &PrintView::area_resized, this, &DetailPanel::on_preview_resized);
    m_w.preview->setText(QStringLiteral("Select a material"));
    layout->addWidget(m_w.preview);

    m_w.channel_nav = new QWidget;
    m_w.channel_nav->hide();
    auto* nav = new QHBoxLayout(m_w.channel_nav);
    nav->setContentsMargins(0, 8, 0, 0);
    nav->setSpacing(2);
    m_w.channel_name = make_label();
    m_w.channel_name->setText(QStringLiteral("Thumbnail"));
    m_w.channel_name->setFont(ui::font(QStringLiteral("strong")));
    m_w.channel_count = make_label(QStringLiteral("statusLabel"));
    // Made without text: the arrow is an icon that refresh_glyphs sets once both buttons exist.
    m_w.channel_prev = make_button({}, false, false);
    m_w.channel_prev->setEnabled(true);
    m_w.channel_prev->setObjectName(QStringLiteral("iconButton"));
    m_w.channel_prev->setToolTip(QStringLiteral("Previous channel"));
    m_w.channel_next = make_button({}, false, false);
    m_w.channel_next->setEnabled(true);
    m_w.channel_next->setObjectName(QStringLiteral("iconButton"));
    m_w.channel_next->setToolTip(QStringLiteral("Next channel"));
    connect(m_w.channel_prev, &QPushButton::clicked, this, &DetailPanel::channel_prev);
    connect(m_w.channel_next, &QPushButton::clicked, this, &DetailPanel::channel_next);
    nav->addWidget(m_w.channel_name);
    nav->addStretch(1);
    nav->addWidget(m_w.channel_count);
    nav->addSpacing(6);
    nav->addWidget(m_w.channel_prev);
    nav->addWidget(m_w.channel_next);
    layout->addWidget(m_w.channel_nav);
    refresh_glyphs();
    reset_viewer();

    layout->addSpacing(18);
    m_w.name = make_label();
    m_w.name->setFont(ui::font(QStringLiteral("display")));
    m_w.name->setWordWrap(true);
    m_w.name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_w.name);
    m_w.category = make_label(QStringLiteral("statusLabel"));
    layout->addWidget(m_w.category);
    layout->addSpacing(14);

    layout->addWidget(make_rule(QStringLiteral("ruleStrong")));
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 10, 0, 10);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    int i = 0;
    // The facts fill a grid of two columns row by row: index 2, "Maps", goes to row 2 / 2 = 1,
    // column 2 % 2 = 0.
    for (const char* key : FACT_KEYS) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(2);
        QLabel* key_label = make_label(QStringLiteral("metaLabel"));
        key_label->setText(QString::fromLatin1(key));
        QLabel* value = make_label(QStringLiteral("metaValue"));
        value->setText(DASH);
        value->setWordWrap(true);
        cell->addWidget(key_label);
        cell->addWidget(value);
        cell->addStretch(1);
        grid->addLayout(cell, i / 2, i % 2);
        // The value label is kept under its key, so show_facts and clear can change the text
        // without knowing the grid.
        m_w.facts[QString::fromLatin1(key)] = value;
        ++i;
    }
    layout->addLayout(grid);
    layout->addWidget(make_rule(QStringLiteral("rule")));
    layout->addSpacing(16);

    m_w.send = make_button(QStringLiteral("Send to DCC"));
    connect(m_w.send, &QPushButton::clicked, this, &DetailPanel::on_send_clicked);
    layout->addWidget(m_w.send);
    layout->addSpacing(8);

    m_w.download_row = new QWidget;
    auto* download = new QVBoxLayout(m_w.download_row);
    download->setContentsMargins(0, 0, 0, 0);
    download->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    m_w.resolution = new QComboBox;
    // The combo box must already be in m_w.resolution, since the call fills that member and picks
    // the user's default.
    set_resolution_choices(START_RESOLUTIONS);
    m_w.resolution->setToolTip(QStringLiteral("Resolution to download"));
    m_w.resolution->setFixedWidth(78);
    m_w.download = make_button(QStringLiteral("Download"));
    connect(m_w.download, &QPushButton::clicked, this, &DetailPanel::on_download_clicked);
    row->addWidget(m_w.resolution);
    row->addWidget(m_w.download, 1);
    download->addLayout(row);
    m_w.progress = new QProgressBar;
    // A thousand steps rather than a hundred let the bar move smoothly; a value of 250 fills a
    // quarter of it.
    m_w.progress->setRange(0, 1000);
    m_w.progress->hide();
    download->addWidget(m_w.progress);
    m_w.download_status = make_label(QStringLiteral("statusLabel"));
    m_w.download_status->setWordWrap(true);
    download->addWidget(m_w.download_status);
    layout->addWidget(m_w.download_row);
    layout->addSpacing(6);

    auto* verbs = new QHBoxLayout;
    verbs->setSpacing(2);
    m_w.favourite = make_button(QStringLiteral("Favourite"), true);
    connect(m_w.favourite, &QPushButton::clicked, this, &DetailPanel::toggle_favorite);
    m_w.collections = make_button(QStringLiteral("Collections"), true);
    connect(m_w.collections, &QPushButton::clicked, this, &DetailPanel::show_collection_menu);
    m_w.remove = make_button(QStringLiteral("Delete"), false, false);
    m_w.remove->setObjectName(QStringLiteral("dangerButton"));
    // Stays hidden until set_material shows a local material, the one kind for which the button is
    // offered.
    m_w.remove->hide();
    connect(m_w.remove, &QPushButton::clicked, this, &DetailPanel::on_delete_clicked);
    verbs->addWidget(m_w.favourite);
    verbs->addWidget(m_w.collections);
    verbs->addStretch(1);
    verbs->addWidget(m_w.remove);
    layout->addLayout(verbs);
    layout->addSpacing(16);

    m_w.tags = make_label(QStringLiteral("tagLabel"));
    m_w.tags->setWordWrap(true);
    layout->addWidget(m_w.tags);
    layout->addSpacing(6);
    m_w.collections_line = make_label(QStringLiteral("statusLabel"));
    m_w.collections_line->setWordWrap(true);
    m_w.collections_line->hide();
    layout->addWidget(m_w.collections_line);
    layout->addSpacing(6);
    m_w.notes = make_label(QStringLiteral("statusLabel"));
    m_w.notes->setWordWrap(true);
    m_w.notes->hide();
    layout->addWidget(m_w.notes);
    layout->addSpacing(8);

    m_w.ai = make_button(QStringLiteral("Generate tags with AI"), true, false);
    m_w.ai->setToolTip(QStringLiteral("Describe the thumbnail with a local vision model"));
    m_w.ai->hide();
    connect(m_w.ai, &QPushButton::clicked, this, &DetailPanel::on_generate_ai_tags);
    layout->addWidget(m_w.ai, 0, Qt::AlignLeft);
    m_w.ai_progress = make_label(QStringLiteral("statusLabel"));
    m_w.ai_progress->hide();
    layout->addWidget(m_w.ai_progress);
    m_ai_spinner_timer = new QTimer(this);
    // The timer is set up but not started here. Its step comes from m_timing, so whoever builds
    // the panel can choose the pace.
    m_ai_spinner_timer->setInterval(static_cast<int>(m_timing.spinner_step.count()));
    connect(m_ai_spinner_timer, &QTimer::timeout, this, &DetailPanel::update_ai_spinner);
    m_ai_spinner_step = 0;
    m_ai_outcome_timer = new QTimer(this);
    // Fires once per start and then hides the AI progress line, so an outcome can stay readable
    // for a while.
    m_ai_outcome_timer->setSingleShot(true);
    connect(m_ai_outcome_timer, &QTimer::timeout, m_w.ai_progress, &QWidget::hide);

    // Takes up the spare height, which keeps the info line at the bottom of a tall pane.
    layout->addStretch(1);
    m_w.info = make_label(QStringLiteral("statusLabel"));
    m_w.info->setWordWrap(true);
    layout->addWidget(m_w.info);

    // Done last, when the content has its layout: QScrollArea needs the layout in place before it
    // is given the widget, and it owns the content from here on.
    scroll->setWidget(content);
}

const core::MaterialRecord* DetailPanel::current_material() const
{
    // The pointer looks into m_current, so don't keep it: a later set_material or refresh_record
    // changes the record behind it, and clear ends its life.
    return m_current ? &*m_current : nullptr;
}

QWidget* DetailPanel::preview() const
{
    return m_w.preview;
}

// The icons are drawn in the ink colour of the moment and don't follow it by themselves, so this
// has to run again when the theme's colours change.
void DetailPanel::refresh_glyphs()
{
    const QColor ink = color(QStringLiteral("ink"));
    m_w.channel_prev->setIcon(triangle_icon(QStringLiteral("left"), ink));
    m_w.channel_next->setIcon(triangle_icon(QStringLiteral("right"), ink));
}

void DetailPanel::set_primary(QPushButton* button, bool primary)
{
    // A property never set reads as false. Leaving early when nothing changes spares the button a
    // restyle.
    if (button->property("primary").toBool() == primary)
        return;
    button->setProperty("primary", primary);
    // Qt doesn't apply style sheet rules that depend on a property again when the property
    // changes. Taking the style off and putting it back makes the new look appear.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

// Reads the enabled state of the Send and Download buttons, so it must run after those have been
// set for the current record.
void DetailPanel::update_primary()
{
    const bool on_disk = m_current
        && (fields::flag(*m_current, "is_downloaded")
            || fields::text(*m_current, "source") == QLatin1String("local"));
    set_primary(m_w.send, m_w.send->isEnabled());
    // Download stands out for a catalogue material not yet on disk. Once the material is
    // downloaded, the button still works, to download again, but loses the emphasis.
    set_primary(m_w.download, m_current && !on_disk && m_w.download->isEnabled());
}

QString DetailPanel::material_id() const
{
    return m_current ? fields::text(*m_current, "id") : QString();
}

bool DetailPanel::is_shown(const QString& material_id) const
{
    // Testing m_current first keeps an empty id from matching when nothing is shown, since
    // material_id gives an empty string in that case.
    return m_current && fields::text(*m_current, "id") == material_id;
}

// Gives the place where a thumbnail belongs without looking whether the file exists. There is no
// path when the id is rejected or the library folder can't be found.
std::optional<QString> DetailPanel::thumbnail_path(const QString& material_id)
{
    const std::string id = material_id.toStdString();
    // The id becomes part of a file name, so it is checked before any path is built from it.
    if (!core::is_safe_id(id))
        return std::nullopt;
    try {
        const std::filesystem::path path
            = core::get_user_config().get_library_dir() / "thumbnails" / (id + ".jpg");
        return QString::fromStdString(path.string());
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not find the library folder: %s", e.what());
        return std::nullopt;
    }
}

// The line is hidden when there is no database, when the material is in no collection, or when the
// read fails, so no names from an earlier material stay on screen.
void DetailPanel::show_collections_line(const QString& material_id)
{
    if (m_db == nullptr) {
        m_w.collections_line->hide();
        return;
    }
    try {
        QStringList names;
        for (const core::CollectionRef& ref :
            m_db->get_material_collections(material_id.toStdString()))
            names.append(QString::fromStdString(ref.name));
        if (names.isEmpty()) {
            m_w.collections_line->hide();
            return;
        }
        m_w.collections_line->setText(QStringLiteral("In: ") + names.join(QStringLiteral(", ")));
        m_w.collections_line->show();
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not read the collections of %s: %s", material_id.toUtf8().constData(),
            e.what());
        m_w.collections_line->hide();
    }
}

// Shows a record from scratch. Each part is either filled or emptied, because the widgets still
// hold the text and state of the material shown before.
void DetailPanel::set_material(const core::MaterialRecord& material)
{
    // Anything that is not a JSON object is replaced by an empty one, so the reads below meet
    // missing fields and fall back, for instance to the name "Unknown".
    m_current = material.is_object() ? material : core::Json::object();
    // Read from a copy: the answer to channel_textures_requested runs inside this call.
    const core::Json record = *m_current;
    const QString id = fields::text(record, "id");

    m_w.name->setText(fields::cut(fields::text(record, "display_name",
                                      fields::text(record, "name", QStringLiteral("Unknown"))),
        fields::SHOWN_NAME_CHARS));

    const QString category = fields::cut(fields::text(record, "category"), fields::SHOWN_NAME_CHARS);
    const QString sub = fields::cut(fields::text(record, "sub_category"), fields::SHOWN_NAME_CHARS);
    // The sub-category is added only when it says something new: "Wood" with "Planks" gives "Wood
    // / Planks", while "Wood" with "Wood" stays "Wood".
    m_w.category->setText(
        !sub.isEmpty() && sub != category ? category + QStringLiteral(" / ") + sub : category);

    // The record's own tags come first, so the limit drops AI tags before them: with 12 tags and 6
    // AI tags, 15 are shown and the last 3 AI tags are left out.
    const QStringList tags
        = fields::text_or_list(record, "tags") + fields::text_or_list(record, "ai_tags");
    QStringList shown_tags;
    for (const QString& tag : tags.mid(0, MAX_TAGS_SHOWN))
        shown_tags.append(fields::cut(tag, fields::SHOWN_TAG_CHARS));
    m_w.tags->setText(shown_tags.join(QStringLiteral(", ")));

    const QString note = note_line(fields::text(record, "notes"));
    m_w.notes->setText(note);
    m_w.notes->setVisible(!note.isEmpty());

    const bool downloaded = fields::flag(record, "is_downloaded");
    // The viewer must be reset before the textures are asked for. The answer arrives during the
    // emit, and a reset after it would wipe the channels just delivered.
    reset_viewer();
    if (downloaded)
        emit channel_textures_requested(id);

    const fields::ListField resolutions = fields::list(record, "resolutions");
    // A list in the record is used as it is, even an empty one. The three stock resolutions stand
    // in when the field holds no list.
    set_resolution_choices(resolutions.kind == fields::ListField::Kind::List
            ? resolutions.items
            : QStringList{QStringLiteral("1K"), QStringLiteral("2K"), QStringLiteral("4K")});

    const QString source = fields::text(record, "source");
    const bool local = source == QLatin1String("local");
    m_w.download_row->setVisible(!local);
    m_w.progress->hide();
    // For a local material the whole download row is hidden, so its old text and button state can
    // stay until a catalogue material or clear sets them again.
    if (!local) {
        m_w.download_status->clear();
        m_w.download_status->setToolTip(QString());
        m_w.download->setText(
            downloaded ? QStringLiteral("Download again") : QStringLiteral("Download"));
        m_w.download->setEnabled(true);
    }

    const bool favourite = fields::flag(record, "is_favorite");
    // The record decides and the user config follows: the key is added or removed only when the
    // two disagree, so showing a material whose state already matches changes nothing. If the
    // config fails, the button still shows the record's state.
    try {
        core::UserConfig& config = core::get_user_config();
        const std::string key = id.toStdString();
        if (favourite && !config.is_favorite(key))
            config.add_favorite(key);
        else if (!favourite && config.is_favorite(key))
            config.remove_favorite(key);
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not bring the favourites in line with %s: %s", id.toUtf8().constData(),
            e.what());
    }
    m_w.favourite->setText(favourite ? QStringLiteral("Favourited") : QStringLiteral("Favourite"));
    m_w.favourite->setEnabled(true);

    m_w.collections->setEnabled(m_db != nullptr);
    show_collections_line(id);

    show_facts(record);

    const long long downloads = fields::count(record, "download_count");
    // A count of zero, or a material from another source, clears the line, so the figure of the
    // previous material does not linger.
    if (downloads != 0 && source == QLatin1String("ambientcg"))
        m_w.info->setText(
            fields::group_thousands(downloads) + QStringLiteral(" downloads on ambientCG"));
    else
        m_w.info->clear();

    update_ai_button();

    m_w.remove->setEnabled(local);
    m_w.remove->setVisible(local);

    // Comes last because the primary look depends on which buttons are enabled, and the download
    // button gets its state above. The list passed is the one already held: what changed is the
    // material, not the connections.
    update_connected_dccs(m_connected_dccs);
}

void DetailPanel::set_resolution_choices(const QStringList& choices)
{
    // Clearing and refilling the box moves its current index. The blocker keeps those steps from
    // reaching slots as if the user had chosen a resolution, and lifts when the function returns.
    const QSignalBlocker block(m_w.resolution);
    m_w.resolution->clear();
    m_w.resolution->addItems(choices);
    QString fallback;
    try {
        fallback = QString::fromStdString(core::get_user_config().get_default_resolution());
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not read the default resolution: %s", e.what());
    }
    // With choices 1K, 2K and 4K, a default of "2K" selects index 1. A default of "8K" is not
    // found, gives -1, and the first choice is taken. A config that can't be read leaves no
    // default to match and also ends at the first choice.
    const int at = m_w.resolution->findText(fallback, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0)
        m_w.resolution->setCurrentIndex(at);
    else if (!choices.isEmpty())
        m_w.resolution->setCurrentIndex(0);
}

void DetailPanel::show_facts(const core::MaterialRecord& record)
{
    const QString source = fields::text(record, "source");
    m_w.facts[QStringLiteral("Source")]->setText(source_label(source));
    m_w.facts[QStringLiteral("On disk")]->setText(on_disk_text(record));
    const fields::ListField maps = fields::list(record, "available_maps");
    QStringList shown_maps;
    // A field that is no list leaves shown_maps empty, which shows as a dash, the same as an empty
    // list. Maps beyond the sixth are left out without a mark.
    if (maps.kind == fields::ListField::Kind::List) {
        for (const QString& map : maps.items.mid(0, MAX_MAPS_SHOWN))
            shown_maps.append(capitalised(fields::cut(map, fields::SHOWN_TAG_CHARS)));
    }
    m_w.facts[QStringLiteral("Maps")]->setText(
        shown_maps.isEmpty() ? DASH : shown_maps.join(QStringLiteral(", ")));
    const long long used = fields::count(record, "times_applied");
    // A count of 0 reads "Never"; 3 reads "3×".
    m_w.facts[QStringLiteral("Used")]->setText(
        used == 0 ? QStringLiteral("Never") : QString::number(used) + QStringLiteral("\u00D7"));
}

// Takes in a newer record of the material on show without disturbing the rest: only the facts are
// redrawn, while the viewer keeps its channel and the name, tags and notes keep their text until
// the next set_material.
void DetailPanel::refresh_record(const core::MaterialRecord& material)
{
    // A record for another material is ignored, so news that comes after the user has moved on
    // can't replace what is shown.
    if (!material.is_object() || !is_shown(fields::text(material, "id")))
        return;
    m_current = material;
    show_facts(material);
}

void DetailPanel::refresh_collections()
{
    if (m_current)
        show_collections_line(material_id());
}

// Undoes what set_material may have left behind, including visibility: a local material hides the
// download row and shows Delete, so both have to be put back here.
void DetailPanel::clear()
{
    m_current.reset();
    m_thumb_pixmap = QPixmap();
    reset_viewer();
    m_w.name->clear();
    m_w.preview->setText(QStringLiteral("Select a material"));
    m_w.category->clear();
    for (auto& [key, value] : m_w.facts)
        value->setText(DASH);
    m_w.progress->hide();
    m_w.tags->clear();
    m_w.notes->clear();
    m_w.notes->hide();
    m_w.collections_line->clear();
    m_w.collections_line->hide();
    m_w.download_status->clear();
    m_w.download_status->setToolTip(QString());
    m_w.info->clear();
    // Shown again with its start choices but with Download disabled, so the empty pane keeps the
    // layout of a catalogue material.
    m_w.download_row->show();
    set_resolution_choices(START_RESOLUTIONS);
    m_w.download->setText(QStringLiteral("Download"));
    m_w.download->setEnabled(false);
    m_w.favourite->setText(QStringLiteral("Favourite"));
    m_w.favourite->setEnabled(false);
    m_w.collections->setEnabled(false);
    m_w.remove->setEnabled(false);
    m_w.remove->hide();
    m_w.ai->setEnabled(false);
    // Sets the Send button as it stands with nothing shown, and the primary look.
    update_connected_dccs(m_connected_dccs);
}

}  // namespace qor::ui
