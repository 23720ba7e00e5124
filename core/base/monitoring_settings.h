#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.h"
#include "core/base/json_text.h"

namespace veyra {

// Where the daemon's metrics and health listener binds: a host given as an IP literal or
// "localhost", and a port (0: any free port, for tests).
struct ListenAddress {
    std::string host;  // without brackets: "127.0.0.1", "::1", "localhost"
    int port = 0;

    // 127.0.0.0/8, ::1 and "localhost".
    bool is_loopback() const;
    // "127.0.0.1:9717", "[::1]:9717": what the log line and the status tool's URL show.
    std::string text() const;
    // "http://127.0.0.1:9717" followed by the path.
    std::string url(std::string_view path) const;

    // "host:port" or "[v6]:port"; throws ConfigError naming `monitoring.listen` for anything else.
    static ListenAddress parse(std::string_view text);
};

// The `monitoring` section: the daemon's HTTP listener for /metrics and /healthz.
struct MonitoringSettings {
    std::string listen = "127.0.0.1:9717";  // empty: no listener
    bool allow_non_loopback = false;
    std::optional<ListenAddress> address;  // absent when listen is empty

    // Reads the `monitoring` section (absent or null: the defaults). A value of the wrong kind, an
    // address that cannot be read, or one that is not loopback while allow_non_loopback is off is a
    // wrong key.
    static MonitoringSettings read(const SectionReader& monitoring);
    // The same from the whole document, throwing ConfigError naming every wrong key.
    static MonitoringSettings from_json(const Json& config);
};

}  // namespace veyra
