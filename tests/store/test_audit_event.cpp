/*
 * Checks, without a database, how an audit event holds its text columns and how an event or a
 * threat finding turns into a Record. Texts enter together through an array with one slot per
 * column, or singly through set_text, and leave through accessors that tell an unset text from an
 * empty one. Numbers and the time are plain members beside them. to_record joins both kinds into
 * named, typed values in a fixed order.
 */
#include <gtest/gtest.h>

#include "core/store/audit_event.h"
#include "core/store/threat_record.h"

using namespace veyra;

TEST(AuditEvent, TextsLiveInOneBufferAndReadBackWhateverTheirSource) {
    const std::string object_name = "(vol1);/share/a.locky";
    AuditEvent::Texts texts{};
    texts[static_cast<std::size_t>(AuditColumn::object_name)] = object_name;
    // Dropping the seven characters of "(vol1);" makes this a view into the middle of object_name,
    // so three slots are fed from overlapping bytes.
    texts[static_cast<std::size_t>(AuditColumn::file_path)] = std::string_view(object_name).substr(7);
    texts[static_cast<std::size_t>(AuditColumn::new_path)] = object_name;
    texts[static_cast<std::size_t>(AuditColumn::username)] = std::string_view("");
    // The array is indexed by column, so a numeric column has a slot too; text put there must not
    // reach the number, which stays unset.
    texts[static_cast<std::size_t>(AuditColumn::event_id)] = std::string_view("ignored: not a text column");
    AuditEvent event;
    event.assign_texts(texts);
    EXPECT_EQ(event.object_name(), "(vol1);/share/a.locky");
    EXPECT_EQ(event.file_path(), "/share/a.locky");
    EXPECT_EQ(event.new_path(), "(vol1);/share/a.locky");
    EXPECT_EQ(event.username(), "");  // empty, not null
    EXPECT_FALSE(event.old_path().has_value());
    EXPECT_FALSE(event.event_id.has_value());

    // Setting a text from the event's own texts, and replacing one, leaves the others intact.
    event.set_text(AuditColumn::old_path, event.file_path());
    event.set_text(AuditColumn::result, "RANSOMWARE");
    // Much longer than the texts already held, so storage that lost or mixed up the earlier ones
    // while making room would show in the checks below.
    event.set_text(AuditColumn::ransomware_pattern, std::string(200, 'p'));
    event.set_text(AuditColumn::object_name, std::nullopt);
    EXPECT_EQ(event.old_path(), "/share/a.locky");
    EXPECT_EQ(event.file_path(), "/share/a.locky");
    EXPECT_EQ(event.result(), "RANSOMWARE");
    EXPECT_EQ(event.ransomware_pattern(), std::string(200, 'p'));
    EXPECT_FALSE(event.object_name().has_value());
}

TEST(AuditEvent, AccessByNameGivesTypedValuesAndTheReadersColumns) {
    AuditEvent event;
    event.time_created = TimestampTz{1714557600'000000, 7200};
    event.event_id = 4663;
    // Zero is a value and must come back as 0, unlike user_port, which is left unset and comes
    // back null.
    event.file_size = 0;
    event.set_text(AuditColumn::unique_id, "src_4663_t_");
    event.set_text(AuditColumn::raw_event_data, R"({"event_id": "4663"})");

    const Record record = event.to_record();
    // Unset columns such as username still appear, as null; only the pattern is left out. The loop
    // can stop one name short because that column comes last in kAuditEventColumns.
    ASSERT_EQ(record.size(), kAuditColumnCount - 1);  // no ransomware_pattern before classification
    for (std::size_t c = 0; c + 1 < kAuditColumnCount; ++c) EXPECT_EQ(record.fields()[c].first, kAuditEventColumns[c]);
    EXPECT_EQ(record.get("time_created"), Value(TimestampTz{1714557600'000000, 7200}));
    EXPECT_EQ(record.get("event_id"), Value(std::int64_t{4663}));
    EXPECT_EQ(record.get("file_size"), Value(std::int64_t{0}));
    EXPECT_TRUE(is_null(record.get("user_port")));
    EXPECT_TRUE(is_null(record.get("username")));
    EXPECT_EQ(record.get("unique_id"), Value(std::string("src_4663_t_")));
    EXPECT_EQ(record.get("raw_event_data"), Value(JsonText{R"({"event_id": "4663"})"}));

    event.set_text(AuditColumn::ransomware_pattern, "*.locky");
    EXPECT_EQ(event.to_record().get("ransomware_pattern"), Value(std::string("*.locky")));
    EXPECT_EQ(audit_column_named("file_path"), AuditColumn::file_path);
    EXPECT_FALSE(audit_column_named("id").has_value());
}

TEST(AuditEvent, EqualityComparesValuesNotLayout) {
    AuditEvent a;
    a.set_text(AuditColumn::object_name, "x");
    a.set_text(AuditColumn::object_name, "(v);/a.txt");  // leaves the old bytes behind in the buffer
    AuditEvent::Texts texts{};
    texts[static_cast<std::size_t>(AuditColumn::object_name)] = "(v);/a.txt";
    AuditEvent b;
    b.assign_texts(texts);
    EXPECT_EQ(a, b);
    b.set_text(AuditColumn::username, "");
    EXPECT_NE(a, b);  // empty is not null
    b.set_text(AuditColumn::username, std::nullopt);
    // With username null again the two events match, so the offset alone has to make them differ.
    b.time_created.offset_seconds = 3600;
    EXPECT_NE(a, b);  // the zone the log wrote is kept
}

TEST(ThreatRecord, RecordFormKeepsTheRulesKeysAndAddsTheEventIdOnlyWhenSet) {
    ThreatRecord finding;
    finding.threat_type = "ransomware";
    finding.affected_users = TextArray{std::nullopt};
    finding.raw_detection_data = R"({"extension": "locky"})";
    Record record = finding.to_record();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record) keys.push_back(key);
    // Order counts here. source_system is listed although unset, while audit_event_id is absent
    // until it has a value.
    EXPECT_EQ(keys, (std::vector<std::string>{"threat_type", "severity", "confidence_score", "detection_rule",
                                              "detection_reason", "affected_files", "affected_users", "source_system",
                                              "attack_vector", "raw_detection_data"}));
    EXPECT_TRUE(is_null(record.get("source_system")));
    EXPECT_EQ(record.get("raw_detection_data"), Value(JsonText{R"({"extension": "locky"})"}));
    finding.audit_event_id = 7;
    EXPECT_EQ(finding.to_record().get("audit_event_id"), Value(std::int64_t{7}));
}
