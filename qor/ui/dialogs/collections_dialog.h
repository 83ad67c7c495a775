#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "qor/core/catalogue/database.h"

class QListWidget;
class QPushButton;

namespace qor::ui {

// Why a collection could not be created or renamed, in words for the user: a name that another
// collection has already is said as such; any other failure gives its own text.
QString collection_error_text(const std::exception& error, const std::string& name);

// The modal "Manage Collections" window: lists every collection with its member count and
// creates, renames and deletes collections in the catalogue at once. Memberships change only in
// that a deleted collection takes its own with it. The caller re-reads the collections after it
// closes. Names are shown as plain text everywhere, message boxes included.
class CollectionsDialog : public QDialog {
    Q_OBJECT

public:
    explicit CollectionsDialog(core::Database& db, QWidget* parent = nullptr);

    QListWidget* list() const { return m_list; }
    QPushButton* new_button() const { return m_new_btn; }
    QPushButton* rename_button() const { return m_rename_btn; }
    QPushButton* delete_button() const { return m_delete_btn; }

    // The text of a list row: "<name>  (<n> material[s])".
    static QString row_text(const core::CollectionRow& collection);

private:
    void build_ui();
    void load_collections();
    // Whether the user picked a row: the current row, selected. Focus alone makes a row current
    // without selecting it, and that row is not the one a rename or delete should touch.
    bool has_pick() const;
    void update_buttons();
    std::optional<std::string> selected_id() const;
    QString selected_name() const;
    void create_collection();
    void rename_collection();
    void delete_collection();
    // Asks for a name; none when the box was cancelled.
    std::optional<QString> ask_name(const QString& title, const QString& label, const QString& text);
    void show_error(const QString& what, const std::exception& error, const std::string& name);

    core::Database& m_db;
    QListWidget* m_list = nullptr;
    QPushButton* m_new_btn = nullptr;
    QPushButton* m_rename_btn = nullptr;
    QPushButton* m_delete_btn = nullptr;
};

}  // namespace qor::ui
