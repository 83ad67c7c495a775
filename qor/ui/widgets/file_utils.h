#pragma once

#include <QString>

namespace qor::ui {

// Shows a folder in the desktop's file manager: the path itself when it is a folder, else the
// folder that holds it (a file named by the path is not selected). False when the path is
// empty, when that folder does not exist, or when the desktop refused; nothing is opened then.
bool open_folder(const QString& path);

// The label of the menu entry that shows a material's folder.
QString reveal_label();

}  // namespace qor::ui
