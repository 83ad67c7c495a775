#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace qor::ui {

// The questions asked before deleting: Yes and Cancel, Cancel the default and the answer to
// Escape and closing. The name comes from the catalogue, so it shows as plain text.
QMessageBox* make_delete_box(const QString& name, QWidget* parent);
QMessageBox* make_batch_delete_box(int count, QWidget* parent);

}  // namespace qor::ui
