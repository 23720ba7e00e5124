#include "core/alerting/alert_output.h"

#include <algorithm>

#include "core/base/config.h"

namespace veyra {

std::vector<std::string> default_alert_levels() { return {"error", "warning", "ransomware"}; }

std::vector<std::string> alert_levels_setting(const Json& section, std::string_view key) {
    const Json* value = find_member(section, key);
    return value && !value->is_null() ? get_text_list(section, key) : default_alert_levels();
}

bool level_listed(const std::vector<std::string>& levels, std::string_view level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

}  // namespace veyra
