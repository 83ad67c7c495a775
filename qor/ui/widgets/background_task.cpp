/*
 * Puts failures from BackgroundTask's thread and callbacks into the log, so the header's template
 * needs no logging category.
 */
#include "qor/ui/widgets/background_task.h"

#include "qor/core/common/logging.h"

QOR_LOGGER("qor.ui.widgets")

namespace qor::ui {

void BackgroundTask::log_dropped(const QString& task, const QString& what, const QString& error)
{
    qCWarning(lc, "Background task %s: %s: %s", task.toUtf8().constData(),
              what.toUtf8().constData(), error.toUtf8().constData());
}

}  // namespace qor::ui
