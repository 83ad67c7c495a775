#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QAbstractButton;
class QMenu;

namespace qor::test {

// Drives modal dialogs and open menus from inside a test. Queue one step per dialog or menu that
// the code under test will open, then call that code: each step waits (from the event loop that
// the dialog's exec() runs) for the next active modal widget or popup that no earlier step had,
// and is called with it; the step inspects it and closes it (click, Enter, Escape). A dialog that
// never shows is recorded as a time-out; one that a step leaves open is rejected after the
// time-out, so a test never hangs.
class ModalDriver {
public:
    using Step = std::function<void(QWidget*)>;

    explicit ModalDriver(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    // Adds a step and starts watching.
    ModalDriver& then(Step step);
    // Leaves the dialogs this answers true for to the code under test: no step is spent on them
    // (a progress notice that closes by itself, shown or not depending on timing).
    ModalDriver& pass_over(std::function<bool(QWidget*)> which);

    // Whether every queued step has run.
    bool done() const { return m_steps.empty(); }
    // Steps that ran, and problems seen (time-outs, dialogs left open), for the test to check.
    int handled() const { return m_handled; }
    const std::vector<std::string>& problems() const { return m_problems; }

    // The active modal dialog, else the open popup menu; null when neither is there.
    static QWidget* active();

    // A button of a dialog by its text (mnemonic ampersands ignored); null when there is none.
    static QAbstractButton* button(QWidget* dialog, const QString& text);
    // All push buttons of a dialog, in layout order (left to right, top to bottom).
    static std::vector<QAbstractButton*> buttons(QWidget* dialog);
    // Clicks a button found by text; false when the dialog has no such button.
    static bool click(QWidget* dialog, const QString& text);
    // Presses Enter or Escape in the dialog as a user would (the focused child gets the key).
    static void press_enter(QWidget* dialog);
    static void press_escape(QWidget* dialog);
    // Triggers a menu's action by its text (ampersands ignored); false when there is none.
    static bool trigger(QMenu* menu, const QString& text);

private:
    void poll();

    std::chrono::milliseconds m_timeout;
    std::deque<Step> m_steps;
    std::vector<std::function<bool(QWidget*)>> m_pass_over;
    QTimer m_timer;
    QPointer<QWidget> m_last;
    QPointer<QWidget> m_watch_close;
    std::chrono::steady_clock::time_point m_since;
    int m_handled = 0;
    std::vector<std::string> m_problems;
};

}  // namespace qor::test
