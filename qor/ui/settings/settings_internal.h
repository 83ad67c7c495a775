#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

// Small widget makers the Settings dialog's files share.
namespace qor::ui::settings {

// A muted explanatory label with word wrap.
inline QLabel* status_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("statusLabel"));
    label->setWordWrap(true);
    return label;
}

inline QPushButton* secondary_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("secondaryButton"));
    return button;
}

}  // namespace qor::ui::settings
