/*
 * Checks against a live PostgreSQL server that an event transaction writes audit events, threat
 * findings and alert requests as one unit, landing whole or not at all. Builder functions make
 * rows with awkward texts and gaps, and a fixture supplies the store, a separate handle on the
 * same database and a capture of log lines. Tests open a transaction from the store, send groups
 * through it, perhaps restart or pump it, then commit, while the separate handle reads what other
 * sessions see. Triggers refuse a chosen row or count insert attempts. A refusal can surface at a
 * later call than the one that sent the row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <span>

#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TestDatabase;

namespace {

// An event with every kind of column filled, texts that COPY must escape among them.
AuditEvent event(const std::string& unique_id, int i = 0) {
    AuditEvent e;
    // Microseconds since the Unix epoch, then a zone offset in seconds. 1714557600 is 2024-05-01
    // 10:00:00 UTC, so i = 1 gives 10:00:01.123456 with offset 7200, and i = 0 one second earlier
    // with offset -18000. The time is part of the row's key, so a repeat must be built with the
    // same i as well as the same unique_id.
    e.time_created = TimestampTz{(1714557600LL + i) * 1'000'000 + 123456, i % 2 ? 7200 : -18000};
    // The gaps fall at different steps, so absent and present numbers mix within a group: event_id
    // is missing for i = 3, 7, 11, file_size for i = 0, 5, 10, and i = 15 lacks both.
    e.event_id = i % 4 == 3 ? std::nullopt : std::optional<std::int64_t>(4663);
    e.user_port = 445;
    e.file_size = i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 1000);
    AuditEvent::Texts t{};
    // Takes views, not strings, which is why user, object and raw are named locals: they must
    // outlive the assign_texts call that reads the array. A temporary passed here would be gone by
    // then.
    const auto set = [&t](AuditColumn column, std::optional<std::string_view> value) {
        t[static_cast<std::size_t>(column)] = value;
    };
    const std::string user = "us\ter \"" + std::to_string(i) + "\" \\ é\nnext\rline";
    // The first 7 characters, "(vol1);", are cut off for file_path, so i = 2 gives
    // "/share/dépt/file_2.docx" there and the full text in object_name.
    const std::string object = "(vol1);/share/dépt/file_" + std::to_string(i) + ".docx";
    // A raw literal, so the backslashes stay in the text as JSON escapes instead of being turned
    // into a tab or an é by the C++ compiler.
    const std::string raw = R"({"event_id": "4663", "parsed_fields": {"SubjectUserName": "us\ter \\ \u00e9"}})";
    set(AuditColumn::unique_id, unique_id);
    set(AuditColumn::source_system, "fas1");
    set(AuditColumn::result, "CLEAN");
    set(AuditColumn::username, user);
    set(AuditColumn::user_ip, "10.0.0.7");
    set(AuditColumn::object_name, object);
    set(AuditColumn::file_path, std::string_view(object).substr(7));
    set(AuditColumn::file_extension, "docx");
    set(AuditColumn::action_type, "file_access");
    set(AuditColumn::domain_name, "");
    set(AuditColumn::raw_event_data, raw);
    e.assign_texts(t);
    return e;
}

// The index goes into both the id and the time, so element 30 of the "b-" list has the same key as
// event("b-30", 30). Lists with different prefixes share times but not ids, and can be stored side
// by side.
std::vector<AuditEvent> events(int count, const std::string& prefix = "ev-") {
    std::vector<AuditEvent> out;
    for (int i = 0; i < count; ++i) out.push_back(event(prefix + std::to_string(i), i));
    return out;
}

// Leaves audit_event_id and raw_detection_data unset and puts a single null into affected_users;
// the tests expect these back as NULL, {} and {NULL}. The reason is what tells findings apart, and
// what a refusing trigger matches.
ThreatRecord finding(const std::string& reason) {
    ThreatRecord f;
    f.threat_type = "ransomware";
    f.severity = "high";
    f.confidence_score = 0.8;
    f.detection_rule = "suspicious_file_extension";
    f.detection_reason = reason;
    f.affected_files = TextArray{std::string("/share/a.locky")};
    f.affected_users = TextArray{std::nullopt};
    f.source_system = "fas1";
    f.attack_vector = "file_encryption";
    return f;
}

// GoogleTest builds a new fixture object for each test, so store, db and logs are not shared
// between tests. The database itself is, which is why both ends of a test clean it.
class EventStore : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset();
        store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
    }
    void TearDown() override {
        // The store goes before the DDL: dropping a trigger needs an exclusive lock on its table
        // and would wait for a transaction still open on it. The drops use IF EXISTS because a
        // test creates only some of these objects, and may stop before its own clean-up.
        store.reset();
        db.exec("DROP TRIGGER IF EXISTS refuse_rows ON audit_events");
        db.exec("DROP TRIGGER IF EXISTS refuse_rows ON threat_detections");
        db.exec("DROP TRIGGER IF EXISTS count_rows ON audit_events");
        // Dropped after the count_rows trigger, whose function calls nextval on this sequence;
        // with the trigger still in place, inserts into audit_events would fail.
        db.exec("DROP SEQUENCE IF EXISTS rows_seen");
        db.exec("DROP TABLE IF EXISTS narrow_events");
        db.reset();
    }
    // Every row stored, in a stable order, as text (without the generated key).
    std::string stored_rows() {
        // string_agg over no rows yields NULL, so coalesce turns an empty table into an empty
        // string. Casting the whole row to text keeps NULL and empty text distinct, so two results
        // are equal only if the listed columns agree in that too.
        return db.scalar(
            "SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY unique_id), '') FROM "
            "(SELECT unique_id, time_created, event_id, event_name, source_system, source_type, result, computer_name, "
            "computer_uuid, channel, provider_name, provider_guid, event_version, event_level, username, user_sid, "
            "domain_name, user_ip, user_port, object_type, object_name, file_path, file_extension, action_type, "
            "access_mask, desired_access, old_path, new_path, file_size, security_descriptor, handle_id, "
            "raw_event_data::text, ransomware_pattern FROM audit_events) t");
    }
    // The server raises on an insert of the row whose `column` equals `value`.
    void refuse(const std::string& table, const std::string& column, const std::string& value) {
        // The function is shared by whichever tables carry the trigger, and a second call
        // redefines it for them all. A trigger from an earlier call must therefore be dropped
        // first if its table lacks the new column, or its inserts fail on the unknown field. A
        // NULL in the column makes the comparison NULL, which IF treats as false, so such a row
        // passes.
        db.exec("CREATE OR REPLACE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW." +
                column + " = '" + value + "' THEN RAISE EXCEPTION 'refused %', NEW." + column +
                "; END IF; RETURN NEW; END $$");
        db.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse_row()");
    }

    TestDatabase db;
    LogCapture logs;
    std::unique_ptr<VeyraDB> store;
};

}  // namespace

TEST_F(EventStore, GroupsGoInOneTransactionAndStoreWhatTheGenericBatchStores) {
    // One row more than two groups of 500, so the last group holds a single row.
    std::vector<AuditEvent> rows = events(1001);
    // Only the first group gets a pattern, so the transaction carries groups both with and without
    // that column filled.
    rows[17].set_text(AuditColumn::result, "RANSOMWARE");
    rows[17].set_text(AuditColumn::ransomware_pattern, "*.docx");
    {
        EventTransaction transaction = store->begin_event_transaction();
        const std::span<const AuditEvent> all(rows);
        EXPECT_EQ(transaction.send_events(all.subspan(0, 500)), 500);
        EXPECT_EQ(transaction.send_events(all.subspan(500, 500)), 500);
        EXPECT_EQ(transaction.send_events(all.subspan(1000)), 1);
        EXPECT_EQ(transaction.send_events({}), 0);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");  // nothing visible before the commit
        EXPECT_EQ(transaction.commit(), 1001);
    }
    EXPECT_TRUE(logs.contains("💾 DB: +1001 rows", "DB"));
    // Reads one text back exactly, with its tab, quotes, backslash, line feed and carriage return.
    // Comparing the two write paths further down would not notice if both damaged it in the same
    // way.
    EXPECT_EQ(db.scalar("SELECT username FROM audit_events WHERE unique_id = 'ev-5'"), "us\ter \"5\" \\ é\nnext\rline");
    const std::string typed = stored_rows();

    // The tables must be empty before the second run. Rows already stored would be skipped yet
    // still counted, and the comparison would hold without the generic path having written
    // anything.
    db.reset();
    std::vector<Record> records;
    for (const auto& e : rows) records.push_back(e.to_record());
    EXPECT_EQ(store->execute_batch_insert("audit_events", records), 1001);
    EXPECT_EQ(stored_rows(), typed);
}

TEST_F(EventStore, DuplicatesAreSkippedWithoutSendingEarlierGroupsAgain) {
    // Stored before the counting trigger exists, so this row adds nothing to rows_seen.
    ASSERT_EQ(store->execute_batch_insert("audit_events", std::vector<AuditEvent>{event("stored")}), 1);
    // Counts every row the server is asked to insert, whether it lands or not.
    db.exec("CREATE SEQUENCE rows_seen");
    db.exec(
        "CREATE OR REPLACE FUNCTION count_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
        "nextval('rows_seen'); RETURN NEW; END $$");
    db.exec("CREATE TRIGGER count_rows BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION count_row()");

    const std::vector<AuditEvent> first = events(500, "a-");
    std::vector<AuditEvent> second = events(500, "b-");
    second[0] = event("stored");  // stored by an earlier call
    // The key is (unique_id, time_created), and a unique_id holds its event's time: a repeat has both.
    second[10] = event("a-7", 7);    // sent earlier in this transaction
    // Replaces b-20 with a second b-30, ahead of the one at index 30. The differing usernames set
    // below show which of the two is kept.
    second[20] = event("b-30", 30);  // repeated later in the same group...
    second[30].set_text(AuditColumn::username, "second");
    second[20].set_text(AuditColumn::username, "first");
    const std::vector<AuditEvent> third = events(500, "c-");
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(first);
        transaction.send_events(second);
        transaction.send_events(third);
        // The commit counts rows sent, not rows stored: 1500 here, though three of them are
        // skipped.
        EXPECT_EQ(transaction.commit(), 1500);
    }
    // The second group loses three rows, namely the stored one, a-7 and the later b-30, which
    // leaves 497. The leading 1 is the row stored at the start.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), std::to_string(1 + 500 + 497 + 500));
    EXPECT_EQ(db.scalar("SELECT username FROM audit_events WHERE unique_id = 'b-30'"), "first");
    // The first group went in once; the second was tried by COPY up to its first row, a stored one, and
    // then went in whole on the skipping path; the third once.
    EXPECT_EQ(db.scalar("SELECT last_value FROM rows_seen"), std::to_string(500 + 1 + 500 + 500));

    // Sending the same events again in a later transaction stores nothing new and counts them all.
    const std::string before = stored_rows();
    EXPECT_EQ(store->execute_batch_insert("audit_events", first, 100), 500);
    EXPECT_EQ(stored_rows(), before);
}

TEST_F(EventStore, AFailedGroupOrFindingLeavesNothingOfTheTransaction) {
    // ev-1000 is alone in the third group, so two full groups have already been sent when the
    // refusal comes, and they must vanish with it.
    refuse("audit_events", "unique_id", "ev-1000");
    {
        EventTransaction transaction = store->begin_event_transaction();
        const auto rows = events(1001);
        const std::span<const AuditEvent> all(rows);
        // The last group fails on the server; the failure surfaces when its outcome is collected.
        EXPECT_THROW(
            {
                transaction.send_events(all.subspan(0, 500));
                transaction.send_events(all.subspan(500, 500));
                transaction.send_events(all.subspan(1000));
                transaction.commit();
            },
            DatabaseError);
        EXPECT_TRUE(logs.contains("Batch insert failed: refused ev-1000", "DB"));
        // After a failure the transaction stays failed: even a group of good rows is turned away,
        // and so is a commit.
        EXPECT_THROW(transaction.send_events(all.subspan(0, 1)), DatabaseError);
        EXPECT_THROW(transaction.commit(), DatabaseError);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_FALSE(logs.contains("💾 DB", "DB"));

    // Needed before the next refuse call, which makes the shared function test detection_reason.
    // Rows of audit_events have no such field, so a trigger left there would reject them all.
    db.exec("DROP TRIGGER refuse_rows ON audit_events");
    refuse("threat_detections", "detection_reason", "bad");
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(10));
        // Unlike a group of events, a single finding is answered at once: the call returns its
        // generated id, and a refusal is thrown by the call itself.
        EXPECT_GT(transaction.insert_threat_detection(finding("good")), 0);
        EXPECT_THROW(transaction.insert_threat_detection(finding("bad")), DatabaseError);
        EXPECT_TRUE(logs.contains("Insert failed: refused bad", "DB"));
    }
    // The block ended without a commit, so the ten events and the good finding are rolled back
    // along with the refused one.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
    // The connection went back to the pool in a state it can use again.
    EXPECT_EQ(store->execute_batch_insert("audit_events", events(3)), 3);
}

TEST_F(EventStore, FindingsFollowTheGroupsInTheSameCommit) {
    EventTransaction transaction = store->begin_event_transaction();
    transaction.send_events(events(3));
    ThreatRecord empty_raw = finding("no raw data");
    const std::int64_t id = transaction.insert_threat_detection(empty_raw);
    // The id is already known, yet the separate handle sees no row until the commit.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
    transaction.commit();
    // concat_ws leaves out NULL arguments, so the missing audit_event_id is tested with IS NULL,
    // which prints t, instead of being printed itself.
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', detection_reason, affected_users::text, raw_detection_data::text, "
                        "audit_event_id IS NULL) FROM threat_detections WHERE id = " +
                        std::to_string(id)),
              "no raw data|{NULL}|{}|t");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "3");
}

TEST_F(EventStore, AlertRequestsStandOrFallWithTheGroupsTheyReport) {
    const auto alert = [](const std::string& file) {
        return AlertRequest{"ransomware_detected", "ransomware", "fas1", TimestampTz{1714557600LL * 1'000'000, 0},
                            "🦠 RANSOMWARE DETECTED", "*.locky - " + file, Json{{"file_path", file}}};
    };
    // Refuses the first row of the second group, sent after the alerts, so alerts written before
    // the failure must be undone as well.
    refuse("audit_events", "unique_id", "late-0");
    {
        // The alerts of the first groups are written between them; a later group fails and takes them along.
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(500, "first-"));
        transaction.enqueue_alerts(std::vector{alert("a"), alert("b")});
        transaction.send_events(events(3, "late-"));
        EXPECT_THROW(transaction.commit(), DatabaseError);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), "0");
    // The block above has already ended the failed transaction; while it was open, its lock on
    // audit_events would have kept this statement waiting.
    db.exec("DROP TRIGGER refuse_rows ON audit_events");
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(500, "first-"));
        transaction.enqueue_alerts(std::vector{alert("a"), alert("b")});
        transaction.send_events(events(3, "late-"));
        transaction.enqueue_alerts(std::vector{alert("c")});
        EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), "0");
        // Only events are counted, 500 + 3; the three alerts are not.
        EXPECT_EQ(transaction.commit(), 503);
    }
    EXPECT_EQ(db.scalar("SELECT string_agg(fields::json->>'file_path', ',' ORDER BY id) FROM alert_outbox_alerts"),
              "a,b,c");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "503");
}

TEST_F(EventStore, AGroupsFindingsAndAlertsFollowItAndStandOrFallWithTheTransaction) {
    const auto alert = [](const std::string& file) {
        return AlertRequest{"threat_finding", "ransomware", "fas1", TimestampTz{1714557600LL * 1'000'000, 0},
                            "Threat finding", file, Json{{"file_path", file}}};
    };
    // More findings than one statement carries, so they go in several.
    const auto findings_of = [&](int count, const std::string& prefix) {
        std::vector<ThreatRecord> out;
        for (int i = 0; i < count; ++i) out.push_back(finding(prefix + std::to_string(i)));
        return out;
    };
    // One run of the same steps and what must remain after it. findings and alerts are compared as
    // text with query results, so they are strings: "2101" is 2100 group findings plus the last
    // one, and a restart leaves only that last one and its alert c.
    struct Case {
        const char* name;
        const char* refused_reason;  // nullptr: nothing refused
        bool restart;                // the groups were outranked and the read began anew
        const char* findings;
        const char* alerts;
    };
    const Case cases[] = {
        {"stored", nullptr, false, "2101", "a,b,c"},
        {"a refused finding", "g-1500", false, "0", ""},
        {"restarted", nullptr, true, "1", "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        // Dropped for each case, since CREATE TRIGGER fails if the name is taken and the restarted
        // case sends g-1500 again.
        db.exec("DROP TRIGGER IF EXISTS refuse_rows ON threat_detections");
        if (c.refused_reason) refuse("threat_detections", "detection_reason", c.refused_reason);
        // The transaction lives inside the lambda, so it is destroyed, and rolled back if it
        // failed, before the counts below are read. It also lets a refusal be expected from
        // whichever step reports it.
        const auto run = [&] {
            EventTransaction transaction = store->begin_event_transaction();
            transaction.send_events(events(500, "first-"));
            std::vector<ThreatRecord> group = findings_of(2100, "g-");
            std::vector<AlertRequest> alerts = {alert("a"), alert("b")};
            transaction.send_group_findings(std::move(group), std::move(alerts));
            // The call takes over the findings and leaves the caller's vector empty.
            EXPECT_TRUE(group.empty());
            EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
            // Comes after the 500 events, 2100 findings and two alerts, so what follows is all
            // that the commit stores and counts: 3 events instead of 503.
            if (c.restart) transaction.restart();
            transaction.send_events(events(3, "late-"));
            std::vector<ThreatRecord> last = {finding("no raw data")};
            std::vector<AlertRequest> last_alerts = {alert("c")};
            transaction.send_group_findings(std::move(last), std::move(last_alerts));
            return transaction.commit();
        };
        if (c.refused_reason) {
            EXPECT_THROW(run(), DatabaseError);
            EXPECT_TRUE(logs.contains(std::string("Insert failed: refused ") + c.refused_reason, "DB"));
        } else {
            EXPECT_EQ(run(), c.restart ? 3 : 503);
        }
        EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), c.findings);
        EXPECT_EQ(db.scalar("SELECT coalesce(string_agg(fields::json->>'file_path', ',' ORDER BY id), '') FROM "
                            "alert_outbox_alerts"),
                  c.alerts);
        if (c.refused_reason) {
            EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
            continue;
        }
        // Each row as the one-by-one insert stores it, in the order given.
        EXPECT_EQ(db.scalar("SELECT concat_ws('|', detection_reason, affected_users::text, raw_detection_data::text, "
                            "audit_event_id IS NULL, confidence_score) FROM threat_detections ORDER BY id DESC LIMIT 1"),
                  "no raw data|{NULL}|{}|t|0.8");
        // After a restart only one finding is left, so the order of the first three can be checked
        // only in the stored case.
        if (!c.restart) {
            EXPECT_EQ(db.scalar("SELECT string_agg(detection_reason, ',' ORDER BY id) FROM (SELECT * FROM "
                                "threat_detections ORDER BY id LIMIT 3) t"),
                      "g-0,g-1,g-2");
        }
    }
}

TEST_F(EventStore, RestartDropsWhatWasSentAndGoesOn) {
    EventTransaction transaction = store->begin_event_transaction();
    transaction.send_events(events(5, "outranked-"));
    transaction.insert_threat_detection(finding("outranked"));
    // Undoes the finding too, although its insert had already returned an id, and the same
    // transaction object carries on with a count that begins again at zero.
    transaction.restart();
    transaction.send_events(events(2, "kept-"));
    EXPECT_EQ(transaction.commit(), 2);
    EXPECT_EQ(db.scalar("SELECT string_agg(unique_id, ',' ORDER BY unique_id) FROM audit_events"), "kept-0,kept-1");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
    EXPECT_THROW(transaction.send_events(events(1)), DatabaseError);  // committed: done
}

TEST_F(EventStore, ThePatternColumnIsNamedOnlyForAGroupThatCarriesOne) {
    db.exec("CREATE TABLE narrow_events (LIKE audit_events INCLUDING ALL)");
    // An insert naming ransomware_pattern now fails in this table. The three plain events going in
    // therefore show that the column was left out of their statement.
    db.exec("ALTER TABLE narrow_events DROP COLUMN ransomware_pattern");
    EXPECT_EQ(store->execute_batch_insert("narrow_events", events(3)), 3);
    std::vector<AuditEvent> classified = events(1, "classified-");
    classified[0].set_text(AuditColumn::ransomware_pattern, "*.docx");
    EXPECT_THROW(store->execute_batch_insert("narrow_events", classified), DatabaseError);
    EXPECT_TRUE(logs.contains("Batch insert failed: column \"ransomware_pattern\"", "DB"));
    // Still the three plain rows: the refused row added nothing.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM narrow_events"), "3");

    // The table name becomes part of the SQL text, so it is checked before use. A name with a
    // semicolon and spaces is rejected when the transaction begins, and one that starts with a
    // digit by the batch insert.
    EXPECT_THROW(store->begin_event_transaction("audit_events; DROP TABLE threat_detections"), DatabaseError);
    EXPECT_THROW(store->execute_batch_insert("1audit_events", events(1)), DatabaseError);
    EXPECT_TRUE(logs.contains("Batch insert failed: table name is not a plain identifier", "DB"));
}

TEST_F(EventStore, FindingsAndAlertsByCopyKeepEveryTextAsTheOneByOneInsertDoes) {
    // Texts COPY must escape or that its array and JSON forms must quote, beside absent and empty ones.
    const std::string awkward = "tab\there \"quoted\" back\\slash\nnew\rline {brace,comma} dépt ✅";
    ThreatRecord odd = finding(awkward);
    odd.confidence_score = 0.1 + 0.2;  // read back only from its shortest exact text
    odd.audit_event_id = 42;
    // The last element is the word NULL as text, which must be quoted in an array literal or it
    // would read as the null beside it. The empty string needs quotes as well.
    odd.affected_files = TextArray{awkward, std::string(), std::nullopt, std::string("NULL")};
    // An array with no elements, as opposed to an absent one.
    odd.affected_users = TextArray{};
    odd.source_system.reset();
    odd.attack_vector = "";
    odd.raw_detection_data = R"({"file": "C:\\share\\a\tb", "note": "é \"x\"", "n": [1, null]})";
    // 7 microseconds past 10:00:00 UTC. The offset of 3600 does not move the instant, as the check
    // on created_at below expects 10:00:00.000007Z.
    const AlertRequest alert{"threat_finding", "ransomware", awkward, TimestampTz{1714557600LL * 1'000'000 + 7, 3600},
                             "🦠 " + awkward, awkward, Json{{"file_path", awkward}, {"user", "dom\\al\tice"}}};
    // Before the server's own epoch of 2000-01-01, a time it keeps as a negative number.
    const AlertRequest before_2000{"threat_finding", "ransomware", "fas1", TimestampTz{946'684'799'999'999, 0}, "", "",
                                   Json::object()};

    std::int64_t one_by_one = 0;
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(2));
        // The same finding goes in by both routes within one transaction, and the returned id
        // later tells the two rows apart.
        one_by_one = transaction.insert_threat_detection(odd);
        transaction.send_group_findings(std::vector{odd}, std::vector{alert, before_2000});
        // Keeps the server going between groups, as the reader does, before the next group.
        for (int i = 0; i < 64; ++i) transaction.pump();
        transaction.send_events(events(1, "next-"));
        EXPECT_EQ(transaction.commit(), 3);
    }
    const auto row = [&](const std::string& where) {
        return db.scalar(
            "SELECT concat_ws('|', threat_type, severity, confidence_score, audit_event_id, detection_rule, "
            "detection_reason, affected_files::text, affected_users::text, source_system IS NULL, attack_vector, "
            "raw_detection_data::text, detection_time) FROM threat_detections WHERE " +
            where);
    };
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "2");
    // With exactly two findings stored, the row whose id differs is the copied one. source_system
    // is compared through IS NULL because concat_ws would silently skip a NULL.
    EXPECT_EQ(row("id <> " + std::to_string(one_by_one)), row("id = " + std::to_string(one_by_one)));
    const std::string copied = " FROM threat_detections WHERE id <> " + std::to_string(one_by_one);
    EXPECT_EQ(db.scalar("SELECT detection_reason" + copied), awkward);
    EXPECT_EQ(db.scalar("SELECT confidence_score = 0.30000000000000004::float8" + copied), "t");
    // SQL arrays count from 1, so element 3 is the null, third in the list given above.
    EXPECT_EQ(db.scalar("SELECT affected_files[1] = detection_reason AND affected_files[3] IS NULL" + copied), "t");
    const std::string first_alert = " FROM alert_outbox_alerts ORDER BY id LIMIT 1";
    // Compares the alert's texts with each other on the server. The next check ties message to the
    // exact text, and through it source, title and file_path too.
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', created_at = '2024-05-01T10:00:00.000007Z'::timestamptz, alert_type, "
                        "source = message, title = '🦠 ' || message, fields::json->>'file_path' = message)" +
                        first_alert),
              "t|threat_finding|t|t|t");
    EXPECT_EQ(db.scalar("SELECT message" + first_alert), awkward);
    EXPECT_EQ(db.scalar("SELECT fields::json->>'user'" + first_alert), "dom\\al\tice");
    // Empty texts keep their separators in concat_ws while NULLs drop out, so three bars in a row
    // show that title and message were stored as empty strings; NULLs would give "t|{}".
    EXPECT_EQ(
        db.scalar("SELECT concat_ws('|', created_at = '1999-12-31T23:59:59.999999Z'::timestamptz, title, message, "
                  "fields::text) FROM alert_outbox_alerts ORDER BY id DESC LIMIT 1"),
        "t|||{}");

    // A NUL cannot be stored: refused before anything is sent, and the transaction can only roll back.
    ThreatRecord with_nul = finding(std::string("a\0b", 3));
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(2, "nul-"));
        EXPECT_THROW(transaction.send_group_findings(std::vector{with_nul}, {}), DatabaseError);
        EXPECT_TRUE(logs.contains("Insert failed: a text value contains a NUL character", "DB"));
        EXPECT_THROW(transaction.commit(), DatabaseError);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE unique_id LIKE 'nul-%'"), "0");
}

TEST_F(EventStore, AFindingRefusedWhilePumpingSurfacesOnceAtTheNextCall) {
    // The refused finding is second of 72, so the server meets it early in the COPY, with much of
    // the text still to come.
    refuse("threat_detections", "detection_reason", "bad");
    {
        EventTransaction transaction = store->begin_event_transaction();
        transaction.send_events(events(500));
        // Enough text that the findings' COPY starts while the transaction is pumped, not at the commit.
        std::vector<ThreatRecord> group{finding("good"), finding("bad")};
        ThreatRecord padded = finding("good");
        // 16 << 10 is 16384 characters, and 70 such findings come to 1146880, a little over a
        // megabyte.
        padded.attack_vector.assign(std::size_t{16} << 10U, 'x');
        group.insert(group.end(), 70, padded);
        transaction.send_group_findings(std::move(group), {});
        // Pumped until the server has refused a finding: the refusal waits for the next call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool refused = false;
        while (!refused && std::chrono::steady_clock::now() < deadline) {
            transaction.pump();
            refused = db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "state = 'idle in transaction (aborted)'") != "0";
        }
        EXPECT_TRUE(refused);
        // The server has refused the row by now, but nothing is logged until a call reports it.
        EXPECT_FALSE(logs.contains("refused bad"));
        EXPECT_THROW(transaction.send_events(events(1, "late-")), DatabaseError);
        EXPECT_THROW(transaction.commit(), DatabaseError);
    }
    std::size_t logged = 0;
    // Counts the messages that begin with the refusal. Both calls above threw, yet the failure
    // must be logged a single time.
    for (const std::string& message : logs.messages("DB")) logged += message.find("Insert failed: refused bad") == 0;
    EXPECT_EQ(logged, 1U);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
}
