#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include "qor/core/common/json_text.h"
#include "qor/core/library/library_move.h"
#include "qor/ui/settings/settings_services.h"

// The Settings dialog's slow tasks, one thread each. A worker belongs to no widget: it
// deletes itself once its thread has ended and registers with the thread keeper, which stops
// it at quit. The dialog reaches it only through connections whose context is the dialog, so
// an answer that comes after the dialog is gone is dropped and one that comes while the ended
// dialog still lives is applied.
namespace qor::ui::settings {

// The version answer of the maker's catalogue service: a JSON object, or none when the check
// failed.
using VersionAnswer = std::optional<core::Json>;

// Whether the vision-model server answers with its model.
class OllamaCheckWorker : public QThread {
    Q_OBJECT
public:
    OllamaCheckWorker(QString host, QString model, TaggerFactory make_tagger);

signals:
    void work_finished(bool available);

protected:
    void run() override;

private:
    const QString m_host;
    const QString m_model;
    const TaggerFactory m_make_tagger;
    std::atomic<bool> m_abort{false};
};

// The connection test: its result as {"success", "server_reachable", "model_available",
// "messages"}, or {"success": false, "messages": [the error]} when the test itself failed.
class OllamaTestWorker : public QThread {
    Q_OBJECT
public:
    OllamaTestWorker(QString host, QString model, TaggerFactory make_tagger);

signals:
    void work_finished(const qor::core::Json& result);

protected:
    void run() override;

private:
    const QString m_host;
    const QString m_model;
    const TaggerFactory m_make_tagger;
    std::atomic<bool> m_abort{false};
};

// The search for servers: a list of {"host", "version", "ip"}, empty when nothing answered or
// the search failed.
class OllamaDiscoverWorker : public QThread {
    Q_OBJECT
public:
    explicit OllamaDiscoverWorker(std::function<std::vector<ai_tagging::DiscoveredServer>()> discover);

signals:
    void work_finished(const qor::core::Json& servers);

protected:
    void run() override;

private:
    const std::function<std::vector<ai_tagging::DiscoveredServer>()> m_discover;
};

// One material of a batch run.
struct BatchTagItem {
    std::string material_id;
    std::string image_path;
    std::string name;
    std::string category;
};

// Tags the materials one after another. cancel() stops the run before its next material; the
// one in work is finished and reported. At quit the keeper also abandons the request in work.
class BatchTagWorker : public QThread {
    Q_OBJECT
public:
    BatchTagWorker(std::vector<BatchTagItem> materials, QString host, QString model, TaggerFactory make_tagger);

    void cancel() { m_cancelled = true; }

signals:
    // 1-based position of the material about to be analysed, the run's size, its name.
    void progress(int current, int total, const QString& name);
    // Tags is never empty.
    void tagged(const QString& material_id, const QStringList& tags);
    // How many materials were reported through tagged.
    void finished_all(int total_tagged);

protected:
    void run() override;

private:
    const std::vector<BatchTagItem> m_materials;
    const QString m_host;
    const QString m_model;
    const TaggerFactory m_make_tagger;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_abort{false};
};

// Asks the maker's catalogue service for its version answer. An answer that is not a JSON
// object counts as failed.
class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    explicit UpdateCheckWorker(std::function<std::optional<core::Json>()> check_version);

signals:
    void work_finished(const qor::ui::settings::VersionAnswer& data);

protected:
    void run() override;

private:
    const std::function<std::optional<core::Json>()> m_check_version;
};

// Runs one library move (see core::LibraryMove) into the result it is given, which its maker reads
// once the thread has finished. Progress goes out as it comes.
class LibraryMoveWorker : public QThread {
    Q_OBJECT
public:
    LibraryMoveWorker(std::filesystem::path old_dir, std::filesystem::path new_dir, core::MoveHooks hooks,
                      std::shared_ptr<core::MoveResult> result);

    // Asks the move to stop at the next file and undo itself.
    void cancel() { m_move->cancel(); }

signals:
    // Bytes and files copied to another volume of those to copy; finishing: too late to cancel.
    void progress(qulonglong bytes_done, qulonglong bytes_total, qulonglong files_done, qulonglong files_total,
                  bool finishing);

protected:
    void run() override;

private:
    std::unique_ptr<core::LibraryMove> m_move;
    const std::shared_ptr<core::MoveResult> m_result;
};

}  // namespace qor::ui::settings

Q_DECLARE_METATYPE(qor::ui::settings::VersionAnswer)
