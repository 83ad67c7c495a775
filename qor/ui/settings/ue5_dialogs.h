#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

// The Unreal Engine plugin's two dialogs, and the code lines with a Copy button that they and
// the vision-server guide show.
namespace qor::ui::settings {

inline constexpr std::chrono::milliseconds COPIED_SHOWN{1500};

// A row showing one line of code, read-only, with a Copy button beside it.
QWidget* make_code_row(const QString& code, QWidget* parent = nullptr,
                       std::chrono::milliseconds copied_shown = COPIED_SHOWN);

// Puts the text on the clipboard and lets the button read "Copied!", disabled, for a moment.
// Nothing happens at the end when the button is gone by then.
void copy_to_clipboard(const QString& text, QPushButton* btn,
                       std::chrono::milliseconds shown = COPIED_SHOWN);

// The console line that loads the plugin file into Unreal Engine's Python console: the path
// in a raw string literal, or in an escaped ordinary one when a raw literal cannot hold it (a
// quotation mark, a trailing backslash or a control character).
QString ue5_console_line(const QString& plugin_path);

// Whether the plugin file is where the set-up dialog says it is.
bool ue5_plugin_present(const QString& plugin_path);

// Where the plugin lies and the two console lines that load it and connect it. When the file is
// not there yet, it says so and how to install it, above the same lines.
class UE5SetupDialog : public QDialog {
    Q_OBJECT
public:
    explicit UE5SetupDialog(const QString& plugin_path, QWidget* parent = nullptr,
                            std::chrono::milliseconds copied_shown = COPIED_SHOWN);

private:
    void build_ui(const QString& plugin_path, bool installed, std::chrono::milliseconds copied_shown);
};

// The Unreal Engine plugin's settings: parent material, import folder, material system and the
// parameter name of each texture role. Save stores them and writes the plugin's own file; when
// either write fails it says so and stays open.
class UE5SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Texture roles in form order, with the names Unreal's default master material uses.
    struct Role {
        const char* role;
        const char* default_name;
    };
    static const std::vector<Role>& roles();

    explicit UE5SettingsDialog(QWidget* parent = nullptr);

    QLineEdit* parent_edit() const { return m_parent_edit; }
    QLineEdit* import_path_edit() const { return m_import_path_edit; }
    QComboBox* substrate_combo() const { return m_substrate_combo; }
    QLineEdit* param_edit(const std::string& role) const;

private:
    void build_ui();
    void load();
    void save();

    QLineEdit* m_parent_edit = nullptr;
    QLineEdit* m_import_path_edit = nullptr;
    QComboBox* m_substrate_combo = nullptr;
    std::vector<std::pair<std::string, QLineEdit*>> m_param_edits;
};

}  // namespace qor::ui::settings
