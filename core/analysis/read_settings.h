#pragma once

#include <cstdint>

#include "core/base/config.h"

namespace veyra {

// How the daemon reads its sources' audit files (keys of the processing section).
struct ReadSettings {
    // Stored events stamped further ahead of the database server's clock than this are left out of
    // the newest stored time a read from the start compares with, so one of them cannot hide the rest.
    std::int64_t max_clock_skew_minutes = 10;

    // Reads processing.max_clock_skew_minutes (absent or null: the default); a value of the wrong kind
    // or out of range is a wrong key of the reader.
    static ReadSettings read(const SectionReader& processing);
};

}  // namespace veyra
