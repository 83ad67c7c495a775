/*
 * Edits a material's note under a limit counted in code points, while QString and the text cursor
 * count UTF-16 units. The helpers convert between the two and step over surrogate pairs whole, so
 * a cut never splits one. Each edit passes through on_text_changed, which trims the editor and
 * refreshes the counter. get_note cleans the text afterwards, so a control character counts while
 * typing but is missing from the result.
 */
#include "qor/ui/dialogs/note_dialog.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

#include "qor/ui/theme/styles.h"

namespace qor::ui {

namespace {

// Length in UTF-16 units of the code point that starts at i.
qsizetype unit_length(const QString& text, qsizetype i)
{
    // i must be below the text's size. The bound is tested before i + 1 is read, so a high
    // surrogate at the very end counts as one unit.
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

// The UTF-16 index at which code point n starts (the text's size when it has fewer).
qsizetype index_of_code_point(const QString& text, int n)
{
    // For "a", an emoji and "b", which start at units 0, 1 and 3, n = 2 gives 3.
    qsizetype i = 0;
    for (int k = 0; k < n && i < text.size(); ++k)
        i += unit_length(text, i);
    return i;
}

// The number of code points that start before UTF-16 index end.
int code_points_before(const QString& text, qsizetype end)
{
    int n = 0;
    // A pair that end falls inside is counted, since it starts before end: in "a", emoji, "b", end
    // = 2 gives 2.
    for (qsizetype i = 0; i < end && i < text.size(); i += unit_length(text, i))
        ++n;
    return n;
}

}  // namespace

int code_point_count(const QString& text)
{
    return code_points_before(text, text.size());
}

QString sanitise_note(const QString& text)
{
    QString out;
    out.reserve(text.size());
    int kept = 0;
    // The limit counts kept characters, so a removed one uses up none of it: a control character
    // followed by 2000 letters keeps all 2000 letters.
    for (qsizetype i = 0; i < text.size() && kept < MAX_NOTE_LENGTH;) {
        const qsizetype len = unit_length(text, i);
        const char32_t cp = len == 2 ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        const QChar::Category category = QChar::category(cp);
        // A valid pair was joined into one code point above, so the surrogate category here means
        // a lone half.
        const bool control = category == QChar::Other_Control || category == QChar::Other_Surrogate;
        if (!control || cp == U'\n' || cp == U'\t') {
            out += text.mid(i, len);
            ++kept;
        }
        i += len;
    }
    return out;
}

NoteDialog::NoteDialog(const QString& material_name, const QString& existing_note, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Material Note"));
    setMinimumSize(400, 260);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* header = new QLabel;
    header->setTextFormat(Qt::RichText);
    header->setWordWrap(true);
    // The header is rich text, so the name is escaped to show characters such as < and & as they
    // are.
    header->setText(QStringLiteral("Note for: <b>") + material_name.toHtmlEscaped() + QStringLiteral("</b>"));
    layout->addWidget(header);

    m_editor = new QPlainTextEdit;
    m_editor->setPlaceholderText(QStringLiteral("Enter your note here…"));
    m_editor->setPlainText(existing_note);
    m_editor->setMaximumBlockCount(0);
    layout->addWidget(m_editor, 1);
    // Connected after the existing note is set, so opening the dialog does not trim a long note,
    // and the handler cannot run before the counter label exists.
    connect(m_editor, &QPlainTextEdit::textChanged, this, &NoteDialog::on_text_changed);

    m_char_label = new QLabel;
    m_char_label->setAlignment(Qt::AlignRight);
    m_char_label->setObjectName(QStringLiteral("statusLabel"));
    m_char_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_char_label);
    update_char_count();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Save)->setProperty("primary", true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString NoteDialog::get_note() const
{
    return sanitise_note(m_editor->toPlainText());
}

void NoteDialog::on_text_changed()
{
    const QString text = m_editor->toPlainText();
    if (code_point_count(text) > MAX_NOTE_LENGTH) {
        // Read before setPlainText, which moves the cursor to the start.
        const int position = code_points_before(text, m_editor->textCursor().position());
        // setPlainText would emit textChanged and enter this handler again.
        const QSignalBlocker blocker(m_editor);
        // The cut falls on the end of the text, not on what was just typed: a letter inserted in
        // the middle of a full note pushes out the last one.
        const QString kept = text.left(index_of_code_point(text, MAX_NOTE_LENGTH));
        m_editor->setPlainText(kept);
        QTextCursor cursor = m_editor->textCursor();
        // Pasting 10 characters at the end of 1995 puts the cursor at 2005, which is brought back
        // to 2000.
        cursor.setPosition(static_cast<int>(index_of_code_point(kept, std::min(position, MAX_NOTE_LENGTH))));
        m_editor->setTextCursor(cursor);
    }
    update_char_count();
}

void NoteDialog::update_char_count()
{
    const int n = code_point_count(m_editor->toPlainText());
    m_char_label->setText(QString::number(n) + QStringLiteral(" / ") + QString::number(MAX_NOTE_LENGTH));
    const Palette& palette = tokens();
    const QString colour = palette.at(n >= MAX_NOTE_LENGTH ? QStringLiteral("danger") : QStringLiteral("ink_3"));
    m_char_label->setStyleSheet(QStringLiteral("color: ") + colour + QStringLiteral(";"));
}

}  // namespace qor::ui
