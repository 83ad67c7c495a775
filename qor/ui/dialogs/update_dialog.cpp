/*
 * Announces a newer version in a modal dialog built on the stack and discarded when it closes. The
 * notice is read leniently from a JSON record, so a malformed record yields empty strings instead
 * of an exception. The dialog then shows those strings as literal text, leaves out the notes row
 * when there are none, and picks its buttons from the startup flag and the download address. The
 * caller gets no result, so accepting and rejecting look the same to it.
 */
#include "qor/ui/dialogs/update_dialog.h"

#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "qor/core/settings/config.h"

namespace qor::ui {
namespace {

QString text_entry(const nlohmann::ordered_json& record, const char* key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    // The kind is tested before the read because get<std::string>() throws on a number or null:
    // {"latest": 3} therefore reads as empty.
    if (it == record.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

QLabel* wrapped_plain_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // QLabel's default format guesses, and would render text that looks like HTML; plain text is
    // forced so the wording shows literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

UpdateNotice UpdateNotice::from_json(const nlohmann::ordered_json& record)
{
    return {text_entry(record, "latest"), text_entry(record, "release_notes")};
}

void show_update_dialog(QWidget* parent, const UpdateNotice& data, bool startup, const QString& download_page)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Update Available"));
    dialog.setMinimumWidth(420);
    // Clears only the "?" title bar button and keeps the other flags the dialog was given.
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 20, 20, 16);

    // The offered version comes from the update service: escaped, so it shows as written.
    auto* headline = new QLabel(QStringLiteral("<b>QOR %1 is available</b>").arg(data.latest.toHtmlEscaped()),
                                &dialog);
    // Rich text is needed for the bold tags. A version such as "2<3" arrives here as "2&lt;3" and
    // still reads "2<3".
    headline->setTextFormat(Qt::RichText);
    layout->addWidget(headline);

    auto* running = new QLabel(QStringLiteral("You are running: %1").arg(QString::fromLatin1(core::VERSION)),
                               &dialog);
    running->setTextFormat(Qt::PlainText);
    running->setObjectName(QStringLiteral("statusLabel"));
    layout->addWidget(running);

    if (!data.release_notes.isEmpty()) {
        auto* notes = wrapped_plain_label(data.release_notes, &dialog);
        notes->setObjectName(QStringLiteral("releaseNotes"));
        layout->addWidget(notes);
    }

    layout->addWidget(wrapped_plain_label(
        QStringLiteral("Download the installer from the website. It updates this install in place; "
                       "your library, favourites and settings stay as they are."),
        &dialog));

    // The one gap between two buttons is the 8 px spacer alone.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addStretch();
    if (startup) {
        auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), &dialog);
        dismiss->setObjectName(QStringLiteral("secondaryButton"));
        QObject::connect(dismiss, &QPushButton::clicked, &dialog, &QDialog::reject);
        buttons->addWidget(dismiss);
        buttons->addSpacing(8);
    }
    if (!download_page.isEmpty()) {
        auto* download = new QPushButton(QStringLiteral("Download Update"), &dialog);
        download->setProperty("primary", true);
        download->setDefault(true);
        // The dialog can be captured by reference because exec() below keeps this function's frame
        // alive while the button can be clicked. The dialog closes whatever openUrl returns.
        QObject::connect(download, &QPushButton::clicked, &dialog, [&dialog, download_page] {
            QDesktopServices::openUrl(QUrl(download_page));
            dialog.accept();
        });
        buttons->addWidget(download);
    } else {
        auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
        ok->setFixedWidth(80);
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        buttons->addWidget(ok);
    }
    // The row was made without a parent; adding it here hands it to the dialog's layout, which
    // then owns it.
    layout->addLayout(buttons);

    // Blocks in a nested event loop until a button or the window closes the dialog; its child
    // widgets are destroyed on return.
    dialog.exec();
}

}  // namespace qor::ui
