#pragma once

#include <map>

#include <QString>

namespace qor::ui {

// The one application stylesheet, with a placeholder in braces wherever a rule takes a palette
// colour ({paper}, {ink} …) or a glyph picture ({chevron_ink}, {check_ink}, {check_paper}). The
// rules' own braces are literal. Rule order matters where two rules of equal weight meet.
extern const char* const QSS_TEMPLATE;

// The template with every {name} whose name is a key of values replaced by its value; everything
// else, other braces included, stays as it is.
QString fill_template(const QString& text, const std::map<QString, QString>& values);

}  // namespace qor::ui
