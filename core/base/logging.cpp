/*
 * Carries log messages from named loggers to a process-wide list of handlers. A message passes its
 * logger's own level, then goes to the handlers in the order they were attached; a descriptor
 * handler turns it into one escaped line and writes it under its own mutex. Loggers and the
 * handler list live in one registry, whose mutex is released before a handler runs. Log rotation
 * works through a shared counter, which a file handler compares with the value it last saw before
 * it writes a line.
 */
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

// The mutex guards the map and the handlers pointer. A published handler vector is not changed
// afterwards: adding or removing builds a copy and swaps the pointer, so a thread in the middle of
// a log call keeps iterating its own snapshot.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::shared_ptr<const std::vector<std::shared_ptr<LogHandler>>> handlers =
        std::make_shared<std::vector<std::shared_ptr<LogHandler>>>();
    // Read without the mutex; the maximum int, meaning no handler, makes enabled_for refuse every
    // level, so nothing is formatted.
    std::atomic<int> lowest_handler_level{std::numeric_limits<int>::max()};
};

// Never destroyed: a background thread that outlived a stop may still log while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// Needs reg.mutex held. A handler's level is fixed at construction, so recomputing on a list
// change is enough: with handlers at 30 and 20 the result is 20.
void refresh_lowest_level(Registry& reg) {
    int lowest = std::numeric_limits<int>::max();
    for (const auto& handler : *reg.handlers) lowest = std::min(lowest, static_cast<int>(handler->level()));
    reg.lowest_handler_level.store(lowest, std::memory_order_relaxed);
}

std::string time_prefix(std::chrono::system_clock::time_point time, bool with_millis) {
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // What is left after the whole seconds, cut and not rounded: 5.0079 s gives 7, printed as
    // ",007".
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
        // After a short write, 60 of 100 bytes say, the loop goes on with the other 40.
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// A counter and not a flag: several handlers share it, and the first to clear a flag would hide
// the request from the others.
std::atomic<unsigned>& reopen_generation() {
    static std::atomic<unsigned> generation{0};
    return generation;
}

static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler bumps the reopen generation");

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex_escape(std::string& out, unsigned value) {
    out += "\\x";
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A C1 control (U+0080 to U+009F) is the UTF-8 pair C2 80 to C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) {
    // The casts matter where char is signed, as 0xC2 would then compare as -62. A C2 at the very
    // end has no second byte and is not a match.
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

int open_log_file(const std::filesystem::path& path) {
    // A link planted at the log's name must not redirect the daemon's writes.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
}

}  // namespace

std::string escape_control_characters(std::string_view message) {
    // Finds the first character that needs an escape; without one the text is copied as it is. For
    // an "a", a line feed and a "b" the scan stops at 1, and the loop below starts there.
    std::size_t i = 0;
    while (i < message.size() && !is_c0_or_del(static_cast<unsigned char>(message[i])) && !is_c1_at(message, i)) ++i;
    if (i == message.size()) return std::string(message);
    std::string out(message.substr(0, i));
    out.reserve(message.size() + 8);
    for (; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_c0_or_del(c)) {
            append_hex_escape(out, c);
        } else if (is_c1_at(message, i)) {
            // The second byte equals the code point, so C2 85 (U+0085) becomes \x85; the increment
            // consumes the pair.
            append_hex_escape(out, static_cast<unsigned char>(message[++i]));
        } else {
            out += message[i];
        }
    }
    return out;
}

void request_log_reopen() noexcept { reopen_generation().fetch_add(1, std::memory_order_relaxed); }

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
    // One call, one line: a file name holding a line break cannot forge a line of its own.
    std::string message = escape_control_characters(record.message);
    switch (layout) {
        case LogLayout::Bare: return message;
        case LogLayout::Seconds:
        case LogLayout::Full:
            return fmt::format("{} - {} - {} - {}", time_prefix(record.time, layout == LogLayout::Full), record.logger,
                               level_name(record.level), message);
    }
    return message;
}

FdHandler::FdHandler(int fd, LogLevel level, LogLayout layout, bool owns_fd, bool raise_errors)
    : LogHandler(level), fd_(fd), owned_(owns_fd ? fd : -1), layout_(layout), raise_errors_(raise_errors) {}

FdHandler::FdHandler(std::filesystem::path path, LogLevel level, LogLayout layout)
    : LogHandler(level),
      fd_(-1),
      layout_(layout),
      raise_errors_(false),
      reopen_path_(std::move(path)),
      generation_(reopen_generation().load(std::memory_order_relaxed)) {
    // generation_ was read before this open, so a request arriving in between costs one extra
    // reopen instead of being missed.
    fd_ = open_log_file(reopen_path_);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open log file '" + reopen_path_.string() + "'");
    }
    owned_ = OwnedFd(fd_);
}

FdHandler::~FdHandler() = default;

void FdHandler::reopen_if_asked() {
    const unsigned generation = reopen_generation().load(std::memory_order_relaxed);
    if (reopen_path_.empty() || generation == generation_) return;
    // Noted before the open, so a failed attempt is not repeated on every line but waits for the
    // next request; several requests between two lines make one reopen.
    generation_ = generation;
    // On failure the old file goes on taking the lines rather than losing them.
    const int fd = open_log_file(reopen_path_);
    if (fd < 0) return;
    // The assignment closes the old descriptor; fd_ must follow under the same lock, or the next
    // write would go to a closed number.
    owned_ = OwnedFd(fd);
    fd_ = fd;
}

void FdHandler::emit(const LogRecord& record) {
    std::string line = format_record(record, layout_);
    line += '\n';
    int error = 0;
    bool ok;
    {
        std::lock_guard lock(mutex_);
        reopen_if_asked();
        ok = write_all(fd_, line, error);
    }
    // A reader that went away (closed pipe) must never take the process down; the file log,
    // attached before the console, already has the line.
    if (!ok && error != EPIPE && raise_errors_) throw std::system_error(error, std::generic_category(), "log write failed");
}

std::shared_ptr<LogHandler> open_file_handler(const std::filesystem::path& path, LogLevel level, LogLayout layout) {
    // A full disk must not stop the daemon's work: file write failures are swallowed.
    return std::make_shared<FdHandler>(path, level, layout);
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
        // Copying the pointer keeps the handlers alive through the loop, even one removed
        // meanwhile, which may still get this record.
        handlers = reg.handlers;
    }
    // The record just views name_ and message, so a handler that keeps it past emit must copy
    // them. One time is taken for all handlers.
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
        // Loggers are held by pointer and not removed, so the returned reference stays good for
        // the life of the process.
        it = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
}

// The handler must not be null, as the level refresh reads it. Adding the same one twice makes it
// receive its records twice.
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
    // Removes every entry equal to the handler; an unknown one changes nothing. When the list
    // empties, the lowest level returns to the maximum int.
    std::erase(*next, handler);
    reg.handlers = std::move(next);
    refresh_lowest_level(reg);
}

void setup_daemon_logging(const std::filesystem::path& working_directory) {
    const auto log_dir = working_directory / "logs";
    std::filesystem::create_directory(log_dir);  // the parent must exist, as documented
    // Order counts: the console handler can throw on a failed write, which would keep a later
    // handler from getting the line.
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
