// The "DCC Plugin Installation" group: the list of detected DCC versions with Install and
// Uninstall, and the two Unreal Engine dialogs.
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "qor/server/installer.h"
#include "qor/ui/settings/settings_dialog.h"
#include "qor/ui/settings/settings_internal.h"
#include "qor/ui/settings/ue5_dialogs.h"
#include "qor/ui/widgets/log_file.h"
#include "qor/ui/widgets/message_boxes.h"

namespace qor::ui::settings {

namespace {

// The DCCs the list shows, in row order, with their row labels.
const struct {
    // Compared with DCCInfo::name to find the versions that belong in the row.
    const char* key;
    // The text at the left of the row; it plays no part in the matching.
    const char* label;
} DCC_ROWS[] = {
    {"maya", "Maya"}, {"blender", "Blender"}, {"houdini", "Houdini"}, {"c4d", "Cinema 4D"}, {"ue5", "Unreal Engine"},
};

// Joined to the plugin's target folder after an install, and to the "QOR" documents folder when
// the instructions are opened by themselves.
const char* const UE5_PLUGIN_FILE = "qor_ue5_plugin.py";

// The version picked in a row, as a copy. The "Select version..." item carries no data, so it
// gives nullopt, as does a combo box with no current item.
std::optional<server::DCCInfo> chosen(const QComboBox* combo)
{
    if (combo == nullptr)
        return std::nullopt;
    const QVariant data = combo->currentData();
    if (!data.isValid() || !data.canConvert<server::DCCInfo>())
        return std::nullopt;
    return data.value<server::DCCInfo>();
}

QString text_of(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

// Rebuilds the whole list: empties the layout, detects again and adds a row for each known DCC
// that was found. Install and uninstall end by calling it, so the "[installed]" marks and the
// buttons follow the new state.
void SettingsDialog::scan_for_dccs()
{
    // takeAt closes the gap it leaves, so index 0 is the next item until the layout is empty and
    // null ends the loop.
    while (QLayoutItem* item = m_w.dcc_buttons_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The row whose button is being handled may be the one replaced: it goes at the
            // next turn of the event loop.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the item over to the caller. Deleting it does not delete the widget it
        // held, which is why the two are disposed of separately.
        delete item;
    }

    // A nested layout finds its widget through the layouts above it, so dcc_buttons_layout must
    // already sit inside the group's layout when this runs.
    QWidget* area = m_w.dcc_buttons_layout->parentWidget();
    m_w.dcc_buttons_layout->addWidget(status_label(QString::fromLatin1(server::MIN_VERSION_NOTE), area));

    std::vector<server::DCCInfo> found;
    try {
        found = m_services.installer->detect_all();
    } catch (const std::exception& e) {
        QLabel* error = status_label(QStringLiteral("Could not scan for DCCs: ") + QString::fromUtf8(e.what()), area);
        // The exception's text may hold characters such as "<", which would otherwise be read as
        // markup.
        error->setTextFormat(Qt::PlainText);
        m_w.dcc_buttons_layout->addWidget(error);
        return;
    }

    // Within one DCC the versions keep the order detect_all gave them.
    std::map<std::string, std::vector<server::DCCInfo>> by_key;
    for (const server::DCCInfo& info : found)
        by_key[info.name].push_back(info);
    if (by_key.empty()) {
        m_w.dcc_buttons_layout->addWidget(
            status_label(QStringLiteral("No supported DCC installations detected."), area));
        return;
    }

    // Walks the table and not the map, whose keys are sorted: "blender" would come before "maya"
    // there. A detected name that is not in the table gets no row.
    for (const auto& dcc : DCC_ROWS) {
        const auto it = by_key.find(dcc.key);
        if (it == by_key.end())
            continue;
        auto* row = new QWidget(area);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* label = new QLabel(QString::fromLatin1(dcc.label), row);
        label->setMinimumWidth(70);
        layout->addWidget(label);
        auto* combo = new QComboBox(row);
        combo->setMinimumWidth(140);
        // Added without data, which is how chosen tells it from a real version.
        combo->addItem(QStringLiteral("Select version..."));
        for (const server::DCCInfo& info : it->second) {
            const QString text = text_of(info.version) + (info.installed ? QStringLiteral("  [installed]") : QString());
            // The item holds a copy of the whole DCCInfo, so Install and Uninstall act on what
            // this scan found.
            combo->addItem(text, QVariant::fromValue(info));
        }
        layout->addWidget(combo, 1);
        auto* install = new QPushButton(QStringLiteral("Install"), row);
        install->setFixedWidth(80);
        install->setEnabled(false);
        layout->addWidget(install);
        auto* uninstall = secondary_button(QStringLiteral("Uninstall"), row);
        uninstall->setFixedWidth(80);
        uninstall->setEnabled(false);
        layout->addWidget(uninstall);

        // Connected after the items are in, so a new row starts on "Select version..." with
        // both buttons disabled.
        connect(combo, &QComboBox::currentIndexChanged, row, [combo, install, uninstall](int) {
            const std::optional<server::DCCInfo> info = chosen(combo);
            // An installed version enables Uninstall alone, one not installed enables Install
            // alone, and no choice disables both.
            install->setEnabled(info && !info->installed);
            uninstall->setEnabled(info && info->installed);
        });
        // The captured combo box is a child of the same row as the button, so a click cannot come
        // from a row whose combo box has already been destroyed.
        connect(install, &QPushButton::clicked, this, [this, combo] { install_selected(combo); });
        connect(uninstall, &QPushButton::clicked, this, [this, combo] { uninstall_selected(combo); });
        m_w.dcc_buttons_layout->addWidget(row);
    }
}

// Installs the chosen version, tells the result in a box and scans again, after a failure too.
// Unreal Engine gets the setup dialog with the script's path in place of the plain notice.
void SettingsDialog::install_selected(QComboBox* combo)
{
    std::optional<server::DCCInfo> info = chosen(combo);
    if (!info)
        return;
    const bool installed = m_services.installer->install_plugin(*info);
    {
        // Keeps the dialog object from being freed while a box runs its own event loop. The block
        // ends before the scan; a release asked for at that point takes effect when control is
        // back in the event loop, so the scan still has a live dialog.
        ModalScope scope(*this);
        const QString name = text_of(info->display_name);
        if (installed && info->name == "ue5") {
            UE5SetupDialog setup(QString::fromStdString((info->plugin_target / UE5_PLUGIN_FILE).string()), this,
                                 m_services.copied_shown);
            setup.exec();
        } else if (installed) {
            show_information(this, QStringLiteral("Plugin Installed"),
                             QStringLiteral("QOR plugin installed to ") + name + QStringLiteral(".\n\nLocation: ")
                                 + QString::fromStdString(info->plugin_target.string()) + QStringLiteral("\n\nRestart ")
                                 + name + QStringLiteral(" to activate."));
        } else {
            show_warning(this, QStringLiteral("Installation Failed"),
                         QStringLiteral("Failed to install plugin to ") + name
                             + QStringLiteral(".\n\nCheck the log for details:\n")
                             + QString::fromStdString(log_file().string()));
        }
    }
    scan_for_dccs();
}

// Asks first, then removes, reports and scans again. Answering No leaves without a scan, as
// nothing has changed.
void SettingsDialog::uninstall_selected(QComboBox* combo)
{
    std::optional<server::DCCInfo> info = chosen(combo);
    if (!info)
        return;
    const QString name = text_of(info->display_name);
    {
        // One scope covers the question, the removal and the result box, so the dialog cannot be
        // released between them.
        ModalScope scope(*this);
        if (!ask_yes_no(this, QStringLiteral("Uninstall Plugin"),
                        QStringLiteral("Remove QOR plugin from ") + name + QStringLiteral("?")))
            return;
        if (m_services.installer->uninstall_plugin(*info))
            show_information(this, QStringLiteral("Plugin Removed"),
                             QStringLiteral("QOR plugin removed from ") + name + QStringLiteral("."));
        else
            show_warning(this, QStringLiteral("Uninstall Failed"),
                         QStringLiteral("Failed to remove plugin from ") + name + QStringLiteral("."));
    }
    scan_for_dccs();
}

void SettingsDialog::open_ue5_settings()
{
    // Declared before the dialog it covers: locals are destroyed in reverse order, so the inner
    // dialog is gone before the scope lets this one be released.
    ModalScope scope(*this);
    UE5SettingsDialog dialog(this);
    dialog.exec();
}

// Shows the same dialog as an install does, but installs nothing and does not look whether the
// script is there.
void SettingsDialog::show_ue5_setup_instructions()
{
    // Where installs for Unreal Engine go: "QOR" in the user's Documents folder.
    const auto path = m_services.installer->documents_dir() / "QOR" / UE5_PLUGIN_FILE;
    ModalScope scope(*this);
    UE5SetupDialog setup(QString::fromStdString(path.string()), this, m_services.copied_shown);
    setup.exec();
}

}  // namespace qor::ui::settings
