/*
 * Reads the monitoring section into settings whose listening address has been parsed and checked.
 * Text is split into host and port without any name lookup, and what parse refuses by throwing,
 * read hands to the section reader as a problem. The loopback check runs last, on the parsed
 * address, and is skipped when the settings allow other addresses.
 */
#include "core/base/monitoring_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/base/config.h"

namespace veyra {
namespace {

ConfigError bad_listen(std::string_view text, std::string_view why) {
    return ConfigError(fmt::format("'monitoring.listen' must be host:port ({}), not \"{}\"", why, text));
}

bool is_ipv4(const std::string& host) {
    std::array<unsigned char, 4> bytes{};
    return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1;
}

bool is_ipv6(const std::string& host) {
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

}  // namespace

bool ListenAddress::is_loopback() const {
    if (host == "localhost") return true;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return bytes[0] == 127;
    if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
        static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Compared as bytes, so 0:0:0:0:0:0:0:1 matches just as ::1 does.
        return bytes == kLoopback6;
    }
    return false;
}

std::string ListenAddress::text() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string ListenAddress::url(std::string_view path) const { return fmt::format("http://{}{}", text(), path); }

ListenAddress ListenAddress::parse(std::string_view text) {
    // The last colon splits host from port: "[::1]:9717" gives "[::1]" and "9717". A bare "::1"
    // gives the host ":", which is refused below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) throw bad_listen(text, "no port");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // The size test keeps front and back off an empty host, as in ":80".
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);

    ListenAddress address;
    address.host = std::string(host);
    if (bracketed ? !is_ipv6(address.host) : !(address.host == "localhost" || is_ipv4(address.host)))
        throw bad_listen(text, "an IPv4 address, [IPv6 address] or localhost");
    const char* end = port_text.data() + port_text.size();
    // Stops at the first character that is not part of a number, so "97x" fails the end test;
    // 70000 fits an int and fails the range test.
    const auto [stop, error] = std::from_chars(port_text.data(), end, address.port);
    if (port_text.empty() || error != std::errc() || stop != end || address.port < 0 || address.port > 65535)
        throw bad_listen(text, "a port from 0 to 65535");
    return address;
}

MonitoringSettings MonitoringSettings::read(const SectionReader& monitoring) {
    MonitoringSettings settings;
    settings.listen = monitoring.text("listen", settings.listen);
    settings.allow_non_loopback = monitoring.flag("allow_non_loopback", false);
    if (settings.listen.empty()) return settings;
    try {
        settings.address = ListenAddress::parse(settings.listen);
    } catch (const ConfigError& error) {
        // The address stays empty here, so the loopback check below must not be reached.
        monitoring.problem(error.what());
        return settings;
    }
    if (!settings.allow_non_loopback && !settings.address->is_loopback())
        monitoring.problem(
            fmt::format("'monitoring.listen' is {}, which is not a loopback address: the metrics and health "
                        "endpoints have no authentication; set 'monitoring.allow_non_loopback' to true and put "
                        "a reverse proxy with authentication in front",
                        settings.address->text()));
    return settings;
}

MonitoringSettings MonitoringSettings::from_json(const Json& config) {
    return read_section<MonitoringSettings>(find_member(config, "monitoring"), "monitoring");
}

}  // namespace veyra
