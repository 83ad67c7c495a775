// The flows the window is wired for but does not run yet: edits, imports and deletion. Each
// answers with the least that keeps the window consistent.
#include "qor/ui/main_window/main_window.h"

#include <QLabel>

#include "qor/ui/detail/detail_panel_base.h"

namespace qor::ui {

void MainWindow::on_favorite_toggled(const QString&, bool) {}
void MainWindow::on_batch_favorite(const QStringList&, bool) {}
void MainWindow::on_note_edit_requested(const QString&) {}
void MainWindow::on_ai_tags_saved(const QString&, const QStringList&) {}
void MainWindow::import_local_material() {}
void MainWindow::on_material_capture(const QString&, const core::Json&) {}
void MainWindow::on_delete_material(const QString&) {}
void MainWindow::on_batch_delete(const QStringList&) {}

}  // namespace qor::ui
