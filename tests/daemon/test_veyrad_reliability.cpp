// veyrad as a real process when things around it fail: killed while it stores a large file, the
// database server going away between cycles, and a Bot API that cannot be reached during an attack.
// Each test prints the durations of the cycles that mattered, for comparing runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/base/command_runner.h"
#include "daemon/database_server.h"
#include "daemon/veyrad_process.h"
#include "programs/audit_log_writer.h"
#include "support/alert_receivers.h"
#include "support/ontap_stand_in.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::BotApiStandIn;
using testing::pg_ctl;
using testing::ServerBackOnExit;
using testing::TempDir;
using testing::TestDatabase;
using testing::VeyradProcess;

constexpr const char* kToken = "123:abc";
// The alerter's bound on one request: its connect and wait time-outs together.
constexpr auto kRequestDeadline = 20s;

Json daemon_config(double interval, const std::string& name, const std::filesystem::path& file) {
    Json config = testing::test_config();
    config["processing"] = {{"schedule_interval_seconds", interval}};
    config["audit_sources"] = {{{"name", name}, {"audit_file", file.string()}}};
    config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
    config["mount_management"] = {{"enabled", false}};
    config["ransomware_auto_update"] = {{"enabled", false}};
    return config;
}

// `count` events a microsecond apart, the newest at `newest`, handles from `first_handle`; every
// `rename_every`-th (when not 0) renames its file to .locky.
void append_events(std::string& out, int count, std::chrono::system_clock::time_point newest,
                   std::uint64_t first_handle, int rename_every = 0) {
    for (int i = 0; i < count; ++i) {
        audit_log::EventSpec event;
        event.time = newest - std::chrono::microseconds(count - 1 - i);
        event.handle = first_handle + static_cast<std::uint64_t>(i);
        event.user = "user" + std::to_string(i % 7);
        event.object_name =
            "(vol1);/share/d" + std::to_string(event.handle % 50) + "/f" + std::to_string(event.handle) + ".txt";
        if (rename_every > 0 && i % rename_every == 0) {
            event.event_id = "9999";
            event.user = "mallory";
            event.old_path = event.object_name;
            event.new_path = event.object_name + ".locky";
        }
        out += audit_log::event_xml(event);
    }
}

// The daemon's output cut at each cycle's header: a cycle's lines run up to the next header, its
// pause included.
struct Cycle {
    std::vector<std::string> lines;
    std::optional<long> millis;  // from the header to "✅ All audit sources processed", when it ended

    std::size_t count(std::string_view needle) const {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
    }
};

std::vector<Cycle> cycles_of(const VeyradProcess& daemon) {
    std::vector<Cycle> cycles;
    std::optional<long> start;
    for (const auto& line : daemon.lines()) {
        if (line.find("📋 PROCESSING CYCLE") != std::string::npos) {
            cycles.emplace_back();
            start = testing::line_millis(line);
        }
        if (cycles.empty()) continue;
        cycles.back().lines.push_back(line);
        if (line.find("✅ All audit sources processed") != std::string::npos && start) {
            if (const auto end = testing::line_millis(line))
                cycles.back().millis = (*end - *start + 86'400'000) % 86'400'000;
        }
    }
    return cycles;
}

// The index of the first cycle that logged needle; the number of cycles when none did.
std::size_t cycle_with(const std::vector<Cycle>& cycles, std::string_view needle) {
    for (std::size_t i = 0; i < cycles.size(); ++i)
        if (cycles[i].count(needle) > 0) return i;
    return cycles.size();
}

// Lines holding needle in the cycles from `first` on.
std::size_t count_from(const std::vector<Cycle>& cycles, std::size_t first, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t i = first; i < cycles.size(); ++i) n += cycles[i].count(needle);
    return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

// The first three fields of /proc/loadavg, to note beside the figures.
std::string load_average() {
    const std::string text = testing::read_file("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
    return text.substr(0, end);
}

std::string stored_once(std::int64_t count) { return fmt::format("{0}/{0}", count); }

constexpr const char* kStoredOnce = "SELECT count(*) || '/' || count(DISTINCT unique_id) FROM audit_events";
// A finding is the same one when its rule and its files are.
constexpr const char* kFindingsOnce =
    "SELECT count(*) || '/' || count(DISTINCT (detection_rule, affected_files)) FROM threat_detections";

class VeyradReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override { db.reset(); }

    TestDatabase db;
    TempDir dir;
};

TEST_F(VeyradReliabilityTest, KilledInTheMiddleOfStoringALargeFileThenStartedAgainLosesAndDoublesNothing) {
    constexpr int kEvents = 200'000;
    constexpr int kRenameEvery = 100;  // each rename to .locky: a RANSOMWARE event and two findings
    constexpr int kRenames = kEvents / kRenameEvery;
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote')");
    const auto file = dir / "audit.xml";
    {
        std::ofstream out(file, std::ios::binary);
        out << audit_log::kHead;
        const auto newest = std::chrono::system_clock::now() - 2min;
        constexpr int kChunk = 10'000;
        for (int first = 0; first < kEvents; first += kChunk) {
            std::string lines;
            append_events(lines, kChunk, newest - std::chrono::microseconds(kEvents - first - kChunk),
                          static_cast<std::uint64_t>(first + 1), kRenameEvery);
            out << lines;
        }
        out << audit_log::kTail;
    }
    const Json config = daemon_config(1, "big", file);

    std::int64_t bytes_at_kill = 0;
    {
        TempDir first_dir;
        VeyradProcess daemon(first_dir);
        daemon.write_config(config);
        daemon.start();
        // Killed once a good part of the rows has reached the table's pages, uncommitted, while a COPY
        // of the source's rows is still under way.
        const bool storing = eventually(
            [&] {
                bytes_at_kill = std::stoll(db.scalar(
                    "SELECT coalesce(sum(pg_relation_size(relid)), 0) FROM pg_partition_tree('audit_events')"));
                return bytes_at_kill >= 48 * 1024 * 1024 &&
                       db.scalar(
                           "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                           "state = 'active' AND query LIKE '%COPY audit_events %'") != "0";
            },
            180s);
        ASSERT_TRUE(storing) << "the daemon never stored; table at " << bytes_at_kill << " bytes";
        daemon.send(SIGKILL);
        EXPECT_EQ(daemon.wait_killed(30s), SIGKILL);
        EXPECT_EQ(daemon.count("📄 big: "), 0u) << "killed after the read, not in its middle";
        EXPECT_EQ(daemon.count("💾 DB: "), 0u);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");

    VeyradProcess daemon(dir);
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for(fmt::format("📄 big: {} new events, {} threats", kEvents, 2 * kRenames), 300s));
    // One more whole cycle: the file holds nothing new for it.
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 300s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(300s), 0);

    EXPECT_EQ(db.scalar(kStoredOnce), stored_once(kEvents));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE result = 'RANSOMWARE'"), std::to_string(kRenames));
    EXPECT_EQ(db.scalar(kFindingsOnce), stored_once(2 * kRenames));
    // Every RANSOMWARE event has its findings.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events e WHERE e.result = 'RANSOMWARE' AND NOT EXISTS "
                        "(SELECT 1 FROM threat_detections t WHERE e.new_path = ANY (t.affected_files))"),
              "0");
    EXPECT_EQ(daemon.count("📄 big: "), 1u);
    // Every statistics line, the final one too, counts each event and finding once.
    EXPECT_EQ(daemon.count(fmt::format("📈 Stats: {} events | {} threats |", kEvents, 2 * kRenames)),
              daemon.count("📈 Stats: "));

    const auto cycles = cycles_of(daemon);
    const std::size_t storing = cycle_with(cycles, "📄 big: ");
    ASSERT_LT(storing + 1, cycles.size());
    std::printf(
        "[figures] killed at %.1f MB of rows; after the restart: storing cycle %ld ms, cycle with nothing new "
        "%ld ms (load %s)\n",
        static_cast<double>(bytes_at_kill) / (1024 * 1024), cycles[storing].millis.value_or(-1),
        cycles[storing + 1].millis.value_or(-1), load_average().c_str());
}

TEST_F(VeyradReliabilityTest, KilledBetweenACommitAndTheNextCycleThenStartedAgainReadsOnlyWhatIsNew) {
    const auto file = dir / "audit.xml";
    const auto newest = std::chrono::system_clock::now() - 2min;
    std::string first;
    append_events(first, 50, newest - 1s, 1);
    audit_log::write_atomically(file, audit_log::document(first));
    const Json config = daemon_config(1, "fas1", file);
    {
        TempDir first_dir;
        VeyradProcess daemon(first_dir);
        daemon.write_config(config);
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("💾 DB: +50 rows"));
        ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
        daemon.send(SIGKILL);
        EXPECT_EQ(daemon.wait_killed(30s), SIGKILL);
    }
    EXPECT_EQ(db.scalar(kStoredOnce), stored_once(50));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_read_positions WHERE source_system = 'fas1'"), "1");

    // Written while the daemon was down, in place, earlier-stamped ones among them.
    std::string more;
    append_events(more, 30, newest - 500ms, 51);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - audit_log::kTail.size());
    std::ofstream(file, std::ios::binary | std::ios::app) << more << audit_log::kTail;

    VeyradProcess daemon(dir);
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("📄 fas1: 30 new events, 0 threats"));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    EXPECT_EQ(db.scalar(kStoredOnce), stored_once(80));
    EXPECT_EQ(daemon.count("📄 audit.xml: 30 new | 0 skipped"), 1u);
    EXPECT_EQ(daemon.count("📄 fas1: "), 1u);
    EXPECT_EQ(daemon.count("📄 audit.xml: 0 new | 0 skipped"), daemon.count("📄 audit.xml: ") - 1);
}

TEST(VeyradDatabaseOutage, ServerStoppedForSomeCyclesThenBackAndRestartedStoresEveryEventOnce) {
    TempDir dir;
    TestDatabase().reset();
    const std::int64_t kFirst = 10, kWhileDown = 5, kAfter = 7;
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    const auto newest = std::chrono::system_clock::now() - 5min;
    std::string lines;
    append_events(lines, kFirst, newest, 1);
    audit_log::write_atomically(file, audit_log::document(lines));
    daemon.write_config(daemon_config(0.3, "nas", file));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for(fmt::format("📄 nas: {} new events, 0 threats", kFirst)));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));

    ServerBackOnExit guard;
    pg_ctl("stop");
    guard.stopped = true;
    const std::size_t cycles_before_stop = daemon.count("📋 PROCESSING CYCLE");
    // The storage system goes on writing while the server is away.
    append_events(lines, kWhileDown, newest + 1min, 100);
    audit_log::write_atomically(file, audit_log::document(lines));
    // Three whole cycles with the server away, each failing its source and going on.
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, cycles_before_stop + 3));
    const auto down = cycles_of(daemon);
    ASSERT_GE(down.size(), cycles_before_stop + 3);
    const std::size_t cycles_down = down.size() - cycles_before_stop;
    EXPECT_GE(count_from(down, cycles_before_stop, "❌ Failed to process source nas: "), 2u);
    const auto down_cycle = down[cycles_before_stop + 1].millis;

    pg_ctl("start");  // returns once the server takes connections
    guard.stopped = false;
    const std::size_t cycles_at_start = daemon.count("📋 PROCESSING CYCLE");
    std::optional<TestDatabase> db(std::in_place);
    ASSERT_TRUE(eventually(
        [&] { return db->scalar("SELECT count(*) FROM audit_events") == std::to_string(kFirst + kWhileDown); }, 60s));
    // Counted from the log: the cycle under way when the server came back may have failed, the next
    // one stores.
    std::size_t cycles_to_recover = 0;
    {
        ASSERT_TRUE(daemon.wait_for("💾 DB: ", 30s, 2));  // the store's line may trail its commit
        const auto back = cycles_of(daemon);
        ASSERT_GE(cycles_at_start, 1u);
        std::size_t storing = cycles_at_start - 1;
        while (storing < back.size() && back[storing].count("💾 DB: ") == 0) ++storing;
        ASSERT_LT(storing, back.size());
        cycles_to_recover = storing - (cycles_at_start - 1);
    }
    EXPECT_LE(cycles_to_recover, 1u);
    // A restart between two cycles leaves the pooled connections dead under a server that answers
    // again: the cycles after it store as before.
    pg_ctl("restart");
    db.emplace();
    append_events(lines, kAfter, newest + 2min, 200);
    audit_log::write_atomically(file, audit_log::document(lines));
    // Should the newest-time query meet the server still starting, the cycle reads the last hour again
    // and the store skips what it holds: the count of rows tells, not the count of events read.
    ASSERT_TRUE(eventually(
        [&] { return db->scalar("SELECT count(*) FROM audit_events") == std::to_string(kFirst + kWhileDown + kAfter); },
        60s));
    const std::size_t cycles = daemon.count("✅ All audit sources processed");
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, cycles + 1));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    EXPECT_EQ(db->scalar(kStoredOnce), stored_once(kFirst + kWhileDown + kAfter));
    EXPECT_EQ(daemon.count("💥 Fatal error"), 0u);
    EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), 1u);
    // The failures are logged to the file too, without the password.
    const std::string file_log = testing::read_file(daemon.log_file());
    EXPECT_NE(file_log.find(" - MA - ERROR - ❌ Failed to process source nas: "), std::string::npos);
    EXPECT_EQ(daemon.output().find(testing::test_config()["database"]["password"].get<std::string>()),
              std::string::npos);
    std::printf(
        "[figures] server away for %zu cycles (one took %ld ms); stored by the %zu-th cycle after the one under way "
        "when it was back "
        "(load %s)\n",
        cycles_down, down_cycle.value_or(-1), cycles_to_recover, load_average().c_str());
    db->reset();
}

struct BotOutage {
    const char* name;
    std::function<void(BotApiStandIn&)> begin;
};

// Polls until the condition holds or the deadline passes.
bool holds_within(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(VeyradReliabilityTest, ABotApiDownDuringABurstHoldsNoCycleAndLosesNoAlertOnceBack) {
    constexpr int kBurst = 100;
    const BotOutage outages[] = {
        {"never answering", [](BotApiStandIn& bot) { bot.set_behaviour(BotApiStandIn::Behaviour::Silent); }},
        {"trickling a byte a second", [](BotApiStandIn& bot) { bot.set_behaviour(BotApiStandIn::Behaviour::Trickle); }},
    };
    for (const BotOutage& outage : outages) {
        SCOPED_TRACE(outage.name);
        db.reset();
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote')");
        TempDir case_dir;
        BotApiStandIn bot(kToken);
        VeyradProcess daemon(case_dir);
        const auto file = daemon.work() / "audit.xml";
        audit_log::write_atomically(file, audit_log::document(""));
        Json config = daemon_config(0.5, "burst", file);
        config["alerting"] = {{"telegram",
                               {{"enabled", true},
                                {"bot_token", kToken},
                                {"chat_id", 42},
                                {"api_base_url", bot.base_url()},
                                {"max_alerts_per_hour", 10 * kBurst}}}};
        daemon.write_config(config);
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("✅ Telegram Alerter: READY"));
        ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
        outage.begin(bot);

        // One user renames files to .locky: an alert per event and one per finding, two findings each.
        std::string lines;
        append_events(lines, kBurst, std::chrono::system_clock::now() - 1min, 10'000, 1);
        audit_log::write_atomically(file, audit_log::document(lines));
        const std::string stored = fmt::format("📄 burst: {} new events, {} threats", kBurst, 2 * kBurst);
        ASSERT_TRUE(daemon.wait_for(stored, 4 * kRequestDeadline));
        const std::size_t ended = daemon.count("✅ All audit sources processed");
        ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 4 * kRequestDeadline, ended + 2));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), std::to_string(3 * kBurst));

        // The cycles never waited for the chat: delivery is the worker's.
        const auto cycles = cycles_of(daemon);
        const std::size_t burst = cycle_with(cycles, stored);
        ASSERT_LT(burst + 1, cycles.size());
        ASSERT_TRUE(cycles[burst].millis && cycles[burst + 1].millis);
        EXPECT_LT(*cycles[burst].millis, std::chrono::milliseconds(kRequestDeadline).count());
        EXPECT_EQ(count_from(cycles, burst, "🌐 Sending HTTP request to Telegram API...") > 0, true)
            << "the worker tried during the outage";

        // Down long enough for the worker to record failures.
        ASSERT_TRUE(holds_within(
            [&] { return db.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE state = 'failed'") != "0"; },
            3 * kRequestDeadline));
        // Back: every alert is settled, none given up; those the alerter's own limits hold back
        // (a second alert on the same file within its quiet period) are suppressed, the rest reach the chat.
        bot.set_behaviour(BotApiStandIn::Behaviour::Answer);
        const bool settled = holds_within(
            [&] { return db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE settled_at IS NULL") == "0"; },
            180s);
        EXPECT_TRUE(settled);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alert_outcomes WHERE state = 'given_up'"), "0");
        const std::string delivered = db.scalar(
            "SELECT count(*) FROM alert_outbox_alert_outcomes WHERE output = 'telegram' AND state = 'delivered'");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alert_outcomes WHERE output = 'telegram' AND state IN "
                            "('delivered', 'suppressed')"),
                  std::to_string(3 * kBurst));
        EXPECT_GE(std::stoi(delivered), kBurst) << "each renamed file's alert gets through";
        std::size_t in_chat = 0;
        for (const auto& text : bot.texts())
            if (text.find("RANSOMWARE DETECTED") != std::string::npos) ++in_chat;
        // A request the stand-in took in but never answered counts as failed and is sent again, so the
        // chat may hold such an alert twice: delivery is at least once, never less.
        EXPECT_GE(in_chat, static_cast<std::size_t>(std::stoi(delivered)));
        EXPECT_LE(in_chat, static_cast<std::size_t>(std::stoi(delivered)) + 2);

        const auto signalled = std::chrono::steady_clock::now();
        daemon.send(SIGTERM);
        ASSERT_EQ(daemon.wait_exit(2 * kRequestDeadline), 0);
        const auto stop_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        EXPECT_EQ(db.scalar(kStoredOnce), stored_once(kBurst));
        EXPECT_EQ(db.scalar(kFindingsOnce), stored_once(2 * kBurst));
        std::printf("[figures] Bot API %s: burst cycle %ld ms, next cycle %ld ms, stop after SIGTERM %lld ms (load %s)\n",
                    outage.name, *cycles[burst].millis, *cycles[burst + 1].millis,
                    static_cast<long long>(stop_ms.count()), load_average().c_str());
    }
}

TEST_F(VeyradReliabilityTest, KilledWithUndeliveredAlertsThenStartedAgainDeliversEachOnce) {
    const auto file = dir / "audit.xml";
    std::string lines;
    append_events(lines, 30, std::chrono::system_clock::now() - 2min, 1, 3);
    audit_log::write_atomically(file, audit_log::document(lines));
    const auto config_for = [&](const testing::WebhookReceiver& receiver) {
        Json config = daemon_config(1, "fas1", file);
        config["alerting"] = {{"webhook", {{"enabled", true}, {"url", receiver.url()}, {"batch_size", 7}}}};
        return config;
    };
    std::string outbox_rows;
    {
        testing::WebhookReceiver refusing;
        for (int i = 0; i < 100; ++i) refusing.answer_next(503);
        TempDir first_dir;
        VeyradProcess daemon(first_dir);
        daemon.write_config(config_for(refusing));
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("💾 DB: +30 rows"));
        ASSERT_TRUE(holds_within([&] { return !refusing.requests().empty(); }, 30s));
        daemon.send(SIGKILL);
        EXPECT_EQ(daemon.wait_killed(30s), SIGKILL);
        EXPECT_TRUE(refusing.accepted_ids().empty());
        outbox_rows = db.scalar("SELECT count(*) FROM alert_outbox_alerts");
        EXPECT_EQ(outbox_rows, "20") << "two findings for each of ten renames";
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE settled_at IS NULL"), outbox_rows);
    }

    testing::WebhookReceiver accepting;
    VeyradProcess daemon(dir);
    daemon.write_config(config_for(accepting));
    daemon.start();
    ASSERT_TRUE(holds_within(
        [&] { return db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE settled_at IS NULL") == "0"; }, 60s));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    std::vector<std::int64_t> ids = accepting.accepted_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an alert delivered twice";
    EXPECT_EQ(std::to_string(ids.size()), outbox_rows)
        << db.scalar("SELECT string_agg(DISTINCT output || ' ' || state, ', ') FROM alert_outbox_delivery");
    // The restart read nothing again, so it asked for no alert again.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), outbox_rows);
    EXPECT_EQ(db.scalar(kStoredOnce), stored_once(30));
}

TEST_F(VeyradReliabilityTest, ARenameAttackEndsWithOneSnapshotOfTheSourcesVolume) {
    testing::OntapStandIn ontap("veyra-snap", "S3cr=t pass");
    const std::string volume_uuid = "0a0a0a0a-0000-4000-8000-00000000000a";
    ontap.add_volume("svm1", "vol_a", volume_uuid);
    const auto file = dir / "audit.xml";
    std::string lines;
    append_events(lines, 30, std::chrono::system_clock::now() - 2min, 1, 3);
    audit_log::write_atomically(file, audit_log::document(lines));
    Json config = daemon_config(1, "fas1", file);
    config["audit_sources"][0]["response"] = {{"svm", "svm1"}, {"volumes", {"vol_a"}}};
    config["response"] = {
        {"ontap",
         {{"url", ontap.url()},
          {"credentials_file", testing::write_credentials(dir, "veyra-snap", "S3cr=t pass").string()},
          {"ca_file", ontap.ca_file().string()}}}};
    VeyradProcess daemon(dir);
    daemon.write_config(config);
    daemon.start();
    // Taken from the findings of the first cycle, after their commit.
    ASSERT_TRUE(daemon.wait_for("📸 Snapshot veyra-fas1-"));
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    const auto snapshots = ontap.snapshots();
    ASSERT_EQ(snapshots.size(), 1u) << "ten renames of one source: one snapshot of its volume within the interval";
    EXPECT_EQ(snapshots[0].volume_uuid, volume_uuid);
    EXPECT_EQ(snapshots[0].body.value("name", "").rfind("veyra-fas1-", 0), 0u) << snapshots[0].body.dump();
    const std::string output = daemon.output();
    EXPECT_NE(output.find(" of svm1:vol_a taken after "), std::string::npos);
    EXPECT_NE(output.find(" by mallory"), std::string::npos);
    EXPECT_EQ(output.find("S3cr=t pass"), std::string::npos);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE output = 'snapshot' AND state = 'failed'"),
              "0");
}

}  // namespace
}  // namespace veyra
