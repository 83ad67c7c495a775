#pragma once

#include <QDialog>

class QCloseEvent;
class QLabel;
class QProgressBar;

namespace qor::ui::settings {

// The modal notice shown while the library's data moves: a line of text and a busy bar. It
// cannot be dismissed while the move runs; finish() closes it.
class MoveProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit MoveProgressDialog(QWidget* parent = nullptr);

    // Ends the notice (accepted).
    void finish();

    QLabel* label() const { return m_label; }
    QProgressBar* bar() const { return m_bar; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* m_label;
    QProgressBar* m_bar;
    bool m_finished = false;
};

}  // namespace qor::ui::settings
