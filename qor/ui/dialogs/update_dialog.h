#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include "qor/core/selfupdate/updater.h"

class QWidget;

namespace qor::ui {

// What the update-available dialog shows of a newer version.
struct UpdateNotice {
    QString latest;
    QString release_notes;

    // Reads "latest" and "release_notes" from a key/value record; an entry that is missing or
    // not text reads as empty.
    static UpdateNotice from_json(const nlohmann::ordered_json& record);
};

// Tells the user that a newer version exists, with its release notes, and offers the download
// page; modal, returns when the dialog closes. At start-up it also offers "Dismiss". Without a
// download address it offers "OK" alone.
void show_update_dialog(QWidget* parent, const UpdateNotice& data, bool startup = false,
                        const QString& download_page = QString::fromLatin1(core::updater::DOWNLOAD_PAGE));

}  // namespace qor::ui
