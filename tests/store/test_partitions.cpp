/*
 * Exercises the day partitions of the event and finding tables against a live PostgreSQL database:
 * how they are created, filled, dropped by retention and reached from an older layout, plus how
 * retention settings are read from JSON. The fixture shares one manual clock, one database handle
 * for direct SQL and one store that opens on first use. A typical test shapes the tables through
 * SQL, inserts through the store, runs an upkeep pass, then reads the PostgreSQL catalogs and the
 * captured log. Because a test may replace whole tables, setup clears leftover day partitions and
 * teardown rebuilds the schema.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/partitions.h"
#include "core/store/store_upkeep.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TestDatabase;

namespace {

// 2026-03-10 12:00:00 UTC.
constexpr std::int64_t kNowSeconds = 1773144000;
// Days since 1970, rounded down: 1773144000 / 86400 is 20522.5, so today is day 20522 and the
// clock stands at noon, 43200 seconds into it.
constexpr std::int64_t kToday = kNowSeconds / 86400;

// Takes a day number counted from 1970, not a day of the month. With the default hour,
// at_day(kToday) is 2026-03-10 06:00 UTC, six hours before the fixture's clock, so an event of
// today is already in the past.
TimestampTz at_day(std::int64_t day, int hour = 6) {
    return TimestampTz{(day * 86400 + hour * 3600) * 1'000'000, 0};
}

// The unique_id and time together form the key of the partitioned table, so two rows built with
// the same pair count as duplicates, while the same id at another time would be a second event.
Record event_row(const std::string& unique_id, const TimestampTz& time, const std::string& source = "fas1") {
    Record row;
    row.append("unique_id", unique_id);
    row.append("time_created", time);
    row.append("source_system", source);
    return row;
}

class Partitions : public ::testing::Test {
protected:
    // The partition lists are compared as whole strings, so a day left over from an earlier test
    // would break them. The clock is set again because some tests move it.
    void SetUp() override {
        drop_day_partitions();
        db.reset();
        clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)));
    }
    void TearDown() override {
        // Whatever layout a test left, the next one finds the fresh schema.
        db.exec("ROLLBACK");  // after a script that failed inside its transaction
        // Dropping a partitioned table takes its partitions along, so this one statement clears
        // either layout. It has to follow the ROLLBACK, because PostgreSQL refuses other commands
        // in a transaction that has failed.
        db.exec("DROP TABLE IF EXISTS audit_events, threat_detections CASCADE");
        db.apply_schema();
    }

    void drop_day_partitions() {
        // The names are known only at run time, hence the loop with EXECUTE. The pattern is
        // anchored at both ends: the default partitions do not match and stay, and neither do the
        // indexes of partitions, which pg_inherits also lists and which DROP TABLE would refuse.
        db.exec(
            "DO $$ DECLARE r record; BEGIN FOR r IN SELECT c.relname FROM pg_inherits i JOIN pg_class c "
            "ON c.oid = i.inhrelid WHERE c.relname ~ '^(audit_events|threat_detections)_p[0-9]{8}$' LOOP "
            "EXECUTE format('DROP TABLE %I', r.relname); END LOOP; END $$");
    }
    std::string partitions_of(const std::string& table) {
        // Names come back sorted and joined by commas, so the default partition stands before the
        // _p days. The coalesce turns the NULL of an empty aggregate into an empty string; a table
        // that does not exist makes the regclass cast fail.
        return db.scalar(
            "SELECT coalesce(string_agg(c.relname, ',' ORDER BY c.relname), '') FROM pg_inherits i "
            "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = '" + table + "'::regclass");
    }
    std::string relation_kinds() {
        // Covers indexes and sequences as well as tables, so comparing two results also reveals an
        // extra index or a table that changed its kind.
        return db.scalar(
            "SELECT string_agg(relname || ':' || relkind::text, ',' ORDER BY relname) FROM pg_class "
            "WHERE relnamespace = 'public'::regnamespace");
    }
    // The layout of a database made before partitions: the same columns in single tables, id the primary
    // key and unique_id alone unique.
    void use_unpartitioned_layout() {
        // Only audit_events gets a unique key besides its id; threat_detections keeps just the
        // primary key.
        for (const std::string table : {"audit_events", "threat_detections"}) {
            const std::string key =
                table == "audit_events" ? ", CONSTRAINT audit_events_unique_id_key UNIQUE (unique_id)" : "";
            // The order matters. The partitioned table is renamed to free its name and to serve as
            // the pattern for the columns. The copied id default still draws on the same sequence,
            // and a sequence is dropped together with the column that owns it, so ownership moves
            // to the new table before the old one goes.
            db.exec(fmt::format(
                "ALTER TABLE {0} RENAME TO {0}_partitioned; "
                "CREATE TABLE {0} (LIKE {0}_partitioned INCLUDING DEFAULTS, PRIMARY KEY (id){1}); "
                "ALTER SEQUENCE {0}_id_seq OWNED BY {0}.id; DROP TABLE {0}_partitioned",
                table, key));
        }
        // LIKE without INCLUDING INDEXES copies no index, so this one is created by hand.
        db.exec("CREATE INDEX audit_events_source_time_idx ON audit_events (source_system, time_created DESC)");
    }
    // The callback only counts the requested pauses and returns at once, so no test waits for
    // them. It captures the fixture, so the keeper must not outlive the test.
    std::unique_ptr<StoreUpkeep> upkeep(RetentionSettings settings = {}) {
        return std::make_unique<StoreUpkeep>(store().connection_factory(), settings, clock,
                                             [this](std::chrono::milliseconds) { ++pauses; });
    }
    // Opened on first use so that a test can change the table layout beforehand; a test that
    // changes it later resets store_ to get a store that meets the new layout.
    VeyraDB& store() {
        if (!store_) store_ = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
        return *store_;
    }

    TestDatabase db;
    // Shared with every StoreUpkeep made by upkeep(), so advancing it here moves the time those
    // objects see.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int pauses = 0;
    // Declared after db and therefore destroyed before it.
    std::unique_ptr<VeyraDB> store_;
};

// In pg_class, relkind 'p' marks a partitioned table and 'r' an ordinary one. The default
// partitions are there from the start, so a row finds a place before any day has been created.
TEST_F(Partitions, FreshSchemaIsPartitionedWithDefaultsAndAppliesTwiceUnchanged) {
    EXPECT_EQ(db.scalar("SELECT relkind FROM pg_class WHERE relname = 'audit_events'"), "p");
    EXPECT_EQ(db.scalar("SELECT relkind FROM pg_class WHERE relname = 'threat_detections'"), "p");
    EXPECT_EQ(partitions_of("audit_events"), "audit_events_default");
    EXPECT_EQ(partitions_of("threat_detections"), "threat_detections_default");
    const std::string before = relation_kinds();
    db.apply_schema();
    db.apply_schema();
    EXPECT_EQ(relation_kinds(), before);

    // The key is (unique_id, time_created): the same event twice is one row.
    for (int i = 0; i < 2; ++i)
        db.exec("INSERT INTO audit_events (unique_id, time_created) VALUES ('a', '2026-03-10 06:00+00') "
                "ON CONFLICT (unique_id, time_created) DO NOTHING");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "1");
}

TEST_F(Partitions, UpkeepCreatesTheDaysAheadAndWarnsOnceADayOfRowsOutsideThem) {
    LogCapture capture;
    const auto keeper = upkeep();
    // One pass covers today and the three days after it, 0310 to 0313. The default partition is
    // still empty here, so this pass has nothing to warn about.
    keeper->run_once();
    const std::string expected = "audit_events_default,audit_events_p20260310,audit_events_p20260311,"
                                 "audit_events_p20260312,audit_events_p20260313";
    EXPECT_EQ(partitions_of("audit_events"), expected);
    EXPECT_NE(partitions_of("threat_detections").find("threat_detections_p20260313"), std::string::npos);

    // A clock far ahead stamps an event into the default partition; the newest-time query still finds it.
    const TimestampTz far_future = at_day(kToday + 3650);
    // Day kToday + 3650 falls in March 2036, far beyond the last day partition. The second row
    // goes to today's partition under the same source, so the newest-time query has to look past
    // the day partitions to return the right one.
    store().execute_batch_insert("audit_events", std::vector<Record>{event_row("future", far_future, "skewed"),
                                                                     event_row("today", at_day(kToday), "skewed")});
    EXPECT_EQ(db.scalar("SELECT tableoid::regclass::text FROM audit_events WHERE unique_id = 'future'"),
              "audit_events_default");
    EXPECT_EQ(store().get_last_event_time("skewed").utc_micros, far_future.utc_micros);

    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& message : capture.messages("DB"))
            if (message.starts_with("⚠️ Default partitions hold 1 rows of audit_events")) ++n;
        return n;
    };
    // Both passes happen at the same clock time with the stray row in place, so the second must
    // stay silent. After 24 hours the warning is due again, and the window moves on by one day to
    // 0314.
    keeper->run_once();
    keeper->run_once();
    EXPECT_EQ(warnings(), 1u) << "once a day";
    clock->advance(std::chrono::hours(24));
    keeper->run_once();
    EXPECT_EQ(warnings(), 2u);
    EXPECT_NE(partitions_of("audit_events").find("audit_events_p20260314"), std::string::npos);
}

// A day goes only when all of it lies before the cutoff. With 2 days the cutoff is 03-08 12:00, so
// 0305, 0306 and 0307 are dropped while 0308 stays, including its 06:00 row, which is older than
// the cutoff. The one deleted row is the 2020 event, since the default partition is cleaned row by
// row. Zero days turns retention off, and even that old event causes no log line.
TEST_F(Partitions, RetentionDropsExactlyTheDaysPastTheSettingAndNeverToday) {
    struct Case {
        std::int64_t days;
        const char* kept;  // the day partitions left
        const char* line;  // the retention line, or "" for none
    };
    const Case cases[] = {
        {0, "0305,0306,0307,0308,0309,0310,0311,0312,0313", ""},
        {2, "0308,0309,0310,0311,0312,0313",
         "🧹 Retention: dropped 3 partitions / deleted 1 rows older than 2026-03-08 12:00:00 UTC"},
        {1, "0309,0310,0311,0312,0313",
         "🧹 Retention: dropped 4 partitions / deleted 1 rows older than 2026-03-09 12:00:00 UTC"},
        {30, "0305,0306,0307,0308,0309,0310,0311,0312,0313",
         "🧹 Retention: dropped 0 partitions / deleted 1 rows older than 2026-02-08 12:00:00 UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        drop_day_partitions();
        db.reset();
        {
            ScopedConnection scope = store().get_connection();
            // Makes 0305 to 0310 only; the upkeep pass below adds 0311 to 0313, which is why those
            // appear in every expected list.
            create_day_partitions(scope, kEventTable, kToday - 5, 6);
        }
        std::vector<Record> rows;
        for (std::int64_t day = kToday - 5; day <= kToday; ++day)
            rows.push_back(event_row(fmt::format("d{}", day), at_day(day)));
        rows.push_back(event_row("ancient", TimestampTz{1'577'836'800'000'000, 0}));  // 2020, in the default
        store().execute_batch_insert("audit_events", rows);

        LogCapture capture;
        // The second setting, for findings, is 0, so the log line can only come from events.
        upkeep(RetentionSettings{c.days, 0})->run_once();
        std::string kept;
        // Splits the comma list and keeps the last four characters of each name, so
        // audit_events_p20260310 becomes 0310. When find returns npos, min cuts the last piece at
        // the end of the string, and end + 1 then stops the loop.
        for (const std::string& name : [&] {
                 std::vector<std::string> names;
                 std::string all = partitions_of("audit_events");
                 for (std::size_t at = 0; at < all.size();) {
                     const std::size_t end = std::min(all.find(',', at), all.size());
                     names.push_back(all.substr(at, end - at));
                     at = end + 1;
                 }
                 return names;
             }())
            if (name != "audit_events_default")
                kept += fmt::format("{}{}", kept.empty() ? "" : ",", name.substr(name.size() - 4));
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(db.scalar(fmt::format("SELECT count(*) FROM audit_events WHERE unique_id = 'd{}'", kToday)), "1")
            << "today's events stay";
        if (*c.line)
            EXPECT_TRUE(capture.contains(c.line, "DB"));
        else
            EXPECT_FALSE(capture.contains("🧹 Retention", "DB"));
    }
}

// Follows one set of rows through the whole path: insert into single tables, retention by
// deletion, upgrade script, then insert into the partitioned result. The ids must come through
// unchanged.
TEST_F(Partitions, UnpartitionedLayoutKeepsWorkingAndUpgradesKeepingEveryRow) {
    use_unpartitioned_layout();
    // The script partitions the days around the server's own date.
    const std::int64_t real_today =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() / 24;
    const TimestampTz old_time{1'577'836'800'000'000, 0};
    const std::vector<Record> rows = {event_row("a", at_day(real_today)), event_row("b", at_day(real_today - 1)),
                                      event_row("c", old_time), event_row("d", old_time)};
    EXPECT_EQ(store().execute_batch_insert("audit_events", rows), 4);
    // The return value counts the rows handed over, not the rows added: the second call also gives
    // 4 while the table still holds 4.
    EXPECT_EQ(store().execute_batch_insert("audit_events", rows), 4) << "duplicates skipped, not refused";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "4");
    db.exec("INSERT INTO threat_detections (threat_type) VALUES ('ransomware')");

    // Retention in this layout deletes in batches, pausing between them.
    {
        ScopedConnection scope = store().get_connection();
        TimestampTz cutoff = clock->utc_now();
        cutoff.utc_micros -= 30 * kMicrosPerDay;
        // Rows c and d date from 2020 and lie before the cutoff. The final argument of 1 makes
        // each of them a batch of its own, which gives the two pauses expected below; no partition
        // can be dropped because there is none.
        const RetentionOutcome outcome = remove_older_than(scope, kEventTable, cutoff, [&] { ++pauses; }, 1);
        EXPECT_EQ(outcome.deleted_rows, 2);
        EXPECT_EQ(outcome.dropped_partitions, 0);
        EXPECT_EQ(pauses, 2);
    }
    // Retention has just removed c, so it is put back to give the upgrade a row that fits no day
    // partition.
    store().execute_batch_insert("audit_events", std::vector<Record>{event_row("c", old_time)});
    const std::string ids_before = db.scalar("SELECT string_agg(id || unique_id, ',' ORDER BY id) FROM audit_events");

    db.exec(veyra::testing::read_file(std::filesystem::path(VEYRA_SOURCE_DIR) / "sql/upgrade-partitioned.sql"));
    db.apply_schema();
    EXPECT_EQ(db.scalar("SELECT relkind FROM pg_class WHERE relname = 'audit_events'"), "p");
    EXPECT_EQ(db.scalar("SELECT string_agg(id || unique_id, ',' ORDER BY id) FROM audit_events"), ids_before);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "1");
    EXPECT_EQ(db.scalar("SELECT tableoid::regclass::text FROM audit_events WHERE unique_id = 'c'"),
              "audit_events_default")
        << "a time long past goes to the default partition";
    EXPECT_NE(partitions_of("audit_events").find(day_partition_name(kEventTable, real_today - 1)), std::string::npos);
    // A second run on tables that are already partitioned must neither fail nor lose rows; the
    // count of 4 further down (a, b, c and e) would show a loss.
    db.exec(veyra::testing::read_file(std::filesystem::path(VEYRA_SOURCE_DIR) / "sql/upgrade-partitioned.sql"));

    // A store opened on the upgraded tables takes the new key as its conflict target.
    store_.reset();
    EXPECT_EQ(store().execute_batch_insert("audit_events",
                                           std::vector<Record>{event_row("a", at_day(real_today)), event_row("e", at_day(real_today))}),
              2);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "4");
    // The id sequence has to carry on after the upgrade; one that started over would give e an id
    // at or below those already used.
    EXPECT_GT(std::stoll(db.scalar("SELECT id FROM audit_events WHERE unique_id = 'e'")),
              std::stoll(db.scalar("SELECT max(id) FROM audit_events WHERE unique_id <> 'e'")));
}

// An open insert holds locks on the table that block a drop. Upkeep must return without waiting
// for the commit, leave the insert intact and do the dropping on a later pass.
TEST_F(Partitions, RetentionDuringAnOpenInsertLosesNoRowAndRetriesLater) {
    {
        ScopedConnection scope = store().get_connection();
        // Nine days from 0305 reach 0313, and the findings get today and three more, so upkeep has
        // no day left to create and only the dropping of old days meets the open transaction.
        create_day_partitions(scope, kEventTable, kToday - 5, 9);
        create_day_partitions(scope, kFindingTable, kToday, 4);
    }
    store().execute_batch_insert("audit_events", std::vector<Record>{event_row("old", at_day(kToday - 5))});
    const auto keeper = upkeep(RetentionSettings{2, 0});

    EventTransaction transaction = store().begin_event_transaction();
    std::vector<AuditEvent> fresh(3);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        AuditEvent::Texts texts{};
        const std::string id = "new" + std::to_string(i);
        texts[static_cast<std::size_t>(AuditColumn::unique_id)] = id;
        fresh[i].time_created = at_day(kToday);
        fresh[i].assign_texts(texts);
    }
    transaction.send_events(fresh);
    LogCapture capture;
    // The join comes before the commit, so a pass that waited for the insert to end would hang the
    // test here.
    std::thread retention([&] { keeper->run_once(); });
    retention.join();  // bounded: the drop waits a moment for its lock, then gives up
    EXPECT_EQ(transaction.commit(), 3);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE unique_id LIKE 'new%'"), "3");

    // The clock has not moved, so a pass that gave up must not count as done for the day. The old
    // event disappears along with partition 0305, which is why the line reports 3 partitions and 0
    // rows.
    keeper->run_once();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE unique_id = 'old'"), "0");
    EXPECT_TRUE(capture.contains("🧹 Retention: dropped 3 partitions / deleted 0 rows", "DB"));
}

// A missing or null section means 0 days for both tables. Negative, fractional and quoted numbers
// are refused rather than rounded or converted, and the message names the key, the kind and the
// value found.
TEST(RetentionSettings, ReadsWholeDaysAndRefusesOtherKinds) {
    struct Case {
        const char* document;
        std::int64_t events;
        std::int64_t findings;
        const char* error;
    };
    const Case cases[] = {
        {"{}", 0, 0, ""},
        {R"({"retention": null})", 0, 0, ""},
        {R"({"retention": {"events_days": 90, "findings_days": 365}})", 90, 365, ""},
        {R"({"retention": {"events_days": -1}})", 0, 0, "'retention.events_days' must be a whole number of days, 0 or more, not number -1"},
        {R"({"retention": {"findings_days": 1.5}})", 0, 0, "'retention.findings_days' must be a whole number of days, 0 or more, not number 1.5"},
        {R"({"retention": {"events_days": "30"}})", 0, 0, "'retention.events_days' must be a whole number of days, 0 or more, not string \"30\""},
        {R"({"retention": []})", 0, 0, "'retention' must be an object, not array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const Json document = Json::parse(c.document);
        if (*c.error) {
            try {
                RetentionSettings::from_json(document);
                // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and
                // skip the remaining cases.
                ADD_FAILURE() << "accepted";
            } catch (const ConfigError& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
            continue;
        }
        const RetentionSettings settings = RetentionSettings::from_json(document);
        EXPECT_EQ(settings.events_days, c.events);
        EXPECT_EQ(settings.findings_days, c.findings);
    }
}

}  // namespace
