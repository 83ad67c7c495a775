/*
 * Runs the Settings message boxes through one helper, which blocks in exec() until the user
 * answers and returns the button pressed.
 */
#include "qor/ui/widgets/message_boxes.h"

#include <QMessageBox>
#include <QStringList>

#include "qor/ui/widgets/log_file.h"

namespace qor::ui::settings {

namespace {

int run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, parent);
    // Qt's default guesses the format, so a text with tags could be rendered as rich text.
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

}  // namespace

void show_warning(QWidget* parent, const QString& title, const QString& text)
{
    run_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok);
}

void show_information(QWidget* parent, const QString& title, const QString& text)
{
    run_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return run_box(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes;
}

QString not_saved_text(const QString& what, const QStringList& files)
{
    // One arg call fills all three places in a single pass, so a file name containing "%3" stays
    // as it is; chained calls would replace it.
    return QStringLiteral("%1 could not be written to:\n%2\n\nCheck the log for details:\n%3")
        .arg(what, files.join(QLatin1Char('\n')), QString::fromStdString(log_file().string()));
}

}  // namespace qor::ui::settings
