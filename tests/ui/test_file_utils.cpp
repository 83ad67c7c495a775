/*
 * Checks which folder is opened for a given path, with a recorder catching the URLs that would
 * otherwise go to the desktop, and the label of the reveal action.
 */
#include <QDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "qor/ui/widgets/file_utils.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"
#include "tests/support/url_recorder.h"

using qor::test::TempDir;
using qor::ui::open_folder;

TEST(OpenFolder, OpensTheFolderOrTheFolderThatHoldsThePath)
{
    TempDir dir;
    qor::test::write_file(dir / "mat" / "textures" / "albedo.png", "png");
    const QString root = QString::fromStdString(dir.path().string());

    // The search goes up one level at most: a missing file in an existing folder opens that
    // folder, but /gone/albedo.png has no existing parent either and fails.
    const struct {
        QString path;
        bool result;
        QString opened;  // empty: nothing opened
    } cases[] = {
        {"", false, ""},
        {root + "/mat", true, root + "/mat"},
        {root + "/mat/", true, root + "/mat"},
        {root + "/mat/textures/albedo.png", true, root + "/mat/textures"},
        {root + "/mat/textures/missing.png", true, root + "/mat/textures"},
        {root + "/gone/albedo.png", false, ""},
        {root + "/gone/deeper/", false, ""},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so that URLs of earlier cases are not counted.
        qor::test::UrlOpenRecorder recorder;
        EXPECT_EQ(open_folder(c.path), c.result) << c.path.toStdString();
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(recorder.urls().isEmpty()) << c.path.toStdString();
        } else {
            // Stops here on an empty list, where front() would be undefined.
            ASSERT_EQ(recorder.urls().size(), 1) << c.path.toStdString();
            EXPECT_EQ(recorder.urls().front(), QUrl::fromLocalFile(c.opened)) << c.path.toStdString();
        }
    }
}

TEST(OpenFolder, RevealLabel)
{
    EXPECT_EQ(qor::ui::reveal_label(), "Show in Explorer");
}
