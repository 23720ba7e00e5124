// A source's stored read position against real files and the real store: each case writes, appends,
// cuts, rotates or replaces the audit file between cycles and checks which events end up stored (in
// the order stored, each once), the reader's line of every read, the lines that explain what happened
// and the warning alerts sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/base/logging.h"
#include "core/store/database.h"
#include "daemon/monitor.h"
#include "daemon/monitor_test_peer.h"
#include "programs/audit_log_writer.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::TestDatabase;

class ReadPositionTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (monitor) monitor->shutdown();
    }

    // One event whose handle names it in the stored rows; `seconds` from a base half an hour ago.
    std::string event(int handle, std::int64_t seconds = 0, const std::string& name = "") const {
        audit_log::EventSpec written;
        written.time = base + std::chrono::seconds(seconds);
        written.handle = static_cast<std::uint64_t>(handle);
        // Appended, not concatenated: GCC 12 warns falsely on the latter.
        written.object_name = "(vol1);/share/";
        if (name.empty())
            written.object_name.append("f").append(std::to_string(handle)).append(".docx");
        else
            written.object_name.append(name);
        return audit_log::event_xml(written);
    }

    void write(const std::filesystem::path& path, const std::string& events) const {
        audit_log::write_atomically(path, audit_log::document(events));
    }
    // In place, as the storage system appends: the root's end tag moves behind the new events.
    void append(const std::string& events, const std::string& tail = std::string(audit_log::kTail)) const {
        const auto size = std::filesystem::file_size(file);
        const std::string end(audit_log::kTail);
        if (read_tail(end.size()) == end) std::filesystem::resize_file(file, size - end.size());
        std::ofstream(file, std::ios::binary | std::ios::app) << events << tail;
    }
    std::string read_tail(std::size_t n) const {
        const std::string all = testing::read_file(file);
        return all.size() < n ? all : all.substr(all.size() - n);
    }
    // As a database made before positions were kept: the next read starts from the beginning.
    void forget_position() { db.exec("DELETE FROM audit_read_positions"); }

    void start() {
        Json config = testing::test_config();
        config["processing"] = {{"log_level", "INFO"}};
        config["audit_sources"] = {{{"name", "fas1"}, {"audit_file", file.string()}}};
        config["mount_management"] = {{"enabled", false}};
        config["ransomware_auto_update"] = {{"enabled", false}};
        config["alerting"] = {{"telegram",
                               {{"enabled", true}, {"bot_token", "123:abc"}, {"chat_id", 7},
                                {"api_base_url", bot->base_url()}}}};
        if (monitor) monitor->shutdown();
        monitor = std::make_unique<VeyraMonitor>(dir.write("config/config.json", config.dump()));
        if (!monitor->initialize()) throw std::runtime_error("the monitor did not start");
        MonitorTestPeer::load_patterns(*monitor);
    }

    TestDatabase db;
    TempDir dir;
    std::filesystem::path file = dir / "audit.xml";
    std::chrono::system_clock::time_point base = std::chrono::system_clock::now() - 30min;
    std::optional<testing::BotApiStandIn> bot;
    std::unique_ptr<VeyraMonitor> monitor;
};

TEST_F(ReadPositionTest, NoEventLostOrStoredTwice) {
    const std::string head(audit_log::kHead);
    const auto offset_of = [&](std::initializer_list<std::string> before) {
        std::size_t offset = head.size();
        for (const auto& e : before) offset += e.size();
        return std::to_string(offset);
    };
    const std::string gone =
        "MA WARNING ⚠️ fas1: audit.xml was replaced and the previous file is gone; events written to it after the "
        "last read could not be read";
    struct Case {
        const char* name;
        std::vector<std::function<void()>> steps;  // each followed by one cycle
        std::string stored;                        // handles in the order stored
        std::vector<std::string> reads;            // every "📄" line of the reader, in order
        std::vector<std::string> logged = {};      // lines that begin so
        int warning_alerts = 0;
    };
    const std::string cut = event(2);
    const Case cases[] = {
        {"an event of the newest stored time written in a later cycle",
         {[&] { write(file, event(1)); },
          [&] {
              append(event(2));
              forget_position();
          }},
         "1,2",
         {"📄 audit.xml: 1 new | 0 skipped", "📄 audit.xml: 1 new | 1 skipped"}},
        {"an earlier-stamped event appended later",
         {[&] { write(file, event(1) + event(2, 10)); }, [&] { append(event(3, 5)); }},
         "1,2,3",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 1 new | 0 skipped"}},
        {"a future-stamped event followed by ordinary ones",
         {[&] { write(file, event(1) + event(2, 86400)); },
          [&] {
              append(event(3, 20));
              forget_position();
          }},
         "1,2,3",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 2 new | 1 skipped"}},
        {"appended events read by tail, then nothing new",
         {[&] { write(file, event(1) + event(2)); }, [&] { append(event(3) + event(4)); }, [] {}},
         "1,2,3,4",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 0 new | 0 skipped"}},
        {"a file cut inside an event, then completed",
         {[&] {
              std::ofstream(file, std::ios::binary) << audit_log::kHead << event(1) << cut.substr(0, cut.size() / 2);
          },
          [&] { append("", cut.substr(cut.size() / 2) + event(3) + std::string(audit_log::kTail)); }},
         "1,2,3",
         {"📄 audit.xml: 1 new | 0 skipped", "📄 audit.xml: 2 new | 0 skipped"}},
        {"rotated by rename just after events were appended",
         {[&] { write(file, event(1) + event(2)); },
          [&] {
              append(event(3));
              std::filesystem::rename(file, dir / "audit_rotated.xml");
              write(file, event(4));
          }},
         "1,2,3,4",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit_rotated.xml: 1 new | 0 skipped",
          "📄 audit.xml: 1 new | 0 skipped"},
         {"MA INFO 🔁 fas1: audit.xml was rotated to audit_rotated.xml: 1 events read from its end"}},
        {"rotated and the old file deleted",
         {[&] { write(file, event(1) + event(2)); },
          [&] {
              append(event(3));
              std::filesystem::remove(file);
              write(file, event(4));
          }},
         "1,2,4",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 1 new | 0 skipped"},
         {gone},
         1},
        {"replaced by different content of the same size",
         {[&] { write(file, event(1) + event(2)); },
          [&] {
              const auto size = std::filesystem::file_size(file);
              write(file, event(3, 20) + event(4, 21));
              ASSERT_EQ(std::filesystem::file_size(file), size);
          }},
         "1,2,3,4",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 2 new | 0 skipped"},
         {gone},
         1},
        {"an invalid UTF-8 byte in one event's name among many",
         {[&] { write(file, event(1) + event(2) + event(3, 0, "bad\xff.docx") + event(4) + event(5)); },
          [&] { append(event(6)); }},
         "1,2,4,5,6",
         {"📄 audit.xml: 4 new | 0 skipped", "📄 audit.xml: 1 new | 0 skipped"},
         {"PS WARNING ⚠️ audit.xml: skipped a malformed event at byte " + offset_of({event(1), event(2)}) + ": "},
         1},
        {"raw control characters in two events' names",
         {[&] {
             write(file, event(1) + event(2, 0, "a\x01.docx") + event(3) + event(4, 0, "b\x1f.docx") + event(5));
         }},
         "1,3,5",
         {"📄 audit.xml: 3 new | 0 skipped"},
         {"PS WARNING ⚠️ audit.xml: skipped a malformed event at byte " + offset_of({event(1)}) + ": "},
         1},
        {"a restart with a stored position",
         {[&] { write(file, event(1) + event(2)); },
          [&] {
              start();
              append(event(3));
          }},
         "1,2,3",
         {"📄 audit.xml: 2 new | 0 skipped", "📄 audit.xml: 1 new | 0 skipped"}},
        {"the newest-time query failing once",
         {[&] {
              // Stored long ago: the events, two hours old, are newer, while "now less an hour" is not.
              db.exec("INSERT INTO audit_events (unique_id, time_created, source_system) "
                      "VALUES ('seed', now() - interval '3 hours', 'fas1')");
              write(file, event(1, -7200) + event(2, -7100));
              db.exec("ALTER TABLE audit_events RENAME COLUMN time_created TO time_hidden");
          },
          [&] { db.exec("ALTER TABLE audit_events RENAME COLUMN time_hidden TO time_created"); }},
         "1,2",
         {"📄 audit.xml: 2 new | 0 skipped"},
         {"DB ERROR Error getting last event time: ", "MA ERROR ❌ Failed to process source fas1: "}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        bot.emplace("123:abc");
        start();
        std::vector<std::string> lines;
        {
            LogCapture capture;
            for (const auto& step : c.steps) {
                step();
                MonitorTestPeer::process_audit_sources(*monitor);
            }
            for (const auto& line : capture.lines())
                lines.push_back(line.logger + " " + std::string(level_name(line.level)) + " " + line.message);
        }
        EXPECT_EQ(db.scalar("SELECT coalesce(string_agg(handle_id, ',' ORDER BY id), '') FROM audit_events"),
                  c.stored);
        std::vector<std::string> reads;
        for (const auto& line : lines)
            if (line.starts_with("PS INFO 📄 ")) reads.push_back(line.substr(std::string("PS INFO ").size()));
        EXPECT_EQ(reads, c.reads);
        for (const auto& expected : c.logged)
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(expected); }))
                << expected;
        // The first malformed event of a file is named, the others counted on its line.
        const auto malformed = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.starts_with("PS ") && l.find("skipped a malformed event") != std::string::npos;
        });
        EXPECT_LE(malformed, 1);
        if (std::string(c.name).starts_with("raw control")) {
            for (const auto& l : lines) {
                if (l.starts_with("PS ") && l.find("skipped a malformed event") != std::string::npos) {
                    EXPECT_TRUE(l.ends_with(" (1 more malformed events skipped)")) << l;
                }
            }
        }
        for (const auto& l : lines) EXPECT_EQ(l.find("Failed to parse audit file"), std::string::npos) << l;
        // Alerts go out from the delivery worker, after the cycle: their number is read once they
        // have had the time to arrive, and again after the worker has stopped.
        const auto warnings = [&] {
            const auto texts = bot->texts();
            return std::count_if(texts.begin(), texts.end(),
                                 [](const auto& t) { return t.find("⚠️ Warning") != std::string::npos; });
        };
        if (c.warning_alerts > 0) testing::eventually([&] { return warnings() >= c.warning_alerts; });
        monitor->shutdown();
        EXPECT_EQ(warnings(), c.warning_alerts);
        monitor.reset();
    }
}

}  // namespace
}  // namespace veyra
