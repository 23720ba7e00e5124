#include "core/base/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <map>
#include <system_error>
#include <unistd.h>

#include "core/base/utf8.h"

namespace veyra {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_ptr<const std::vector<std::shared_ptr<LogHandler>>> handlers =
        std::make_shared<std::vector<std::shared_ptr<LogHandler>>>();
    std::atomic<int> lowest_handler_level{std::numeric_limits<int>::max()};
};

// Never destroyed: a background thread that outlived a stop may still log while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

void refresh_lowest_level(Registry& reg) {
    int lowest = std::numeric_limits<int>::max();
    for (const auto& handler : *reg.handlers) lowest = std::min(lowest, static_cast<int>(handler->level()));
    reg.lowest_handler_level.store(lowest, std::memory_order_relaxed);
}

std::string time_prefix(std::chrono::system_clock::time_point time, bool with_millis) {
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[40];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    std::string text(buffer, n);
    if (with_millis) text += fmt::format(",{:03d}", static_cast<int>(millis));
    return text;
}

// Writes all of the line, retrying on interruption and short writes.
bool write_all(int fd, std::string_view data, int& error) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

LogLevel parse_level_name(std::string_view name) {
    const std::string upper = upper_ascii(name);
    if (upper == "DEBUG") return LogLevel::Debug;
    if (upper == "INFO") return LogLevel::Info;
    if (upper == "WARNING" || upper == "WARN") return LogLevel::Warning;
    if (upper == "ERROR") return LogLevel::Error;
    if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::Critical;
    return LogLevel::Info;
}

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

std::string format_record(const LogRecord& record, LogLayout layout) {
    switch (layout) {
        case LogLayout::Bare: return std::string(record.message);
        case LogLayout::Seconds:
        case LogLayout::Full:
            return fmt::format("{} - {} - {} - {}", time_prefix(record.time, layout == LogLayout::Full), record.logger,
                               level_name(record.level), record.message);
    }
    return std::string(record.message);
}

FdHandler::FdHandler(int fd, LogLevel level, LogLayout layout, bool owns_fd, bool raise_errors)
    : LogHandler(level), fd_(fd), owned_(owns_fd ? fd : -1), layout_(layout), raise_errors_(raise_errors) {}

FdHandler::~FdHandler() = default;

void FdHandler::emit(const LogRecord& record) {
    std::string line = format_record(record, layout_);
    line += '\n';
    int error = 0;
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = write_all(fd_, line, error);
    }
    // A reader that went away (closed pipe) must never take the process down; the file log,
    // attached before the console, already has the line.
    if (!ok && error != EPIPE && raise_errors_) throw std::system_error(error, std::generic_category(), "log write failed");
}

std::shared_ptr<LogHandler> open_file_handler(const std::filesystem::path& path, LogLevel level, LogLayout layout) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open log file '" + path.string() + "'");
    }
    // A full disk must not stop the daemon's work: file write failures are swallowed.
    return std::make_shared<FdHandler>(fd, level, layout, true, false);
}

std::shared_ptr<LogHandler> make_console_handler(int fd, LogLevel level, LogLayout layout) {
    return std::make_shared<FdHandler>(fd, level, layout, false, true);
}

bool Logger::enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed) &&
           static_cast<int>(level) >= registry().lowest_handler_level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (static_cast<int>(level) < level_.load(std::memory_order_relaxed)) return;
    auto& reg = registry();
    std::shared_ptr<const std::vector<std::shared_ptr<LogHandler>>> handlers;
    {
        std::lock_guard lock(reg.mutex);
        handlers = reg.handlers;
    }
    const LogRecord record{name_, level, message, std::chrono::system_clock::now()};
    for (const auto& handler : *handlers) {
        if (level >= handler->level()) handler->emit(record);
    }
}

Logger& get_logger(std::string_view name) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it == reg.loggers.end()) {
        it = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
}

void add_log_handler(std::shared_ptr<LogHandler> handler) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<LogHandler>>>(*reg.handlers);
    next->push_back(std::move(handler));
    reg.handlers = std::move(next);
    refresh_lowest_level(reg);
}

void remove_log_handler(const std::shared_ptr<LogHandler>& handler) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<LogHandler>>>(*reg.handlers);
    std::erase(*next, handler);
    reg.handlers = std::move(next);
    refresh_lowest_level(reg);
}

void setup_daemon_logging(const std::filesystem::path& working_directory) {
    const auto log_dir = working_directory / "logs";
    std::filesystem::create_directory(log_dir);  // the parent must exist, as documented
    add_log_handler(open_file_handler(log_dir / "veyra.log", LogLevel::Warning));
    add_log_handler(make_console_handler(STDOUT_FILENO, LogLevel::Info));
}

void setup_bare_stderr_logging() {
    add_log_handler(make_console_handler(STDERR_FILENO, LogLevel::Warning, LogLayout::Bare));
}

void setup_patctl_logging() {
    add_log_handler(make_console_handler(STDERR_FILENO, LogLevel::Info, LogLayout::Seconds));
}

}  // namespace veyra
