#pragma once

#include <atomic>

#include <QString>
#include <QStringList>
#include <QThread>

namespace qor::ui {

// Has one thumbnail described by the local vision model, on its own thread. A worker belongs
// to no widget and deletes itself once its thread has ended, so closing the detail pane during
// a request never destroys a running thread; the pane reaches it only through connections
// whose context is the pane. Each worker registers with the thread keeper, which stops it at
// quit.
class AiTagWorker : public QThread {
    Q_OBJECT
public:
    AiTagWorker(QString material_id, QString image_path, QString name, QString category);

    const QString& material_id() const { return m_material_id; }

    // Abandons the request in progress within about a second; a stopped worker reports nothing.
    void request_stop() { m_stop = true; }
    bool stop_requested() const { return m_stop; }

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
