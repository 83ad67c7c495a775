#pragma once

#include <QString>
#include <QWidget>

namespace qor::ui {

// A small square of one palette colour, filled or drawn as a 1 px outline inside its bounds.
// Its size is fixed when it is made.
class Swatch : public QWidget {
    Q_OBJECT
public:
    explicit Swatch(const QString& token = QStringLiteral("ink_3"), int size = 9, bool filled = true,
                    QWidget* parent = nullptr);

    void set_state(const QString& token, bool filled = true);

    QString token() const { return m_token; }
    bool filled() const { return m_filled; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_token;
    bool m_filled;
};

}  // namespace qor::ui
