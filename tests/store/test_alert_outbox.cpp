#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/store/alert_outbox.h"
#include "core/store/database.h"
#include "support/outbox_fixture.h"  // on the shared TestDatabase: its tests take the postgres lock

using namespace veyra;

namespace {

constexpr std::int64_t kSecond = 1'000'000;
const TimestampTz kNow{1'800'000'000 * kSecond, 0};

TimestampTz at(std::int64_t seconds_from_now) { return TimestampTz{kNow.utc_micros + seconds_from_now * kSecond, 0}; }

AlertRequest request(const std::string& file, std::int64_t seconds_from_now = 0) {
    return {"ransomware_detected", "ransomware", "fas1", at(seconds_from_now), "🦠 RANSOMWARE DETECTED",
            "*.locky - " + file, Json{{"file_path", file}, {"user", "éve \"x\""}, {"pattern", "*.locky"}}};
}

class AlertOutboxTest : public veyra::testing::OutboxTest {
protected:
    std::vector<DueAlert> due(const std::vector<std::string>& outputs, TimestampTz now, std::size_t limit = 100) {
        auto scope = store_->get_connection();
        return alert_outbox::fetch_due(scope, outputs, now, limit);
    }
    void record(const std::vector<DeliveryRecord>& records, const std::vector<std::string>& outputs) {
        auto scope = store_->get_connection();
        alert_outbox::record(scope, records, outputs, kNow);
        scope.commit();
    }
    std::string ids_of(const std::vector<DueAlert>& alerts) {
        std::string out;
        for (const auto& alert : alerts) out += std::to_string(alert.id) + ":" + alert.output + " ";
        return out;
    }
};

TEST_F(AlertOutboxTest, RowsComeBackWholeInOrderForEveryOutput) {
    enqueue({request("(vol1);/a.locky"), request("(vol1);/b.locky", 1), request("(vol1);/c.locky", 2)});
    const auto alerts = due({"syslog", "webhook"}, kNow, 100);
    EXPECT_EQ(ids_of(alerts), "1:syslog 1:webhook 2:syslog 2:webhook 3:syslog 3:webhook ");
    const auto& first = alerts.front();
    EXPECT_EQ(first.request.type, "ransomware_detected");
    EXPECT_EQ(first.request.level, "ransomware");
    EXPECT_EQ(first.request.source, "fas1");
    EXPECT_EQ(first.request.time, kNow);
    EXPECT_EQ(first.request.title, "🦠 RANSOMWARE DETECTED");
    EXPECT_EQ(first.request.fields, (Json{{"file_path", "(vol1);/a.locky"}, {"user", "éve \"x\""}, {"pattern", "*.locky"}}));
    EXPECT_EQ(first.attempts, 0);
    EXPECT_EQ(ids_of(due({"syslog"}, kNow, 2)), "1:syslog 2:syslog ");
    EXPECT_TRUE(due({}, kNow).empty());
}

TEST_F(AlertOutboxTest, ATurnReadsAboutTheRowsItTakesNotTheWholeBacklog) {
    // An attack's backlog in small: 20,000 rows waiting, the first 150 for a webhook retry, so the turn
    // has to look past them, and no more than that.
    db_.exec("INSERT INTO alert_outbox (alert_type, level, created_at) SELECT 'threat_finding', 'ransomware', "
             "to_timestamp(1800000000) FROM generate_series(1, 20000)");
    db_.exec("INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try) "
             "SELECT g, 'webhook', 'failed', 1, to_timestamp(1900000000) FROM generate_series(1, 150) g");
    db_.exec("ANALYZE alert_outbox, alert_outbox_delivery");
    auto scope = store_->get_connection();
    const auto alerts = alert_outbox::fetch_due(scope, {"webhook"}, kNow, 10);
    std::string expected;
    for (int id = 151; id <= 160; ++id) expected += fmt::format("{}:webhook ", id);
    EXPECT_EQ(ids_of(alerts), expected);
    EXPECT_EQ(alerts.front().request.fields, Json::object());
    // What this transaction read of the table, as the server counted it.
    EXPECT_EQ(scope.query("SELECT (seq_tup_read = 0 AND idx_tup_fetch < 1000)::text AS small FROM "
                          "pg_stat_xact_user_tables WHERE relname = 'alert_outbox'")
                  .front()
                  .text("small"),
              "true");
    scope.commit();

    // 5,000 rows waiting: walked past in chunks that grow, the last of them holding the first due rows.
    db_.exec("INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try) "
             "SELECT g, 'webhook', 'failed', 1, to_timestamp(1900000000) FROM generate_series(151, 5000) g");
    expected.clear();
    for (int id = 5001; id <= 5010; ++id) expected += fmt::format("{}:webhook ", id);
    EXPECT_EQ(ids_of(due({"webhook"}, kNow, 10)), expected);
    EXPECT_EQ(ids_of(due({"webhook"}, at(100'000'000), 3)), "1:webhook 2:webhook 3:webhook ");
}

TEST_F(AlertOutboxTest, AnUncommittedEnqueueLeavesNoRow) {
    {
        auto scope = store_->get_connection();
        const std::vector<AlertRequest> requests{request("x")};
        alert_outbox::enqueue(scope, requests);
    }
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox"), "0");
}

TEST_F(AlertOutboxTest, OutcomesDecideWhatIsDueAndWhenARowSettles) {
    enqueue({request("a"), request("b"), request("c")});
    const std::vector<std::string> outputs{"syslog", "webhook"};
    record({{1, "syslog", DeliveryState::Delivered, 0, std::nullopt},
            {1, "webhook", DeliveryState::Failed, 1, at(5)},
            {2, "syslog", DeliveryState::Suppressed, 0, std::nullopt},
            {2, "webhook", DeliveryState::GivenUp, 0, std::nullopt}},
           outputs);
    // Row 2 has a final state everywhere; row 1 waits for its webhook retry.
    EXPECT_EQ(db_.scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM alert_outbox WHERE settled_at IS NOT NULL"),
              "2");
    EXPECT_EQ(ids_of(due(outputs, at(4))), "3:syslog 3:webhook ");
    const auto later = due(outputs, at(5));
    EXPECT_EQ(ids_of(later), "1:webhook 3:syslog 3:webhook ");
    EXPECT_EQ(later.front().attempts, 1);
    // A later outcome of the same row and output replaces the earlier one.
    record({{1, "webhook", DeliveryState::Delivered, 1, std::nullopt}}, outputs);
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NOT NULL"), "2");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE outbox_id = 1"), "2");
}

TEST_F(AlertOutboxTest, OldRowsAreGivenUpForTheOutputsStillOwedAndPurgedAfterSettling) {
    enqueue({request("old", -100), request("older", -90), request("new", 0)});
    const std::vector<std::string> outputs{"syslog", "webhook"};
    record({{1, "syslog", DeliveryState::Delivered, 0, std::nullopt}}, outputs);
    {
        auto scope = store_->get_connection();
        EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow), 2);
        scope.commit();
    }
    EXPECT_EQ(db_.scalar("SELECT string_agg(outbox_id || ':' || output || '=' || state, ' ' ORDER BY outbox_id, output) "
                         "FROM alert_outbox_delivery"),
              "1:syslog=delivered 1:webhook=given_up 2:syslog=given_up 2:webhook=given_up");
    EXPECT_EQ(ids_of(due(outputs, kNow)), "3:syslog 3:webhook ");
    record({{3, "syslog", DeliveryState::Failed, 1, at(100)}}, outputs);
    {
        auto scope = store_->get_connection();
        EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow), 0);
        // Settled at kNow: not yet older than a cutoff at kNow, older than one a second later.
        EXPECT_EQ(alert_outbox::purge_settled_before(scope, kNow), 0);
        EXPECT_EQ(alert_outbox::purge_settled_before(scope, at(1)), 2);
        scope.commit();
    }
    EXPECT_EQ(db_.scalar("SELECT string_agg(id::text, ',') FROM alert_outbox"), "3");
    // The purged rows' deliveries went with them; the kept row's stayed.
    EXPECT_EQ(db_.scalar("SELECT string_agg(outbox_id || ':' || output, ',') FROM alert_outbox_delivery"), "3:syslog");
}

TEST_F(AlertOutboxTest, GivingUpTakesTheOldPrefixInIdOrderAtMostTheLimitAtOnce) {
    // Row 3 is young; row 4, old again (the clock went back), waits behind it.
    enqueue({request("a", -100), request("b", -90), request("c", 0), request("d", -100)});
    const std::vector<std::string> outputs{"webhook"};
    auto scope = store_->get_connection();
    EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow, 1), 1);
    EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow, 1), 1);
    EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow, 1), 0);
    scope.commit();
    EXPECT_EQ(db_.scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM alert_outbox WHERE settled_at IS NULL"),
              "3,4");
}

TEST_F(AlertOutboxTest, AGroupOfAThousandKeepsItsOrder) {
    std::vector<AlertRequest> requests;
    for (int i = 0; i < 1000; ++i) requests.push_back(request(fmt::format("f{}", i)));
    enqueue(requests);
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE message <> '*.locky - f' || (id - 1)"), "0");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox"), "1000");
}

}  // namespace
