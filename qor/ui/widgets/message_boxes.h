#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The Settings dialogs' standard message boxes: modal, one OK button (Yes and No for a
// question), their text shown as plain text so that paths and server texts appear as they are.
namespace qor::ui::settings {

void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_information(QWidget* parent, const QString& title, const QString& text);
// True only for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

// The text of the "Settings Not Saved" warning: which files could not be written, and where
// the log tells why.
QString not_saved_text(const QString& what, const QStringList& files);

}  // namespace qor::ui::settings
