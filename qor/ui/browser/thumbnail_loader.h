#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>

#include "qor/ui/browser/browser_constants.h"
#include "qor/ui/widgets/preview_decoder.h"

namespace qor::ui {

// Whether a material's preview may be fetched: a safe id (tested first) and an address that
// starts with "http://" or "https://", the scheme compared in ASCII letters only.
bool queueable(const QString& material_id, const QString& url);

// The thumbnail folder: the library folder of the user settings joined with "thumbnails", looked
// up anew at every call. Creates nothing.
std::filesystem::path get_thumb_cache_dir();

// A preview from encoded bytes, the format read from the data, decoded at most as large as
// the largest card shows it (THUMB_DECODE_SIDE), within the preview decoder's own memory bound.
PreviewImage decode_thumbnail(std::string_view bytes);

// Brings preview images of catalogue materials to the screen in the background: one worker
// thread takes (material id, preview address) pairs first in, first out, answers each from the
// material's <id>.jpg in the thumbnail folder when that decodes completely (a file that does
// not is removed), and otherwise downloads the address, decodes the bytes at card size and
// stores them there as received. Every image asked for goes to the GUI thread through
// thumbnail_ready; an item that yields none goes through thumbnail_failed, and a failed
// download is not asked for again until its back-off has passed. A memory cache of ready
// pixmaps, bounded in bytes (GUI thread only), saves the repeat work. Materials without a
// preview address get disk-only requests, answered from their file alone.
//
// The cards in view go first: the grid brings their requests forward, ahead of those of cards
// scrolled past.
//
// A bulk fetch fills the thumbnail folder behind the requests of the screen: its items wait
// until no other request does, and their pictures are only stored, so that they never push the
// pictures on screen out of the memory caches. A bulk item that is asked for meanwhile (its
// card came into view, or it was selected) moves ahead and is shown like any other. A second
// bulk fetch while one runs adds its new items to it: one total, counted to its end.
class ThumbnailLoader : public QThread {
    Q_OBJECT

public:
    // One preview to fetch: a material id and its preview address (empty for a request answered
    // from the thumbnail file alone).
    struct Item {
        QString id;
        std::string url;
    };

    // Where a bulk fetch stands after items were added to it: how many were just queued, how
    // many of its items have ended and how many it has in all (0 when no fetch runs).
    struct BulkQueued {
        int queued = 0;
        int completed = 0;
        int total = 0;
    };

    // What back-offs are measured on; read on the GUI thread and the worker.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        double timeout_seconds = 10.0;  // connecting, and each wait for data
        std::uint64_t max_body_bytes = 16ull << 20;
        // After a failed download the id is not queued again for this long, doubled with
        // every further failure up to the longest wait; a bulk fetch asks regardless.
        std::int64_t retry_after_ms = 30'000;
        std::int64_t longest_retry_ms = 15 * 60'000;
        Clock clock;  // the steady clock when empty
    };

    explicit ThumbnailLoader(QObject* parent = nullptr);
    ThumbnailLoader(Options options, QObject* parent);
    // Cancels a transfer in flight and waits for the thread: a running thread is never destroyed.
    ~ThumbnailLoader() override;

    // Queues one preview fetch unless the id is in the memory cache, the pair is not queueable,
    // the id is already queued or its last download failed too recently; starts the worker
    // when needed.
    void enqueue(const QString& material_id, const QString& url);
    // Queues a look at the material's thumbnail file alone (no network, no bulk counting), for
    // materials without a preview address; refused for an unsafe id.
    void enqueue_from_disk(const QString& material_id);
    // Queues every pair not cached, refused, already on disk or queued behind every other
    // request, to be stored without being shown, and counts them as items of the bulk fetch
    // (a new one, or the one under way); returns how many it queued.
    int enqueue_bulk(const std::vector<std::pair<QString, QString>>& items);
    // The part of enqueue_bulk that reads the disk, for a thread of its own: the pairs that are
    // queueable and have no thumbnail file in `folder`, in their order. Ends early, with what it
    // has, once `cancelled` holds. Any thread.
    static std::vector<Item> bulk_candidates(const std::vector<std::pair<QString, QString>>& items,
                                             const std::filesystem::path& folder,
                                             const std::atomic<bool>* cancelled = nullptr);
    // The rest of enqueue_bulk on what bulk_candidates found: queues those neither in the memory
    // cache nor queued, as enqueue_bulk does. A fetch under way takes them as its own: an item
    // of it that failed is tried again as the same item, no longer ended, and one it has fetched
    // is not queued again, so that each picture counts once.
    BulkQueued enqueue_bulk_candidates(std::vector<Item> candidates);
    // Ends the bulk fetch: its waiting items are dropped (those a card asked for stay, as the
    // card's requests), its counts go back to 0 and it reports nothing more. An item of it in
    // hand is stored, not shown.
    void cancel_bulk();
    // Moves the waiting requests of these ids ahead of every other request, in this order, so
    // that the cards in view go before those scrolled past. The item in hand runs on.
    void bring_forward(const QStringList& ids);
    // Ends the worker after the item in hand, drops the queue, waits up to STOP_WAIT_MS. The
    // item in hand ends as it was taken: one only the bulk fetch wanted is stored, not shown.
    void stop();
    // The thumbnail side the grid shows its cards at: each picture is also fitted to it on the
    // worker (thumbnail_fitted), so that the GUI thread does not fit it when the card is painted.
    void set_card_side(int side) { m_card_side = side; }
    // While held, requests queue up and nothing is read or fetched; a worker that runs ends
    // after the item in hand. Releasing starts the worker on what waits, at once or, while the
    // worker still ends its item in hand, as soon as it has.
    void set_held(bool held);
    // Whether the worker may still read or write a thumbnail file: false once its run has
    // ended. The thread's finished signal follows that end.
    bool busy() const { return m_busy; }

    // The memory cache, bounded by the bytes of its pixmaps (MAX_CACHE_BYTES). get_cached marks
    // the entry most recently used; storing an id that is already held replaces its pixmap in
    // place.
    std::optional<QPixmap> get_cached(const QString& material_id);
    void store_pixmap(const QString& material_id, const QPixmap& pixmap);
    int memory_cache_size() const { return static_cast<int>(m_memory_order.size()); }
    std::int64_t memory_cache_bytes() const { return m_memory_bytes; }
    void clear_memory_cache();

    // The thumbnail folder's bytes (regular files directly in it), its count of "*.jpg" entries,
    // and emptying it (a linked folder is unlinked, its target left alone).
    static std::int64_t get_cache_size_bytes();
    static int get_cached_count();
    static void clear_disk_cache();

    // Says retry_due when the back-off of a failed download has ended since the last look, and
    // sets the timer for the next one to end. The loader looks on its own after each failure and
    // at each end; a test may look at any moment.
    void check_retries();

    // Test access to the queue's bookkeeping: the items waiting, bulk items included.
    int queued_count() const;
    std::pair<int, int> bulk_counters() const;

    static constexpr std::int64_t MAX_CACHE_BYTES = MAX_THUMB_CACHE_BYTES;
    static constexpr unsigned long STOP_WAIT_MS = 2000;
    static constexpr unsigned long RESTART_WAIT_MS = 1000;

signals:
    void thumbnail_ready(const QString& material_id, const QImage& image);
    // An item that ended without a picture: a failed or refused download, or a disk-only
    // request whose file is missing or does not decode.
    void thumbnail_failed(const QString& material_id);
    // Follows a thumbnail_ready whose picture is not card-sized: the same picture fitted inside
    // side × side (its aspect kept) for the grid's cards.
    void thumbnail_fitted(const QString& material_id, const QImage& image, int side);
    // After each item of a bulk fetch, however it ended (fetched, found on disk or in memory,
    // failed); a card's own request fetched meanwhile is not one of them. `failed` counts the
    // items that ended without a picture. The count never passes the total, and reaches it
    // once, at the fetch's end.
    void bulk_progress(int completed, int total, int failed);
    // The back-off of a failed download has ended: the cards in view may ask again (GUI thread).
    void retry_due();

protected:
    void run() override;

private:
    bool queue_item(Item item);
    void clear_queue();  // under m_mutex
    void ensure_running();
    void on_run_ended();
    void run_items();
    struct Backoff {
        int failures = 0;
        std::chrono::steady_clock::time_point retry_at;
    };

    void process(const Item& item, const std::filesystem::path& folder);
    std::optional<QImage> from_disk(const QString& id, const std::filesystem::path& folder, bool refetchable);
    std::optional<QImage> download(const Item& item);
    void finish_item(const QString& id, const QImage* image = nullptr, bool failed = false);
    void reset_bulk_counts();  // under m_mutex
    void record_failure(const QString& id);
    std::chrono::steady_clock::time_point now() const;

    Options m_options;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_busy{false};
    std::atomic<int> m_card_side{THUMB_INITIAL_DISPLAY};
    bool m_held = false;  // GUI thread only

    mutable std::mutex m_mutex;  // guards the fields below up to m_cached_ids
    std::deque<Item> m_queue;
    // The bulk fetch's items, taken when m_queue is empty, and where each id's item stands.
    std::list<Item> m_bulk_queue;
    QHash<QString, std::list<Item>::iterator> m_bulk_index;
    // Ids of bulk items that nobody has asked to see: their pictures are stored, not delivered.
    QSet<QString> m_store_only;
    QSet<QString> m_bulk_ids;  // bulk items not ended yet, asked for or not
    QSet<QString> m_in_queue;
    QString m_in_hand;  // the id the worker processes, empty between items
    int m_bulk_total = 0;
    int m_bulk_completed = 0;
    int m_bulk_failed = 0;
    // Items of the fetch that have ended: true for those that ended without a picture.
    QHash<QString, bool> m_bulk_ended;
    QHash<QString, Backoff> m_backoff;  // ids whose last download failed
    int m_failed_in_run = 0;
    QSet<QString> m_cached_ids;  // the memory cache's ids, for the worker's test

    // GUI thread only: fires when the earliest back-off still running ends.
    QTimer* m_retry_timer = nullptr;
    std::chrono::steady_clock::time_point m_retries_checked;  // GUI thread only

    // GUI thread only: least recently used first, and the bytes of the pixmaps held.
    std::list<std::pair<QString, QPixmap>> m_memory_order;
    QHash<QString, std::list<std::pair<QString, QPixmap>>::iterator> m_memory_index;
    std::int64_t m_memory_bytes = 0;
};

}  // namespace qor::ui
