// The road of one audit event through the real components: read from an audit file, threat rules,
// classification against patterns in the database, batch store, finding store, alert, and the
// next read skipping what is stored.
#include <gtest/gtest.h>

#include "core/settings/settings.h"
#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/event_ingest.h"
#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "support/audit_log.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using veyra::testing::LogCapture;
using veyra::testing::TempDir;
using veyra::testing::TestDatabase;

TEST(AuditPipeline, FileToStoreWithClassificationFindingsAndAlert) {
    TestDatabase db;
    db.reset();
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.LOCKED', 'manual'), ('*.locky', 'remote')");

    veyra::testing::BotApiStandIn telegram("123:abc");
    Json config = veyra::testing::test_config();
    config["threat_detection"] = {{"enable_ransomware_detection", true}, {"file_extension_monitoring", {"locked"}}};
    config["alerting"] = {
        {"telegram",
         {{"enabled", true}, {"bot_token", "123:abc"}, {"chat_id", 42}, {"api_base_url", telegram.base_url()}}}};
    auto alerter = std::make_shared<TelegramAlerter>(load_settings(config).telegram.get());
    auto store = create_database(DatabaseSettings::from_document(config));
    auto processor = create_processor(load_settings(config).processor.get(), alerter);
    const auto file = std::filesystem::path(VEYRA_TEST_DATA_DIR) / "audit" / "ontap_namespace.xml";

    auto [events, threats] = processor->parse_audit_file(file, "fas1", std::nullopt);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(threats.size(), 2u);  // extension rule and rename rule, both for the rename
    {
        ScopedConnection scope = store->get_connection();
        processor->process_events_with_ransomware_check(events, &scope);
    }
    EXPECT_EQ(events[0].result(), "CLEAN");
    EXPECT_EQ(events[1].result(), "RANSOMWARE");
    EXPECT_EQ(events[1].ransomware_pattern(), "*.locked");

    EXPECT_EQ(store->execute_batch_insert("audit_events", events), 2);
    for (auto threat : threats) {
        threat.audit_event_id.reset();
        store->insert_threat_detection(threat);
    }

    EXPECT_EQ(db.scalar("SELECT result || '|' || ransomware_pattern || '|' || file_path FROM audit_events "
                        "WHERE event_id = 9999"),
              "RANSOMWARE|*.locked|/d/a.txt.locked");
    EXPECT_EQ(db.scalar("SELECT result || '|' || (ransomware_pattern IS NULL) FROM audit_events WHERE event_id = 4663"),
              "CLEAN|true");
    // Stored texts are the reader's own, byte for byte, and the zone-aware time keeps its microseconds.
    EXPECT_EQ(db.scalar("SELECT raw_event_data::text FROM audit_events WHERE event_id = 4663"),
              events[0].raw_event_data().value_or("<none>"));
    EXPECT_EQ(db.scalar("SELECT to_char(time_created AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM audit_events "
                        "WHERE event_id = 4663"),
              "2024-05-01 10:00:00.123456");
    EXPECT_EQ(db.scalar("SELECT string_agg(detection_rule, ',' ORDER BY id) FROM threat_detections"),
              "suspicious_file_extension,file_encryption_rename");

    const auto texts = telegram.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("📁 File: `(v);/d/a.txt.locked`"), std::string::npos) << texts[0];

    // The next cycle asks for the newest stored time and reads nothing again: both events share it.
    const TimestampTz last = store->get_last_event_time("fas1");
    EXPECT_EQ(iso_text(TimestampTz{last.utc_micros, 0}), "2024-05-01T10:00:00.123456+00:00");
    const auto [again, again_threats] = processor->parse_audit_file(file, "fas1", last);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(again_threats.empty());
    store->close();
    db.reset();
}

// One source's cycle through the streaming path: the patterns, then read, check and store each group
// with its findings in one transaction, then one commit. Returns what was sent, or throws what the
// store threw.
std::int64_t ingest(AuditEventProcessor& processor, VeyraDB& store, const std::filesystem::path& file,
                    std::optional<TimestampTz> last, std::size_t batch_size = kDefaultBatchSize,
                    bool store_alerts = false) {
    const RansomwareCheck check = processor.start_ransomware_check(store.connection_factory());
    EventTransaction transaction = store.begin_event_transaction();
    IngestOptions options;
    options.store_alerts = store_alerts;
    options.source = "fas1";
    EventIngest sink(check, transaction, options);
    if (!processor.read_audit_file(file, "fas1", last, sink, batch_size).read) return 0;
    return transaction.commit();
}

class StreamingIngest : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset();
        db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote')");
        config["threat_detection"] = {{"file_extension_monitoring", {"locky"}}, {"suspicious_patterns", {"plan"}}};
        store = create_database(DatabaseSettings::from_document(config));
        processor = create_processor(load_settings(config).processor.get(), nullptr);
    }
    void TearDown() override {
        store.reset();
        db.exec("DROP TRIGGER IF EXISTS refuse_rows ON audit_events");
        db.reset();
    }
    // The stored events and findings, as text, without their generated keys and times of storing.
    std::string stored() {
        return db.scalar(
                   "SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY unique_id), '') FROM (SELECT unique_id, "
                   "time_created, event_id, result, username, user_ip, user_port, object_name, file_path, "
                   "file_extension, ransomware_pattern, file_size, raw_event_data::text FROM audit_events) t") +
               "\n" +
               db.scalar(
                   "SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY id), '') FROM (SELECT id, detection_rule, "
                   "detection_reason, affected_files, affected_users, source_system, raw_detection_data::text "
                   "FROM threat_detections) t");
    }
    void reset_stored() { db.exec("TRUNCATE audit_events, threat_detections RESTART IDENTITY"); }
    // The server refuses the event of handle h500: the last group of a 501-event file fails.
    void refuse_last_group() {
        db.exec(
            "CREATE OR REPLACE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.handle_id = "
            "'h500' THEN RAISE EXCEPTION 'refused %', NEW.handle_id; END IF; RETURN NEW; END $$");
        db.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_row()");
    }

    TestDatabase db;
    TempDir dir;
    Json config = veyra::testing::test_config();
    std::unique_ptr<VeyraDB> store;
    std::unique_ptr<AuditEventProcessor> processor;
};

TEST_F(StreamingIngest, GroupBoundariesStoreWhatOneCallStores) {
    for (const int count : {0, 1, 500, 501}) {
        SCOPED_TRACE(::testing::Message() << count << " events");
        const auto file = dir.write("audit.xml", veyra::testing::audit_log_xml(count));
        reset_stored();
        LogCapture capture;
        EXPECT_EQ(ingest(*processor, *store, file, std::nullopt), count);
        EXPECT_TRUE(capture.contains("📄 audit.xml: " + std::to_string(count) + " new | 0 skipped", "PS"));
        const std::string streamed = stored();

        // The former way: the whole list read, classified, stored by the generic batch insert, then each finding.
        reset_stored();
        auto [events, findings] = processor->parse_audit_file(file, "fas1", std::nullopt);
        {
            ScopedConnection scope = store->get_connection();
            processor->process_events_with_ransomware_check(events, &scope);
        }
        std::vector<Record> rows;
        for (const auto& event : events) rows.push_back(event.to_record());
        store->execute_batch_insert("audit_events", rows);
        for (const auto& finding : findings) store->insert_threat_detection(finding.to_record());
        EXPECT_EQ(stored(), streamed);
        if (count == 501) {
            EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE result = 'RANSOMWARE'"), "167");
            EXPECT_NE(db.scalar("SELECT count(*) FROM threat_detections"), "0");
        }
    }
}

TEST_F(StreamingIngest, AFailureInTheLastGroupLeavesNothingStored) {
    const auto file = dir.write("audit.xml", veyra::testing::audit_log_xml(501));
    refuse_last_group();
    LogCapture capture;
    EXPECT_THROW(ingest(*processor, *store, file, std::nullopt), DatabaseError);
    EXPECT_TRUE(capture.contains("Batch insert failed: refused h500", "DB"));
    EXPECT_FALSE(capture.contains("Failed to parse audit file", "PS"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM threat_detections"), "0");
}

TEST_F(StreamingIngest, AlertsOfARolledBackReadAreNeverWrittenAndOneEachOnceTheReadIsStored) {
    const auto file = dir.write("audit.xml", veyra::testing::audit_log_xml(501));
    refuse_last_group();
    {
        LogCapture capture;
        // The first group's ransomware events were classified and their alerts written before the last
        // group failed: the rollback takes the alerts with the events.
        EXPECT_THROW(ingest(*processor, *store, file, std::nullopt, kDefaultBatchSize, true), DatabaseError);
        EXPECT_TRUE(capture.contains("Batch insert failed: refused h500", "DB"));
        // Classification reports nothing itself: the detection lines wait for the commit.
        EXPECT_FALSE(capture.contains("RANSOMWARE DETECTED"));
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts"), "0");

    db.exec("DROP TRIGGER refuse_rows ON audit_events");
    EXPECT_EQ(ingest(*processor, *store, file, std::nullopt, kDefaultBatchSize, true), 501);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE result = 'RANSOMWARE'"), "167");
    EXPECT_EQ(
        db.scalar("SELECT count(*) || '/' || count(DISTINCT fields::json->>'event_unique_id') FROM alert_outbox_alerts "
                  "WHERE alert_type = 'ransomware_detected' AND level = 'ransomware'"),
        "167/167");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts a LEFT JOIN audit_events e ON e.unique_id = "
                        "a.fields::json->>'event_unique_id' WHERE a.alert_type = 'ransomware_detected' AND "
                        "(e.unique_id IS NULL OR e.result <> 'RANSOMWARE')"),
              "0")
        << "an alert for an event that was not stored as ransomware";
    // One finding alert per ransomware finding, written with the findings group by group.
    EXPECT_NE(db.scalar("SELECT count(*) FROM threat_detections WHERE lower(threat_type) = 'ransomware'"), "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE alert_type = 'threat_finding'"),
              db.scalar("SELECT count(*) FROM threat_detections WHERE lower(threat_type) = 'ransomware'"));
}

TEST_F(StreamingIngest, RepeatedEventsInAFileAndAcrossCyclesAreStoredOnce) {
    using veyra::testing::numbered_event_xml;
    std::vector<std::string> first;
    for (int i = 0; i < 12; ++i) first.push_back(numbered_event_xml(i));
    first.push_back(numbered_event_xml(3));  // real logs repeat events, here across groups of 5
    const auto file = dir.write("audit.xml", veyra::testing::audit_log_xml(first));
    EXPECT_EQ(ingest(*processor, *store, file, std::nullopt, 5), 13);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "12");
    const std::string rows_sql =
        "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM audit_events t WHERE handle_id NOT IN ('h12', 'h13')";
    const std::string first_rows = db.scalar(rows_sql);

    // The newest stored time was lost (the one-hour fallback reaches back past it): the whole file is
    // read again, with two events appended; only those two are new to the store.
    first.push_back(numbered_event_xml(12));
    first.push_back(numbered_event_xml(13));
    const auto grown = dir.write("audit.xml", veyra::testing::audit_log_xml(first));
    EXPECT_EQ(ingest(*processor, *store, grown, std::nullopt, 5), 15);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "14");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE handle_id IN ('h12', 'h13')"), "2");
    EXPECT_EQ(db.scalar(rows_sql), first_rows);
}

}  // namespace
}  // namespace veyra
