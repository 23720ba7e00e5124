// A source whose audit file did not change since a read that found nothing new is not parsed again:
// each change between two cycles against the outcome, and the logs and rows against those of a
// daemon that parses (a fresh monitor, whose first read is always whole).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core/analysis/audit_processor.h"
#include "core/base/monotonic_clock.h"
#include "core/store/database.h"
#include "daemon/monitor.h"
#include "daemon/monitor_test_peer.h"
#include "programs/audit_log_writer.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::TestDatabase;

std::string event_line(int i, const std::string& file_name) {
    audit_log::EventSpec event;
    event.time = std::chrono::system_clock::now() - 30min + std::chrono::seconds(i);
    event.user = "user" + std::to_string(i % 2);
    event.object_name = "(vol1);/share/" + file_name;
    event.handle = static_cast<std::uint64_t>(i + 1);
    return audit_log::event_xml(event);
}

timespec modified_time(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat " + path.string());
    return status.st_mtim;
}

void set_modified_time(const std::filesystem::path& path, timespec modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

using Lines = std::vector<std::string>;

// Each line as logger, level and message; the time an alert names is left out, as two cycles a second
// apart name different ones.
Lines logged(const LogCapture& capture) {
    static const std::regex alert_time("'timestamp': '[^']*'");
    Lines out;
    for (const auto& line : capture.lines())
        out.push_back(line.logger + " " + std::string(level_name(line.level)) + " " +
                      std::regex_replace(line.message, alert_time, "'timestamp': ''"));
    return out;
}

class UnchangedFileTest : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override {
        for (auto* monitor : {&daemon, &parser})
            if (*monitor) (*monitor)->shutdown();
        db.reset();
    }

    Json config(const std::string& log_level) const {
        Json config = testing::test_config();
        config["processing"] = {{"log_level", log_level}};
        config["audit_sources"] = {{{"name", "fas1"}, {"audit_file", file.string()}}};
        config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        return config;
    }

    std::unique_ptr<VeyraMonitor> start(const std::string& log_level) {
        auto monitor = std::make_unique<VeyraMonitor>(dir.write("config/config.json", config(log_level).dump()));
        if (!monitor->initialize()) throw std::runtime_error("the monitor did not start");
        MonitorTestPeer::load_patterns(*monitor);
        return monitor;
    }

    void cycle(VeyraMonitor& monitor) { MonitorTestPeer::process_audit_sources(monitor); }

    // The rows as they would be compared between two stores: everything but ids and insert times.
    std::string rows() {
        return db.scalar(
                   "SELECT count(*) || ' ' || coalesce(md5(string_agg(concat_ws('|', unique_id, time_created, result, "
                   "file_path, ransomware_pattern, raw_event_data::text), E'\\n' ORDER BY unique_id)), '') "
                   "FROM audit_events") +
               " / " +
               db.scalar(
                   "SELECT count(*) || ' ' || coalesce(md5(string_agg(concat_ws('|', threat_type, detection_reason, "
                   "affected_files::text, source_system), E'\\n' ORDER BY detection_reason)), '') "
                   "FROM threat_detections");
    }
    std::int64_t event_rows() { return std::stoll(db.scalar("SELECT count(*) FROM audit_events")); }

    TestDatabase db;
    TempDir dir;
    std::filesystem::path file = dir / "audit.xml";
    std::unique_ptr<VeyraMonitor> daemon;
    std::unique_ptr<VeyraMonitor> parser;
    std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
};

TEST_F(UnchangedFileTest, ParsedUnlessFileAndNewestStoredTimeAreAsAfterAReadThatFoundNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool parsed;
        std::int64_t new_rows;
        std::string log_level = "INFO";
    };
    const std::string three = event_line(0, "a.docx") + event_line(1, "b.docx") + event_line(2, "c.docx");
    const Case cases[] = {
        {"nothing changed", [] {}, false, 0},
        {"one event appended in place",
         [this] {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) - audit_log::kTail.size());
             std::ofstream(file, std::ios::binary | std::ios::app) << event_line(3, "d.docx.locky") << audit_log::kTail;
         },
         true, 1},
        {"replaced by a copy of the same size and modification time",
         [this] {
             const auto copy = dir / "copy.xml";
             std::filesystem::copy_file(file, copy);
             set_modified_time(copy, modified_time(file));
             std::filesystem::rename(copy, file);
         },
         true, 0},
        {"modification time touched",
         [this] {
             timespec modified = modified_time(file);
             modified.tv_sec += 1;
             set_modified_time(file, modified);
         },
         true, 0},
        {"newest stored event deleted by another writer",
         [this] {
             db.exec("DELETE FROM audit_events WHERE time_created = (SELECT max(time_created) FROM audit_events)");
         },
         true, 1},
        {"nine minutes and 59 seconds since the last whole read", [this] { clock->advance(9min + 59s); }, false, 0},
        {"ten minutes since the last whole read", [this] { clock->advance(10min); }, true, 0},
        {"daemon restarted",
         [this] {
             daemon->shutdown();
             daemon = start("INFO");
         },
         true, 0},
        // The reader's lines for each event cannot be repeated from memory.
        {"reader logging each event", [] {}, true, 0, "DEBUG"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        // The pattern table stays empty: a read that finds nothing new must not load the cache either,
        // or the skipped cycle's log would differ from a parsed one.
        std::filesystem::remove(file);
        audit_log::write_atomically(file, audit_log::document(three));
        daemon = start(c.log_level);
        MonitorTestPeer::use_clock(*daemon, clock);
        cycle(*daemon);  // stores the three events
        cycle(*daemon);  // finds nothing new: remembered
        ASSERT_EQ(event_rows(), 3);
        ASSERT_EQ(MonitorTestPeer::reads_skipped(*daemon), 0);

        c.change();
        db.exec("DROP TABLE IF EXISTS kept_events, kept_threats");
        db.exec("CREATE TEMP TABLE kept_events AS SELECT * FROM audit_events");
        db.exec("CREATE TEMP TABLE kept_threats AS SELECT * FROM threat_detections");
        const std::int64_t rows_before = event_rows();
        const std::int64_t skipped_before = MonitorTestPeer::reads_skipped(*daemon);
        Lines daemon_lines;
        {
            LogCapture capture;
            cycle(*daemon);
            daemon_lines = logged(capture);
        }
        EXPECT_EQ(MonitorTestPeer::reads_skipped(*daemon) == skipped_before, c.parsed);
        EXPECT_EQ(event_rows() - rows_before, c.new_rows);
        const std::string daemon_rows = rows();

        // The same cycle from the same rows by a daemon that has read nothing yet.
        db.exec("TRUNCATE audit_events, threat_detections");
        db.exec("INSERT INTO audit_events SELECT * FROM kept_events");
        db.exec("INSERT INTO threat_detections SELECT * FROM kept_threats");
        // The second daemon reads the same source: the first lets it go, as if it had stopped.
        MonitorTestPeer::release_source_claims(*daemon);
        parser = start(c.log_level);
        Lines parser_lines;
        {
            LogCapture capture;
            cycle(*parser);
            parser_lines = logged(capture);
        }
        MonitorTestPeer::release_source_claims(*parser);
        EXPECT_EQ(MonitorTestPeer::reads_skipped(*parser), 0);
        EXPECT_EQ(daemon_lines, parser_lines);
        EXPECT_EQ(daemon_rows, rows());
        if (!c.parsed) {
            const Lines expected_read = {"PS INFO 📄 audit.xml: 0 new | 3 skipped"};
            Lines read_lines;
            for (const auto& line : daemon_lines)
                if (line.starts_with("PS ")) read_lines.push_back(line);
            EXPECT_EQ(read_lines, expected_read);
        }
        daemon->shutdown();
        parser->shutdown();
        daemon.reset();
        parser.reset();
    }
}

}  // namespace
}  // namespace veyra
