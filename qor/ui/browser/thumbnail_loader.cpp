#include "qor/ui/browser/thumbnail_loader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <QByteArray>

#include "qor/core/common/logging.h"
#include "qor/core/common/pytext.h"
#include "qor/core/library/thumbnail_folder.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/net/http_client.h"
#include "qor/platform/atomic_file.h"

QOR_LOGGER("qor.ui.browser_panel")

namespace fs = std::filesystem;

namespace qor::ui {
namespace {

fs::path thumb_file(const fs::path& folder, const QString& id)
{
    return folder / (id.toStdString() + ".jpg");
}

// The file's bytes, or none when it is missing, unreadable or larger than `cap`.
std::optional<std::string> read_capped(const fs::path& path, std::uint64_t cap)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > cap)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in && !in.eof())
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool is_jpg_entry(const fs::path& path)
{
    return core::pytext::suffix(path.filename().string()) == ".jpg";
}

// Removes a folder tree, going on past whatever cannot be removed and never following a link:
// a link is removed itself, whatever it points to.
void remove_tree(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec)
        return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        for (const fs::path& child : children)
            remove_tree(child);
    }
    fs::remove(path, ec);
}

}  // namespace

bool queueable(const QString& material_id, const QString& url)
{
    if (!core::is_safe_id(material_id.toStdString()))
        return false;
    auto starts_with = [&url](QLatin1StringView prefix) {
        if (url.size() < prefix.size())
            return false;
        for (qsizetype i = 0; i < prefix.size(); ++i) {
            char16_t c = url[i].unicode();
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != static_cast<char16_t>(prefix[i].unicode()))
                return false;
        }
        return true;
    };
    return starts_with(QLatin1StringView("https://")) || starts_with(QLatin1StringView("http://"));
}

fs::path get_thumb_cache_dir()
{
    return core::get_user_config().get_library_dir() / "thumbnails";
}

PreviewImage decode_thumbnail(std::string_view bytes)
{
    return decode_preview(bytes, QSize(THUMB_DECODE_SIDE, THUMB_DECODE_SIDE));
}

// ---------------------------------------------------------------------------------------

ThumbnailLoader::ThumbnailLoader(QObject* parent) : ThumbnailLoader(Options{}, parent) {}

ThumbnailLoader::ThumbnailLoader(Options options, QObject* parent)
    : QThread(parent), m_options(options)
{
    setObjectName(QStringLiteral("qor-thumbnail-loader"));
    m_retry_timer = new QTimer(this);
    m_retry_timer->setSingleShot(true);
    connect(m_retry_timer, &QTimer::timeout, this, &ThumbnailLoader::check_retries);
    // Emitted on the worker, handled here on the GUI thread.
    connect(this, &ThumbnailLoader::thumbnail_failed, this, &ThumbnailLoader::check_retries);
    connect(this, &QThread::finished, this, &ThumbnailLoader::on_run_ended);
    try {
        fs::create_directories(get_thumb_cache_dir());
    } catch (const std::exception& e) {
        qCCritical(lc, "Cannot create thumbnail cache: %s", e.what());
    }
}

ThumbnailLoader::~ThumbnailLoader()
{
    m_cancel = true;
    m_running = false;
    {
        const std::lock_guard lock(m_mutex);
        clear_queue();
    }
    // The transfer in flight polls the cancel flag at least once a second.
    wait();
}

// The item in hand ends as it was taken: a picture only the bulk fetch wanted stays unshown,
// and a request for its id meanwhile finds it in hand.
void ThumbnailLoader::clear_queue()
{
    const bool hand_store_only = !m_in_hand.isEmpty() && m_store_only.contains(m_in_hand);
    m_queue.clear();
    m_bulk_queue.clear();
    m_bulk_index.clear();
    m_store_only.clear();
    m_bulk_ids.clear();
    m_in_queue.clear();
    if (!m_in_hand.isEmpty())
        m_in_queue.insert(m_in_hand);
    if (hand_store_only)
        m_store_only.insert(m_in_hand);
}

void ThumbnailLoader::reset_bulk_counts()
{
    m_bulk_total = 0;
    m_bulk_completed = 0;
    m_bulk_failed = 0;
    m_bulk_ended.clear();
}

bool ThumbnailLoader::queue_item(Item item)
{
    const std::lock_guard lock(m_mutex);
    if (m_in_queue.contains(item.id)) {
        // A bulk item that is asked for is shown when it comes, and goes before the rest of the
        // bulk fetch; one in hand is shown when done.
        if (!m_store_only.remove(item.id))
            return false;
        const auto waiting = m_bulk_index.find(item.id);
        if (waiting == m_bulk_index.end())
            return false;
        m_queue.push_back(std::move(*waiting.value()));
        m_bulk_queue.erase(waiting.value());
        m_bulk_index.erase(waiting);
        return true;
    }
    const auto backoff = m_backoff.constFind(item.id);
    if (backoff != m_backoff.cend() && now() < backoff->retry_at)
        return false;
    m_in_queue.insert(item.id);
    m_queue.push_back(std::move(item));
    return true;
}

void ThumbnailLoader::enqueue(const QString& material_id, const QString& url)
{
    if (m_memory_index.contains(material_id) || !queueable(material_id, url))
        return;
    if (queue_item({material_id, url.toStdString()}))
        ensure_running();
}

void ThumbnailLoader::enqueue_from_disk(const QString& material_id)
{
    if (m_memory_index.contains(material_id) || !core::is_safe_id(material_id.toStdString()))
        return;
    if (queue_item({material_id, {}}))
        ensure_running();
}

int ThumbnailLoader::enqueue_bulk(const std::vector<std::pair<QString, QString>>& items)
{
    return enqueue_bulk_candidates(bulk_candidates(items, get_thumb_cache_dir())).queued;
}

std::vector<ThumbnailLoader::Item> ThumbnailLoader::bulk_candidates(
    const std::vector<std::pair<QString, QString>>& items, const fs::path& folder, const std::atomic<bool>* cancelled)
{
    std::vector<Item> candidates;
    for (const auto& [id, url] : items) {
        if (cancelled != nullptr && cancelled->load())
            break;
        if (!queueable(id, url))
            continue;
        std::error_code ec;
        if (fs::exists(thumb_file(folder, id), ec))
            continue;
        candidates.push_back({id, url.toStdString()});
    }
    return candidates;
}

ThumbnailLoader::BulkQueued ThumbnailLoader::enqueue_bulk_candidates(std::vector<Item> candidates)
{
    // One bookkeeping step that queues the items and sets the counters together, so the worker
    // counts every one of them. A fetch under way takes them as its own.
    BulkQueued queued;
    {
        const std::lock_guard lock(m_mutex);
        if (m_bulk_total == 0)
            reset_bulk_counts();
        for (Item& item : candidates) {
            // An item still in hand has not counted yet, though it has left the queue.
            if (m_memory_index.contains(item.id) || m_in_queue.contains(item.id) || m_bulk_ids.contains(item.id))
                continue;
            // The look for missing files began before the fetch stored this one: it has counted.
            const auto ended = m_bulk_ended.constFind(item.id);
            if (ended != m_bulk_ended.cend() && !ended.value())
                continue;
            // Tried again: the same item of the fetch, no longer ended.
            if (ended != m_bulk_ended.cend()) {
                m_bulk_ended.erase(ended);
                --m_bulk_completed;
                --m_bulk_failed;
            } else {
                ++m_bulk_total;
            }
            m_in_queue.insert(item.id);
            m_store_only.insert(item.id);
            m_bulk_ids.insert(item.id);
            m_bulk_queue.push_back(std::move(item));
            m_bulk_index.insert(m_bulk_queue.back().id, std::prev(m_bulk_queue.end()));
            ++queued.queued;
        }
        queued.completed = m_bulk_completed;
        queued.total = m_bulk_total;
    }
    if (queued.queued > 0) {
        qCInfo(lc, "Bulk thumbnail fetch: %d to download", queued.queued);
        ensure_running();
    }
    return queued;
}

void ThumbnailLoader::cancel_bulk()
{
    const std::lock_guard lock(m_mutex);
    for (const Item& item : m_bulk_queue) {
        m_in_queue.remove(item.id);
        m_store_only.remove(item.id);
    }
    m_bulk_queue.clear();
    m_bulk_index.clear();
    m_bulk_ids.clear();
    reset_bulk_counts();
}

void ThumbnailLoader::bring_forward(const QStringList& ids)
{
    QHash<QString, qsizetype> rank;
    rank.reserve(ids.size());
    for (qsizetype i = 0; i < ids.size(); ++i)
        rank.emplace(ids[i], i);
    const std::lock_guard lock(m_mutex);
    if (m_queue.size() < 2 || rank.isEmpty())
        return;
    const auto asked = [&rank](const Item& item) { return rank.contains(item.id); };
    const auto behind = std::stable_partition(m_queue.begin(), m_queue.end(), asked);
    std::stable_sort(m_queue.begin(), behind,
                     [&rank](const Item& a, const Item& b) { return rank.value(a.id) < rank.value(b.id); });
}

void ThumbnailLoader::set_held(bool held)
{
    m_held = held;
    if (held) {
        const std::lock_guard lock(m_mutex);
        m_running = false;  // the run ends after the item in hand; the queue waits
    }
    if (!held && queued_count() > 0)
        ensure_running();
}

void ThumbnailLoader::ensure_running()
{
    if (m_held)
        return;
    {
        // The worker decides to end under the same lock, so an item queued before that
        // decision is taken by the running loop and one queued after it finds m_running false.
        const std::lock_guard lock(m_mutex);
        if (m_running && isRunning())
            return;
    }
    if (isRunning()) {
        // A run still ending its item in hand (after a hold or a stop) starts the next one when
        // it has ended (on_run_ended); only a thread past its run is waited for, briefly.
        if (m_busy || !wait(RESTART_WAIT_MS))
            return;
    }
    m_cancel = false;
    m_running = true;
    m_busy = true;
    start();
}

// A run that ended leaves work behind when it was held or stopped part way and requests came
// meanwhile: they are taken by a new run, unless the loader is held.
void ThumbnailLoader::on_run_ended()
{
    if (!m_held && queued_count() > 0)
        ensure_running();
}

void ThumbnailLoader::stop()
{
    m_retry_timer->stop();
    m_running = false;
    {
        const std::lock_guard lock(m_mutex);
        clear_queue();
    }
    wait(STOP_WAIT_MS);
}

int ThumbnailLoader::queued_count() const
{
    const std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queue.size() + m_bulk_queue.size());
}

std::pair<int, int> ThumbnailLoader::bulk_counters() const
{
    const std::lock_guard lock(m_mutex);
    return {m_bulk_completed, m_bulk_total};
}

void ThumbnailLoader::run()
{
    try {
        run_items();
    } catch (const std::exception& e) {
        qCWarning(lc, "Thumbnail loader stopped: %s", e.what());
    } catch (...) {
        qCWarning(lc, "Thumbnail loader stopped by an unknown error");
    }
    // Whatever ended the run, the next enqueue must find the loop stopped.
    const std::lock_guard lock(m_mutex);
    m_in_hand.clear();
    m_running = false;
    m_busy = false;
}

void ThumbnailLoader::run_items()
{
    int queued = 0;
    {
        const std::lock_guard lock(m_mutex);
        queued = static_cast<int>(m_queue.size() + m_bulk_queue.size());
    }
    qCInfo(lc, "Thumbnail loader started (%d queued)", queued);
    {
        const std::lock_guard lock(m_mutex);
        m_failed_in_run = 0;
    }
    const fs::path folder = get_thumb_cache_dir();
    for (;;) {
        Item item;
        {
            const std::lock_guard lock(m_mutex);
            const bool empty = m_queue.empty() && m_bulk_queue.empty();
            if (!m_running || empty) {
                // A bulk fetch held part way goes on counting once released; one whose items
                // a stop dropped is over.
                if (empty)
                    reset_bulk_counts();
                m_running = false;
                break;
            }
            if (!m_queue.empty()) {
                item = std::move(m_queue.front());
                m_queue.pop_front();
            } else {
                item = std::move(m_bulk_queue.front());
                m_bulk_index.remove(item.id);
                m_bulk_queue.pop_front();
            }
            m_in_hand = item.id;
        }
        process(item, folder);
    }
    int cached = 0;
    int failed = 0;
    {
        const std::lock_guard lock(m_mutex);
        cached = static_cast<int>(m_cached_ids.size());
        failed = m_failed_in_run;
    }
    qCInfo(lc, "Thumbnail loader finished (%d cached, %d failed)", cached, failed);
}

void ThumbnailLoader::process(const Item& item, const fs::path& folder)
{
    bool cached = false;
    {
        const std::lock_guard lock(m_mutex);
        cached = m_cached_ids.contains(item.id);
    }
    if (cached) {
        finish_item(item.id);
        return;
    }
    if (const auto image = from_disk(item.id, folder, !item.url.empty())) {
        finish_item(item.id, &*image);
        return;
    }
    if (item.url.empty()) {
        emit thumbnail_failed(item.id);
        finish_item(item.id);
        return;
    }
    std::optional<QImage> image;
    try {
        image = download(item);
    } catch (const std::exception& e) {
        qCDebug(lc, "Thumbnail download failed for %s: %s", qUtf8Printable(item.id), e.what());
    }
    if (!image) {
        record_failure(item.id);
        emit thumbnail_failed(item.id);
    }
    finish_item(item.id, image && !image->isNull() ? &*image : nullptr, !image);
}

// The material's thumbnail file, when it decodes completely. A file that does not (cut short,
// corrupt, or beyond what a preview may take) and can be fetched again is removed, unless a
// picture the user chose has replaced it meanwhile; one that cannot be fetched stays.
std::optional<QImage> ThumbnailLoader::from_disk(const QString& id, const fs::path& folder, bool refetchable)
{
    const std::string name = id.toStdString();
    std::uint64_t generation = 0;
    core::with_thumbnail_folder([&](core::ThumbnailWrites& writes) { generation = writes.own_pictures_of(name); });
    const fs::path file = thumb_file(folder, id);
    const auto bytes = read_capped(file, m_options.max_body_bytes);
    if (!bytes)
        return std::nullopt;
    PreviewImage preview = decode_thumbnail(*bytes);
    if (preview.ok())
        return std::move(preview.image);
    if (!refetchable) {
        qCInfo(lc, "Thumbnail file for %s not shown: %s", name.c_str(), qUtf8Printable(preview.reason));
        return std::nullopt;
    }
    qCInfo(lc, "Thumbnail file for %s fetched again: %s", name.c_str(), qUtf8Printable(preview.reason));
    core::with_thumbnail_folder([&](core::ThumbnailWrites& writes) {
        if (writes.own_pictures_of(name) == generation) {
            std::error_code ec;
            fs::remove(file, ec);
        }
    });
    return std::nullopt;
}

// Fetches and stores the item's preview: its picture, a null picture when one the user chose
// meanwhile stays in its place, or none when the download failed. Only a body that decodes is
// stored, so the folder never holds a file that would have to be fetched again.
std::optional<QImage> ThumbnailLoader::download(const Item& item)
{
    const std::string id = item.id.toStdString();
    std::uint64_t generation = 0;
    std::uint64_t clears = 0;
    core::with_thumbnail_folder([&](core::ThumbnailWrites& writes) {
        generation = writes.own_pictures_of(id);
        clears = writes.clears;
    });

    net::Request request;
    request.url = item.url;
    request.connect_timeout = m_options.timeout_seconds;
    request.read_timeout = m_options.timeout_seconds;
    request.max_body_bytes = m_options.max_body_bytes;
    request.cancelled = [this] { return m_cancel.load(); };
    const net::Response response = net::fetch(request);
    if (response.status != 200) {
        qCDebug(lc, "Thumbnail HTTP %ld for %s", response.status, id.c_str());
        return std::nullopt;
    }
    PreviewImage preview = decode_thumbnail(response.body);
    if (preview.status == PreviewImage::Status::too_large) {
        qCInfo(lc, "Preview for %s refused: %s", id.c_str(), qUtf8Printable(preview.reason));
        return std::nullopt;
    }
    if (!preview.ok()) {
        qCDebug(lc, "Failed to decode image for %s", id.c_str());
        return std::nullopt;
    }
    bool chosen_meanwhile = false;
    core::with_thumbnail_folder([&](core::ThumbnailWrites& writes) {
        if (writes.own_pictures_of(id) != generation) {
            chosen_meanwhile = true;  // the user's picture stays, on disk and on screen
            return;
        }
        // The folder was cleared since this began: a picture nobody asked to see stays out of it.
        bool store_only = false;
        if (writes.clears != clears) {
            const std::lock_guard own(m_mutex);
            store_only = m_store_only.contains(item.id);
        }
        try {
            // A cache file: replaced whole, but not flushed, since a lost one is fetched again.
            if (!store_only)
                platform::replace_file(get_thumb_cache_dir() / (id + ".jpg"), response.body);
        } catch (const std::exception&) {
            // Not stored (no folder, read-only, disk full): the picture is still shown.
        }
    });
    if (chosen_meanwhile)
        return QImage();
    {
        const std::lock_guard lock(m_mutex);
        m_backoff.remove(item.id);
    }
    return std::move(preview.image);
}

void ThumbnailLoader::record_failure(const QString& id)
{
    const std::lock_guard lock(m_mutex);
    Backoff& backoff = m_backoff[id];
    ++backoff.failures;
    std::int64_t wait = m_options.retry_after_ms;
    for (int i = 1; i < backoff.failures && wait < m_options.longest_retry_ms; ++i)
        wait *= 2;
    backoff.retry_at = now() + std::chrono::milliseconds(std::min(wait, m_options.longest_retry_ms));
    ++m_failed_in_run;
}

std::chrono::steady_clock::time_point ThumbnailLoader::now() const
{
    return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

void ThumbnailLoader::check_retries()
{
    const auto now = this->now();
    bool ended = false;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        const std::lock_guard lock(m_mutex);
        for (const Backoff& backoff : std::as_const(m_backoff)) {
            if (backoff.retry_at <= now)
                ended = ended || backoff.retry_at > m_retries_checked;
            else if (!next || backoff.retry_at < *next)
                next = backoff.retry_at;
        }
    }
    m_retries_checked = now;
    // A timer that fires early finds nothing ended and waits again for the rest.
    if (next)
        m_retry_timer->start(static_cast<int>(std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), m_options.longest_retry_ms)));
    else
        m_retry_timer->stop();
    if (ended)
        emit retry_due();
}

// Ends an item: its picture, when it has one, goes to the screen unless only the bulk fetch
// wants it. The signals go out without the lock held: a receiver on this thread may call back.
void ThumbnailLoader::finish_item(const QString& id, const QImage* image, bool failed)
{
    const int side = m_card_side;
    bool store_only = false;
    if (image != nullptr) {
        const std::lock_guard lock(m_mutex);
        store_only = m_store_only.contains(id);
    }
    // Fitted outside the lock; an id asked for meanwhile is shown unfitted, the card fits it.
    QImage fitted;
    if (image != nullptr && !store_only && side > 0 && (image->width() != side || image->height() != side))
        fitted = image->scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);

    // Deciding not to show the picture and leaving the queue are one step, so that a request
    // for the id either makes this picture shown or queues the id anew.
    bool shown = false;
    {
        const std::lock_guard lock(m_mutex);
        shown = !m_store_only.remove(id);
        if (!shown)
            m_in_queue.remove(id);
    }
    if (image != nullptr && shown) {
        emit thumbnail_ready(id, *image);
        if (!fitted.isNull())
            emit thumbnail_fitted(id, fitted, side);
    }
    std::optional<std::array<int, 3>> report;
    {
        const std::lock_guard lock(m_mutex);
        if (shown)
            m_in_queue.remove(id);
        m_in_hand.clear();
        // An item of the bulk fetch counts however it ends (its file or a picture held may
        // answer it meanwhile), so that the count reaches the total; a card's own request never
        // counts. Once every item has ended the fetch is over, and a later one counts afresh.
        if (m_bulk_ids.remove(id) && m_bulk_total > 0) {
            ++m_bulk_completed;
            if (failed)
                ++m_bulk_failed;
            m_bulk_ended.insert(id, failed);
            report = {m_bulk_completed, m_bulk_total, m_bulk_failed};
            if (m_bulk_completed >= m_bulk_total)
                reset_bulk_counts();
        }
    }
    if (report)
        emit bulk_progress((*report)[0], (*report)[1], (*report)[2]);
}

// ---------------------------------------------------------------------------------------

std::optional<QPixmap> ThumbnailLoader::get_cached(const QString& material_id)
{
    const auto it = m_memory_index.find(material_id);
    if (it == m_memory_index.end())
        return std::nullopt;
    m_memory_order.splice(m_memory_order.end(), m_memory_order, it.value());
    return it.value()->second;
}

void ThumbnailLoader::store_pixmap(const QString& material_id, const QPixmap& pixmap)
{
    const auto it = m_memory_index.find(material_id);
    if (it != m_memory_index.end()) {
        m_memory_bytes += pixmap_bytes(pixmap) - pixmap_bytes(it.value()->second);
        it.value()->second = pixmap;
    } else {
        m_memory_order.emplace_back(material_id, pixmap);
        m_memory_index.insert(material_id, std::prev(m_memory_order.end()));
        m_memory_bytes += pixmap_bytes(pixmap);
    }
    // The newest picture stays even when it alone is over the bound.
    std::vector<QString> evicted;
    while (m_memory_bytes > MAX_CACHE_BYTES && m_memory_order.size() > 1) {
        const auto& [id, oldest] = m_memory_order.front();
        if (id == material_id) {
            m_memory_order.splice(m_memory_order.end(), m_memory_order, m_memory_order.begin());
            continue;
        }
        m_memory_bytes -= pixmap_bytes(oldest);
        evicted.push_back(id);
        m_memory_index.remove(id);
        m_memory_order.pop_front();
    }
    const std::lock_guard lock(m_mutex);
    m_cached_ids.insert(material_id);
    m_backoff.remove(material_id);
    for (const QString& id : evicted)
        m_cached_ids.remove(id);
}

void ThumbnailLoader::clear_memory_cache()
{
    m_memory_order.clear();
    m_memory_index.clear();
    m_memory_bytes = 0;
    const std::lock_guard lock(m_mutex);
    m_cached_ids.clear();
}

std::int64_t ThumbnailLoader::get_cache_size_bytes()
{
    const fs::path folder = get_thumb_cache_dir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return 0;
    std::int64_t total = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec)
                total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

int ThumbnailLoader::get_cached_count()
{
    const fs::path folder = get_thumb_cache_dir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return 0;
    int count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_jpg_entry(it->path()))
            ++count;
    }
    return count;
}

void ThumbnailLoader::clear_disk_cache()
{
    const fs::path folder = get_thumb_cache_dir();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        // A linked folder loses the link, not its target's content.
        remove_tree(folder);
        fs::create_directories(folder);
    }
    qCInfo(lc, "Thumbnail disk cache cleared");
}

}  // namespace qor::ui
