#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alerting/alert_output.h"
#include "core/base/logging.h"

namespace veyra {

// The alerting.syslog settings.
struct SyslogSettings {
    bool enabled = false;
    std::string address = "unix:/dev/log";  // or udp://host:port, tcp://host:port
    std::string facility = "authpriv";
    std::string app_name = "veyrad";
    std::vector<std::string> levels = default_alert_levels();

    // Reads the `syslog` member of the alerting section (absent or null: the defaults). Throws
    // ConfigError naming the key when a value has the wrong kind, the facility is unknown or the
    // address has none of the three forms.
    static SyslogSettings read(const SectionReader& section);
    static SyslogSettings from_alerting(const Json& alerting);
};

// Where messages go, parsed from SyslogSettings::address.
struct SyslogAddress {
    enum class Kind { Unix, Udp, Tcp } kind = Kind::Unix;
    std::string path;  // Unix
    std::string host;  // Udp, Tcp
    std::string port;
    // Throws ConfigError for any other form.
    static SyslogAddress parse(std::string_view address);
};

// One RFC 5424 message for an alert: the structured fields as structured data, severity from the
// level (ransomware: critical, error: error, warning: warning).
std::string syslog_message(const Alert& alert, int facility_code, std::string_view app_name, std::string_view hostname,
                           long process_id);
// The numeric code of a facility name ("authpriv" -> 10); -1 when unknown.
int syslog_facility_code(std::string_view name);

// Sends every alert of a listed level as one message: a datagram on a Unix socket or UDP, or an
// octet-counted frame on a TCP connection opened for each batch.
class SyslogOutput final : public AlertOutput {
public:
    explicit SyslogOutput(SyslogSettings settings);

    std::string_view name() const override { return "syslog"; }
    std::size_t batch_size() const override { return 100; }
    std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) override;

private:
    SyslogSettings settings_;
    SyslogAddress address_;
    int facility_;
    std::string hostname_;
    Logger& log_;
};

}  // namespace veyra
