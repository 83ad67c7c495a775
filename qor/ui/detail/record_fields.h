#pragma once

#include <QString>
#include <QStringList>

#include "qor/core/catalogue/database.h"

// Small readers of a catalogue record's keys for display. A key that is missing or null gives
// the caller's default; a value of another kind than expected never throws.
namespace qor::ui::record_fields {

// A text as it is, a number in its JSON form; anything else gives the fallback.
QString text(const core::Json& record, const char* key, const QString& fallback = {});
// Whether the key is present with a value other than null.
bool has(const core::Json& record, const char* key);
// Whether the value counts as set: 0, "", [], {}, null and a missing key do not.
bool flag(const core::Json& record, const char* key);
// A whole number: integers as they are, other numbers cut toward zero, true as 1, a text of
// digits (with an optional sign) read as a number; anything else 0.
long long count(const core::Json& record, const char* key);

// A list-like key. The catalogue hands back stored text that is no valid JSON unchanged, so a
// list key may hold a text: each caller says what that counts as.
struct ListField {
    enum class Kind { Absent, List, Text, Other };
    Kind kind = Kind::Absent;
    QStringList items;  // a list's entries (texts, numbers as text; other entries skipped)
    QString text;  // the value when it is a text
};
ListField list(const core::Json& record, const char* key);

// The entries of a list key; a non-empty text counts as a list of that one text.
QStringList text_or_list(const core::Json& record, const char* key);

// The most of a name, and of one tag or texture map name, that a label or a card lays out.
inline constexpr int SHOWN_NAME_CHARS = 256;
inline constexpr int SHOWN_TAG_CHARS = 64;

// The text's first max_chars code points and an ellipsis when it is longer, else the text: cut
// before any label or painter measures it, so that a huge text costs no more than what shows.
QString cut(const QString& text, int max_chars);

// 1234567 -> "1,234,567".
QString group_thousands(long long value);

}  // namespace qor::ui::record_fields
