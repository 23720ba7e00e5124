// Measures the audit log reader against the floor of a bare libxml2 SAX pass over the same file.
//   reader_bench --events N [--keep] [--dir DIR] [--repeat R] [--collect] [--behaviour]   generates its own log
//   reader_bench --file PATH [--repeat R] [--collect] [--behaviour]                       measures an existing log
// Each measurement runs in its own child process so that its peak resident memory is its own.
// --collect also measures parse_audit_file keeping every new event (memory grows with the file).
// --behaviour also measures (2) with the behaviour rules on with their defaults (a canary pattern and an
// ignored service account besides), each of its runs right after one without them, so the load of the moment
// weighs on both alike; the rules see only new events, so the steady state (3) is the same either way.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "support/audit_log_generator.h"
#include "support/bare_sax.h"
#include "support/clocks.h"
#include "support/in_child.h"

using namespace veyra;

namespace {

using bench::cpu_now;
using bench::seconds_since;

struct Measurement {
    double seconds = 0;      // wall clock
    double cpu_seconds = 0;  // user and system time of the measuring child
    std::int64_t count = 0;  // events counted or kept
    std::int64_t threats = 0;
    double peak_rss_mb = 0;
};

Measurement in_child(const std::function<Measurement()>& body) { return veyra::bench::in_child(body); }

Measurement best_of(int repeat, const std::function<Measurement()>& body) {
    Measurement best;
    for (int i = 0; i < repeat; ++i) {
        const Measurement m = in_child(body);
        if (i == 0 || m.cpu_seconds < best.cpu_seconds) {
            const double peak = std::max(best.peak_rss_mb, m.peak_rss_mb);
            best = m;
            best.peak_rss_mb = peak;
        } else {
            best.peak_rss_mb = std::max(best.peak_rss_mb, m.peak_rss_mb);
        }
    }
    return best;
}

void warm_page_cache(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string buffer(1 << 20, '\0');
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

int usage() {
    std::fprintf(stderr,
                 "usage: reader_bench (--events N [--dir DIR] [--keep] | --file PATH) [--repeat R] [--collect] "
                 "[--behaviour]\n");
    return 2;
}

// Takes each group as the daemon's sink would and drops it, so memory stays that of one group.
class CountingSink final : public AuditGroupSink {
public:
    void on_group(std::vector<AuditEvent>& group, std::vector<ThreatRecord>& findings) override {
        events += static_cast<std::int64_t>(group.size());
        threats += static_cast<std::int64_t>(findings.size());
    }
    void on_discard() override { events = threats = 0; }
    std::int64_t events = 0;
    std::int64_t threats = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::int64_t> events;
    std::optional<std::filesystem::path> file;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    bool keep = false;
    bool collect = false;
    bool behaviour = false;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--events" && i + 1 < argc)
            events = std::stoll(argv[++i]);
        else if (arg == "--file" && i + 1 < argc)
            file = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--keep")
            keep = true;
        else if (arg == "--collect")
            collect = true;
        else if (arg == "--behaviour")
            behaviour = true;
        else
            return usage();
    }
    if (events.has_value() == file.has_value()) return usage();

    try {
        std::filesystem::path path;
        if (events) {
            path = dir / fmt::format("veyra_reader_bench_{}_{}.xml", *events, ::getpid());
            const auto start = std::chrono::steady_clock::now();
            const auto log = bench::write_audit_log(path, *events);
            fmt::print("generated {} events ({} suspicious), {} bytes in {:.1f} s: {}\n", log.events, log.suspicious,
                       log.bytes, seconds_since(start), path.string());
        } else {
            path = *file;
        }
        const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
        warm_page_cache(path);

        const Json config = Json::parse(R"({
            "processing": {"log_level": "INFO"},
            "threat_detection": {
                "enable_ransomware_detection": true,
                "file_extension_monitoring": ["locky", "encrypted", "crypt", "wncry", "cerber"],
                "suspicious_patterns": ["readme.*decrypt", "how_to_recover", "\\.onion$"]}})");
        Json rules_config = config;
        rules_config["threat_detection"]["behaviour"] =
            Json::parse(R"({"enabled": true, "canary_files": ["*/~$canary.docx"], "ignore_users": ["svc_backup"]})");
        // After every event of any real log: nothing is new.
        const TimestampTz far_future{micros_from_civil(CivilTime{9999, 12, 31, 0, 0, 0, 0}), 0};

        const Measurement floor = best_of(repeat, [&] {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_now();
            Measurement m;
            m.count = bench::bare_sax_count(path);
            m.seconds = seconds_since(start);
            m.cpu_seconds = cpu_now() - cpu_start;
            return m;
        });
        fmt::print("(1) bare SAX count:         {:8.3f} s cpu {:8.3f} s wall  events={}  peak_rss_mb={:.1f}\n",
                   floor.cpu_seconds, floor.seconds, floor.count, floor.peak_rss_mb);

        // Every event new, handed out in groups that are dropped after use: the daemon's first read of a file.
        const auto stream = [&](std::optional<TimestampTz> last, const Json& settings) {
            return [&settings, &path, last] {
                const auto processor = create_processor(load_settings(settings).processor.get(), nullptr);
                CountingSink sink;
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = cpu_now();
                const AuditFileSummary summary = processor->read_audit_file(path, "bench", last, sink);
                Measurement m;
                m.seconds = seconds_since(start);
                m.cpu_seconds = cpu_now() - cpu_start;
                if (!summary.read) throw std::runtime_error("the read failed");
                m.count = sink.events;
                m.threats = sink.threats;
                std::fflush(stdout);
                return m;
            };
        };
        Measurement full, ruled;
        for (int i = 0; i < repeat; ++i) {
            const auto better = [](Measurement& best, const Measurement& m) {
                const double peak = std::max(best.peak_rss_mb, m.peak_rss_mb);
                if (best.count == 0 || m.cpu_seconds < best.cpu_seconds) best = m;
                best.peak_rss_mb = peak;
            };
            better(full, in_child(stream(std::nullopt, config)));
            if (behaviour) better(ruled, in_child(stream(std::nullopt, rules_config)));
        }
        fmt::print(
            "(2) stream, every event new: {:8.3f} s cpu {:8.3f} s wall  new={}  threats={}  peak_rss_mb={:.1f}\n",
            full.cpu_seconds, full.seconds, full.count, full.threats, full.peak_rss_mb);
        if (behaviour)
            fmt::print(
                "(2) with the behaviour rules: {:7.3f} s cpu {:8.3f} s wall  new={}  threats={}  peak_rss_mb={:.1f}\n",
                ruled.cpu_seconds, ruled.seconds, ruled.count, ruled.threats, ruled.peak_rss_mb);

        const Measurement steady = best_of(repeat, stream(far_future, config));
        fmt::print("(3) stream, no event new:    {:8.3f} s cpu {:8.3f} s wall  new={}  peak_rss_mb={:.1f}\n",
                   steady.cpu_seconds, steady.seconds, steady.count, steady.peak_rss_mb);

        if (collect) {
            const Measurement kept = best_of(repeat, [&] {
                const auto processor = create_processor(load_settings(config).processor.get(), nullptr);
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = cpu_now();
                auto [list, threats] = processor->parse_audit_file(path, "bench", std::nullopt);
                Measurement m;
                m.seconds = seconds_since(start);
                m.cpu_seconds = cpu_now() - cpu_start;
                m.count = static_cast<std::int64_t>(list.size());
                m.threats = static_cast<std::int64_t>(threats.size());
                std::fflush(stdout);
                return m;
            });
            fmt::print(
                "(4) collect every event:     {:8.3f} s cpu {:8.3f} s wall  kept={}  threats={}  peak_rss_mb={:.1f}  "
                "cpu_vs_parse={:.2f}\n",
                kept.cpu_seconds, kept.seconds, kept.count, kept.threats, kept.peak_rss_mb,
                kept.cpu_seconds / floor.cpu_seconds);
        }

        if (full.count != floor.count) fmt::print("warning: (2) read {} of {} events\n", full.count, floor.count);
        if (events && !keep) std::filesystem::remove(path);

        fmt::print("wall ratios: full_vs_parse={:.2f} steady_vs_parse={:.2f}\n", full.seconds / floor.seconds,
                   steady.seconds / floor.seconds);
        fmt::print(
            "file_mb={:.1f} repeat={}: the best of the runs by CPU time (user+system of the measured call, so that "
            "other load on the machine does not count); events_per_s and mb_per_s are those of (3), the steady "
            "state, by CPU time; the ratios are CPU-time ratios to (1); peak_rss_mb is the peak resident memory of "
            "(3), "
            "stream_peak_rss_mb that of (2)\n",
            megabytes, repeat);
        fmt::print(
            "events_per_s={:.0f} mb_per_s={:.1f} full_vs_parse={:.2f} steady_vs_parse={:.2f} peak_rss_mb={:.1f} "
            "stream_peak_rss_mb={:.1f}",
            static_cast<double>(floor.count) / steady.cpu_seconds, megabytes / steady.cpu_seconds,
            full.cpu_seconds / floor.cpu_seconds, steady.cpu_seconds / floor.cpu_seconds, steady.peak_rss_mb,
            full.peak_rss_mb);
        // With the rules: (2)'s ratio to the floor, its CPU time over that of (2) without them, its peak memory.
        if (behaviour)
            fmt::print(" rules_full_vs_parse={:.2f} rules_vs_off={:.2f} rules_stream_peak_rss_mb={:.1f}",
                       ruled.cpu_seconds / floor.cpu_seconds, ruled.cpu_seconds / full.cpu_seconds, ruled.peak_rss_mb);
        fmt::print("\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reader_bench: %s\n", error.what());
        return 1;
    }
}
