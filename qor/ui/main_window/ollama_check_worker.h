#pragma once

#include <atomic>
#include <functional>

#include <QThread>

namespace qor::ui {

// One look at the vision-model server away from the GUI thread: runs the check once and
// reports yes or no through result, exactly once per run. Any failure of the check counts as
// no. request_stop asks a check still waiting on the server to give up (it then reports no).
class OllamaCheckWorker : public QThread {
    Q_OBJECT
public:
    using Check = std::function<bool(const std::function<bool()>& cancelled)>;

    explicit OllamaCheckWorker(Check check, QObject* parent = nullptr);

    void request_stop() { m_stop = true; }
    bool stop_requested() const { return m_stop; }

signals:
    void result(bool available);

protected:
    void run() override;

private:
    Check m_check;
    std::atomic<bool> m_stop{false};
};

}  // namespace qor::ui
