#pragma once

#include <cstdint>

#include "core/base/json_text.h"

namespace veyra {

// How the daemon reads its sources' audit files.
struct ReadSettings {
    // Stored events stamped further ahead of the database server's clock than this are left out of
    // the newest stored time a read from the start compares with, so one of them cannot hide the rest.
    std::int64_t max_clock_skew_minutes = 10;

    // Reads the processing section (absent or null members: the defaults). Throws ConfigError naming
    // the key when a value has the wrong kind or is out of range.
    static ReadSettings from_processing_config(const Json& processing);
};

}  // namespace veyra
