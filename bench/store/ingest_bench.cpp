// One audit file of 100,000 new events taken to the store as the daemon's cycle takes it: the streaming
// read, the ransomware check against 5,000 patterns and the typed store path in one transaction. The
// floor is a plain COPY of the same rows into an identical empty table, in the same run.
// Connection settings come from the document named by VEYRA_TEST_CONFIG (a throwaway database:
// audit_events, threat_detections and audit_extensions are emptied before and after).
// --behaviour adds to each round the same ingest with the behaviour rules on with their defaults (a canary
// pattern and an ignored service account besides), right before or after the one without them; the generated
// log's users rename and delete fast enough for the rules to find.
//   ingest_bench [--events N] [--rounds R] [--dir DIR] [--behaviour]
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/event_ingest.h"
#include "core/base/config.h"
#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/pg_connection.h"
#include "support/audit_log_generator.h"
#include "support/clocks.h"
#include "support/in_child.h"
#include "support/pattern_list.h"
#include "support/plain_copy.h"

using namespace veyra;

namespace {

using bench::cpu_now;
using bench::seconds_since;
using bench::scalar;

struct Measurement {
    double seconds = 0;
    double cpu_seconds = 0;
    std::int64_t rows = 0;
    std::int64_t threats = 0;
    double peak_rss_mb = 0;
    double tail_seconds = 0;         // after the read: the findings and the commit
    double server_cpu_seconds = -1;  // of the server process that stored the rows; -1 when unknown
};

// CPU time so far of a process on this host (the throwaway server runs here), or -1.
double process_cpu_seconds(std::int64_t pid) {
    std::FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!file) return -1;
    char buffer[1024];
    const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[length] = '\0';
    // Fields 14 and 15 (user and system time) follow the name in parentheses, which may hold blanks.
    const char* rest = std::strrchr(buffer, ')');
    unsigned long user = 0, system = 0;
    if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t backend_pid(PgConnection& conn) {
    return std::get<std::int64_t>(conn.run("SELECT pg_backend_pid()").value(0, 0));
}

Measurement in_child(const std::function<Measurement()>& body) { return veyra::bench::in_child(body); }

int usage() {
    std::fprintf(stderr, "usage: ingest_bench [--events N] [--rounds R] [--dir DIR] [--behaviour]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t events = 100'000;
    int rounds = 5;
    bool behaviour = false;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--events" && i + 1 < argc)
            events = std::max<std::int64_t>(1, std::stoll(argv[++i]));
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--behaviour")
            behaviour = true;
        else
            return usage();
    }
    const char* config_path = std::getenv("VEYRA_TEST_CONFIG");
    if (!config_path || !*config_path) {
        std::fprintf(stderr,
                     "VEYRA_TEST_CONFIG must name the throwaway database's config document (scripts/pg start)\n");
        return 1;
    }
    const std::filesystem::path path = dir / fmt::format("veyra_ingest_bench_{}_{}.xml", events, ::getpid());
    try {
        Json config = ConfigDocument::load(config_path).json();
        config["processing"] = {{"log_level", "WARNING"}};
        config["threat_detection"] = Json::parse(R"({
            "enable_ransomware_detection": true,
            "file_extension_monitoring": ["locky", "encrypted", "crypt", "wncry", "cerber"],
            "suspicious_patterns": ["readme.*decrypt", "how_to_recover", "\\.onion$"]})");
        Json rules_config = config;
        rules_config["threat_detection"]["behaviour"] =
            Json::parse(R"({"enabled": true, "canary_files": ["*/~$canary.docx"], "ignore_users": ["svc_backup"]})");
        get_logger("DB").set_level(LogLevel::Warning);

        const auto log = bench::write_audit_log(path, events);
        fmt::print("generated {} events ({} suspicious), {} bytes: {}\n", log.events, log.suspicious, log.bytes,
                   path.string());

        auto admin = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
        admin->exec("SET client_min_messages = warning");
        admin->exec("TRUNCATE audit_events, threat_detections, audit_extensions RESTART IDENTITY");
        admin->exec("DROP TABLE IF EXISTS ingest_bench_copy");
        admin->exec("CREATE TABLE ingest_bench_copy (LIKE audit_events INCLUDING ALL)");
        bench::load_patterns(*admin, bench::ransomware_like_patterns());
        fmt::print("patterns: {}\n", scalar(*admin, "SELECT count(*) FROM audit_extensions"));

        // The daemon's cycle for one source: newest stored time, streaming read, check, one transaction.
        const auto ingest_with = [&](const Json& settings) {
            return [&, settings = &settings] {
                auto store = create_database(DatabaseSettings::from_document(config));
                const auto processor = create_processor(load_settings(*settings).processor.get(), nullptr);
                ScopedConnection scope = store->get_connection();
                // The pool lends the connection returned last: the transaction gets the one asked here.
                std::int64_t server = 0;
                {
                    ScopedConnection probe = store->get_connection();
                    server = backend_pid(probe.connection());
                }
                const double server_start = process_cpu_seconds(server);
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = cpu_now();
                RansomwareCheck check = processor->start_ransomware_check(&scope);
                EventTransaction transaction = store->begin_event_transaction();
                EventIngest sink(check, transaction);
                const AuditFileSummary summary = processor->read_audit_file(path, "fas1", std::nullopt, sink);
                if (!summary.read) throw std::runtime_error("the read failed");
                const auto read_end = std::chrono::steady_clock::now();
                Measurement m;
                m.rows = transaction.commit();
                m.tail_seconds = seconds_since(read_end);
                if (server_start >= 0) m.server_cpu_seconds = process_cpu_seconds(server) - server_start;
                m.threats = sink.lines().finding_count();
                m.seconds = seconds_since(start);
                m.cpu_seconds = cpu_now() - cpu_start;
                return m;
            };
        };
        const auto ingest = ingest_with(config);
        // The same rows, classified, by one plain COPY; only the COPY is timed.
        const auto plain_copy = [&] {
            auto store = create_database(DatabaseSettings::from_document(config));
            const auto processor = create_processor(load_settings(config).processor.get(), nullptr);
            auto [rows, findings] = processor->parse_audit_file(path, "fas1", std::nullopt);
            {
                ScopedConnection scope = store->get_connection();
                processor->process_events_with_ransomware_check(rows, &scope);
            }
            auto conn = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
            const std::int64_t server = backend_pid(*conn);
            const double server_start = process_cpu_seconds(server);
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_now();
            bench::plain_copy(*conn, "ingest_bench_copy", rows);
            Measurement m;
            m.seconds = seconds_since(start);
            m.cpu_seconds = cpu_now() - cpu_start;
            m.rows = static_cast<std::int64_t>(rows.size());
            if (server_start >= 0) m.server_cpu_seconds = process_cpu_seconds(server) - server_start;
            return m;
        };

        struct Round {
            Measurement ingested, copied, ruled;
            double ratio() const { return copied.seconds / ingested.seconds; }  // the ingest's rate over the copy's
            double ruled_ratio() const { return copied.seconds / ruled.seconds; }
            double rules_vs_off() const { return ingested.seconds / ruled.seconds; }
        };
        std::vector<Round> done;
        double peak_rss = 0;
        for (int round = 0; round < rounds; ++round) {
            admin->exec("TRUNCATE audit_events, threat_detections, ingest_bench_copy RESTART IDENTITY");
            // The two run back to back, in turn first, so the load of the moment weighs on both alike; the
            // first one's table is emptied before the second runs, so neither meets the other's dirty pages.
            const auto fingerprint = [&](const char* table) {
                return scalar(*admin, fmt::format("SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', unique_id, "
                                                  "time_created, event_id, result, user_ip, file_path, "
                                                  "ransomware_pattern, raw_event_data::text), E'\\n' ORDER BY "
                                                  "unique_id)) FROM {}",
                                                  table));
            };
            Measurement copied, ingested, ruled;
            std::string ingested_rows, copied_rows, ruled_rows;
            // With the rules, next to the ingest without them: first in odd rounds, last in even ones.
            const auto ingest_with_rules = [&] {
                admin->exec("TRUNCATE audit_events, threat_detections RESTART IDENTITY");
                ruled = in_child(ingest_with(rules_config));
                ruled_rows = fingerprint("audit_events");
            };
            if (behaviour && round % 2 == 1) ingest_with_rules();
            if (round % 2 == 0) {
                copied = in_child(plain_copy);
                copied_rows = fingerprint("ingest_bench_copy");
                admin->exec("TRUNCATE ingest_bench_copy");
                ingested = in_child(ingest);
                ingested_rows = fingerprint("audit_events");
            } else {
                ingested = in_child(ingest);
                ingested_rows = fingerprint("audit_events");
                admin->exec("TRUNCATE audit_events, threat_detections RESTART IDENTITY");
                copied = in_child(plain_copy);
                copied_rows = fingerprint("ingest_bench_copy");
            }
            if (behaviour && round % 2 == 0) ingest_with_rules();
            if (behaviour && (ruled.rows != events || ruled_rows != copied_rows))
                throw DatabaseError(
                    fmt::format("the rows stored with the rules differ: sent {}, ingested {}, copied {}", ruled.rows,
                                ruled_rows, copied_rows));
            // Both must have stored the same rows, all of them (the fingerprint is a JSON text: "count md5").
            if (ingested.rows != events || ingested_rows != copied_rows ||
                ingested_rows.find('"' + std::to_string(events) + ' ') != 0)
                throw DatabaseError(fmt::format("the stored rows differ: sent {}, ingested {}, copied {}",
                                                ingested.rows, ingested_rows, copied_rows));
            fmt::print(
                "round {}: ingest {:.3f} s ({:.0f} events/s, cpu client {:.3f} s server {:.3f} s, {} findings and the "
                "commit {:.3f} s, peak {:.1f} MB), copy {:.3f} s ({:.0f} rows/s, cpu client {:.3f} s server {:.3f} s), "
                "ratio {:.2f}\n",
                round + 1, ingested.seconds, static_cast<double>(events) / ingested.seconds, ingested.cpu_seconds,
                ingested.server_cpu_seconds, ingested.threats, ingested.tail_seconds, ingested.peak_rss_mb,
                copied.seconds, static_cast<double>(events) / copied.seconds, copied.cpu_seconds,
                copied.server_cpu_seconds, copied.seconds / ingested.seconds);
            if (behaviour)
                fmt::print(
                    "round {}: with the behaviour rules, ingest {:.3f} s ({:.0f} events/s, cpu client {:.3f} s, {} "
                    "findings and the commit {:.3f} s, peak {:.1f} MB), ratio {:.2f}, rules_vs_off {:.2f}\n",
                    round + 1, ruled.seconds, static_cast<double>(events) / ruled.seconds, ruled.cpu_seconds,
                    ruled.threats, ruled.tail_seconds, ruled.peak_rss_mb, copied.seconds / ruled.seconds,
                    ingested.seconds / ruled.seconds);
            done.push_back(Round{ingested, copied, ruled});
            peak_rss = std::max(peak_rss, ingested.peak_rss_mb);
        }
        const auto median_by = [&](double (Round::*key)() const) {
            std::vector<Round> sorted = done;
            std::sort(sorted.begin(), sorted.end(),
                      [key](const Round& a, const Round& b) { return (a.*key)() < (b.*key)(); });
            return sorted[sorted.size() / 2];
        };
        const Round median = median_by(&Round::ratio);

        admin->exec("DROP TABLE ingest_bench_copy");
        admin->exec("TRUNCATE audit_events, threat_detections, audit_extensions RESTART IDENTITY");
        std::filesystem::remove(path);
        fmt::print(
            "rounds={}: the figures of the round with the median ratio, by wall time; ingest runs from the start of "
            "the read to the commit, copy is the COPY alone; peak_rss_mb is the ingest's highest\n",
            rounds);
        const double ingest_rate = static_cast<double>(events) / median.ingested.seconds;
        const double copy_rate = static_cast<double>(events) / median.copied.seconds;
        fmt::print(
            "events={} ingest_events_per_s={:.0f} copy_rows_per_s={:.0f} ingest_vs_copy={:.2f} peak_rss_mb={:.1f}",
            events, ingest_rate, copy_rate, ingest_rate / copy_rate, peak_rss);
        // With the rules: the round with the median ratio to its copy, and the median of the rates with and
        // without them measured back to back.
        if (behaviour) {
            const Round ruled = median_by(&Round::ruled_ratio);
            double ruled_peak = 0;
            for (const Round& r : done) ruled_peak = std::max(ruled_peak, r.ruled.peak_rss_mb);
            fmt::print(
                " rules_ingest_events_per_s={:.0f} rules_ingest_vs_copy={:.2f} rules_vs_off={:.2f} "
                "rules_peak_rss_mb={:.1f}",
                static_cast<double>(events) / ruled.ruled.seconds, ruled.ruled_ratio(),
                median_by(&Round::rules_vs_off).rules_vs_off(), ruled_peak);
        }
        fmt::print("\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ingest_bench failed: %s\n", error.what());
        std::filesystem::remove(path);
        try {  // leave the throwaway database as it was found
            auto cleanup = PgConnection::open(DatabaseSettings::from_document(ConfigDocument::load(config_path).json()).connection_settings());
            cleanup->exec(
                "DROP TABLE IF EXISTS ingest_bench_copy; "
                "TRUNCATE audit_events, threat_detections, audit_extensions RESTART IDENTITY");
        } catch (const std::exception&) {
        }
        return 1;
    }
}
