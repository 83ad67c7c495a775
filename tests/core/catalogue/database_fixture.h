#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "tests/support/temp_dir.h"

namespace qor::test {

// A fresh catalogue file in a temporary folder.
class DatabaseTest : public ::testing::Test {
public:
    DatabaseTest() : db(std::make_unique<core::Database>(dir / "data" / "library.db")) {}

    // Whatever the test did to it, the catalogue file is sound.
    void TearDown() override
    {
        if (db)
            EXPECT_EQ(rows("PRAGMA integrity_check").front()["integrity_check"], "ok");
    }

    // Every row of one statement, run in its own scope on this thread's connection.
    std::vector<core::Json> rows(const std::string& sql, const core::Connection::Params& params = {})
    {
        return db->connect([&](core::Connection& conn) { return conn.execute(sql, params); });
    }

    core::Json column(const std::string& id, const std::string& name)
    {
        const auto found = rows("SELECT " + name + " AS v FROM materials WHERE id = ?", {id});
        return found.empty() ? core::Json() : found.front()["v"];
    }

    void add(const std::string& id, const std::string& name, core::Json extra = core::Json::object())
    {
        core::Json record = {{"id", id}, {"name", name}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record[it.key()] = it.value();
        db->upsert_material(record);
    }

    TempDir dir;
    std::unique_ptr<core::Database> db;
};

}  // namespace qor::test
