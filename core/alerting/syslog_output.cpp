/*
 * Formats alerts as RFC 5424 messages and sends them to a syslog receiver over a Unix socket, UDP
 * or TCP. SyslogSettings::read checks the settings, and the constructor parses the address again
 * and resolves the facility once. deliver then connects once per batch, builds a message for each
 * alert of a listed level and sends them in order. The socket helpers report trouble by throwing;
 * deliver catches this and leaves the unsent alerts marked as failed.
 */
#include "core/alerting/syslog_output.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/config.h"
#include "core/base/owned_fd.h"

namespace veyra {
namespace {

// The numbers are the facility codes of the syslog protocol and go into the message priority, so
// they must not be renumbered. Codes 12 to 15 have no name here.
constexpr std::array<std::pair<std::string_view, int>, 22> kFacilities{{
    {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
    {"local0", 16}, {"local1", 17}, {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21},
    {"local6", 22}, {"local7", 23},
}};

// A documentation enterprise number (RFC 5612): the structured data is this program's own.
constexpr std::string_view kSdId = "veyra@32473";
constexpr int kSendTimeoutSeconds = 10;

// The level is compared exactly, and a level not named here counts as a warning instead of being
// refused.
int severity_of(std::string_view level) {
    if (level == "ransomware") return 2;  // critical
    if (level == "error") return 3;
    return 4;  // warning
}

// A header field: printable US-ASCII without spaces, at most `limit` characters, "-" when empty.
std::string header_field(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        if (out.size() == limit) break;
        // Other characters are dropped, not replaced, so "my host" becomes "myhost". Bytes of
        // multi-byte characters fail this test whether char is signed or not.
        if (c > 32 && c < 127) out += c;
    }
    return out.empty() ? "-" : out;
}

void append_param(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    for (const char c : value) {
        // RFC 5424 requires a backslash before these three characters inside a value; an unescaped
        // quote or bracket would end the value or the element early. The value a]b is written as
        // a\]b.
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
    out += '"';
}

// A string is taken without its JSON quotes; anything else is written as JSON, so the number 5
// gives 5 and a list keeps its brackets.
std::string field_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string errno_text() { return std::strerror(errno); }

// Without a bound, a receiver that stops reading could block the delivering thread indefinitely.
// The time applies to each blocking call, not to the whole batch.
void set_send_timeout(int fd) {
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A socket connected to the address: datagrams for Unix and UDP, a stream for TCP. Throws with the reason.
OwnedFd connect_to(const SyslogAddress& address) {
    if (address.kind == SyslogAddress::Kind::Unix) {
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        // The comparison leaves room for the final zero byte, which the copy below includes. On
        // Linux sun_path has 108 bytes, so a path may have at most 107.
        if (address.path.size() >= sizeof target.sun_path) throw std::runtime_error("socket path too long");
        std::memcpy(target.sun_path, address.path.c_str(), address.path.size() + 1);
        for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
            OwnedFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
            if (fd.get() < 0) throw std::runtime_error(errno_text());
            set_send_timeout(fd.get());
            if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return fd;
            // EPROTOTYPE means that the listening socket is of the other type, so the loop goes on
            // from datagram to stream. Any other error would be the same for both types and ends
            // the attempt.
            if (errno != EPROTOTYPE) throw std::runtime_error(address.path + ": " + errno_text());
        }
        throw std::runtime_error(address.path + ": " + errno_text());
    }
    addrinfo hints{};
    hints.ai_socktype = address.kind == SyslogAddress::Kind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int code = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); code != 0)
        throw std::runtime_error(address.host + ": " + gai_strerror(code));
    // Owns the address list, so it is released on the return from the loop as well as on the
    // throw.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    std::string failure = "no address";
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        OwnedFd fd(socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        // A family the host does not support must not end the search, as a later entry may work.
        if (fd.get() < 0) continue;
        set_send_timeout(fd.get());  // on Linux it bounds connect as well
        // For UDP this merely fixes the destination and sends nothing, so success does not show
        // that a receiver is there.
        if (connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) return fd;
        failure = errno_text();
    }
    throw std::runtime_error(address.host + ":" + address.port + ": " + failure);
}

// A stream may accept part of the data, so the loop drops what was sent and goes on with the rest.
// A send that times out returns an error and throws like any other failure.
void send_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; the SIGPIPE sent otherwise
        // would by default end the process.
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text());
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

// The name must match exactly: "local0" gives 16, "LOCAL0" gives -1.
int syslog_facility_code(std::string_view name) {
    for (const auto& [known, code] : kFacilities)
        if (known == name) return code;
    return -1;
}

SyslogAddress SyslogAddress::parse(std::string_view address) {
    SyslogAddress out;
    if (address.starts_with("unix:")) {
        out.path = std::string(address.substr(5));
        if (!out.path.empty()) return out;
    } else if (address.starts_with("udp://") || address.starts_with("tcp://")) {
        out.kind = address.starts_with("udp") ? Kind::Udp : Kind::Tcp;
        std::string_view rest = address.substr(6);
        // The last colon separates the port, because an IPv6 host contains colons itself:
        // "[::1]:514" gives host "::1" and port "514" once the brackets are removed.
        const std::size_t colon = rest.rfind(':');
        if (colon != std::string_view::npos && colon + 1 < rest.size()) {
            std::string_view host = rest.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            out.host = std::string(host);
            out.port = std::string(rest.substr(colon + 1));
            if (!out.host.empty() && out.port.find_first_not_of("0123456789") == std::string::npos) return out;
        }
    }
    // Each form that fails a test above falls through to here, including an empty path, host or
    // port.
    throw ConfigError(fmt::format("'alerting.syslog.address' must be unix:PATH, udp://HOST:PORT or tcp://HOST:PORT, "
                                  "not '{}'",
                                  address));
}

SyslogSettings SyslogSettings::read(const SectionReader& section) {
    SyslogSettings settings;
    settings.enabled = section.flag("enabled", false);
    settings.address = section.text("address", settings.address);
    settings.facility = section.text("facility", settings.facility);
    settings.app_name = section.text("app_name", settings.app_name);
    settings.levels = alert_levels_setting(section, "levels");
    // Parsed for its error alone; the result is discarded. The error becomes a problem of the
    // section, so the facility is still checked after a bad address. Both are checked even when
    // the output is disabled.
    try {
        SyslogAddress::parse(settings.address);
    } catch (const ConfigError& error) {
        section.problem(error.what());
    }
    if (syslog_facility_code(settings.facility) < 0)
        section.problem(fmt::format("'{}' is not a syslog facility: '{}'", section.key_path("facility"), settings.facility));
    return settings;
}

SyslogSettings SyslogSettings::from_alerting(const Json& alerting) {
    return read_section<SyslogSettings>(find_member(alerting, "syslog"), "alerting.syslog");
}

std::string syslog_message(const Alert& alert, int facility_code, std::string_view app_name, std::string_view hostname,
                           long process_id) {
    // The offset is set to 0 so that the text is in UTC; its six-character "+00:00" is then
    // shortened to "Z".
    std::string time = iso_text(TimestampTz{alert.time.utc_micros, 0});
    if (time.ends_with("+00:00")) time.replace(time.size() - 6, 6, "Z");
    // The priority is the facility times eight plus the severity: authpriv (10) with ransomware
    // (2) gives 82, with a warning (4) it gives 84. The 1 after it is the protocol version, and
    // the alert's type serves as the message id.
    std::string out = fmt::format("<{}>1 {} {} {} {} {} [{}", facility_code * 8 + severity_of(alert.level), time,
                                  header_field(hostname, 255), header_field(app_name, 48), process_id,
                                  header_field(alert.type, 32), kSdId);
    append_param(out, "id", std::to_string(alert.id));
    append_param(out, "level", alert.level);
    append_param(out, "source", alert.source);
    for (const auto& [name, value] : alert.fields.items())
        if (!value.is_null()) append_param(out, header_field(name, 32), field_text(value));
    out += "] \xEF\xBB\xBF";  // the byte order mark that says the message is UTF-8
    out += alert.title;
    // The separator is written when both parts exist, so a lone title or message stands without a
    // stray colon.
    if (!alert.title.empty() && !alert.message.empty()) out += ": ";
    out += alert.message;
    return out;
}

SyslogOutput::SyslogOutput(SyslogSettings settings)
    : settings_(std::move(settings)),
      address_(SyslogAddress::parse(settings_.address)),
      facility_(syslog_facility_code(settings_.facility)),
      log_(get_logger("AL")) {
    // A negative code would produce an invalid priority, so an unknown facility falls back to
    // authpriv.
    if (facility_ < 0) facility_ = syslog_facility_code("authpriv");
    // The array is zeroed and its last byte withheld from the call, so even a truncated name is
    // terminated. If the call fails, the name stays empty and the header shows "-".
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0) hostname_ = name.data();
}

std::vector<AlertOutcome> SyslogOutput::deliver(std::span<const Alert> alerts) {
    std::vector<AlertOutcome> outcomes(alerts.size(), AlertOutcome::Suppressed);
    std::size_t listed = 0;
    for (std::size_t i = 0; i < alerts.size(); ++i)
        if (level_listed(settings_.levels, alerts[i].level)) {
            // Failed doubles as the mark for "still to send", which the loop below looks for.
            outcomes[i] = AlertOutcome::Failed;
            ++listed;
        }
    if (listed == 0) return outcomes;
    try {
        const OwnedFd fd = connect_to(address_);
        const bool framed = address_.kind == SyslogAddress::Kind::Tcp;
        for (std::size_t i = 0; i < alerts.size(); ++i) {
            if (outcomes[i] != AlertOutcome::Failed) continue;
            const std::string message =
                syslog_message(alerts[i], facility_, settings_.app_name, hostname_, static_cast<long>(getpid()));
            // The frame starts with the length in bytes and a space, so "hello" is sent as "5
            // hello" and the receiver can tell messages on one stream apart.
            send_whole(fd.get(), framed ? std::to_string(message.size()) + " " + message : message);
            // Set one by one, so a failure in the middle keeps what was done: if the second of
            // three sends fails, the outcomes are Delivered, Failed, Failed and the first is not
            // repeated.
            outcomes[i] = AlertOutcome::Delivered;
        }
    } catch (const std::exception& e) {
        log_.warning("🔄 Syslog unreachable at {}, alerts kept for a retry: {}", settings_.address, e.what());
    }
    return outcomes;
}

}  // namespace veyra
