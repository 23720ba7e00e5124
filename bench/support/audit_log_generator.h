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

enum class AuditLogKind {
    // A day's traffic: 4656, 4663, 4660 and 9999 (rename) events of ten users, about 1% of them on
    // file names with a ransomware-like extension.
    Ordinary,
    // A mass encryption: one user renames every file, each a different one, to `<name>.locky`; every
    // event is a 9999 (rename) and suspicious.
    RenameAttack,
};

// Writes a deterministic ONTAP audit log in its namespace: events with full System and EventData
// sections, nanosecond timestamps one millisecond apart. The same seed and kind give the same bytes.
GeneratedAuditLog write_audit_log(const std::filesystem::path& path, std::int64_t events, std::uint64_t seed = 1,
                                  AuditLogKind kind = AuditLogKind::Ordinary);

}  // namespace veyra::bench
