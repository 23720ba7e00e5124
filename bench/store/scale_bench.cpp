// A year's worth of scale in small: loads --rows events (20,000,000) spread over --days days (30) into the
// partitioned audit_events, and measures against the same table empty in the same run:
//   ingest_ratio        batch-insert rate of --ingest-rows new events with the rows present / on the empty table
//   newest_ms           median time of the newest-time query of one source (of 20)
//   drop_day_s          dropping the oldest day's partition by retention
//   delete_day_s        deleting the same day's rows from an unpartitioned copy, in retention's batches
//   mb_per_million      size on disk (tables, indexes, TOAST) per million events
// Connection settings come from the document named by VEYRA_TEST_CONFIG (a throwaway database: the
// events are removed before and after). A benchmark, not a test: it prints figures and checks nothing.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/store/database.h"
#include "core/store/partitions.h"
#include "support/clocks.h"

using namespace veyra;
using bench::seconds_since;

namespace {

struct Options {
    std::int64_t rows = 20'000'000;
    std::int64_t days = 30;
    std::int64_t ingest_rows = 100'000;
};

// Arguments are taken as name and value pairs. The value is converted before the name is compared,
// so text that is not a number throws from std::stoll whatever the name; of a repeated option the
// last value counts.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::int64_t value = std::stoll(argv[i + 1]);
        if (name == "--rows")
            options.rows = value;
        else if (name == "--days")
            options.days = value;
        else if (name == "--ingest-rows")
            options.ingest_rows = value;
        else
            throw std::runtime_error(fmt::format("unknown option {}", name));
    }
    // load_history divides the time span by the row count, so zero rows cannot work. With two
    // days, one day of history remains after the oldest is dropped.
    if (options.rows < 1 || options.days < 2 || options.ingest_rows < 1)
        throw std::runtime_error("--rows and --ingest-rows at least 1, --days at least 2");
    return options;
}

// Whole days since the Unix epoch in UTC; the integer division drops the time of day, so
// 1,714,550,400 seconds give day 19,844.
std::int64_t today() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           86'400;
}

// Builds a batch in memory. The tag starts each unique_id, which keeps the "empty" and "full"
// batches apart from each other and from the 'h-' rows of load_history.
std::vector<Record> new_events(std::int64_t count, std::string_view tag) {
    std::vector<Record> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // The batch starts at 01:00 UTC today and advances one millisecond per event: 100,000 events
    // span 100 seconds, all on one day and later than the whole history.
    const std::int64_t base = today() * kMicrosPerDay + 3'600'000'000;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string object = fmt::format("(vol1);/share/dept{:02}/project_{:03}/document_{}.docx", i % 40,
                                               i % 997, i);
        // The moduli match load_history, so new events fall on the same 20 sources and 250 users.
        // substr(7) cuts off the "(vol1);" prefix, and fmt turns the doubled braces of the JSON
        // template into single ones.
        rows.push_back(Record{{"unique_id", fmt::format("{}-{}", tag, i)},
                              {"time_created", TimestampTz{base + i * 1000, 0}},
                              {"event_id", std::int64_t{4663}},
                              {"event_name", std::string("Read Data")},
                              {"source_system", fmt::format("fas{}", i % 20)},
                              {"source_type", std::string("ontap")},
                              {"result", std::string("Audit Success")},
                              {"username", fmt::format("user{:03}", i % 250)},
                              {"user_ip", fmt::format("10.20.{}.{}", i % 8, 1 + i % 250)},
                              {"object_name", object},
                              {"file_path", object.substr(7)},
                              {"file_extension", std::string("docx")},
                              {"action_type", std::string("file_access")},
                              {"raw_event_data", JsonText{fmt::format(
                                                     R"({{"EventID": "4663", "ObjectName": "{}", "SubjectUserName": "user{:03}"}})",
                                                     object, i % 250)}}});
    }
    return rows;
}

// Returns rows per second of wall time. The caller has built the rows before the clock starts, so
// their generation is not counted.
double ingest_rate(VeyraDB& store, const std::vector<Record>& rows) {
    const auto start = std::chrono::steady_clock::now();
    store.execute_batch_insert("audit_events", rows);
    return static_cast<double>(rows.size()) / seconds_since(start);
}

// The history: rows spread evenly over the days before today, made by the server itself.
void load_history(ScopedConnection& scope, const Options& options) {
    constexpr std::int64_t kChunk = 1'000'000;
    const std::int64_t first_day = today() - options.days;
    const double span_micros = static_cast<double>(options.days * kMicrosPerDay);
    for (std::int64_t from = 0; from < options.rows; from += kChunk) {
        // generate_series includes both ends, hence the minus one: 2,500,000 rows run as 0 to
        // 999,999, 1,000,000 to 1,999,999 and 2,000,000 to 2,499,999, each chunk with its own
        // commit.
        const std::int64_t to = std::min(options.rows, from + kChunk) - 1;
        // Row g lies g steps after midnight of the first day. By default, 30 days over 20,000,000
        // rows make a step of 129,600 microseconds, about 666,667 rows a day. The last row stays
        // one step short of today's midnight, so history never reaches the day of the new events.
        scope.execute(fmt::format(
            "INSERT INTO audit_events (unique_id, time_created, event_id, event_name, source_system, source_type, "
            "result, username, user_ip, object_name, file_path, file_extension, action_type, raw_event_data) "
            "SELECT 'h-' || g, to_timestamp({0} + g::float8 * {1} / 1e6), 4663, 'Read Data', 'fas' || (g % 20), 'ontap', "
            "'Audit Success', 'user' || (g % 250), '10.20.' || (g % 8) || '.' || (1 + g % 250), "
            "'(vol1);/share/dept' || (g % 40) || '/document_' || g || '.docx', "
            "'/share/dept' || (g % 40) || '/document_' || g || '.docx', 'docx', 'file_access', "
            "json_build_object('EventID', '4663', 'ObjectName', '/share/document_' || g || '.docx', "
            "'SubjectUserName', 'user' || (g % 250)) FROM generate_series({2}, {3}) AS g",
            first_day * 86'400, span_micros / static_cast<double>(options.rows), from, to));
        scope.commit();
    }
    scope.execute("ANALYZE audit_events");
    scope.commit();
}

// Sorts its own copy, so the caller's order survives. The list must not be empty; an even count
// gives the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Empties audit_events and drops the unpartitioned copy and the day partitions. The range of days
// is wider than the history on both sides, and IF EXISTS lets it pass over days that have no
// partition.
void clean(ScopedConnection& scope, const Options& options) {
    scope.execute("TRUNCATE audit_events");
    scope.execute("DROP TABLE IF EXISTS scale_flat");
    for (std::int64_t day = today() - options.days - 1; day <= today() + 4; ++day)
        scope.execute(fmt::format("DROP TABLE IF EXISTS {}", day_partition_name(kEventTable, day)));
    scope.commit();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        const char* config_path = std::getenv("VEYRA_TEST_CONFIG");
        if (config_path == nullptr) throw std::runtime_error("VEYRA_TEST_CONFIG is not set (scripts/pg start)");
        const auto store = create_database(DatabaseSettings::from_document(ConfigDocument::load(config_path).json()));
        ScopedConnection scope = store->get_connection();
        // Checked before clean, so a table of the wrong layout is refused before anything in it is
        // truncated or dropped.
        if (!is_partitioned(scope, kEventTable)) throw std::runtime_error("audit_events is not partitioned");
        clean(scope, options);
        // Has to follow clean, which drops day partitions. The range begins at the oldest history
        // day and is four longer than the history, because new_events writes to today, the day
        // after the history ends.
        create_day_partitions(scope, kEventTable, today() - options.days, static_cast<int>(options.days) + 4);

        const double empty_rate = ingest_rate(*store, new_events(options.ingest_rows, "empty"));
        // Removes the first batch but keeps the partitions, so the history is loaded into an empty
        // table.
        scope.execute("TRUNCATE audit_events");
        scope.commit();

        const auto load_start = std::chrono::steady_clock::now();
        load_history(scope, options);
        const double load_seconds = seconds_since(load_start);
        // Same row count and shape as the first batch; what differs is the history already
        // present, and that is what the ratio shows.
        const double full_rate = ingest_rate(*store, new_events(options.ingest_rows, "full"));

        std::vector<double> newest;
        // An odd number of calls gives the median a true middle value, index 100 of 201. The
        // sources take turns, so no single one decides the result.
        for (int i = 0; i < 201; ++i) {
            const auto start = std::chrono::steady_clock::now();
            store->get_last_event_time(fmt::format("fas{}", i % 20));
            newest.push_back(seconds_since(start) * 1000);
        }

        // The partitioned parent stores no rows itself, so the sizes of its children are added up.
        // In PostgreSQL the sum of bigint values is numeric; the cast back lets the result be read
        // as std::int64_t.
        const auto sizes = scope.query(
            "SELECT sum(pg_total_relation_size(inhrelid))::bigint AS bytes FROM pg_inherits "
            "WHERE inhparent = 'audit_events'::regclass");
        const double bytes = static_cast<double>(std::get<std::int64_t>(sizes.front().get("bytes")));
        // The "empty" batch was truncated, so the table now holds the history and the "full"
        // batch. Both figures must be taken before retention removes a day.
        const double events = static_cast<double>(options.rows + options.ingest_rows);

        // The oldest day in an unpartitioned table of the old layout, with its time index, for the delete.
        const std::int64_t oldest = today() - options.days;
        const std::string oldest_partition = day_partition_name(kEventTable, oldest);
        // The copy must be made while the oldest partition still exists. CREATE TABLE AS brings no
        // indexes along, so the time index is added separately.
        scope.execute(fmt::format("CREATE TABLE scale_flat AS SELECT * FROM {}", oldest_partition));
        scope.execute("CREATE INDEX ON scale_flat USING brin (time_created)");
        scope.execute("ANALYZE scale_flat");
        scope.commit();
        // Midnight at the end of the oldest day: for day 19,814 it is the start of day 19,815.
        // That whole day lies before it and the next day does not.
        const TimestampTz cutoff{(oldest + 1) * kMicrosPerDay, 0};
        auto start = std::chrono::steady_clock::now();
        // The same function and cutoff serve both measurements; only the table differs. Every row
        // of scale_flat is older than the cutoff, so the whole copy is deleted.
        const RetentionOutcome deleted =
            remove_older_than(scope, TimeTable{"scale_flat", "time_created"}, cutoff, {});
        const double delete_seconds = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const RetentionOutcome dropped = remove_older_than(scope, kEventTable, cutoff, {});
        const double drop_seconds = seconds_since(start);

        // An ingest_ratio near 1 means the history does not slow inserts, and a drop_vs_delete
        // below 1 means dropping is faster. Sizes are in units of 1,048,576 bytes: 400 bytes per
        // event print as 381.
        std::cout << fmt::format(
                         "rows={} days={} load_s={:.1f} empty_rows_per_s={:.0f} full_rows_per_s={:.0f} "
                         "ingest_ratio={:.2f} newest_ms={:.3f} drop_day_s={:.3f} (partitions={}) "
                         "delete_day_s={:.3f} (rows={}) drop_vs_delete={:.4f} mb_per_million={:.0f}",
                         options.rows, options.days, load_seconds, empty_rate, full_rate, full_rate / empty_rate,
                         median(newest), drop_seconds, dropped.dropped_partitions, delete_seconds,
                         deleted.deleted_rows, drop_seconds / delete_seconds, bytes / events * 1e6 / 1048576.0)
                  << std::endl;
        clean(scope, options);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "scale_bench: " << error.what() << std::endl;
        return 1;
    }
}
