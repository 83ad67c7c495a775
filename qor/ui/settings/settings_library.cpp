// The "Library Location" group: choosing, opening and resetting the folder, its usage line,
// and the library steps of Save (probe, store, move, rebase).
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>

#include "qor/core/catalogue/database.h"
#include "qor/core/common/logging.h"
#include "qor/core/settings/safety.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/settings/message_boxes.h"
#include "qor/ui/settings/move_progress.h"
#include "qor/ui/settings/settings_dialog.h"

QOR_LOGGER("qor.ui.settings_dialog")

namespace fs = std::filesystem;

namespace qor::ui::settings {

namespace {

QString text_of(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// The same folder once links and "." and ".." are resolved; letter case counts.
bool same_folder(const fs::path& a, const fs::path& b)
{
    try {
        return core::resolve_path(a) == core::resolve_path(b);
    } catch (const std::exception&) {
        return a.lexically_normal() == b.lexically_normal();
    }
}

// Whether the folder exists and holds at least one entry of any kind.
bool holds_data(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return false;
    const bool empty = fs::is_empty(folder, ec);
    return !ec && !empty;
}

}  // namespace

// --- The move notice ----------------------------------------------------------------------------

MoveProgressDialog::MoveProgressDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumWidth(360);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(12);
    m_label = new QLabel(QStringLiteral("Moving library data\u2026"), this);
    layout->addWidget(m_label);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 0);
    layout->addWidget(m_bar);
}

void MoveProgressDialog::finish()
{
    m_finished = true;
    accept();
}

void MoveProgressDialog::reject()
{
    if (m_finished)
        QDialog::reject();
}

void MoveProgressDialog::closeEvent(QCloseEvent* event)
{
    if (m_finished)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

// --- The group's buttons ------------------------------------------------------------------------

void SettingsDialog::browse_library_path()
{
    const QString current = m_w.lib_path_edit->text();
    std::error_code ec;
    const bool usable = !current.isEmpty() && fs::exists(fs::path(current.toStdString()), ec);
    ModalScope scope(*this);
    const QString chosen =
        m_services.choose_folder(this, QStringLiteral("Choose Library Location"), usable ? current : QString());
    if (!chosen.isEmpty())
        m_w.lib_path_edit->setText(chosen);
}

void SettingsDialog::open_library_folder()
{
    QString path = m_w.lib_path_edit->text();
    if (path.isEmpty())
        path = text_of(m_user_config.get_library_dir());
    if (m_services.open_folder(path))
        return;
    ModalScope scope(*this);
    show_information(this, QStringLiteral("Folder Not Found"),
                     QStringLiteral("The library folder doesn't exist yet. It will be created the first time "
                                    "you download a material."));
}

void SettingsDialog::reset_library_path()
{
    m_w.lib_path_edit->clear();
    m_w.lib_path_edit->setPlaceholderText(QStringLiteral("Using default location"));
}

void SettingsDialog::update_size_label()
{
    m_w.lib_size_label->setText(usage_line(m_user_config.get_library_dir()));
}

// --- Save: the library steps --------------------------------------------------------------------

bool SettingsDialog::save_library()
{
    const fs::path old_dir = m_user_config.get_library_dir();
    const core::Json old_setting = m_user_config.value("library_path");
    const QString text = m_w.lib_path_edit->text().trimmed();

    auto refuse = [this, &text](const QString& reason) {
        ModalScope scope(*this);
        show_warning(this, QStringLiteral("Invalid Path"),
                     QStringLiteral("Cannot write to the selected directory:\n") + text + QStringLiteral("\n\n") + reason);
        return false;
    };

    if (!text.isEmpty()) {
        const fs::path chosen = text.toStdString();
        // A library inside one of the current library's data folders would be moved into itself.
        if (const std::optional<std::string> name = data_folder_holding(chosen, old_dir))
            return refuse(QStringLiteral("The folder lies inside the \"%1\" folder of the current library, "
                                         "whose data would have to move into itself.")
                              .arg(QString::fromStdString(*name)));
        try {
            probe_writable(chosen);
        } catch (const fs::filesystem_error& e) {
            return refuse(QString::fromStdString(e.code().message()));
        }
        m_user_config.set_library_dir(text.toStdString());
    } else {
        m_user_config.set_library_dir(std::nullopt);
    }

    if (!m_user_config.save_config()) {
        // The choice never reached the file: put the old one back, so that nothing moves.
        m_user_config.set_library_dir(old_setting.is_string() ? std::optional<std::string>(old_setting.get<std::string>())
                                                              : std::nullopt);
        settings_file_written();
        return false;
    }

    const fs::path new_dir = m_user_config.get_library_dir();
    if (same_folder(new_dir, old_dir) || !holds_data(old_dir))
        return true;

    bool move = false;
    {
        ModalScope scope(*this);
        move = ask_yes_no(this, QStringLiteral("Move Existing Data?"),
                          QStringLiteral("You changed the library location.\n\nOld: ") + text_of(old_dir)
                              + QStringLiteral("\nNew: ") + text_of(new_dir)
                              + QStringLiteral("\n\nWould you like to move existing cached data to the new location?\n"
                                               "(Choose 'No' to start fresh \u2014 old data will remain but won't be used)"));
    }
    if (!move)
        return true;

    const MoveResult result = run_move(old_dir, new_dir);
    if (m_db != nullptr && !result.places.empty()) {
        std::vector<std::pair<std::string, std::string>> roots;
        for (const auto& [from, to] : result.places)
            roots.emplace_back(from.string(), to.string());
        try {
            m_db->rebase_cache_paths(roots);
        } catch (const std::exception& e) {
            qCCritical(lc, "Failed to rebase material paths: %s", e.what());
        }
    }
    return true;
}

MoveResult SettingsDialog::run_move(const fs::path& old_dir, const fs::path& new_dir)
{
    auto result = std::make_shared<MoveResult>();
    ModalScope scope(*this);
    MoveProgressDialog progress(this);
    auto* worker = new LibraryMoveWorker(old_dir, new_dir, result);
    connect(worker, &QThread::finished, &progress, &MoveProgressDialog::finish);
    worker->start();
    progress.exec();
    return *result;
}

}  // namespace qor::ui::settings
