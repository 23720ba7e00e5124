/*
 * Supplies the alert level lists and the age limit that decide which alerts are delivered.
 */
#include "core/alerting/alert_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/base/config.h"

namespace veyra {

std::vector<std::string> default_alert_levels() { return {"error", "warning", "ransomware"}; }

std::vector<std::string> alert_levels_setting(const SectionReader& section, std::string_view key) {
    return section.text_list(key, default_alert_levels());
}

DeliverySettings DeliverySettings::read(const SectionReader& alerting) {
    DeliverySettings settings;
    // An absent or null key comes back as a null pointer and leaves the default of 24 hours.
    const Json* value = alerting.member("max_alert_age_hours");
    if (value == nullptr) return settings;
    // A value such as 0, -3 or "12" is reported as a problem and the default stays in place.
    if (value->is_number() && !value->is_boolean() && value->get<double>() > 0 && std::isfinite(value->get<double>()))
        settings.max_alert_age_hours = value->get<double>();
    else
        alerting.problem(fmt::format("'{}' must be a positive number, not {}", alerting.key_path("max_alert_age_hours"),
                                     value->dump()));
    return settings;
}

DeliverySettings DeliverySettings::from_alerting(const Json& alerting) {
    return read_section<DeliverySettings>(&alerting, "alerting");
}

// Matches exactly, case included: "Warning" does not match "warning", and an empty list matches
// nothing.
bool level_listed(const std::vector<std::string>& levels, std::string_view level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

}  // namespace veyra
