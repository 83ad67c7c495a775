/*
 * Gives each provider test its own temporary home, catalogue database and environment, and puts
 * the process back as it was afterwards. SetUp saves the environment variables before changing
 * them, then resets the cached settings and opens the database. TearDown checks and closes the
 * database, then restores the variables and resets the settings again. Helpers build a service
 * configuration for a fake server and compute the token expected for a given time text.
 */
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qor/core/catalogue/database.h"
#include "qor/core/settings/user_config.h"
#include "qor/providers/tarnwick.h"
#include "tests/support/http_fake.h"
#include "tests/support/temp_dir.h"

// A private home (settings and data folders), a fresh catalogue, the shared key of the maker
// service in the environment and a clean clock correction for each test.
class ProviderTest : public ::testing::Test {
protected:
    // SetUp exports this same value and token_for signs with it, so both sides of a comparison
    // share one key.
    static constexpr const char* KEY = "k3y-shared-with-the-service!";

    void SetUp() override
    {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "QOR_TARNWICK_SECRET"}) {
            const char* old = std::getenv(name);
            // A variable that was not set is kept as nullopt, apart from one set to an empty text,
            // so TearDown knows whether to set or unset it.
            m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("QOR_TARNWICK_SECRET", KEY, 1);
        // Comes after the variables are set, so that settings loaded from here on see the private
        // folders.
        qor::core::reset_user_config_for_tests();
        qor::providers::tarnwick::set_clock_offset(0);
        db = std::make_unique<qor::core::Database>(home / "library.db");
    }

    void TearDown() override
    {
        // Whatever the test did to it, the catalogue file is sound.
        const auto check = db->connect([](qor::core::Connection& c) { return c.execute("PRAGMA integrity_check"); });
        EXPECT_EQ(check.front()["integrity_check"], "ok");
        db.reset();
        // An empty function removes a clock that a test may have installed; SetUp resets only the
        // offset.
        qor::providers::tarnwick::set_clock_for_tests({});
        qor::providers::tarnwick::set_clock_offset(0);
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Must follow the loop above, or settings could be loaded again from the temporary home.
        qor::core::reset_user_config_for_tests();
    }

    // The maker service at the fake: loopback http allowed, the fake's host trusted.
    qor::providers::ServiceConfig service_at(const qor::test::HttpFake& fake) const
    {
        qor::providers::ServiceConfig config;
        config.default_url = fake.base_url();
        config.trusted_hosts = {"127.0.0.1"};
        config.allow_loopback_http = true;
        return config;
    }

    // Base64 of the HMAC-SHA256 of the time text under KEY.
    static std::string token_for(const std::string& time_text)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), KEY, static_cast<int>(std::string(KEY).size()),
             reinterpret_cast<const unsigned char*>(time_text.data()), time_text.size(), digest, &size);
        // A SHA-256 digest has 32 bytes, so this gives 4 * (34 / 3) = 44 characters.
        // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator,
        // and returns 44.
        std::string out(4 * ((size + 2) / 3), '\0');
        out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size)));
        return out;
    }

    // Declared before db, so it is destroyed after it and the folder outlives the open database.
    qor::test::TempDir home;
    std::unique_ptr<qor::core::Database> db;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};
