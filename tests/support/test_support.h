#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/logging.h"

struct pg_conn;

namespace veyra::testing {

// A fresh directory per test, removed when the test passes and kept (and named) when it fails.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Writes a file below the directory and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Polls the condition every 10 ms until it holds or the deadline has passed; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));

struct CapturedLine {
    std::string logger;
    LogLevel level;
    std::string message;
};

// Captures every record of every logger while it lives.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> messages(std::string_view logger = {}) const;
    // True when some captured message of that logger (any logger when empty) contains needle.
    bool contains(std::string_view needle, std::string_view logger = {}) const;
    // All captured text in one string, for "never contains the secret" checks.
    std::string all_text() const;
    void clear();

private:
    class Handler;
    std::shared_ptr<Handler> handler_;
};

// The configuration document of the throwaway database (its `database` section), from the file that
// VEYRA_TEST_CONFIG names. Fails the test loudly when the variable is not set.
Json test_config();

// Direct access to the throwaway database for arranging and checking rows in tests.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Runs SQL (no parameters) and throws with the server's message on failure.
    void exec(const std::string& sql);
    // The first column of the first row as text ("" for null); throws when there is no row.
    std::string scalar(const std::string& sql);
    // Every row's first column, one line each: for EXPLAIN output.
    std::string lines(const std::string& sql);
    // Empties the three tables and the alert outbox.
    void reset();
    // Re-applies sql/schema.sql.
    void apply_schema();

private:
    ::pg_conn* conn_ = nullptr;
};

}  // namespace veyra::testing
