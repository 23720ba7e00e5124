#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/owned_fd.h"

namespace veyra {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Case-insensitive; WARN and FATAL are aliases, and any unknown name (RANSOMWARE_ONLY included) means INFO.
LogLevel parse_level_name(std::string_view name);
std::string_view level_name(LogLevel level);

struct LogRecord {
    std::string_view logger;
    LogLevel level;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

enum class LogLayout {
    Full,      // "YYYY-MM-DD HH:MM:SS,mmm - NAME - LEVEL - message"
    Seconds,   // "YYYY-MM-DD HH:MM:SS - NAME - LEVEL - message"
    Bare,      // "message"
};

// Control characters as visible text: LF as \n, CR as \r, the other C0 controls, DEL and the C1
// controls (U+0080 to U+009F) as \xHH; everything else, backslashes included, unchanged.
std::string escape_control_characters(std::string_view message);

// The message goes through escape_control_characters, so one record is always one line.
std::string format_record(const LogRecord& record, LogLayout layout);

// Async-signal-safe: asks every file handler to reopen its file before its next line (after the
// file was moved away by log rotation).
void request_log_reopen() noexcept;

class LogHandler {
public:
    explicit LogHandler(LogLevel level) : level_(level) {}
    virtual ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    LogLevel level() const { return level_; }
    // Called only for records at or above the handler's level.
    virtual void emit(const LogRecord& record) = 0;

private:
    LogLevel level_;
};

// Writes each line with one write(2) so lines from different threads never interleave.
class FdHandler : public LogHandler {
public:
    // raise_errors: a failed write other than to a closed pipe is thrown to the caller.
    FdHandler(int fd, LogLevel level, LogLayout layout, bool owns_fd, bool raise_errors);
    // A file of its own, appended to (created 0640, never through a symbolic link) and reopened by
    // path after request_log_reopen; write failures are swallowed. Throws when it cannot be opened.
    FdHandler(std::filesystem::path path, LogLevel level, LogLayout layout);
    ~FdHandler() override;
    void emit(const LogRecord& record) override;

private:
    void reopen_if_asked();  // under mutex_

    int fd_;
    OwnedFd owned_;  // fd_ when the handler owns it
    LogLayout layout_;
    bool raise_errors_;
    std::filesystem::path reopen_path_;  // empty: never reopened
    unsigned generation_ = 0;
    std::mutex mutex_;
};

// Appends to a file, creating it (mode 0640) when missing and refusing a symbolic link at its name;
// reopened after request_log_reopen, so that log rotation can move it away.
std::shared_ptr<LogHandler> open_file_handler(const std::filesystem::path& path, LogLevel level,
                                              LogLayout layout = LogLayout::Full);

// The console handler of the daemon: a write to a closed pipe is dropped silently, any other
// write failure is raised to the caller of the log operation. The program must ignore SIGPIPE
// (a process-wide choice), or a closed pipe ends the process before the write can fail.
std::shared_ptr<LogHandler> make_console_handler(int fd, LogLevel level, LogLayout layout = LogLayout::Full);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void set_level(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
    bool enabled_for(LogLevel level) const;

    void log(LogLevel level, std::string_view message) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const { emit(LogLevel::Debug, f, std::forward<Args>(args)...); }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const { emit(LogLevel::Info, f, std::forward<Args>(args)...); }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const { emit(LogLevel::Warning, f, std::forward<Args>(args)...); }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const { emit(LogLevel::Error, f, std::forward<Args>(args)...); }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) const { emit(LogLevel::Critical, f, std::forward<Args>(args)...); }

private:
    template <typename... Args>
    void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
        // Formatting costs only when some handler will take the line.
        if (enabled_for(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
    }

    std::string name_;
    std::atomic<int> level_{static_cast<int>(LogLevel::Debug)};
};

// The process's named loggers (MA, PS, DB, MM, RA, TG) all pass their records to the same
// handlers, as the log of one process is one stream; a logger's own level filters first.
Logger& get_logger(std::string_view name);

void add_log_handler(std::shared_ptr<LogHandler> handler);
void remove_log_handler(const std::shared_ptr<LogHandler>& handler);

// The daemon's set-up: logs/ under the working directory, the file handler (WARNING and above)
// attached first, then the console on standard output (INFO and above). Throws on failure.
void setup_daemon_logging(const std::filesystem::path& working_directory);

// patprobe, sharectl and alertctl: warnings and errors as bare message text on standard error.
void setup_bare_stderr_logging();

// patctl: INFO and above on standard error, with the time to the second.
void setup_patctl_logging();

}  // namespace veyra
