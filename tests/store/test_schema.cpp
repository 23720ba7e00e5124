#include <gtest/gtest.h>

#include "support/test_support.h"

using veyra::testing::TestDatabase;

TEST(Schema, AppliesTwiceWithoutHarmAndKeepsRows) {
    TestDatabase db;
    db.reset();
    db.exec("INSERT INTO audit_events (unique_id) VALUES ('keep-me')");
    db.apply_schema();
    db.apply_schema();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "1");
    db.reset();
}

TEST(Schema, ConstraintsAndServerFilledColumns) {
    TestDatabase db;
    db.reset();
    // Every column but id accepts null; (unique_id, time_created) is the conflict target.
    db.exec("INSERT INTO audit_events DEFAULT VALUES");
    for (int i = 0; i < 2; ++i)
        db.exec("INSERT INTO audit_events (unique_id, time_created) VALUES ('a', '2026-01-01 00:00+00') "
                "ON CONFLICT (unique_id, time_created) DO NOTHING");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "2");
    db.exec("INSERT INTO threat_detections (affected_users) VALUES (ARRAY['u', NULL])");
    EXPECT_EQ(db.scalar("SELECT detection_time IS NOT NULL FROM threat_detections"), "t");
    EXPECT_EQ(db.scalar("SELECT affected_users[2] IS NULL FROM threat_detections"), "t");
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'manual')");
    EXPECT_EQ(db.scalar("SELECT pg_typeof(created_at)::text FROM audit_extensions"), "timestamp without time zone");
    EXPECT_EQ(db.scalar("SELECT abs(extract(epoch FROM created_at - LOCALTIMESTAMP)) < 60 FROM audit_extensions"), "t");
    // JSON keeps the text as written, member order and spacing included.
    db.exec(R"(INSERT INTO audit_events (raw_event_data) VALUES ('{"z": 1, "a": "\u00e9"}'))");
    EXPECT_EQ(db.scalar("SELECT raw_event_data::text FROM audit_events WHERE raw_event_data IS NOT NULL"),
              R"({"z": 1, "a": "\u00e9"})");
    db.reset();
}

TEST(Schema, NewestTimeOfOneSourceUsesTheIndex) {
    TestDatabase db;
    db.exec("SET enable_seqscan = off");
    const std::string plan = db.lines(
        "EXPLAIN SELECT max(time_created) FROM audit_events WHERE source_system = 'fas1'");
    // Each partition answers from its own copy of the (source_system, time_created) index.
    EXPECT_NE(plan.find("Index Only Scan using audit_events_default_source_system_time_created_idx"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

TEST(Schema, AnOutboxOfTheEarlierFormLosesItsKeyAndKeepsItsRows) {
    TestDatabase db;
    db.reset();
    db.exec("DROP TABLE alert_outbox_delivery, alert_outbox CASCADE");  // and the views on them
    db.exec("CREATE TABLE alert_outbox (id BIGSERIAL PRIMARY KEY, created_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
            "alert_type TEXT NOT NULL, level TEXT NOT NULL, source TEXT, title TEXT, message TEXT, "
            "fields JSON NOT NULL DEFAULT '{}', settled_at TIMESTAMPTZ)");
    db.exec("CREATE TABLE alert_outbox_delivery (outbox_id BIGINT NOT NULL REFERENCES alert_outbox (id) "
            "ON DELETE CASCADE, output TEXT NOT NULL, state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
            "next_try TIMESTAMPTZ, updated_at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (outbox_id, output))");
    db.exec(R"(INSERT INTO alert_outbox (alert_type, level, fields) VALUES ('threat_finding', 'ransomware', '{"z": 1, "user": "al"}'))");
    db.exec("INSERT INTO alert_outbox_delivery (outbox_id, output, state) VALUES (1, 'syslog', 'failed')");
    db.apply_schema();
    db.apply_schema();

    // Only the deliveries' own key is left; the rows and their text are as they were.
    EXPECT_EQ(db.scalar("SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE conrelid IN "
                        "('alert_outbox'::regclass, 'alert_outbox_delivery'::regclass) AND contype IN ('p', 'f', 'u')"),
              "alert_outbox_delivery_pkey");
    EXPECT_EQ(db.scalar("SELECT pg_typeof(fields)::text || ' ' || fields || ' ' || (fields::json->>'user') "
                        "FROM alert_outbox"),
              R"(text {"z": 1, "user": "al"} al)");
    EXPECT_EQ(db.scalar("SELECT outbox_id || ':' || output || '=' || state FROM alert_outbox_delivery"), "1:syslog=failed");
    db.exec("INSERT INTO alert_outbox (alert_type, level) VALUES ('t', 'l')");
    // The ids step on by the alerts a row can hold, past the row of the earlier form, which holds one.
    EXPECT_EQ(db.scalar("SELECT id || ' ' || fields FROM alert_outbox ORDER BY id DESC LIMIT 1"), "17 {}");
    EXPECT_EQ(db.scalar("SELECT string_agg(id || ':' || alert_count || ':' || coalesce(more_alerts, '-'), ' ' "
                        "ORDER BY id) FROM alert_outbox"),
              "1:1:- 17:1:-");
    EXPECT_EQ(db.scalar("SELECT string_agg(id || '=' || state, ' ') FROM alert_outbox_alert_outcomes"), "1=failed");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'alert_outbox'"), "2");
    // Emptied, the outbox takes its deliveries with it: ids that start again find no old outcome.
    db.exec("TRUNCATE alert_outbox RESTART IDENTITY");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM alert_outbox_delivery"), "0");
    db.reset();
}
