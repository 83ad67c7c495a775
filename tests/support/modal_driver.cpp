/*
 * Runs queued test steps from a timer that keeps ticking inside the event loop of a modal dialog
 * or menu. then() queues a step and starts the timer; poll() pairs the front step with a newly
 * shown widget, calls it from a separate event and then watches that the widget closes. m_since
 * marks the start of the current wait for both time-outs. Problems are noted in a list and polling
 * goes on.
 */
#include "tests/support/modal_driver.h"

#include <algorithm>
#include <utility>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QTest>

namespace qor::test {
namespace {

QString plain(QString text)
{
    return text.remove(QLatin1Char('&'));
}

}  // namespace

ModalDriver::ModalDriver(std::chrono::milliseconds timeout) : m_timeout(timeout)
{
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
}

ModalDriver::~ModalDriver()
{
    m_timer.stop();
}

ModalDriver& ModalDriver::then(Step step)
{
    m_steps.push_back(std::move(step));
    // The clock starts only when the timer was idle, so adding a step does not prolong a wait that
    // is under way.
    if (!m_timer.isActive()) {
        m_since = std::chrono::steady_clock::now();
        m_timer.start();
    }
    return *this;
}

ModalDriver& ModalDriver::pass_over(std::function<bool(QWidget*)> which)
{
    m_pass_over.push_back(std::move(which));
    return *this;
}

// The popup is asked for first because a menu opened from a dialog lies on top of it.
QWidget* ModalDriver::active()
{
    if (QWidget* popup = QApplication::activePopupWidget())
        return popup;
    return QApplication::activeModalWidget();
}

void ModalDriver::poll()
{
    const auto now = std::chrono::steady_clock::now();
    // A dialog that the last step left open would block the test for good.
    if (m_watch_close && m_watch_close->isVisible() && now - m_since > m_timeout) {
        m_problems.push_back("dialog left open by a step: " + m_watch_close->windowTitle().toStdString());
        // reject() ends exec() with a rejected result; a menu is no QDialog and can only be
        // closed.
        if (auto* dialog = qobject_cast<QDialog*>(m_watch_close.data()))
            dialog->reject();
        else
            m_watch_close->close();
        m_watch_close = nullptr;
    }
    // With no steps left the timer still runs while the last widget is visible, because the check
    // above has to catch one that stays open.
    if (m_steps.empty()) {
        if (!m_watch_close || !m_watch_close->isVisible())
            m_timer.stop();
        return;
    }
    // A dialog object that is shown again (exec() called twice) counts as a new one.
    if (m_last && !m_last->isVisible())
        m_last = nullptr;
    QWidget* widget = active();
    // A widget passed over counts as none at all, so the time-out of the waiting step runs on
    // while it is shown.
    if (widget != nullptr && std::any_of(m_pass_over.begin(), m_pass_over.end(),
                                         [widget](const auto& which) { return which(widget); }))
        widget = nullptr;
    if (widget != nullptr && widget != m_last && widget->isVisible()) {
        // Remembered so that the next ticks do not give the same open dialog to the next step.
        m_last = widget;
        // The step leaves the queue before it is called, so done() and handled() already count it
        // a moment before it runs.
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        ++m_handled;
        m_since = now;
        // The widget is also the context of the call below, which Qt drops if the widget is
        // destroyed first.
        m_watch_close = widget;
        // Called from its own event so that a step whose click opens a further dialog does not
        // hold this timer, which has to find that dialog.
        QTimer::singleShot(0, widget, [step = std::move(step), widget] { step(widget); });
        return;
    }
    // Only the front step is given up and the clock starts anew. Three steps with no dialog at 5
    // seconds each thus take about 15 seconds and leave three problems.
    if (now - m_since > m_timeout) {
        m_problems.push_back("no dialog or menu appeared for a step");
        m_steps.pop_front();
        m_since = now;
    }
}

// isVisibleTo() asks whether a button would show along with the dialog, so this also works before
// the dialog is on screen.
std::vector<QAbstractButton*> ModalDriver::buttons(QWidget* dialog)
{
    std::vector<QAbstractButton*> out;
    if (dialog == nullptr)
        return out;
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(dialog))
            out.push_back(b);
    std::sort(out.begin(), out.end(), [dialog](QAbstractButton* a, QAbstractButton* b) {
        const QPoint pa = a->mapTo(dialog, QPoint(0, 0));
        const QPoint pb = b->mapTo(dialog, QPoint(0, 0));
        // Rows are told apart by the exact y: a button at y 40 comes before one at y 41, however
        // far right it is.
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return out;
}

// Ampersands are dropped on both sides, so "&Save" matches "Save". If several buttons share a
// text, the first in layout order is returned.
QAbstractButton* ModalDriver::button(QWidget* dialog, const QString& text)
{
    for (QAbstractButton* b : buttons(dialog))
        if (plain(b->text()) == plain(text))
            return b;
    return nullptr;
}

bool ModalDriver::click(QWidget* dialog, const QString& text)
{
    QAbstractButton* b = button(dialog, text);
    if (b == nullptr)
        return false;
    b->click();
    return true;
}

void ModalDriver::press_enter(QWidget* dialog)
{
    // Null when no child has the focus; the key then goes to the dialog itself.
    QWidget* focus = dialog->focusWidget();
    QTest::keyClick(focus != nullptr ? focus : dialog, Qt::Key_Return);
}

void ModalDriver::press_escape(QWidget* dialog)
{
    QWidget* focus = dialog->focusWidget();
    QTest::keyClick(focus != nullptr ? focus : dialog, Qt::Key_Escape);
}

bool ModalDriver::trigger(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && plain(action->text()) == plain(text)) {
            // Chosen by key, so that exec() reports the action as a click would.
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

}  // namespace qor::test
