#pragma once

#include <cstdint>

#include "core/base/config.h"
#include "core/base/json_text.h"

namespace veyra {

// How the daemon reads its sources' audit files.
struct ReadSettings {
    // Stored events stamped further ahead of the database server's clock than this are left out of
    // the newest stored time a read from the start compares with, so one of them cannot hide the rest.
    std::int64_t max_clock_skew_minutes = 10;
    // The detection and finding lines logged one by one per source and cycle, each kind; past them
    // one line per rule gives the count (0: every line).
    std::int64_t max_finding_lines = 100;

    // Reads the processing section (absent or null members: the defaults); a value of the wrong kind
    // or out of range is a wrong key.
    static ReadSettings read(const SectionReader& processing);
    // The same, throwing ConfigError naming the key.
    static ReadSettings from_processing_config(const Json& processing);
};

}  // namespace veyra
