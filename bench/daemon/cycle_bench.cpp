// The daemon's cycle for one source, _process_single_source, on a generated audit file, each figure
// against a floor measured in the same run:
//   - a cycle over 100,000 new events (the streaming read, the check against 5,000 patterns, the store
//     in one transaction), against a plain COPY of the same rows into the same table: rates by wall time;
//   - a cycle that finds nothing new in the file read from its start (its read position forgotten, so
//     that it parses whole), against a bare SAX pass over the file in the same process beside it: CPU times;
//   - a cycle over the same file unchanged since its read position was stored, against the same pass:
//     CPU times, the mean of many cycles;
//   - a cycle after 1,000 events were appended to the file, read from its stored position, against a
//     bare pass over the whole grown file: CPU times;
//   - the first cycle of a restarted daemon over the unchanged file with its position stored, against
//     the same pass: CPU times;
//   - the peak resident memory of a daemon after 20 cycles over a 1,000,000-event file: all new in the
//     first, the read position forgotten before each of the others so that every one parses whole;
//   - with --attack, the attack it exists for: one cycle over a 1,000,000-event file in which one user
//     renames every file to .locky, with the pattern *.locky loaded and the .locky rule on, and a syslog
//     output on a loopback UDP collector so that every alert goes through the outbox: its peak resident
//     memory, its rate against one cycle of the same daemon over an ordinary file of as many events run
//     beside it (the median of --attack-rounds such pairs, as this machine's speed drifts between
//     minutes), and the rows it stored (events, threat_detections, alert_outbox), each checked against
//     what the file holds; with --drain, also how long the delivery worker takes after the last
//     attack's commit to send every one of its alerts to the collector.
// Each measurement runs in a child process of its own, so its memory and connections are its own.
// Connection settings come from the document named by VEYRA_TEST_CONFIG (a throwaway database:
// audit_events, threat_detections, audit_extensions and the alert outbox are emptied before and after).
//   cycle_bench [--events N] [--rounds R] [--unchanged-cycles U] [--peak-events M] [--peak-cycles C]
//               [--attack] [--attack-events A] [--attack-rounds P] [--drain] [--dir DIR]
//                                   (--peak-events 0 leaves the memory measurement out)
// Exits 1 when the attack cycle stored fewer rows than the file asks for.
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/audit_processor.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/settings/settings.h"
#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/pg_connection.h"
#include "daemon/monitor.h"
#include "support/audit_log_generator.h"
#include "support/bare_sax.h"
#include "support/clocks.h"
#include "support/in_child.h"
#include "support/pattern_list.h"
#include "support/plain_copy.h"
#include "support/seeded_tables.h"
#include "support/udp_drain.h"
#include "tests/daemon/monitor_test_peer.h"

using namespace veyra;

namespace {

using bench::cpu_now;
using bench::seconds_since;
using bench::scalar;

constexpr const char* kSource = "fas1";

struct Measurement {
    double seconds = 0;
    double cpu_seconds = 0;
    double steady_cpu_seconds = 0;
    double unchanged_cpu_seconds = 0;  // per cycle
    double append_cpu_seconds = 0;
    double restart_cpu_seconds = 0;
    double first_seconds = 0;          // of the first of many cycles
    double sax_cpu_seconds = 0;        // the bare pass over the same file
    std::int64_t count = 0;
    double peak_rss_mb = 0;
    double drain_seconds = -1;  // until the worker had settled every outbox row (-1: not measured or not done)
    double wal_mb = 0;          // the server's write-ahead log written during the cycle
};

// Runs body in a child; peak_rss_mb comes back as the child's peak resident memory.
Measurement in_child(const std::function<Measurement()>& body) { return veyra::bench::in_child(body); }

// Every table a run writes, as it found them; the patterns too, which it loads itself.
constexpr const char* kEmptyTables =
    "TRUNCATE audit_events, threat_detections, audit_extensions, audit_read_positions, alert_outbox, "
    "alert_outbox_delivery RESTART IDENTITY";

constexpr std::string_view kTail = "</Events>\n";
constexpr std::int64_t kAppended = 1'000;

// The next read of the source starts from the beginning of its file.
void forget_position(PgConnection& conn) { conn.exec("DELETE FROM audit_read_positions"); }

// Grows the file in place, as the storage system appends, to the bytes of `longer` (the same log
// generated with more events); back to `size` bytes with its end tag by restore().
void append_in_place(const std::filesystem::path& path, const std::filesystem::path& longer) {
    const auto size = std::filesystem::file_size(path);
    std::FILE* in = std::fopen(longer.c_str(), "rb");
    std::FILE* out = std::fopen(path.c_str(), "r+b");
    if (!in || !out) throw std::runtime_error("cannot append to " + path.string());
    std::fseek(in, static_cast<long>(size - kTail.size()), SEEK_SET);
    std::fseek(out, static_cast<long>(size - kTail.size()), SEEK_SET);
    std::vector<char> buffer(1 << 16);
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) std::fwrite(buffer.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
}

void restore(const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::resize_file(path, size - kTail.size());
    std::FILE* out = std::fopen(path.c_str(), "ab");
    if (!out) throw std::runtime_error("cannot restore " + path.string());
    std::fwrite(kTail.data(), 1, kTail.size(), out);
    std::fclose(out);
}

// Every stored row of the source but the seed, as a count and a digest of what a store must keep.
std::string fingerprint(PgConnection& conn) {
    return scalar(conn,
                  "SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', unique_id, time_created, event_id, result, "
                  "user_ip, file_path, ransomware_pattern, raw_event_data::text), E'\\n' ORDER BY unique_id)) "
                  "FROM audit_events WHERE unique_id <> 'seed'");
}

int usage() {
    std::fprintf(stderr,
                 "usage: cycle_bench [--events N] [--rounds R] [--unchanged-cycles U] [--peak-events M] "
                 "[--peak-cycles C] [--attack] [--attack-events A] [--attack-rounds P] [--drain] [--dir DIR]\n");
    return 2;
}

// Whether a figure meets its target, as the summary lines print it.
const char* verdict(bool met) { return met ? "ok" : "FAIL"; }

// The rows one cycle over the attack file stored, beside what the file asks for.
struct AttackRows {
    std::int64_t events = 0;              // stored, the seed left out
    std::int64_t pattern_events = 0;      // of them, marked with a ransomware pattern
    std::int64_t extension_findings = 0;  // suspicious_file_extension: one per renamed file
    std::int64_t rename_findings = 0;     // file_encryption_rename: one per renamed file
    std::int64_t detections = 0;          // every threat_detections row
    std::int64_t ransomware_detections = 0;
    std::int64_t event_alerts = 0;    // alerts of a detected event
    std::int64_t finding_alerts = 0;  // alerts of a finding
    std::int64_t outbox = 0;          // every alert in the outbox
    std::int64_t outbox_rows = 0;     // the rows that hold them

    static AttackRows count(PgConnection& conn) {
        const auto number = [&](const std::string& sql) { return std::stoll(scalar(conn, sql)); };
        AttackRows rows;
        rows.events = number("SELECT count(*) FROM audit_events WHERE unique_id <> 'seed'");
        rows.pattern_events =
            number("SELECT count(*) FROM audit_events WHERE unique_id <> 'seed' AND ransomware_pattern IS NOT NULL");
        rows.extension_findings =
            number("SELECT count(*) FROM threat_detections WHERE detection_rule = 'suspicious_file_extension'");
        rows.rename_findings =
            number("SELECT count(*) FROM threat_detections WHERE detection_rule = 'file_encryption_rename'");
        rows.detections = number("SELECT count(*) FROM threat_detections");
        rows.ransomware_detections =
            number("SELECT count(*) FROM threat_detections WHERE lower(threat_type) = 'ransomware'");
        rows.event_alerts = number("SELECT count(*) FROM alert_outbox_alerts WHERE alert_type = 'ransomware_detected'");
        rows.finding_alerts = number("SELECT count(*) FROM alert_outbox_alerts WHERE alert_type = 'threat_finding'");
        rows.outbox = number("SELECT count(*) FROM alert_outbox_alerts");
        rows.outbox_rows = number("SELECT count(*) FROM alert_outbox");
        return rows;
    }
    // Every event stored and detected, both per-file rules' findings for each, and one alert for each
    // detected event and each ransomware finding.
    bool events_whole(std::int64_t expected) const { return events == expected && pattern_events == expected; }
    bool detections_whole(std::int64_t expected) const {
        return extension_findings == expected && rename_findings == expected;
    }
    bool outbox_whole() const {
        return event_alerts == pattern_events && finding_alerts == ransomware_detections &&
               outbox == event_alerts + finding_alerts;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t events = 100'000;
    int rounds = 5;
    int unchanged_cycles = 200;
    std::int64_t peak_events = 1'000'000;
    int peak_cycles = 20;
    bool attack = false;
    std::int64_t attack_events = 1'000'000;
    int attack_rounds = 3;
    bool drain = false;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--events" && has_value)
            events = std::max<std::int64_t>(1, std::stoll(argv[++i]));
        else if (arg == "--rounds" && has_value)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--unchanged-cycles" && has_value)
            unchanged_cycles = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--peak-events" && has_value)
            peak_events = std::max<std::int64_t>(0, std::stoll(argv[++i]));
        else if (arg == "--peak-cycles" && has_value)
            peak_cycles = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--attack")
            attack = true;
        else if (arg == "--attack-events" && has_value)
            attack_events = std::max<std::int64_t>(1, std::stoll(argv[++i]));
        else if (arg == "--drain")
            drain = true;
        else if (arg == "--attack-rounds" && has_value)
            attack_rounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--dir" && has_value)
            dir = argv[++i];
        else
            return usage();
    }
    const char* config_path = std::getenv("VEYRA_TEST_CONFIG");
    if (!config_path || !*config_path) {
        std::fprintf(stderr,
                     "VEYRA_TEST_CONFIG must name the throwaway database's config document (scripts/pg start)\n");
        return 1;
    }
    const std::filesystem::path work = dir / fmt::format("veyra_cycle_bench_{}", ::getpid());
    const std::filesystem::path path = work / "audit.xml";
    const std::filesystem::path peak_path = work / "audit_large.xml";
    try {
        std::filesystem::create_directories(work / "config");
        Json config = ConfigDocument::load(config_path).json();
        config["processing"] = {{"log_level", "INFO"}};
        config["threat_detection"] = Json::parse(R"({
            "enable_ransomware_detection": true,
            "file_extension_monitoring": ["locky", "encrypted", "crypt", "wncry", "cerber"],
            "suspicious_patterns": ["readme.*decrypt", "how_to_recover", "\\.onion$"]})");
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        config["monitoring"] = {{"listen", ""}};
        const auto write_config = [&](const std::filesystem::path& file, const Json& alerting = nullptr) {
            Json daemon_config = config;
            daemon_config["audit_sources"] = {{{"name", kSource}, {"audit_file", file.string()}}};
            if (!alerting.is_null()) daemon_config["alerting"] = alerting;
            const auto config_file = work / "config" / (file.stem().string() + ".json");
            std::FILE* out = std::fopen(config_file.c_str(), "wb");
            if (!out) throw std::runtime_error("cannot write " + config_file.string());
            const std::string text = daemon_config.dump();
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
            return std::make_pair(config_file, daemon_config["audit_sources"][0]);
        };
        // Logging as the daemon's console does it, at INFO, into nothing; one handler for every monitor.
        add_log_handler(make_console_handler(::open("/dev/null", O_WRONLY | O_CLOEXEC), LogLevel::Info));
        const auto start_daemon = [](const std::filesystem::path& config_file) {
            auto monitor = std::make_unique<VeyraMonitor>(config_file);
            if (!monitor->initialize()) throw std::runtime_error("the monitor did not start");
            MonitorTestPeer::load_patterns(*monitor);
            return monitor;
        };

        const auto log = bench::write_audit_log(path, events);
        fmt::print("generated {} events ({} suspicious), {} bytes: {}\n", log.events, log.suspicious, log.bytes,
                   path.string());
        const auto file_size = std::filesystem::file_size(path);
        // The same seed gives the same first events: their bytes past ours are what an append adds. The
        // first append warms the daemon up; the second is measured.
        const std::filesystem::path warm = work / "audit_warm.xml";
        const std::filesystem::path longer = work / "audit_longer.xml";
        bench::write_audit_log(warm, events + kAppended);
        bench::write_audit_log(longer, events + 2 * kAppended);
        const auto [config_file, source] = write_config(path);

        auto admin = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
        admin->exec("SET client_min_messages = warning");
        admin->exec(kEmptyTables);
        bench::load_patterns(*admin, bench::ransomware_like_patterns());
        fmt::print("patterns: {}\n", scalar(*admin, "SELECT count(*) FROM audit_extensions"));

        // One daemon, three kinds of cycle over the same file: all new, nothing new read whole,
        // then unchanged again and again.
        const auto cycles = [&, source = source, config_file = config_file] {
            const auto monitor = start_daemon(config_file);
            Measurement m;
            const auto start = std::chrono::steady_clock::now();
            double cpu_start = cpu_now();
            MonitorTestPeer::process_single_source(*monitor, source);
            m.seconds = seconds_since(start);
            m.cpu_seconds = cpu_now() - cpu_start;
            m.count = monitor->stats().events_processed;

            // The floor beside the cycle, in the same process, so that the load of the moment weighs
            // on both: the better of a bare pass before the cycle and one after it.
            const auto bare_pass = [&] {
                const double pass_start = cpu_now();
                if (bench::bare_sax_count(path) != events) throw std::runtime_error("the bare pass miscounted");
                return cpu_now() - pass_start;
            };
            m.sax_cpu_seconds = bare_pass();
            auto conn = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
            forget_position(*conn);
            cpu_start = cpu_now();
            MonitorTestPeer::process_single_source(*monitor, source);
            m.steady_cpu_seconds = cpu_now() - cpu_start;
            m.sax_cpu_seconds = std::min(m.sax_cpu_seconds, bare_pass());
            if (scalar(*conn, "SELECT count(*) FROM audit_read_positions") != "1")
                throw std::runtime_error("the whole read stored no position");

            cpu_start = cpu_now();
            for (int i = 0; i < unchanged_cycles; ++i) MonitorTestPeer::process_single_source(*monitor, source);
            m.unchanged_cpu_seconds = (cpu_now() - cpu_start) / unchanged_cycles;
            if (monitor->stats().events_processed != m.count)
                throw std::runtime_error("a cycle with nothing new stored events");
            monitor->shutdown();
            return m;
        };
        // A running daemon's cycle after kAppended events were appended in place, read from the stored
        // position; then a new daemon's first cycle over the file as it is. Each against a bare pass over
        // the grown file.
        const auto append_and_restart = [&, source = source, config_file = config_file] {
            Measurement m;
            {
                const auto monitor = start_daemon(config_file);
                append_in_place(path, warm);
                MonitorTestPeer::process_single_source(*monitor, source);
                append_in_place(path, longer);
                const double cpu_start = cpu_now();
                MonitorTestPeer::process_single_source(*monitor, source);
                m.append_cpu_seconds = cpu_now() - cpu_start;
                if (monitor->stats().events_processed != 2 * kAppended)
                    throw std::runtime_error("the appended events were not stored alone");
                monitor->shutdown();
            }
            const auto bare_pass = [&] {
                const double pass_start = cpu_now();
                if (bench::bare_sax_count(path) != events + 2 * kAppended)
                    throw std::runtime_error("the bare pass miscounted the grown file");
                return cpu_now() - pass_start;
            };
            m.sax_cpu_seconds = bare_pass();
            {
                const auto monitor = start_daemon(config_file);
                const double cpu_start = cpu_now();
                MonitorTestPeer::process_single_source(*monitor, source);
                m.restart_cpu_seconds = cpu_now() - cpu_start;
                if (monitor->stats().events_processed != 0)
                    throw std::runtime_error("a restart stored events again");
                monitor->shutdown();
            }
            m.sax_cpu_seconds = std::min(m.sax_cpu_seconds, bare_pass());
            return m;
        };
        // The same rows, classified, by one plain COPY into the same table; only the COPY is timed.
        const auto plain_copy = [&] {
            auto store = create_database(DatabaseSettings::from_document(config));
            const auto processor = create_processor(load_settings(config).processor.get(), nullptr);
            auto [rows, findings] = processor->parse_audit_file(path, kSource, std::nullopt);
            {
                ScopedConnection scope = store->get_connection();
                processor->process_events_with_ransomware_check(rows, &scope);
            }
            auto conn = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_now();
            bench::plain_copy(*conn, "audit_events", rows);
            Measurement m;
            m.seconds = seconds_since(start);
            m.cpu_seconds = cpu_now() - cpu_start;
            m.count = static_cast<std::int64_t>(rows.size());
            return m;
        };

        struct Round {
            Measurement cycled, copied;
            double ratio() const { return copied.seconds / cycled.seconds; }  // the cycle's rate over the copy's
        };
        std::vector<Round> done;
        std::vector<double> steady_ratios, unchanged_ratios, append_ratios, restart_ratios;
        for (int round = 0; round < rounds; ++round) {
            // In turn first, so the load of the moment weighs on both alike; each meets a table holding
            // only the seed.
            Measurement cycled, copied;
            std::string cycled_rows, copied_rows;
            const auto run_copy = [&] {
                bench::empty_tables_but_seed(*admin, kSource);
                copied = in_child(plain_copy);
                copied_rows = fingerprint(*admin);
            };
            Measurement grown;
            const auto run_cycles = [&] {
                bench::empty_tables_but_seed(*admin, kSource);
                cycled = in_child(cycles);
                cycled_rows = fingerprint(*admin);
                grown = in_child(append_and_restart);
                restore(path, file_size);
            };
            if (round % 2 == 0) {
                run_copy();
                run_cycles();
            } else {
                run_cycles();
                run_copy();
            }
            if (cycled.count != events || cycled_rows != copied_rows ||
                cycled_rows.find('"' + std::to_string(events) + ' ') != 0)
                throw DatabaseError(fmt::format("the stored rows differ: cycle stored {}, rows {}, copied {}",
                                                cycled.count, cycled_rows, copied_rows));
            fmt::print(
                "round {}: cycle {:.3f} s ({:.0f} events/s, cpu {:.3f} s), copy {:.3f} s ({:.0f} rows/s), ratio "
                "{:.2f}; bare SAX pass cpu {:.3f} s, nothing new read whole cpu {:.3f} s, unchanged cpu "
                "{:.1f} us per cycle; {} appended cpu {:.1f} ms, restart cpu {:.1f} ms (bare pass {:.3f} s)\n",
                round + 1, cycled.seconds, static_cast<double>(events) / cycled.seconds, cycled.cpu_seconds,
                copied.seconds, static_cast<double>(events) / copied.seconds, copied.seconds / cycled.seconds,
                cycled.sax_cpu_seconds, cycled.steady_cpu_seconds, cycled.unchanged_cpu_seconds * 1e6, kAppended,
                grown.append_cpu_seconds * 1e3, grown.restart_cpu_seconds * 1e3, grown.sax_cpu_seconds);
            done.push_back(Round{cycled, copied});
            steady_ratios.push_back(cycled.steady_cpu_seconds / cycled.sax_cpu_seconds);
            unchanged_ratios.push_back(cycled.unchanged_cpu_seconds / cycled.sax_cpu_seconds);
            append_ratios.push_back(grown.append_cpu_seconds / grown.sax_cpu_seconds);
            restart_ratios.push_back(grown.restart_cpu_seconds / grown.sax_cpu_seconds);
        }
        std::sort(done.begin(), done.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
        const Round& median = done[done.size() / 2];
        const auto median_of = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };

        double peak_rss = 0;
        if (peak_events > 0) {
            const auto started = std::chrono::steady_clock::now();
            const auto large = bench::write_audit_log(peak_path, peak_events);
            fmt::print("generated {} events, {} bytes in {:.1f} s: {}\n", large.events, large.bytes,
                       seconds_since(started), peak_path.string());
            const auto [large_config, large_source] = write_config(peak_path);
            bench::empty_tables_but_seed(*admin, kSource);
            const Measurement peak = in_child([&, large_config = large_config, large_source = large_source] {
                const auto monitor = start_daemon(large_config);
                Measurement m;
                const auto start = std::chrono::steady_clock::now();
                auto conn = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
                for (int cycle = 0; cycle < peak_cycles; ++cycle) {
                    if (cycle > 0) forget_position(*conn);
                    MonitorTestPeer::process_single_source(*monitor, large_source);
                    if (cycle == 0) m.first_seconds = seconds_since(start);
                }
                m.seconds = seconds_since(start);
                m.count = monitor->stats().events_processed;
                monitor->shutdown();
                return m;
            });
            if (peak.count != peak_events) throw std::runtime_error("the large file was not stored whole");
            peak_rss = peak.peak_rss_mb;
            fmt::print("{} cycles over {} events: {:.1f} s (the first {:.1f} s), peak resident memory {:.1f} MB\n",
                       peak_cycles, peak_events, peak.seconds, peak.first_seconds, peak_rss);
            std::filesystem::remove(peak_path);
        }

        // The attack, against an ordinary file of as many events read by the same kind of daemon: one
        // cycle each, all new, in a child of its own; the daemon delivers to a syslog collector, so the
        // alerts of every detection are written to the outbox in the cycle's transaction.
        Measurement attacked, ordinary;  // of the median pair
        double attack_peak_rss = 0;
        bool attack_whole = true;
        AttackRows attack_rows;
        if (attack) {
            const std::filesystem::path attack_path = work / "audit_attack.xml";
            const std::filesystem::path ordinary_path = work / "audit_ordinary.xml";
            const auto started = std::chrono::steady_clock::now();
            const auto attack_log =
                bench::write_audit_log(attack_path, attack_events, 1, bench::AuditLogKind::RenameAttack);
            const auto ordinary_log = bench::write_audit_log(ordinary_path, attack_events);
            // Three gigabytes written back to disk in the background would otherwise take a share of the
            // two cores from the first round only.
            ::sync();
            fmt::print("generated {} renames to .locky ({} bytes) and {} ordinary events ({} bytes) in {:.1f} s\n",
                       attack_log.events, attack_log.bytes, ordinary_log.events, ordinary_log.bytes,
                       seconds_since(started));
            bench::UdpDrain collector;
            const Json alerting = {{"syslog",
                                    {{"enabled", true},
                                     {"address", fmt::format("udp://127.0.0.1:{}", collector.port())},
                                     {"facility", "authpriv"},
                                     {"app_name", "veyrad"}}}};
            const auto one_cycle = [&](const std::filesystem::path& file, bool until_sent) {
                const auto [file_config, file_source] = write_config(file, alerting);
                bench::empty_tables_but_seed(*admin, kSource);
                return in_child([&, file_config = file_config, file_source = file_source] {
                    const auto monitor = start_daemon(file_config);
                    auto conn = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
                    // What the cycle's time follows most closely is what the server writes for it, so the log it
                    // wrote is told beside the time.
                    const auto wal_position = [&] {
                        return std::stod(scalar(*conn, "SELECT (pg_current_wal_lsn() - '0/0'::pg_lsn)::float8"));
                    };
                    Measurement m;
                    const double wal_start = wal_position();
                    const auto start = std::chrono::steady_clock::now();
                    const double cpu_start = cpu_now();
                    MonitorTestPeer::process_single_source(*monitor, file_source);
                    m.seconds = seconds_since(start);
                    m.cpu_seconds = cpu_now() - cpu_start;
                    m.wal_mb = (wal_position() - wal_start) / 1e6;
                    m.count = monitor->stats().events_processed;
                    // Untimed: the worker shows it delivers the committed rows before the daemon stops;
                    // with --drain, the last round waits until it has sent every alert, and tells how long.
                    const auto drain_start = std::chrono::steady_clock::now();
                    const auto deadline = drain_start + std::chrono::seconds(until_sent ? 3600 : 30);
                    const auto finished = [&] {
                        if (until_sent)
                            return scalar(*conn,
                                          "SELECT NOT EXISTS (SELECT 1 FROM alert_outbox WHERE settled_at IS NULL)") ==
                                   "true";  // as the bench helper writes a boolean
                        return scalar(*conn, "SELECT count(*) FROM alert_outbox_delivery WHERE state = 'delivered'") !=
                               "0";
                    };
                    while (!finished() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(until_sent ? 500 : 50));
                    if (until_sent && std::chrono::steady_clock::now() < deadline)
                        m.drain_seconds = seconds_since(drain_start);
                    monitor->shutdown();
                    return m;
                });
            };
            std::vector<std::pair<Measurement, Measurement>> pairs;
            for (int round = 1; round <= attack_rounds; ++round) {
                // Each goes first every other round, so neither always follows the other's writes.
                Measurement plain, hit;
                if (round % 2 == 0) plain = one_cycle(ordinary_path, false);
                hit = one_cycle(attack_path, drain && round == attack_rounds);
                const AttackRows rows = AttackRows::count(*admin);
                const std::string delivered =
                    scalar(*admin, "SELECT count(*) FROM alert_outbox_alert_outcomes WHERE state = 'delivered'");
                if (round % 2 == 1) plain = one_cycle(ordinary_path, false);
                if (plain.count != attack_events) throw std::runtime_error("the ordinary file was not stored whole");
                const bool whole =
                    rows.events_whole(attack_events) && rows.detections_whole(attack_events) && rows.outbox_whole();
                // The rows shown are the first round's that fell short, else the last round's.
                if (attack_whole) attack_rows = rows;
                attack_whole = attack_whole && whole;
                attack_peak_rss = std::max(attack_peak_rss, hit.peak_rss_mb);
                pairs.emplace_back(plain, hit);
                fmt::print(
                    "round {}: ordinary cycle over {} events: {:.1f} s ({:.0f} events/s, the daemon's cpu {:.1f} s, "
                    "{:.0f} MB of WAL), peak resident memory {:.1f} MB; attack cycle over {} renames: {:.1f} s ({:.0f} "
                    "events/s, the daemon's cpu {:.1f} s, {:.0f} MB of WAL), peak resident memory {:.1f} MB; ratio "
                    "{:.2f} (of the WAL written: {:.2f}); stored {} events ({} with "
                    "a pattern), {} threat_detections ({} ransomware: {} suspicious_file_extension, {} "
                    "file_encryption_rename), {} alerts ({} ransomware_detected, {} threat_finding) in {} "
                    "alert_outbox rows; {} delivered before the daemon stopped\n",
                    round, attack_events, plain.seconds, static_cast<double>(attack_events) / plain.seconds,
                    plain.cpu_seconds, plain.wal_mb, plain.peak_rss_mb, attack_events, hit.seconds,
                    static_cast<double>(attack_events) / hit.seconds, hit.cpu_seconds, hit.wal_mb, hit.peak_rss_mb,
                    plain.seconds / hit.seconds, plain.wal_mb / hit.wal_mb, rows.events, rows.pattern_events,
                    rows.detections, rows.ransomware_detections, rows.extension_findings, rows.rename_findings,
                    rows.outbox, rows.event_alerts, rows.finding_alerts, rows.outbox_rows, delivered);
                if (drain && round == attack_rounds) {
                    if (hit.drain_seconds < 0)
                        fmt::print("the worker had not sent every alert within an hour of the commit\n");
                    else
                        fmt::print(
                            "the worker sent the {} alerts to syslog in {:.1f} s after the commit ({:.0f} alerts/s)\n",
                            rows.outbox, hit.drain_seconds, static_cast<double>(rows.outbox) / hit.drain_seconds);
                }
            }
            fmt::print("the collector received {} syslog messages over the rounds\n", collector.stop());
            // Rates over the same count: the ratio of the rates is that of the times, the other way round.
            const auto ratio_below = [](const auto& a, const auto& b) {
                return a.first.seconds / a.second.seconds < b.first.seconds / b.second.seconds;
            };
            const auto median_pair = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() / 2);
            std::nth_element(pairs.begin(), median_pair, pairs.end(), ratio_below);
            std::tie(ordinary, attacked) = *median_pair;
        }

        admin->exec(kEmptyTables);
        std::filesystem::remove_all(work);
        fmt::print(
            "rounds={}: cycle_vs_copy is the median round's rate ratio by wall time (the cycle from the newest-time "
            "query to the commit, the copy the COPY alone); steady_vs_parse, unchanged_vs_parse, append_vs_parse and "
            "restart_vs_parse are the medians of the rounds' CPU-time ratios of a cycle to a bare SAX pass beside it "
            "(unchanged: the mean of {} cycles; append: {} events appended, against the grown file; restart: over that file); "
            "peak_rss_mb is the process's peak after {} cycles over {} events (0: not measured)\n",
            rounds, unchanged_cycles, kAppended, peak_cycles, peak_events);
        const double cycle_rate = static_cast<double>(events) / median.cycled.seconds;
        const double copy_rate = static_cast<double>(events) / median.copied.seconds;
        fmt::print(
            "events={} cycle_events_per_s={:.0f} cycle_vs_copy={:.2f} steady_vs_parse={:.2f} unchanged_vs_parse={:.5f} "
            "append_vs_parse={:.4f} restart_vs_parse={:.5f} peak_rss_mb={:.1f}\n",
            events, cycle_rate, cycle_rate / copy_rate, median_of(steady_ratios), median_of(unchanged_ratios),
            median_of(append_ratios), median_of(restart_ratios), peak_rss);
        fmt::print("cycle_vs_copy={:.2f} (target >= 0.65): {}\n", cycle_rate / copy_rate,
                   verdict(cycle_rate / copy_rate >= 0.65));
        if (!attack) return 0;
        const double attack_ratio = ordinary.seconds / attacked.seconds;
        fmt::print(
            "attack_rounds={}: attack_vs_cycle is the median round's rate ratio by wall time, "
            "attack_peak_rss_mb the highest of the rounds\n",
            attack_rounds);
        fmt::print("attack_peak_rss_mb={:.1f} (target < 100): {}\n", attack_peak_rss, verdict(attack_peak_rss < 100));
        fmt::print(
            "attack_events_per_s={:.0f} ordinary_events_per_s={:.0f} attack_vs_cycle={:.2f} (target >= 0.50): {}\n",
            static_cast<double>(attack_events) / attacked.seconds,
            static_cast<double>(attack_events) / ordinary.seconds, attack_ratio, verdict(attack_ratio >= 0.50));
        // Not a target: the same ratio for the log the server wrote, which the time ratio follows.
        fmt::print("attack_wal_mb={:.0f} ordinary_wal_mb={:.0f} attack_wal_vs_cycle={:.2f}\n", attacked.wal_mb,
                   ordinary.wal_mb, ordinary.wal_mb / attacked.wal_mb);
        fmt::print("attack_events_stored={} (target {}, each with its pattern: {}): {}\n", attack_rows.events,
                   attack_events, attack_rows.pattern_events, verdict(attack_rows.events_whole(attack_events)));
        fmt::print(
            "attack_threat_detections={} (target at least {}: one suspicious_file_extension and one "
            "file_encryption_rename per rename, found {} and {}): {}\n",
            attack_rows.detections, 2 * attack_events, attack_rows.extension_findings, attack_rows.rename_findings,
            verdict(attack_rows.detections_whole(attack_events)));
        fmt::print(
            "attack_alert_outbox={} (target {}: one alert per detected event and per ransomware finding; in {} "
            "rows): {}\n",
            attack_rows.outbox, attack_rows.pattern_events + attack_rows.ransomware_detections, attack_rows.outbox_rows,
            verdict(attack_rows.outbox_whole()));
        if (!attack_whole) fmt::print("an attack cycle stored fewer rows than the file asks for: FAIL\n");
        return attack_whole ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cycle_bench failed: %s\n", error.what());
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
        try {  // leave the throwaway database as it was found
            auto cleanup = PgConnection::open(
                DatabaseSettings::from_document(ConfigDocument::load(config_path).json()).connection_settings());
            cleanup->exec(kEmptyTables);
        } catch (const std::exception&) {
        }
        return 1;
    }
}
