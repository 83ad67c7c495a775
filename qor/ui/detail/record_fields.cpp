/*
 * Reads single keys of a JSON record into display values without trusting their kind. Every reader
 * goes through find, which folds the forms of absence into one null pointer, and then branches on
 * the kind the value really has. text and list share entry_text, so a number looks the same alone
 * and inside a list. cut and group_thousands work on finished values and touch no record.
 */
#include "qor/ui/detail/record_fields.h"

#include <cmath>
#include <limits>
#include <string>

#include "qor/core/common/json_text.h"
#include "qor/core/common/pytext.h"

namespace qor::ui::record_fields {
namespace {

// The pointer refers into the record itself, so it holds only while the record lives unchanged. A
// record that is no object counts as one without the key.
const core::Json* find(const core::Json& record, const char* key)
{
    if (!record.is_object())
        return nullptr;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A list entry as text; none for entries that are neither text nor number.
bool entry_text(const core::Json& value, QString& out)
{
    if (value.is_string()) {
        out = QString::fromStdString(value.get_ref<const std::string&>());
        return true;
    }
    if (value.is_number()) {
        try {
            out = QString::fromStdString(core::json_text::dumps(value));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

}  // namespace

QString text(const core::Json& record, const char* key, const QString& fallback)
{
    const core::Json* value = find(record, key);
    QString out;
    if (value == nullptr || !entry_text(*value, out))
        return fallback;
    return out;
}

bool has(const core::Json& record, const char* key)
{
    return find(record, key) != nullptr;
}

bool flag(const core::Json& record, const char* key)
{
    const core::Json* value = find(record, key);
    return value != nullptr && core::pytext::truthy(*value);
}

long long count(const core::Json& record, const char* key)
{
    const core::Json* value = find(record, key);
    if (value == nullptr)
        return 0;
    if (value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    // Must come before the is_number_integer test, which is true for unsigned values too; a value
    // above the long long maximum is held at that maximum instead of turning negative.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
            ? std::numeric_limits<long long>::max()
            : static_cast<long long>(n);
    }
    if (value->is_number_integer())
        return value->get<long long>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d))
            return 0;
        // The limits lie just inside the long long range of about 9.22e18, so the cast below is
        // defined for whatever gets past them. For example, -2.7 becomes -2.
        if (d >= 9.2e18)
            return std::numeric_limits<long long>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<long long>::min();
        return static_cast<long long>(std::trunc(d));
    }
    if (value->is_string()) {
        bool ok = false;
        // Surrounding blanks are allowed and the whole rest must be an integer: " 42 " gives 42,
        // "4.5" gives 0.
        const long long n = QString::fromStdString(value->get_ref<const std::string&>())
                                .trimmed()
                                .toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

ListField list(const core::Json& record, const char* key)
{
    ListField field;
    const core::Json* value = find(record, key);
    if (value == nullptr)
        return field;
    if (value->is_array()) {
        field.kind = ListField::Kind::List;
        for (const core::Json& entry : *value) {
            QString item;
            if (entry_text(entry, item))
                field.items.append(item);
        }
    } else if (value->is_string()) {
        field.kind = ListField::Kind::Text;
        field.text = QString::fromStdString(value->get_ref<const std::string&>());
    } else {
        field.kind = ListField::Kind::Other;
    }
    return field;
}

QStringList text_or_list(const core::Json& record, const char* key)
{
    const ListField field = list(record, key);
    if (field.kind == ListField::Kind::List)
        return field.items;
    if (field.kind == ListField::Kind::Text && !field.text.isEmpty())
        return {field.text};
    return {};
}

QString cut(const QString& text, int max_chars)
{
    // size() counts UTF-16 units, of which there are at least as many as code points, so a text
    // this short needs no walk.
    if (text.size() <= max_chars)
        return text;
    int end = 0;
    for (int chars = 0; end < text.size(); ++chars) {
        if (chars == max_chars)
            return text.left(end) + QStringLiteral("\u2026");
        // A surrogate pair is stepped over as one character and is not split. With max_chars 2,
        // "a", an emoji and "b" take end from 0 to 1 to 3, and the first three units are kept. A
        // lone surrogate counts as one.
        end += text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate() ? 2 : 1;
    }
    return text;
}

QString group_thousands(long long value)
{
    std::string digits = std::to_string(value);
    const std::size_t start = digits.front() == '-' ? 1 : 0;
    // Works from the right, so earlier positions stay valid after each insert. start keeps a comma
    // from following the sign: -123 stays as it is, and -1234567 gets commas at 5 and then 2,
    // giving -1,234,567.
    for (std::size_t pos = digits.size(); pos > start + 3; pos -= 3)
        digits.insert(pos - 3, 1, ',');
    return QString::fromStdString(digits);
}

}  // namespace qor::ui::record_fields
