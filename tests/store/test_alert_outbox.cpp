#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/alert_outbox.h"
#include "core/store/database.h"
#include "support/outbox_fixture.h"  // on the shared TestDatabase: its tests take the postgres lock

using namespace veyra;

namespace {

constexpr std::int64_t kSecond = 1'000'000;
const TimestampTz kNow{1'800'000'000 * kSecond, 0};

// The id of the n-th row written, its first alert's; a row's ids step by the alerts it can hold.
std::int64_t row(std::int64_t n) { return 1 + (n - 1) * static_cast<std::int64_t>(kAlertsPerRow); }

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
    // Each alert as n:output for the n-th row's first alert, n+k:output for the one k places after it.
    std::string ids_of(const std::vector<DueAlert>& alerts) {
        std::string out;
        for (const auto& alert : alerts)
            out += fmt::format("{}{}:{} ", veyra::testing::row_number(alert.id),
                               alert.place.index != 0 ? fmt::format("+{}", alert.place.index) : "", alert.output);
        return out;
    }
    // The rows' numbers as ids_of writes them, from a list of their ids.
    std::string rows_of(const std::string& ids_sql) {
        return db_.scalar(fmt::format("SELECT string_agg({}::text, ',' ORDER BY id) FROM ({}) AS r",
                                      veyra::testing::row_number_sql("id"), ids_sql));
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
    db_.exec(
        "INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try) "
        "SELECT id, 'webhook', 'failed', 1, to_timestamp(1900000000) FROM alert_outbox ORDER BY id LIMIT 150");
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
    db_.exec(
        "INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try) "
        "SELECT id, 'webhook', 'failed', 1, to_timestamp(1900000000) FROM alert_outbox ORDER BY id "
        "OFFSET 150 LIMIT 4850");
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
    enqueue({request("a"), request("b", 1), request("c", 2)});
    const std::vector<std::string> outputs{"syslog", "webhook"};
    record({{row(1), "syslog", DeliveryState::Delivered, 0, std::nullopt, {}},
            {row(1), "webhook", DeliveryState::Failed, 1, at(5), {}},
            {row(2), "syslog", DeliveryState::Suppressed, 0, std::nullopt, {}},
            {row(2), "webhook", DeliveryState::GivenUp, 0, std::nullopt, {}}},
           outputs);
    // Row 2 has a final state everywhere; row 1 waits for its webhook retry.
    EXPECT_EQ(rows_of("SELECT id FROM alert_outbox WHERE settled_at IS NOT NULL"), "2");
    EXPECT_EQ(ids_of(due(outputs, at(4))), "3:syslog 3:webhook ");
    const auto later = due(outputs, at(5));
    EXPECT_EQ(ids_of(later), "1:webhook 3:syslog 3:webhook ");
    EXPECT_EQ(later.front().attempts, 1);
    // A later outcome of the same row and output replaces the earlier one.
    record({{row(1), "webhook", DeliveryState::Delivered, 1, std::nullopt, {}}}, outputs);
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NOT NULL"), "2");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE outbox_id = 1"), "2");
}

TEST_F(AlertOutboxTest, OldRowsAreGivenUpForTheOutputsStillOwedAndPurgedAfterSettling) {
    enqueue({request("old", -100), request("older", -90), request("new", 0)});
    const std::vector<std::string> outputs{"syslog", "webhook"};
    record({{row(1), "syslog", DeliveryState::Delivered, 0, std::nullopt, {}}}, outputs);
    {
        auto scope = store_->get_connection();
        EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow), 2);
        scope.commit();
    }
    EXPECT_EQ(db_.scalar(fmt::format("SELECT string_agg({} || ':' || output || '=' || state, ' ' "
                                     "ORDER BY outbox_id, output) FROM alert_outbox_delivery",
                                     veyra::testing::row_number_sql("outbox_id"))),
              "1:syslog=delivered 1:webhook=given_up 2:syslog=given_up 2:webhook=given_up");
    EXPECT_EQ(ids_of(due(outputs, kNow)), "3:syslog 3:webhook ");
    record({{row(3), "syslog", DeliveryState::Failed, 1, at(100), {}}}, outputs);
    {
        auto scope = store_->get_connection();
        EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow), 0);
        // Settled at kNow: not yet older than a cutoff at kNow, older than one a second later.
        EXPECT_EQ(alert_outbox::purge_settled_before(scope, kNow), 0);
        EXPECT_EQ(alert_outbox::purge_settled_before(scope, at(1)), 2);
        scope.commit();
    }
    EXPECT_EQ(rows_of("SELECT id FROM alert_outbox"), "3");
    // The purged rows' deliveries went with them; the kept row's stayed.
    EXPECT_EQ(db_.scalar("SELECT string_agg(outbox_id || ':' || output, ',') FROM alert_outbox_delivery"),
              fmt::format("{}:syslog", row(3)));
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
    EXPECT_EQ(rows_of("SELECT id FROM alert_outbox WHERE settled_at IS NULL"), "3,4");
}

TEST_F(AlertOutboxTest, AGroupOfAThousandKeepsItsOrder) {
    std::vector<AlertRequest> requests;
    for (int i = 0; i < 1000; ++i) requests.push_back(request(fmt::format("f{}", i)));
    enqueue(requests);
    // Raised together, they share rows, full ones but the last, so their ids run on without a gap.
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox"), "63");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_alerts"), "1000");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_alerts WHERE message <> '*.locky - f' || (id - 1)"), "0");
}

TEST_F(AlertOutboxTest, AlertsRaisedTogetherShareARowAndKeepIdsOfTheirOwn) {
    AlertRequest finding{
        "threat_finding",
        "warning",
        "fas1",
        kNow,
        "Threat finding",
        "Tab\there, \"quoted\" ✓",
        Json{{"rule", "r"}, {"control", "\x01"}, {"n", 3}, {"nested", {{"a", Json::array({1, "é"})}}}}};
    AlertRequest elsewhere = request("other");
    elsewhere.source = "fas2";
    std::vector<AlertRequest> requests{request("a"), finding, request("c"), elsewhere};
    for (int i = 0; i < 17; ++i) requests.push_back(request(fmt::format("late{}", i), 1));
    enqueue(requests);
    // The first three share a row; another source starts its own; 17 alike fill a row and start one more.
    EXPECT_EQ(db_.scalar("SELECT string_agg(alert_count::text, ',' ORDER BY id) FROM alert_outbox"), "3,1,16,1");
    const auto alerts = due({"syslog"}, kNow, 2);
    EXPECT_EQ(ids_of(alerts), "1:syslog 1+1:syslog 1+2:syslog 2:syslog ");
    const DueAlert& shared = alerts[1];
    EXPECT_EQ(shared.request.type, finding.type);
    EXPECT_EQ(shared.request.level, finding.level);
    EXPECT_EQ(shared.request.source, "fas1");
    EXPECT_EQ(shared.request.time, kNow);
    EXPECT_EQ(shared.request.title, finding.title);
    EXPECT_EQ(shared.request.message, finding.message);
    EXPECT_EQ(shared.request.fields, finding.fields);
    EXPECT_EQ(alerts[2].request.fields["file_path"], "c");
    EXPECT_EQ(alerts[3].request.source, "fas2");
    // One line per alert for whoever reads the table, each alert's fields spelled as a row's own.
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_alerts"), "21");
    EXPECT_EQ(db_.scalar("SELECT fields FROM alert_outbox_alerts WHERE id = 2"), finding.fields.dump());
    EXPECT_EQ(db_.scalar("SELECT message || '|' || alert_type || '|' || source FROM alert_outbox_alerts WHERE id = 2"),
              finding.message + "|threat_finding|fas1");
    EXPECT_EQ(db_.scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM alert_outbox_alerts WHERE id > 45"),
              "46,47,48,49");
}

TEST_F(AlertOutboxTest, EachAlertOfASharedRowIsSentUntilItsOutcomeIsFinal) {
    enqueue({request("a"), request("b"), request("c"), request("d")});
    const std::vector<std::string> outputs{"webhook"};
    auto first = due(outputs, kNow);
    ASSERT_EQ(ids_of(first), "1:webhook 1+1:webhook 1+2:webhook 1+3:webhook ");
    const auto outcome = [](const DueAlert& alert, DeliveryState state,
                            std::optional<TimestampTz> next = std::nullopt) {
        return DeliveryRecord{alert.id, alert.output, state, alert.attempts + (state == DeliveryState::Failed ? 1 : 0),
                              next,     alert.place};
    };
    // The last one was never tried: a stop came first.
    record({outcome(first[0], DeliveryState::Delivered), outcome(first[1], DeliveryState::Failed, at(5)),
            outcome(first[2], DeliveryState::Suppressed)},
           outputs);
    EXPECT_EQ(db_.scalar("SELECT state || ' ' || alert_states || ' ' || attempts FROM alert_outbox_delivery"),
              "failed dfs- 1");
    // The untried one waits with the failed one for its back-off; nothing final is sent again.
    EXPECT_TRUE(due(outputs, at(4)).empty());
    const auto later = due(outputs, at(5));
    ASSERT_EQ(ids_of(later), "1+1:webhook 1+3:webhook ");
    EXPECT_EQ(later[0].request.fields["file_path"], "b");
    EXPECT_EQ(later[0].attempts, 1);
    record({outcome(later[0], DeliveryState::Delivered), outcome(later[1], DeliveryState::Delivered)}, outputs);
    EXPECT_EQ(db_.scalar("SELECT state || ' ' || alert_states FROM alert_outbox_delivery"), "delivered ddsd");
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NOT NULL"), "1");
    EXPECT_TRUE(due(outputs, at(100)).empty());

    // A stop after the first of a row: with nothing failed, the rest is due at once.
    enqueue({request("x", 2), request("y", 2)});
    const auto stopped = due(outputs, kNow);
    ASSERT_EQ(ids_of(stopped), "2:webhook 2+1:webhook ");
    record({outcome(stopped[0], DeliveryState::Delivered)}, outputs);
    EXPECT_EQ(ids_of(due(outputs, kNow)), "2+1:webhook ");
    // Recorded from the same fetch as the first: what was recorded since is kept, not undone.
    record({outcome(stopped[1], DeliveryState::Delivered)}, outputs);
    EXPECT_TRUE(due(outputs, kNow).empty());

    // Every alert of a row refused or given up leaves it final too, and so does giving the row up.
    enqueue({request("e", 1), request("f", 1)});
    const auto next = due(outputs, kNow);
    ASSERT_EQ(next.size(), 2U);
    record({outcome(next[0], DeliveryState::Suppressed), outcome(next[1], DeliveryState::GivenUp)}, outputs);
    EXPECT_EQ(db_.scalar(fmt::format("SELECT state FROM alert_outbox_delivery WHERE outbox_id = {}", row(3))),
              "suppressed");
    enqueue({request("g", -100), request("h", -100)});
    {
        auto scope = store_->get_connection();
        EXPECT_EQ(alert_outbox::give_up_older_than(scope, outputs, at(-50), kNow), 1);
        scope.commit();
    }
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NULL"), "0");
    // Alert by alert, as the view tells them.
    EXPECT_EQ(db_.scalar("SELECT string_agg(state, ',' ORDER BY id) FROM alert_outbox_alert_outcomes"),
              "delivered,delivered,suppressed,delivered,delivered,delivered,suppressed,given_up,given_up,given_up");
}

}  // namespace
