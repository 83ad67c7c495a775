#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;

namespace qor::ui {

// The most characters (code points) a material's note may have.
inline constexpr int MAX_NOTE_LENGTH = 2000;

// The note as stored: every control character (Unicode categories Cc and Cs, lone surrogates
// included) but newline and tab removed, then cut to its first MAX_NOTE_LENGTH code points.
QString sanitise_note(const QString& text);

// Number of code points of a text; a lone surrogate counts as one.
int code_point_count(const QString& text);

// The small modal editor of a material's free-text note. The editor never holds more than
// MAX_NOTE_LENGTH code points after an edit (a longer existing note shows whole until the first
// edit), a counter turns to the theme's warning colour at the limit, and get_note hands back
// the cleaned note. It neither reads nor writes the catalogue.
class NoteDialog : public QDialog {
    Q_OBJECT

public:
    explicit NoteDialog(const QString& material_name, const QString& existing_note = {}, QWidget* parent = nullptr);

    QString get_note() const;

    QPlainTextEdit* editor() const { return m_editor; }
    QLabel* char_label() const { return m_char_label; }

private:
    void on_text_changed();
    void update_char_count();

    QPlainTextEdit* m_editor = nullptr;
    QLabel* m_char_label = nullptr;
};

}  // namespace qor::ui
