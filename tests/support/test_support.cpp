/*
 * Ties a test's directory, log recorder and database connection to the lifetime of an object, so
 * that leaving the scope cleans up. The connection takes its settings from test_config(), which
 * needs the environment variable to be set before a TestDatabase is built. The SQL helpers share
 * that one connection; each copies what it needs out of the libpq result, clears the result, and
 * only then returns or throws. The log recorder keeps its own copies of the records under a mutex.
 */
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/base/config.h"

namespace veyra::testing {

TempDir::TempDir() {
    std::random_device rd;
    // This is null outside a running test, in which case a fixed name is used.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "veyra";
    // Parameterised tests have slashes in their names, which would become nested directories:
    // "Sizes/Box.Reads/0" turns into "Sizes_Box.Reads_0".
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() / fmt::format("veyra-test-{}-{:08x}", name, rd());
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result() && info->result()->Failed()) {
        std::fprintf(stderr, "kept test directory: %s\n", path_.c_str());
        return;
    }
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    // The name may contain folders, such as "core/base/a.h"; they are created first because
    // opening a stream does not create them.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogCapture::Handler : public LogHandler {
public:
    using LogHandler::LogHandler;
    void emit(const LogRecord& record) override {
        // Loggers may be called from several threads, so the list is guarded here as well as in
        // lines() and clear().
        std::lock_guard lock(mutex);
        lines.push_back({std::string(record.logger), record.level, std::string(record.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

LogCapture::LogCapture(LogLevel level) : handler_(std::make_shared<Handler>(level)) { add_log_handler(handler_); }

LogCapture::~LogCapture() { remove_log_handler(handler_); }

std::vector<CapturedLine> LogCapture::lines() const {
    // The copy is made under the lock, so callers can walk the result while new records arrive.
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
}

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (logger.empty() || line.logger == logger) out.push_back(line.message);
    return out;
}

bool LogCapture::contains(std::string_view needle, std::string_view logger) const {
    const auto all = messages(logger);
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; });
}

std::string LogCapture::all_text() const {
    std::string out;
    for (const auto& line : lines()) out += line.message + "\n";
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(handler_->mutex);
    handler_->lines.clear();
}

Json test_config() {
    const char* path = std::getenv("VEYRA_TEST_CONFIG");
    if (!path || !*path) {
        throw std::runtime_error("VEYRA_TEST_CONFIG is not set: run the tests through scripts/test");
    }
    Json config = ConfigDocument::load(path).json();
    // Daemons under test listen on a port the system picks: runs side by side never meet on the default one.
    if (!config.contains("monitoring")) config["monitoring"] = {{"listen", "127.0.0.1:0"}};
    return config;
}

TestDatabase::TestDatabase() {
    const Json config = test_config();
    const Json* section = find_member(config, "database");
    const Json db = section ? *section : Json::object();
    // The port may be written as text or as a number; dump() turns 5432 into "5432", since libpq
    // takes its parameters as strings.
    const std::string port = db.at("port").is_string() ? db.at("port").get<std::string>() : db.at("port").dump();
    // Keys and values are paired by position and both end with a null pointer, so a new parameter
    // must go into the same place in both. The strings are named variables because the arrays hold
    // only pointers into them.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const std::string host = db.at("host"), name = db.at("database"), user = db.at("user"), password = db.at("password");
    const char* values[] = {host.c_str(), port.c_str(), name.c_str(), user.c_str(), password.c_str(), "10", nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    // libpq can return a connection object even when connecting failed. It has to be freed here,
    // since the destructor does not run for a constructor that throws, and its message must be
    // copied before that.
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error("cannot reach the test database: " + message);
    }
    exec("SET client_min_messages = warning");
}

TestDatabase::~TestDatabase() {
    if (conn_) PQfinish(conn_);
}

void TestDatabase::exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(result);
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    // Statements without rows and queries end with different statuses, and both count as success.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + message);
}

std::string TestDatabase::scalar(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    // A failed statement and an empty result take the same path; for an empty result the server's
    // message is blank.
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) < 1) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(sql + ": no row " + message);
    }
    std::string value = PQgetisnull(result, 0, 0) ? "" : PQgetvalue(result, 0, 0);
    PQclear(result);
    return value;
}

std::string TestDatabase::lines(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(sql + ": " + message);
    }
    std::string text;
    for (int row = 0; row < PQntuples(result); ++row) text += std::string(PQgetvalue(result, row, 0)) + "\n";
    PQclear(result);
    return text;
}

void TestDatabase::reset() {
    // The identity sequences restart too, so ids begin afresh in each test that resets;
    // row_number() in the outbox fixture counts from id 1.
    exec("TRUNCATE audit_events, threat_detections, audit_extensions, audit_read_positions, alert_outbox, "
         "alert_outbox_delivery RESTART IDENTITY");
}

void TestDatabase::apply_schema() {
    // PQexec accepts several statements in one string and runs them as a single transaction unless
    // the script has transaction commands of its own.
    exec(read_file(std::filesystem::path(VEYRA_SOURCE_DIR) / "sql" / "schema.sql"));
}

}  // namespace veyra::testing
