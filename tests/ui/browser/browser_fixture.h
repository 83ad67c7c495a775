#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/ui/browser/material_delegate.h"
#include "qor/ui/browser/material_list_model.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/theme_fixture.h"

namespace qor::test {

// A private settings object whose library folder lies in a fresh temporary folder, the theme
// state of ThemeTest, and a catalogue file beside it on demand.
class BrowserTest : public ThemeTest {
protected:
    void SetUp() override
    {
        ThemeTest::SetUp();
        auto config = std::make_unique<core::UserConfig>(home / "cfg");
        config->set_library_dir((home / "lib").string());
        core::reset_user_config_for_tests(std::move(config));
    }

    void TearDown() override
    {
        core::reset_user_config_for_tests();
        ThemeTest::TearDown();
    }

    std::filesystem::path thumbs() const { return home / "lib" / "thumbnails"; }
    std::filesystem::path thumb_file(const std::string& id) const { return thumbs() / (id + ".jpg"); }

    // The catalogue, made on first use in the temporary folder.
    core::Database& db()
    {
        if (!m_db)
            m_db = std::make_unique<core::Database>(home / "library.db");
        return *m_db;
    }

    // Stores the materials (each needs an "id"; name and source are filled in when missing)
    // and returns their ids in the given order.
    std::vector<std::string> store(std::vector<core::MaterialRecord> records)
    {
        std::vector<std::string> ids;
        for (auto& record : records) {
            if (!record.contains("name"))
                record["name"] = record["id"];
            if (!record.contains("source"))
                record["source"] = "ambientcg";
            db().upsert_material(record);
            ids.push_back(record["id"].get<std::string>());
        }
        return ids;
    }

    TempDir home;

private:
    std::unique_ptr<core::Database> m_db;
};

// One card of the grid painted into a transparent image of the cell's size, the cell at (0, 0).
inline QImage paint_cell(const QAbstractItemModel& model, int row, QSize cell, QStyle::State state = QStyle::State_Enabled)
{
    QImage image(cell, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), cell);
    option.state = state;
    ui::MaterialDelegate delegate;
    delegate.paint(&painter, option, model.index(row, 0));
    painter.end();
    return image;
}

}  // namespace qor::test
