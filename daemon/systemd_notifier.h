#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veyra {

// Tells systemd how the daemon is doing through sd_notify: ready, a one-line status, the watchdog's
// keep-alive, stopping. Without NOTIFY_SOCKET (not started by systemd) every call does nothing.
class SystemdNotifier {
public:
    // Reads the watchdog's interval that systemd set (WATCHDOG_USEC); keep-alives are then sent at
    // most every half of it, which is what systemd advises.
    SystemdNotifier();

    void ready();
    void status(std::string_view line);
    // Safe to call often (between sources, while a large file is read): sends only when half the
    // watchdog interval has passed since the last keep-alive, and never without a watchdog.
    void watchdog();
    void stopping();

    // The longest a caller may go between watchdog() calls without risking a restart; absent without
    // a watchdog.
    std::optional<std::chrono::microseconds> keep_alive_spacing() const { return spacing_; }

private:
    void send(const std::string& message);

    std::optional<std::chrono::microseconds> spacing_;
    std::chrono::steady_clock::time_point last_keep_alive_{};
};

}  // namespace veyra
