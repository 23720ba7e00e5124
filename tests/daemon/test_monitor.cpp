// The monitor in-process, for what the logs and the database show more precisely than a child
// process can: the finding alerts, the manual-pattern check, reload comparisons, paths, status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/store/threat_record.h"
#include "daemon/monitor.h"
#include "daemon/monitor_test_peer.h"
#include "daemon/source_entry.h"
#include "programs/audit_log_writer.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::TestDatabase;

std::unique_ptr<VeyraMonitor> monitor_with(const TempDir& dir, const Json& config) {
    return std::make_unique<VeyraMonitor>(dir.write("config/config.json", config.dump()));
}

TEST(FindingAlert, NamesTheLastFileTheFirstUserAndTheSource) {
    const auto finding = [](TextArray files, TextArray users, std::optional<std::string> source) {
        ThreatRecord record;
        record.threat_type = "ransomware";
        record.detection_reason = "File renamed to suspicious extension: xlsx -> locky";
        record.affected_files = std::move(files);
        record.affected_users = std::move(users);
        record.source_system = std::move(source);
        return record;
    };
    struct Case {
        const char* name;
        ThreatRecord finding;
        const char* file_path;
        const char* user;
        const char* host;
    };
    const Case cases[] = {
        {"rename", finding({"(v);/q3.xlsx", "(v);/q3.xlsx.locky"}, {"bob"}, "fas1"), "(v);/q3.xlsx.locky", "bob",
         "fas1"},
        {"null user first", finding({"(v);/a.locky", std::nullopt}, {std::nullopt, "carol"}, "fas2"), "(v);/a.locky",
         "carol", "fas2"},
        {"nothing known", finding({}, {std::nullopt}, std::nullopt), "Unknown", "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        const std::map<std::string, std::string> expected = {
            {"threat_type", "ransomware"},
            {"detection_reason", "File renamed to suspicious extension: xlsx -> locky"},
            {"file_path", c.file_path},
            {"user", c.user},
            {"host", c.host}};
        EXPECT_EQ(finding_alert_data(c.finding), expected) << c.name;
    }
}

TEST(AuditPath, ResolvedWithoutMountManager) {
    struct Case {
        Json entry;
        std::string expected;
    };
    const Case cases[] = {
        {{{"audit_file", "/data/audit.xml"}, {"mount", {{"target", "/mnt/svm"}}}}, "/data/audit.xml"},
        {{{"audit_file", "audit/audit_svm.xml"}, {"mount", {{"target", "/mnt/svm/"}}}}, "/mnt/svm/audit/audit_svm.xml"},
        {{{"audit_file", "./a//b.xml"}, {"mount", {{"target", "/mnt//x/."}}}}, "/mnt/x/a/b.xml"},
        {{{"audit_file", "../up.xml"}, {"mount", {{"target", "/mnt/x"}}}}, "/mnt/x/../up.xml"},
        {{{"mount", {{"target", "/mnt/x/"}}}}, "/mnt/x"},
        {{{"audit_file", "rel/a.xml"}, {"mount", {{"target", ""}}}}, "rel/a.xml"},
        {{{"audit_file", "rel/a.xml"}}, "rel/a.xml"},
        {{{"name", "no file"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_audit_path(AuditSource::read(c.entry)), c.expected) << c.entry.dump();
}

TEST(ConfigChanges, AlerterRebuiltOnContentChangeOnlyAndIntervalChangeLogged) {
    struct Case {
        const char* name;
        Json old_config;
        Json new_config;
        bool rebuilt;
        const char* interval_line;  // nullptr: none
    };
    const Json base = {
        {"alerting",
         {{"telegram", {{"enabled", false}, {"rate_limit_minutes", 5}, {"alert_levels", {"error", "warning"}}}}}}};
    Json reordered = {
        {"alerting",
         {{"telegram", {{"alert_levels", {"error", "warning"}}, {"rate_limit_minutes", 5.0}, {"enabled", false}}}}}};
    Json levels_reordered = base;
    levels_reordered["alerting"]["telegram"]["alert_levels"] = {"warning", "error"};
    Json interval_ten = base;
    interval_ten["processing"] = {{"schedule_interval_seconds", 10}};
    Json interval_half = base;
    interval_half["processing"] = {{"schedule_interval_seconds", 0.5}};
    const Case cases[] = {
        {"same", base, base, false, nullptr},
        {"members reordered, 5 as 5.0", base, reordered, false, nullptr},
        {"list reordered", base, levels_reordered, true, nullptr},
        {"absent and empty", Json::object(), {{"alerting", {{"telegram", Json::object()}}}}, false, nullptr},
        {"absent and disabled", Json::object(), {{"alerting", {{"telegram", {{"enabled", false}}}}}}, true, nullptr},
        {"default interval written out", base, interval_ten, false, nullptr},
        {"interval changed", interval_ten, interval_half, false, "🔄 Processing interval changed: 10s → 0.5s"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto monitor = monitor_with(dir, c.new_config);
        LogCapture capture;
        MonitorTestPeer::handle_config_changes(*monitor, c.old_config, c.new_config);
        EXPECT_EQ(capture.contains("🔄 Telegram configuration changed, updating alerter...", "MA"), c.rebuilt);
        EXPECT_EQ(capture.contains("🔇 Telegram Alerter: RELOADED & DISABLED", "MA"), c.rebuilt);
        EXPECT_EQ(MonitorTestPeer::alerter(*monitor) != nullptr, c.rebuilt);
        EXPECT_EQ(capture.contains("Processing interval changed", "MA"), c.interval_line != nullptr);
        if (c.interval_line) {
            EXPECT_TRUE(capture.contains(c.interval_line, "MA"));
        }
    }
}

class MonitorDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override {
        if (monitor) monitor->shutdown();
        db.exec("ALTER ROLE CURRENT_USER RESET TimeZone");
        db.reset();
    }

    Json config_with(Json sources) {
        Json config = testing::test_config();
        config["audit_sources"] = std::move(sources);
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        return config;
    }

    TestDatabase db;
    TempDir dir;
    std::unique_ptr<VeyraMonitor> monitor;
};

TEST_F(MonitorDatabaseTest, ManualPatternReloadsTheCacheOnceAndTheFileNameCheckUsesIt) {
    monitor = monitor_with(dir, config_with(Json::array()));
    ASSERT_TRUE(monitor->initialize());
    LogCapture capture;
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_FALSE(capture.contains("Manual extension detected"));  // no manual pattern at all

    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual'), ('*.crypt', 'remote')");
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_TRUE(capture.contains("🔄 Manual extension detected, reloading ransomware cache...", "MA"));
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 0 → 2 extensions", "MA"));
    EXPECT_EQ(monitor->is_ransomware_filename("(vol1);/share/q3.xlsx.locky"),
              std::make_pair(true, std::optional<std::string>("*.locky")));
    EXPECT_EQ(monitor->is_ransomware_filename("(vol1);/share/Q3.XLSX.LOCKY"),
              std::make_pair(false, std::optional<std::string>()));

    capture.clear();
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_FALSE(capture.contains("Manual extension detected"));  // the next cycles stay quiet

    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.wncry', 'manual')");
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 2 → 3 extensions", "MA"));
}

TEST_F(MonitorDatabaseTest, ManualPatternCheckComparesOnTheServersClockWhateverItsZone) {
    // The server's local time 14 hours ahead of the daemon's, then 12 hours behind: a comparison with
    // the daemon's clock would reload at every cycle, or miss a new pattern for half a day.
    for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12"}) {
        SCOPED_TRACE(zone);
        db.reset();
        db.exec(fmt::format("ALTER ROLE CURRENT_USER SET TimeZone = '{}'", zone));
        db.exec(fmt::format("SET TIME ZONE '{}'", zone));  // as patctl's own session would be
        monitor = monitor_with(dir, config_with(Json::array()));
        ASSERT_TRUE(monitor->initialize());
        LogCapture capture;
        const auto reloads = [&] {
            const auto messages = capture.messages("MA");
            return std::count_if(messages.begin(), messages.end(),
                                 [](const std::string& m) { return m.starts_with("🔄 Manual extension detected"); });
        };
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.a', 'manual')");
        MonitorTestPeer::check_cache(*monitor);
        MonitorTestPeer::check_cache(*monitor);
        EXPECT_EQ(reloads(), 1);
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.b', 'manual')");
        MonitorTestPeer::check_cache(*monitor);
        MonitorTestPeer::check_cache(*monitor);
        EXPECT_EQ(reloads(), 2);
        EXPECT_TRUE(capture.contains("✅ Cache reloaded: 1 → 2 extensions", "MA"));
        monitor->shutdown();
        monitor.reset();
    }
}

TEST_F(MonitorDatabaseTest, EachRenamedFileGetsItsOwnFindingAlert) {
    testing::BotApiStandIn bot("123:abc");
    std::string lines;
    for (int i = 0; i < 2; ++i) {
        audit_log::EventSpec rename;
        rename.time = std::chrono::system_clock::now() - 5min + std::chrono::seconds(i);
        rename.event_id = "9999";
        rename.user = "mallory";
        rename.old_path = "(vol1);/share/file" + std::to_string(i) + ".docx";
        rename.new_path = rename.old_path + ".locky";
        rename.handle = static_cast<std::uint64_t>(i + 1);
        lines += audit_log::event_xml(rename);
    }
    const auto file = dir.write("audit.xml", audit_log::document(lines));
    Json config = config_with({{{"name", "fas1"}, {"audit_file", file.string()}}});
    config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
    config["alerting"] = {
        {"telegram", {{"enabled", true}, {"bot_token", "123:abc"}, {"chat_id", 7}, {"api_base_url", bot.base_url()}}}};
    monitor = monitor_with(dir, config);
    ASSERT_TRUE(monitor->initialize());
    LogCapture capture;
    MonitorTestPeer::process_audit_sources(*monitor);

    EXPECT_TRUE(capture.contains("📄 fas1: 2 new events, 4 threats", "MA"));
    EXPECT_EQ(monitor->stats().events_processed, 2);
    EXPECT_EQ(monitor->stats().threats_detected, 4);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "4");
    // The alerts were committed with the findings and reach the chat through the delivery worker.
    std::vector<std::string> alerted;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        alerted.clear();
        for (const auto& text : bot.texts())
            if (text.find("RANSOMWARE DETECTED") != std::string::npos) alerted.push_back(text);
        if (alerted.size() >= 4u) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox WHERE alert_type = 'threat_finding'"), "4");
    // Each finding names its own file (the extension rule its path, the rename rule its new name), so
    // none is held back as a repeat of another file's alert.
    ASSERT_EQ(alerted.size(), 4u);
    const char* files[] = {"/share/file0.docx.locky", "(vol1);/share/file0.docx.locky", "/share/file1.docx.locky",
                           "(vol1);/share/file1.docx.locky"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(alerted[i].find(std::string("📁 File: `") + files[i] + "`"), std::string::npos) << alerted[i];
    EXPECT_NE(alerted[3].find("👤 User: `mallory`"), std::string::npos);
    EXPECT_NE(alerted[3].find("🖥️ Host: `fas1`"), std::string::npos);
}

TEST_F(MonitorDatabaseTest, StatusCarriesCountersHealthAndSources) {
    monitor = monitor_with(dir, config_with({{{"name", "a"}}, {{"name", "b"}, {"enabled", false}}}));
    ASSERT_TRUE(monitor->initialize());
    const Json status = monitor->get_status();
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["stats"]["events_processed"], 0);
    EXPECT_TRUE(status["stats"]["last_processing_time"].is_null());
    EXPECT_EQ(status["database_health"]["status"], "healthy");
    EXPECT_EQ(status["config_sources"], 2);
    EXPECT_GE(status["uptime_seconds"].get<double>(), 0.0);
}

}  // namespace
}  // namespace veyra
