#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "tests/support/library_check.h"
#include "tests/support/queued_spy.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// A private home whose default library (in the per-user data folder) is the library, a
// catalogue in it, and helpers that run an import worker to its end on its own thread.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("HOME", home.path().string())
            .set("XDG_CONFIG_HOME", (home / "cfg").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_CACHE_HOME", (home / "cache").string());
        qor::core::reset_user_config_for_tests();
        db = std::make_unique<qor::core::Database>(home / "library.db");
    }
    void TearDown() override
    {
        db.reset();
        qor::core::reset_user_config_for_tests();
    }

    std::filesystem::path library() const { return home / "data/qor/library"; }
    std::filesystem::path material_dir(const std::string& id) const { return library() / "materials" / id; }
    std::filesystem::path thumbnail(const std::string& id) const { return library() / "thumbnails" / (id + ".jpg"); }

    // What a worker reported, in order.
    struct Outcome {
        std::vector<int> steps;
        std::vector<std::string> labels;
        std::string completed;
        std::string failed;
        int endings = 0;
    };

    template <class Worker>
    Outcome run(Worker& worker)
    {
        qor::test::QueuedSpy progress(&worker, &Worker::progress);
        qor::test::QueuedSpy completed(&worker, &Worker::completed);
        qor::test::QueuedSpy failed(&worker, &Worker::failed);
        worker.start();
        EXPECT_TRUE(worker.wait(60000));
        QCoreApplication::processEvents();  // lets in what the worker's thread reported
        Outcome out;
        for (const QVariantList& args : progress) {
            out.steps.push_back(args.at(0).toInt());
            out.labels.push_back(args.at(1).toString().toStdString());
        }
        if (!completed.isEmpty())
            out.completed = completed.first().at(0).toString().toStdString();
        if (!failed.isEmpty())
            out.failed = failed.first().at(0).toString().toStdString();
        out.endings = static_cast<int>(completed.size() + failed.size());
        return out;
    }

    // Runs a worker to its end and notes, at the start of each of its steps and when it
    // completes (on the worker's own thread, as a program ending at that moment would leave the
    // library), whether the material's folder is there and whether the library is in step with
    // the catalogue: "step 3: none", "completed: folder", "... out of step".
    template <class Worker>
    std::vector<std::string> library_while_running(Worker& worker, const std::string& id)
    {
        std::vector<std::string> states;
        std::mutex mutex;
        const auto note = [&](const std::string& when) {
            const bool folder = std::filesystem::exists(std::filesystem::symlink_status(material_dir(id)));
            const bool in_step = qor::test::library_is_consistent(db->db_path(), library());
            const std::lock_guard lock(mutex);
            states.push_back(when + (folder ? ": folder" : ": none") + (in_step ? "" : " out of step"));
        };
        QObject::connect(&worker, &Worker::progress, &worker,
                         [&](int step) { note("step " + std::to_string(step)); }, Qt::DirectConnection);
        QObject::connect(&worker, &Worker::completed, &worker, [&] { note("completed"); }, Qt::DirectConnection);
        const Outcome out = run(worker);
        EXPECT_EQ(out.completed, id) << out.failed;
        const std::lock_guard lock(mutex);
        return states;
    }

    // Holds the catalogue's write lock, as another writer would, until released.
    class CatalogueLock {
    public:
        explicit CatalogueLock(const std::filesystem::path& db_path) : m_conn(db_path, std::chrono::milliseconds(1000))
        {
            m_conn.execute("BEGIN IMMEDIATE");
        }
        ~CatalogueLock() { release(); }
        void release() { m_conn.commit(); }

    private:
        qor::core::Connection m_conn;
    };

    qor::test::TempDir home;
    std::unique_ptr<qor::core::Database> db;

private:
    qor::test::ScopedEnv m_env;
};
