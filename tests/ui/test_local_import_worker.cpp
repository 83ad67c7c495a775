/*
 * Runs real imports against temporary source folders and checks what they leave on disk and in the
 * catalogue. A test writes its maps under home, starts a LocalImportWorker through the fixture,
 * and reads back an Outcome holding the step numbers, labels and final result. It then compares
 * the library folders and the database row with that outcome. Steps are numbered from 0, so the
 * last number in the list tells how far a failed run got. The material folder, the thumbnail and
 * the row have to agree after success, and a failed run must leave none of them.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <QImage>
#include <gtest/gtest.h>

#include "qor/core/common/json_text.h"
#include "qor/core/library/thumbnail_folder.h"
#include "qor/ui/dialogs/import_rules.h"
#include "qor/ui/dialogs/local_import_worker.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/ui/import_fixture.h"

namespace fs = std::filesystem;
using qor::core::Json;
using qor::ui::LocalImportWorker;

namespace {

// The position of a label is its step number, so step 5 is the thumbnail. The full import compares
// this list whole, which makes both wording and order part of the check.
const std::vector<std::string> ALL_LABELS = {"Detecting maps",       "Copying textures", "Analysing copies",
                                             "Generating MaterialX", "Generating USD",   "Generating thumbnail",
                                             "Saving to library"};

// Sorted because directory_iterator promises no order. It lists one level, files and folders
// alike, so comparing the result with an exact list also catches leftovers nobody expected.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class LocalImport : public ImportTest {
protected:
    // Name and category are fixed, so tests vary just the folder, id and tags. The worker lives
    // for this one call and is gone when the outcome is returned.
    Outcome import(const fs::path& folder, const std::string& id, const std::vector<std::string>& tags = {})
    {
        LocalImportWorker worker(*db, folder, id, "Oak Floor", "Wood", tags);
        return run(worker);
    }
};

TEST_F(LocalImport, AFolderWithoutMapsCreatesNothing)
{
    // One folder exists but holds no image, and the other was never created. Both must end in the
    // same message, so a vanished folder needs no separate handling by the caller.
    qor::test::write_file(home / "src/readme 2K.txt", "notes");
    for (const fs::path& folder : {home / "src", home / "missing"}) {
        qor::test::LogCapture log;
        const Outcome out = import(folder, "local_oak_000001");
        // The run stops during detection, before the copying step is announced.
        EXPECT_EQ(out.steps, std::vector<int>{0});
        EXPECT_EQ(out.failed, "No recognisable PBR texture maps found in this folder.");
        EXPECT_EQ(out.endings, 1);
        // Finding no maps is an ordinary answer to the user, so it must not reach the log as a
        // critical error.
        EXPECT_TRUE(log.messages(QtCriticalMsg).empty());
    }
    EXPECT_FALSE(fs::exists(library() / "materials"));
}

TEST_F(LocalImport, CopiesMapsFlatDerivesRoughnessAndStoresTheRow)
{
    const fs::path src = home / "Oak Floor";
    // No map name here carries a resolution token; the 2K expected below agrees with this map's
    // width of 2048. The 2:1 shape also shows whether the thumbnail keeps its proportions.
    qor::test::write_image(src / "Oak_Color.png", QSize(2048, 1024), QColor(180, 120, 60));
    qor::test::write_image(src / "maps/Oak_Normal.png", QSize(64, 64), QColor(128, 128, 255));
    // A gloss map with no roughness map beside it is what makes the import derive
    // QOR_Roughness.png. Lying two folders down, it also proves that the search descends.
    qor::test::write_image(src / "maps/deeper/Oak_Gloss.jpg", QSize(64, 64), Qt::white, "JPEG");
    qor::test::write_file(src / "preview 2K.txt", "not a map, but its name holds the token");
    // The source is made read-only so that the copy can be shown not to inherit that mode, since a
    // read-only file in the library would be awkward to replace or delete.
    fs::permissions(src / "Oak_Color.png", fs::perms(0444));
    const std::string id = "local_oak_floor_0a1b2c";

    const Outcome out = import(src, id, {"oak", "floor"});
    ASSERT_EQ(out.failed, "");
    EXPECT_EQ(out.completed, id);
    EXPECT_EQ(out.steps, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out.labels, ALL_LABELS);

    const fs::path material = material_dir(id);
    EXPECT_EQ(names_in(material), (std::vector<std::string>{id + "_2K.mtlx", id + "_2K.usda", "textures"}));
    // Three source maps from three folder levels end up side by side, plus the derived roughness.
    // The text file stays behind.
    EXPECT_EQ(names_in(material / "textures"),
              (std::vector<std::string>{"Oak_Color.png", "Oak_Gloss.jpg", "Oak_Normal.png", "QOR_Roughness.png"}));
    EXPECT_NE(fs::status(material / "textures/Oak_Color.png").permissions() & fs::perms::owner_write,
              fs::perms::none);
    const std::string mtlx = qor::test::read_file(material / (id + "_2K.mtlx"));
    EXPECT_NE(mtlx.find("textures/Oak_Color.png"), std::string::npos);
    EXPECT_NE(mtlx.find("textures/QOR_Roughness.png"), std::string::npos);
    // The longer side becomes 256 and the other follows: 2048 x 1024 divided by 8 is 256 x 128.
    EXPECT_EQ(QImage(QString::fromStdString(thumbnail(id).string())).size(), QSize(256, 128));

    const auto row = db->get_material(id);
    ASSERT_TRUE(row.has_value());
    // The paths must name the final folder, not a temporary one. Roughness counts as an available
    // map although it was derived, and the maps are listed in channel order rather than by file
    // name. The size is measured again from the finished folder, so the stored figure has to
    // include the generated files.
    const Json expected = {
        {"id", id},
        {"source", "local"},
        {"name", "Oak Floor"},
        {"display_name", "Oak Floor"},
        {"category", "Wood"},
        {"local_thumb_path", thumbnail(id).string()},
        {"usda_path", (material / (id + "_2K.usda")).string()},
        {"mtlx_path", (material / (id + "_2K.mtlx")).string()},
        {"cache_path", material.string()},
        {"is_downloaded", 1},
        {"cached_resolution", "2K"},
        {"cache_size_bytes", qor::ui::folder_size(material)},
        {"available_maps", {"diffuse", "roughness", "glossiness", "normal"}},
        {"resolutions", {"2K"}},
        {"tags", {"oak", "floor"}},
    };
    // Loops over the expected keys, so further columns do not fail here; the key is printed to
    // tell which column differs.
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ((*row)[key], value) << key;
    EXPECT_FALSE((*row)["date_added"].get<std::string>().empty());
    EXPECT_EQ((*row)["download_count"], 0);  // every other column keeps its default
}

// Each case gets its own source folder and id, so no thumbnail can be mistaken for that of an
// earlier case. The size is fitted to 256 on the longer side, enlarging small maps as well: 64 x
// 64 becomes 256 x 256, and 300 x 150 becomes 256 x 128.
TEST_F(LocalImport, ThumbnailFromTheFirstMapAtAnySize)
{
    using Writer = std::function<void(const fs::path&)>;
    const struct {
        const char* name;
        Writer write;
        QSize thumb;  // invalid: no thumbnail
    } cases[] = {
        {"small", [](const fs::path& f) { qor::test::write_image(f / "Oak_Color.png", QSize(64, 64)); }, {256, 256}},
        {"8K", [](const fs::path& f) { qor::test::write_large_png(f / "Oak_Color.png", 8192, 8192); }, {256, 256}},
        {"16-bit", [](const fs::path& f) { qor::test::write_png16(f / "Oak_Color.png", QSize(300, 150)); }, {256, 128}},
        {"no diffuse", [](const fs::path& f) {
             qor::test::write_image(f / "Oak_Normal.png", QSize(64, 32));
             // The two maps have opposite shapes so the result tells which was used: 32 x 64 gives
             // 128 x 256, while the normal map would give 256 x 128.
             qor::test::write_image(f / "Oak_Rough.jpg", QSize(32, 64), Qt::red, "JPEG");
         }, {128, 256}},  // the roughness map comes first in channel order
        {"undecodable", [](const fs::path& f) { qor::test::write_corrupt_image(f / "Oak_Color.png"); }, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path src = home / ("src" + std::to_string(n));
        // The increment belongs here, after the source folder has taken its number; both then
        // share the same n.
        const std::string id = "local_case_00000" + std::to_string(n++);
        c.write(src);
        const Outcome out = import(src, id);
        // Completion is required for the undecodable map too: a missing thumbnail does not fail
        // the import.
        ASSERT_EQ(out.completed, id) << c.name << ": " << out.failed;
        const auto row = db->get_material(id);
        ASSERT_TRUE(row.has_value()) << c.name;
        if (c.thumb.isValid()) {
            EXPECT_EQ((*row)["local_thumb_path"], thumbnail(id).string()) << c.name;
            EXPECT_EQ(QImage(QString::fromStdString(thumbnail(id).string())).size(), c.thumb) << c.name;
        } else {
            // Without a thumbnail the row stores an empty path, so it never points to a file that
            // does not exist.
            EXPECT_EQ((*row)["local_thumb_path"], "") << c.name;
            EXPECT_FALSE(fs::exists(thumbnail(id))) << c.name;
        }
    }
}

// Wherever the run stops (an error, or the program ending while it runs), the library holds
// nothing that looks like the material until the catalogue records it.
TEST_F(LocalImport, NothingLooksLikeTheMaterialUntilItIsRecorded)
{
    qor::test::write_image(home / "src/Oak_Color_2K.png", QSize(16, 16));
    const std::string id = "local_oak_000002";
    LocalImportWorker worker(*db, home / "src", id, "Oak Floor", "Wood", {});
    // The library is looked at during each step and again on completion. "none" at step 6 matters
    // most: saving has begun, yet the folder still must not show under its final name.
    EXPECT_EQ(library_while_running(worker, id),
              (std::vector<std::string>{"step 0: none", "step 1: none", "step 2: none", "step 3: none",
                                        "step 4: none", "step 5: none", "step 6: none", "completed: folder"}));

    // A run that fails late (the thumbnails folder is a file) takes what it made with it.
    fs::remove_all(library() / "thumbnails");
    // A plain file with this name keeps the folder from being created. The folder left by the
    // first run has to be removed beforehand, or the write would hit a directory.
    qor::test::write_file(library() / "thumbnails", "a file where the thumbnails belong");
    qor::test::LogCapture log;
    const Outcome out = import(home / "src", "local_oak_badthumb");
    // Step 5 is reached and step 6 is not, so textures and material files already exist when the
    // error comes and there is something to clean up.
    EXPECT_EQ(out.steps, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_NE(out.failed, "");
    EXPECT_FALSE(db->get_material("local_oak_badthumb").has_value());
    EXPECT_FALSE(fs::exists(material_dir("local_oak_badthumb")));
    // The working folder is a hidden sibling named after the id, and it must go as well as the
    // final one.
    EXPECT_FALSE(fs::exists(library() / "materials/.local_oak_badthumb.partial"));
    EXPECT_TRUE(log.contains("Local import failed"));
    EXPECT_TRUE(qor::test::library_is_consistent(db->db_path(), library()));
}

// The thumbnail goes into the thumbnail folder only once the catalogue records the material as
// the user's own, and only while nobody holds the folder, as clearing the cache does: a clearing
// at any moment of an import finds no thumbnail of it, or one it knows to keep.
TEST_F(LocalImport, TheThumbnailGoesInOnlyOnceTheMaterialIsRecorded)
{
    qor::test::write_image(home / "src/Oak_Color_2K.png", QSize(16, 16));
    const std::string id = "local_oak_000003";
    LocalImportWorker worker(*db, home / "src", id, "Oak Floor", "Wood", {});
    bool recorded = false;
    bool thumbnail_in = false;
    // The folder is held for as long as this callback runs, while the worker proceeds on its own
    // thread. It can record the row but has to wait with the thumbnail.
    qor::core::with_thumbnail_folder([&](qor::core::ThumbnailWrites&) {
        worker.start();
        // Until the thumbnail or the row is there, or the run has ended.
        for (int i = 0; i < 60000 && !thumbnail_in && !recorded && !worker.isFinished(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            thumbnail_in = fs::exists(thumbnail(id));
            recorded = db->get_material(id).has_value();
        }
        // Looked at once more after the loop, because a thumbnail written just after the row was
        // seen would otherwise be missed.
        thumbnail_in = fs::exists(thumbnail(id));
    });
    EXPECT_TRUE(recorded);
    EXPECT_FALSE(thumbnail_in);
    // The folder is free again once the callback has returned, so the worker can finish. The file
    // may be read only after this wait.
    ASSERT_TRUE(worker.wait(60000));
    EXPECT_EQ((*db->get_material(id))["local_thumb_path"], thumbnail(id).string());
    EXPECT_EQ(QImage(QString::fromStdString(thumbnail(id).string())).size(), QSize(256, 256));
}

TEST_F(LocalImport, RefusesAnUnsafeIdBeforeWritingAnything)
{
    qor::test::write_image(home / "src/Oak_Color.png", QSize(16, 16));
    const Outcome out = import(home / "src", "../../escape");
    // Detection still runs, and the refusal comes in step 1 before the materials folder is
    // created. Joined to that folder, this id would climb out of the library.
    EXPECT_EQ(out.steps, (std::vector<int>{0, 1}));
    EXPECT_NE(out.failed, "");
    EXPECT_FALSE(fs::exists(library() / "materials"));
    EXPECT_FALSE(fs::exists(home / "escape"));
}

// An import whose id the library holds already (its folder, or only its thumbnail) takes a new
// id: what is there stays as it was, and the catalogue records the import under the new id.
TEST_F(LocalImport, AnIdTheLibraryHoldsTakesANewOne)
{
    qor::test::write_image(home / "src/Oak_Color_2K.png", QSize(16, 16));
    struct Case {
        const char* id;
        bool folder;
    };
    for (const Case& c : {Case{"local_oak_00000a", true}, Case{"local_oak_00000b", false}}) {
        SCOPED_TRACE(c.id);
        if (c.folder)
            qor::test::write_file(material_dir(c.id) / "precious.usda", "kept");
        // Written in both cases, so the second one has a thumbnail without a folder. Checking for
        // the folder alone would overwrite it.
        qor::test::write_file(thumbnail(c.id), "kept");
        const Outcome out = import(home / "src", c.id);
        ASSERT_EQ(out.failed, "");
        EXPECT_NE(out.completed, c.id);
        // The replacement keeps the readable prefix and the length of the requested id; just the
        // ending differs.
        EXPECT_EQ(out.completed.rfind("local_oak_", 0), 0u) << out.completed;
        EXPECT_EQ(out.completed.size(), std::string(c.id).size());
        if (c.folder) {
            EXPECT_EQ(qor::test::read_file(material_dir(c.id) / "precious.usda"), "kept");
        }
        EXPECT_EQ(qor::test::read_file(thumbnail(c.id)), "kept");
        EXPECT_FALSE(db->get_material(c.id).has_value());
        const auto row = db->get_material(out.completed);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->value("cache_path", ""), material_dir(out.completed).string());
        EXPECT_TRUE(fs::exists(material_dir(out.completed) / "textures"));
    }
}
