#include "core/store/partitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "core/store/database.h"

namespace veyra {
namespace {

// DDL on a partitioned table takes its strongest lock; a short wait keeps it from queueing the cycle's
// inserts behind it. A lock not granted in time fails the statement, and the next upkeep tries again.
constexpr std::string_view kShortLockWait = "SET LOCAL lock_timeout = '2s'";

std::string utc_midnight(std::int64_t day) {
    const CivilTime c = civil_from_micros(day * kMicrosPerDay);
    return fmt::format("{:04d}-{:02d}-{:02d} 00:00:00+00", c.year, c.month, c.day);
}

// The day of a partition named {table}_pYYYYMMDD; false for any other name.
bool partition_day(const TimeTable& table, std::string_view name, std::int64_t& day) {
    const std::string prefix = fmt::format("{}_p", table.table);
    if (name.size() != prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = name.substr(prefix.size());
    int year = 0;
    int month = 0;
    int day_of_month = 0;
    const auto parse = [](std::string_view text, int& out) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return error == std::errc() && end == text.data() + text.size();
    };
    if (!parse(digits.substr(0, 4), year) || !parse(digits.substr(4, 2), month) ||
        !parse(digits.substr(6, 2), day_of_month))
        return false;
    day = days_from_civil(year, month, day_of_month);
    return true;
}

std::int64_t delete_in_batches(ScopedConnection& scope, std::string_view relation, std::string_view time_column,
                               const TimestampTz& cutoff, const std::function<void()>& pause,
                               std::int64_t batch_rows) {
    const std::string sql = fmt::format(
        "DELETE FROM {0} WHERE ctid = ANY(ARRAY(SELECT ctid FROM {0} WHERE {1} < $1 LIMIT $2))", relation,
        time_column);
    std::int64_t deleted = 0;
    for (;;) {
        const std::int64_t batch = scope.execute(sql, {cutoff, batch_rows});
        scope.commit();
        deleted += batch;
        if (batch < batch_rows) return deleted;
        if (pause) pause();
    }
}

// The oldest day partition's day; none in the earlier layout, or when a partition of another shape is
// among them (the windows of days would not be known to cover it).
std::optional<std::int64_t> oldest_day_partition(ScopedConnection& scope) {
    const auto rows = scope.query(
        "SELECT array_agg(c.relname::text) AS children FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "WHERE i.inhparent = to_regclass($1)",
        {std::string(kEventTable.table)});
    const auto* children = rows.empty() ? nullptr : rows.front().get_if<TextArray>("children");
    if (children == nullptr) return std::nullopt;
    const std::string default_name = fmt::format("{}_default", kEventTable.table);
    std::optional<std::int64_t> oldest;
    for (const auto& child : *children) {
        std::int64_t day = 0;
        if (child && *child == default_name) continue;
        if (!child || !partition_day(kEventTable, *child, day)) return std::nullopt;
        oldest = oldest ? std::min(*oldest, day) : day;
    }
    return oldest;
}

std::int64_t day_of(std::int64_t utc_micros) {
    return utc_micros >= 0 ? utc_micros / kMicrosPerDay : -((-utc_micros + kMicrosPerDay - 1) / kMicrosPerDay);
}

}  // namespace

std::optional<TimestampTz> newest_event_time(ScopedConnection& scope, std::string_view source_system,
                                             const TimestampTz& now,
                                             std::optional<std::chrono::minutes> max_clock_skew) {
    const std::string source(source_system);
    const auto stamp = [&now](std::int64_t micros) { return TimestampTz{micros, now.offset_seconds}; };
    const auto last_time = [](const std::vector<Record>& rows) {
        const auto* time = rows.empty() ? nullptr : rows.front().get_if<TimestampTz>("last_time");
        return time ? std::optional<TimestampTz>(*time) : std::nullopt;
    };
    const std::int64_t today = day_of(now.utc_micros);
    const std::string max_sql =
        fmt::format("SELECT max(time_created) AS last_time FROM {} WHERE source_system = $1", kEventTable.table);

    // The bound of the skew is taken from the server's clock once and then bound as a value, so that
    // planning prunes by it. Today's partition is asked beside it: a source that wrote today, nothing
    // ahead of the bound, is answered by this one statement over one partition.
    std::optional<std::int64_t> end;  // exclusive, in microseconds
    bool today_asked = false;
    if (max_clock_skew) {
        const auto rows = scope.query(
            fmt::format("SELECT now() + $2 * interval '1 minute' AS bound, ({} AND time_created >= $3 "
                        "AND time_created < $4) AS last_time",
                        max_sql),
            {source, static_cast<double>(max_clock_skew->count()), stamp(today * kMicrosPerDay),
             stamp((today + 1) * kMicrosPerDay)});
        const auto* bound = rows.empty() ? nullptr : rows.front().get_if<TimestampTz>("bound");
        if (bound == nullptr) throw std::runtime_error("the server's clock could not be read");
        end = bound->utc_micros + 1;
        const std::optional<TimestampTz> newest = last_time(rows);
        const bool bound_within_today = *end <= (today + 1) * kMicrosPerDay;
        if (newest && newest->utc_micros < *end && bound_within_today) return newest;
        today_asked = !newest && bound_within_today;
    }

    // One statement per window of time on the parent table: planning prunes it to the partitions the
    // window spans, the default partition included only where the window reaches past the day
    // partitions. Every row of a window is newer than any row of the windows after it, so the first
    // window with a row ends the search.
    const auto newest_in = [&](std::optional<std::int64_t> from_day, std::optional<std::int64_t> to_day) {
        Params params{source};
        std::string sql = max_sql;
        const auto before = [&](std::string_view op, std::int64_t micros) {
            params.emplace_back(stamp(micros));
            sql += fmt::format(" AND time_created {} ${}", op, params.size());
        };
        if (from_day) before(">=", *from_day * kMicrosPerDay);
        const std::optional<std::int64_t> to = to_day ? std::optional(*to_day * kMicrosPerDay) : std::nullopt;
        if (to && end)
            before("<", std::min(*to, *end));
        else if (to || end)
            before("<", to ? *to : *end);
        return last_time(scope.query(sql, params));
    };

    // From today on (the days ahead and the default partition with it), unless asked already.
    if (!today_asked)
        if (auto newest = newest_in(today, std::nullopt)) return newest;
    const std::optional<std::int64_t> oldest = oldest_day_partition(scope);
    if (!oldest || *oldest >= today) return newest_in(std::nullopt, today);
    // Earlier days in windows that double in width, then what lies before the day partitions.
    std::int64_t end_day = today;
    for (std::int64_t width = 1; end_day > *oldest; width *= 2) {
        const std::int64_t from_day = std::max(*oldest, end_day - width);
        if (auto newest = newest_in(from_day, end_day)) return newest;
        end_day = from_day;
    }
    return newest_in(std::nullopt, *oldest);
}

bool is_partitioned(ScopedConnection& scope, const TimeTable& table) {
    const auto rows = scope.query(
        "SELECT EXISTS (SELECT 1 FROM pg_partitioned_table WHERE partrelid = to_regclass($1)) AS partitioned",
        {std::string(table.table)});
    const auto* partitioned = rows.empty() ? nullptr : rows.front().get_if<bool>("partitioned");
    return partitioned && *partitioned;
}

std::string day_partition_name(const TimeTable& table, std::int64_t day) {
    const CivilTime c = civil_from_micros(day * kMicrosPerDay);
    return fmt::format("{}_p{:04d}{:02d}{:02d}", table.table, c.year, c.month, c.day);
}

int create_day_partitions(ScopedConnection& scope, const TimeTable& table, std::int64_t first_day, int days) {
    int created = 0;
    for (std::int64_t day = first_day; day < first_day + days; ++day) {
        const std::string name = day_partition_name(table, day);
        const auto existing = scope.query("SELECT to_regclass($1) IS NOT NULL AS present", {name});
        scope.commit();
        if (const auto* present = existing.front().get_if<bool>("present"); present && *present) continue;
        scope.execute(kShortLockWait);
        // Names and bounds are the program's own; the bounds are UTC midnights it formats itself.
        scope.execute(fmt::format("CREATE TABLE IF NOT EXISTS {} PARTITION OF {} FOR VALUES FROM ('{}') TO ('{}')",
                                  name, table.table, utc_midnight(day), utc_midnight(day + 1)));
        scope.commit();
        ++created;
    }
    return created;
}

std::int64_t default_partition_rows(ScopedConnection& scope, const TimeTable& table) {
    const auto rows = scope.query(fmt::format("SELECT count(*) AS count FROM {}_default", table.table));
    scope.commit();
    const auto* count = rows.empty() ? nullptr : rows.front().get_if<std::int64_t>("count");
    return count ? *count : 0;
}

RetentionOutcome remove_older_than(ScopedConnection& scope, const TimeTable& table, const TimestampTz& cutoff,
                                   const std::function<void()>& pause, std::int64_t batch_rows) {
    RetentionOutcome outcome;
    if (!is_partitioned(scope, table)) {
        scope.commit();
        outcome.deleted_rows = delete_in_batches(scope, table.table, table.time_column, cutoff, pause, batch_rows);
        return outcome;
    }
    const auto children = scope.query(
        "SELECT c.relname AS name FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "WHERE i.inhparent = to_regclass($1) ORDER BY c.relname",
        {std::string(table.table)});
    scope.commit();
    for (const Record& child : children) {
        const std::string name = child.text("name").value_or("");
        std::int64_t day = 0;
        // Only a partition whose whole day lies before the cutoff goes; today's never does.
        if (!partition_day(table, name, day) || (day + 1) * kMicrosPerDay > cutoff.utc_micros) continue;
        scope.execute(kShortLockWait);
        scope.execute(fmt::format("ALTER TABLE {} DETACH PARTITION {}", table.table, name));
        scope.execute(fmt::format("DROP TABLE {}", name));
        scope.commit();
        ++outcome.dropped_partitions;
    }
    outcome.deleted_rows = delete_in_batches(scope, fmt::format("{}_default", table.table), table.time_column, cutoff,
                                             pause, batch_rows);
    return outcome;
}

}  // namespace veyra
