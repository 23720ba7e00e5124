#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/detection_lines.h"
#include "core/analysis/ransomware_cache.h"
#include "core/store/database.h"
#include "support/loopback_server.h"
#include "support/analysis_test_peer.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using veyra::testing::LogCapture;
using veyra::testing::TestDatabase;

// An AuditEvent with the fields classification reads; the reader's other columns do not matter here.
AuditEvent audit_event(std::optional<std::string> object_name, std::optional<std::string> result,
                       std::optional<std::string> file_extension = std::nullopt) {
    // Events built here share this id, so tests tell them apart by their position in the list. A
    // nullopt argument leaves that field without a value, which the tests keep apart from an empty
    // string.
    AuditEvent event;
    event.set_text(AuditColumn::unique_id, "src_4663_t_1");
    event.set_text(AuditColumn::result, result);
    event.set_text(AuditColumn::object_name, object_name);
    event.set_text(AuditColumn::file_extension, file_extension);
    return event;
}

// Counts messages that contain the needle, not occurrences within them. A short needle such as "🔄
// Loaded" therefore counts loads of any size, while one that includes the number pins the size
// too. The count runs since the fixture was built or since the last capture.clear().
std::size_t count_containing(const LogCapture& capture, std::string_view needle) {
    const auto messages = capture.messages("PS");
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
}

class RansomwareCacheTest : public ::testing::Test {
protected:
    // The reset has to leave audit_extensions empty: several tests expect a load of 0 patterns, or
    // an exact number, without clearing the table themselves.
    void SetUp() override {
        db.reset();
        store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
    }

    // Inserts through the test's own connection, outside any scope lent by the store, so the rows
    // are visible to the next load. The text goes into the SQL literal unchanged, so a pattern
    // here must not contain a single quote.
    void add_patterns(std::initializer_list<const char*> patterns) {
        for (const char* pattern : patterns) {
            // nullptr becomes an SQL NULL while "" becomes an empty string. They are different
            // rows, and the first test needs both to show that neither ends up as a pattern.
            const std::string value = pattern ? std::string("'").append(pattern).append("'") : std::string("NULL");
            db.exec("INSERT INTO audit_extensions (extension, source) VALUES (" + value + ", 'test')");
        }
    }

    // One source cycle's worth of classification through one scope, as the daemon does it.
    void classify(RansomwarePatternCache& cache, std::vector<AuditEvent>& events) {
        // The scope lives until the call returns, so a load that falls due during classification
        // can use it. It is passed by pointer because null is also accepted, as a later test
        // shows.
        ScopedConnection scope = store->get_connection();
        cache.process_events_with_ransomware_check(events, &scope);
    }

    // Members are destroyed in reverse order, so the store goes before the database object it was
    // set up after.
    TestDatabase db;
    std::unique_ptr<VeyraDB> store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The cache's age runs on this one; the wall clock above only stamps the shown times.
    std::shared_ptr<ManualMonotonicClock> monotonic = std::make_shared<ManualMonotonicClock>();
    // googletest builds a new fixture for each test, so the captured lines start empty and counts
    // need no baseline.
    LogCapture capture;
};

// Six rows shrink to three patterns: the two spellings of locky fold into one, NULL and the empty
// string are dropped, and the row added inside the scope joins them. The Ä row shows that
// lower-casing reaches beyond ASCII. The expected vector also fixes the order of the patterns.
TEST_F(RansomwareCacheTest, LoadsLowerCasedNonEmptyPatternsInTheCallersTransaction) {
    add_patterns({"*.LOCKY", "*.locky", "*.ÄRGER", nullptr, ""});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    // A cache that has never loaded is due at once, although no time has passed on either clock.
    EXPECT_TRUE(AnalysisTestPeer::_should_update_cache(cache));
    EXPECT_FALSE(cache.cache_last_updated().has_value());
    {
        ScopedConnection scope = store->get_connection();
        // Uncommitted in this scope: the load must see it, and must not commit it.
        scope.execute("INSERT INTO audit_extensions (extension) VALUES ($1)", {std::string("*.Crypt")});
        AnalysisTestPeer::_load_ransomware_extensions_cache(cache, &scope);
        // The load must neither commit nor roll back, since the transaction belongs to the caller.
        EXPECT_EQ(scope.connection().transaction_state(), TransactionState::InTransaction);
    }
    // The scope ended without a commit, so its row is gone. A count of 1 would mean that the load
    // had committed the caller's work.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_extensions WHERE extension = '*.Crypt'"), "0");

    const auto snapshot = cache.ransomware_extensions_cache();
    EXPECT_EQ(snapshot->patterns(), (std::vector<std::string>{"*.crypt", "*.locky", "*.ärger"}));
    EXPECT_TRUE(capture.contains("🔄 Loaded 3 ransomware extensions into cache", "PS"));
    ASSERT_TRUE(cache.cache_last_updated().has_value());
    // Both shown times come from the manual wall clock, which has not moved since the load, so
    // they can be compared to the microsecond.
    EXPECT_EQ(cache.cache_last_updated()->micros, clock->local_now().micros);
    EXPECT_EQ(cache._cache_load_time()->micros, clock->local_now().micros);
    EXPECT_FALSE(AnalysisTestPeer::_should_update_cache(cache));
}

TEST_F(RansomwareCacheTest, MatchCaseInsensitivelyFoldsTheNameButKeepsThePatternAsStored) {
    add_patterns({"*.locky"});
    RansomwarePatternCache exact(nullptr, clock);
    // The real monotonic clock is passed only to reach the fourth argument. Age plays no part
    // here, as each cache loads once on its first use.
    RansomwarePatternCache folding(nullptr, clock, monotonic_clock(), true);
    const std::string shouting = "(vol1);/share/Ü/REPORT.XLSX.LOCKY";
    // Classification rewrites events in place, so each cache gets its own copy of the same event.
    std::vector<AuditEvent> exact_events = {audit_event(shouting, std::string("CLEAN"))};
    std::vector<AuditEvent> folded_events = {audit_event(shouting, std::string("CLEAN"))};
    classify(exact, exact_events);
    classify(folding, folded_events);
    EXPECT_EQ(exact_events[0].result(), "CLEAN");
    EXPECT_EQ(folded_events[0].result(), "RANSOMWARE");
    EXPECT_EQ(folded_events[0].ransomware_pattern(), "*.locky");
    EXPECT_EQ(folded_events[0].object_name(), shouting);  // the stored name keeps its letters
}

// Seven events cover the cases by position: 0 and 2 match, 1 has a result that is not processed, 3
// has no matching extension, 4 differs from the pattern only in letter case, 5 has no result and 6
// has no name. "success" in lower case is accepted, so the result is compared without regard to
// case, unlike the file name.
TEST_F(RansomwareCacheTest, ClassifiesOnlyCleanAndSuccessEvents) {
    add_patterns({"*.LOCKY"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    const std::string infected = "(vol1);/share/q3.xlsx.locky";
    std::vector<AuditEvent> events = {
        audit_event(infected, std::string("CLEAN"), std::string("locky")),
        audit_event(infected, std::string("FAILURE")),
        audit_event(infected, std::string("success")),
        audit_event(std::string("(vol1);/share/q3.xlsx"), std::string("success")),
        audit_event(std::string("(vol1);/share/Q3.XLSX.LOCKY"), std::string("CLEAN")),
        audit_event(infected, std::nullopt),
        audit_event(std::nullopt, std::string("CLEAN")),
    };
    classify(cache, events);

    struct Expected {
        std::optional<std::string> result;
        // Empty when the event must carry no pattern at all. For such events the result must also
        // keep its original spelling, for example "success" at position 3.
        std::optional<std::string> pattern;
    } expected[] = {
        {"RANSOMWARE", "*.locky"},
        {"FAILURE", {}},
        {"RANSOMWARE", "*.locky"},
        {"success", {}},
        {"CLEAN", {}},
        {{}, {}},
        {"CLEAN", {}},
    };
    // Fatal on purpose: the loop below indexes both arrays with the same counter.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].result(), expected[i].result) << "event " << i;
        EXPECT_EQ(events[i].ransomware_pattern(), expected[i].pattern) << "event " << i;
        EXPECT_EQ(events[i].ransomware_pattern().has_value(), expected[i].pattern.has_value()) << "event " << i;
    }
    EXPECT_TRUE(capture.contains("🔍 Checking file: (vol1);/share/q3.xlsx.locky | ext: locky | result: CLEAN", "PS"));
    // Positions 0 and 2 share one name and give two identical lines. Position 4 in capitals would
    // raise the count only if names were folded.
    EXPECT_EQ(count_containing(capture, "🦠 RANSOMWARE DETECTED: *.locky - (vol1);/share/q3.xlsx.locky"), 2u);
    EXPECT_TRUE(capture.contains("📝 Skipping (not processable): FAILURE", "PS"));
    EXPECT_TRUE(capture.contains("✅ Clean file: (vol1);/share/q3.xlsx", "PS"));
    // One load serves the seven events, since a set that is filled and fresh is not read again.
    EXPECT_EQ(count_containing(capture, "🔄 Loaded 1 ransomware extensions into cache"), 1u);
}

// A missing name is matched as if it were empty text, which "*" accepts and "*.locky" does not.
// The log line accordingly ends right after the dash.
TEST_F(RansomwareCacheTest, StarMatchesAnEventWithoutObjectName) {
    add_patterns({"*"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    std::vector<AuditEvent> events = {audit_event(std::nullopt, std::string("CLEAN"))};
    classify(cache, events);
    EXPECT_EQ(events[0].result(), "RANSOMWARE");
    EXPECT_EQ(events[0].ransomware_pattern(), "*");
    EXPECT_TRUE(capture.contains("🦠 RANSOMWARE DETECTED: * - ", "PS"));
}

// An empty set is looked up again for each new list even though the clocks stand still, but not
// for each event: three events give one load, and the second list brings the total to two. Checks
// begun with start_ransomware_check behave differently and wait for the age to pass.
TEST_F(RansomwareCacheTest, EmptyTableLoadsOncePerList) {
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    const std::vector<AuditEvent> original = {audit_event(std::string("(v);/a.locky"), std::string("CLEAN")),
                                              audit_event(std::string("(v);/b.docx"), std::string("SUCCESS")),
                                              audit_event(std::string("(v);/c"), std::string("CLEAN"))};
    std::vector<AuditEvent> events = original;
    classify(cache, events);
    EXPECT_EQ(count_containing(capture, "🔄 Loaded 0 ransomware extensions into cache"), 1u);
    classify(cache, events);
    EXPECT_EQ(count_containing(capture, "🔄 Loaded 0 ransomware extensions into cache"), 2u);
    EXPECT_EQ(events, original);
}

TEST_F(RansomwareCacheTest, GroupsClassifyAsOneList) {
    // Classifying a list in groups, with its detection lines written once it is stored, gives the events
    // and the log lines of classifying it whole, the detection lines last; with an empty table that includes a single load for
    // the list, not one per group.
    const auto run = [&](bool with_patterns, bool grouped) {
        // Each run starts from a fresh table and a fresh cache; otherwise the second run would
        // find patterns already loaded and log fewer lines than the first.
        db.reset();
        if (with_patterns) add_patterns({"*.locky", "*.crypt"});
        RansomwarePatternCache cache(nullptr, std::make_shared<ManualClock>(clock->now()), monotonic);
        std::vector<AuditEvent> events;
        // Names 0, 3 and 6 end in .locky and event 4 has the result FAILURE. Stepping by three
        // gives the groups 0-2, 3-5 and 6, so each group holds one match and the last group is
        // short.
        for (int i = 0; i < 7; ++i)
            events.push_back(audit_event("(v);/f" + std::to_string(i) + (i % 3 == 0 ? ".locky" : ".docx"),
                                         std::string(i == 4 ? "FAILURE" : "CLEAN")));
        // Cleared before the check starts, so that the load line counts as part of the run.
        capture.clear();
        if (grouped) {
            const RansomwareCheck check = cache.start_ransomware_check(store->connection_factory());
            // A limit of 0 means no limit, so no detection is folded into a count line and the two
            // runs stay comparable.
            DetectionLines lines(0);
            const std::span<AuditEvent> all(events);
            for (std::size_t start = 0; start < all.size(); start += 3) {
                // The size is clipped at the end of the list: for start 6 it is min(3, 7 - 6) = 1.
                // The span views the original events, so what classify writes lands in the vector
                // returned below.
                const auto group = all.subspan(start, std::min<std::size_t>(3, all.size() - start));
                // The index counts from the start of the group, not of the list: event 3 is
                // reported as index 0 of the second group. Looking it up in the whole list would
                // log the wrong file.
                for (const RansomwareMatch& match : check.classify(group))
                    lines.add_detection(group[match.index], match.pattern);
            }
            cache.log_detections("fas1", lines, false);
        } else {
            ScopedConnection scope = store->get_connection();
            cache.process_events_with_ransomware_check(events, &scope);
        }
        return std::make_pair(events, capture.messages("PS"));
    };
    // Both states of the table are needed, because an empty set follows its own reload rule and
    // could be loaded once per group.
    for (const bool with_patterns : {false, true}) {
        SCOPED_TRACE(with_patterns ? "patterns" : "empty table");
        const auto whole = run(with_patterns, false);
        const auto grouped = run(with_patterns, true);
        EXPECT_EQ(grouped.first, whole.first);
        // The same lines; only the detection lines move, from beside their event to after the list.
        const auto split = [](const std::vector<std::string>& messages) {
            // Lines keep their relative order within each half, so comparing the halves still
            // detects reordering among detections or among the other lines.
            std::pair<std::vector<std::string>, std::vector<std::string>> out;
            for (const auto& m : messages) (m.starts_with("🦠") ? out.first : out.second).push_back(m);
            return out;
        };
        EXPECT_EQ(split(grouped.second), split(whole.second));
        // Takes as many lines from the end as there are detections, three with patterns and none
        // without, and requires them to be exactly the detection lines. This proves that they come
        // last, which the split alone cannot show.
        EXPECT_EQ(std::vector<std::string>(grouped.second.end() - static_cast<std::ptrdiff_t>(split(grouped.second).first.size()),
                                           grouped.second.end()),
                  split(grouped.second).first);
        const auto loads = std::count_if(whole.second.begin(), whole.second.end(),
                                         [](const std::string& m) { return m.find("🔄 Loaded") == 0; });
        EXPECT_EQ(loads, 1);
        // Event 3 is a .locky file with the result CLEAN, so it must match when patterns exist.
        // This guards against both runs agreeing only because neither classified anything.
        EXPECT_EQ(whole.first[3].ransomware_pattern(),
                  with_patterns ? std::optional<std::string_view>("*.locky") : std::nullopt);
    }
}

// Follows one cache through several reads. The load counts are cumulative, so each expected number
// includes the loads of the earlier steps.
TEST_F(RansomwareCacheTest, AGroupedCheckDecidesItsPatternsOnceBeforeTheFirstGroup) {
    add_patterns({"*.locky"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    const auto loads = [&] { return count_containing(capture, "🔄 Loaded"); };
    // The empty set is loaded as the check starts, before any group, through a connection that goes
    // back at once.
    const RansomwareCheck check = cache.start_ransomware_check(store->connection_factory());
    EXPECT_EQ(loads(), 1u);
    // The check holds its own snapshot of one pattern; the reload further down replaces the
    // cache's set but not this one.
    EXPECT_EQ(check.patterns()->size(), 1u);

    // The updater's thread replaces the set during the read: the groups of this read stay with the
    // snapshot they started with, and an age past the interval does not reload in the middle of it.
    add_patterns({"*.crypt"});
    ASSERT_TRUE(cache.reload_ransomware_cache(store->connection_factory()));
    monotonic->advance(301s);
    // The first event matches only the pattern added after the check began, so its staying CLEAN
    // proves that the old snapshot is in use. The second matches the old pattern, and the third
    // would match but has a result that is not processed.
    std::vector<AuditEvent> events = {audit_event(std::string("(v);/a.crypt"), std::string("CLEAN")),
                                      audit_event(std::string("(v);/b.locky"), std::string("SUCCESS")),
                                      audit_event(std::string("(v);/c.locky"), std::string("FAILURE"))};
    const std::vector<RansomwareMatch> matches = check.classify(events);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].index, 1u);
    EXPECT_EQ(matches[0].pattern, "*.locky");
    EXPECT_EQ(events[0].result(), "CLEAN");
    EXPECT_EQ(events[1].result(), "RANSOMWARE");
    EXPECT_EQ(loads(), 2u);  // the updater's reload only
    EXPECT_EQ(count_containing(capture, "RANSOMWARE DETECTED"), 0u);  // written once stored, not here

    // The next read starts past the age: one load, before it.
    const RansomwareCheck next = cache.start_ransomware_check(store->connection_factory());
    // The third load: one at the first check, one by the explicit reload, and this one because 301
    // s have passed since that reload.
    EXPECT_EQ(loads(), 3u);
    EXPECT_EQ(next.patterns()->size(), 2u);
    const RansomwareCheck within_age = cache.start_ransomware_check(store->connection_factory());
    // The clock has not moved since the previous check, so the set is fresh and no connection is
    // needed for a load.
    EXPECT_EQ(loads(), 3u);

    // A pool that lends nothing: the read goes on with the set it has.
    monotonic->advance(301s);
    // The exception must stay inside start_ransomware_check, which logs it and returns a usable
    // check. If it escaped, a busy pool would stop the whole read.
    const ConnectionFactory broken = []() -> ScopedConnection { throw std::runtime_error("pool exhausted"); };
    const RansomwareCheck without_pool = cache.start_ransomware_check(broken);
    EXPECT_TRUE(capture.contains("❌ Error loading ransomware extensions cache: pool exhausted", "PS"));
    EXPECT_EQ(without_pool.patterns()->size(), 2u);

    // An empty table that loaded is asked again only past the age, not at every read.
    db.reset();
    // A new cache, since the earlier one still holds two patterns and resetting the table does not
    // change what is in memory.
    RansomwarePatternCache empty(nullptr, clock, monotonic);
    capture.clear();
    for (int read = 0; read < 3; ++read) (void)empty.start_ransomware_check(store->connection_factory());
    EXPECT_EQ(count_containing(capture, "🔄 Loaded 0 ransomware extensions into cache"), 1u);
}

// Seven detections meet three limits. A limit of 3 writes f0 to f2 and counts the other 7 - 3 = 4
// in one line; a limit of 7 is just reached and adds no count line; 0 turns the limit off.
TEST_F(RansomwareCacheTest, DetectionLinesPastTheCapAreCountedUnderOneRule) {
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    struct Case {
        std::int64_t max_lines;
        // Number of detection lines written one by one, not counting the closing count line.
        std::size_t lines;
        const char* past;  // the count line, or nullptr
    };
    const Case cases[] = {{3, 3, "⚠️ fas1: 4 more findings of rule ransomware_pattern not logged one by one"},
                          {7, 7, nullptr},
                          {0, 7, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_lines);
        DetectionLines lines(c.max_lines);
        for (int i = 0; i < 7; ++i)
            lines.add_detection(audit_event("(v);/f" + std::to_string(i) + ".locky", std::string("RANSOMWARE")),
                                "*.locky");
        capture.clear();
        cache.log_detections("fas1", lines, false);
        const auto messages = capture.messages("PS");
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.lines; ++i)
            expected.push_back("🦠 RANSOMWARE DETECTED: *.locky - (v);/f" + std::to_string(i) + ".locky");
        if (c.past) expected.emplace_back(c.past);
        // Comparing the whole list also checks the order: the first detections are the ones kept,
        // and the count line follows them.
        EXPECT_EQ(messages, expected);
        // The total includes detections past the limit, so limiting the log does not lower the
        // reported number.
        EXPECT_EQ(lines.detection_count(), 7);
    }
}

// Walks the age across the limit of 300 s: at 299 s and at exactly 300 s the old set stays, and at
// 301 s the next list reloads.
TEST_F(RansomwareCacheTest, RefreshesOnlyAfterMoreThanTheInterval) {
    add_patterns({"*.locky"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    std::vector<AuditEvent> first = {audit_event(std::string("(v);/a.locky"), std::string("CLEAN"))};
    classify(cache, first);
    // Copied out now, because the reload later in the test replaces the stored time.
    const LocalDateTime loaded_at = *cache.cache_last_updated();
    add_patterns({"*.crypt"});

    // Both clocks move together here: the monotonic one decides the reload, while the wall clock
    // gives the shown time that is compared at the end.
    clock->advance(299s);
    monotonic->advance(299s);
    std::vector<AuditEvent> early = {audit_event(std::string("(v);/a.crypt"), std::string("CLEAN"))};
    classify(cache, early);
    // The new pattern is already in the table but not yet in memory, so the file still passes as
    // CLEAN.
    EXPECT_EQ(early[0].result(), "CLEAN");
    EXPECT_EQ(count_containing(capture, "🔄 Loaded"), 1u);

    clock->advance(1s);  // exactly 300 s: not yet
    monotonic->advance(1s);
    EXPECT_FALSE(AnalysisTestPeer::_should_update_cache(cache));
    clock->advance(1s);
    monotonic->advance(1s);
    EXPECT_TRUE(AnalysisTestPeer::_should_update_cache(cache));
    std::vector<AuditEvent> late = {audit_event(std::string("(v);/a.crypt"), std::string("CLEAN"))};
    classify(cache, late);
    EXPECT_EQ(late[0].result(), "RANSOMWARE");
    EXPECT_EQ(count_containing(capture, "🔄 Loaded 2 ransomware extensions into cache"), 1u);
    // The steps of 299, 1 and 1 seconds add up to 301 s, which is 301,000,000 microseconds.
    EXPECT_EQ(cache.cache_last_updated()->micros - loaded_at.micros, 301'000'000);
}

// Moves the two clocks in opposite ways, so that a cache measuring its age by the wall clock would
// fail one of the two checks.
TEST_F(RansomwareCacheTest, AgeRunsOnTheMonotonicClockWhateverTheWallClockDoes) {
    add_patterns({"*.locky"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    EXPECT_FALSE(cache.server_load_time().has_value());
    ASSERT_TRUE(cache.reload_ransomware_cache(store->connection_factory()));
    // The server's own clock, as created_at is filled from it.
    ASSERT_TRUE(cache.server_load_time().has_value());
    // Compared only down to the hour, since this query runs a moment after the load.
    EXPECT_EQ(format_local(*cache.server_load_time(), "%Y-%m-%d %H"),
              db.scalar("SELECT to_char(LOCALTIMESTAMP, 'YYYY-MM-DD HH24')"));

    clock->advance(-1h);  // set back by hand or by time sync: the cache still ages
    monotonic->advance(301s);
    EXPECT_TRUE(AnalysisTestPeer::_should_update_cache(cache));
    // This load sets the age back to zero, so the check after the forward jump sees the wall
    // clock's effect alone.
    ASSERT_TRUE(cache.reload_ransomware_cache(store->connection_factory()));
    clock->advance(24h);  // set forward: the cache is no older for it
    EXPECT_FALSE(AnalysisTestPeer::_should_update_cache(cache));
}

TEST_F(RansomwareCacheTest, WithoutConnectionEveryEventTriesAgainAndStaysAsItWas) {
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    const std::vector<AuditEvent> original = {audit_event(std::string("(v);/a.locky"), std::string("CLEAN")),
                                              audit_event(std::string("(v);/b.locky"), std::string("CLEAN"))};
    std::vector<AuditEvent> events = original;
    // A null scope is allowed: the load logs that it has no connection, and classification carries
    // on with an empty set instead of throwing.
    cache.process_events_with_ransomware_check(events, nullptr);
    EXPECT_EQ(events, original);
    // One try for the empty cache, then one per event as no load has succeeded.
    EXPECT_EQ(count_containing(capture, "No database connection available for loading ransomware extensions cache"),
              3u);
}

// The result is false when no connection can be had, be it from a missing factory, an empty one or
// one that throws. In each case the cached set stays as it was, which the final size of 3
// confirms.
TEST_F(RansomwareCacheTest, ReloadTakesFactoryConnectionOrNothing) {
    add_patterns({"*.locky", "*.crypt"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);

    EXPECT_FALSE(cache.reload_ransomware_cache());
    EXPECT_FALSE(cache.reload_ransomware_cache(ConnectionFactory{}));
    EXPECT_EQ(count_containing(capture, "No database connection function provided for cache reload"), 2u);

    EXPECT_TRUE(cache.reload_ransomware_cache(store->connection_factory()));
    EXPECT_TRUE(capture.contains("🔄 Manually reloading ransomware extensions cache...", "PS"));
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 0 → 2 extensions", "PS"));

    add_patterns({"*.wncry"});
    {
        ScopedConnection scope = store->get_connection();
        // This overload borrows a scope the caller already holds instead of taking a connection
        // from a factory.
        EXPECT_TRUE(cache.reload_ransomware_cache(scope));
    }
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 2 → 3 extensions", "PS"));

    const ConnectionFactory broken = []() -> ScopedConnection { throw std::runtime_error("pool exhausted"); };
    EXPECT_FALSE(cache.reload_ransomware_cache(broken));
    EXPECT_TRUE(capture.contains("❌ Error reloading ransomware cache: pool exhausted", "PS"));
    EXPECT_EQ(cache.ransomware_extensions_cache()->size(), 3u);
}

TEST_F(RansomwareCacheTest, FailedLoadKeepsPreviousSetAndTimes) {
    add_patterns({"*.locky"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    ASSERT_TRUE(cache.reload_ransomware_cache(store->connection_factory()));
    const auto before = cache.ransomware_extensions_cache();
    const auto loaded_at = cache.cache_last_updated();
    // The wall clock moves so that a failed load which stamped a new time would be noticed;
    // without this step the old and new times would be equal.
    clock->advance(400s);

    ScopedConnection scope = store->get_connection();
    // After an error PostgreSQL refuses further statements in the transaction until it is rolled
    // back, so the reload's own query on this scope is bound to fail.
    EXPECT_ANY_THROW(scope.execute("SELECT no_such_column FROM audit_extensions"));  // the transaction is now aborted
    // True here does not mean that new patterns arrived: the load error is logged inside and the
    // old set kept. A caller who needs to know has to look at the load time, which does not
    // change.
    EXPECT_TRUE(cache.reload_ransomware_cache(scope));

    EXPECT_TRUE(capture.contains("❌ Error loading ransomware extensions cache: ", "PS"));
    EXPECT_TRUE(capture.contains("✅ Cache reloaded: 1 → 1 extensions", "PS"));
    // Compares the snapshot pointers, not their contents, so even an equal set built anew would
    // fail.
    EXPECT_EQ(cache.ransomware_extensions_cache(), before);
    EXPECT_EQ(cache.cache_last_updated(), loaded_at);
    EXPECT_EQ(cache._cache_load_time(), loaded_at);
}

// Builds alerting settings with a chosen base URL, so that sends go to a loopback address rather
// than the public Telegram service. The token is the same one the tests give to BotApiStandIn.
Json alerting_for(const std::string& base_url) {
    // Every send is tried: no pause after a failed one.
    return Json{{"telegram",
                 {{"enabled", true},
                  {"bot_token", "123:abc"},
                  {"chat_id", "42"},
                  {"api_base_url", base_url},
                  {"retry_after_seconds", 0}}}};
}

// Runs the whole path from table row to sent message with an event that lacks computer, address
// and user. The alert must fill in the Unknown texts rather than leave gaps or be dropped.
TEST_F(RansomwareCacheTest, AlertForEventWithoutComputerOrAddress) {
    add_patterns({"*.locky"});
    veyra::testing::BotApiStandIn telegram("123:abc");
    auto alerter = std::make_shared<TelegramAlerter>(TelegramSettings::from_alerting(alerting_for(telegram.base_url())), nullptr, clock);
    RansomwarePatternCache cache(alerter, clock, monotonic);

    std::vector<AuditEvent> events = {audit_event(std::string("(vol1);/share/q3.xlsx.locky"), std::string("CLEAN"))};
    classify(cache, events);

    EXPECT_EQ(events[0].result(), "RANSOMWARE");
    // Read without any wait, so the test depends on the send having finished before classify
    // returns.
    const auto texts = telegram.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("🖥️ Host: `Unknown (Unknown IP)`"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("📁 File: `(vol1);/share/q3.xlsx.locky`"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("👤 User: `Unknown`"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("🦠 Threat: `Ransomware`"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("🔍 Extension: `*.locky`"), std::string::npos) << texts[0];
    EXPECT_TRUE(capture.contains("📱 Telegram alert sent for ransomware: *.locky", "PS"));
}

// Calls the sending step directly, so the table may stay empty and the event is already marked
// RANSOMWARE.
TEST_F(RansomwareCacheTest, AlertCarriesUserAndHostWhenKnown) {
    veyra::testing::BotApiStandIn telegram("123:abc");
    auto alerter = std::make_shared<TelegramAlerter>(TelegramSettings::from_alerting(alerting_for(telegram.base_url())), nullptr, clock);
    RansomwarePatternCache cache(alerter, clock, monotonic);
    AuditEvent event = audit_event(std::string("(vol1);/a.locky"), std::string("RANSOMWARE"));
    event.set_text(AuditColumn::computer_name, "svm1");
    event.set_text(AuditColumn::user_ip, "10.0.0.7");
    // The doubled backslash is C++ escaping; the name holds a single one, and the message must
    // show it unchanged.
    event.set_text(AuditColumn::username, "CORP\\ann");

    AnalysisTestPeer::_send_ransomware_telegram_alert(cache, event, "*.locky");

    const auto texts = telegram.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("🖥️ Host: `svm1 (10.0.0.7)`"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("👤 User: `CORP\\ann`"), std::string::npos) << texts[0];
}

// A failed send must neither undo the classification nor stop the list. The second event shows
// that work goes on after the first failure.
TEST_F(RansomwareCacheTest, FailingAlerterLeavesEventClassified) {
    add_patterns({"*.locky"});
    // Nothing listens there: every send fails.
    auto alerter = std::make_shared<TelegramAlerter>(
        TelegramSettings::from_alerting(alerting_for(veyra::testing::refusing_loopback_url())), nullptr, clock);
    RansomwarePatternCache cache(alerter, clock, monotonic);

    std::vector<AuditEvent> events = {audit_event(std::string("(vol1);/a.locky"), std::string("CLEAN")),
                                      audit_event(std::string("(vol1);/b.locky"), std::string("SUCCESS"))};
    classify(cache, events);

    for (const AuditEvent& event : events) {
        EXPECT_EQ(event.result(), "RANSOMWARE");
        EXPECT_EQ(event.ransomware_pattern(), "*.locky");
    }
    // The alerter logs under "TG", not "PS". Two failures are expected because the settings allow
    // a new attempt at once; a pause after the first failure could hide the second.
    const auto alerter_lines = capture.messages("TG");
    EXPECT_EQ(std::count(alerter_lines.begin(), alerter_lines.end(), "❌ Failed to send ransomware alert to Telegram"), 2);
}

TEST_F(RansomwareCacheTest, ReloadFromAnotherThreadWhileClassifying) {
    // The updater thread swaps between a large and a one-pattern list; the main loop must only
    // ever see one whole set or the other.
    std::string large = "INSERT INTO audit_extensions (extension) SELECT '*.ext' || n FROM generate_series(1, 1000) n";
    add_patterns({"*.locky"});
    RansomwarePatternCache cache(nullptr, clock, monotonic);
    // The stop flag and the reload count are touched by both threads, hence the atomics. The other
    // counters belong to the main thread alone.
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
    // The lambda captures the fixture and the locals by reference, so the thread must be joined
    // before this test body ends.
    std::thread updater([&] {
        const ConnectionFactory factory = store->connection_factory();
        for (int round = 0; !stop.load(); ++round) {
            {
                // Delete and inserts are committed together, so a load from the other thread sees
                // the table before or after a round and never empty in between. The scope closes
                // before the reload, which takes its own connection from the factory.
                ScopedConnection scope = factory();
                scope.execute("DELETE FROM audit_extensions");
                // Even rounds leave 1000 generated patterns plus *.locky, which is 1001; odd
                // rounds leave *.locky alone. These are the only sizes a loaded set may have.
                if (round % 2 == 0) scope.execute(large);
                scope.execute("INSERT INTO audit_extensions (extension) VALUES ('*.locky')");
                scope.commit();
            }
            if (cache.reload_ransomware_cache(factory)) reloads.fetch_add(1);
        }
    });

    // Uses the real clock, because the manual ones only move when told to. If the threads stall,
    // the loop ends after 60 s and the checks below fail instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int classified = 0;
    int large_hits = 0;
    // Continues until both threads have done enough: ten reloads by the updater and 600 events, or
    // 200 lists of three, here. Checks inside the loop are non-fatal on purpose, since an early
    // return would destroy a joinable std::thread and terminate the program.
    while ((reloads.load() < 10 || classified < 600) && std::chrono::steady_clock::now() < deadline) {
        const std::size_t size = cache.ransomware_extensions_cache()->size();
        EXPECT_TRUE(size == 0 || size == 1 || size == 1001) << size;  // 0 only before the first load
        std::vector<AuditEvent> events = {audit_event(std::string("(v);/a.locky"), std::string("CLEAN")),
                                          audit_event(std::string("(v);/b.ext734"), std::string("CLEAN")),
                                          audit_event(std::string("(v);/c.docx"), std::string("CLEAN"))};
        classify(cache, events);
        // This pattern is in both the large and the small set, so it must match in every round. A
        // miss would mean that a partly filled set was visible.
        EXPECT_EQ(events[0].ransomware_pattern(), "*.locky");
        // Only the large set contains this pattern, so either outcome is valid, but a hit must
        // name the right one.
        if (events[1].result() == "RANSOMWARE") {
            EXPECT_EQ(events[1].ransomware_pattern(), "*.ext734");
            ++large_hits;
        }
        EXPECT_EQ(events[2].result(), "CLEAN");
        classified += 3;
        monotonic->advance(301s);  // every list also reloads from this thread
    }
    stop = true;
    // Joined before the final checks, so the reload count no longer changes.
    updater.join();
    EXPECT_GE(reloads.load(), 10);
    EXPECT_GE(classified, 600);
    // Without at least one hit from the large set, the run would not have shown that
    // classification ever saw the swap.
    EXPECT_GT(large_hits, 0);
}

}  // namespace
}  // namespace veyra
