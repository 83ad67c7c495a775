/*
 * Checks the note dialog's text cleaning, its layout and its limit of 2000 characters. Cleaning is
 * tested directly through sanitise_note, and the limit by editing a live dialog through Editing.
 * Length is counted in code points while Qt's cursor positions and string sizes count UTF-16
 * units, so the two differ as soon as an emoji appears. Text beyond the limit is dropped from the
 * end of the note, not from the place of the edit.
 */
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>

#include "qor/ui/dialogs/note_dialog.h"
#include "qor/ui/theme/styles.h"

using namespace qor::ui;

namespace {

// Builds the exact style sheet text from the theme's token, so a changed palette does not break
// the tests. An unknown token fails in the lookup.
QString colour_rule(const char* token)
{
    return QStringLiteral("color: ") + tokens().at(QString::fromLatin1(token)) + QStringLiteral(";");
}

// Shows a dialog and gives its editor the focus so that key presses can be sent to it. The dialog
// must stay declared before the editor pointer, which is initialised from it.
struct Editing {
    NoteDialog dialog;
    QPlainTextEdit* editor;
    explicit Editing(const QString& note) : dialog(QStringLiteral("Oak"), note), editor(dialog.editor())
    {
        dialog.show();
        editor->setFocus();
    }
    void place_cursor(int utf16_position)
    {
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(utf16_position);
        editor->setTextCursor(cursor);
    }
    QString text() const { return editor->toPlainText(); }
    int cursor() const { return editor->textCursor().position(); }
    QString counter() const { return dialog.char_label()->text(); }
    QString counter_style() const { return dialog.char_label()->styleSheet(); }
};

}  // namespace

TEST(NoteDialog, SanitiseKeepsTextAndDropsControls)
{
    // Half of a surrogate pair is not a character, so it has to go while its neighbours stay.
    const QString lone_high = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
    const QString lone_low = QStringLiteral("a") + QChar(0xDC00);
    // The length 5 is passed because the embedded NUL would otherwise end the string. The literal
    // is split before "c", which would otherwise be read as part of the hex escape.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("line 1\r\nline 2"), QStringLiteral("line 1\nline 2")},
        {QString::fromUtf8("a\0b\x1b" "c", 5), QStringLiteral("abc")},
        {QStringLiteral("a\u0085b\u009fc"), QStringLiteral("abc")},  // C1 controls
        {lone_high, QStringLiteral("ab")},
        {lone_low, QStringLiteral("a")},
        {QStringLiteral("tab\there\nnext"), QStringLiteral("tab\there\nnext")},
        {QStringLiteral("👨\u200D👩 \uE000 \u00AD"), QStringLiteral("👨\u200D👩 \uE000 \u00AD")},  // ZWJ, private use, Cf
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitise_note(c.in), c.out) << c.in.toStdString();

    // Cleaning comes before the cut: 2010 characters of which 10 are controls lose nothing else.
    QString note = QString(1995, QLatin1Char('x')) + QString(10, QChar(u'\r')) + QStringLiteral("12345");
    // Cutting first would keep 1995 x and five carriage returns, and the digits would be lost.
    EXPECT_EQ(sanitise_note(note), QString(1995, QLatin1Char('x')) + QStringLiteral("12345"));
    EXPECT_EQ(sanitise_note(QString(2500, QLatin1Char('y'))).size(), MAX_NOTE_LENGTH);
    // Emoji count as one character each.
    QString emoji;
    // Each emoji takes two UTF-16 units: 2001 of them are 4002 units, but just one character over
    // the limit.
    for (int i = 0; i < 2001; ++i)
        emoji += QStringLiteral("😀");
    EXPECT_EQ(code_point_count(sanitise_note(emoji)), MAX_NOTE_LENGTH);
}

TEST(NoteDialog, Layout)
{
    NoteDialog dialog(QStringLiteral("<b>Oak</b> & \"Ash\""), QStringLiteral("kept"));
    EXPECT_EQ(dialog.windowTitle(), "Material Note");
    EXPECT_EQ(dialog.minimumSize(), QSize(400, 260));
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    const auto labels = dialog.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    // The label is rich text, so markup in a material name must appear as typed; the bold tags
    // around it are the dialog's own.
    EXPECT_EQ(labels.front()->text(), "Note for: <b>&lt;b&gt;Oak&lt;/b&gt; &amp; &quot;Ash&quot;</b>");
    EXPECT_EQ(dialog.editor()->toPlainText(), "kept");
    EXPECT_EQ(dialog.editor()->placeholderText(), "Enter your note here…");
    EXPECT_EQ(dialog.char_label()->objectName(), "statusLabel");
    const auto* box = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->button(QDialogButtonBox::Save)->property("primary").toBool());

    NoteDialog empty(QStringLiteral("Oak"));
    EXPECT_EQ(empty.char_label()->text(), "0 / 2000");
    EXPECT_EQ(empty.char_label()->styleSheet(), colour_rule("ink_3"));
    EXPECT_EQ(empty.get_note(), "");
}

TEST(NoteDialog, TypingStopsAtTheLimit)
{
    Editing e(QString(1998, QLatin1Char('a')));
    // The cursor is placed at the end so that the keys append, and what exceeds the limit is the
    // typed character itself.
    e.place_cursor(1998);
    QTest::keyClicks(e.editor, QStringLiteral("b"));
    EXPECT_EQ(e.counter(), "1999 / 2000");
    EXPECT_EQ(e.counter_style(), colour_rule("ink_3"));
    QTest::keyClicks(e.editor, QStringLiteral("c"));
    EXPECT_EQ(e.counter(), "2000 / 2000");
    // The warning colour starts on reaching 2000, not on passing it.
    EXPECT_EQ(e.counter_style(), colour_rule("danger"));
    QTest::keyClicks(e.editor, QStringLiteral("d"));
    EXPECT_EQ(e.text(), QString(1998, QLatin1Char('a')) + QStringLiteral("bc"));
    EXPECT_EQ(e.cursor(), 2000);
}

TEST(NoteDialog, EmojiCountOneAndAreNeverCutInHalf)
{
    Editing e(QString(1999, QLatin1Char('a')));
    e.place_cursor(1999);
    e.editor->insertPlainText(QStringLiteral("😀"));
    EXPECT_EQ(e.counter(), "2000 / 2000");
    EXPECT_EQ(e.counter_style(), colour_rule("danger"));
    // The note is already full, so this emoji is dropped whole. Keeping one of its two units would
    // leave a broken character.
    e.editor->insertPlainText(QStringLiteral("😀"));
    EXPECT_EQ(e.text(), QString(1999, QLatin1Char('a')) + QStringLiteral("😀"));
    EXPECT_EQ(e.cursor(), 2001);  // after the emoji, in UTF-16 units

    // An emoji pushed across the limit goes whole.
    Editing f(QString(1999, QLatin1Char('a')));
    f.place_cursor(0);
    f.editor->insertPlainText(QStringLiteral("😀"));
    EXPECT_EQ(f.text(), QStringLiteral("😀") + QString(1999, QLatin1Char('a')));
    // Position 2 is just behind the emoji. The "b" makes 2001 characters, so the last "a" falls
    // off and the cursor stands at 3.
    f.place_cursor(2);
    f.editor->insertPlainText(QStringLiteral("b"));
    EXPECT_EQ(f.text(), QStringLiteral("😀b") + QString(1998, QLatin1Char('a')));
    EXPECT_EQ(code_point_count(f.text()), 2000);
    EXPECT_EQ(f.cursor(), 3);
}

TEST(NoteDialog, PasteInTheMiddlePushesTheEndOut)
{
    // A running alphabet, unlike one repeated letter, shows if the wrong part is removed.
    QString note;
    for (int i = 0; i < 1900; ++i)
        note += QChar(u'a' + i % 26);
    Editing e(note);
    e.place_cursor(100);
    const QString pasted(300, QLatin1Char('P'));
    e.editor->insertPlainText(pasted);
    // 1900 and 300 make 2200, so the last 200 characters go: 100 before the paste, 300 pasted and
    // 1600 after it remain.
    EXPECT_EQ(e.text(), (note.left(100) + pasted + note.mid(100)).left(2000));
    // The cursor stays behind the pasted text, at 100 + 300, although the end was cut.
    EXPECT_EQ(e.cursor(), 400);
    EXPECT_EQ(e.counter(), "2000 / 2000");
}

TEST(NoteDialog, ALongerNoteShowsWholeUntilEdited)
{
    // Opening the dialog must not shorten a stored note on screen; get_note() applies the limit to
    // what it returns.
    const QString note = QString(2500, QLatin1Char('z'));
    Editing e(note);
    EXPECT_EQ(e.text(), note);
    EXPECT_EQ(e.counter(), "2500 / 2000");
    EXPECT_EQ(e.counter_style(), colour_rule("danger"));
    EXPECT_EQ(e.dialog.get_note(), QString(2000, QLatin1Char('z')));  // saved unedited: cut
    e.place_cursor(10);
    QTest::keyClicks(e.editor, QStringLiteral("k"));
    // The first edit brings the whole text down to the limit: 10 + 1 + 1989 = 2000.
    EXPECT_EQ(e.text(), QString(10, QLatin1Char('z')) + QStringLiteral("k") + QString(1989, QLatin1Char('z')));
    EXPECT_EQ(e.cursor(), 11);
}
