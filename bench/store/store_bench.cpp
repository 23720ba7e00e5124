// Stores realistic audit events through execute_batch_insert and, for comparison, through plain COPY
// into an identical empty table; then times get_last_event_time on 5,000,000 rows over 20 sources.
// Connection settings come from the document named by VEYRA_TEST_CONFIG (a throwaway database:
// audit_events is emptied before and after).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/store/database.h"
#include "core/base/json_text.h"
#include "core/store/pg_connection.h"
#include "support/clocks.h"
#include "support/plain_copy.h"

using namespace veyra;

namespace {

using bench::seconds_since;
using bench::scalar;

constexpr int kRows = 100'000;
// The summary uses the fastest round of each method, so one disturbed round does not decide the
// comparison.
constexpr int kRounds = 2;
constexpr int kHistoryRows = 5'000'000;
constexpr int kSources = 20;

// User plus system time of this process, all threads included. The difference between two calls is
// the client's share of a load; the server runs in other processes and is not counted.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One event as the audit reader produces it: every column of audit_events but id and action_result.
std::vector<Record> realistic_events(int count) {
    std::vector<Record> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // 2024-05-01 08:00 UTC in microseconds. Events follow 10 milliseconds apart, so 100,000 of
    // them span 1,000 seconds.
    const std::int64_t base = 1714550400LL * 1'000'000;
    // Names and ids are parallel arrays, both indexed by kind, so their order must stay the same.
    // Kind 3, the rename, is also tested by its number further down.
    const char* names[] = {"Open Object", "Read Data", "Delete Object", "Rename Object"};
    const std::int64_t ids[] = {4656, 4663, 4660, 9999};
    for (int i = 0; i < count; ++i) {
        const int kind = i % 4;
        const std::string user = fmt::format("user{:03}", i % 250);
        const std::string dir = fmt::format("/vol/vol_fs01/share/dept{:02}/project_{:03}", i % 40, i % 997);
        // True for 200 of 100,000 rows, the first among them. As 500 is a multiple of 4, these
        // rows always have kind 0 and are never renames.
        const bool encrypted = i % 500 == 0;
        const std::string object = fmt::format("{}/document_{}.{}", dir, i, encrypted ? "locky" : "docx");
        const std::string ip = fmt::format("10.20.{}.{}", i % 8, 1 + i % 250);
        const TimestampTz time{base + std::int64_t{i} * 10'000, 7200};
        // The row number is part of the id, so ids stay unique although the hexadecimal part
        // repeats after 4,096 rows.
        const std::string unique_id = fmt::format("fas1-{}-{}-0x{:x}", time.utc_micros, i, 0x9a00 + i % 4096);
        // The raw event is built first because several columns below are read back from it, which
        // keeps the column and the stored JSON equal.
        Json raw = Json::object();
        raw["EventID"] = std::to_string(ids[kind]);
        raw["EventName"] = names[kind];
        raw["Version"] = "1";
        raw["Source"] = "NetApp-Security-Auditing";
        raw["Level"] = "0";
        raw["Opcode"] = "0";
        raw["Result"] = "Audit Success";
        raw["TimeCreated"] = iso_text(time);
        raw["Computer"] = "fas1-node01/svm_audit";
        raw["ComputerUUID"] = "a1b2c3d4-0000-11ee-9d3f-00a098f0d1e2";
        raw["SubjectIP"] = ip;
        raw["SubjectUnix"] = Json{{"Uid", 1000 + i % 250}, {"Gid", 100}, {"Local", false}};
        raw["SubjectUserSid"] = fmt::format("S-1-5-21-3623811015-3361044348-30300820-{}", 1000 + i % 250);
        raw["SubjectUserName"] = user;
        raw["SubjectDomainName"] = "CORP";
        raw["ObjectServer"] = "Security";
        raw["ObjectType"] = "File";
        raw["HandleID"] = fmt::format("00000000000453;00;00000040;0{:07x}", i);
        raw["ObjectName"] = object;
        raw["AccessList"] = "%%4416 %%4423";
        raw["AccessMask"] = "81";
        raw["DesiredAccess"] = "Read Data; List Directory; Read Attributes;";
        // old_path and new_path are present in every row, with an empty Value unless the event is
        // a rename. main takes its column list from the first row, which is no rename, so leaving
        // the fields out there would lose both columns from the COPY.
        Record row{{"unique_id", unique_id},
                   {"time_created", time},
                   {"event_id", ids[kind]},
                   {"event_name", std::string(names[kind])},
                   {"source_system", std::string("fas1")},
                   {"source_type", std::string("ontap")},
                   {"result", std::string(encrypted ? "RANSOMWARE" : "Audit Success")},
                   {"computer_name", std::string("fas1-node01/svm_audit")},
                   {"computer_uuid", std::string("a1b2c3d4-0000-11ee-9d3f-00a098f0d1e2")},
                   {"channel", std::string("Security")},
                   {"provider_name", std::string("NetApp-Security-Auditing")},
                   {"provider_guid", std::string("{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}")},
                   {"event_version", std::string("1")},
                   {"event_level", std::string("0")},
                   {"username", user},
                   {"user_sid", raw["SubjectUserSid"].get<std::string>()},
                   {"domain_name", std::string("CORP")},
                   {"user_ip", ip},
                   {"user_port", std::int64_t{49152 + i % 16000}},
                   {"object_type", std::string("File")},
                   {"object_name", object},
                   {"file_path", dir},
                   {"file_extension", std::string(encrypted ? "locky" : "docx")},
                   {"action_type", std::string(kind == 3 ? "file_rename" : "file_access")},
                   {"access_mask", std::string("0x81")},
                   {"desired_access", raw["DesiredAccess"].get<std::string>()},
                   {"old_path", kind == 3 ? Value{object + ".tmp"} : Value{}},
                   {"new_path", kind == 3 ? Value{object} : Value{}},
                   {"file_size", std::int64_t{4096 + (i % 1000) * 37}},
                   {"security_descriptor", std::string("O:BAG:DUD:(A;;FA;;;WD)")},
                   {"handle_id", raw["HandleID"].get<std::string>()},
                   {"raw_event_data", JsonText{compact_json(raw)}}};
        // This field is missing from the other rows altogether; copy_rows must therefore cope with
        // absent fields as well as null ones.
        if (encrypted) row.set("ransomware_pattern", std::string("*.locky"));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Plain COPY of all rows in one statement, encoded by the same code the store uses and streamed in
// chunks as they are encoded, so the server works while the client encodes: the fastest plain load.
void copy_rows(PgConnection& conn, const std::string& table, const std::vector<std::string>& columns,
               const std::vector<Record>& rows) {
    // From here until wait_for_results returns, the connection is in copy mode and can run no
    // other statement.
    conn.exec(fmt::format("COPY {} ({}) FROM STDIN", table, fmt::join(columns, ", ")));
    constexpr std::size_t kChunkRows = 1000;
    // Row after row, one pointer per column, pointing into the caller's rows; nothing is copied
    // before encoding. append_copy_rows is given the column count to find where each row ends.
    std::vector<const Value*> values;
    std::string chunk;
    for (std::size_t start = 0; start < rows.size(); start += kChunkRows) {
        values.clear();
        // The bound shortens the last chunk: 2,500 rows go out as 1,000, 1,000 and 500.
        for (std::size_t r = start; r < std::min(rows.size(), start + kChunkRows); ++r)
            for (const auto& column : columns) {
                const Value* value = rows[r].find(column);
                // A missing field and a null value both become a null pointer, so each row still
                // contributes exactly one entry per column and later values do not shift.
                values.push_back(value && !is_null(*value) ? value : nullptr);
            }
        chunk.clear();
        PgConnection::append_copy_rows(chunk, values, columns.size());
        // libpq returns 1 when the data was queued and -1 on an error; 0 occurs only on a
        // non-blocking connection, and it is treated as a failure here too.
        if (PQputCopyData(conn.raw(), chunk.data(), static_cast<int>(chunk.size())) != 1)
            throw DatabaseError(PQerrorMessage(conn.raw()));
    }
    // The null message ends the COPY normally; a text here would make the server abort it.
    if (PQputCopyEnd(conn.raw(), nullptr) != 1) throw DatabaseError(PQerrorMessage(conn.raw()));
    // The server reports a bad row or a violated constraint in the final result, so the load has
    // neither succeeded nor finished before this returns. It belongs to the measured time.
    conn.wait_for_results();
}

}  // namespace

int main() {
    // Line buffering shows each result as soon as its line is complete, even when the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* config_path = std::getenv("VEYRA_TEST_CONFIG");
    if (!config_path || !*config_path) {
        std::fprintf(stderr,
                     "VEYRA_TEST_CONFIG must name the throwaway database's config document (scripts/pg start)\n");
        return 1;
    }
    try {
        const Json config = ConfigDocument::load(config_path).json();
        auto store = create_database(DatabaseSettings::from_document(config));
        // A second connection beside the store does the setup, the plain COPY and the checks, so
        // the store is used only for the calls being measured.
        auto admin = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
        admin->exec("SET client_min_messages = warning");
        admin->exec("TRUNCATE audit_events RESTART IDENTITY");
        admin->exec("DROP TABLE IF EXISTS store_bench_copy");
        // INCLUDING ALL brings the defaults, constraints and indexes along, so the plain COPY pays
        // for the same index upkeep as the store.
        admin->exec("CREATE TABLE store_bench_copy (LIKE audit_events INCLUDING ALL)");

        const std::vector<Record> rows = realistic_events(kRows);
        std::vector<std::string> columns;
        for (const auto& field : rows.front()) columns.push_back(field.first);
        // The COPY list needs this column even if the first row lacks it. The first row has it at
        // present, and the check prevents naming it twice.
        if (!rows.front().contains("ransomware_pattern")) columns.push_back("ransomware_pattern");

        double best_batch = 1e9, best_copy = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            // Both loads start from empty tables in each round; otherwise the second round would
            // fail the count check below.
            admin->exec("TRUNCATE audit_events, store_bench_copy");
            auto start = std::chrono::steady_clock::now();
            double cpu = cpu_seconds();
            copy_rows(*admin, "store_bench_copy", columns, rows);
            const double copy_s = seconds_since(start);
            const double copy_cpu = cpu_seconds() - cpu;

            start = std::chrono::steady_clock::now();
            cpu = cpu_seconds();
            const std::int64_t sent = store->execute_batch_insert("audit_events", rows);
            const double batch_s = seconds_since(start);
            const double batch_cpu = cpu_seconds() - cpu;
            // Compares the store's own count and the server's count of both tables with kRows, so
            // a load that lost or doubled rows yields no figures. scalar returns text, hence the
            // conversion.
            if (sent != kRows || scalar(*admin, "SELECT count(*) FROM audit_events") != std::to_string(kRows) ||
                scalar(*admin, "SELECT count(*) FROM store_bench_copy") != std::to_string(kRows))
                throw DatabaseError("row counts differ from what was sent");
            std::printf(
                "round %d: batch %.3f s (%.0f rows/s, client cpu %.3f s), copy %.3f s (%.0f rows/s, client cpu "
                "%.3f s)\n",
                round + 1, batch_s, kRows / batch_s, batch_cpu, copy_s, kRows / copy_s, copy_cpu);
            best_batch = std::min(best_batch, batch_s);
            best_copy = std::min(best_copy, copy_s);
        }
        admin->exec("DROP TABLE store_bench_copy");

        // History: 5,000,000 rows over 20 sources, made by the server itself.
        admin->exec("TRUNCATE audit_events RESTART IDENTITY");
        auto start = std::chrono::steady_clock::now();
        // Row g lies g seconds after midnight, so the history covers almost 58 days. Sources
        // alternate, which puts the newest row of each among the last 20: for src-7 it is row
        // 4,999,987.
        admin->exec(fmt::format(
            "INSERT INTO audit_events (time_created, event_id, source_system, username, object_name, file_extension) "
            "SELECT timestamptz '2024-05-01 00:00:00+00' + g * interval '1 second', 4663, 'src-' || (g % {}), "
            "'user' || (g % 250), '/vol/share/file_' || g || '.docx', 'docx' FROM generate_series(1, {}) AS g",
            kSources, kHistoryRows));
        // VACUUM marks pages as all-visible, which lets an index-only scan skip the table itself,
        // and ANALYZE gives the planner statistics for the new rows. PostgreSQL refuses VACUUM
        // inside a transaction block.
        admin->exec("VACUUM ANALYZE audit_events");
        std::printf("history: %d rows over %d sources made in %.1f s\n", kHistoryRows, kSources, seconds_since(start));

        // Plain EXPLAIN only plans the query and does not run it, so it does not read the newest
        // rows into the cache ahead of the timing.
        const auto plan = admin
                              ->run(
                                  "EXPLAIN SELECT MAX(time_created) AS last_time FROM audit_events "
                                  "WHERE source_system = $1",
                                  {std::string("src-7")})
                              .records();
        std::string access = "unknown";
        for (const auto& line : plan) {
            const std::string text = std::get<std::string>(line.fields().at(0).second);
            std::printf("plan: %s\n", text.c_str());
            // The first match wins. That matters for a bitmap plan: its "Bitmap Index Scan" line
            // also contains "Index Scan", but comes below the "Bitmap Heap Scan" line that has
            // already set the result.
            for (const char* method : {"Index Only Scan", "Index Scan", "Bitmap Heap Scan", "Seq Scan"})
                if (access == "unknown" && text.find(method) != std::string::npos) access = method;
        }
        std::printf("access method: %s\n", access.c_str());

        std::vector<double> times;
        // Five passes over 20 sources make 100 calls. Going round the sources keeps the same query
        // from being repeated back to back.
        for (int round = 0; round < 5; ++round)
            for (int s = 0; s < kSources; ++s) {
                start = std::chrono::steady_clock::now();
                const TimestampTz last = store->get_last_event_time(fmt::format("src-{}", s));
                times.push_back(seconds_since(start) * 1000.0);
                // The limit is 2024-05-01 00:00 UTC, one second before the first history row, so
                // an earlier answer cannot come from the loaded rows.
                if (last.utc_micros < 1714521600LL * 1'000'000) throw DatabaseError("newest time fell back");
            }
        // Sorting serves both figures: the median is read from index 50 and the maximum from the
        // end.
        std::sort(times.begin(), times.end());
        const double median_ms = times[times.size() / 2];
        std::printf("get_last_event_time: median %.3f ms, max %.3f ms over %zu calls\n", median_ms, times.back(),
                    times.size());

        admin->exec("TRUNCATE audit_events RESTART IDENTITY");
        store->close();
        // batch_vs_copy divides times, not rates: 1.20 means that the store's best round took 20%
        // longer than the best plain COPY.
        std::printf("rows=%d batch_rows_per_s=%.0f copy_rows_per_s=%.0f batch_vs_copy=%.2f last_event_time_ms=%.3f\n",
                    kRows, kRows / best_batch, kRows / best_copy, best_batch / best_copy, median_ms);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "store_bench failed: %s\n", error.what());
        try {  // leave the throwaway database as it was found
            // The connection and settings of the try block are gone here, so both are made anew. A
            // failure during cleanup is swallowed, which leaves the first error as the one
            // reported and the exit code at 1.
            auto cleanup = PgConnection::open(DatabaseSettings::from_document(ConfigDocument::load(config_path).json()).connection_settings());
            cleanup->exec("DROP TABLE IF EXISTS store_bench_copy; TRUNCATE audit_events RESTART IDENTITY");
        } catch (const std::exception&) {
        }
        return 1;
    }
}
