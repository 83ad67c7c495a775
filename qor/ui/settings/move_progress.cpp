/*
 * Shows a library move while it runs and words its outcome for the user; the moving itself happens
 * elsewhere. The caller feeds the dialog through set_waiting and set_progress and ends it with
 * finish, while a wish to stop goes out as the cancel_requested signal. Three flags steer it:
 * cancelling freezes the text, finishing shuts out cancelling, and finished lets the window close.
 * Afterwards move_report turns the result into a message, or into none when there is nothing to
 * tell.
 */
#include "qor/ui/settings/move_progress.h"

#include <algorithm>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "qor/core/library/library_move.h"

namespace qor::ui::settings {

namespace {

// How many entries kept in the old library the note after a move names.
constexpr std::size_t KEPT_LISTED = 10;

QString text_of(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

}  // namespace

MoveProgressDialog::MoveProgressDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Moving Library"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(12);
    m_label = new QLabel(QStringLiteral("Moving library data\u2026"), this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    layout->addWidget(m_label);
    m_bar = new QProgressBar(this);
    // An empty range makes Qt draw a busy bar without a percentage, used wherever no share can be
    // shown.
    m_bar->setRange(0, 0);
    layout->addWidget(m_bar);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("secondaryButton"));
    // Push buttons in a QDialog are auto-default, so without this the Enter key could cancel the
    // move.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &MoveProgressDialog::request_cancel);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
}

void MoveProgressDialog::set_waiting()
{
    // A late report must not replace the cancelling text, which stays until finish closes the
    // dialog.
    if (m_cancelling)
        return;
    m_label->setText(QStringLiteral("Waiting for the download or import in progress to finish\u2026"));
    m_bar->setRange(0, 0);
}

void MoveProgressDialog::set_progress(qulonglong bytes_done, qulonglong bytes_total, qulonglong files_done,
                                      qulonglong files_total, bool finishing)
{
    // Finishing latches: a later call with finishing false neither enables the button again nor
    // returns to the byte counts.
    if (finishing && !m_finishing) {
        m_finishing = true;
        m_cancel->setEnabled(false);
    }
    if (m_cancelling)
        return;
    if (m_finishing) {
        m_label->setText(QStringLiteral("Putting the library in its new place\u2026"));
        m_bar->setRange(0, 0);
        return;
    }
    if (bytes_total == 0 && files_total == 0) {
        m_label->setText(QStringLiteral("Moving library data\u2026"));
        m_bar->setRange(0, 0);
        return;
    }
    // Counts are capped at their totals, so 5 files done of 4 reads as "4 of 4" and the bar cannot
    // pass its end.
    const qulonglong shown = std::min(bytes_done, bytes_total);
    m_label->setText(QStringLiteral("Moving library data\u2026 %1 of %2 (%3 of %4 files)")
                         .arg(core::size_text(shown), core::size_text(bytes_total), QString::number(std::min(files_done, files_total)),
                              QString::number(files_total)));
    // The bar counts thousandths because QProgressBar takes int, which large byte counts would
    // overflow; 3 GB of 12 GB gives 250. With files but no bytes it stays at 0, avoiding a
    // division by zero.
    m_bar->setRange(0, 1000);
    m_bar->setValue(bytes_total == 0 ? 0 : static_cast<int>(static_cast<double>(shown) * 1000.0 / bytes_total));
}

void MoveProgressDialog::finish()
{
    // Set before accept, so that a close event raised while accepting is let through and not
    // turned into a cancel request.
    m_finished = true;
    accept();
}

// The button, Escape and the window's close box all end here, and the signal goes out at most
// once. The flag is set before the signal, so a slot that reports progress straight away cannot
// overwrite the cancelling text.
void MoveProgressDialog::request_cancel()
{
    if (m_finished || m_finishing || m_cancelling)
        return;
    m_cancelling = true;
    m_cancel->setEnabled(false);
    m_label->setText(QStringLiteral("Cancelling: putting everything back where it was\u2026"));
    m_bar->setRange(0, 0);
    emit cancel_requested();
}

// QDialog calls this on Escape. Before finish it only asks for a cancel, and the dialog stays open
// while things are put back.
void MoveProgressDialog::reject()
{
    if (m_finished)
        QDialog::reject();
    else
        request_cancel();
}

void MoveProgressDialog::closeEvent(QCloseEvent* event)
{
    if (m_finished) {
        QDialog::closeEvent(event);
        return;
    }
    // Ignoring the event keeps the window open; only finish ends the dialog.
    event->ignore();
    request_cancel();
}

// Gives no report only for a completed move with no error and nothing kept. The report's last
// field is false for a cancelled move and for kept items, true for the other reports.
std::optional<MoveReport> move_report(const core::MoveResult& result, const std::filesystem::path& old_dir,
                                      const std::filesystem::path& new_dir)
{
    const QString stays = QStringLiteral("The library stays in:\n") + text_of(old_dir);
    const QString nothing_saved = QStringLiteral("\n\nNo settings were saved.");
    switch (result.outcome) {
    case core::MoveOutcome::Completed: {
        // An error on a completed move takes precedence: kept items are then not listed.
        if (!result.error.empty())
            return MoveReport{QStringLiteral("Library Moved"),
                              QStringLiteral("The library's data moved to:\n") + text_of(new_dir) + QStringLiteral("\n\n")
                                  + QString::fromStdString(result.error),
                              true};
        if (result.kept.empty())
            return std::nullopt;
        QStringList names;
        // Names are shown relative to the old library, worked out from the text of the paths
        // without touching the disk: /old/materials/oak under /old becomes materials/oak.
        for (std::size_t i = 0; i < result.kept.size() && i < KEPT_LISTED; ++i)
            names << text_of(result.kept[i].lexically_relative(old_dir));
        // With 13 kept items, ten are named and the last line says 3 more.
        if (result.kept.size() > KEPT_LISTED)
            names << QStringLiteral("\u2026 and %1 more").arg(result.kept.size() - KEPT_LISTED);
        // The count is filled into the literal before the folder is joined on, so a "%1" in a path
        // is not taken for a placeholder.
        return MoveReport{QStringLiteral("Library Moved"),
                          QStringLiteral("The library now lives in:\n") + text_of(new_dir)
                              + QStringLiteral("\n\n%1 item(s) stayed in the old folder, because the new folder "
                                               "already holds items of the same name:\n")
                                    .arg(result.kept.size())
                              + names.join(QLatin1Char('\n')),
                          false};
    }
    case core::MoveOutcome::Cancelled:
        return MoveReport{QStringLiteral("Move Cancelled"),
                          QStringLiteral("The library move was cancelled, and everything was put back where it "
                                         "was.\n\n")
                              + stays + nothing_saved,
                          false};
    case core::MoveOutcome::ShortOfSpace:
        return MoveReport{QStringLiteral("Not Enough Space"),
                          QStringLiteral("There is not enough free space to move the library to:\n") + text_of(new_dir)
                              + QStringLiteral("\n\nIts data needs %1 there, and only %2 is free. Free some space or "
                                               "choose another folder.\n\nNothing was moved. ")
                                    .arg(core::size_text(result.needed), core::size_text(result.available))
                              + stays + nothing_saved,
                          true};
    case core::MoveOutcome::Refused:
        return MoveReport{QStringLiteral("Library Not Moved"),
                          QStringLiteral("The library was not moved.\n\n") + QString::fromStdString(result.error)
                              + QStringLiteral("\n\n") + stays + nothing_saved,
                          true};
    case core::MoveOutcome::Failed:
        // Leaves the switch for the shared ending below, which also gives an outcome outside the
        // listed ones a report.
        break;
    }
    const QString what = result.restored
        ? QStringLiteral("The library could not be moved, so everything was put back where it was.\n\n")
        : QStringLiteral("The library could not be moved, and part of it could not be put back yet: the program "
                         "puts it back at its next start.\n\n");
    return MoveReport{QStringLiteral("Library Not Moved"),
                      what + stays + nothing_saved + QStringLiteral("\n\n") + QString::fromStdString(result.error),
                      true};
}

}  // namespace qor::ui::settings
