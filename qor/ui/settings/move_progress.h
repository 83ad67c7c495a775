#pragma once

#include <filesystem>
#include <optional>

#include <QDialog>
#include <QString>

#include "qor/core/library/library_move.h"

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qor::ui::settings {

// The modal notice shown while the library's data moves: a line of text, a bar (busy, or the
// bytes done of the total while the data crosses to another volume) and Cancel. Cancel, Escape
// and closing the window ask the move to stop (cancel_requested) without closing the notice,
// which stays until the move has put everything back; finish() closes it.
class MoveProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit MoveProgressDialog(QWidget* parent = nullptr);

    // Waiting for the downloads and imports in work to end before the move begins.
    void set_waiting();
    // The move runs: bytes and files copied of those to copy (no totals within one volume);
    // finishing: the copies are taking their places, too late to cancel.
    void set_progress(qulonglong bytes_done, qulonglong bytes_total, qulonglong files_done, qulonglong files_total,
                      bool finishing);
    // Ends the notice (accepted).
    void finish();

    QLabel* label() const { return m_label; }
    QProgressBar* bar() const { return m_bar; }
    QPushButton* cancel_button() const { return m_cancel; }

signals:
    void cancel_requested();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void request_cancel();

    QLabel* m_label;
    QProgressBar* m_bar;
    QPushButton* m_cancel;
    bool m_finished = false;
    bool m_cancelling = false;
    bool m_finishing = false;
};

// How the end of a move is told: a box's title and text, and whether it warns.
struct MoveReport {
    QString title;
    QString text;
    bool warning = false;
};
// The box after a move; none when it completed with nothing more to say than the window's
// status line ("Settings saved. Library: …").
std::optional<MoveReport> move_report(const core::MoveResult& result, const std::filesystem::path& old_dir,
                                      const std::filesystem::path& new_dir);

}  // namespace qor::ui::settings
