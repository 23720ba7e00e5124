#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/time_text.h"

namespace veyra::bench {

struct GeneratedAuditLog {
    std::uint64_t bytes = 0;
    std::int64_t events = 0;
    std::int64_t suspicious = 0;  // events whose file name carries a ransomware-like extension
    TimestampTz last_time;        // the newest event's time
};

// Writes a deterministic ONTAP audit log in its namespace: a mix of 4656, 4663, 4660 and 9999
// (rename) events with full System and EventData sections, nanosecond timestamps one millisecond
// apart, and about 1% suspicious file names. The same seed gives the same bytes.
GeneratedAuditLog write_audit_log(const std::filesystem::path& path, std::int64_t events, std::uint64_t seed = 1);

}  // namespace veyra::bench
