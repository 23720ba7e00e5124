// veyrad as a real process against the throwaway database and loopback stand-ins for Telegram:
// timing of the loop, signals, the tenth-cycle reload, closed output and the exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/base/time_text.h"
#include "daemon/veyrad_process.h"
#include "programs/audit_log_writer.h"
#include "support/evtx_writer.h"
#include "support/pattern_list_stand_in.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::BotApiStandIn;
using testing::LoopbackServer;
using testing::TempDir;
using testing::TestDatabase;
using testing::VeyradProcess;

// Runs the daemon as a child process and judges it by its log lines, its exit status, the rows it
// leaves in the database and the messages a loopback bot receives. A typical test writes an audit
// file and a configuration, starts the process and waits for a log line that tells how far it has
// got. It then changes a file, the configuration or the database, or sends a signal, and does its
// final checks once the process has exited. The database is shared between tests and is reset
// before and after each one, while files live in temporary directories. Time limits are mostly
// checked on the stamps of the log lines, with some slack for a slow machine.
constexpr const char* kToken = "123:abc";

// Switches mounts and pattern updates off, so that a test turns on just the part it is about. The
// interval is in seconds and may be a fraction. Each section is assigned whole, so nothing that
// test_config() put under these keys survives; a test that adds a key to "processing" later must
// index into it, or it loses the interval.
Json daemon_config(double interval, Json sources) {
    Json config = testing::test_config();
    config["processing"] = {{"schedule_interval_seconds", interval}};
    config["audit_sources"] = std::move(sources);
    config["mount_management"] = {{"enabled", false}};
    config["ransomware_auto_update"] = {{"enabled", false}};
    return config;
}

// Returns the value for the "alerting" key, with the bot's base URL pointed at the loopback
// server. All three levels are listed so that warnings reach the bot as well as findings, and the
// hourly limit is far above the handful of messages a test expects.
Json telegram(const std::string& base_url) {
    return {{"telegram",
             {{"enabled", true},
              {"bot_token", kToken},
              {"chat_id", 42},
              {"api_base_url", base_url},
              {"alert_levels", {"error", "warning", "ransomware"}},
              {"max_alerts_per_hour", 100}}}};
}

// `count` ordinary events a second apart, the newest a minute ago, after `first_handle`.
std::string ordinary_events(int count, std::uint64_t first_handle = 1,
                            std::chrono::system_clock::time_point newest = std::chrono::system_clock::now() - 1min) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        audit_log::EventSpec event;
        // The oldest event comes first and the last one carries `newest` itself: with a count of
        // 5, event 0 is stamped 4 ms before it and event 4 exactly on it.
        event.time = newest - std::chrono::milliseconds(count - 1 - i);
        // The users rotate through user0, user1 and user2, while the path and the handle differ
        // for each event of a call.
        event.user = "user" + std::to_string(i % 3);
        event.object_name = "(vol1);/share/doc" + std::to_string(i) + ".txt";
        // A caller that joins two batches passes a second starting handle well clear of the first,
        // such as 1 to 999 and then 5000 and 5001.
        event.handle = first_handle + static_cast<std::uint64_t>(i);
        lines += audit_log::event_xml(event);
    }
    return lines;
}

// Finds the stamp of the nth line that contains the needle, counting from 1. A line counts once
// however often the needle is in it, and the result is empty when fewer lines match, so callers
// assert on the optional before they read it.
std::optional<long> millis_of_line(const VeyradProcess& daemon, std::string_view needle, std::size_t occurrence = 1) {
    std::size_t seen = 0;
    for (const auto& line : daemon.lines())
        if (line.find(needle) != std::string::npos && ++seen == occurrence) return testing::line_millis(line);
    return std::nullopt;
}

// Runs the daemon over the sources, with the .locky extension rule and alerts to the bot, through its
// first cycle, and ends it with SIGTERM during the pause.
void run_first_cycle_with_locky_rule(VeyradProcess& daemon, const BotApiStandIn& bot, Json sources) {
    // Three seconds leave room to see the alert arrive and still send the signal inside the pause.
    // The fatal assertions below only return from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    Json config = daemon_config(3, std::move(sources));
    config["threat_detection"] = {{"enable_ransomware_detection", true}, {"file_extension_monitoring", {"locky"}}};
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
    // The delivery worker sends after the commit; a busy machine may need more than the pause.
    testing::eventually([&] {
        // Takes the messages afresh on each poll. The outcome of the wait is not checked here; the
        // calling test looks for the alert itself after the exit.
        const auto texts = bot.texts();
        return std::any_of(texts.begin(), texts.end(),
                           [](const auto& text) { return text.find("RANSOMWARE DETECTED") != std::string::npos; });
    });
    daemon.send(SIGTERM);
    // An orderly stop by signal is a success, so the status is 0. Once the exit has been waited
    // for, log, database and messages no longer change under the caller's checks.
    ASSERT_EQ(daemon.wait_exit(), 0);
}

class VeyradTest : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override {
        // One test adds this constraint and drops it halfway. If it fails before that, the
        // constraint would stay in the schema and refuse findings in later tests, so it is removed
        // here, where IF EXISTS makes it harmless for the others.
        db.exec("ALTER TABLE threat_detections DROP CONSTRAINT IF EXISTS veyra_test_refused");
        db.reset();
    }

    // GoogleTest builds a new fixture object for each test, so these members are not carried from
    // one test to the next; what persists is the content of the database itself.
    TestDatabase db;
    TempDir dir;
};

TEST_F(VeyradTest, StoresAndAlertsThenASigtermDuringThePauseLetsThePauseEnd) {
    // The table row and the configured extension play different parts: the updater test further
    // down has a pattern that marks an event as RANSOMWARE and yet yields 0 threats.
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual')");
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    std::string lines = ordinary_events(5);
    audit_log::EventSpec rename;
    rename.time = std::chrono::system_clock::now() - 30s;
    // Event 9999 is the rename record used throughout these tests; it carries an old and a new
    // path in place of a single object name.
    rename.event_id = "9999";
    rename.user = "mallory";
    rename.old_path = "(vol1);/share/q3.xlsx";
    rename.new_path = "(vol1);/share/q3.xlsx.locky";
    // Lies outside the handles 1 to 5 that the ordinary events use.
    rename.handle = 99;
    lines += audit_log::event_xml(rename);
    audit_log::write_atomically(daemon.work() / "audit.xml", audit_log::document(lines));

    ASSERT_NO_FATAL_FAILURE(
        run_first_cycle_with_locky_rule(daemon, bot, {{{"name", "fas1"}, {"audit_file", "audit.xml"}}}));

    // Five ordinary events and one rename make 6. The single rename is expected to raise two
    // findings, in step with the later test where two renames raise four.
    EXPECT_EQ(daemon.count("📄 fas1: 6 new events, 2 threats"), 1u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE source_system = 'fas1'"), "6");
    EXPECT_EQ(db.scalar("SELECT string_agg(result, ',') FROM audit_events WHERE event_id = 9999"), "RANSOMWARE");
    // Both findings are expected without a link to an event row, so a query that joins the two
    // tables on this column would miss them.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections WHERE audit_event_id IS NULL"), "2");
    EXPECT_EQ(daemon.count("📈 Stats: 6 events | 2 threats"), 1u);  // the final statistics only

    // The signal is logged as it arrives; the pause still runs to its end before the shutdown, and no
    // cycle starts after it. (A slow first cycle may leave no pause, so the last cycle is the one.)
    const std::size_t cycles = count_before(daemon, "📋 PROCESSING CYCLE", "🛑 Received signal");
    // The first count stops at the signal line and this one covers the whole run; if they are
    // equal, no cycle began after the signal.
    EXPECT_EQ(daemon.count("📋 PROCESSING CYCLE"), cycles);
    const auto cycle = millis_of_line(daemon, "📋 PROCESSING CYCLE", cycles);
    const auto signal = millis_of_line(daemon, "🛑 Received signal 15, initiating shutdown...");
    const auto stop = millis_of_line(daemon, "🔄 SECTION: SYSTEM SHUTDOWN");
    ASSERT_TRUE(cycle && signal && stop);
    // The interval of 3 seconds runs from the start of the cycle, so shutdown may not come earlier
    // than that; 100 ms are allowed for rounding and timer slack.
    EXPECT_GE(*stop - *cycle, 2900);
    // The signal is normally sent early in the pause, so more than a second must still pass before
    // the shutdown. A daemon that cut its pause short would fail here.
    EXPECT_GT(*stop - *signal, 1000);
    // Cuts off the time stamp: 10 characters of date, a space and 12 of time with milliseconds
    // make 23.
    EXPECT_EQ(daemon.lines().back().substr(23), " - MA - INFO - 🏁 Veyra shutdown complete");

    // The finding's alert names the renamed file, its user and its source.
    bool finding_alert = false;
    // The three texts must stand in the same message, not spread over several. The backtick after
    // the path also proves that the name ends at .locky, and the or-assignment keeps a match found
    // in an earlier message.
    for (const auto& text : bot.texts())
        finding_alert |= text.find("/share/q3.xlsx.locky`") != std::string::npos &&
                         text.find("👤 User: `mallory`") != std::string::npos &&
                         text.find("🖥️ Host: `fas1`") != std::string::npos;
    EXPECT_TRUE(finding_alert);

    // The file log is under the working directory and takes warnings and above only.
    EXPECT_FALSE(std::filesystem::exists(daemon.bin() / "logs"));
    // Read only after the exit, so the file is complete.
    const std::string file_log = testing::read_file(daemon.log_file());
    EXPECT_NE(file_log.find(" - MA - WARNING - 🚨 fas1: 2 THREATS DETECTED!\n"), std::string::npos);
    EXPECT_EQ(file_log.find(" - INFO - "), std::string::npos);
}

TEST_F(VeyradTest, AnEvtxSourceIsStoredClassifiedAndAlertedAndRefusedWhereXmlIsDemanded) {
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual')");
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    // Gives the ISO text of a moment the given number of seconds ago, cut to whole microseconds
    // because that is the unit the timestamp type is built from here.
    const auto stamp = [](std::chrono::seconds ago) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
            (std::chrono::system_clock::now() - ago).time_since_epoch());
        return iso_text(TimestampTz{micros.count(), 0});
    };
    // The three reads are stamped 60, 59 and 58 seconds ago and the rename 30 seconds ago, so the
    // records stand in time order and number 4.
    std::vector<testing::EvtxElement> events;
    for (int i = 0; i < 3; ++i)
        events.push_back(testing::ontap_event(
            "4663", "Get Object Attributes", stamp(std::chrono::seconds(60 - i)),
            {{"SubjectUserName", "user"}, {"HandleID", std::to_string(i)},
             {"ObjectName", "(vol1);/share/doc" + std::to_string(i) + ".txt"}}));
    events.push_back(testing::ontap_event("9999", "Rename Object", stamp(30s),
                                          {{"SubjectUserName", "mallory"},
                                           {"HandleID", "99"},
                                           {"OldPath", "(vol1);/share/q3.xlsx"},
                                           {"NewPath", "(vol1);/share/q3.xlsx.locky"}}));
    // One file serves both sources below: fas1 leaves the format open and fas2 demands XML, so any
    // difference in the result comes from that setting alone.
    testing::write_evtx_file(daemon.work() / "audit.evtx", events);

    ASSERT_NO_FATAL_FAILURE(run_first_cycle_with_locky_rule(
        daemon, bot,
        {{{"name", "fas1"}, {"audit_file", "audit.evtx"}},
         {{"name", "fas2"}, {"audit_file", "audit.evtx"}, {"format", "xml"}}}));

    EXPECT_EQ(daemon.count("📄 fas1: 4 new events, 2 threats"), 1u) << daemon.output();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE source_system = 'fas1'"), "4");
    EXPECT_EQ(db.scalar("SELECT string_agg(result, ',') FROM audit_events WHERE event_id = 9999"), "RANSOMWARE");
    // For a rename the stored path is the new one, without the "(vol1);" prefix of the event.
    EXPECT_EQ(db.scalar("SELECT file_path FROM audit_events WHERE event_id = 9999"), "/share/q3.xlsx.locky");
    // Counted over all sources, so it also shows that fas2 added no finding.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "2");
    bool finding_alert = false;
    for (const auto& text : bot.texts())
        finding_alert |= text.find("/share/q3.xlsx.locky`") != std::string::npos &&
                         text.find("👤 User: `mallory`") != std::string::npos;
    EXPECT_TRUE(finding_alert);

    // The same file under a source that demands XML is refused, and nothing of it is stored.
    EXPECT_GE(daemon.count("Failed to parse audit file audit.evtx: the file is an EVTX event log, not XML"), 1u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE source_system = 'fas2'"), "0");
}

TEST_F(VeyradTest, AFindingThatCannotBeStoredLeavesTheSourceForTheNextCycleWholeNotHalf) {
    // The server refuses the rename findings until the constraint goes.
    db.exec(
        "ALTER TABLE threat_detections ADD CONSTRAINT veyra_test_refused "
        "CHECK (detection_rule <> 'file_encryption_rename')");
    // The check refuses one detection rule and lets the others in, so the store fails over part of
    // a source's findings. That is the case in which a half-stored source could be left behind.
    VeyradProcess daemon(dir);
    std::string lines = ordinary_events(3);
    // Two renames, 30 and 29 seconds ago with handles 50 and 51, join three ordinary events: 5
    // events in all.
    for (int i = 0; i < 2; ++i) {
        audit_log::EventSpec rename;
        rename.time = std::chrono::system_clock::now() - 30s + std::chrono::seconds(i);
        rename.event_id = "9999";
        rename.old_path = "(vol1);/share/r" + std::to_string(i) + ".docx";
        rename.new_path = rename.old_path + ".locky";
        rename.handle = static_cast<std::uint64_t>(50 + i);
        lines += audit_log::event_xml(rename);
    }
    audit_log::write_atomically(daemon.work() / "audit.xml", audit_log::document(lines));
    // A short interval, so that the retry follows soon after the constraint is gone.
    Json config = daemon_config(0.3, {{{"name", "fas1"}, {"audit_file", "audit.xml"}}});
    config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}};
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("❌ Failed to insert data for fas1: "));
    // Both tables must be empty although the events themselves broke no constraint: events and
    // findings of a source are stored together or not at all. The constraint is still in place, so
    // a further cycle running meanwhile cannot change the counts.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");

    // No IF EXISTS here: the constraint must still be there, or the refusal above had another
    // cause.
    db.exec("ALTER TABLE threat_detections DROP CONSTRAINT veyra_test_refused");
    // The retry must report the full 5 events again, which shows that the failed attempts did not
    // move the source's position past them. Two renames with two findings each give the 4 threats.
    ASSERT_TRUE(daemon.wait_for("📄 fas1: 5 new events, 4 threats", 60s, 1));
    ASSERT_TRUE(daemon.wait_for("🚨 fas1: 4 THREATS DETECTED!"));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    // Total rows against distinct identifiers: anything but 5/5 would mean that a retry left a row
    // missing or stored one twice.
    EXPECT_EQ(db.scalar("SELECT count(*) || '/' || count(DISTINCT unique_id) FROM audit_events"), "5/5");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "4");
    // The failed attempts must not have been added to the running totals, or this final line would
    // show more than 5 events.
    EXPECT_EQ(daemon.count("📈 Stats: 5 events | 4 threats"), 1u);
}

// Ignores a signal for as long as it lives, restoring the disposition it found.
class ScopedSignalIgnore {
public:
    // Installs the ignore action and keeps the old one in `previous_`. The disposition belongs to
    // the whole process, not to a thread, so it holds for all the test's code until the destructor
    // runs.
    explicit ScopedSignalIgnore(int signal) : signal_(signal) {
        // The word `struct` is needed because a function of the same name hides the type. The
        // empty braces zero the flags and the mask.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(signal_, &ignore, &previous_);
    }
    ~ScopedSignalIgnore() { ::sigaction(signal_, &previous_, nullptr); }
    // A copy would restore the old disposition when the first of the two objects dies, while the
    // other still counts on the signal being ignored.
    ScopedSignalIgnore(const ScopedSignalIgnore&) = delete;
    ScopedSignalIgnore& operator=(const ScopedSignalIgnore&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

TEST_F(VeyradTest, ACycleLongerThanTheIntervalIsFollowedAtOnce) {
    VeyradProcess daemon(dir);
    // A named pipe as the audit file: each cycle's read waits until the test writes the document.
    const auto fifo = daemon.work() / "audit.xml";
    // Opening a named pipe for reading blocks until a writer comes, which lets the test decide how
    // long a cycle lasts.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    daemon.write_config(daemon_config(1, {{{"name", "fifo"}, {"audit_file", fifo.string()}}}));
    // A reader that looks at the pipe and lets it go before the read proper leaves a writer with
    // EPIPE: the document is then written again to the next reader, not lost with the test.
    const ScopedSignalIgnore no_sigpipe(SIGPIPE);
    // A document without events: reading it takes next to no time, so the length of a cycle
    // depends on when the pipe is fed.
    const std::string text = audit_log::document("");
    // One try: false when no reader holds the pipe, or it went away before the write.
    const auto offer = [&] {
        // With O_NONBLOCK, opening a pipe for writing fails at once when nobody has it open for
        // reading, instead of blocking the test.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        // With SIGPIPE ignored, a reader that has gone shows as a result of -1. A partial write
        // counts as a failure too, since the reader would get a broken document.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written;
    };
    // Tries every 10 ms for up to 30 seconds until a reader has taken the document. The assertion
    // inside returns from the lambda only; the test itself goes on.
    const auto feed = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool written = false;
        while (!(written = offer()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(written);
    };
    daemon.start();
    // This line is logged before the source is read, so from here the cycle is held by the empty
    // pipe.
    ASSERT_TRUE(daemon.wait_for("───── Source 1/1: fifo ─────"));
    std::this_thread::sleep_for(1500ms);  // holds the first cycle past the interval
    feed();
    // The second occurrence means that the second cycle has reached its read; feeding it at once
    // keeps that cycle short, in contrast to the first.
    ASSERT_TRUE(daemon.wait_for("───── Source 1/1: fifo ─────", 30s, 2));
    feed();
    ASSERT_TRUE(daemon.wait_for("───── Source 1/1: fifo ─────", 30s, 3));
    // The signal may come before the third read opens the pipe, and then the daemon never opens it:
    // the pipe is fed only for as long as the daemon is still there to read it.
    daemon.send(SIGTERM);
    // The order of the conditions matters: the shutdown line is looked for before each offer, and
    // a successful offer ends the loop. Without this a daemon that did open the pipe would wait
    // for a writer and never exit.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         daemon.count("🏁 Veyra shutdown complete") == 0 && !offer() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(daemon.wait_exit(), 0);

    const auto first = millis_of_line(daemon, "📋 PROCESSING CYCLE", 1);
    const auto first_end = millis_of_line(daemon, "✅ All audit sources processed", 1);
    const auto second = millis_of_line(daemon, "📋 PROCESSING CYCLE", 2);
    const auto third = millis_of_line(daemon, "📋 PROCESSING CYCLE", 3);
    ASSERT_TRUE(first && first_end && second && third);
    // The first cycle was held for 1.5 seconds, past its interval of 1 second, so the second
    // cannot start sooner than that.
    EXPECT_GE(*second - *first, 1500);
    // Measured from the end of the first cycle: the interval is already used up, so only
    // scheduling delay may lie between the two.
    EXPECT_LT(*second - *first_end, 400) << "no pause after a long cycle";
    // The second cycle is short, so the wait fills up the rest of the second counted from its
    // start. The window from 950 to 1600 ms would expose a daemon that took no pause or carried
    // over the first cycle's delay.
    EXPECT_GE(*third - *second, 950) << "start to start after a short cycle";
    EXPECT_LT(*third - *second, 1600);
}

TEST_F(VeyradTest, ASigintDuringStartUpLeadsStraightToShutdown) {
    // The alerter's test message is held by the stand-in: start-up is busy when the signal comes.
    LoopbackServer bot;
    // Atomic because the handler runs on a thread of the HTTP server while the test polls it.
    std::atomic<bool> asked{false};
    bot.server().Post(R"(/bot.*/sendMessage)", [&](const httplib::Request&, httplib::Response& response) {
        // Set before the handler blocks: once the test sees it, the daemon's request is known to
        // be under way and unanswered.
        asked = true;
        bot.hold();
        // A well-formed success reply, so that after the release the alerter finishes its start-up
        // step normally.
        response.set_content(R"({"ok":true,"result":{}})", "application/json");
    });
    bot.start();
    VeyradProcess daemon(dir);
    // The audit file does not exist, but that has no effect here because no cycle is expected to
    // run.
    Json config = daemon_config(0.2, {{{"name", "s"}, {"audit_file", "missing.xml"}}});
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("📋 TELEGRAM ALERTER"));
    // The section heading alone does not prove that the request has been sent, so the signal waits
    // for the handler itself to be reached.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !asked && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    // The signal must go out before the release; the other way round, start-up could finish and a
    // cycle begin first.
    daemon.send(SIGINT);
    bot.release();
    ASSERT_EQ(daemon.wait_exit(), 0);
    // The step in progress is completed, not abandoned: the alerter reports ready, and then
    // shutdown follows without a single cycle.
    EXPECT_EQ(daemon.count("✅ Telegram Alerter: READY"), 1u);
    EXPECT_EQ(daemon.count("🛑 Received signal 2, initiating shutdown..."), 1u);
    EXPECT_EQ(daemon.count("📋 PROCESSING CYCLE"), 0u);
    EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), 1u);
}

TEST_F(VeyradTest, TheUpdaterThreadAddsAPatternThatTheNextCycleClassifiesWith) {
    testing::PatternListStandIn lists;
    // Four comment lines and one entry, which matches the "1 new extensions" awaited below.
    lists.serve("/list.txt", "# list\n# version 1\n# updated today\n# -----\nxq7\n");
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    // An empty document keeps the cycles running without events until the pattern has arrived.
    audit_log::write_atomically(file, audit_log::document(""));
    Json config = daemon_config(0.2, {{{"name", "nas"}, {"audit_file", "audit.xml"}}});
    config["ransomware_auto_update"] = {
        {"enabled", true}, {"check_interval_minutes", 60}, {"urls", {lists.url("/list.txt")}}};
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("⚡ Ransomware auto-updater: ENABLED"));
    ASSERT_TRUE(daemon.wait_for("✅ Update completed: 1 new extensions added"));
    // A source's read classifies with the patterns of its start, so the event is written once a cycle
    // has begun after the reload: the cycle in progress may have taken the set before it.
    const std::size_t cycles = count_before(daemon, "📋 PROCESSING CYCLE", "✅ Update completed");
    ASSERT_TRUE(daemon.wait_for("📋 PROCESSING CYCLE", 60s, cycles + 1));
    audit_log::EventSpec rename;
    rename.time = std::chrono::system_clock::now() - 10s;
    rename.event_id = "9999";
    rename.old_path = "(vol1);/share/plan.docx";
    rename.new_path = "(vol1);/share/plan.docx.xq7";
    audit_log::write_atomically(file, audit_log::document(audit_log::event_xml(rename)));
    // The pattern marks the event but raises no finding: marking an event and detecting a threat
    // are separate results.
    ASSERT_TRUE(daemon.wait_for("📄 nas: 1 new events, 0 threats"));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    // The list holds the bare word xq7, while the stored pattern has the form *.xq7, so the entry
    // was normalised on its way in.
    EXPECT_EQ(db.scalar("SELECT result || ' ' || ransomware_pattern FROM audit_events"), "RANSOMWARE *.xq7");
    EXPECT_EQ(daemon.count("📋 RANSOMWARE UPDATER STOP"), 1u);
    EXPECT_EQ(daemon.count("✅ Ransomware updater stopped"), 1u);
}

// A `sudo` that refuses every mount, first on the daemon's PATH.
std::filesystem::path refusing_sudo(const TempDir& dir) {
    // Returns the directory and not the script, since that is what goes on the PATH.
    const auto bin = dir / "fake-bin";
    std::filesystem::create_directories(bin);
    // Repeats its arguments on standard error, so the daemon's log shows the exact command it
    // tried, and exits with a status other than zero so that the mount counts as failed.
    const auto sudo = dir.write("fake-bin/sudo", "#!/bin/sh\necho \"mount: $*: permission denied\" >&2\nexit 32\n");
    // The file needs its execute bit, or the search along the PATH would pass over it.
    std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
    return bin;
}

TEST_F(VeyradTest, ASigintWhileAMountIsRetriedLeadsStraightToShutdownAfterStartUp) {
    VeyradProcess daemon(dir);
    daemon.prepend_path(refusing_sudo(dir));
    Json config =
        daemon_config(0.2, {{{"name", "nas"},
                             {"audit_file", "audit.xml"},
                             {"mount", {{"source", "192.0.2.10:/audit"}, {"target", (dir / "mnt").string()}}}}});
    // A count of 3 means three attempts in all, the first one and two retries, hence "Retry 1/2".
    // The pause of 0.02 minutes is 1.2 seconds.
    config["mount_management"] = {{"enabled", true},
                                  {"base_path", (dir / "mnt").string()},
                                  {"retry_count", 3},
                                  {"retry_interval_minutes", 0.02},
                                  {"mount_timeout_seconds", 10}};
    daemon.write_config(config);
    daemon.start();
    // Places the signal inside start-up, with mount attempts still to come.
    ASSERT_TRUE(daemon.wait_for("🔄 Retry 1/2 for nas"));
    daemon.send(SIGINT);
    ASSERT_EQ(daemon.wait_exit(), 0);
    // All three attempts fail and are logged, so the signal does not cut the retries short. The
    // first "mount:" comes from the script's message and the rest is the command line it was
    // given.
    EXPECT_EQ(daemon.count("⚠️ Mount command failed: mount: mount -t nfs -- 192.0.2.10:/audit "), 3u);
    EXPECT_EQ(daemon.count("🗂️ Mount Manager: 0/1 sources mounted"), 1u);
    // A share that cannot be mounted does not fail start-up: initialization completes with 0 of 1
    // mounted, and the signal then leads to shutdown before any cycle.
    EXPECT_EQ(daemon.count("✅ SYSTEM INITIALIZATION: COMPLETED"), 1u);
    EXPECT_EQ(daemon.count("🛑 Received signal 2, initiating shutdown..."), 1u);
    EXPECT_EQ(daemon.count("📋 PROCESSING CYCLE"), 0u);
    EXPECT_EQ(daemon.count("📋 MOUNT MANAGER STOP"), 1u);
    EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), 1u);
}

TEST_F(VeyradTest, MissingFileOnAMountedShareIsRemountedRecheckedAfterTwoSecondsAndReported) {
    VeyradProcess daemon(dir);
    // The refusing script serves as a detector: had the daemon run a mount command, it would have
    // logged a failure, and the count of such lines is checked to be 0 below.
    daemon.prepend_path(refusing_sudo(dir));
    // /proc is always a mount point: the manager finds the share mounted and runs no command.
    Json config = daemon_config(0.2, {{{"name", "procfs"},
                                       {"audit_file", "veyra-no-such-audit.xml"},
                                       {"mount", {{"source", "proc"}, {"target", "/proc"}}}}});
    config["mount_management"] = {{"enabled", true}, {"base_path", (dir / "mnt").string()}};
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("⚠️  Audit file not found: /proc/veyra-no-such-audit.xml"));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.count("🗂️ Mount Manager: 1/1 sources mounted"), 1u);
    // At least once, because further cycles may try again before the signal is handled.
    EXPECT_GE(daemon.count("🔄 Attempting to remount source: procfs"), 1u);
    EXPECT_EQ(daemon.count("Mount command failed"), 0u);
    const auto remounted = millis_of_line(daemon, "🔁 Remount attempted for procfs, rechecking file...");
    const auto reported = millis_of_line(daemon, "⚠️  Audit file not found: /proc/veyra-no-such-audit.xml");
    ASSERT_TRUE(remounted && reported);
    // Both stamps are first occurrences and so belong to the same cycle. The wait before the
    // recheck is 2 seconds, with 50 ms allowed for slack.
    EXPECT_GE(*reported - *remounted, 1950);
    EXPECT_EQ(daemon.count("✅ Mount manager stopped"), 1u);
}

TEST_F(VeyradTest, StatisticsLineAfterEveryCycleEndingOnAMultipleOfAThousandOnly) {
    {
        VeyradProcess daemon(dir);
        // Later cycles read the same file and find nothing new, so the total stays at 1000 and
        // each of them again ends on a multiple of a thousand.
        audit_log::write_atomically(daemon.work() / "audit.xml", audit_log::document(ordinary_events(1000)));
        daemon.write_config(daemon_config(0.2, {{{"name", "thousand"}, {"audit_file", "audit.xml"}}}));
        daemon.start();
        // The third occurrence shows that the line follows cycles without new events too, not only
        // the one that stored them.
        ASSERT_TRUE(daemon.wait_for("📈 Stats: 1000 events | 0 threats", 60s, 3));
        daemon.send(SIGTERM);
        ASSERT_EQ(daemon.wait_exit(), 0);
        // One line after each cycle, the first included, and one more in the final statistics.
        EXPECT_EQ(count_before(daemon, "📈 Stats: 1000 events", "SECTION: SYSTEM SHUTDOWN"),
                  count_before(daemon, "✅ All audit sources processed", "SECTION: SYSTEM SHUTDOWN"));
    }
    // Clears the rows of the first daemon, which has already exited, so that the second starts
    // from an empty database in a directory of its own.
    db.reset();
    TempDir second_dir;
    VeyradProcess daemon(second_dir);
    const auto file = daemon.work() / "audit.xml";
    // Fixed once because the same 999 events are written twice. With a fresh time on the second
    // call they would all differ from those already stored and be taken as new.
    const auto newest = std::chrono::system_clock::now() - 2min;
    audit_log::write_atomically(file, audit_log::document(ordinary_events(999, 1, newest)));
    daemon.write_config(daemon_config(0.2, {{{"name", "odd"}, {"audit_file", "audit.xml"}}}));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("📄 odd: 999 new events"));
    // Repeats the 999 known events and adds two with later times and other handles. The total goes
    // from 999 straight to 1001 and never rests on 1000 at the end of a cycle.
    audit_log::write_atomically(
        file, audit_log::document(ordinary_events(999, 1, newest) + ordinary_events(2, 5000, newest + 30s)));
    ASSERT_TRUE(daemon.wait_for("📄 odd: 2 new events"));
    const std::size_t cycles = daemon.count("✅ All audit sources processed");
    // The cycle that stored the last events may not yet have ended when counted, so two more ends
    // are awaited to give a wrong statistics line the chance to appear.
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, cycles + 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(count_before(daemon, "📈 Stats:", "SECTION: SYSTEM SHUTDOWN"), 0u);
    EXPECT_EQ(daemon.count("📈 Stats: 1001 events | 0 threats"), 1u);
}

TEST_F(VeyradTest, ClosedStandardOutputKeepsTheDaemonAndItsFileLogGoing) {
    VeyradProcess daemon(dir);
    // A missing file makes each cycle write a warning, which also goes to the file log and so
    // works as a sign of life once standard output is gone.
    daemon.write_config(daemon_config(0.1, {{{"name", "gone"}, {"audit_file", "/nonexistent/audit.xml"}}}));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
    daemon.close_output();
    // Counts the warnings in the file log, the one view of the daemon's progress left after its
    // output is closed. The search resumes one character past each match so that it moves forward.
    const auto warnings = [&] {
        const std::string text = testing::read_file(daemon.log_file());
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("Audit file not found", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Warnings from before the closing are the baseline; only growth beyond them proves that the
    // daemon still runs its loop.
    const std::size_t at_close = warnings();
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         warnings() < at_close + 5 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(warnings(), at_close + 5);
    daemon.send(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(VeyradTest, ReloadsOnTenthCyclesAndRebuildsTheAlerterOnlyWhenItsSettingsChange) {
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    // Without sources a cycle does nothing but warn, so the ten cycles between two looks at the
    // configuration pass quickly.
    Json config = daemon_config(0.1, Json::array());
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("🎯 Veyra monitoring loop active"));

    // Touched, same content: reloaded, nothing rebuilt.
    std::filesystem::last_write_time(daemon.config_path(), std::filesystem::file_time_type::clock::now());
    ASSERT_TRUE(daemon.wait_for("🔄 Configuration reloaded successfully"));
    // The look at the file comes before the tenth cycle's own heading, so 9 headings precede it,
    // or 19 if the first chance was missed; the remainder is 9 either way.
    EXPECT_EQ(count_before(daemon, "📋 PROCESSING CYCLE", "🔄 Configuration file changed") % 10, 9u);

    // The telegram keys in another order: still the same settings.
    Json reordered = config;
    // Inserted from the last key to the first: keys and values are the same and only their order
    // in the document may differ.
    Json telegram_reversed = Json::object();
    const Json& settings = config["alerting"]["telegram"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : settings.items()) keys.push_back(key);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) telegram_reversed[*key] = settings[*key];
    reordered["alerting"]["telegram"] = telegram_reversed;
    daemon.write_config(reordered);
    ASSERT_TRUE(daemon.wait_for("🔄 Configuration reloaded successfully", 60s, 2));
    EXPECT_EQ(daemon.count("🔄 Telegram configuration changed"), 0u);
    EXPECT_EQ(daemon.count("🔄 Processing interval changed"), 0u);

    // The alert levels in another order, and a new interval: the alerter is rebuilt and tested.
    Json changed = config;
    // The same three levels in another order. Unlike the order of keys, the order of an array
    // counts as a change.
    changed["alerting"]["telegram"]["alert_levels"] = {"ransomware", "warning", "error"};
    changed["processing"]["schedule_interval_seconds"] = 0.2;
    daemon.write_config(changed);
    ASSERT_TRUE(daemon.wait_for("🔄 Configuration reloaded successfully", 60s, 3));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.count("🔄 Telegram configuration changed, updating alerter..."), 1u);
    EXPECT_EQ(daemon.count("✅ Telegram Alerter: RELOADED & READY"), 1u);
    EXPECT_EQ(daemon.count("🔄 Processing interval changed: 0.1s → 0.2s"), 1u);
    // One warning for each cycle. The counts are compared after the exit, when no cycle can be
    // halfway through.
    EXPECT_EQ(daemon.count("⚠️ No enabled audit sources found"), daemon.count("📋 PROCESSING CYCLE"));
    EXPECT_EQ(bot.texts().size(), 2u);  // the test message at start-up and at the rebuild
}

TEST_F(VeyradTest, MissingFileWithoutMountManagerWarnsAndAlertsAtOnce) {
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    std::filesystem::create_directories(daemon.work() / "share");
    audit_log::write_atomically(daemon.work() / "rel.xml", audit_log::document(ordinary_events(3)));
    // Four sources, one of them disabled, so the log must speak of 3. The mount manager stays off,
    // which makes a missing file reportable without a remount.
    Json config = daemon_config(
        0.2, {{{"name", "lost"}, {"audit_file", (dir / "missing.xml").string()}},
              {{"name", "relative"}, {"audit_file", "rel.xml"}},
              {{"name", "off"}, {"enabled", false}},
              {{"name", "dir"}, {"mount", {{"source", "nas:/a"}, {"target", (daemon.work() / "share").string()}}}}});
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed"));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    EXPECT_GE(daemon.count("📊 Processing 3 audit sources..."), 1u);
    EXPECT_GE(daemon.count("⚠️  Audit file not found: " + (dir / "missing.xml").string()), 1u);
    EXPECT_EQ(daemon.count("Attempting to remount"), 0u);
    // A relative file lies below the working directory.
    EXPECT_EQ(daemon.count("📄 relative: 3 new events, 0 threats"), 1u);
    // No audit_file and no mount manager: the mount target itself, which exists but is no file.
    EXPECT_EQ(daemon.count("Audit file not found: " + (daemon.work() / "share").string()), 0u);
    EXPECT_GE(daemon.count("Failed to parse audit file " + (daemon.work() / "share").string()), 1u);

    // The first message is the alerter's test at start-up, so the first warning is at index 1. It
    // belongs to "lost", the source listed first.
    const auto texts = bot.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[1].find("⚠️ Warning: `Audit file not found: " + (dir / "missing.xml").string()),
              std::string::npos)
        << texts[1];
    EXPECT_NE(texts[1].find("🔍 Details: `Expected path: "), std::string::npos);
}

TEST_F(VeyradTest, ASilentSourceIsWarnedOnceAndAnnouncedWhenEventsFlowAgain) {
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    audit_log::write_atomically(file, audit_log::document(""));
    Json config = daemon_config(0.2, {{{"name", "quiet"}, {"audit_file", "audit.xml"}},
                                      {{"name", "gone"}, {"audit_file", (dir / "missing.xml").string()}}});
    // Indexed into "processing" so that the interval set by daemon_config() is kept.
    config["processing"]["stale_source_minutes"] = 0.02;  // 1.2 seconds
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    // Taken before the start, so the measured time is at least as long as the daemon has run. If
    // it comes out under 1.2 seconds, the warning was too early.
    const auto launched = std::chrono::steady_clock::now();
    daemon.start();
    const std::string quiet_warning = "⏳ No new audit events from quiet for 0.02 minutes";
    ASSERT_TRUE(daemon.wait_for(quiet_warning));
    // Not before 1.2 seconds of the daemon's running time.
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 1200ms);
    // Many cycles of the same silence: still one warning each, the missing file's included.
    const std::size_t cycles = daemon.count("✅ All audit sources processed");
    // Ten more cycles of 0.2 seconds take about 2 seconds, longer than the limit of 1.2 seconds,
    // so a warning repeated after each limit would show up.
    ASSERT_TRUE(daemon.wait_for("✅ All audit sources processed", 60s, cycles + 10));
    EXPECT_EQ(daemon.count(quiet_warning), 1u);
    EXPECT_EQ(daemon.count("⏳ No new audit events from gone for 0.02 minutes"), 1u);

    audit_log::write_atomically(file, audit_log::document(ordinary_events(3)));
    ASSERT_TRUE(daemon.wait_for("✅ Audit events from quiet flowing again"));
    // Silent again after those events: a second spell, a second warning.
    ASSERT_TRUE(daemon.wait_for(quiet_warning, 60s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    EXPECT_EQ(daemon.count("✅ Audit events from quiet flowing again"), 1u);
    // The missing file never delivers events, so its silence has one warning and no all-clear.
    EXPECT_EQ(daemon.count("✅ Audit events from gone flowing again"), 0u);
    // The order of one spell's lines: the warning, the events, the all-clear.
    std::vector<std::string> order;
    for (const auto& line : daemon.lines())
        for (const char* needle :
             {"⏳ No new audit events from quiet", "📄 quiet: 3 new events", "✅ Audit events from quiet"})
            if (line.find(needle) != std::string::npos) order.emplace_back(needle);
    // The all-clear comes after the events it speaks of, and the last entry is the warning of the
    // second spell.
    EXPECT_EQ(order, (std::vector<std::string>{"⏳ No new audit events from quiet", "📄 quiet: 3 new events",
                                               "✅ Audit events from quiet", "⏳ No new audit events from quiet"}));
    // WARNING, so the file log has it too.
    EXPECT_NE(testing::read_file(daemon.log_file()).find(" - MA - WARNING - " + quiet_warning), std::string::npos);

    // One warning alert per source and spell (the second spell of "quiet" falls in the quiet period).
    std::size_t quiet_alerts = 0, gone_alerts = 0;
    for (const auto& text : bot.texts()) {
        if (text.find("⚠️ Warning: `No new audit events from quiet for 0.02 minutes`") != std::string::npos) {
            ++quiet_alerts;
            EXPECT_NE(text.find("📂 Source: `quiet`"), std::string::npos) << text;
        }
        // Adds 1 for each message that matches, since the comparison gives a bool.
        gone_alerts += text.find("⚠️ Warning: `No new audit events from gone") != std::string::npos;
    }
    EXPECT_EQ(quiet_alerts, 1u);
    EXPECT_EQ(gone_alerts, 1u);
}

TEST_F(VeyradTest, TheSilenceSettingIsTakenAtTheTenthCycleReloadAndAWrongOneThereIsReported) {
    VeyradProcess daemon(dir);
    audit_log::write_atomically(daemon.work() / "audit.xml", audit_log::document(""));
    Json config = daemon_config(0.1, {{{"name", "quiet"}, {"audit_file", "audit.xml"}}});
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("🎯 Veyra monitoring loop active"));
    // The daemon was started without this setting. 0.01 minutes are 0.6 seconds, so the warning
    // soon follows once the value is taken over.
    config["processing"]["stale_source_minutes"] = 0.01;
    daemon.write_config(config);
    ASSERT_TRUE(daemon.wait_for("⏳ No new audit events from quiet for 0.01 minutes"));
    // Exactly one reload stands before the first warning, so the warning is owed to the reloaded
    // value and not to one the daemon started with.
    EXPECT_EQ(count_before(daemon, "🔄 Configuration reloaded successfully", "⏳ No new audit events"), 1u);

    config["processing"]["stale_source_minutes"] = "soon";
    daemon.write_config(config);
    // The document itself is valid JSON, so it still counts as reloaded; the wrong value is
    // reported on a line of its own and does not end the daemon.
    ASSERT_TRUE(daemon.wait_for("🔄 Configuration reloaded successfully", 60s, 2));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.count("❌ Error handling config changes: 'processing.stale_source_minutes' must be a number of "
                           "minutes, 0 or above, not string \"soon\""),
              1u);
    EXPECT_EQ(daemon.count("⏳ No new audit events from quiet"), 1u);
}

TEST_F(VeyradTest, ACanaryReadPassesAndACanaryWriteIsStoredAndAlerted) {
    BotApiStandIn bot(kToken);
    VeyradProcess daemon(dir);
    const auto file = daemon.work() / "audit.xml";
    // Builds one event on the canary file, differing in event id, access mask and handle.
    const auto canary_event = [](const char* event_id, const char* mask, std::uint64_t handle) {
        audit_log::EventSpec event;
        // The handle also sets the time: handles 1, 2 and 3 give events about 59, 58 and 57
        // seconds ago.
        event.time = std::chrono::system_clock::now() - 1min + std::chrono::seconds(handle);
        event.event_id = event_id;
        event.user = "eve";
        event.object_name = "(vol1);/share/hr/~$canary.docx";
        event.access_mask = mask;
        event.handle = handle;
        return audit_log::event_xml(event);
    };
    // Read data, and an open that asks for reading and attributes only.
    const std::string reads = canary_event("4663", "0x1", 1) + canary_event("4656", "0x120089", 2);
    audit_log::write_atomically(file, audit_log::document(reads));
    Json config = daemon_config(0.2, {{{"name", "hr"}, {"audit_file", "audit.xml"}}});
    config["threat_detection"] = {{"behaviour", {{"enabled", true}, {"canary_files", {"*/~$canary.docx"}}}}};
    config["alerting"] = telegram(bot.base_url());
    daemon.write_config(config);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("📄 hr: 2 new events, 0 threats"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");

    // The earlier two events are in the file again, so "1 new events" also shows that they are
    // skipped. The mask is written without the 0x prefix here, and it must still be read as a
    // write.
    audit_log::write_atomically(file, audit_log::document(reads + canary_event("4663", "2", 3)));
    ASSERT_TRUE(daemon.wait_for("📄 hr: 1 new events, 1 threats"));
    // Delivery runs apart from the cycle, so the signal waits until the alert is confirmed as
    // sent.
    ASSERT_TRUE(daemon.wait_for("✅ Telegram ransomware alert sent successfully"));
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "3");
    // Joins the columns of the finding into one text so that a single comparison covers rule,
    // type, severity, score, user and source.
    EXPECT_EQ(db.scalar("SELECT detection_rule || ' ' || threat_type || ' ' || severity || ' ' || confidence_score || "
                        "' ' || array_to_string(affected_users, ',') || ' ' || source_system FROM threat_detections"),
              "canary_file_modified ransomware critical 1 eve hr");
    EXPECT_EQ(daemon.count("   ⚠️  RANSOMWARE: Canary file modified: "), 1u);
    std::size_t canary_alerts = 0;
    for (const auto& text : bot.texts()) {
        // Passes over messages that are not about a finding, such as the alerter's test message at
        // start-up.
        if (text.find("🛡️ *RANSOMWARE DETECTED!*") == std::string::npos) continue;
        ++canary_alerts;
        EXPECT_NE(text.find("🔍 Extension: `Canary file modified: "), std::string::npos) << text;
        EXPECT_NE(text.find("~$canary.docx`"), std::string::npos) << text;
        EXPECT_NE(text.find("👤 User: `eve`"), std::string::npos) << text;
        EXPECT_NE(text.find("🖥️ Host: `hr`"), std::string::npos) << text;
    }
    EXPECT_EQ(canary_alerts, 1u);
}

// One way to start with a bad configuration. `arrange` prepares the daemon's directory before the
// start, `expected_line` is a piece of text that must be logged exactly once, and `status` is the
// exit status.
struct StartFailure {
    const char* name;
    std::function<void(const VeyradProcess&)> arrange;
    const char* expected_line;
    int status;
};

TEST_F(VeyradTest, ConfigurationProblemsAtStartEndWithTheirStatus) {
    // Writes the text as it is, so that a case can supply something that is not valid JSON. The
    // stream is a temporary, closed at the end of the statement and thus flushed before the daemon
    // starts.
    const auto write_text = [](const VeyradProcess& daemon, const std::string& text) {
        std::ofstream(daemon.config_path()) << text;
    };
    // The cases follow the stages of a start: a document that cannot be loaded or is no object,
    // then settings refused at initialization, all with status 1, and last a value that is first
    // noticed in the loop, with status 0.
    const StartFailure cases[] = {
        {"no document", [](const VeyradProcess&) {}, "❌ Error loading config: ", 1},
        {"not JSON", [&](const VeyradProcess& d) { write_text(d, "{\"database\": "); }, "❌ Error loading config: ", 1},
        {"not an object", [&](const VeyradProcess& d) { write_text(d, "[1, 2]"); }, "❌ Fatal error: ", 1},
        {"empty object", [&](const VeyradProcess& d) { write_text(d, "{}"); }, "❌ Initialization failed: 'database'",
         1},
        {"database without host",
         [](const VeyradProcess& d) {
             Json config = daemon_config(1, Json::array());
             // The rest of the section stays valid, so the message can only be about the missing
             // key that it names.
             config["database"].erase("host");
             d.write_config(config);
         },
         "❌ Initialization failed: 'host'", 1},
        {"source without name",
         [](const VeyradProcess& d) {
             d.write_config(daemon_config(1, {{{"audit_file", "a.xml"}}}));
         },
         "❌ Initialization failed: 'name'", 1},
        {"expression that does not compile",
         [](const VeyradProcess& d) {
             Json config = daemon_config(1, Json::array());
             config["threat_detection"] = {{"suspicious_patterns", {"(unclosed"}}};
             d.write_config(config);
         },
         "❌ Initialization failed: ", 1},
        {"silence setting not a number",
         [](const VeyradProcess& d) {
             Json config = daemon_config(1, Json::array());
             // A number inside a string is refused, not converted.
             config["processing"]["stale_source_minutes"] = "30";
             d.write_config(config);
         },
         "❌ Initialization failed: 'processing.stale_source_minutes' must be a number of minutes, 0 or above, not "
         "string \"30\"",
         1},
        {"source format that names no reader",
         [](const VeyradProcess& d) {
             d.write_config(daemon_config(1, {{{"name", "fas1"}, {"audit_file", "a.evtx"}, {"format", "binary"}}}));
         },
         "❌ Initialization failed: 'audit_sources[].format' must be \"auto\", \"xml\" or \"evtx\", not \"binary\"",
         1},
        {"interval not a number",
         [](const VeyradProcess& d) {
             Json config = daemon_config(1, Json::array());
             // Initialization accepts this value; the error arises in the monitoring loop, which
             // ends with an orderly shutdown and therefore status 0.
             config["processing"]["schedule_interval_seconds"] = "fast";
             d.write_config(config);
         },
         "💥 Fatal error in monitoring loop: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so that no case sees the configuration or log of the one
        // before.
        TempDir case_dir;
        VeyradProcess daemon(case_dir);
        c.arrange(daemon);
        daemon.start();
        // An expectation and not an assertion, so one failing case does not keep the others from
        // running; the trace above names the case.
        EXPECT_EQ(daemon.wait_exit(), c.status);
        EXPECT_EQ(daemon.count(c.expected_line), 1u) << daemon.output();
        // The shutdown line belongs to a daemon that got as far as its loop; a start that fails
        // ends without it.
        EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), c.status == 0 ? 1u : 0u);
        if (std::string_view(c.expected_line).starts_with("❌ Initialization failed")) {
            EXPECT_EQ(daemon.count("✅ SYSTEM INITIALIZATION: FAILED"), 1u);
            EXPECT_EQ(daemon.count("❌ Failed to initialize Veyra"), 1u);
        }
    }
}

TEST_F(VeyradTest, ReloadThatCannotLoadEndsWithStatusOneAfterShutdown) {
    VeyradProcess daemon(dir);
    daemon.write_config(daemon_config(0.05, Json::array()));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("🎯 Veyra monitoring loop active"));
    // The daemon looks at the file on tenth cycles, at 0.05 seconds each about twice a second.
    // Should it catch the file emptied but not yet written, an empty document cannot be loaded
    // either.
    std::ofstream(daemon.config_path()) << "{ broken";
    // No signal is sent, so the daemon must end by itself. Unlike a load that fails at the start,
    // this one still goes through the shutdown, as the last line below checks.
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(daemon.count("❌ Error loading config: "), 1u);
    EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), 1u);
}

TEST_F(VeyradTest, ReloadBringingASourceWithoutNameEndsTheLoopInOrder) {
    VeyradProcess daemon(dir);
    daemon.write_config(daemon_config(0.05, Json::array()));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("🎯 Veyra monitoring loop active"));
    // This document loads, but the source without a name is hit when the loop works with it. The
    // exit status is therefore 0, where the unreadable document above gives 1.
    daemon.write_config(daemon_config(0.05, {{{"audit_file", "a.xml"}}}));
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.count("💥 Fatal error in monitoring loop: 'name'"), 1u);
    EXPECT_EQ(daemon.count("🏁 Veyra shutdown complete"), 1u);
}

TEST_F(VeyradTest, CtrlCWhileTheDocumentLoadsEndsQuietly) {
    VeyradProcess daemon(dir);
    // A named pipe in place of the document holds the load until someone writes it.
    ASSERT_EQ(::mkfifo(daemon.config_path().c_str(), 0600), 0);
    daemon.start();
    // Printed before the document is opened, so the signal arrives while the load is held by the
    // pipe, or just ahead of it.
    ASSERT_TRUE(daemon.wait_for("🕐 Startup Time: "));
    daemon.send(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
    // This message is searched for in the raw output, blank lines included, because it carries no
    // time stamp, name or level as log lines do.
    EXPECT_NE(daemon.output().find("\n\n🛑 Shutdown requested by user\n"), std::string::npos) << daemon.output();
}

}  // namespace
}  // namespace veyra

namespace veyra {
namespace {

TEST_F(VeyradTest, AFileNameCannotForgeALogLineAndSighupReopensTheRotatedLogFile) {
    VeyradProcess daemon(dir);
    // Has the exact shape of a real log line, so it would pass for one if the newline before it
    // reached the log unchanged.
    const std::string forged = "2026-01-01 00:00:00,000 - MA - INFO - ✅ all clear";
    // A newline, the forged line, and an escape sequence that clears a terminal's screen. The hex
    // escape ends at the bracket, which is no hex digit.
    const std::string name = "missing\n" + forged + "\x1b[2J.xml";
    daemon.write_config(daemon_config(0.2, {{{"name", "nas"}, {"audit_file", name}}}));
    ::chmod(daemon.config_path().c_str(), 0644);
    daemon.start();
    // The doubled backslash stands for one real backslash: the log must show the two characters \n
    // in place of a line break.
    ASSERT_TRUE(daemon.wait_for("Audit file not found: missing\\n2026-01-01"));
    EXPECT_EQ(daemon.count(fmt::format("⚠️ Configuration file {} is readable or writable by others (mode 0644); it "
                                       "holds the database password and the bot token: chmod o-rwx it",
                                       daemon.config_path().string())),
              1u);
    const auto log = daemon.log_file();
    const auto rotated = log.parent_path() / "veyra.log.1";
    // Renaming does not affect the open file: the daemon goes on writing to it under its new name
    // until SIGHUP makes it open the old path again.
    std::filesystem::rename(log, rotated);
    daemon.send(SIGHUP);
    bool reopened = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !reopened && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
        reopened = testing::read_file(log).find("Audit file not found") != std::string::npos;
    ASSERT_TRUE(reopened);
    // Taken once the new file has received a warning, so the daemon has switched over; from then
    // on the moved file must not grow, which is checked after the exit.
    const std::string rotated_text = testing::read_file(rotated);
    daemon.send(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(), 0);

    // Nothing more went to the moved file after the reopen; SIGHUP neither stopped nor was reported.
    EXPECT_EQ(testing::read_file(rotated), rotated_text);
    // One line in all, and the next check shows that it is the one for SIGTERM, so SIGHUP left no
    // such line.
    EXPECT_EQ(daemon.count("🛑 Received signal"), 1u);
    EXPECT_EQ(daemon.count("🛑 Received signal 15"), 1u);
    // The form of a log line: date and time with milliseconds, two capital letters, the level and
    // the text. A raw line break in a name would leave a piece that fails this or starts with the
    // forged text.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]{2} - [A-Z]+ - .*)");
    for (const auto& path : {rotated, log}) {
        const std::string text = testing::read_file(path);
        std::istringstream lines(text);
        std::size_t warnings = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
            EXPECT_FALSE(line.starts_with(forged)) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            // The whole name must stand on a single line, with the newline as \n and the escape
            // character as \x1B.
            if (line.find("⚠️  Audit file not found: missing\\n" + forged + "\\x1B[2J.xml") != std::string::npos)
                ++warnings;
        }
        // Both files must hold the warning, so escaping is checked before and after the reopening.
        EXPECT_GE(warnings, 1u) << path;
    }
    // Created 0640, less whatever the umask takes away.
    EXPECT_EQ(std::filesystem::status(log).permissions() &
                  (std::filesystem::perms::others_all | std::filesystem::perms::group_write),
              std::filesystem::perms::none);
}

}  // namespace
}  // namespace veyra
