// The grid's right-click menus, collections made from them, the collections manager and custom
// thumbnails.
#include <QAction>
#include <QBuffer>
#include <QFileDialog>
#include <QInputDialog>
#include <QListView>
#include <QMenu>
#include <QPainter>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/library/thumbnail_folder.h"
#include "qor/core/settings/safety.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/dialogs/collections_dialog.h"
#include "qor/ui/widgets/file_utils.h"
#include "qor/ui/widgets/message_boxes.h"
#include "qor/ui/widgets/preview_decoder.h"

QOR_LOGGER("qor.ui.browser_panel")

namespace fs = std::filesystem;

namespace qor::ui {
namespace {

// The opener lives in a function-local static, built on first use and returned by reference, so
// the setter and the hook in default_hooks share one object whatever order they run in.
std::function<void(core::Database&, QWidget*)>& default_collections_dialog()
{
    // The built-in opener is modal: exec returns only when the dialog closes, so a caller can
    // refresh its collections straight afterwards.
    static std::function<void(core::Database&, QWidget*)> open = [](core::Database& db, QWidget* parent) {
        CollectionsDialog dialog(db, parent);
        dialog.exec();
    };
    return open;
}

// Menu text shows "&" as itself, never as a mnemonic marker.
QString menu_text(const std::string& name)
{
    // "Rock & Moss" becomes "Rock && Moss", which Qt draws with a single ampersand.
    return QString::fromStdString(name).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

std::vector<std::string> std_ids(const QStringList& ids)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(ids.size()));
    for (const QString& id : ids)
        out.push_back(id.toStdString());
    return out;
}

// These words sit first in the data list of a card menu's collection entry and tell show_card_menu
// whether to add to an existing collection or make a new one.
const QString ACTION_ADD = QStringLiteral("add");
const QString ACTION_NEW = QStringLiteral("new");

}  // namespace

// Takes effect for panels that already have their hooks too, since the default hook looks the
// function up at each call. An empty function leaves the manager unopened.
void BrowserPanel::set_default_collections_dialog(std::function<void(core::Database& db, QWidget* parent)> open)
{
    default_collections_dialog() = std::move(open);
}

// Blocking dialogs and menus are reached through these functions, so the rest of the panel depends
// only on their results and not on how the user is asked.
BrowserPanel::Hooks BrowserPanel::default_hooks()
{
    Hooks hooks;
    // Cancel gives nullopt, while OK on an empty field gives an empty string; the caller has to
    // test for both.
    hooks.get_text = [](QWidget* parent, const QString& title, const QString& label) -> std::optional<QString> {
        bool ok = false;
        const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
        return ok ? std::optional<QString>(text) : std::nullopt;
    };
    hooks.get_open_file_name = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, dir, filter);
    };
    hooks.open_collections_dialog = [](core::Database& db, QWidget* parent) {
        if (default_collections_dialog())
            default_collections_dialog()(db, parent);
    };
    // QMenu::exec returns the chosen action, or null when the menu is dismissed.
    hooks.exec_menu = [](QMenu& menu, const QPoint& global_pos) { return menu.exec(global_pos); };
    return hooks;
}

// Item views report positions in viewport coordinates, the same ones indexAt takes; a popup needs
// them in screen coordinates.
QPoint BrowserPanel::menu_position(const QPoint& pos) const
{
    return m_list_view->viewport()->mapToGlobal(pos);
}

// Chooses the menu by what was clicked. With rows 2, 5 and 9 selected, a click on row 5 opens the
// batch menu for all three, while a click on row 7 opens the card menu for row 7 alone. A click on
// empty space, or on a card without an id, opens nothing.
void BrowserPanel::open_context_menu(const QPoint& pos)
{
    const QModelIndex clicked = m_list_view->indexAt(pos);
    if (!clicked.isValid())
        return;
    const CardRef card = m_model->card_at(clicked.row());
    if (!card || card->id.isEmpty())
        return;

    const QModelIndexList selected = m_list_view->selectionModel()->selectedIndexes();
    if (selected.size() > 1 && selected.contains(clicked)) {
        std::vector<int> rows;
        rows.reserve(static_cast<std::size_t>(selected.size()));
        for (const QModelIndex& index : selected)
            rows.push_back(index.row());
        // The batch menu needs no more of a card than its id and source.
        const std::vector<std::pair<QString, QString>> selection = m_model->ids_and_sources_at(rows);
        // The model's answer is counted again, because the batch menu is meant for two materials
        // or more; with fewer, the clicked card gets its own menu.
        if (selection.size() > 1) {
            show_batch_menu(selection, pos);
            return;
        }
    }
    show_card_menu(card, pos);
}

// Builds the submenu both menus share and leaves it to the caller's tag function to make each
// entry recognisable. The row pointer is null for the New Collection entry; otherwise it points
// into the collections argument, so a tag function should copy what it needs.
void BrowserPanel::add_collection_menu(QMenu& menu, const std::vector<core::CollectionRow>& collections,
                                       const std::function<void(QAction*, const core::CollectionRow*)>& tag)
{
    QMenu* submenu = menu.addMenu(QStringLiteral("Add to Collection"));
    for (const core::CollectionRow& collection : collections)
        tag(submenu->addAction(menu_text(collection.name)), &collection);
    if (!collections.empty())
        submenu->addSeparator();
    tag(submenu->addAction(QStringLiteral("New Collection\u2026")), nullptr);
}

// Everything the labels depend on is gathered first, then the menu runs, then the choice is
// matched by action pointer. Entries from the collection submenu match none of the named actions
// and are told apart by their data in the last branch.
void BrowserPanel::show_card_menu(const CardRef& card, const QPoint& pos)
{
    const QString id = card->id;
    const std::string thumb_name = id.toStdString() + ".jpg";
    std::error_code ec;
    // The loader's cache is asked first, and the disk only when it has nothing. The id becomes
    // part of a path, so is_safe_id must pass before the file is looked up. With the error_code
    // overload a failed lookup counts as no thumbnail instead of throwing.
    const bool has_thumbnail =
        m_thumb_loader->get_cached(id).has_value() ||
        (core::is_safe_id(id.toStdString()) && fs::exists(get_thumb_cache_dir() / thumb_name, ec));

    std::vector<core::CollectionRow> collections;
    // Without a database the menu still opens, just without its collection entries. A failed read,
    // by contrast, opens no menu.
    if (m_db != nullptr) {
        try {
            collections = m_db->get_collections();
        } catch (const std::exception& e) {
            qCWarning(lc, "Cannot read the collections for the card menu: %s", e.what());
            return;
        }
    }

    QMenu menu(this);
    QAction* thumbnail_action =
        menu.addAction(has_thumbnail ? QStringLiteral("Replace Thumbnail\u2026") : QStringLiteral("Set Thumbnail\u2026"));
    QAction* note_action =
        menu.addAction(card->notes.isEmpty() ? QStringLiteral("Add Note\u2026") : QStringLiteral("Edit Note\u2026"));
    QAction* reveal_action = card->is_downloaded ? menu.addAction(reveal_label()) : nullptr;
    QAction* manage_action = nullptr;
    if (m_db != nullptr) {
        menu.addSeparator();
        // Each entry carries a list of three: the word, the collection id and the material id. A
        // new collection has no id yet, so an empty QVariant holds its place and the material id
        // stays at index 2 in both forms.
        add_collection_menu(menu, collections, [&id](QAction* action, const core::CollectionRow* collection) {
            action->setData(collection != nullptr
                                ? QVariantList{ACTION_ADD, QString::fromStdString(collection->id), id}
                                : QVariantList{ACTION_NEW, QVariant(), id});
        });
        manage_action = menu.addAction(QStringLiteral("Manage Collections\u2026"));
    }

    // The actions belong to the menu on this stack frame, so the returned pointer stays good until
    // the function ends.
    QAction* chosen = m_hooks.exec_menu(menu, menu_position(pos));
    if (chosen == nullptr)
        return;
    if (chosen == thumbnail_action) {
        pick_and_set_thumbnail(id);
    } else if (chosen == note_action) {
        emit note_edit_requested(id);
    } else if (reveal_action != nullptr && chosen == reveal_action) {
        emit reveal_requested(id);
    } else if (manage_action != nullptr && chosen == manage_action) {
        open_collections_manager();
    } else {
        const QVariantList data = chosen->data().toList();
        // An action without data yields an empty list, so only tagged entries get past this test.
        // Such entries are made only when m_db is set, which is why it is used below without
        // another check.
        if (data.size() != 3)
            return;
        if (data[0].toString() == ACTION_ADD) {
            try {
                m_db->add_to_collection(data[1].toString().toStdString(), data[2].toString().toStdString());
            } catch (const std::exception& e) {
                qCWarning(lc, "Failed to add %s to a collection: %s", qUtf8Printable(data[2].toString()), e.what());
                // Leaving here skips collection_changed, as nothing was reported as added.
                return;
            }
            emit collection_changed();
        } else if (data[0].toString() == ACTION_NEW) {
            create_collection_and_add(data[2].toString());
        }
    }
}

// Works on ids and sources alone. Three materials with ids, two of them with source "local", give
// the header "3 materials selected" and the entry "Delete 2 imported material(s)…"; with none from
// "local" the delete entry is left out. Favourites and deletion are only requested by signal,
// whereas collections are changed here.
void BrowserPanel::show_batch_menu(const std::vector<std::pair<QString, QString>>& selection, const QPoint& pos)
{
    QStringList ids;
    QStringList deletable;
    for (const auto& [id, source] : selection) {
        if (!id.isEmpty())
            ids.push_back(id);
        if (source == QLatin1String("local"))
            deletable.push_back(id);
    }

    std::vector<core::CollectionRow> collections;
    if (m_db != nullptr) {
        try {
            collections = m_db->get_collections();
        } catch (const std::exception& e) {
            qCWarning(lc, "Cannot read the collections for the selection menu: %s", e.what());
            return;
        }
    }

    QMenu menu(this);
    QAction* header = menu.addAction(QString::number(ids.size()) + QStringLiteral(" materials selected"));
    // The header is an action only to show the count; disabled, it cannot be chosen.
    header->setEnabled(false);
    menu.addSeparator();
    QAction* add_favorites = menu.addAction(QStringLiteral("Add to Favourites"));
    QAction* remove_favorites = menu.addAction(QStringLiteral("Remove from Favourites"));
    // Here the entries are recognised by pointer, not by action data: each existing collection's
    // action maps to a copy of its id, and the New Collection action is remembered separately.
    std::map<QAction*, std::string> collection_of;
    QAction* new_collection = nullptr;
    if (m_db != nullptr) {
        menu.addSeparator();
        add_collection_menu(menu, collections, [&](QAction* action, const core::CollectionRow* collection) {
            if (collection != nullptr)
                collection_of[action] = collection->id;
            else
                new_collection = action;
        });
    }
    QAction* delete_action = nullptr;
    if (!deletable.isEmpty()) {
        menu.addSeparator();
        delete_action = menu.addAction(QStringLiteral("Delete ") + QString::number(deletable.size()) +
                                       QStringLiteral(" imported material(s)\u2026"));
    }

    QAction* chosen = m_hooks.exec_menu(menu, menu_position(pos));
    if (chosen == nullptr)
        return;
    if (chosen == add_favorites) {
        emit batch_favorite_requested(ids, true);
    } else if (chosen == remove_favorites) {
        // Without a database the map stays empty, so reaching this branch means m_db is set.
        emit batch_favorite_requested(ids, false);
    } else if (const auto it = collection_of.find(chosen); it != collection_of.end()) {
        // A material deleted meanwhile is passed over; the others are still added.
        try {
            m_db->add_all_to_collection(it->second, std_ids(ids));
        } catch (const std::exception& e) {
            qCWarning(lc, "Failed to add %d materials to a collection: %s", static_cast<int>(ids.size()), e.what());
        }
        emit collection_changed();
    } else if (new_collection != nullptr && chosen == new_collection) {
        create_collection_and_add_many(ids);
    } else if (delete_action != nullptr && chosen == delete_action) {
        emit batch_delete_requested(deletable);
    }
}

void BrowserPanel::create_collection_and_add(const QString& material_id)
{
    create_collection_and_add_many({material_id});
}

// Asks for a name, creates the collection and puts the materials in it. Cancelling, or a name with
// nothing left after stripping, ends quietly without a message. Signals go out only when both
// database calls succeed.
void BrowserPanel::create_collection_and_add_many(const QStringList& material_ids)
{
    if (m_db == nullptr)
        return;
    const std::optional<QString> typed =
        m_hooks.get_text(this, QStringLiteral("New Collection"), QStringLiteral("Collection name:"));
    if (!typed)
        return;
    const std::string name = core::pytext::strip(typed->toStdString());
    if (name.empty())
        return;
    // The id returned by create_collection is needed for the second call, so the order is fixed,
    // and an exception from either call ends in the same warning.
    try {
        const std::string collection_id = m_db->create_collection(name);
        m_db->add_all_to_collection(collection_id, std_ids(material_ids), true);
    } catch (const std::exception& e) {
        qCWarning(lc, "Failed to create collection '%s': %s", qUtf8Printable(*typed), e.what());
        settings::show_warning(this, QStringLiteral("Error"),
                               QStringLiteral("Could not create collection:\n") + collection_error_text(e, name));
        return;
    }
    emit collection_changed();
}

// With a database present, collection_changed goes out even after the dialog threw, since
// collections may have been altered before it failed.
void BrowserPanel::open_collections_manager()
{
    if (m_db == nullptr)
        return;
    if (m_hooks.open_collections_dialog) {
        try {
            m_hooks.open_collections_dialog(*m_db, this);
        } catch (const std::exception& e) {
            qCWarning(lc, "The collections manager failed: %s", e.what());
        }
    }
    emit collection_changed();
}

// Stores the picture the user chose as the material's thumbnail; false when it could not be.
// The catalogue records it as the user's before it goes into the thumbnail folder (and the
// record is put back when it does not get there), so that clearing the cache keeps it at any
// moment.
bool BrowserPanel::store_chosen_thumbnail(const QString& material_id, const QImage& picture)
{
    const std::string id = material_id.toStdString();
    const fs::path folder = get_thumb_cache_dir();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoding goes to memory first, so a picture that cannot be encoded leaves both the catalogue
    // and the folder untouched.
    if (!picture.save(&buffer, "JPEG", 90)) {
        qCWarning(lc, "Failed to save the custom thumbnail for %s: JPEG encoding failed", id.c_str());
        return false;
    }
    // Nullopt means the catalogue was not consulted, so there is nothing to put back. An empty
    // string means it held no path before, and that emptiness is itself restored on failure.
    std::optional<std::string> recorded;  // the catalogue's thumbnail path before this one
    if (m_db != nullptr) {
        try {
            const auto record = m_db->get_material(id);
            const core::Json path = record ? record->value("local_thumb_path", core::Json()) : core::Json();
            recorded = path.is_string() ? path.get<std::string>() : std::string();
            // The recorded path is the id plus ".jpg" in the cache folder, the same file
            // show_card_menu looks for. If recording fails, the function returns before writing
            // any file.
            m_db->set_local_thumb_path(id, (folder / (id + ".jpg")).string());
        } catch (const std::exception& e) {
            qCWarning(lc, "Cannot mark the thumbnail of %s as chosen: %s", id.c_str(), e.what());
            return false;
        }
    }
    try {
        core::write_own_thumbnail(folder, id, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        return true;
    } catch (const std::exception& e) {
        qCWarning(lc, "Failed to save the custom thumbnail for %s: %s", id.c_str(), e.what());
    }
    // Reached only when the write threw. A failure to restore is logged and nothing more; the
    // result is false either way.
    if (recorded) {
        try {
            m_db->set_local_thumb_path(id, *recorded);
        } catch (const std::exception& e) {
            qCWarning(lc, "Cannot put back the thumbnail record of %s: %s", id.c_str(), e.what());
        }
    }
    return false;
}

// Runs from choosing a file to storing a square picture. The id is checked before the dialog
// opens, because it will name a file on disk and the user should not pick a picture that cannot be
// stored.
void BrowserPanel::pick_and_set_thumbnail(const QString& material_id)
{
    if (!core::is_safe_id(material_id.toStdString())) {
        qCWarning(lc, "Cannot set a thumbnail for the unsafe material id %s", qUtf8Printable(material_id));
        return;
    }
    const QString path = m_hooks.get_open_file_name(this, QStringLiteral("Select Thumbnail Image"), QString(),
                                                    QStringLiteral("Images (*.jpg *.jpeg *.png *.tif *.tiff *.bmp *.webp)"));
    if (path.isEmpty())
        return;
    // Read no larger than the canvas, whatever size the file declares.
    const PreviewImage picked = decode_preview_file(path, QSize(THUMB_STORE_SIZE, THUMB_STORE_SIZE));
    if (!picked.ok()) {
        qCWarning(lc, "Could not load image: %s", qUtf8Printable(path));
        QString reason = picked.reason;
        reason[0] = reason[0].toUpper();
        settings::show_warning(this, QStringLiteral("Thumbnail Not Changed"),
                               QStringLiteral("Could not load image:\n") + path + QStringLiteral("\n\n") + reason
                                   + QLatin1Char('.'));
        return;
    }
    // The picture is fitted into the square with its proportions kept, and small ones are
    // enlarged. One twice as wide as tall fills the full width and half the height, so it is drawn
    // a quarter of the way down.
    const QImage scaled =
        picked.image.scaled(THUMB_STORE_SIZE, THUMB_STORE_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage canvas(THUMB_STORE_SIZE, THUMB_STORE_SIZE, QImage::Format_RGB888);
    // A new QImage holds uninitialised pixels; filling it gives the bars beside or above the
    // picture a plain dark grey.
    canvas.fill(QColor(40, 40, 40));
    {
        // The inner block destroys the painter, and so finishes the drawing, before the canvas is
        // encoded and handed on.
        QPainter painter(&canvas);
        painter.drawImage((THUMB_STORE_SIZE - scaled.width()) / 2, (THUMB_STORE_SIZE - scaled.height()) / 2, scaled);
    }

    const bool saved = store_chosen_thumbnail(material_id, canvas);
    emit m_thumb_loader->thumbnail_ready(material_id, canvas);
    if (saved)
        qCInfo(lc, "Custom thumbnail set for %s", qUtf8Printable(material_id));
}

}  // namespace qor::ui
