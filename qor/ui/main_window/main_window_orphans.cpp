// Downloads whose files are gone: the start-up's list and the check after each catalogue sync
// lead to one question, whether to clear their records, download them all again, or leave them.
#include "qor/ui/main_window/main_window.h"

#include <exception>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "qor/core/common/logging.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/base.h"

QOR_LOGGER("qor.ui.main_window")

namespace qor::ui {

namespace {

constexpr int PREVIEW_NAMES = 10;

// Ten ids are listed and the rest are counted: with 13 entries the preview holds the first ten
// joined by commas, then "... and 3 more". An empty id appears as "?", so it still takes its place
// in the list and in the total.
QString orphan_text(const std::vector<core::OrphanedDownload>& orphaned)
{
    QStringList names;
    for (const auto& entry : orphaned)
        names << (entry.id.empty() ? QStringLiteral("?") : QString::fromStdString(entry.id));
    QString preview = QStringList(names.mid(0, PREVIEW_NAMES)).join(QStringLiteral(", "));
    if (names.size() > PREVIEW_NAMES)
        preview += QStringLiteral("... and %1 more").arg(names.size() - PREVIEW_NAMES);
    // The preview is joined on after arg() has run, so a "%1" inside an id stays as it is and is
    // not taken for a placeholder.
    return QStringLiteral("%1 downloaded material(s) have missing files on disk:\n\n").arg(orphaned.size()) + preview +
           QStringLiteral("\n\nWhat would you like to do?");
}

}  // namespace

// An unknown id, a missing or non-string source and an empty one fall back to ambientcg. A source
// with no entry in m_providers gives nullptr, which the caller must test. The pointer is borrowed
// from m_providers and must not be deleted.
providers::MaterialProvider* MainWindow::provider_for(const std::string& material_id)
{
    std::string source;
    if (const auto record = m_db->get_material(material_id)) {
        const auto it = record->find("source");
        if (it != record->end() && it->is_string())
            source = it->get<std::string>();
    }
    if (source.empty())
        source = "ambientcg";
    const auto provider = m_providers.find(source);
    return provider == m_providers.end() ? nullptr : provider->second.get();
}

void MainWindow::check_cache_integrity()
{
    guarded("Cache check", [this] {
        // The open box already asks about these; the next sync offers them again.
        if (m_orphan_prompt_open || m_closing)
            return;
        const auto orphaned = m_cache_manager->check_integrity();
        if (!orphaned.empty())
            prompt_orphaned(orphaned);
    });
}

void MainWindow::show_orphaned_prompt()
{
    // Its answer can start downloads: it waits for the terms like everything that sends.
    if (m_sending_held) {
        // The queued call comes back through this method, so the hold is tested anew and the list
        // stays in its member until then.
        m_held_starts.push_back([this] { show_orphaned_prompt(); });
        return;
    }
    guarded("Cache check", [this] {
        // The start-up's list is offered once.
        const std::vector<core::OrphanedDownload> orphaned = std::move(m_deferred_orphaned);
        // A second call finds the member empty and asks nothing. The local list also keeps the
        // entries alive while the box runs its own event loop, since prompt_orphaned() takes them
        // by reference.
        m_deferred_orphaned.clear();
        if (!orphaned.empty())
            prompt_orphaned(orphaned);
    });
}

void MainWindow::prompt_orphaned(const std::vector<core::OrphanedDownload>& orphaned)
{
    if (orphaned.empty() || m_orphan_prompt_open || m_closing)
        return;
    guarded("Cache check", [&] { run_orphan_prompt(orphaned); });
}

void MainWindow::run_orphan_prompt(const std::vector<core::OrphanedDownload>& orphaned)
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QStringLiteral("Missing Cached Files"));
    box.setTextFormat(Qt::PlainText);
    box.setText(orphan_text(orphaned));
    QPushButton* clear = box.addButton(QStringLiteral("Clear Stale Entries"), QMessageBox::DestructiveRole);
    QPushButton* redownload = box.addButton(QStringLiteral("Redownload All"), QMessageBox::AcceptRole);
    QPushButton* ignore = box.addButton(QStringLiteral("Ignore"), QMessageBox::RejectRole);
    // Enter and Escape both land on Ignore, so a box dismissed by habit changes no record and
    // starts no download.
    box.setDefaultButton(ignore);
    box.setEscapeButton(ignore);

    // One box at a time: a check that ends while this one is open is skipped.
    struct Open {
        bool& flag;
        explicit Open(bool& f) : flag(f) { flag = true; }
        ~Open() { flag = false; }
    };
    {
        // The inner block drops the flag as soon as the box closes, also when exec() throws, and
        // before the answer is acted on.
        const Open open(m_orphan_prompt_open);
        box.exec();
    }
    QAbstractButton* const chosen = box.clickedButton();

    if (chosen == clear) {
        std::vector<std::string> ids;
        ids.reserve(orphaned.size());
        for (const auto& entry : orphaned)
            ids.push_back(entry.id);
        m_cache_manager->clear_orphaned(ids);
        m_status_label->setText(QStringLiteral("Cleared %1 stale download records").arg(ids.size()));
        refresh_materials();
    } else if (chosen == redownload) {
        const std::string fmt = core::get_user_config().get_default_format();
        int queued = 0;
        for (const auto& entry : orphaned) {
            // An absent and an empty resolution both become "2K"; a stored "4K" is requested again
            // as it was.
            const std::string resolution =
                entry.cached_resolution && !entry.cached_resolution->empty() ? *entry.cached_resolution : "2K";
            // Each entry has its own try, so one that throws is logged and the loop goes on. Of
            // five entries, one without a provider, one without sources and one refused leave a
            // count of 2.
            try {
                providers::MaterialProvider* provider = provider_for(entry.id);
                if (provider == nullptr) {
                    qCInfo(lc, "No download source for %s; not downloaded again", entry.id.c_str());
                    continue;
                }
                const auto sources = provider->download_sources(entry.id, resolution, fmt);
                if (sources.empty())
                    continue;
                // A refused request reaches the failure slot and is not counted.
                if (m_cache_manager->request_download(entry.id, sources, resolution, fmt) !=
                    core::DownloadRequest::Refused)
                    ++queued;
            } catch (const std::exception& e) {
                qCWarning(lc, "Redownload of %s failed: %s", entry.id.c_str(), e.what());
            }
        }
        m_status_label->setText(QStringLiteral("Queued %1 materials for redownload").arg(queued));
    }
}

}  // namespace qor::ui
