/*
 * Reads two whole-number limits from the processing section. Both pass through one range check
 * that notes a wrong key on the reader and carries on with the default, so one bad value does not
 * stop the other from being read.
 */
#include "core/settings/read_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/config.h"

namespace veyra {

namespace {

// A whole number from 0 to `most` (written as a whole or as a number without fraction); otherwise a
// wrong key and the fallback.
std::int64_t bounded_whole(const SectionReader& processing, std::string_view key, std::int64_t most,
                           std::string_view expected, std::int64_t fallback) {
    const Json* value = processing.member(key);
    // An absent key takes the fallback without being noted as wrong.
    if (value == nullptr) return fallback;
    // The lower bound also rejects unsigned values too large for a signed 64-bit integer, which
    // turn negative in the conversion.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= most)
        return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // With this test 10.0 is taken as 10 and 10.5 is refused. The range is checked before the
        // cast, since converting a double that does not fit is undefined.
        if (number >= 0 && number <= static_cast<double>(most) && std::floor(number) == number)
            return static_cast<std::int64_t>(number);
    }
    processing.wrong(key, expected, *value);
    return fallback;
}

}  // namespace

ReadSettings ReadSettings::read(const SectionReader& processing) {
    ReadSettings settings;
    // The fallback passed in is the member's own initial value, so the defaults are kept in the
    // struct alone.
    settings.max_clock_skew_minutes =
        bounded_whole(processing, "max_clock_skew_minutes", 525'600, "a whole number of minutes from 0 to 525600",
                      settings.max_clock_skew_minutes);
    settings.max_finding_lines = bounded_whole(processing, "max_finding_lines", 1'000'000'000,
                                               "a whole number of lines from 0 to 1000000000", settings.max_finding_lines);
    return settings;
}

ReadSettings ReadSettings::from_processing_config(const Json& processing) {
    return read_section<ReadSettings>(&processing, "processing");
}

}  // namespace veyra
