/*
 * Carries signals from handler context to ordinary code through a flag and a non-blocking pipe,
 * both process-wide. notify() sets the flag and writes the signal number; wait_until() sleeps on
 * the read end, and take_received() drains it. install() must come first for a signal to cut a
 * wait short. SIGHUP stays outside this path and only requests a log reopen.
 */
#include "daemon/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "core/base/logging.h"

namespace veyra::shutdown_signals {
namespace {

// Process-wide because a signal handler can reach nothing else.
std::atomic<bool> g_requested{false};
// Atomic because the handler reads it; the read end is used by ordinary code only and can be a
// plain int.
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

}  // namespace

void notify(int signum) noexcept {
    const int saved_errno = errno;  // the interrupted code may be about to read errno
    // Set before the write, so code woken by the byte already sees the flag.
    g_requested.store(true);
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signum);
        // A full pipe already holds enough wake-ups; the flag above is what counts.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void install(void (*handler)(int)) {
    // A repeated call keeps the existing pipe and only replaces the handler. The pipe comes before
    // the handlers so that the first signal has somewhere to write.
    if (g_read_fd < 0) {
        int fds[2];
        // Non-blocking on both ends: the handler cannot stall on a full pipe, and take_received()
        // stops at an empty one.
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create the signal pipe");
        g_read_fd = fds[0];
        g_write_fd.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes elsewhere (libpq, curl, the mount commands) resume by themselves.
    action.sa_flags = SA_RESTART;
    for (const int signum : {SIGINT, SIGTERM}) {
        if (::sigaction(signum, &action, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot install the signal handler");
    }
}

namespace {
extern "C" void reopen_logs(int) { request_log_reopen(); }
}  // namespace

void install_log_reopen() {
    struct sigaction action {};
    action.sa_handler = reopen_logs;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot install the log reopen handler");
}

// Draining the pipe does not clear this flag; once set, it stays set.
bool requested() noexcept { return g_requested.load(); }

std::vector<int> take_received() {
    std::vector<int> received;
    if (g_read_fd < 0) return received;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(g_read_fd, buffer, sizeof buffer);
        if (n > 0) {
            received.insert(received.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // empty (EAGAIN) or closed
    }
    return received;
}

bool wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (g_read_fd < 0) {
            std::this_thread::sleep_until(deadline);
            return false;
        }
        // Recomputed on each pass, so an interruption does not lengthen the wait. With 2.5 seconds
        // left, tv_sec is 2 and tv_nsec 500,000,000.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        pollfd watched{g_read_fd, POLLIN, 0};
        const int ready = ::ppoll(&watched, 1, &timeout, nullptr);
        // The byte stays in the pipe, so further waits return at once until take_received() is
        // called.
        if (ready > 0) return true;
        // ppoll is not resumed by SA_RESTART. After EINTR the loop polls again: SIGINT or SIGTERM
        // has left a byte to find, while SIGHUP has not and the wait goes on.
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waiting for the next cycle failed");
    }
}

}  // namespace veyra::shutdown_signals
