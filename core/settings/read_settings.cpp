#include "core/settings/read_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/config.h"

namespace veyra {

ReadSettings ReadSettings::read(const SectionReader& processing) {
    ReadSettings settings;
    const Json* value = processing.member("max_clock_skew_minutes");
    if (value == nullptr) return settings;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 525'600) {
        settings.max_clock_skew_minutes = value->get<std::int64_t>();
        return settings;
    }
    if (value->is_number_float()) {
        const double minutes = value->get<double>();
        if (minutes >= 0 && minutes <= 525'600 && std::floor(minutes) == minutes) {
            settings.max_clock_skew_minutes = static_cast<std::int64_t>(minutes);
            return settings;
        }
    }
    processing.wrong("max_clock_skew_minutes", "a whole number of minutes from 0 to 525600", *value);
    return settings;
}

ReadSettings ReadSettings::from_processing_config(const Json& processing) {
    return read_section<ReadSettings>(&processing, "processing");
}

}  // namespace veyra
