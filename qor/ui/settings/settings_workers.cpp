/*
 * Runs each slow settings task on a thread of its own and hands the outcome back by signal, or for
 * the library move through a shared result. A constructor, called on the creating thread, stores
 * the inputs and registers the worker; run() then does the work and turns an exception from the
 * task into a failed or shortened outcome. The workers that talk to the vision model build their
 * tagger inside run(), so it lives and dies on that thread. Stop requests come from other threads,
 * which is why the flags they set are atomic.
 */
#include "qor/ui/settings/settings_workers.h"

#include <exception>
#include <utility>

#include "qor/ai_tagging/tagger.h"
#include "qor/ui/widgets/thread_keeper.h"

namespace qor::ui::settings {

namespace {

// Every worker ends the same way: it deletes itself once its thread is done, and the keeper
// knows it until then.
void keep_until_done(QThread* worker, const char* name, std::function<void()> abort)
{
    worker->setObjectName(QString::fromLatin1(name));
    // The worker object lives in the thread that created it, so the deletion runs in that thread's
    // event loop, after run() has returned. A raw pointer kept to the worker is no longer valid
    // after that.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    ThreadKeeper::instance().register_worker(worker, std::move(abort));
}

std::unique_ptr<ai_tagging::VisionTagger> make(const TaggerFactory& factory, const QString& host,
                                                const QString& model, const std::atomic<bool>& abort)
{
    // The factory's result is used at once, so it must not be null.
    auto tagger = factory(host.toStdString(), model.toStdString());
    // The check holds the flag by reference, so the flag must outlive the tagger. It does here:
    // the flag is a member of the worker and the tagger is local to its run().
    tagger->set_cancel_check([&abort] { return abort.load(); });
    return tagger;
}

}  // namespace

OllamaCheckWorker::OllamaCheckWorker(QString host, QString model, TaggerFactory make_tagger)
    : m_host(std::move(host)), m_model(std::move(model)), m_make_tagger(std::move(make_tagger))
{
    // The abort only sets the flag and returns; the tagger sees it the next time it calls its
    // cancel check.
    keep_until_done(this, "qor-ollama-check", [this] { m_abort = true; });
}

void OllamaCheckWorker::run()
{
    bool available = false;
    try {
        available = make(m_make_tagger, m_host, m_model, m_abort)->is_available();
    } catch (...) {
        available = false;
    }
    // An aborted check proves nothing about the server, so no answer goes out.
    if (!m_abort)
        emit work_finished(available);
}

OllamaTestWorker::OllamaTestWorker(QString host, QString model, TaggerFactory make_tagger)
    : m_host(std::move(host)), m_model(std::move(model)), m_make_tagger(std::move(make_tagger))
{
    keep_until_done(this, "qor-ollama-test", [this] { m_abort = true; });
}

void OllamaTestWorker::run()
{
    core::Json result;
    try {
        // The conversion to JSON is inside the try as well, so an error there also becomes a
        // failed result.
        result = make(m_make_tagger, m_host, m_model, m_abort)->test_connection().to_json();
    } catch (const std::exception& e) {
        result = core::Json{{"success", false}, {"messages", core::Json::array({e.what()})}};
    } catch (...) {
        result = core::Json{{"success", false}, {"messages", core::Json::array({"Unknown error"})}};
    }
    if (!m_abort)
        emit work_finished(result);
}

OllamaDiscoverWorker::OllamaDiscoverWorker(std::function<std::vector<ai_tagging::DiscoveredServer>()> discover)
    : m_discover(std::move(discover))
{
    // The search is given no flag to watch, so there is no abort to register and its answer is
    // emitted in every case.
    keep_until_done(this, "qor-ollama-discover", {});
}

void OllamaDiscoverWorker::run()
{
    core::Json servers = core::Json::array();
    try {
        for (const ai_tagging::DiscoveredServer& server : m_discover())
            servers.push_back(server.to_json());
    } catch (...) {
        // Drops a list filled only in part: an error while converting the third server also
        // discards the first two.
        servers = core::Json::array();
    }
    emit work_finished(servers);
}

BatchTagWorker::BatchTagWorker(std::vector<BatchTagItem> materials, QString host, QString model,
                               TaggerFactory make_tagger)
    : m_materials(std::move(materials))
    , m_host(std::move(host))
    , m_model(std::move(model))
    , m_make_tagger(std::move(make_tagger))
{
    keep_until_done(this, "qor-batch-tag", [this] {
        m_cancelled = true;
        // Both flags are needed: m_cancelled ends the loop, while m_abort reaches the tagger's
        // cancel check and discards the result in work.
        m_abort = true;
    });
}

void BatchTagWorker::run()
{
    const int total = static_cast<int>(m_materials.size());
    int count = 0;
    try {
        const auto tagger = make(m_make_tagger, m_host, m_model, m_abort);
        for (int i = 0; i < total; ++i) {
            // With five materials and cancel() called during the third, the third is still
            // reported if it has tags, and the loop ends here before the fourth.
            if (m_cancelled)
                break;
            const BatchTagItem& item = m_materials[static_cast<std::size_t>(i)];
            emit progress(i + 1, total, QString::fromStdString(item.name));
            std::optional<ai_tagging::TagResult> result;
            try {
                result = tagger->analyze_thumbnail(item.image_path, item.name, item.category);
            } catch (const std::exception&) {
                // A material that fails counts as untagged and the run goes on with the next one.
                result.reset();
            }
            if (m_abort)
                break;
            // Keeps the promise that tagged never carries an empty list, and lets count rise only
            // together with that signal.
            if (result && !result->tags.empty()) {
                QStringList tags;
                for (const std::string& tag : result->tags)
                    tags.append(QString::fromStdString(tag));
                emit tagged(QString::fromStdString(item.material_id), tags);
                ++count;
            }
        }
    } catch (...) {
        // The tagger could not be made: the run ends with what it has.
    }
    // Emitted after a full, cancelled, aborted or failed run alike, so a listener can rely on it
    // to end its progress display.
    emit finished_all(count);
}

UpdateCheckWorker::UpdateCheckWorker(std::function<std::optional<core::Json>()> check_version)
    : m_check_version(std::move(check_version))
{
    // The answer crosses from the worker's thread to the receiver's, and a queued signal needs its
    // argument type registered.
    qRegisterMetaType<VersionAnswer>();
    keep_until_done(this, "qor-update-check", {});
}

void UpdateCheckWorker::run()
{
    VersionAnswer answer;
    try {
        answer = m_check_version();
        if (answer && !answer->is_object())
            answer.reset();
    } catch (...) {
        answer.reset();
    }
    emit work_finished(answer);
}

LibraryMoveWorker::LibraryMoveWorker(std::filesystem::path old_dir, std::filesystem::path new_dir, core::MoveHooks hooks,
                                     std::shared_ptr<core::MoveResult> result)
    : m_result(std::move(result))
{
    // Replaces whatever progress hook the caller passed. It must be set before the hooks are moved
    // into the move object below.
    hooks.progress = [this](const core::MoveProgress& p) {
        emit progress(p.bytes_done, p.bytes_total, p.files_done, p.files_total, p.finishing);
    };
    m_move = std::make_unique<core::LibraryMove>(std::move(old_dir), std::move(new_dir), std::move(hooks));
    keep_until_done(this, "qor-library-move", [this] { m_move->cancel(); });
}

void LibraryMoveWorker::run()
{
    // If run() throws, the assignment does not happen, so the handlers set only the outcome and
    // the error and leave the other fields as they were.
    try {
        *m_result = m_move->run();
    } catch (const std::exception& e) {
        // The move reports its own failures; this is the last guard of the thread.
        m_result->outcome = core::MoveOutcome::Failed;
        m_result->error = e.what();
    } catch (...) {
        m_result->outcome = core::MoveOutcome::Failed;
        m_result->error = "unknown error";
    }
}

}  // namespace qor::ui::settings
