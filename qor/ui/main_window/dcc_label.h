#pragma once

#include <QList>
#include <QString>

namespace qor::ui {

// A DCC type key as the connection chip and the status line show it: its first character in
// upper case, the others in lower case ("houdini" reads "Houdini", "ue5" reads "Ue5").
inline QString dcc_display(const QString& key)
{
    if (key.isEmpty())
        return key;
    const QList<uint> cps = key.toUcs4();
    QString out = QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), 1).toUpper();
    out += QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()) + 1, cps.size() - 1).toLower();
    return out;
}

}  // namespace qor::ui
