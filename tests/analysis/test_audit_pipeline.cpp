// The road of one audit event through the real components: read from an audit file, threat rules,
// classification against patterns in the database, batch store, finding store, alert, and the
// next read skipping what is stored.
#include <gtest/gtest.h>

#include "core/analysis/audit_processor.h"
#include "core/store/database.h"
#include "core/alerting/telegram_alerter.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using veyra::testing::TestDatabase;

TEST(AuditPipeline, FileToStoreWithClassificationFindingsAndAlert) {
    TestDatabase db;
    db.reset();
    db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.LOCKED', 'manual'), ('*.locky', 'remote')");

    veyra::testing::BotApiStandIn telegram("123:abc");
    Json config = veyra::testing::test_config();
    config["threat_detection"] = {{"enable_ransomware_detection", true}, {"file_extension_monitoring", {"locked"}}};
    config["alerting"] = {{"telegram",
                           {{"enabled", true},
                            {"bot_token", "123:abc"},
                            {"chat_id", 42},
                            {"api_base_url", telegram.base_url()}}}};
    auto alerter = std::make_shared<TelegramAlerter>(section(config, "alerting"));
    auto store = create_database(config);
    auto processor = create_processor(config, alerter);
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

}  // namespace
}  // namespace veyra
