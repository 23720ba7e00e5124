#include "daemon/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace veyra {

SystemdNotifier::SystemdNotifier() {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) spacing_ = std::chrono::microseconds(usec / 2);
}

void SystemdNotifier::send(const std::string& message) {
    // A failed notification changes nothing for the daemon's work; systemd acts on what it misses.
    ::sd_notify(0, message.c_str());
}

void SystemdNotifier::ready() {
    send("READY=1");
    last_keep_alive_ = std::chrono::steady_clock::now();
}

void SystemdNotifier::status(std::string_view line) {
    std::string message = "STATUS=";
    // The protocol is one assignment per line: a line feed in a source name must not start another.
    for (const char c : line) message += c == '\n' ? ' ' : c;
    send(message);
}

void SystemdNotifier::watchdog() {
    if (!spacing_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_keep_alive_ < *spacing_) return;
    last_keep_alive_ = now;
    send("WATCHDOG=1");
}

void SystemdNotifier::stopping() { send("STOPPING=1"); }

}  // namespace veyra
