#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time_text.h"

namespace veyra {

class ScopedConnection;

// A table kept by time: audit_events by time_created, threat_detections by detection_time. Partitioned
// ones have one partition a day, named {table}_pYYYYMMDD and bounded by UTC midnights, and {table}_default.
struct TimeTable {
    std::string_view table;
    std::string_view time_column;
};
inline constexpr TimeTable kEventTable{"audit_events", "time_created"};
inline constexpr TimeTable kFindingTable{"threat_detections", "detection_time"};

inline constexpr std::int64_t kMicrosPerDay = std::int64_t{86'400} * 1'000'000;
inline constexpr std::int64_t kRetentionBatchRows = 10'000;

// True when the table is of the partitioned layout, false for the earlier single table.
bool is_partitioned(ScopedConnection& scope, const TimeTable& table);

// The partition name of a day (days since 1970-01-01, UTC).
std::string day_partition_name(const TimeTable& table, std::int64_t day);

// Creates the missing day partitions of days first_day .. first_day + days - 1, each in a short
// transaction of its own that waits at most a moment for its lock, so a cycle's insert is never held up
// for longer than one statement. Returns the number created. Throws on a failure (a lock not granted).
int create_day_partitions(ScopedConnection& scope, const TimeTable& table, std::int64_t first_day, int days);

// The rows that landed in the default partition (a time far outside the partitions, or none).
std::int64_t default_partition_rows(ScopedConnection& scope, const TimeTable& table);

// The newest time_created of the source's events, or none. With max_clock_skew, times more than that ahead
// of the database server's clock are passed over. Asks from `now`'s UTC day on first, then earlier days
// in windows that double in width, so a source that wrote today costs one short statement however many
// day partitions are kept, and each statement plans only the partitions its window spans.
std::optional<TimestampTz> newest_event_time(ScopedConnection& scope, std::string_view source_system,
                                             const TimestampTz& now,
                                             std::optional<std::chrono::minutes> max_clock_skew = std::nullopt);

struct RetentionOutcome {
    int dropped_partitions = 0;
    std::int64_t deleted_rows = 0;
};

// Removes the rows older than cutoff: whole day partitions that end at or before it are detached and
// dropped, older rows in the default partition (or, in the earlier layout, in the table) deleted in
// batches of at most batch_rows, each batch committed alone, pause() called between batches.
RetentionOutcome remove_older_than(ScopedConnection& scope, const TimeTable& table, const TimestampTz& cutoff,
                                   const std::function<void()>& pause, std::int64_t batch_rows = kRetentionBatchRows);

}  // namespace veyra
