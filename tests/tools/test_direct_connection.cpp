// patctl's connection factory against the throwaway database (TestDatabase checks what was stored).
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/config.h"
#include "core/store/direct_connection.h"
#include "support/test_support.h"

using veyra::ConfigError;
using veyra::DatabaseError;
using veyra::DatabaseSettings;
using veyra::direct_connection_factory;
using veyra::direct_connection_settings;
using veyra::Json;
using veyra::testing::TestDatabase;

namespace {

// The connection under test writes and TestDatabase reads back. Since each factory call opens its
// own session, PostgreSQL shows the reader committed rows only, which is what makes count() a
// check of commit and rollback.
class DirectConnection : public ::testing::Test {
protected:
    // Rows left by an earlier test would change the counts.
    void SetUp() override { db.reset(); }

    // Returns the number as text, hence the comparisons with "1" and "0". The extension is pasted
    // into the statement, so it must not contain a quote.
    std::string count(const std::string& extension) {
        return db.scalar("SELECT count(*) FROM audit_extensions WHERE extension = '" + extension + "'");
    }

    TestDatabase db;
    Json config = veyra::testing::test_config();
};

}  // namespace

TEST_F(DirectConnection, CommitsAtANormalEndAndRollsBackWhenAnErrorLeavesTheScope) {
    const auto factory = direct_connection_factory(direct_connection_settings(DatabaseSettings::from_document(config)));
    {
        // There is no explicit commit: the end of the block destroys the scope, and that commits
        // the row.
        auto scope = factory();
        scope.execute("INSERT INTO audit_extensions (extension, source) VALUES ('*.kept', 'manual')");
    }
    EXPECT_EQ(count("*.kept"), "1");

    // The exception destroys the scope while the stack unwinds, and the scope must tell this from
    // a normal end and roll back.
    EXPECT_THROW(
        {
            auto scope = factory();
            scope.execute("INSERT INTO audit_extensions (extension, source) VALUES ('*.dropped', 'manual')");
            throw std::runtime_error("the operation failed");
        },
        std::runtime_error);
    EXPECT_EQ(count("*.dropped"), "0");

    // A statement that failed and was handled inside the scope leaves an aborted transaction: rolled back quietly.
    veyra::testing::LogCapture log;
    {
        auto scope = factory();
        scope.execute("INSERT INTO audit_extensions (extension, source) VALUES ('*.aborted', 'manual')");
        // The error is caught inside the block, so the scope ends normally. PostgreSQL has already
        // aborted the transaction, however, and the earlier insert is lost with it.
        EXPECT_THROW(scope.execute("SELECT no_such_column FROM audit_extensions"), DatabaseError);
    }
    EXPECT_EQ(count("*.aborted"), "0");
    // The capture was created before the block, so it also covers what the scope does on closing.
    EXPECT_TRUE(log.messages("DB").empty());
}

TEST_F(DirectConnection, EveryCallOpensItsOwnConnectionAndTheScopeClosesIt) {
    // A name of its own lets the sessions of this test be counted in pg_stat_activity further
    // down.
    config["database"]["application_name"] = "veyra-direct-test";
    // The port becomes a text with a blank on either side, for example " 5432 ", which must still
    // be accepted.
    config["database"]["port"] = " " + std::to_string(config["database"]["port"].get<int>()) + " ";
    const auto factory = direct_connection_factory(direct_connection_settings(DatabaseSettings::from_document(config)));
    {
        auto first = factory();
        auto second = factory();
        const auto pid = [](veyra::ScopedConnection& scope) {
            return std::get<std::int64_t>(scope.query("SELECT pg_backend_pid() AS pid")[0].get("pid"));
        };
        // Both scopes are open at this moment. Had the first been closed, the server could have
        // reused its process id and the comparison would prove nothing.
        EXPECT_NE(pid(first), pid(second));
        // The extra key reached the server as a connection keyword.
        EXPECT_EQ(first.query("SELECT current_setting('application_name') AS name")[0].text("name"),
                  "veyra-direct-test");
    }
    // The server ends a session shortly after the client disconnects, so the count is polled for
    // up to ten seconds instead of being read once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string open_sessions;
    do {
        open_sessions = db.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'veyra-direct-test'");
        if (open_sessions == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(open_sessions, "0");
}

TEST_F(DirectConnection, ConnectionFailuresCarryLibpqTextWithoutThePassword) {
    const std::string password = config["database"]["password"];
    Json unknown_key = config;
    unknown_key["database"]["bogus_key"] = "x";
    try {
        // The last pair of parentheses calls the factory, and this is where the connection is
        // attempted.
        direct_connection_factory(direct_connection_settings(DatabaseSettings::from_document(unknown_key)))();
        ADD_FAILURE() << "an unknown keyword was accepted";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("bogus_key"), std::string::npos) << e.what();
    }

    Json wrong_password = config;
    // The wrong password begins with the right one, so a search for the right one finds either of
    // them in the message.
    wrong_password["database"]["password"] = password + "-wrong";
    try {
        direct_connection_factory(direct_connection_settings(DatabaseSettings::from_document(wrong_password)))();
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
    }
}

TEST(DirectConnectionSettings, RefusesAMissingSectionOrAPortThatIsNoWholeNumber) {
    const struct {
        const char* document;
        const char* message;
    } cases[] = {
        {R"({})", "the configuration has no 'database' section"},
        {R"({"database": []})", "'database' must be an object, not array"},
        {R"({"database": {"host": "h", "password": "pw-secret"}})", "database.port is not set"},
        {R"({"database": {"port": "54x32", "password": "pw-secret"}})",
         R"('database.port' must be a whole number or a text holding one, not string "54x32")"},
        {R"({"database": {"port": 5432.5, "password": "pw-secret"}})",
         "'database.port' must be a whole number or a text holding one, not number 5432.5"},
        {R"({"database": {"port": 5432, "password": {"pw": "pw-secret"}}})",
         "'database.password' must be a text without NUL characters or a number, not object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        try {
            // The settings step alone must refuse these documents; no factory is made and no
            // connection is opened.
            direct_connection_settings(DatabaseSettings::from_document(Json::parse(c.document)));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // Comparing the whole message also proves that "pw-secret" is not in it: a bad port is
            // quoted with its value, a bad password only by its type.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    const auto settings =
        direct_connection_settings(DatabaseSettings::from_document(Json::parse(R"({"database": {"port": 5432.0, "database": "d", "sslmode": null}})")));
    // The order is part of the comparison. The number 5432.0 is accepted as whole and written
    // "5432", the key "database" becomes "dbname", and the null sslmode is left out.
    EXPECT_EQ(settings.keywords,
              (std::vector<std::pair<std::string, std::string>>{{"client_encoding", "UTF8"},
                                                                {"fallback_application_name", "veyra-patctl"},
                                                                {"port", "5432"},
                                                                {"dbname", "d"},
                                                                {"options", "-c DateStyle=ISO"}}));
}
