#pragma once

#include <chrono>
#include <vector>

namespace veyra {

// SIGINT and SIGTERM reach the daemon's main thread through a pipe: the handler only records the
// signal and writes its number, which is all a handler may safely do; the main thread reads the
// numbers when it next looks, and a pause waiting on the pipe wakes at once.
namespace shutdown_signals {

// Creates the pipe (once per process) and installs the handler for SIGINT and SIGTERM; the handler
// must call notify().
void install(void (*handler)(int));

// Makes SIGHUP the log reopen signal and nothing else: the handler only asks the file handlers to
// reopen their files before their next line, for log rotation. Safe to call before logging is set up.
void install_log_reopen();

// What a handler does: async-signal-safe, callable from a signal context.
void notify(int signum) noexcept;

// True once any signal has been received since install().
bool requested() noexcept;

// The signal numbers received since the last call, oldest first.
std::vector<int> take_received();

// Blocks until the deadline or until a signal arrives, whichever is first; true when a signal
// arrived. Without install() it simply sleeps to the deadline.
bool wait_until(std::chrono::steady_clock::time_point deadline);

}  // namespace shutdown_signals
}  // namespace veyra
