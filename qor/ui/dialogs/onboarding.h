#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QTextBrowser;

namespace qor::ui {

// The terms of service and the getting-started guide as HTML.
extern const QString TOS_HTML;
extern const QString WELCOME_HTML;

// The terms of service, to be accepted before the program can be used. "I Accept" accepts;
// "Decline", closing the window and Escape reject. `updated` picks the header that tells a
// returning user what changed. It reads and writes no settings: the caller records acceptance.
class TosDialog : public QDialog {
    Q_OBJECT
public:
    explicit TosDialog(QWidget* parent = nullptr, bool updated = false);

    QLabel* header() const { return m_header; }
    QTextBrowser* text() const { return m_text; }
    QPushButton* accept_button() const { return m_accept; }
    QPushButton* decline_button() const { return m_decline; }

private slots:
    void on_decline();

private:
    QLabel* m_header = nullptr;
    QTextBrowser* m_text = nullptr;
    QPushButton* m_accept = nullptr;
    QPushButton* m_decline = nullptr;
};

// The short getting-started guide: the maker's logo when its file loads, four steps to a first
// material in a DCC, and "Get Started", which closes it.
class WelcomeDialog : public QDialog {
    Q_OBJECT
public:
    explicit WelcomeDialog(QWidget* parent = nullptr);

    // The logo row; null when the logo file is missing or unreadable.
    QLabel* logo() const { return m_logo; }
    QTextBrowser* text() const { return m_text; }
    QPushButton* start_button() const { return m_start; }

private:
    QLabel* m_logo = nullptr;
    QTextBrowser* m_text = nullptr;
    QPushButton* m_start = nullptr;
};

}  // namespace qor::ui
