// Scrapes during a cycle: the daemon's _process_single_source over a generated audit file of new
// events, alone and while a hundred clients scrape its /metrics and /healthz at once, again and again.
// Each round runs both in turn (the order alternating), the table emptied to the same seed before
// each; the figure is the median of the rounds' wall-time ratios of the scraped cycle to the quiet one.
// Connection settings come from the document named by VEYRA_TEST_CONFIG (a throwaway database:
// audit_events, threat_detections and audit_extensions are emptied before and after).
//   scrape_bench [--events N] [--rounds R] [--clients C] [--burst-ms B] [--dir DIR]
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/store/database_settings.h"
#include "core/store/pg_connection.h"
#include "daemon/monitor.h"
#include "support/audit_log_generator.h"
#include "support/clocks.h"
#include "support/pattern_list.h"
#include "support/seeded_tables.h"
#include "tests/daemon/monitor_test_peer.h"

using namespace veyra;

namespace {

// Writes a generated audit file and a one-source config to a per-process directory, starts a
// monitor on them inside this process and drives its cycles directly through the test peer. A
// separate admin connection resets the tables, so a cycle can store the same file again. The
// scraper threads share a stop flag and two counters with the main thread, which joins them before
// it reads the totals. Setup order matters: the config must be written before the monitor is
// built, and the patterns inserted before it loads them.
constexpr const char* kSource = "fas1";

// `clients` threads that each scrape once per burst, all bursts starting together every `burst`.
class Scrapers {
public:
    Scrapers(int port, int clients, std::chrono::milliseconds burst) {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port, burst, i] {
                httplib::Client client("127.0.0.1", port);
                client.set_connection_timeout(5);
                client.set_read_timeout(5);
                // Each thread anchors its schedule to its own start, so the bursts line up as
                // closely as the threads were launched.
                const auto start = std::chrono::steady_clock::now();
                for (int tick = 0; !stop_; ++tick) {
                    // Clients 0, 10, 20 and so on ask for /healthz, the others for /metrics: 10
                    // and 90 of the default hundred.
                    const auto response = client.Get(i % 10 == 0 ? "/healthz" : "/metrics");
                    // The response is empty when the request itself failed, so it is tested before
                    // its status is read. A 503 counts as done because the server did answer.
                    if (response && (response->status == 200 || response->status == 503))
                        ++done_;
                    else
                        ++failed_;
                    // Sleeping to an absolute time keeps the rhythm free of drift: with a 1000 ms
                    // burst, a first scrape that took 300 ms is followed by 700 ms of sleep. After
                    // an overrun the time has already passed, and the next scrape follows at once.
                    std::this_thread::sleep_until(start + burst * (tick + 1));
                }
            });
    }
    // Joins the threads also when a cycle throws; destroying a joinable std::thread would end the
    // process.
    ~Scrapers() { stop(); }
    Scrapers(const Scrapers&) = delete;
    Scrapers& operator=(const Scrapers&) = delete;
    // May be called twice, since joined threads are skipped. The flag is seen only between
    // scrapes, so the join can wait out the rest of a burst.
    void stop() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    // Final only after stop(); until then the threads may still be counting.
    std::int64_t done() const { return done_; }
    std::int64_t failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> failed_{0};
    // Declared last, so the flag and counters exist before a thread can use them.
    std::vector<std::thread> threads_;
};

int usage() {
    std::fprintf(stderr, "usage: scrape_bench [--events N] [--rounds R] [--clients C] [--burst-ms B] [--dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t events = 50'000;
    int rounds = 5;
    int clients = 100;
    std::chrono::milliseconds burst{1000};
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value falls through to the usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--events" && has_value)
            events = std::max<std::int64_t>(1, std::stoll(argv[++i]));
        else if (arg == "--rounds" && has_value)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--clients" && has_value)
            clients = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--burst-ms" && has_value)
            burst = std::chrono::milliseconds(std::max(1, std::stoi(argv[++i])));
        else if (arg == "--dir" && has_value)
            dir = argv[++i];
        else
            return usage();
    }
    const char* config_path = std::getenv("VEYRA_TEST_CONFIG");
    if (!config_path || !*config_path) {
        std::fprintf(stderr, "VEYRA_TEST_CONFIG must name the throwaway database's config document (scripts/pg start)\n");
        return 1;
    }
    const std::filesystem::path work = dir / fmt::format("veyra_scrape_bench_{}", ::getpid());
    const std::filesystem::path path = work / "audit.xml";
    try {
        std::filesystem::create_directories(work / "config");
        Json config = ConfigDocument::load(config_path).json();
        // Assigning replaces the whole section, while those not named here, such as the connection
        // settings, stay as loaded.
        config["processing"] = {{"log_level", "INFO"}};
        config["threat_detection"] = Json::parse(R"({"file_extension_monitoring": ["locky", "encrypted", "crypt"]})");
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        // Port 0 lets the system pick a free port; the real one is asked from the running monitor
        // below.
        config["monitoring"] = {{"listen", "127.0.0.1:0"}};
        config["audit_sources"] = Json::array({{{"name", kSource}, {"audit_file", path.string()}}});
        const auto config_file = work / "config" / "config.json";
        {
            std::FILE* out = std::fopen(config_file.c_str(), "wb");
            if (!out) throw std::runtime_error("cannot write " + config_file.string());
            const std::string text = config.dump();
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        add_log_handler(make_console_handler(::open("/dev/null", O_WRONLY | O_CLOEXEC), LogLevel::Info));
        const auto log = bench::write_audit_log(path, events);
        fmt::print("generated {} events, {} bytes: {}\n", log.events, log.bytes, path.string());

        auto admin = PgConnection::open(DatabaseSettings::from_document(config).connection_settings());
        admin->exec("SET client_min_messages = warning");
        // Has to precede load_patterns, because it empties audit_extensions too.
        admin->exec("TRUNCATE audit_events, threat_detections, audit_extensions RESTART IDENTITY");
        bench::load_patterns(*admin, bench::ransomware_like_patterns());

        VeyraMonitor monitor(config_file);
        if (!monitor.initialize()) throw std::runtime_error("the monitor did not start");
        MonitorTestPeer::load_patterns(monitor);
        const auto address = MonitorTestPeer::listening(monitor);
        if (!address) throw std::runtime_error("the monitor does not listen");
        const Json source = config["audit_sources"][0];

        // Returns the seconds of one cycle. The tables are reset before the clock starts, so that
        // cost stays out of the figure.
        const auto cycle = [&] {
            bench::empty_tables_but_seed(*admin, kSource);
            const std::int64_t before = monitor.stats().events_processed;
            const auto start = std::chrono::steady_clock::now();
            MonitorTestPeer::process_single_source(monitor, source);
            const double seconds = bench::seconds_since(start);
            // The counter runs on across cycles, so the difference is checked: with 50,000 events,
            // going from 50,000 to 100,000 passes. A cycle that took in fewer would look fast and
            // spoil the ratio.
            if (monitor.stats().events_processed - before != events) throw std::runtime_error("a cycle did not store the file");
            return seconds;
        };
        std::vector<double> ratios;
        std::int64_t scrapes = 0;
        std::int64_t failures = 0;
        for (int round = 0; round < rounds; ++round) {
            double quiet = 0;
            double scraped = 0;
            // The scrapers start before the cycle and are stopped after its time is taken, so
            // waiting for their last burst is not measured. The counts are added once the threads
            // have joined.
            const auto run_scraped = [&] {
                Scrapers scrapers(address->port, clients, burst);
                scraped = cycle();
                scrapers.stop();
                scrapes += scrapers.done();
                failures += scrapers.failed();
            };
            // Swapping the order keeps a benefit of running second, such as warm caches, from
            // always favouring the same side.
            if (round % 2 == 0) {
                quiet = cycle();
                run_scraped();
            } else {
                run_scraped();
                quiet = cycle();
            }
            // Above 1 means scraping slowed the cycle: 2.1 s against 2.0 s gives 1.050.
            ratios.push_back(scraped / quiet);
            fmt::print("round {}: quiet cycle {:.3f} s, scraped cycle {:.3f} s, ratio {:.3f}\n", round + 1, quiet,
                       scraped, scraped / quiet);
        }
        // The monitor stops before its tables are emptied and its directory is removed.
        monitor.shutdown();
        admin->exec("TRUNCATE audit_events, threat_detections, audit_extensions RESTART IDENTITY");
        std::filesystem::remove_all(work);
        std::sort(ratios.begin(), ratios.end());
        fmt::print(
            "rounds={}: scraped_vs_quiet is the median round's wall-time ratio of a cycle over {} new events while {} "
            "clients scrape every {} ms (the clients run on the same cores) to the same cycle alone\n",
            rounds, events, clients, burst.count());
        // With five rounds the median is index 2 of the sorted ratios; with four it is also index
        // 2, the higher of the middle two. At least one round always runs, so the list is not
        // empty.
        fmt::print("events={} clients={} scrapes={} failed_scrapes={} scraped_vs_quiet={:.3f}\n", events, clients,
                   scrapes, failures, ratios[ratios.size() / 2]);
        // A single failed scrape makes the exit code 1, though the figures are still printed.
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scrape_bench failed: %s\n", error.what());
        // The overload taking an error code reports a failed removal without throwing out of this
        // handler.
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
        return 1;
    }
}
