// Two veyrad processes on one database: one pattern updater between them, and a source configured in
// both read by one only, taken over by the other when the first stops or is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "daemon/veyrad_process.h"
#include "programs/audit_log_writer.h"
#include "support/pattern_list_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestDatabase;
using testing::VeyradProcess;

constexpr const char* kCycleEnd = "✅ All audit sources processed";
constexpr const char* kClaimedElsewhere = "❌ Source shared is read by another veyrad: skipping it until it is free";
constexpr const char* kUpdaterElsewhere = "⏸️ Pattern updater runs in another veyrad";
constexpr const char* kUpdateCheck = "🔄 Starting ransomware extensions update check...";

// `count` events a millisecond apart, the newest a minute ago, with handles from first_handle on.
std::string events(int count, std::uint64_t first_handle) {
    std::string lines;
    const auto newest = std::chrono::system_clock::now() - 1min;
    for (int i = 0; i < count; ++i) {
        audit_log::EventSpec event;
        event.time = newest - std::chrono::milliseconds(count - 1 - i);
        event.object_name = "(vol1);/share/doc" + std::to_string(first_handle + i) + ".txt";
        event.handle = first_handle + static_cast<std::uint64_t>(i);
        lines += audit_log::event_xml(event);
    }
    return lines;
}

// Polls the statement's one value until it is `expected` or the deadline passes; the last value seen.
std::string scalar_within(TestDatabase& db, const std::string& sql, const std::string& expected,
                          std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string value = db.scalar(sql);
    while (value != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        value = db.scalar(sql);
    }
    return value;
}

class SharedDatabase : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override { db.reset(); }

    Json config(const std::filesystem::path& file) const {
        Json config = testing::test_config();
        config["processing"] = {{"schedule_interval_seconds", 0.2}};
        config["audit_sources"] = {{{"name", "shared"}, {"audit_file", file.string()}}};
        config["mount_management"] = {{"enabled", false}};
        // A check every 0.6 seconds, so the second daemon asks for the updater's claim many times.
        config["ransomware_auto_update"] = {
            {"enabled", true}, {"check_interval_minutes", 0.01}, {"urls", {lists.url("/list.txt")}}};
        return config;
    }

    TestDatabase db;
    testing::PatternListStandIn lists;
};

TEST_F(SharedDatabase, OneUpdaterAndOneReaderOfASourceTakenOverWhenTheFirstDaemonEnds) {
    lists.serve("/list.txt", "# list\n# version 1\n# updated today\n# -----\nxq7\n");
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        db.reset();
        TempDir dir;
        TempDir first_dir;
        TempDir second_dir;
        const auto file = dir / "audit.xml";
        const std::string stored = events(20, 1);
        audit_log::write_atomically(file, audit_log::document(stored));

        VeyradProcess first(first_dir);
        first.write_config(config(file));
        first.start();
        ASSERT_TRUE(first.wait_for("📄 shared: 20 new events"));
        ASSERT_TRUE(first.wait_for(kUpdateCheck));

        VeyradProcess second(second_dir);
        second.write_config(config(file));
        second.start();
        ASSERT_TRUE(second.wait_for(kClaimedElsewhere));
        ASSERT_TRUE(second.wait_for(kUpdaterElsewhere));
        // Many cycles and updater checks later, each refusal was said once and nothing was read twice.
        ASSERT_TRUE(second.wait_for(kCycleEnd, 60s, 12));
        EXPECT_EQ(second.count(kClaimedElsewhere), 1u);
        EXPECT_EQ(second.count(kUpdaterElsewhere), 1u);
        EXPECT_EQ(second.count(kUpdateCheck), 0u);
        EXPECT_EQ(second.count("📄 shared:"), 0u);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE source_system = 'shared'"), "20");

        // Once the first has ended, the second reads what is written next at its next cycle.
        first.send(signal);
        if (signal == SIGKILL)
            ASSERT_EQ(first.wait_killed(), SIGKILL);
        else
            ASSERT_EQ(first.wait_exit(), 0);
        const std::size_t cycles_at_end = second.count(kCycleEnd);
        audit_log::write_atomically(file, audit_log::document(stored + events(5, 100)));
        ASSERT_TRUE(second.wait_for("📄 shared: 5 new events"));
        EXPECT_LE(count_before(second, kCycleEnd, "📄 shared: 5 new events"), cycles_at_end + 1);
        // The read's line comes just before its commit.
        EXPECT_EQ(scalar_within(db, "SELECT count(*) FROM audit_events WHERE source_system = 'shared'", "25"), "25");
        EXPECT_TRUE(second.wait_for(kUpdateCheck)) << "the updater moves over too";

        second.send(SIGTERM);
        ASSERT_EQ(second.wait_exit(), 0);
        EXPECT_EQ(second.count(kClaimedElsewhere), 1u);
        EXPECT_EQ(second.count(kUpdaterElsewhere), 1u);
    }
}

}  // namespace
}  // namespace veyra
