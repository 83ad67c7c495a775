/*
 * Builds the two Unreal Engine dialogs and the copyable code rows. The set-up dialog checks once
 * whether the plugin file exists, then words its title and text to match and shows the console
 * lines to paste. The settings dialog first builds its fields and then fills them from the user
 * configuration; edits stay in the widgets until Save gathers them into one JSON object and stores
 * it. The role list drives the form rows, the loading and the saving, so the three stay in step.
 */
#include "qor/ui/settings/ue5_dialogs.h"

#include <filesystem>
#include <system_error>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "qor/core/common/json_text.h"
#include "qor/core/settings/user_config.h"
#include "qor/platform/folders.h"
#include "qor/ui/settings/settings_internal.h"
#include "qor/ui/widgets/message_boxes.h"

namespace qor::ui::settings {

namespace {

// Each default serves twice: as the placeholder of its field and as the value save() stores when
// that field is blank.
const char* const DEFAULT_PARENT_MATERIAL = "/Game/Materials/M_PBR_Master";
const char* const DEFAULT_IMPORT_PATH = "/Game/QOR";

// Item text and stored value of each material system, in list order.
const struct {
    // Read as UTF-8 by build_ui(), because of the dash in the Substrate entry.
    const char* text;
    // The stored key that load() searches for and save() writes. The first entry is also the
    // fallback for an unknown mode, so reordering the list changes that fallback.
    const char* mode;
} MATERIAL_SYSTEMS[] = {
    {"Legacy MP_* nodes (default)", "legacy"},
    {"Substrate \u2014 Alpha (UE 5.5+, opt-in)", "substrate"},
    {"Auto-detect", "auto"},
};

QString text_of(const core::Json& value)
{
    // A value of another type, such as a number, gives an empty text, so the field shows its
    // placeholder instead of failing to load.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// "Ao:", "Diffuse:": the role with its first letter upper-cased and the rest lower-cased.
QString role_label(const std::string& role)
{
    QString label = QString::fromStdString(role).toLower();
    // An empty text has no first letter to index.
    if (!label.isEmpty())
        label[0] = label[0].toUpper();
    return label + QLatin1Char(':');
}

// Tells whether a Python raw literal in double quotes would break on this path.
bool needs_escaped_literal(const QString& path)
{
    // A quotation mark would end the literal early. A backslash at the end would take the closing
    // quotation mark with it: r"C:\QOR\" never closes.
    if (path.contains(QLatin1Char('"')) || path.endsWith(QLatin1Char('\\')))
        return true;
    // A line break would split the one-line command, and other control characters do not show or
    // paste reliably.
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

QString escaped_literal(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

}  // namespace

// The line and the button are children of the row, and the row belongs to the given parent.
// Without a parent the caller must place or delete the row.
QWidget* make_code_row(const QString& code, QWidget* parent, std::chrono::milliseconds copied_shown)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* line = new QLineEdit(code, row);
    line->setReadOnly(true);
    line->setStyleSheet(QStringLiteral("font-family: 'Consolas', 'Courier New', monospace; font-size: 9pt;"));
    // Shows the start of a line that is longer than the field rather than its end.
    line->setCursorPosition(0);
    layout->addWidget(line, 1);

    auto* copy = new QPushButton(QStringLiteral("Copy"), row);
    copy->setFixedWidth(60);
    // The handler keeps its own copy of the code, since it runs long after this function has
    // returned. With the button as context, the connection ends with the button.
    QObject::connect(copy, &QPushButton::clicked, copy,
                     [code, copy, copied_shown] { copy_to_clipboard(code, copy, copied_shown); });
    layout->addWidget(copy);
    return row;
}

void copy_to_clipboard(const QString& text, QPushButton* btn, std::chrono::milliseconds shown)
{
    QApplication::clipboard()->setText(text);
    // Without a button the text is still copied; there is just no feedback to show.
    if (btn == nullptr)
        return;
    const QString original = btn->text();
    btn->setText(QStringLiteral("Copied!"));
    // A second click during the wait would take "Copied!" for the original label and leave it
    // there for good; the disabled button prevents that.
    btn->setEnabled(false);
    // The button is the timer's context: a button destroyed meanwhile cancels the reset.
    QTimer::singleShot(shown, btn, [btn, original] {
        btn->setText(original);
        btn->setEnabled(true);
    });
}

// C:\QOR\plugin.py gives exec(open(r"C:\QOR\plugin.py").read()), which leaves the path readable.
// The parts are joined with + and not with arg(), so a path that contains %1 stays as it is.
QString ue5_console_line(const QString& plugin_path)
{
    if (needs_escaped_literal(plugin_path))
        return QStringLiteral("exec(open(\"") + escaped_literal(plugin_path) + QStringLiteral("\").read())");
    return QStringLiteral("exec(open(r\"") + plugin_path + QStringLiteral("\").read())");
}

bool ue5_plugin_present(const QString& plugin_path)
{
    // Passing an error code makes a missing or unreachable path answer false instead of throwing.
    // A folder at that path also answers false.
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(plugin_path.toStdString()), error);
}

// --- Set-up dialog ---------------------------------------------------------------------------

UE5SetupDialog::UE5SetupDialog(const QString& plugin_path, QWidget* parent, std::chrono::milliseconds copied_shown)
    : QDialog(parent)
{
    // Looked up once, so that title and body agree. A dialog already open does not notice a plugin
    // installed later.
    const bool installed = ue5_plugin_present(plugin_path);
    setWindowTitle(installed ? QStringLiteral("Unreal Engine Plugin Installed")
                             : QStringLiteral("Unreal Engine Plugin Not Installed"));
    setMinimumWidth(520);
    build_ui(plugin_path, installed, copied_shown);
}

void UE5SetupDialog::build_ui(const QString& plugin_path, bool installed, std::chrono::milliseconds copied_shown)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* title = new QLabel(installed ? QStringLiteral("QOR plugin installed successfully.")
                                       : QStringLiteral("The QOR plugin is not installed yet."),
                             this);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 10pt;"));
    layout->addWidget(title);
    if (!installed) {
        // The console lines below would fail on a missing file: say how to put it there first.
        layout->addWidget(status_label(QStringLiteral("To install it, open Settings, choose your Unreal Engine "
                                                      "version in the DCC Plugin Installation list and click "
                                                      "Install. Then load it as shown below."),
                                       this));
    }

    QLabel* location = status_label(QStringLiteral("Location: ") + plugin_path, this);
    // A label otherwise guesses whether its text is markup, and a path with angle brackets in it
    // could be shown wrongly.
    location->setTextFormat(Qt::PlainText);
    layout->addWidget(location);

    auto* step1 = new QLabel(QStringLiteral("Step 1 \u2014 Load the plugin in UE5's Python console:"), this);
    step1->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(step1);
    // Shown even when the file is absent, since the same line applies once the plugin has been
    // installed.
    layout->addWidget(make_code_row(ue5_console_line(plugin_path), this, copied_shown));

    auto* step2 = new QLabel(QStringLiteral("Step 2 \u2014 Connect to QOR:"), this);
    step2->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(step2);
    // This is text for Unreal's Python console, not a call to Qt's connect.
    layout->addWidget(make_code_row(QStringLiteral("connect()"), this, copied_shown));

    layout->addWidget(status_label(QStringLiteral("Tip: To auto-load on project open, add the exec line to your\n"
                                                  "project's init_unreal.py file."),
                                   this));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setFixedWidth(80);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    layout->addLayout(buttons);
}

// --- Settings dialog -------------------------------------------------------------------------

const std::vector<UE5SettingsDialog::Role>& UE5SettingsDialog::roles()
{
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    // The order sets the order of the form rows. The first string of each pair is also the key
    // under "parameter_names" in the stored settings, so changing one would leave names already
    // saved under the old key unread.
    static const std::vector<Role> all = {
        {"diffuse", "Base Color"}, {"roughness", "Roughness"}, {"metalness", "Metallic"},
        {"normal", "Normal"},      {"ao", "Ambient Occlusion"}, {"displacement", "Height"},
    };
    return all;
}

UE5SettingsDialog::UE5SettingsDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Configure Unreal Engine Project"));
    setMinimumWidth(420);
    // Must come before load(), which writes into the widgets made here.
    build_ui();
    load();
}

// Compares exactly, so "diffuse" is found and "Diffuse" is not. An unknown role gives null, which
// the caller has to check.
QLineEdit* UE5SettingsDialog::param_edit(const std::string& role) const
{
    for (const auto& [name, edit] : m_param_edits) {
        if (name == role)
            return edit;
    }
    return nullptr;
}

void UE5SettingsDialog::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(status_label(QStringLiteral("The QOR plugin creates Material Instances in Unreal Engine,\n"
                                                  "parented to your master material. Configure the paths and\n"
                                                  "texture parameter names below."),
                                   this));

    auto* form = new QFormLayout;
    form->setSpacing(6);
    m_parent_edit = new QLineEdit(this);
    m_parent_edit->setPlaceholderText(QString::fromLatin1(DEFAULT_PARENT_MATERIAL));
    form->addRow(QStringLiteral("Parent Material:"), m_parent_edit);
    m_import_path_edit = new QLineEdit(this);
    m_import_path_edit->setPlaceholderText(QString::fromLatin1(DEFAULT_IMPORT_PATH));
    form->addRow(QStringLiteral("Import Path:"), m_import_path_edit);
    m_substrate_combo = new QComboBox(this);
    for (const auto& system : MATERIAL_SYSTEMS)
        m_substrate_combo->addItem(QString::fromUtf8(system.text), QString::fromLatin1(system.mode));
    form->addRow(QStringLiteral("Material System:"), m_substrate_combo);
    layout->addLayout(form);

    auto* group = new QGroupBox(QStringLiteral("Texture Parameter Names"), this);
    auto* params = new QFormLayout(group);
    params->setSpacing(4);
    for (const Role& role : roles()) {
        auto* edit = new QLineEdit(group);
        // More than a hint: save() stores this placeholder when the field is left blank.
        edit->setPlaceholderText(QString::fromLatin1(role.default_name));
        params->addRow(role_label(role.role), edit);
        // The group owns the field; this list only points to it and keeps the form's order for
        // load() and save().
        m_param_edits.emplace_back(role.role, edit);
    }
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("secondaryButton"));
    // Nothing has been stored before Save, so rejecting the dialog is enough to discard the edits.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* save_button = new QPushButton(QStringLiteral("Save"), this);
    save_button->setProperty("primary", true);
    // The button is not tied to accept(): save() decides whether the dialog may close.
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
}

void UE5SettingsDialog::load()
{
    const core::Json settings = core::get_user_config().get_ue5_settings();
    // Gives null for a missing key and also when the settings are no object at all, so the code
    // below needs no checks of its own. The key is tested before it is read because the settings
    // are const and cannot gain a missing one.
    auto member = [&settings](const char* key) {
        return settings.is_object() && settings.contains(key) ? settings[key] : core::Json();
    };
    m_parent_edit->setText(text_of(member("parent_material")));
    m_import_path_edit->setText(text_of(member("import_path")));

    const core::Json names = member("parameter_names");
    for (const auto& [role, edit] : m_param_edits) {
        // The names get the same two tests, since a stored value may have the wrong type or lack a
        // role. Such a field is left empty and shows its default as placeholder.
        const bool present = names.is_object() && names.contains(role);
        edit->setText(present ? text_of(names[role]) : QString());
    }

    const core::Json mode = member("substrate_mode");
    // Settings without a mode select "legacy". A mode that is not a string becomes an empty text,
    // which matches no entry.
    const QString wanted = mode.is_null() ? QStringLiteral("legacy") : text_of(mode);
    const int index = m_substrate_combo->findData(wanted);
    // findData() gives -1 for a mode not in the list, and the first entry is then selected. A
    // stored "auto" gives index 2.
    m_substrate_combo->setCurrentIndex(index >= 0 ? index : 0);
}

void UE5SettingsDialog::save()
{
    // Trims the field and falls back when nothing is left: "  MyNormal " is stored as MyNormal,
    // and a field holding only spaces as its default.
    auto trimmed_or = [](const QLineEdit* edit, const QString& fallback) {
        const QString text = edit->text().trimmed();
        return (text.isEmpty() ? fallback : text).toStdString();
    };
    core::Json names = core::Json::object();
    // Writes an entry for each role, so a blank "ao" field is stored as "Ambient Occlusion" and
    // not left out.
    for (const auto& [role, edit] : m_param_edits)
        names[role] = trimmed_or(edit, edit->placeholderText());
    // These keys must stay the same as those load() reads, or a saved value would not come back
    // into the form.
    const core::Json settings{
        {"parent_material", trimmed_or(m_parent_edit, QString::fromLatin1(DEFAULT_PARENT_MATERIAL))},
        {"import_path", trimmed_or(m_import_path_edit, QString::fromLatin1(DEFAULT_IMPORT_PATH))},
        {"substrate_mode", m_substrate_combo->currentData().toString().toStdString()},
        {"parameter_names", names},
    };
    core::UserConfig& config = core::get_user_config();
    if (!config.set_ue5_settings(settings)) {
        // Needed only for the message: the call reports failure without saying which file it
        // concerns, so the warning names both.
        const auto ue5_file = qor::platform::folders()->user_data_dir() / "ue5_config.json";
        show_warning(this, QStringLiteral("Settings Not Saved"),
                     not_saved_text(QStringLiteral("The Unreal Engine settings"),
                                    {QString::fromStdString(config.config_file().string()),
                                     QString::fromStdString(ue5_file.string())}));
        // Returning without accept() keeps the dialog open with the edits in place, so the user
        // can try again.
        return;
    }
    // Reached only after the settings were stored, so an accepted dialog means they were saved.
    accept();
}

}  // namespace qor::ui::settings
