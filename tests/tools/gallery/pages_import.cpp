// Gallery pages of the import and edit dialogs: the folder import (empty, with maps, running),
// the capture import, the collections manager and the note editor at its limit.
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include "qor/core/catalogue/database.h"
#include "qor/ui/dialogs/collections_dialog.h"
#include "qor/ui/dialogs/dcc_import_dialog.h"
#include "qor/ui/dialogs/import_dialog.h"
#include "qor/ui/dialogs/note_dialog.h"
#include "tests/tools/gallery/gallery.h"

namespace fs = std::filesystem;

namespace {

using qor::gallery::add_page;
using qor::core::Json;

// HOME is read afresh on each call, so this path follows the variable if it changes between pages.
// catalogue() stays with the file it opened first.
fs::path gallery_home()
{
    return fs::path(qgetenv("HOME").toStdString()) / "import-gallery";
}

// One catalogue for every page, with a few materials and collections.
qor::core::Database& catalogue()
{
    // The lambda runs on the first call alone; later calls return the same open database, so what
    // one page stores is there for the pages after it.
    static const std::unique_ptr<qor::core::Database> db = [] {
        fs::create_directories(gallery_home());
        auto made = std::make_unique<qor::core::Database>(gallery_home() / "library.db");
        const char* categories[] = {"Wood", "Metal", "Brick", "Fabric", "Stone"};
        int n = 0;
        for (const char* category : categories)
            made->upsert_material({{"id", "m" + std::to_string(n++)}, {"source", "ambientcg"}, {"name", category},
                                   {"category", category}});
        const std::string oak = made->create_collection("Oak floors");
        made->create_collection("Client — Harbour House");
        made->create_collection("Rusty  (old) metals");
        // Ids count up in the order of categories, so m0 is Wood. The other two collections stay
        // empty.
        made->add_to_collection(oak, "m0");
        return made;
    }();
    return *db;
}

// A texture map: a soft ramp between two colours with a few grain lines.
void paint_map(const fs::path& path, const QColor& from, const QColor& to)
{
    fs::create_directories(path.parent_path());
    // A new QImage has uninitialised pixels; the fill over the whole rectangle below gives each of
    // them a value.
    QImage image(256, 256, QImage::Format_RGB888);
    QPainter painter(&image);
    QLinearGradient ramp(0, 0, 256, 256);
    ramp.setColorAt(0, from);
    ramp.setColorAt(1, to);
    painter.fillRect(image.rect(), ramp);
    painter.setPen(QPen(to.darker(140), 2));
    // Eleven lines, starting at y = 12, 35 and so on to 242. Each drops 8 pixels across the width,
    // so the last ends at 250, still inside the image.
    for (int y = 12; y < 256; y += 23)
        painter.drawLine(0, y, 256, y + 8);
    // The painter has to let go of the image before it is saved.
    painter.end();
    image.save(QString::fromStdString(path.string()), "PNG");
}

fs::path texture_folder()
{
    const fs::path folder = gallery_home() / "Oak Planks 2K";
    // An existing folder is taken as already painted, so the pages share one set of files. A
    // changed colour or name shows only after the old folder is gone.
    if (!fs::exists(folder)) {
        paint_map(folder / "OakPlanks_2K_Color.png", QColor(196, 140, 84), QColor(120, 72, 36));
        paint_map(folder / "OakPlanks_2K_Roughness.png", QColor(170, 170, 170), QColor(90, 90, 90));
        paint_map(folder / "maps/OakPlanks_2K_NormalGL.png", QColor(128, 128, 255), QColor(110, 140, 240));
        paint_map(folder / "maps/OakPlanks_2K_AmbientOcclusion.png", QColor(250, 250, 250), QColor(160, 160, 160));
    }
    return folder;
}

// Turns the event loop until the page's background work has shown its result.
template <typename Done>
void settle(Done done)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested first, so finished work costs no wait. After 10 seconds the loop
    // gives up without an error and the page appears in whatever state it has reached.
    while (!done() && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::unique_ptr<qor::ui::LocalImportDialog> local_dialog_with_maps()
{
    auto dialog = std::make_unique<qor::ui::LocalImportDialog>(catalogue());
    dialog->take_folder(QString::fromStdString(texture_folder().string()));
    settle([&] { return !dialog->scanning(); });
    // Filled in after the scan has ended, so that its results cannot arrive later and replace
    // these values.
    dialog->widgets().cat_combo->setCurrentText(QStringLiteral("Wood"));
    dialog->widgets().tags_edit->setText(QStringLiteral("oak, planks, floor"));
    return dialog;
}

// Holds the catalogue's write lock while a page shows a run waiting to store its material; the
// run finishes once the page is gone.
class HeldCatalogue : public QObject {
public:
    HeldCatalogue(const fs::path& db_path, QObject* parent) : QObject(parent), m_conn(db_path, std::chrono::seconds(1))
    {
        // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the first
        // write and hold nobody back.
        m_conn.execute("BEGIN IMMEDIATE");
    }
    // Nothing was written, so the commit just gives up the lock. It runs before m_conn is
    // destroyed.
    ~HeldCatalogue() override { m_conn.commit(); }

private:
    qor::core::Connection m_conn;
};

}  // namespace

QOR_GALLERY_PAGES(import_pages)
{
    add_page("import-local-empty", [] { return std::make_unique<qor::ui::LocalImportDialog>(catalogue()); });
    add_page("import-local-maps", [] { return local_dialog_with_maps(); });
    add_page("import-local-running", [] {
        auto dialog = local_dialog_with_maps();
        // Must come before start_import(), or the run could store its material before the lock is
        // taken. The dialog owns the holder as a child, so the lock goes when QWidget's destructor
        // deletes the children, after the dialog's own destructor body.
        new HeldCatalogue(catalogue().db_path(), dialog.get());
        dialog->widgets().name_edit->setText(QStringLiteral("Oak Planks"));
        dialog->start_import();
        QElapsedTimer timer;
        timer.start();
        // The wait depends on the exact label text: if the dialog's wording changes, this runs for
        // the full 5 seconds and the page shows whatever stage it is in.
        while (dialog->widgets().status_label->text() != QStringLiteral("Saving to library") && timer.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return dialog;
    });
    add_page("import-capture", [] {
        const fs::path folder = texture_folder();
        // Lists of name and value pairs become JSON objects, while {0.8, 0.42, 0.2} becomes an
        // array. Three texture paths name files painted by texture_folder(); glossiness has an
        // empty path.
        const Json payload = {
            {"name", "Harbour <Rust> & Paint"},
            {"renderer", "karma"},
            {"textures",
             {{"diffuse", (folder / "OakPlanks_2K_Color.png").string()},
              {"roughness", (folder / "OakPlanks_2K_Roughness.png").string()},
              {"normal", (folder / "maps/OakPlanks_2K_NormalGL.png").string()},
              {"glossiness", ""}}},
            {"params",
             {{"diffuse", {0.8, 0.42, 0.2}}, {"roughness", 0.45}, {"metalness", 1}, {"specular_roughness", 0.3},
              {"ior", 1.5}}},
        };
        auto dialog = std::make_unique<qor::ui::DCCImportDialog>(catalogue(), QStringLiteral("houdini"), payload);
        settle([&] { return !dialog->loading_preview(); });
        return dialog;
    });
    add_page("collections", [] { return std::make_unique<qor::ui::CollectionsDialog>(catalogue()); });
    add_page("note-at-limit", [] {
        QString note = QStringLiteral("Bought as a sample from the harbour yard — ask before reuse.\n\n");
        // Length is counted in code points. The added sentence has 31, so the loop can pass the
        // limit by up to 30, and the text goes through sanitise_note() before the dialog gets it.
        while (qor::ui::code_point_count(note) < qor::ui::MAX_NOTE_LENGTH)
            note += QStringLiteral("Weathered planks, oiled twice. ");
        note = qor::ui::sanitise_note(note);
        return std::make_unique<qor::ui::NoteDialog>(QStringLiteral("Oak Planks <2K>"), note);
    });
}
