#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QMetaType>
#include <QPixmap>
#include <QSet>
#include <QString>

#include "qor/core/catalogue/database.h"
#include "qor/ui/browser/browser_constants.h"

namespace qor::ui {

// What one card of the grid shows of its material, made once when its catalogue row is read:
// the model hands it out under Qt::UserRole and the card painter reads it at every paint.
struct MaterialCard {
    QString id;
    QString source;
    std::optional<QString> display;  // the display text; none when the record's display_name is null
    QString category;
    QString sub_category;
    QString preview_url;
    QString cached_resolution;  // empty when none
    QString notes;              // empty when none
    bool is_downloaded = false;
    bool is_favorite = false;

    static MaterialCard from_row(const core::CardRow& row);
    static MaterialCard from_record(const core::MaterialRecord& record);
};
using CardRef = std::shared_ptr<const MaterialCard>;

// Material ids in grid order, packed in one buffer, with an index from id to its last row.
class IdList {
public:
    void assign(std::vector<std::string> ids);
    int size() const { return static_cast<int>(m_offsets.empty() ? 0 : m_offsets.size() - 1); }
    std::string_view at(int row) const;
    std::optional<int> row_of(std::string_view id) const;
    // Bytes held, for the memory figures.
    std::size_t memory_bytes() const;

private:
    std::string m_chars;
    std::vector<std::uint32_t> m_offsets;
    std::vector<std::int32_t> m_slots;  // open addressing over rows; -1 empty
};

// The flat model behind the material grid. Its rows are the catalogue's ordered ids of the
// latest query; each card's fields are read from the catalogue a page of rows at a time when a
// row is first painted and kept in a bounded cache. Besides the rows it keeps the grid's
// thumbnails: a recency-ordered store of pixmaps keyed by material id, bounded in bytes, their
// versions fitted to the icon size, made when a card first asks, and the ids whose thumbnail
// could not be had. GUI thread only.
class MaterialListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit MaterialListModel(QObject* parent = nullptr);

    // The catalogue the card rows and full records are read from (absent: no row has a card).
    void set_database(core::Database* db);
    core::Database* database() const { return m_db; }

    // A full reset onto the given ids, in grid order. Card rows and field updates of the
    // previous rows are dropped; the thumbnail stores and the icon size stay.
    void set_materials(std::vector<std::string> ids);
    // A reset onto the given records' ids (tests and tools that hold records).
    void set_materials(const std::vector<core::MaterialRecord>& records);

    // The last row holding that id; none when no row does.
    std::optional<int> row_of(const QString& material_id) const;
    // Writes every key of data into the row's card (other keys keep their values) and repaints
    // the card; an id without a row is ignored.
    void update_material(const QString& material_id, const core::MaterialRecord& data);
    // The same for many ids whose catalogue rows already hold data's values: their cards are
    // read again from the catalogue, with data written into any field updates given before, and
    // repaint with one change notice spanning their rows.
    void update_materials(const std::vector<std::string>& material_ids, const core::MaterialRecord& data);
    // The id and source of each given row that has a card, in the order given: cached cards as
    // they are, the others read in one catalogue call that reads no other field.
    std::vector<std::pair<QString, QString>> ids_and_sources_at(const std::vector<int>& rows) const;

    bool has_thumbnail(const QString& material_id) const;
    void set_thumbnail(const QString& material_id, const QPixmap& pixmap, bool notify = true);
    // Marks a card whose thumbnail could not be had, until a picture is set for it; the card
    // painter shows it as such (ROLE_THUMB_FAILED).
    void set_thumbnail_failed(const QString& material_id);
    bool thumbnail_failed(const QString& material_id) const { return m_failed.contains(material_id); }
    // The stored picture fitted inside icon_size × icon_size, made once per id and size.
    std::optional<QPixmap> thumbnail(const QString& material_id);
    // Takes a version of the stored picture fitted elsewhere (off the GUI thread), when it was
    // made for the current icon size and has the size fitting the stored picture gives.
    void set_fitted(const QString& material_id, const QPixmap& fitted, int side);
    // Empties the store of full pictures; the fitted versions stay until replaced.
    void clear_thumbnails();
    int thumbnail_count() const { return static_cast<int>(m_thumb_order.size()); }
    std::int64_t thumbnail_bytes() const { return m_thumb_bytes; }

    // The full catalogue record of a valid row (with updates applied); none otherwise.
    std::optional<core::MaterialRecord> get_material(const QModelIndex& index) const;
    // The id of a row (row < rowCount), and its card (none when the catalogue has no such row).
    QString id_at(int row) const;
    CardRef card_at(int row) const;
    // The cards of many rows (a multi-selection), those not cached read in one catalogue call;
    // the cache is left as it was.
    std::vector<CardRef> cards_at(const std::vector<int>& rows) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void set_icon_size(int size);
    int icon_size() const { return m_icon_size; }

    // Bytes held for the rows and the card cache (pictures not counted).
    std::size_t memory_bytes() const;

    static constexpr std::int64_t MAX_CACHE_BYTES = MAX_THUMB_CACHE_BYTES;
    // Card rows are read in aligned pages of this many rows; this many cards are kept.
    static constexpr int CARD_PAGE = 64;
    static constexpr int CARD_CACHE = 1024;

signals:
    // A card's picture was asked for (to paint it) that the store does not hold and that has
    // not failed: it left the store while others arrived, or has not come yet.
    void thumbnail_wanted();

private:
    CardRef fetch_card(int row) const;
    CardRef make_card(const std::string& id, const core::CardRow& row) const;
    void store_card(const std::string& id, CardRef card) const;
    QString tooltip(const MaterialCard& card) const;

    core::Database* m_db = nullptr;
    IdList m_ids;
    // Field updates given since the last reset, laid over the catalogue's rows.
    std::unordered_map<std::string, core::MaterialRecord> m_updates;

    // Card cache, least recently used first.
    mutable std::list<std::pair<std::string, CardRef>> m_card_order;
    mutable std::unordered_map<std::string, std::list<std::pair<std::string, CardRef>>::iterator> m_card_index;

    // Thumbnail store, least recently stored first, and the fitted versions.
    std::list<std::pair<QString, QPixmap>> m_thumb_order;
    QHash<QString, std::list<std::pair<QString, QPixmap>>::iterator> m_thumbnails;
    QHash<QString, QPixmap> m_scaled;
    std::int64_t m_thumb_bytes = 0;
    QSet<QString> m_failed;
    int m_icon_size = THUMB_INITIAL_DISPLAY;
};

}  // namespace qor::ui

Q_DECLARE_METATYPE(qor::ui::CardRef)
