#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/json_text.h"
#include "core/base/time_text.h"

namespace veyra {

// One alert as the outputs see it.
struct Alert {
    std::int64_t id = 0;  // its outbox id (its row's plus its place in it), stable across retries; negative in memory
    std::string type;     // what happened: "ransomware_detected", "threat_finding", "source_failed", ...
    std::string level;    // "ransomware", "error" or "warning"
    std::string source;
    TimestampTz time;
    std::string title;
    std::string message;
    Json fields = Json::object();  // file_path, user, host, pattern, rule, severity, event_unique_id, ...
};

// What an output made of one alert. Failed is tried again later; the others are final.
enum class AlertOutcome { Delivered, Suppressed, Failed, GivenUp };

// A way out for alerts: Telegram, a webhook, syslog.
class AlertOutput {
public:
    virtual ~AlertOutput() = default;
    // The name under which its outcomes are recorded ("telegram", "webhook", "syslog").
    virtual std::string_view name() const = 0;
    // How many alerts one deliver call takes at most.
    virtual std::size_t batch_size() const { return 1; }
    // One outcome per alert, in their order. Never throws; logs its own failures.
    virtual std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) = 0;
    // Where an output that raises alerts of its own (an action it took, or one that failed) sends
    // them: the deliverer calls it once, before the first deliver.
    virtual void connect_alerts(const std::function<void(Alert)>& raise) { (void)raise; }
    // Built anew at a reload in place of `previous`, the output of the same name: takes over what its
    // own limits remember, so that a reload does not reopen them.
    virtual void carry_over(AlertOutput& previous) { (void)previous; }
};

// The alert levels an output's `levels` list holds by default: every level.
std::vector<std::string> default_alert_levels();
// `levels` of an output section: absent or null gives every level.
// The delivery settings of the alerting section.
struct DeliverySettings {
    double max_alert_age_hours = 24;  // older undelivered alerts are given up

    // Reads alerting.max_alert_age_hours (absent or null: 24); anything but a positive number is a
    // wrong key.
    static DeliverySettings read(const SectionReader& alerting);
    // The same, throwing ConfigError naming the key.
    static DeliverySettings from_alerting(const Json& alerting);
};

std::vector<std::string> alert_levels_setting(const SectionReader& section, std::string_view key);
bool level_listed(const std::vector<std::string>& levels, std::string_view level);

}  // namespace veyra
