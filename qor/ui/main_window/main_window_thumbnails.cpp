// The thumbnail cache as a whole: fetching every missing thumbnail in the background with its
// progress in the status bar, and clearing the cache after asking.
#include "qor/ui/main_window/main_window.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/library/thumbnail_folder.h"
#include "qor/core/settings/safety.h"
#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"
#include "qor/ui/widgets/background_task.h"

QOR_LOGGER("qor.ui.main_window")

namespace fs = std::filesystem;

namespace qor::ui {

namespace {

QString text_of(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// What the catalogue walk of Fetch All Missing found.
struct MissingThumbnails {
    int cached = 0;                // thumbnail files in the folder
    qsizetype with_preview = 0;    // materials with an id and a preview address
    std::vector<ThumbnailLoader::Item> missing;  // those of them to fetch, before the memory cache
};

// Reads the catalogue and the thumbnail folder; runs on a thread of its own.
MissingThumbnails find_missing_thumbnails(core::Database& db, const fs::path& folder,
                                          const std::atomic<bool>& cancelled)
{
    MissingThumbnails found;
    found.cached = ThumbnailLoader::get_cached_count();
    if (cancelled)
        return found;
    std::vector<std::pair<QString, QString>> items;
    for (const auto& record : db.get_all_materials()) {
        QString id = text_of(record, "id");
        QString url = text_of(record, "preview_url");
        if (!id.isEmpty() && !url.isEmpty())
            items.emplace_back(std::move(id), std::move(url));
    }
    found.with_preview = static_cast<qsizetype>(items.size());
    found.missing = ThumbnailLoader::bulk_candidates(items, folder, &cancelled);
    return found;
}

// The thumbnail files in the folder that can be fetched again: "<safe id>.jpg" files (not links)
// whose material's thumbnail is not the user's own (as the catalogue records it now); `kept`
// counts those passed over for it. Runs under the folder's lock (see thumbnail_folder.h), so
// that a picture of the user's own in the folder now is known as theirs.
std::vector<fs::path> cached_thumbnails(core::Database& db, const fs::path& folder, int* kept = nullptr)
{
    const std::vector<std::string> own = db.own_thumbnail_ids();
    const std::set<std::string> keep(own.begin(), own.end());
    std::vector<fs::path> cached;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path& file = entry.path();
        const std::string id = file.stem().string();
        if (file.extension() != ".jpg" || !core::is_safe_id(id) || !entry.is_regular_file(ec)
            || entry.is_symlink(ec))
            continue;
        if (keep.count(id) == 0)
            cached.push_back(file);
        else if (kept != nullptr)
            ++*kept;
    }
    return cached;
}

}  // namespace

void MainWindow::fetch_all_thumbnails()
{
    guarded("Thumbnails", [this] {
        cancel_missing_thumbnails_walk();
        m_status_label->setText(QStringLiteral("Looking for missing thumbnails…"));
        m_progress_bar->setRange(0, 0);
        m_progress_bar->show();
        m_missing_walk = BackgroundTask::start<MissingThumbnails>(
            this, "qor-missing-thumbnails",
            [db = m_db, folder = get_thumb_cache_dir()](const std::atomic<bool>& cancelled) {
                return find_missing_thumbnails(*db, folder, cancelled);
            },
            [this](MissingThumbnails found) {
                m_missing_walk.reset();
                guarded("Thumbnails", [&] {
                    // A fetch under way takes what this one found as its own: the bar shows
                    // one total, and the text what is left of it.
                    const ThumbnailLoader::BulkQueued fetch =
                        m_browser->thumb_loader()->enqueue_bulk_candidates(std::move(found.missing));
                    if (fetch.total == 0) {
                        restore_bulk_progress();
                        m_status_label->setText(
                            QStringLiteral("All %1 thumbnails already cached").arg(found.with_preview));
                        return;
                    }
                    // The fetch only stores its pictures: the cards in view that it holds are
                    // asked for as cards, so that they go first and are shown.
                    if (fetch.queued > 0)
                        m_browser->load_visible_thumbnails();
                    m_progress_bar->setRange(0, fetch.total);
                    m_progress_bar->setValue(fetch.completed);
                    m_progress_bar->show();
                    m_status_label->setText(QStringLiteral("Fetching %1 thumbnails (%2 already cached)...")
                                                .arg(fetch.total - fetch.completed)
                                                .arg(found.cached));
                });
            },
            [this](const QString& what) {
                m_missing_walk.reset();
                qCWarning(lc, "Looking for missing thumbnails failed: %s", qUtf8Printable(what));
                restore_bulk_progress();
                m_status_label->setText(QStringLiteral("Thumbnails failed: ") + what);
            });
    });
}

void MainWindow::cancel_missing_thumbnails_walk()
{
    if (m_missing_walk)
        m_missing_walk->cancel();
    m_missing_walk.reset();
}

void MainWindow::restore_bulk_progress()
{
    const auto [completed, total] = m_browser->thumb_loader()->bulk_counters();
    if (total > 0) {
        m_progress_bar->setRange(0, total);
        m_progress_bar->setValue(completed);
    } else {
        m_progress_bar->setRange(0, 1);
        m_progress_bar->hide();
    }
}

void MainWindow::on_bulk_thumb_progress(int completed, int total, int failed)
{
    guarded("Thumbnails", [&] {
        // While a new walk looks for what is missing, the bar is busy and its end says the rest.
        // A hidden bar has no fetch to follow: one that ended or was stopped says nothing more.
        // A report sent before a second fetch joined this one still carries the old total.
        if (m_missing_walk || m_progress_bar->isHidden() || total != m_progress_bar->maximum())
            return;
        m_progress_bar->setValue(completed);
        if (completed >= total) {
            m_progress_bar->hide();
            QString text = QStringLiteral("Thumbnails cached: %1 downloaded").arg(completed - failed);
            if (failed > 0)
                text += QStringLiteral(", %1 failed").arg(failed);
            m_status_label->setText(text);
        }
    });
}

// Only what can be fetched again is cache: the thumbnails of imported and captured materials and
// the pictures the user chose stay, and so does every file that is not a material's thumbnail.
void MainWindow::clear_thumbnail_cache()
{
    guarded("Clear thumbnail cache", [this] {
        int kept = 0;
        qsizetype count = 0;
        core::with_thumbnail_folder([&](core::ThumbnailWrites&) {
            count = static_cast<qsizetype>(cached_thumbnails(*m_db, get_thumb_cache_dir(), &kept).size());
        });
        QString text = QStringLiteral("Delete %1 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.")
                           .arg(count);
        if (kept > 0)
            text += QStringLiteral("\n%1 thumbnails of your own materials and pictures you chose are kept.").arg(kept);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Clear Thumbnail Cache"), text,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        box.setEscapeButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
        // A fetch under way ends first: what it still holds is not fetched into the emptied
        // folder, and its end is not told. What came while the question was open is sorted
        // now, both what was fetched (it goes) and what became the user's own (it stays).
        cancel_missing_thumbnails_walk();
        m_browser->thumb_loader()->cancel_bulk();
        restore_bulk_progress();
        core::clear_thumbnail_folder(get_thumb_cache_dir(), [this](const fs::path& folder) {
            std::error_code ec;
            for (const fs::path& file : cached_thumbnails(*m_db, folder))
                fs::remove(file, ec);  // a file that cannot go stays; the rest still go
        });
        // Also forgets the ids the loader's thread tests, under the loader's own lock.
        m_browser->thumb_loader()->clear_memory_cache();
        m_browser->model()->clear_thumbnails();
        refresh_materials();
        m_status_label->setText(QStringLiteral("Thumbnail cache cleared"));
    });
}

}  // namespace qor::ui
