#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include <QString>
#include <QStringList>
#include <QThread>

namespace qor::ui {

// Has one thumbnail described by the local vision model, on its own thread. A worker belongs
// to no widget and deletes itself once its thread has ended, so closing the detail pane during
// a request never destroys a running thread; the pane reaches it only through connections
// whose context is the pane. Live workers are listed so that the window can stop them at quit.
class AiTagWorker : public QThread {
    Q_OBJECT
public:
    AiTagWorker(QString material_id, QString image_path, QString name, QString category);
    ~AiTagWorker() override;

    const QString& material_id() const { return m_material_id; }

    // Abandons the request in progress within about a second; a stopped worker reports nothing.
    void request_stop() { m_stop = true; }
    bool stop_requested() const { return m_stop; }

    // Workers whose object still exists, oldest first. GUI thread.
    static std::vector<AiTagWorker*> live_workers();
    // Asks every live worker to stop, then waits for them up to the bound in all; true when no
    // worker thread runs any longer. GUI thread.
    static bool stop_all(std::chrono::milliseconds bound);

signals:
    // Tags is never empty.
    void work_finished(const QString& material_id, const QStringList& tags);
    void error(const QString& material_id, const QString& message);

protected:
    void run() override;

private:
    const QString m_material_id;
    const QString m_image_path;
    const QString m_name;
    const QString m_category;
    std::atomic<bool> m_stop{false};
};

}  // namespace qor::ui
