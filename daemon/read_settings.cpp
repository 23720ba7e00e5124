/*
 * Turns the processing section's clock skew limit into a checked setting, keeping the default when
 * it is absent or null and throwing for anything unusable.
 */
#include "daemon/read_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/config.h"

namespace veyra {

ReadSettings ReadSettings::from_processing_config(const Json& processing) {
    ReadSettings settings;
    const Json* value = find_member(processing, "max_clock_skew_minutes");
    if (!value || value->is_null()) return settings;
    // An integer outside the range, such as -1, is no float either and so falls through to the
    // throw.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 525'600) {
        settings.max_clock_skew_minutes = value->get<std::int64_t>();
        return settings;
    }
    if (value->is_number_float()) {
        const double minutes = value->get<double>();
        // Accepts 30.0 as 30 but not 30.5; NaN fails the comparisons.
        if (minutes >= 0 && minutes <= 525'600 && std::floor(minutes) == minutes) {
            settings.max_clock_skew_minutes = static_cast<std::int64_t>(minutes);
            return settings;
        }
    }
    throw ConfigError(fmt::format("'processing.max_clock_skew_minutes' must be a whole number of minutes from 0 to "
                                  "525600, not {} {}",
                                  value->type_name(), value->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

}  // namespace veyra
