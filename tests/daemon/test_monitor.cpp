// The monitor in-process, for what the logs and the database show more precisely than a child
// process can: the finding alerts, the manual-pattern check, reload comparisons, paths, status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/detection_lines.h"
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

// VeyraMonitor takes a path, not a Json, so the config goes through a real file. Calls with the
// same TempDir write the same config/config.json.
std::unique_ptr<VeyraMonitor> monitor_with(const TempDir& dir, const Json& config) {
    return std::make_unique<VeyraMonitor>(dir.write("config/config.json", config.dump()));
}

// Affected files are taken from the back and users from the front, and null entries are skipped in
// both. A rename finding lists the old path before the new one, so the last file is the name now
// on disk.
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
    // In the second case the last file and the first user are both null, so the choice moves
    // inward to "(v);/a.locky" and "carol". In the third case nothing is left to choose, and all
    // three fields fall back to "Unknown".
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
        // Comparing whole maps also fails on an extra key, so a field added to the alert data has
        // to be added here too.
        EXPECT_EQ(finding_alert_data(c.finding), expected) << c.name;
    }
}

// An absolute audit_file ignores the mount target, and a relative one is joined to it. Without an
// audit_file the target itself is the path, and with neither the result is the empty string.
TEST(AuditPath, ResolvedWithoutMountManager) {
    struct Case {
        Json entry;
        std::string expected;
    };
    // Doubled slashes, "." parts and trailing slashes are dropped: "./a//b.xml" under "/mnt//x/."
    // becomes "/mnt/x/a/b.xml". A ".." is kept, so "../up.xml" under "/mnt/x" stays
    // "/mnt/x/../up.xml" and is not shortened to "/mnt/up.xml".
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

// Two Telegram sections are compared by value: member order and 5 against 5.0 make no difference,
// while list order does. A missing section equals an empty one but differs from one that says
// enabled: false.
TEST(ConfigChanges, AlerterRebuiltOnContentChangeOnlyAndIntervalChangeLogged) {
    struct Case {
        const char* name;
        Json old_config;
        Json new_config;
        bool rebuilt;
        const char* interval_line;  // nullptr: none
    };
    // Telegram is disabled in this base, so a rebuild ends in the "RELOADED & DISABLED" line and
    // still leaves an alerter object behind.
    const Json base = {
        {"alerting",
         {{"telegram", {{"enabled", false}, {"rate_limit_minutes", 5}, {"alert_levels", {"error", "warning"}}}}}}};
    Json reordered = {
        {"alerting",
         {{"telegram", {{"alert_levels", {"error", "warning"}}, {"rate_limit_minutes", 5.0}, {"enabled", false}}}}}};
    Json levels_reordered = base;
    levels_reordered["alerting"]["telegram"]["alert_levels"] = {"warning", "error"};
    // An interval of 10 is also the default. Going from the base, which has no processing section,
    // to this config is therefore no change, while going from 10 to 0.5 is one.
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
        // initialize() is not called, so the monitor has no alerter yet. One exists after
        // handle_config_changes only if that call built it, which is what the null check below
        // relies on.
        auto monitor = monitor_with(dir, c.new_config);
        LogCapture capture;
        MonitorTestPeer::handle_config_changes(*monitor, c.old_config, c.new_config);
        EXPECT_EQ(capture.contains("🔄 Telegram configuration changed, updating alerter...", "MA"), c.rebuilt);
        EXPECT_EQ(capture.contains("🔇 Telegram Alerter: RELOADED & DISABLED", "MA"), c.rebuilt);
        EXPECT_EQ(MonitorTestPeer::alerter(*monitor) != nullptr, c.rebuilt);
        // Checked in both directions: a case without an interval line must not log any interval
        // change, whatever its numbers.
        EXPECT_EQ(capture.contains("Processing interval changed", "MA"), c.interval_line != nullptr);
        if (c.interval_line) {
            EXPECT_TRUE(capture.contains(c.interval_line, "MA"));
        }
    }
}

// Tests on the shared PostgreSQL database. Each one builds its own monitor, as the config differs
// from test to test, and runs single steps of the cycle through MonitorTestPeer instead of
// starting the loop.
class MonitorDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override {
        // The monitor goes down before the database is reset under it. The pointer is null when a
        // test has already shut its monitor down inside a loop.
        if (monitor) monitor->shutdown();
        // A role setting is stored in the server and outlasts the session that made it. Undoing it
        // here, not at the end of the time zone test, also covers the case where that test stops
        // at a failed assertion.
        db.exec("ALTER ROLE CURRENT_USER RESET TimeZone");
        db.reset();
    }

    // With mounts and the automatic pattern update off, the monitor needs neither a mount nor a
    // download, and the pattern counts the tests expect come from the rows they insert themselves.
    Json config_with(Json sources) {
        Json config = testing::test_config();
        config["audit_sources"] = std::move(sources);
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        return config;
    }
    // One source "fas1" reading the file, with alerts to the bot's chat.
    Json alerted_source(const std::filesystem::path& file, const testing::BotApiStandIn& bot) {
        Json config = config_with({{{"name", "fas1"}, {"audit_file", file.string()}}});
        config["alerting"] = {{"telegram",
                               {{"enabled", true}, {"bot_token", "123:abc"}, {"chat_id", 7},
                                {"api_base_url", bot.base_url()}}}};
        return config;
    }

    TestDatabase db;
    TempDir dir;
    // Declared last, so it is destroyed first, while the directory and the database it works with
    // still exist.
    std::unique_ptr<VeyraMonitor> monitor;
};

// A manual pattern newer than the last load triggers one full reload, which then picks up patterns
// of every source, not just the manual ones.
TEST_F(MonitorDatabaseTest, ManualPatternReloadsTheCacheOnceAndTheFileNameCheckUsesIt) {
    monitor = monitor_with(dir, config_with(Json::array()));
    ASSERT_TRUE(monitor->initialize());
    LogCapture capture;
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_FALSE(capture.contains("Manual extension detected"));  // no manual pattern at all

    // Only the manual row is a reason to reload, but the reload reads both rows, hence 0 → 2
    // below.
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual'), ('*.crypt', 'remote')");
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_TRUE(capture.contains("🔄 Manual extension detected, reloading ransomware cache...", "MA"));
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 0 → 2 extensions", "MA"));
    EXPECT_EQ(monitor->is_ransomware_filename("(vol1);/share/q3.xlsx.locky"),
              std::make_pair(true, std::optional<std::string>("*.locky")));
    // Matching is case-sensitive: "Q3.XLSX.LOCKY" does not match "*.locky", and no pattern is
    // returned with the false.
    EXPECT_EQ(monitor->is_ransomware_filename("(vol1);/share/Q3.XLSX.LOCKY"),
              std::make_pair(false, std::optional<std::string>()));

    // Without clearing, the line of the first reload would still be in the capture and the check
    // below would fail.
    capture.clear();
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_FALSE(capture.contains("Manual extension detected"));  // the next cycles stay quiet

    // A second manual row after a quiet cycle has to be noticed as well, so the check cannot be
    // one that fires only once per process.
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.wncry', 'manual')");
    MonitorTestPeer::check_cache(*monitor);
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 2 → 3 extensions", "MA"));
}

// Each zone gets a fresh database and monitor. The sign in "Etc/GMT+12" is inverted by convention,
// so it means 12 hours behind UTC.
TEST_F(MonitorDatabaseTest, ManualPatternCheckComparesOnTheServersClockWhateverItsZone) {
    // The server's local time 14 hours ahead of the daemon's, then 12 hours behind: a comparison with
    // the daemon's clock would reload at every cycle, or miss a new pattern for half a day.
    for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12"}) {
        SCOPED_TRACE(zone);
        db.reset();
        // The role's setting applies to sessions opened later, so it has to be in place before
        // initialize() connects. The test's own session is already open and needs the SET TIME
        // ZONE below.
        db.exec(fmt::format("ALTER ROLE CURRENT_USER SET TimeZone = '{}'", zone));
        db.exec(fmt::format("SET TIME ZONE '{}'", zone));  // as patctl's own session would be
        monitor = monitor_with(dir, config_with(Json::array()));
        ASSERT_TRUE(monitor->initialize());
        LogCapture capture;
        // Counts the reload lines instead of asking whether there is one, so that a reload at
        // every cycle shows up as 2 where 1 is expected.
        const auto reloads = [&] {
            const auto messages = capture.messages("MA");
            return std::count_if(messages.begin(), messages.end(),
                                 [](const std::string& m) { return m.starts_with("🔄 Manual extension detected"); });
        };
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.a', 'manual')");
        // Two checks follow one insert: the first has to reload and the second has to stay quiet.
        // The same pair after '*.b' brings the total to 2, not 3 or 4.
        MonitorTestPeer::check_cache(*monitor);
        MonitorTestPeer::check_cache(*monitor);
        EXPECT_EQ(reloads(), 1);
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.b', 'manual')");
        MonitorTestPeer::check_cache(*monitor);
        MonitorTestPeer::check_cache(*monitor);
        EXPECT_EQ(reloads(), 2);
        EXPECT_TRUE(capture.contains("✅ Cache reloaded: 1 → 2 extensions", "MA"));
        // Shut down here because the next round resets the database. Dropping the pointer keeps
        // TearDown from shutting the same monitor down again.
        monitor->shutdown();
        monitor.reset();
    }
}

// Each of the two renames triggers two rules, the extension rule and the rename rule, which makes
// four findings and four alerts.
TEST_F(MonitorDatabaseTest, EachRenamedFileGetsItsOwnFindingAlert) {
    testing::BotApiStandIn bot("123:abc");
    std::string lines;
    for (int i = 0; i < 2; ++i) {
        audit_log::EventSpec rename;
        // Time, paths and handle all differ between the two events, so they are two separate
        // events and not one seen twice.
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
    // The extension rule reads this list from the config. The audit_extensions table stays empty,
    // so the alerts here come from findings and not from pattern matches.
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
    // Delivery runs on a worker thread, so the test polls. It stops at four alerts or more and
    // leaves the exact count to the assertion below, which otherwise would not be reached before
    // 30 seconds had passed.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        // bot.texts() gives all messages received so far, so keeping the list from the last round
        // would count the same message again.
        alerted.clear();
        for (const auto& text : bot.texts())
            if (text.find("RANSOMWARE DETECTED") != std::string::npos) alerted.push_back(text);
        if (alerted.size() >= 4u) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // Asked of the outbox as well as of the chat, so that a failure shows whether alerts were not
    // queued or were queued but not delivered.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE alert_type = 'threat_finding'"), "4");
    // Each finding names its own file (the extension rule its path, the rename rule its new name), so
    // none is held back as a repeat of another file's alert.
    ASSERT_EQ(alerted.size(), 4u);
    // The order is by event and, within an event, the extension rule before the rename rule. The
    // extension rule gives the path without its "(vol1);" prefix, which is what makes the two
    // alerts of one file differ.
    const char* files[] = {"/share/file0.docx.locky", "(vol1);/share/file0.docx.locky", "/share/file1.docx.locky",
                           "(vol1);/share/file1.docx.locky"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NE(alerted[i].find(std::string("📁 File: `") + files[i] + "`"), std::string::npos) << alerted[i];
    // The user comes from the event, while the host is the name of the configured source.
    EXPECT_NE(alerted[3].find("👤 User: `mallory`"), std::string::npos);
    EXPECT_NE(alerted[3].find("🖥️ Host: `fas1`"), std::string::npos);
}

// The lines of the loggers the cycle writes with, from INFO up, in the order written.
std::vector<std::string> cycle_lines(const LogCapture& capture) {
    // The loggers are kept in one list, not one list each, so that callers can tell whether a line
    // of one logger came before or after the database's commit line.
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if ((line.logger == "MA" || line.logger == "PS" || line.logger == "DB") && line.level >= LogLevel::Info)
            out.push_back(line.message);
    return out;
}

// Each case reads the file twice with the same monitor: first with a fault near its end, which
// must leave no trace, then without it. The second read also shows that nothing remembered from
// the failed one makes events be skipped.
TEST_F(MonitorDatabaseTest, ARolledBackReadLogsAndAlertsNothingAndTheWholeFileAlertsEachEventOnce) {
    // More than one group of new events, the ransomware ones early, so that alerts and detection lines
    // of the first groups would be out before the read fails further down.
    constexpr int kEvents = 600;
    // Twice the default cap of 100 lines, so exactly 100 findings per rule are logged one by one
    // and 100 are left for the closing count.
    constexpr int kRansomware = 200;
    const auto now = std::chrono::system_clock::now();
    std::string lines;
    for (int i = 0; i < kEvents; ++i) {
        audit_log::EventSpec event;
        event.time = now - 30min + std::chrono::milliseconds(i);
        event.object_name = "(vol1);/share/file" + std::to_string(i) + (i < kRansomware ? ".docx.locky" : ".docx");
        // Handles run from 1 to 600, so the handle equal to kEvents belongs to the last event
        // alone. The trigger below picks its row by that.
        event.handle = static_cast<std::uint64_t>(i + 1);
        lines += audit_log::event_xml(event);
    }
    // An event of the Windows form outranks every ONTAP event before it: those groups are voided.
    const std::string outranking =
        R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>4660</EventID>)"
        R"(<TimeCreated SystemTime="2024-05-01T12:00:00Z"/></System></Event>)"
        "\n";
    struct Case {
        const char* name;
        bool refuse_last_group;  // the store refuses the file's last event
        bool outranked;          // the file ends in an event of a better form
    };
    const Case cases[] = {
        {"the store refuses the last group", true, false},
        {"a better form further down voids the groups sent", false, true},
    };
    testing::BotApiStandIn bot("123:abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        // The pattern in the table and the extension in the config both match the same files. Each
        // ransomware event therefore yields a ransomware_detected alert and a threat_finding
        // alert, checked separately below.
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote')");
        if (c.refuse_last_group) {
            // Raising an exception inside the trigger aborts the statement that inserts handle
            // 600, after the rows before it have already been sent.
            db.exec(fmt::format(
                "CREATE OR REPLACE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.handle_id = '{}' THEN RAISE EXCEPTION 'refused %', NEW.handle_id; END IF; RETURN NEW; END $$",
                kEvents));
            db.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION "
                    "refuse_row()");
        }
        const auto file = dir.write("audit.xml", audit_log::document(c.outranked ? lines + outranking : lines));
        Json config = alerted_source(file, bot);
        config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
        monitor = monitor_with(dir, config);
        ASSERT_TRUE(monitor->initialize());
        {
            // This capture covers the failed read only. Its block ends before the second read,
            // whose detection lines are wanted.
            LogCapture capture;
            MonitorTestPeer::process_audit_sources(*monitor);
            EXPECT_FALSE(capture.contains("RANSOMWARE DETECTED"));
            EXPECT_FALSE(capture.contains("THREATS DETECTED"));
            EXPECT_FALSE(capture.contains("Sending Telegram alert"));
        }
        // Events, findings and queued alerts have to vanish together. An alert row left behind
        // would be delivered for an event the database does not hold.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), "0");

        // Made whole, the file is read again from its start: each event stored and alerted once.
        if (c.refuse_last_group) db.exec("DROP TRIGGER refuse_rows ON audit_events");
        if (c.outranked) dir.write("audit.xml", audit_log::document(lines));
        LogCapture capture;
        MonitorTestPeer::process_audit_sources(*monitor);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), std::to_string(kEvents));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), std::to_string(kRansomware));
        // Gives total and distinct ids in one string, "200/200" here. If the failed read had left
        // its alerts behind, the same ids would appear twice and the first number would be higher
        // than the second.
        EXPECT_EQ(
            db.scalar(
                "SELECT count(*) || '/' || count(DISTINCT fields::json->>'event_unique_id') FROM alert_outbox_alerts "
                "WHERE alert_type = 'ransomware_detected'"),
            fmt::format("{0}/{0}", kRansomware));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE alert_type = 'threat_finding'"),
                  std::to_string(kRansomware));
        // The detection lines come after the commit, up to the cap of 100, then one count.
        const auto written = cycle_lines(capture);
        // The commit line splits the log in two: no detection may stand before it, and the counts
        // below start from it.
        const auto committed = std::find(written.begin(), written.end(), fmt::format("💾 DB: +{} rows", kEvents));
        ASSERT_NE(committed, written.end());
        EXPECT_EQ(std::count_if(written.begin(), committed,
                                [](const std::string& m) { return m.find("RANSOMWARE DETECTED") != std::string::npos; }),
                  0);
        EXPECT_EQ(std::count_if(committed, written.end(),
                                [](const std::string& m) { return m.starts_with("🦠 RANSOMWARE DETECTED: *.locky - "); }),
                  100);
        // Pattern matches and rule findings are capped apart: each has 200 here, logs 100 and
        // reports the other 100 under its own rule name.
        EXPECT_NE(std::find(committed, written.end(),
                            "⚠️ fas1: 100 more findings of rule ransomware_pattern not logged one by one"),
                  written.end());
        EXPECT_NE(std::find(committed, written.end(),
                            "⚠️ fas1: 100 more findings of rule suspicious_file_extension not logged one by one"),
                  written.end());
        monitor->shutdown();
        monitor.reset();
    }
}

// Runs the same twelve events once with a cap of 3 and once with 0, which means no cap. Only the
// log may differ: events, findings and queued alerts are the same in both runs.
TEST_F(MonitorDatabaseTest, FindingLinesStopAtTheCapWithOneCountPerRuleAndEveryRowIsStored) {
    // plan0, locky0, plan1 .. plan9, locky1: ten findings of the name rule, two of the extension rule.
    const auto now = std::chrono::system_clock::now();
    // The first .locky file comes early and the second last, so that with a cap of 3 one falls
    // inside the cap and the other outside it.
    std::vector<std::string> names = {"plan0.docx", "x0.locky"};
    for (int i = 1; i < 10; ++i) names.push_back("plan" + std::to_string(i) + ".docx");
    names.emplace_back("x1.locky");
    std::string lines;
    for (std::size_t i = 0; i < names.size(); ++i) {
        audit_log::EventSpec event;
        event.time = now - 10min + std::chrono::seconds(i);
        event.object_name = "(vol1);/share/" + names[i];
        event.handle = i + 1;
        lines += audit_log::event_xml(event);
    }
    const auto file = dir.write("audit.xml", audit_log::document(lines));
    const std::string plan = "   ⚠️  SUSPICIOUS_ACTIVITY: Suspicious filename pattern detected: plan";
    // A ransomware finding brings three lines, its own and two about its alert, yet counts as one
    // against the cap. The plan findings raise no alert and have one line each.
    const std::vector<std::string> locky = {"   ⚠️  RANSOMWARE: File with suspicious extension: .locky",
                                            "📱 Sending Telegram alert for ransomware: File with suspicious extension: .locky",
                                            "✅ Telegram ransomware alert sent successfully"};
    struct Case {
        int max_finding_lines;
        std::vector<std::string> finding_lines;  // after the commit
    };
    // With a cap of 3 the findings of plan0, x0.locky and plan1 are logged. That leaves 10 - 2 = 8
    // of the name rule and 2 - 1 = 1 of the extension rule for the counts, listed in the order the
    // rules first appeared.
    std::vector<std::string> capped = {"🚨 fas1: 12 THREATS DETECTED!", plan};
    capped.insert(capped.end(), locky.begin(), locky.end());
    capped.push_back(plan);
    capped.emplace_back("⚠️ fas1: 8 more findings of rule suspicious_filename_pattern not logged one by one");
    capped.emplace_back("⚠️ fas1: 1 more findings of rule suspicious_file_extension not logged one by one");
    // Without a cap all twelve findings are logged in file order, and no closing counts follow.
    std::vector<std::string> every = {"🚨 fas1: 12 THREATS DETECTED!", plan};
    every.insert(every.end(), locky.begin(), locky.end());
    for (int i = 1; i < 10; ++i) every.push_back(plan);
    every.insert(every.end(), locky.begin(), locky.end());
    const Case cases[] = {{3, capped}, {0, every}};

    testing::BotApiStandIn bot("123:abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_finding_lines);
        db.reset();
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote')");
        Json config = alerted_source(file, bot);
        config["processing"] = {{"max_finding_lines", c.max_finding_lines}};
        config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}, {"suspicious_patterns", {"plan"}}};
        monitor = monitor_with(dir, config);
        ASSERT_TRUE(monitor->initialize());
        LogCapture capture;
        MonitorTestPeer::process_audit_sources(*monitor);

        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "12");
        // Puts both rules and their counts into one string, so an unexpected third rule would fail
        // the comparison too.
        EXPECT_EQ(db.scalar("SELECT string_agg(detection_rule || ' ' || n, ', ' ORDER BY detection_rule) FROM "
                            "(SELECT detection_rule, count(*) AS n FROM threat_detections GROUP BY 1) t"),
                  "suspicious_file_extension 2, suspicious_filename_pattern 10");
        // The count is 4 under the cap as well: the alert for x1.locky is queued although its
        // lines are left out of the log.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), "4");  // two events, two findings
        EXPECT_EQ(monitor->stats().threats_detected, 12);

        const auto written = cycle_lines(capture);
        const auto counted = std::find(written.begin(), written.end(), "📄 fas1: 12 new events, 12 threats");
        const auto committed = std::find(written.begin(), written.end(), "💾 DB: +12 rows");
        // If the counting line is missing, the iterator is end() and cannot be less than the
        // other, so this also proves that the line exists.
        ASSERT_LT(counted, committed);
        ASSERT_NE(committed, written.end());
        // The pattern matches are logged ahead of the findings and do not use up the cap: with a
        // cap of 3, these two lines and three findings all appear.
        const std::vector<std::string> detections = {"🦠 RANSOMWARE DETECTED: *.locky - (vol1);/share/x0.locky",
                                                     "🦠 RANSOMWARE DETECTED: *.locky - (vol1);/share/x1.locky"};
        std::vector<std::string> expected = detections;
        expected.insert(expected.end(), c.finding_lines.begin(), c.finding_lines.end());
        expected.emplace_back("✅ All audit sources processed");
        // Compares everything after the commit line at once, so an extra, missing or misplaced
        // line fails.
        EXPECT_EQ(std::vector<std::string>(committed + 1, written.end()), expected);
        monitor->shutdown();
        monitor.reset();
    }
}

// initialize() alone does not start the loop, so running is false, the counter is 0 and the last
// processing time is null, not some zero date.
TEST_F(MonitorDatabaseTest, StatusCarriesCountersHealthAndSources) {
    monitor = monitor_with(dir, config_with({{{"name", "a"}}, {{"name", "b"}, {"enabled", false}}}));
    ASSERT_TRUE(monitor->initialize());
    const Json status = monitor->get_status();
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["stats"]["events_processed"], 0);
    EXPECT_TRUE(status["stats"]["last_processing_time"].is_null());
    EXPECT_EQ(status["database_health"]["status"], "healthy");
    // The disabled source "b" is counted too: this is the number of configured sources, not of
    // those being read.
    EXPECT_EQ(status["config_sources"], 2);
    EXPECT_GE(status["uptime_seconds"].get<double>(), 0.0);
}

}  // namespace
}  // namespace veyra
