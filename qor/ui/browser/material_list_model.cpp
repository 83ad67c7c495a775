/*
 * Supplies the material grid with cards and thumbnails while holding only the ids of all rows in
 * memory. IdList maps rows to ids and back; cards are read from the catalogue a page at a time
 * when a view first asks for them, and kept in a bounded cache. Changes handed in through
 * update_material are laid over what the catalogue returns until the next set_materials.
 * Thumbnails arrive from outside: data() signals that some are wanted, and set_thumbnail or
 * set_thumbnail_failed answers. The caches change inside const methods, since a mere read can fill
 * them.
 */
#include "qor/ui/browser/material_list_model.h"

#include <algorithm>
#include <functional>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/detail/record_fields.h"

QOR_LOGGER("qor.ui.browser_panel")

namespace qor::ui {
namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

QString q(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

// A record value as text: a string as it is; nothing for a missing or null value; other
// values in their JSON spelling.
QString text_of(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    if (it->is_string())
        return q(it->get<std::string>());
    return q(it->dump());
}

// A missing key counts as false; a present value is judged by core::pytext::truthy.
bool flag_of(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && core::pytext::truthy(*it);
}

// IdList::assign and IdList::row_of must share this hash, or a lookup would start probing at the
// wrong slot.
std::size_t hash_id(std::string_view id)
{
    return std::hash<std::string_view>{}(id);
}

}  // namespace

MaterialCard MaterialCard::from_row(const core::CardRow& row)
{
    MaterialCard card;
    card.id = q(row.id);
    card.source = q(row.source);
    // A display name held as null is no name to show: the material's own name stands in.
    card.display = q(row.display_name.value_or(row.name));
    card.category = q(row.category);
    card.sub_category = q(row.sub_category);
    card.preview_url = q(row.preview_url);
    card.cached_resolution = q(row.cached_resolution);
    card.notes = q(row.notes);
    // A flag held as null counts as not set.
    card.is_downloaded = row.is_downloaded.value_or(0) != 0;
    card.is_favorite = row.is_favorite.value_or(0) != 0;
    return card;
}

MaterialCard MaterialCard::from_record(const core::MaterialRecord& record)
{
    MaterialCard card;
    // Anything but a JSON object gives a blank card.
    if (!record.is_object())
        return card;
    card.id = text_of(record, "id");
    card.source = text_of(record, "source");
    const auto display = record.find("display_name");
    // Only a missing or null display name falls back to the name; an empty text is kept as it is,
    // just as in from_row.
    if (display == record.end() || display->is_null())
        card.display = text_of(record, "name");
    else
        card.display = text_of(record, "display_name");
    card.category = text_of(record, "category");
    card.sub_category = text_of(record, "sub_category");
    card.preview_url = text_of(record, "preview_url");
    card.cached_resolution = text_of(record, "cached_resolution");
    card.notes = text_of(record, "notes");
    card.is_downloaded = flag_of(record, "is_downloaded");
    card.is_favorite = flag_of(record, "is_favorite");
    return card;
}

// ---------------------------------------------------------------------------------------

void IdList::assign(std::vector<std::string> ids)
{
    m_chars.clear();
    m_offsets.clear();
    m_slots.clear();
    std::size_t total = 0;
    for (const std::string& id : ids)
        total += id.size();
    m_chars.reserve(total);
    m_offsets.reserve(ids.size() + 1);
    m_offsets.push_back(0);
    for (const std::string& id : ids) {
        m_chars += id;
        m_offsets.push_back(static_cast<std::uint32_t>(m_chars.size()));
    }
    // The capacity is a power of two, which lets a mask replace the modulo, and at least twice the
    // number of ids. 20 ids need 40 slots and get 64. With half the slots or more left empty, each
    // probe is sure to end.
    std::size_t capacity = 16;
    while (capacity < ids.size() * 2)
        capacity *= 2;
    m_slots.assign(capacity, -1);
    const std::size_t mask = capacity - 1;
    for (int row = 0; row < size(); ++row) {
        const std::string_view id = at(row);
        std::size_t slot = hash_id(id) & mask;
        // -1 marks an empty slot. Probing stops there or at an equal id, so duplicates share one
        // slot and row_of finds the last of their rows.
        while (m_slots[slot] >= 0 && at(m_slots[slot]) != id)
            slot = (slot + 1) & mask;
        m_slots[slot] = row;  // a later duplicate takes the slot over
    }
}

std::string_view IdList::at(int row) const
{
    // The row is not checked here, so callers must keep it in range. The view points into m_chars
    // and is valid only until the next assign().
    return std::string_view(m_chars).substr(m_offsets[row], m_offsets[row + 1] - m_offsets[row]);
}

std::optional<int> IdList::row_of(std::string_view id) const
{
    // Without slots the mask would wrap round to the largest value and the loop would read past
    // the table.
    if (m_slots.empty())
        return std::nullopt;
    const std::size_t mask = m_slots.size() - 1;
    // An empty slot proves the id absent, because assign() builds the table in one go and no entry
    // is removed from it singly.
    for (std::size_t slot = hash_id(id) & mask; m_slots[slot] >= 0; slot = (slot + 1) & mask) {
        if (at(m_slots[slot]) == id)
            return m_slots[slot];
    }
    return std::nullopt;
}

std::size_t IdList::memory_bytes() const
{
    return m_chars.capacity() + m_offsets.capacity() * sizeof(std::uint32_t) +
           m_slots.capacity() * sizeof(std::int32_t);
}

// ---------------------------------------------------------------------------------------

MaterialListModel::MaterialListModel(QObject* parent) : QAbstractListModel(parent)
{
    // Cards travel to the delegate inside a QVariant under Qt::UserRole.
    qRegisterMetaType<CardRef>();
}

void MaterialListModel::set_database(core::Database* db)
{
    beginResetModel();
    m_db = db;
    // Cached cards came from the previous catalogue. The ids and the pending updates stay, so the
    // same rows are read again from the new one.
    m_card_order.clear();
    m_card_index.clear();
    endResetModel();
}

void MaterialListModel::set_materials(std::vector<std::string> ids)
{
    beginResetModel();
    m_ids.assign(std::move(ids));
    // Updates belong to the list they were made on: after this, cards show what the catalogue
    // holds, with nothing laid over it.
    m_updates.clear();
    m_card_order.clear();
    m_card_index.clear();
    endResetModel();
}

void MaterialListModel::set_materials(const std::vector<core::MaterialRecord>& records)
{
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) {
        // A record without a text id still takes a row, under an empty id, so that row numbers
        // match positions in records.
        const auto it = record.is_object() ? record.find("id") : record.end();
        ids.push_back(it != record.end() && it->is_string() ? it->get<std::string>() : std::string());
    }
    set_materials(std::move(ids));
}

std::optional<int> MaterialListModel::row_of(const QString& material_id) const
{
    return m_ids.row_of(material_id.toStdString());
}

// Keeps the changed fields in m_updates, where make_card and get_material lay them over the
// catalogue's values. Unknown ids and data that is no JSON object are ignored.
void MaterialListModel::update_material(const QString& material_id, const core::MaterialRecord& data)
{
    const std::string id = material_id.toStdString();
    const auto row = m_ids.row_of(id);
    if (!row || !data.is_object())
        return;
    core::MaterialRecord& update = m_updates[id];
    if (!update.is_object())
        update = core::MaterialRecord::object();
    // Fields merge one by one: an update of notes after one of is_favorite leaves both in force,
    // and a repeated key takes the newer value.
    for (const auto& [key, value] : data.items())
        update[key] = value;
    const auto cached = m_card_index.find(id);
    if (cached != m_card_index.end()) {
        // The list entry goes first, because its iterator is held by the index entry erased next.
        // With the card gone, the next request reads and merges it afresh.
        m_card_order.erase(cached->second);
        m_card_index.erase(cached);
    }
    const QModelIndex changed = index(*row);
    // An empty role list tells views that every role may have changed.
    emit dataChanged(changed, changed, {});
}

// Unlike update_material, this adds no update for a material that has none: its card is dropped
// and read again, so the change shows only if the catalogue already holds it. One signal covers
// the whole batch.
void MaterialListModel::update_materials(const std::vector<std::string>& material_ids,
                                         const core::MaterialRecord& data)
{
    if (!data.is_object())
        return;
    int first = m_ids.size();
    int last = -1;
    for (const std::string& id : material_ids) {
        const auto row = m_ids.row_of(id);
        if (!row)
            continue;
        // An existing update hides the catalogue's values, so it has to take the new ones too or
        // the card would go on showing the old.
        if (const auto update = m_updates.find(id); update != m_updates.end()) {
            for (const auto& [key, value] : data.items())
                update->second[key] = value;
        }
        if (const auto cached = m_card_index.find(id); cached != m_card_index.end()) {
            m_card_order.erase(cached->second);
            m_card_index.erase(cached);
        }
        first = std::min(first, *row);
        last = std::max(last, *row);
    }
    // The signal spans the lowest to the highest row touched: rows 3, 90 and 41 announce 3 to 90.
    // When no id was known, last is still -1 and nothing is sent.
    if (last >= first)
        emit dataChanged(index(first), index(last), {});
}

QString MaterialListModel::id_at(int row) const
{
    if (row < 0 || row >= m_ids.size())
        return {};
    const std::string_view id = m_ids.at(row);
    return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

// Puts a card at the recent end of m_card_order, whose front is the least recently used entry.
// m_card_index holds iterators into that list, so the two must change together. A null card is
// stored as well, which saves asking the catalogue again for an id it does not have.
void MaterialListModel::store_card(const std::string& id, CardRef card) const
{
    const auto it = m_card_index.find(id);
    if (it != m_card_index.end()) {
        it->second->second = std::move(card);
        // Splicing moves the entry without invalidating its iterator, so the index needs no
        // change.
        m_card_order.splice(m_card_order.end(), m_card_order, it->second);
        return;
    }
    m_card_order.emplace_back(id, std::move(card));
    m_card_index.emplace(id, std::prev(m_card_order.end()));
    while (m_card_order.size() > static_cast<std::size_t>(CARD_CACHE)) {
        // The index entry goes first, since its key is read from the list node that pop_front()
        // destroys.
        m_card_index.erase(m_card_order.front().first);
        m_card_order.pop_front();
    }
}

CardRef MaterialListModel::card_at(int row) const
{
    if (row < 0 || row >= m_ids.size())
        return nullptr;
    const std::string id(m_ids.at(row));
    const auto it = m_card_index.find(id);
    if (it != m_card_index.end()) {
        // A hit makes the card the most recent, which keeps the cards being painted from being
        // evicted first.
        m_card_order.splice(m_card_order.end(), m_card_order, it->second);
        return it->second->second;
    }
    return fetch_card(row);
}

// Reads the cards of the page holding `row` that are not cached yet, in one catalogue read.
CardRef MaterialListModel::fetch_card(int row) const
{
    if (m_db == nullptr)
        return nullptr;
    // Pages start at multiples of CARD_PAGE: with a page of 50, row 130 would read rows 100 to
    // 149, or up to the last row. The neighbours are then cached when the view paints them.
    const int first = row - row % CARD_PAGE;
    const int last = std::min(m_ids.size(), first + CARD_PAGE);
    std::vector<std::string> wanted;
    for (int r = first; r < last; ++r) {
        std::string id(m_ids.at(r));
        if (r == row || !m_card_index.count(id))
            wanted.push_back(std::move(id));
    }
    std::vector<core::CardRow> rows;
    try {
        rows = m_db->card_rows(wanted);
    } catch (const std::exception& e) {
        // The catalogue is busy or gone: the cards stay blank until repainted.
        qCWarning(lc, "Cards of rows %d to %d not read: %s", first, last - 1, e.what());
        // Nothing is cached after a failure, so the next request tries the catalogue again.
        return nullptr;
    }
    CardRef result;
    const std::string row_id(m_ids.at(row));
    // Results are matched to the requested ids by position.
    for (std::size_t i = 0; i < wanted.size() && i < rows.size(); ++i) {
        CardRef card = make_card(wanted[i], rows[i]);
        if (wanted[i] == row_id)
            result = card;
        store_card(wanted[i], std::move(card));
    }
    // The asked-for row last, so that it is the most recent entry.
    store_card(row_id, result);
    return result;
}

CardRef MaterialListModel::make_card(const std::string& id, const core::CardRow& row) const
{
    // Updated fields win over the row's. They are merged as a record, so such a card is built by
    // from_record, even from the update alone when the catalogue has no row for the id.
    const auto update = m_updates.find(id);
    if (update != m_updates.end()) {
        core::MaterialRecord record = row.found ? row.to_record() : core::MaterialRecord::object();
        for (const auto& [key, value] : update->second.items())
            record[key] = value;
        return std::make_shared<const MaterialCard>(MaterialCard::from_record(record));
    }
    if (row.found)
        return std::make_shared<const MaterialCard>(MaterialCard::from_row(row));
    return nullptr;
}

// Returns one entry per requested row, in the same order, null where the row is out of range or
// has no readable card. Cards fetched here are not cached and hits are not moved, so a large
// selection does not push the visible cards out of the cache.
std::vector<CardRef> MaterialListModel::cards_at(const std::vector<int>& rows) const
{
    std::vector<CardRef> cards(rows.size());
    std::vector<std::string> wanted;
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0 || rows[i] >= m_ids.size())
            continue;
        std::string id(m_ids.at(rows[i]));
        const auto it = m_card_index.find(id);
        if (it != m_card_index.end()) {
            cards[i] = it->second->second;
        } else {
            wanted.push_back(std::move(id));
            // places leads each fetched card back to its position: for rows 5, 2 and 9 with only 2
            // cached, the ids of 5 and 9 are wanted and places holds 0 and 2.
            places.push_back(i);
        }
    }
    if (wanted.empty() || m_db == nullptr)
        return cards;
    try {
        const std::vector<core::CardRow> fetched = m_db->card_rows(wanted);
        for (std::size_t k = 0; k < wanted.size() && k < fetched.size(); ++k)
            cards[places[k]] = make_card(wanted[k], fetched[k]);
    } catch (const std::exception& e) {
        // Unreadable rows count as rows without a record.
        qCWarning(lc, "Cards of %zu selected rows not read: %s", wanted.size(), e.what());
    }
    return cards;
}

// Finds the id and source of each row at the least cost: from the cached card, from a full card if
// the material has an update, otherwise by reading only the source. Rows without a record are left
// out, so the result can be shorter than rows.
std::vector<std::pair<QString, QString>> MaterialListModel::ids_and_sources_at(const std::vector<int>& rows) const
{
    std::vector<std::pair<QString, QString>> out;
    std::vector<std::string> unread;
    std::vector<int> unread_rows;
    std::vector<CardRef> known(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0 || rows[i] >= m_ids.size())
            continue;
        std::string id(m_ids.at(rows[i]));
        if (const auto it = m_card_index.find(id); it != m_card_index.end()) {
            known[i] = it->second->second;
        } else if (m_updates.count(id)) {
            // An update may have changed the source, so the catalogue's value alone would not do.
            known[i] = cards_at({rows[i]}).front();
        } else {
            unread.push_back(std::move(id));
            // These are positions in rows, not row numbers of the model.
            unread_rows.push_back(static_cast<int>(i));
        }
    }
    std::vector<std::optional<std::string>> sources;
    if (!unread.empty() && m_db != nullptr) {
        try {
            sources = m_db->material_sources(unread);
        } catch (const std::exception& e) {
            qCWarning(lc, "Sources of %zu selected rows not read: %s", unread.size(), e.what());
            sources.clear();  // unreadable rows count as rows without a record
        }
    }
    std::vector<std::optional<QString>> read(rows.size());
    for (std::size_t k = 0; k < unread.size() && k < sources.size(); ++k) {
        if (sources[k])
            read[static_cast<std::size_t>(unread_rows[k])] = QString::fromStdString(*sources[k]);
    }
    // Walking rows once more restores the caller's order, which the split into known and unread
    // rows had lost.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (known[i])
            out.emplace_back(known[i]->id, known[i]->source);
        else if (read[i])
            out.emplace_back(id_at(rows[i]), *read[i]);
    }
    return out;
}

// Reads the full record from the catalogue at each call, past the card cache, and lays the pending
// update over it. If the read fails or finds nothing, the update alone is returned; with neither
// there is no record.
std::optional<core::MaterialRecord> MaterialListModel::get_material(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_ids.size() || m_db == nullptr)
        return std::nullopt;
    const std::string id(m_ids.at(index.row()));
    std::optional<core::MaterialRecord> record;
    try {
        record = m_db->get_material(id);
    } catch (const std::exception& e) {
        qCWarning(lc, "Record of %s not read: %s", id.c_str(), e.what());
        record.reset();
    }
    const auto update = m_updates.find(id);
    if (!record && update == m_updates.end())
        return std::nullopt;
    if (!record)
        record = core::MaterialRecord::object();
    if (update != m_updates.end()) {
        for (const auto& [key, value] : update->second.items())
            (*record)[key] = value;
    }
    return record;
}

int MaterialListModel::rowCount(const QModelIndex&) const
{
    return m_ids.size();
}

QString MaterialListModel::tooltip(const MaterialCard& card) const
{
    QString place = card.category;
    // A sub-category equal to its category is not repeated: "Wood" with "Planks" gives "Wood /
    // Planks", "Wood" with "Wood" just "Wood".
    if (!card.sub_category.isEmpty() && card.sub_category != card.category)
        place += QStringLiteral(" / ") + card.sub_category;
    QString size;
    if (card.is_downloaded) {
        size = QStringLiteral("On disk at ") +
               (card.cached_resolution.isEmpty() ? QStringLiteral("?") : card.cached_resolution) +
               QStringLiteral(", sends at that size");
    } else {
        // The default resolution is asked for at each call, so a changed setting shows in the next
        // tooltip.
        size = QStringLiteral("Downloads at ") + q(core::get_user_config().get_default_resolution());
    }
    return record_fields::cut(card.display.value_or(QString()), record_fields::SHOWN_NAME_CHARS) + QLatin1Char('\n')
           + record_fields::cut(place, 2 * record_fields::SHOWN_NAME_CHARS) + QLatin1Char('\n') + size;
}

QVariant MaterialListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_ids.size())
        return {};
    // Other roles are turned away before card_at, so a view asking for fonts or alignment never
    // causes a catalogue read.
    if (role != Qt::DisplayRole && role != ROLE_THUMB && role != Qt::ToolTipRole && role != Qt::UserRole
        && role != ROLE_THUMB_FAILED)
        return {};
    const CardRef card = card_at(index.row());
    if (!card)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return card->display ? QVariant(*card->display) : QVariant();
    case ROLE_THUMB: {
        // The cast is needed because thumbnail() may store a fitted copy and the signal is not
        // const.
        auto* self = const_cast<MaterialListModel*>(this);
        const auto pixmap = self->thumbnail(card->id);
        // Each request for a missing picture signals again, without naming the material. One
        // marked as failed stays quiet until set_thumbnail clears the mark.
        if (!pixmap && !m_failed.contains(card->id))
            emit self->thumbnail_wanted();
        return pixmap ? QVariant(*pixmap) : QVariant();
    }
    case ROLE_THUMB_FAILED:
        return m_failed.contains(card->id);
    case Qt::ToolTipRole:
        return tooltip(*card);
    default:
        // Qt::UserRole is the only role left here: the delegate gets the shared card itself, not a
        // copy of its fields.
        return QVariant::fromValue(card);
    }
}

// ---------------------------------------------------------------------------------------

bool MaterialListModel::has_thumbnail(const QString& material_id) const
{
    return m_thumbnails.contains(material_id);
}

// Stores a picture at the size it came in and replaces an earlier one. m_thumb_order, m_thumbnails
// and m_thumb_bytes describe the same store and must change together.
void MaterialListModel::set_thumbnail(const QString& material_id, const QPixmap& pixmap, bool notify)
{
    const auto it = m_thumbnails.find(material_id);
    if (it != m_thumbnails.end()) {
        // The old picture's bytes come off before its list entry is erased, since the size is read
        // from that entry.
        m_thumb_bytes -= pixmap_bytes(it.value()->second);
        m_thumb_order.erase(it.value());
        m_thumbnails.erase(it);
    }
    m_thumb_order.emplace_back(material_id, pixmap);
    m_thumbnails.insert(material_id, std::prev(m_thumb_order.end()));
    m_thumb_bytes += pixmap_bytes(pixmap);
    // The fitted copy was made from the previous picture, and a picture that did arrive lifts an
    // earlier failure.
    m_scaled.remove(material_id);
    m_failed.remove(material_id);
    // The newest picture stays even when it alone is over the bound.
    while (m_thumb_bytes > MAX_CACHE_BYTES && m_thumb_order.size() > 1) {
        // The front is the picture stored longest ago; reading one does not renew its place.
        // pop_front() comes last because it destroys the pixmap whose size is still needed.
        const QString evicted = m_thumb_order.front().first;
        m_thumb_bytes -= pixmap_bytes(m_thumb_order.front().second);
        m_thumbnails.remove(evicted);
        m_scaled.remove(evicted);
        m_thumb_order.pop_front();
    }
    // Without notify the views hear nothing, so the caller has to see to the repaint.
    if (!notify)
        return;
    const auto row = m_ids.row_of(material_id.toStdString());
    if (!row)
        return;
    const QModelIndex changed = index(*row);
    emit dataChanged(changed, changed, {ROLE_THUMB});
}

void MaterialListModel::set_thumbnail_failed(const QString& material_id)
{
    // A stored picture outranks a late failure, and a repeated failure sends no second signal.
    if (m_thumbnails.contains(material_id) || m_failed.contains(material_id))
        return;
    m_failed.insert(material_id);
    if (const auto row = m_ids.row_of(material_id.toStdString())) {
        const QModelIndex changed = index(*row);
        emit dataChanged(changed, changed, {ROLE_THUMB_FAILED});
    }
}

// Returns the picture fitted to the current icon size, scaling it on first use and keeping the
// result in m_scaled. That cache is keyed by id alone, so it must be emptied whenever the size
// changes. A stored null pixmap counts as no picture.
std::optional<QPixmap> MaterialListModel::thumbnail(const QString& material_id)
{
    const auto scaled = m_scaled.constFind(material_id);
    if (scaled != m_scaled.cend())
        return scaled.value();
    const auto stored = m_thumbnails.constFind(material_id);
    if (stored == m_thumbnails.cend() || stored.value()->second.isNull())
        return std::nullopt;
    QPixmap pixmap = stored.value()->second;
    // The aspect ratio is kept: 512 × 256 at an icon size of 128 becomes 128 × 64.
    if (pixmap.width() != m_icon_size || pixmap.height() != m_icon_size)
        pixmap = pixmap.scaled(m_icon_size, m_icon_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_scaled.insert(material_id, pixmap);
    return pixmap;
}

// Takes a copy already scaled by the caller, which spares thumbnail() the work. A copy made for
// another icon size, or for a picture no longer stored, is dropped.
void MaterialListModel::set_fitted(const QString& material_id, const QPixmap& fitted, int side)
{
    const auto stored = m_thumbnails.constFind(material_id);
    if (side != m_icon_size || stored == m_thumbnails.cend())
        return;
    const QSize size = stored.value()->second.size();
    // The copy must have the size thumbnail() would give it: for 512 × 256 and a side of 128, that
    // is 128 × 64. A picture that is already side × side needs no copy.
    if (size.scaled(side, side, Qt::KeepAspectRatio) != fitted.size() || size == QSize(side, side))
        return;
    m_scaled.insert(material_id, fitted);
}

void MaterialListModel::clear_thumbnails()
{
    m_thumb_order.clear();
    m_thumbnails.clear();
    // The total has to return to zero with the store, or later calls of set_thumbnail would evict
    // pictures too early.
    m_thumb_bytes = 0;
}

void MaterialListModel::set_icon_size(int size)
{
    if (size == m_icon_size)
        return;
    m_icon_size = size;
    // Copies fitted to the old size are useless now. The stored pictures stay and are fitted again
    // as the cards are painted.
    m_scaled.clear();
    if (m_ids.size() > 0)
        emit dataChanged(index(0), index(m_ids.size() - 1), {ROLE_THUMB});
}

// Estimates the memory of the ids and the cached cards; pictures and pending updates are not
// counted.
std::size_t MaterialListModel::memory_bytes() const
{
    std::size_t bytes = m_ids.memory_bytes();
    for (const auto& [id, card] : m_card_order) {
        bytes += sizeof(std::pair<std::string, CardRef>) + 2 * sizeof(void*) + id.capacity() + 64;
        // A null card, cached for an id without a record, costs only its entry.
        if (card) {
            bytes += sizeof(MaterialCard) + 32;
            for (const QString* text : {&card->id, &card->source, &card->category, &card->sub_category,
                                        &card->preview_url, &card->cached_resolution, &card->notes})
                bytes += static_cast<std::size_t>(text->capacity()) * 2 + 24;
            if (card->display)
                bytes += static_cast<std::size_t>(card->display->capacity()) * 2 + 24;
        }
    }
    return bytes;
}

}  // namespace qor::ui
