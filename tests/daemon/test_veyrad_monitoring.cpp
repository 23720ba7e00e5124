// veyrad as a real process seen from outside: its metrics page after known work, its health endpoint
// as the database goes and comes back, veyractl status on both, the listener's refusals, and the
// systemd notifications on a socket of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "core/base/owned_fd.h"
#include "daemon/database_server.h"
#include "daemon/veyrad_process.h"
#include "programs/audit_log_writer.h"
#include "support/alert_receivers.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestDatabase;
using testing::VeyradProcess;

// A source name an operator may well write, and the label escapes it needs.
const std::string kOddName = R"(nas "east"\01)";
const std::string kOddLabel = R"(nas \"east\"\\01)";

Json daemon_config(const std::vector<Json>& sources, const Json& monitoring) {
    Json config = testing::test_config();
    config["processing"] = {{"schedule_interval_seconds", 0.3}};
    config["audit_sources"] = Json::array();
    for (const Json& entry : sources) config["audit_sources"].push_back(entry);
    config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
    config["mount_management"] = {{"enabled", false}};
    config["ransomware_auto_update"] = {{"enabled", false}};
    config["monitoring"] = monitoring;
    return config;
}

Json source(const std::string& name, const std::filesystem::path& file) {
    return {{"name", name}, {"audit_file", file.string()}};
}

// `count` events a millisecond apart ending a minute ago; every `locky_every`-th touches a .locky file.
void write_log(const std::filesystem::path& file, int count, int locky_every = 0) {
    std::string lines;
    const auto newest = std::chrono::system_clock::now() - 1min;
    for (int i = 0; i < count; ++i) {
        audit_log::EventSpec event;
        event.time = newest - std::chrono::milliseconds(count - 1 - i);
        event.handle = static_cast<std::uint64_t>(i + 1);
        event.object_name = "(vol1);/share/f" + std::to_string(i) + ".txt";
        if (locky_every > 0 && i % locky_every == 0) event.object_name += ".locky";
        lines += audit_log::event_xml(event);
    }
    audit_log::write_atomically(file, audit_log::document(lines));
}

// The port the daemon logged once it listens; nothing when it did not get there.
std::optional<int> listening_port(VeyradProcess& daemon) {
    if (!daemon.wait_for("📈 Metrics and health on http://127.0.0.1:", 60s)) return std::nullopt;
    static const std::regex address(R"(📈 Metrics and health on http://127\.0\.0\.1:(\d+)/metrics)");
    std::smatch m;
    const std::string output = daemon.output();
    if (!std::regex_search(output, m, address)) return std::nullopt;
    return std::stoi(m[1]);
}

struct Page {
    int status = 0;
    std::string body;
};

Page get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const auto response = client.Get(path.c_str());
    if (!response) return {};
    return {response->status, response->body};
}

// The value of the sample whose name and labels are exactly `series`; nothing when it is not on the page.
std::optional<double> sample(const std::string& page, const std::string& series) {
    for (const auto& line : testing::split_lines(page))
        if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

// Polls the health endpoint until it answers `status`; false at the deadline.
bool health_becomes(int port, int status, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (get(port, "/healthz").status == status) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A loopback port held by a listening socket of the test's own, as another program would hold it.
struct HeldPort {
    OwnedFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(socket.get(), 1), 0);
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
};

// A port free a moment ago, for a configuration that must name its port.
int free_port() { return HeldPort().port; }

testing::ChildResult veyractl(const VeyradProcess& daemon, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--config-path", daemon.config_path().string()};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_child(VEYRA_VEYRACTL_PROGRAM, all);
}

TEST(VeyradMetrics, PageAfterKnownWorkPassesPromtoolAndCountsWhatWasDone) {
    TempDir dir;
    TestDatabase db;
    db.reset();
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual')");
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    write_log(file, 12, 4);  // 3 .locky files among 12 events
    daemon.write_config(daemon_config(
        {source(kOddName, file), source("gone", daemon.work() / "missing.xml")}, {{"listen", "127.0.0.1:0"}}));
    daemon.start();
    const auto port = listening_port(daemon);
    ASSERT_TRUE(port);
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, 3));

    const Page page = get(*port, "/metrics");
    ASSERT_EQ(page.status, 200);
    testing::ChildOptions promtool_input;
    promtool_input.input = page.body;
    const auto checked = testing::run_child("/usr/bin/promtool", {"check", "metrics"}, promtool_input);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << page.body;

    const std::string odd = "{source=\"" + kOddLabel + "\"}";
    struct Expected {
        std::string series;
        double value;
    };
    for (const auto& [series, value] : std::vector<Expected>{
             {"veyra_events_stored_total" + odd, 12},
             {"veyra_ransomware_events_total" + odd, 3},
             {"veyra_source_up" + odd, 1},
             {"veyra_source_up{source=\"gone\"}", 0},
             {"veyra_events_stored_total{source=\"gone\"}", 0},
             {"veyra_database_up", 1},
             {"veyra_patterns_loaded", 1},
             {"veyra_build_info{version=\"1.0.0\"}", 1},
         })
        EXPECT_EQ(sample(page.body, series), value) << series << "\n" << page.body;
    double findings = 0;
    for (const auto& line : testing::split_lines(page.body))
        if (line.starts_with("veyra_findings_total{source=\"" + kOddLabel + "\""))
            findings += std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(findings, 3) << page.body;
    EXPECT_GE(sample(page.body, "veyra_cycles_total").value_or(0), 2);
    EXPECT_GT(sample(page.body, "veyra_source_read_bytes_total" + odd).value_or(0), 1000);
    EXPECT_GT(sample(page.body, "process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(sample(page.body, "process_open_fds").value_or(0), 2);

    // No endpoint takes a body, and nothing but the two pages is served.
    httplib::Client client("127.0.0.1", *port);
    const auto posted = client.Post("/metrics", std::string(100, 'x'), "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_NE(posted->status, 200);
    EXPECT_EQ(get(*port, "/other").status, 404);
}

TEST(VeyradHealth, UnhealthyWhileTheDatabaseIsAwayAndStatusToolSaysSo) {
    TempDir dir;
    TestDatabase().reset();
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    write_log(file, 5);
    // veyractl reads the port from the same configuration.
    daemon.write_config(daemon_config({source("nas", file)}, {{"listen", fmt::format("127.0.0.1:{}", free_port())}}));
    daemon.start();
    const auto port = listening_port(daemon);
    ASSERT_TRUE(port);
    ASSERT_TRUE(health_becomes(*port, 200));
    Json healthy = Json::parse(get(*port, "/healthz").body);
    EXPECT_EQ(healthy["status"], "healthy");
    ASSERT_EQ(healthy["sources"].size(), 1u);
    EXPECT_EQ(healthy["sources"][0]["name"], "nas");
    EXPECT_EQ(healthy["sources"][0]["state"], "ok");
    EXPECT_EQ(healthy["sources"][0]["events_stored"], 5);
    EXPECT_TRUE(healthy["sources"][0]["newest_event"].is_string());

    const auto status_ok = veyractl(daemon, {"status"});
    EXPECT_EQ(status_ok.exit_code, 0) << status_ok.out << status_ok.err;
    EXPECT_NE(status_ok.out.find("✅ veyrad is healthy"), std::string::npos) << status_ok.out;
    EXPECT_NE(status_ok.out.find("nas"), std::string::npos) << status_ok.out;
    const auto json_ok = veyractl(daemon, {"status", "--json"});
    EXPECT_EQ(json_ok.exit_code, 0);
    EXPECT_EQ(Json::parse(json_ok.out)["status"], "healthy") << json_ok.out;

    testing::ServerBackOnExit guard;
    testing::pg_ctl("stop");
    guard.stopped = true;
    ASSERT_TRUE(health_becomes(*port, 503));
    const Json unhealthy = Json::parse(get(*port, "/healthz").body);
    EXPECT_EQ(unhealthy["database_up"], false);
    EXPECT_EQ(unhealthy["sources"][0]["state"], "failed");
    EXPECT_TRUE(unhealthy["sources"][0]["last_error"].is_string());
    const auto status_down = veyractl(daemon, {"status"});
    EXPECT_EQ(status_down.exit_code, 1) << status_down.out << status_down.err;
    EXPECT_NE(status_down.out.find("❌ veyrad is unhealthy"), std::string::npos) << status_down.out;

    testing::pg_ctl("start");
    guard.stopped = false;
    EXPECT_TRUE(health_becomes(*port, 200));
    EXPECT_EQ(veyractl(daemon, {"status"}).exit_code, 0);
}

// An audit file that grows as the storage system appends to it: each add keeps what was written.
class GrowingLog {
public:
    explicit GrowingLog(std::filesystem::path file) : file_(std::move(file)) {}
    // `count` new events, the first of them on a .locky file.
    void add(int count) {
        const auto newest = std::chrono::system_clock::now() - 1min;
        for (int i = 0; i < count; ++i) {
            audit_log::EventSpec event;
            event.time = newest - std::chrono::milliseconds(count - 1 - i);
            event.handle = ++handles_;
            event.object_name = "(vol1);/share/f" + std::to_string(event.handle) + (i == 0 ? ".txt.locky" : ".txt");
            lines_ += audit_log::event_xml(event);
        }
        audit_log::write_atomically(file_, audit_log::document(lines_));
    }

private:
    std::filesystem::path file_;
    std::string lines_;
    std::uint64_t handles_ = 0;
};

// The outbox ids, sorted; `where` narrows them.
std::vector<std::int64_t> outbox_ids(TestDatabase& db, const std::string& where = "true") {
    std::vector<std::int64_t> ids;
    const std::string text =
        db.scalar("SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM alert_outbox_alerts WHERE " + where);
    std::istringstream in(text);
    for (std::int64_t id = 0; in >> id;) ids.push_back(id);
    return ids;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// From no output to a webhook, through a wrong section that changes nothing, to the webhook set right
// with syslog beside it, and back to none: each reload takes effect for the next alerts, and the
// pending gauge follows.
TEST(VeyradAlertOutputs, AReloadAppliesThemAndAWrongSectionKeepsThoseInUse) {
    TempDir dir;
    TestDatabase db;
    db.reset();
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual')");
    VeyradProcess daemon(dir);
    GrowingLog log(daemon.work() / "audit.xml");
    log.add(4);
    Json config = daemon_config({source("nas", daemon.work() / "audit.xml")}, {{"listen", "127.0.0.1:0"}});
    daemon.write_config(config);
    daemon.start();
    const auto port = listening_port(daemon);
    ASSERT_TRUE(port);
    ASSERT_TRUE(daemon.wait_for("📄 nas: 4 new events"));
    EXPECT_EQ(daemon.count("🔇 Alert delivery: no output enabled"), 1u);
    const auto pending_becomes = [&](double value) {
        return testing::eventually([&] { return sample(get(*port, "/metrics").body, "veyra_alert_outbox_pending") == value; },
                                   60s);
    };
    ASSERT_TRUE(pending_becomes(0));
    EXPECT_EQ(outbox_ids(db).size(), 0u) << "without an output nothing is written to the outbox";

    const auto reload = [&](const Json& alerting) {
        const std::size_t reloads = daemon.count("🔄 Configuration reloaded successfully");
        config["alerting"] = alerting;
        daemon.write_config(config);
        return daemon.wait_for("🔄 Configuration reloaded successfully", 60s, reloads + 1);
    };
    testing::WebhookReceiver refusing;
    for (int i = 0; i < 1000; ++i) refusing.answer_next(503);
    ASSERT_TRUE(reload({{"webhook", {{"enabled", true}, {"url", refusing.url()}}}}));
    EXPECT_EQ(daemon.count("🔄 Alert outputs now in use: webhook"), 1u);
    log.add(4);
    ASSERT_TRUE(daemon.wait_for("📄 nas: 4 new events", 60s, 2));
    // The cycle logs its count before it commits.
    ASSERT_TRUE(testing::eventually([&] { return !outbox_ids(db).empty(); }, 30s));
    const std::vector<std::int64_t> first = outbox_ids(db);
    ASSERT_TRUE(testing::eventually([&] { return !refusing.requests().empty(); }, 60s));
    // The gauge counts rows; alerts raised together share one.
    EXPECT_TRUE(pending_becomes(std::stod(db.scalar("SELECT count(DISTINCT row_id) FROM alert_outbox_alerts"))));

    // The syslog section is right, the webhook's is not: neither is taken.
    testing::SyslogReceiver syslog(testing::SyslogReceiver::Kind::Udp);
    const Json syslog_section = {{"enabled", true}, {"address", syslog.address()}};
    ASSERT_TRUE(reload({{"webhook", {{"enabled", true}, {"url", "ftp://127.0.0.1/hook"}}}, {"syslog", syslog_section}}));
    EXPECT_EQ(daemon.count("❌ Alert outputs not changed: "), 1u);
    EXPECT_EQ(daemon.count("; still in use: webhook"), 1u);
    EXPECT_EQ(daemon.count("💥"), 0u);
    log.add(4);
    ASSERT_TRUE(daemon.wait_for("📄 nas: 4 new events", 60s, 3));
    ASSERT_TRUE(testing::eventually([&] { return outbox_ids(db).size() > first.size(); }, 30s));
    const std::vector<std::int64_t> second = outbox_ids(db);
    // The old webhook is still tried with the new rows (and still refuses them).
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& request : refusing.requests())
            if (request.body.find(fmt::format("\"id\":{}", second.back())) != std::string::npos) return true;
        return false;
    }, 60s));
    EXPECT_TRUE(syslog.messages().empty());

    testing::WebhookReceiver accepting;
    ASSERT_TRUE(reload({{"webhook", {{"enabled", true}, {"url", accepting.url()}}}, {"syslog", syslog_section}}));
    EXPECT_EQ(daemon.count("🔄 Alert outputs now in use: webhook, syslog"), 1u);
    // Everything owed reaches both, once, without waiting out the old webhook's back-off.
    ASSERT_TRUE(testing::eventually([&] { return sorted(accepting.accepted_ids()) == second; }, 30s))
        << accepting.accepted_ids().size() << " of " << second.size();
    ASSERT_TRUE(testing::eventually([&] { return syslog.messages().size() == second.size(); }, 30s));
    EXPECT_TRUE(pending_becomes(0));
    EXPECT_EQ(outbox_ids(db, "settled_at IS NULL").size(), 0u);

    // No output left: the worker stops, and the cycle writes no alert it could not deliver.
    ASSERT_TRUE(reload(Json::object()));
    EXPECT_EQ(daemon.count("🔄 Alert outputs now in use: none"), 1u);
    EXPECT_EQ(daemon.count("✅ Alert delivery stopped"), 1u);
    log.add(4);
    ASSERT_TRUE(daemon.wait_for("📄 nas: 4 new events", 60s, 4));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, daemon.count("✅ All audit sources processed") + 1));
    EXPECT_EQ(outbox_ids(db), second);
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(sorted(accepting.accepted_ids()), second);
}

// The alerts of a source that fails because the database is away still go out, from memory.
TEST(VeyradAlertOutputs, OperationalAlertsReachTheWebhookWhileTheDatabaseIsAway) {
    TempDir dir;
    TestDatabase().reset();
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    write_log(file, 5);
    testing::WebhookReceiver receiver;
    Json config = daemon_config({source("nas", file)}, {{"listen", ""}});
    config["alerting"] = {{"webhook", {{"enabled", true}, {"url", receiver.url()}}}};
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("📄 nas: 5 new events"));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
    EXPECT_TRUE(receiver.requests().empty());

    testing::ServerBackOnExit guard;
    testing::pg_ctl("stop");
    guard.stopped = true;
    const auto failed_source = [&]() -> std::optional<Json> {
        for (const Json& alert : receiver.accepted_alerts())
            if (alert.value("type", "") == "source_failed") return alert;
        return std::nullopt;
    };
    ASSERT_TRUE(testing::eventually([&] { return failed_source().has_value(); }, 60s))
        << (receiver.requests().empty() ? std::string("no request") : receiver.requests().front().body);
    const Json alert = *failed_source();
    EXPECT_EQ(alert["level"], "error");
    EXPECT_EQ(alert["source"], "Source: nas");
    EXPECT_TRUE(alert["message"].get<std::string>().starts_with("Failed to process source nas: ")) << alert.dump();
    EXPECT_LT(alert["id"].get<std::int64_t>(), 0) << "kept in memory, not in the outbox";
    const std::string password = testing::test_config()["database"]["password"].get<std::string>();
    for (const auto& request : receiver.requests()) EXPECT_EQ(request.body.find(password), std::string::npos);

    // The memory queue goes out whether or not the worker has met the outbox down yet; when it has,
    // it says so once the server is back.
    const bool outbox_seen_down = daemon.count("❌ Alert outbox unavailable, retrying: ") > 0;
    testing::pg_ctl("start");
    guard.stopped = false;
    if (outbox_seen_down) {
        ASSERT_TRUE(daemon.wait_for("✅ Alert outbox reachable again"));
    }
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
}

TEST(VeyractlStatus, UsageAndUnreachableDaemon) {
    TempDir dir;
    VeyradProcess daemon(dir);  // only its configuration: nothing listens
    daemon.write_config(daemon_config({}, {{"listen", fmt::format("127.0.0.1:{}", free_port())}}));
    const auto unreachable = veyractl(daemon, {"status"});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_NE(unreachable.out.find("❌ Cannot reach veyrad at http://127.0.0.1:"), std::string::npos) << unreachable.out;
    EXPECT_EQ(veyractl(daemon, {"status", "--bogus"}).exit_code, 2);
    EXPECT_EQ(veyractl(daemon, {}).exit_code, 2);
    daemon.write_config(daemon_config({}, {{"listen", ""}}));
    EXPECT_EQ(veyractl(daemon, {"status"}).exit_code, 1);
}

TEST(VeyradListener, RefusedAddressesEndStartUpWithStatusOne) {
    const HeldPort held;  // taken for the whole test
    const int taken = held.port;
    struct Case {
        const char* name;
        Json monitoring;
        std::string expected;  // in the output; empty: the daemon starts and listens
    };
    const std::vector<Case> cases = {
        {"non-loopback", {{"listen", "0.0.0.0:0"}}, "not a loopback address"},
        {"non-loopback allowed", {{"listen", "0.0.0.0:0"}, {"allow_non_loopback", true}}, ""},
        {"taken port", {{"listen", fmt::format("127.0.0.1:{}", taken)}},
         fmt::format("cannot listen on 127.0.0.1:{} for metrics and health: Address already in use", taken)},
        {"no port", {{"listen", "127.0.0.1"}}, "'monitoring.listen' must be host:port"},
        {"host name", {{"listen", "metrics.example:9717"}}, "'monitoring.listen' must be host:port"},
    };
    TestDatabase().reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        VeyradProcess daemon(dir);
        daemon.write_config(daemon_config({}, c.monitoring));
        daemon.start();
        if (c.expected.empty()) {
            EXPECT_TRUE(daemon.wait_for("📈 Metrics and health on http://0.0.0.0:"));
            daemon.send(SIGTERM);
            EXPECT_EQ(daemon.wait_exit(), 0);
        } else {
            EXPECT_EQ(daemon.wait_exit(), 1);
            EXPECT_TRUE(daemon.wait_for("❌ Initialization failed: ", 1s));
            EXPECT_NE(daemon.output().find(c.expected), std::string::npos) << daemon.output();
        }
    }
}

// A datagram socket standing in for systemd's notification socket; collects what arrives.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const timeval tick{0, 50'000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stop_) {
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                const std::lock_guard lock(mutex_);
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::vector<std::string> messages() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }
    bool wait_for_prefix(std::string_view prefix, std::chrono::seconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& message : messages())
                if (message.starts_with(prefix)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::filesystem::path path_;
    OwnedFd fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

TEST(VeyradSystemd, ReadyAfterStartUpKeepAlivesDuringALongReadStoppingAtTheEnd) {
    TempDir dir;
    TestDatabase().reset();
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    write_log(file, 20'000);
    daemon.write_config(daemon_config({source("big", file)}, {{"listen", ""}}));
    NotifySocket notify(dir / "notify");
    daemon.set_environment("NOTIFY_SOCKET", (dir / "notify").string());
    daemon.set_environment("WATCHDOG_USEC", "20000");  // a keep-alive due every 10 ms
    daemon.start();
    ASSERT_TRUE(notify.wait_for_prefix("STATUS="));
    daemon.send(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    ASSERT_TRUE(notify.wait_for_prefix("STOPPING=1", 5s));

    const std::vector<std::string> messages = notify.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1");
    // Until the first cycle's summary only the read of the file, its source's end and the cycle's end
    // keep the watchdog fed: more than two keep-alives mean the read itself sent some.
    std::size_t keep_alives = 0;
    std::string first_status;
    for (const auto& message : messages) {
        if (message.starts_with("STATUS=")) {
            first_status = message;
            break;
        }
        if (message == "WATCHDOG=1") ++keep_alives;
    }
    EXPECT_GT(keep_alives, 2u) << "between READY=1 and " << first_status;
    EXPECT_NE(first_status.find("20000 events stored"), std::string::npos) << first_status;
    EXPECT_EQ(messages.back(), "STOPPING=1");
}

}  // namespace
}  // namespace veyra
