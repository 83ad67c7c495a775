/*
 * Lists the collections and edits them through small modal boxes. Each row carries its
 * collection's id as item data, while the bare name is cut back out of the row's text. A rename or
 * delete takes both from the picked row, asks the user, writes to the database and then rebuilds
 * the whole list, which drops the pick. A failed write is logged and shown in a box, and the
 * window stays open.
 */
#include "qor/ui/dialogs/collections_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <sqlite3.h>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"

QOR_LOGGER("qor.ui.collections_dialog")

namespace qor::ui {

namespace {

// row_text writes this and selected_name searches for it, so both must use the same text.
const QString ROW_SEPARATOR = QStringLiteral("  (");

}  // namespace

QString CollectionsDialog::row_text(const core::CollectionRow& collection)
{
    return QString::fromStdString(collection.name) + ROW_SEPARATOR + QString::number(collection.member_count)
        + QStringLiteral(" material") + (collection.member_count == 1 ? QString() : QStringLiteral("s"))
        + QStringLiteral(")");
}

// The database is held by reference and must outlive the dialog. A failed first read is only
// logged, so the window still opens.
CollectionsDialog::CollectionsDialog(core::Database& db, QWidget* parent) : QDialog(parent), m_db(db)
{
    setWindowTitle(QStringLiteral("Manage Collections"));
    setMinimumSize(380, 320);
    build_ui();
    try {
        load_collections();
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not read the collections: %s", e.what());
    }
}

void CollectionsDialog::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Collections:")));
    m_list = new QListWidget;
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // has_pick depends on the current row and on the selection, and either can change without the
    // other, so both signals are needed. update_buttons uses buttons that are created further
    // down; the list is still empty here, so no row can change before they exist.
    connect(m_list, &QListWidget::currentRowChanged, this, &CollectionsDialog::update_buttons);
    connect(m_list, &QListWidget::itemSelectionChanged, this, &CollectionsDialog::update_buttons);
    layout->addWidget(m_list);

    auto* row = new QHBoxLayout;
    m_new_btn = new QPushButton(QStringLiteral("New…"));
    m_rename_btn = new QPushButton(QStringLiteral("Rename…"));
    m_delete_btn = new QPushButton(QStringLiteral("Delete"));
    connect(m_new_btn, &QPushButton::clicked, this, &CollectionsDialog::create_collection);
    connect(m_rename_btn, &QPushButton::clicked, this, &CollectionsDialog::rename_collection);
    connect(m_delete_btn, &QPushButton::clicked, this, &CollectionsDialog::delete_collection);
    row->addWidget(m_new_btn);
    row->addWidget(m_rename_btn);
    row->addWidget(m_delete_btn);
    row->addStretch();
    layout->addLayout(row);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so the box emits rejected; it is tied to accept, and
    // closing this way ends the dialog as accepted.
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::accept);
    layout->addWidget(box);
}

void CollectionsDialog::load_collections()
{
    m_list->clear();
    for (const core::CollectionRow& collection : m_db.get_collections()) {
        auto* item = new QListWidgetItem(row_text(collection));
        item->setData(Qt::UserRole, QString::fromStdString(collection.id));
        m_list->addItem(item);
    }
    // Nothing is picked after a reload. The buttons are updated by hand because no signal comes
    // when the current row is already -1.
    m_list->setCurrentRow(-1);
    update_buttons();
}

bool CollectionsDialog::has_pick() const
{
    const QListWidgetItem* item = m_list->currentItem();
    return m_list->currentRow() >= 0 && item != nullptr && item->isSelected();
}

void CollectionsDialog::update_buttons()
{
    const bool picked = has_pick();
    m_rename_btn->setEnabled(picked);
    m_delete_btn->setEnabled(picked);
}

// The id comes from the item's data, not from its text, so a name of any form cannot lead to the
// wrong collection.
std::optional<std::string> CollectionsDialog::selected_id() const
{
    if (!has_pick())
        return std::nullopt;
    return m_list->currentItem()->data(Qt::UserRole).toString().toStdString();
}

QString CollectionsDialog::selected_name() const
{
    const QListWidgetItem* item = m_list->currentItem();
    if (item == nullptr)
        return {};
    const QString text = item->text();
    // The last separator is the one row_text added; earlier ones belong to the name. "Wood  (old)
    // (3 materials)" gives "Wood  (old)".
    const qsizetype cut = text.lastIndexOf(ROW_SEPARATOR);
    return cut < 0 ? text : text.left(cut);
}

// The text comes back as typed, without trimming. An accepted empty box gives an empty text, which
// differs from the none of a cancelled one; the callers strip the answer and stop on an empty
// name.
std::optional<QString> CollectionsDialog::ask_name(const QString& title, const QString& label, const QString& text)
{
    QInputDialog box(this);
    box.setWindowTitle(title);
    box.setLabelText(label);
    box.setTextValue(text);
    box.setInputMode(QInputDialog::TextInput);
    if (box.exec() != QDialog::Accepted)
        return std::nullopt;
    return box.textValue();
}

QString collection_error_text(const std::exception& error, const std::string& name)
{
    const auto* integrity = dynamic_cast<const core::IntegrityError*>(&error);
    // This is SQLite's extended result code, which singles out a uniqueness conflict. Other broken
    // constraints fall through to the error's own text.
    if (integrity != nullptr && integrity->code() == SQLITE_CONSTRAINT_UNIQUE)
        return QStringLiteral("A collection named \"") + QString::fromStdString(name)
            + QStringLiteral("\" already exists.");
    return QString::fromUtf8(error.what());
}

void CollectionsDialog::show_error(const QString& what, const std::exception& error, const std::string& name)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Error"), what + QStringLiteral("\n") + collection_error_text(error, name),
                    QMessageBox::Ok, this);
    // Without this the box would guess the format, and a name that looks like markup would be
    // rendered instead of shown as typed.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void CollectionsDialog::create_collection()
{
    const std::optional<QString> answer = ask_name(QStringLiteral("New Collection"), QStringLiteral("Collection name:"), {});
    if (!answer)
        return;
    // Stripping comes before the empty test, so a name of blanks alone creates nothing, just like
    // a cancelled box.
    const std::string name = core::pytext::strip(answer->toStdString());
    if (name.empty())
        return;
    try {
        m_db.create_collection(name);
        load_collections();
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not create collection: %s", e.what());
        show_error(QStringLiteral("Could not create collection:"), e, name);
    }
}

void CollectionsDialog::rename_collection()
{
    // The id is copied before the input box runs its own event loop, so the rename goes to the row
    // that was picked when the command began.
    const std::optional<std::string> id = selected_id();
    if (!id || id->empty())
        return;
    const QString current = selected_name();
    const std::optional<QString> answer = ask_name(QStringLiteral("Rename Collection"), QStringLiteral("New name:"), current);
    if (!answer)
        return;
    const std::string name = core::pytext::strip(answer->toStdString());
    // A name that is unchanged after stripping ends here, without a write or a reload.
    if (name.empty() || name == current.toStdString())
        return;
    try {
        m_db.rename_collection(*id, name);
        load_collections();
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not rename collection: %s", e.what());
        show_error(QStringLiteral("Could not rename collection:"), e, name);
    }
}

void CollectionsDialog::delete_collection()
{
    const std::optional<std::string> id = selected_id();
    if (!id || id->empty())
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Delete Collection"),
                    QStringLiteral("Delete collection \"") + selected_name()
                        + QStringLiteral("\"?\n\nMaterials will not be deleted."),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    // Only an explicit Yes deletes; closing the box in another way counts as No.
    if (box.exec() != QMessageBox::Yes)
        return;
    try {
        m_db.delete_collection(*id);
        load_collections();
    } catch (const std::exception& e) {
        qCWarning(lc, "Could not delete collection: %s", e.what());
        // No name is passed, since a delete introduces none that could clash with another
        // collection.
        show_error(QStringLiteral("Could not delete collection:"), e, {});
    }
}

}  // namespace qor::ui
