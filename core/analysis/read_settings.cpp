/*
 * Reads the allowed clock skew from the processing section, falling back to the default when the
 * key is absent or its value is refused.
 */
#include "core/analysis/read_settings.h"

#include <cmath>

namespace veyra {

ReadSettings ReadSettings::read(const SectionReader& processing) {
    ReadSettings settings;
    const Json* value = processing.member("max_clock_skew_minutes");
    if (value == nullptr) return settings;
    constexpr std::int64_t kYearOfMinutes = 525'600;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= kYearOfMinutes) {
        settings.max_clock_skew_minutes = value->get<std::int64_t>();
        return settings;
    }
    if (value->is_number_float()) {
        // A float is taken when it has no fraction, so 15.0 gives 15 while 15.5 is reported as
        // wrong. The range is tested before the cast, which keeps the conversion defined.
        const double minutes = value->get<double>();
        if (minutes >= 0 && minutes <= static_cast<double>(kYearOfMinutes) && std::floor(minutes) == minutes) {
            settings.max_clock_skew_minutes = static_cast<std::int64_t>(minutes);
            return settings;
        }
    }
    processing.wrong("max_clock_skew_minutes", "a whole number of minutes from 0 to 525600", *value);
    return settings;
}

}  // namespace veyra
