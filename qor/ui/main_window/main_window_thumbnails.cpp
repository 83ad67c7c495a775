// The thumbnail cache as a whole: fetching every missing thumbnail in the background with its
// progress in the status bar, and clearing the cache after asking.
#include "qor/ui/main_window/main_window.h"

#include <utility>
#include <vector>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "qor/ui/browser/browser_panel.h"
#include "qor/ui/browser/material_list_model.h"
#include "qor/ui/browser/thumbnail_loader.h"

namespace qor::ui {

namespace {

QString text_of(const core::MaterialRecord& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

void MainWindow::fetch_all_thumbnails()
{
    guarded("Thumbnails", [this] {
        const int cached = ThumbnailLoader::get_cached_count();
        std::vector<std::pair<QString, QString>> items;
        for (const auto& record : m_db->get_all_materials()) {
            QString id = text_of(record, "id");
            QString url = text_of(record, "preview_url");
            if (!id.isEmpty() && !url.isEmpty())
                items.emplace_back(std::move(id), std::move(url));
        }
        const int queued = m_browser->thumb_loader()->enqueue_bulk(items);
        if (queued > 0) {
            m_progress_bar->setMaximum(queued);
            m_progress_bar->setValue(0);
            m_progress_bar->show();
            m_status_label->setText(
                QStringLiteral("Fetching %1 thumbnails (%2 already cached)...").arg(queued).arg(cached));
        } else {
            m_status_label->setText(
                QStringLiteral("All %1 thumbnails already cached").arg(static_cast<qsizetype>(items.size())));
        }
    });
}

void MainWindow::on_bulk_thumb_progress(int completed, int total)
{
    guarded("Thumbnails", [&] {
        m_progress_bar->setValue(completed);
        if (completed >= total) {
            m_progress_bar->hide();
            m_status_label->setText(QStringLiteral("Thumbnails cached: %1 downloaded").arg(total));
        }
    });
}

void MainWindow::clear_thumbnail_cache()
{
    guarded("Clear thumbnail cache", [this] {
        const int count = ThumbnailLoader::get_cached_count();
        QMessageBox box(QMessageBox::Question, QStringLiteral("Clear Thumbnail Cache"),
                        QStringLiteral("Delete %1 cached thumbnails?\n\nThumbnails will be re-downloaded as you browse.")
                            .arg(count),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        box.setEscapeButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
        ThumbnailLoader::clear_disk_cache();
        // Also forgets the ids the loader's thread tests, under the loader's own lock.
        m_browser->thumb_loader()->clear_memory_cache();
        m_browser->model()->clear_thumbnails();
        refresh_materials();
        m_status_label->setText(QStringLiteral("Thumbnail cache cleared"));
    });
}

}  // namespace qor::ui
