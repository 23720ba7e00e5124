#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/alerting/syslog_output.h"
#include "core/alerting/telegram_alerter.h"
#include "core/alerting/telegram_output.h"
#include "core/alerting/webhook_output.h"
#include "core/base/config.h"
#include "core/store/database.h"
#include "daemon/alert_delivery.h"
#include "daemon/quick_delivery.h"
#include "support/alert_receivers.h"
#include "support/outbox_fixture.h"  // on the shared TestDatabase: its tests take the postgres lock
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

using namespace veyra;
using namespace std::chrono_literals;
using veyra::testing::BotApiStandIn;
using veyra::testing::eventually;
using veyra::testing::quick_delivery;
using veyra::testing::LogCapture;
using veyra::testing::SyslogReceiver;
using veyra::testing::WebhookReceiver;

namespace {

constexpr const char* kSecret = "hook-secret-42";
constexpr const char* kToken = "123456:SECRET-token_value";

// Each made at a moment of its own, so that each is a row of its own: alerts raised at the
// same moment for one source share a row (shared(...) below makes them so).
AlertRequest ransomware_request(const std::string& file, std::chrono::hours age = 0h) {
    static std::int64_t made = 0;
    TimestampTz now = system_clock()->utc_now();
    now.utc_micros += ++made;  // the clock moves on, so adding keeps them apart
    return {"ransomware_detected",
            "ransomware",
            "fas1",
            TimestampTz{now.utc_micros - std::chrono::duration_cast<std::chrono::microseconds>(age).count(), 0},
            "🦠 RANSOMWARE DETECTED",
            "*.locky - " + file,
            Json{{"threat_type", "Ransomware"}, {"file_path", file}, {"user", "eve"}, {"host", "PC1 (10.0.0.7)"},
                 {"pattern", "*.locky"}, {"detection_reason", "*.locky"}}};
}

std::unique_ptr<AlertOutput> webhook(const std::string& url) {
    WebhookSettings settings;
    settings.enabled = true;
    settings.url = url;
    settings.secret = kSecret;
    settings.timeout_seconds = 5;
    return std::make_unique<WebhookOutput>(settings, nullptr);
}

std::vector<std::unique_ptr<AlertOutput>> outputs_of(std::unique_ptr<AlertOutput> output) {
    std::vector<std::unique_ptr<AlertOutput>> outputs;
    outputs.push_back(std::move(output));
    return outputs;
}

std::vector<std::int64_t> ids_in(const std::string& body) {
    std::vector<std::int64_t> ids;
    const Json document = Json::parse(body);
    for (const auto& alert : document.at("alerts")) ids.push_back(alert.at("id").get<std::int64_t>());
    return ids;
}

// The ids of a body's alerts as the numbers of the rows they are alone in: 1 for the first row written.
std::vector<std::int64_t> rows_in(const std::string& body) {
    std::vector<std::int64_t> rows;
    for (const auto id : ids_in(body)) rows.push_back(veyra::testing::row_number(id));
    return rows;
}

// The requests as raised at one moment, so that they share a row.
std::vector<AlertRequest> shared(std::vector<AlertRequest> requests) {
    for (auto& request : requests) request.time = requests.front().time;
    return requests;
}

std::size_t count_lines(const LogCapture& log, LogLevel level, std::string_view start) {
    std::size_t count = 0;
    for (const auto& line : log.lines())
        if (line.level == level && line.message.rfind(start, 0) == 0) ++count;
    return count;
}

// An output of the test's own: it fails every alert and, while held, waits inside its delivery until let
// go, which catches the thread between two of its steps.
class GateOutput : public AlertOutput {
public:
    class Gate {
    public:
        void hold(bool on) {
            {
                std::lock_guard lock(mutex_);
                held_ = on;
            }
            changed_.notify_all();
        }
        bool inside() const {
            std::lock_guard lock(mutex_);
            return inside_;
        }
        void pass() {
            std::unique_lock lock(mutex_);
            inside_ = true;
            changed_.wait(lock, [&] { return !held_; });
            inside_ = false;
        }

    private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        bool held_ = false;
        bool inside_ = false;
    };

    explicit GateOutput(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::string_view name() const override { return "gate"; }
    std::vector<AlertOutcome> deliver(std::span<const Alert> alerts) override {
        gate_->pass();
        return std::vector<AlertOutcome>(alerts.size(), AlertOutcome::Failed);
    }

private:
    std::shared_ptr<Gate> gate_;
};

class AlertDeliveryTest : public veyra::testing::OutboxTest {
protected:
    bool all_settled(int rows) {
        return db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NOT NULL") == std::to_string(rows);
    }
    std::string states() {
        return db_.scalar(
            fmt::format("SELECT string_agg({} || '=' || state, ' ' ORDER BY outbox_id, output) "
                        "FROM alert_outbox_delivery",
                        veyra::testing::row_number_sql("outbox_id")));
    }

};

TEST_F(AlertDeliveryTest, AWebhookThatFailsTwiceGetsEachAlertOnceWithTheSameIds) {
    WebhookReceiver receiver;
    receiver.answer_next(503);
    receiver.answer_next(500);
    // Three raised together share a row, each with an id of its own; the fourth has a row of its own.
    auto requests_made = shared({ransomware_request("a"), ransomware_request("b"), ransomware_request("c")});
    requests_made.push_back(ransomware_request("d"));
    enqueue(requests_made);
    AlertDeliveryWorker worker(outputs_of(webhook(receiver.url())), store_->connection_factory(), {}, system_clock(),
                               quick_delivery());
    worker.start();
    ASSERT_TRUE(eventually([&] { return all_settled(2); })) << states();
    EXPECT_TRUE(worker.stop());

    const std::vector<std::int64_t> ids{1, 2, 3, 1 + static_cast<std::int64_t>(kAlertsPerRow)};
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::int64_t> accepted;
    for (const auto& request : requests) {
        EXPECT_EQ(ids_in(request.body), ids);
        EXPECT_EQ(request.signature, "sha256=" + webhook_signature(kSecret, request.body));
        if (request.status == 200)
            for (const auto id : ids_in(request.body)) accepted.push_back(id);
    }
    EXPECT_EQ(accepted, ids);
    EXPECT_EQ(Json::parse(requests.back().body).at("alerts").at(1).at("file_path"), "b");
    EXPECT_EQ(states(), "1=delivered 2=delivered");
    EXPECT_EQ(db_.scalar("SELECT string_agg(coalesce(alert_states, '-'), ' ' ORDER BY outbox_id) FROM "
                         "alert_outbox_delivery"),
              "ddd -");
    EXPECT_EQ(db_.scalar("SELECT max(attempts) FROM alert_outbox_delivery"), "2");
}

TEST_F(AlertDeliveryTest, TheOutboxIsReadWhenWokenOrWhenARetryFallsDueNotOnEveryIdleTurn) {
    WebhookReceiver receiver;
    receiver.answer_next(503);
    enqueue({ransomware_request("a")});
    auto timing = quick_delivery();
    timing.outbox_look_every = 1h;
    AlertDeliveryWorker worker(outputs_of(webhook(receiver.url())), store_->connection_factory(), {}, system_clock(),
                               timing);
    worker.start();
    // The failure's retry is due 50 ms later, long before the next look.
    ASSERT_TRUE(eventually([&] { return all_settled(1); })) << states();

    enqueue({ransomware_request("b")});
    const auto before = worker.turns();
    ASSERT_TRUE(eventually([&] { return worker.turns().taken >= before.taken + 10; }));
    EXPECT_EQ(worker.turns().outbox_reads, before.outbox_reads) << "the outbox was read without a wake";
    EXPECT_EQ(receiver.requests().size(), 2u);
    worker.wake();
    ASSERT_TRUE(eventually([&] { return all_settled(2); })) << states();
    worker.stop();
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(rows_in(requests[2].body), std::vector<std::int64_t>{2});
}

TEST_F(AlertDeliveryTest, ARefusedBatchIsGivenUpWithOneWarningAndNeverSentAgain) {
    WebhookReceiver receiver;
    receiver.answer_next(400);
    enqueue({ransomware_request("a"), ransomware_request("b")});
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(webhook(receiver.url())), store_->connection_factory(), {}, system_clock(),
                               quick_delivery());
    worker.start();
    ASSERT_TRUE(eventually([&] { return all_settled(2); }));
    EXPECT_EQ(states(), "1=given_up 2=given_up");
    enqueue({ransomware_request("c")});
    worker.wake();
    ASSERT_TRUE(eventually([&] { return all_settled(3); }));
    worker.stop();
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(rows_in(requests[1].body), std::vector<std::int64_t>{3});
    EXPECT_EQ(count_lines(log, LogLevel::Warning, "⚠️ Webhook refused"), 1u);
    EXPECT_EQ(log.all_text().find(kSecret), std::string::npos);
}

TEST_F(AlertDeliveryTest, TelegramDownDuringABurstGetsEveryAlertOnceWhenItReturns) {
    BotApiStandIn bot(kToken);
    bot.set_behaviour(BotApiStandIn::Behaviour::Silent);
    const Json alerting = {{"telegram",
                            {{"enabled", true},
                             {"bot_token", kToken},
                             {"chat_id", "-100"},
                             {"api_base_url", bot.base_url()},
                             {"retry_after_seconds", 0.2}}}};
    auto alerter = std::make_shared<TelegramAlerter>(TelegramSettings::from_alerting(alerting), nullptr, system_clock(), monotonic_clock(),
                                                     HttpTimeouts{300ms, 300ms, 600ms});
    std::vector<AlertRequest> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(ransomware_request("(vol1);/share/f" + std::to_string(i) + ".locky"));
    enqueue(burst);
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(std::make_unique<TelegramOutput>([alerter] { return alerter; })),
                               store_->connection_factory(), {}, system_clock(), quick_delivery());
    worker.start();
    // Down: the first attempts fail and are kept.
    ASSERT_TRUE(eventually([&] {
        return db_.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE state = 'failed'") == "8";
    }));
    EXPECT_TRUE(all_settled(0));
    bot.set_behaviour(BotApiStandIn::Behaviour::Answer);
    ASSERT_TRUE(eventually([&] { return all_settled(8); })) << states();
    worker.stop();

    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox_delivery WHERE state = 'delivered'"), "8");
    // A request the silent service held may be recorded there too, after the client gave it up; what
    // counts is that every alert reached it and that the alerter delivered each exactly once.
    const auto texts = bot.texts();
    for (int i = 0; i < 8; ++i) {
        const std::string file = "(vol1);/share/f" + std::to_string(i) + ".locky";
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& text) { return text.find(file) != std::string::npos; }))
            << file;
    }
    EXPECT_EQ(alerter->get_status()["hourly_count"], 8);
    EXPECT_TRUE(log.contains("✅ Sent ransomware alert to Telegram", "TG"));
    EXPECT_EQ(log.all_text().find(kToken), std::string::npos);
}

TEST_F(AlertDeliveryTest, TheAlerterLimitsSuppressRatherThanRetry) {
    BotApiStandIn bot(kToken);
    const Json alerting = {{"telegram",
                            {{"enabled", true},
                             {"bot_token", kToken},
                             {"chat_id", "-100"},
                             {"api_base_url", bot.base_url()},
                             {"max_alerts_per_hour", 2}}}};
    auto alerter = std::make_shared<TelegramAlerter>(TelegramSettings::from_alerting(alerting));
    enqueue({ransomware_request("a"), ransomware_request("a"), ransomware_request("b"), ransomware_request("c")});
    AlertDeliveryWorker worker(outputs_of(std::make_unique<TelegramOutput>([alerter] { return alerter; })),
                               store_->connection_factory(), {}, system_clock(), quick_delivery());
    worker.start();
    ASSERT_TRUE(eventually([&] { return all_settled(4); })) << states();
    worker.stop();
    // The same file within the quiet period, then the hourly cap of 2.
    EXPECT_EQ(states(), "1=delivered 2=suppressed 3=delivered 4=suppressed");
    EXPECT_EQ(bot.texts().size(), 2u);
}

TEST_F(AlertDeliveryTest, AlertsPastTheirAgeAreGivenUpWithOneWarning) {
    WebhookReceiver receiver;
    enqueue({ransomware_request("old", 25h), ransomware_request("older", 30h), ransomware_request("new", 1h)});
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(webhook(receiver.url())), store_->connection_factory(),
                               DeliverySettings::from_alerting(Json::object()), system_clock(), quick_delivery());
    worker.start();
    ASSERT_TRUE(eventually([&] { return all_settled(3); }));
    worker.stop();
    EXPECT_EQ(states(), "1=given_up 2=given_up 3=delivered");
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(rows_in(receiver.requests()[0].body), std::vector<std::int64_t>{3});
    EXPECT_EQ(count_lines(log, LogLevel::Warning, "⚠️ 2 alerts older than 24 hours given up undelivered"), 1u);
}

TEST_F(AlertDeliveryTest, AnOutageLongerThanOneGiveUpStatementIsGivenUpInOneTurn) {
    WebhookReceiver receiver;
    std::vector<AlertRequest> old;
    for (int i = 0; i < 10'001; ++i) old.push_back(ransomware_request("old", 25h));
    old.push_back(ransomware_request("new"));
    enqueue(old);
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(webhook(receiver.url())), store_->connection_factory(), {}, system_clock(),
                               quick_delivery());
    worker.start();
    ASSERT_TRUE(eventually([&] { return all_settled(10'002); }));
    worker.stop();
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(rows_in(receiver.requests()[0].body), std::vector<std::int64_t>{10'002});
    EXPECT_EQ(count_lines(log, LogLevel::Warning, "⚠️ 10001 alerts older than 24 hours given up undelivered"), 1u);
}

TEST_F(AlertDeliveryTest, OperationalAlertsStillGoOutWhileTheDatabaseIsDown) {
    SyslogReceiver receiver(SyslogReceiver::Kind::Udp);
    SyslogSettings settings;
    settings.address = receiver.address();
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(std::make_unique<SyslogOutput>(settings)), store_->connection_factory(),
                               {}, system_clock(), quick_delivery());
    store_->close();  // every scope now fails
    worker.start();
    for (const char* name : {"fas1", "fas2"})
        worker.push_operational(Alert{0, "source_failed", "error", std::string("Source: ") + name,
                                      system_clock()->utc_now(), "Source failed",
                                      std::string("Failed to process source ") + name + ": connection refused",
                                      Json{{"details", "connection refused"}}});
    ASSERT_TRUE(eventually([&] { return receiver.messages().size() == 2; }));
    worker.stop();
    const auto first = veyra::testing::parse_rfc5424(receiver.messages()[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->params.at("id"), "-1");
    EXPECT_EQ(first->message, "Source failed: Failed to process source fas1: connection refused");
    EXPECT_EQ(count_lines(log, LogLevel::Error, "❌ Alert outbox unavailable"), 1u);
}

TEST_F(AlertDeliveryTest, OperationalAlertsAreKeptForAFailingOutputAndOverflowIsWarnedOnce) {
    // Nothing listens at first: every alert is kept for a retry. A short directory, as a socket's path
    // has room for about a hundred bytes.
    std::string dir_name = "/tmp/veyra-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(dir_name.data()), nullptr);
    const std::filesystem::path dir = dir_name;
    SyslogSettings settings;
    settings.address = "unix:" + (dir / "log.sock").string();
    LogCapture log;
    AlertDeliveryWorker worker(outputs_of(std::make_unique<SyslogOutput>(settings)), ConnectionFactory{}, {},
                               system_clock(), quick_delivery());
    for (int i = 0; i < 1003; ++i)
        worker.push_operational(Alert{0, "source_silent", "warning", "fas1", system_clock()->utc_now(), "Silent",
                                      "alert " + std::to_string(i), Json::object()});
    worker.start();
    ASSERT_TRUE(eventually([&] { return log.contains("Syslog unreachable at"); }));
    SyslogReceiver receiver(SyslogReceiver::Kind::Unix, dir);
    const bool all_arrived = eventually([&] { return receiver.messages().size() >= 1000; });
    worker.stop();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(all_arrived);
    EXPECT_EQ(receiver.messages().size(), 1000u);
    // The three oldest were dropped; each of the rest arrives once (a batch that failed while the
    // receiver was starting may come after later ones).
    std::set<std::string> received;
    for (const auto& message : receiver.messages()) {
        const auto record = veyra::testing::parse_rfc5424(message);
        ASSERT_TRUE(record) << message;
        received.insert(record->message);
    }
    std::set<std::string> expected;
    for (int i = 3; i < 1003; ++i) expected.insert("Silent: alert " + std::to_string(i));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(count_lines(log, LogLevel::Warning, "⚠️ Operational alert queue full: 3 oldest alerts dropped"), 1u);
}

// The syslog messages' alert ids, in arrival order.
std::vector<std::int64_t> syslog_ids(const SyslogReceiver& receiver) {
    std::vector<std::int64_t> ids;
    for (const auto& message : receiver.messages())
        if (const auto record = veyra::testing::parse_rfc5424(message)) ids.push_back(std::stoll(record->params.at("id")));
    std::sort(ids.begin(), ids.end());
    return ids;
}

Alert operational(const std::string& message) {
    return Alert{0, "source_failed", "error", "Source: fas1", system_clock()->utc_now(), "Source failed", message,
                 Json{{"details", message}}};
}

std::vector<std::unique_ptr<AlertOutput>> syslog_and(const SyslogReceiver& receiver,
                                                     std::unique_ptr<AlertOutput> other = nullptr) {
    SyslogSettings settings;
    settings.address = receiver.address();
    auto outputs = outputs_of(std::make_unique<SyslogOutput>(settings));
    if (other) outputs.push_back(std::move(other));
    return outputs;
}

// Outputs replaced while alerts are owed: what a removed output still owed is settled, a new output
// gets only what is still owed (from the outbox and from memory), and nothing is sent twice.
TEST_F(AlertDeliveryTest, ReplacedOutputsTakeWhatIsStillOwedAndNothingTwice) {
    SyslogReceiver syslog(SyslogReceiver::Kind::Udp);
    WebhookReceiver refusing;
    for (int i = 0; i < 100; ++i) refusing.answer_next(503);
    DeliveryTiming timing = quick_delivery();
    timing.count_every = 0ms;
    // Syslog takes rows 1 and 2 and the operational alert -1; the webhook keeps failing them.
    enqueue({ransomware_request("a"), ransomware_request("b")});
    AlertDeliveryWorker worker(syslog_and(syslog, webhook(refusing.url())), store_->connection_factory(), {},
                               system_clock(), timing);
    worker.push_operational(operational("first"));
    worker.start();
    ASSERT_TRUE(eventually([&] { return syslog.messages().size() == 3 && refusing.requests().size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return worker.outbox_pending() == 2; })) << states();
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM alert_outbox WHERE settled_at IS NULL"), "2");

    // The webhook goes: the rows it alone still owed settle, and the memory queue lets -1 go.
    worker.replace_outputs(syslog_and(syslog), {});
    EXPECT_EQ(worker.output_names(), std::vector<std::string>{"syslog"});
    ASSERT_TRUE(eventually([&] { return all_settled(2); })) << states();
    ASSERT_TRUE(eventually([&] { return worker.outbox_pending() == 0; }));

    // A webhook comes back, at another address: it gets the alerts raised from now on, and only those.
    WebhookReceiver accepting;
    worker.replace_outputs(syslog_and(syslog, webhook(accepting.url())), {});
    enqueue({ransomware_request("c")});
    worker.push_operational(operational("second"));
    worker.wake();
    ASSERT_TRUE(eventually([&] { return all_settled(3) && syslog.messages().size() == 5; })) << states();
    ASSERT_TRUE(eventually([&] {
        std::vector<std::int64_t> ids = accepting.accepted_ids();
        std::sort(ids.begin(), ids.end());
        return ids == std::vector<std::int64_t>{-2, 1 + 2 * static_cast<std::int64_t>(kAlertsPerRow)};
    }));
    worker.stop();
    EXPECT_EQ(syslog_ids(syslog), (std::vector<std::int64_t>{-2, -1, 1, 1 + static_cast<std::int64_t>(kAlertsPerRow),
                                                             1 + 2 * static_cast<std::int64_t>(kAlertsPerRow)}));
    // Rows 1 and 2 keep the old webhook's last failure: they settled when it went.
    EXPECT_EQ(states(), "1=delivered 1=failed 2=delivered 2=failed 3=delivered 3=delivered");
}

// A webhook failing with a long back-off, then set right: its settings changed, so what it owes is
// tried at once rather than at the end of the old back-off.
TEST_F(AlertDeliveryTest, AReplacedOutputTriesWhatItOwesAtOnce) {
    WebhookReceiver refusing;
    refusing.answer_next(503);
    refusing.answer_next(503);
    DeliveryTiming timing = quick_delivery();
    timing.first_retry = 1h;
    timing.last_retry = 1h;
    enqueue({ransomware_request("a")});
    AlertDeliveryWorker worker(outputs_of(webhook(refusing.url())), store_->connection_factory(), {}, system_clock(),
                               timing);
    worker.push_operational(operational("down"));
    worker.start();
    ASSERT_TRUE(eventually([&] { return refusing.requests().size() == 2; }));
    WebhookReceiver accepting;
    worker.replace_outputs(outputs_of(webhook(accepting.url())), {});
    ASSERT_TRUE(eventually([&] { return all_settled(1) && accepting.requests().size() == 2; })) << states();
    worker.stop();
    EXPECT_EQ(refusing.requests().size(), 2u);
}

// Outputs handed over while the thread is inside a delivery with the old ones: the outbox is read with the
// new ones as soon as it is let go, not at the next look an hour later.
TEST_F(AlertDeliveryTest, OutputsReplacedDuringADeliveryReadTheOutboxAtOnce) {
    auto gate = std::make_shared<GateOutput::Gate>();
    DeliveryTiming timing = quick_delivery();
    timing.first_retry = 1h;
    timing.last_retry = 1h;
    timing.outbox_look_every = 1h;
    enqueue({ransomware_request("a")});
    AlertDeliveryWorker worker(outputs_of(std::make_unique<GateOutput>(gate)), store_->connection_factory(), {},
                               system_clock(), timing);
    worker.start();
    ASSERT_TRUE(eventually([&] { return states() == "1=failed"; }));
    gate->hold(true);
    worker.push_operational(operational("held"));
    ASSERT_TRUE(eventually([&] { return gate->inside(); }));
    WebhookReceiver accepting;
    worker.replace_outputs(outputs_of(webhook(accepting.url())), {});
    gate->hold(false);
    ASSERT_TRUE(eventually([&] { return all_settled(1); }, 10s)) << states();
    worker.stop();
    // The held alert was owed to the gate alone, so it went with it; the row was owed to no output in use.
    EXPECT_EQ(accepting.accepted_ids(), std::vector<std::int64_t>{1});
}

TEST(AlertDeliverySettings, MaxAgeIsAPositiveNumberOfHours) {
    const std::pair<const char*, double> cases[] = {
        {R"({})", 24}, {R"({"max_alert_age_hours": null})", 24}, {R"({"max_alert_age_hours": 48})", 48},
        {R"({"max_alert_age_hours": 0.5})", 0.5}, {R"({"max_alert_age_hours": 0})", -1},
        {R"({"max_alert_age_hours": -3})", -1},   {R"({"max_alert_age_hours": "24"})", -1}};
    for (const auto& [alerting, hours] : cases) {
        if (hours < 0) {
            EXPECT_THROW(DeliverySettings::from_alerting(Json::parse(alerting)), ConfigError) << alerting;
        } else {
            EXPECT_EQ(DeliverySettings::from_alerting(Json::parse(alerting)).max_alert_age_hours, hours) << alerting;
        }
    }
}

TEST(AlertDeliveryTiming, BackOffDoublesUpToItsCeiling) {
    const AlertDeliveryWorker::Timing timing;
    const std::pair<int, long> cases[] = {{1, 5'000},   {2, 10'000},  {3, 20'000},  {4, 40'000},
                                          {6, 160'000}, {7, 300'000}, {40, 300'000}};
    for (const auto& [attempts, millis] : cases)
        EXPECT_EQ(AlertDeliveryWorker::retry_delay(attempts, timing).count(), millis) << attempts;
}

TEST(AlertDeliveryStop, AThreadInsideADeliveryIsLeftToFinishOnItsOwn) {
    veyra::testing::LoopbackServer slow;
    std::atomic<int> arrived{0};
    slow.server().Post("/hook", [&](const httplib::Request&, httplib::Response& response) {
        ++arrived;
        slow.hold();
        response.status = 200;
    });
    slow.start();
    {
        AlertDeliveryWorker worker(outputs_of(webhook(slow.base_url() + "/hook")), ConnectionFactory{}, {},
                                   system_clock(), quick_delivery());
        worker.start();
        worker.push_operational(Alert{0, "source_failed", "error", "fas1", system_clock()->utc_now(), "t", "m", {}});
        ASSERT_TRUE(eventually([&] { return arrived == 1; }));
        EXPECT_FALSE(worker.stop(100ms));
    }
    // The worker object is gone; its thread still waits for the answer and must end cleanly after it.
    slow.release();
    slow.stop();

    AlertDeliveryWorker idle({}, ConnectionFactory{}, {}, system_clock(), quick_delivery());
    idle.start();
    EXPECT_TRUE(idle.stop());
}

}  // namespace
