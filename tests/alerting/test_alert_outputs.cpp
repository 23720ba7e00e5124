/*
 * Checks how alerts are sent by webhook and syslog, delivering them to local receivers and
 * examining what arrives. A test builds settings, constructs the output from them and calls
 * deliver(), which returns one outcome per alert in the order given. Failed marks what is worth
 * another attempt, GivenUp what the receiver refused for good, and Suppressed what the configured
 * levels leave out. The receivers keep requests or messages for inspection, and LogCapture
 * collects log lines so that wording, counts and the absence of the secret can be checked. The
 * settings test needs no receiver and only parses JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/alerting/syslog_output.h"
#include "core/alerting/webhook_output.h"
#include "core/base/config.h"
#include "support/alert_receivers.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::parse_rfc5424;
using veyra::testing::SyslogReceiver;
using veyra::testing::TempDir;
using veyra::testing::WebhookReceiver;

namespace {

// Serves as the signing key and, in one test, as a token in the URL. The tests search the captured
// log for this exact text, so it must stay something that no log line would contain by itself.
constexpr const char* kSecret = "hook-secret-42";

// The 250'000 microseconds past the second must survive as .250000 in both outputs. The backslash
// and é in the user and the emoji in the title put escaping and UTF-8 to the test.
Alert ransomware(std::int64_t id, const std::string& file) {
    // 2027-01-15 08:00:00.25 UTC
    return Alert{id, "ransomware_detected", "ransomware", "fas1", TimestampTz{1'800'000'000'250'000, 3600},
                 "🦠 RANSOMWARE DETECTED", "*.locky - " + file,
                 Json{{"file_path", file}, {"user", "CORP\\éve"}, {"host", "PC1 (10.0.0.7)"}, {"pattern", "*.locky"},
                      {"event_unique_id", "u-" + std::to_string(id)}}};
}

// Sets details but no file_path, the reverse of ransomware(). The quotes and the closing bracket
// in the message are special inside RFC 5424 structured data but not in the free text, where they
// must arrive unchanged.
Alert warning(std::int64_t id) {
    return Alert{id, "file_missing", "warning", "fas2", TimestampTz{1'800'000'000'000'000, 0}, "Audit file not found",
                 "Audit file not found: /mnt/x \"quoted\" [b]", Json{{"details", "Expected path: /mnt/x"}}};
}

// An empty secret turns signing off. The timeout of five seconds keeps a silent receiver from
// holding a test up for long.
WebhookSettings webhook_settings(const std::string& url, std::string secret = kSecret) {
    WebhookSettings settings;
    settings.enabled = true;
    settings.url = url;
    settings.secret = std::move(secret);
    settings.timeout_seconds = 5;
    return settings;
}

// Polls every 10 ms for about 20 seconds on the steady clock, so a change of the wall clock cannot
// shorten or stretch the wait. The long limit costs time only when the condition stays false.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

TEST(WebhookOutput, PostsSignedAlertsWithEveryField) {
    WebhookReceiver receiver;
    WebhookOutput output(webhook_settings(receiver.url()), nullptr);
    const std::vector<Alert> alerts{ransomware(7, "(vol1);/a.docx.locky"), warning(8)};
    EXPECT_EQ(output.deliver(alerts), (std::vector<AlertOutcome>{AlertOutcome::Delivered, AlertOutcome::Delivered}));

    const auto requests = receiver.requests();
    // Two alerts in one deliver() call travel as a single request with both in its array.
    ASSERT_EQ(requests.size(), 1u);
    // Recomputed over the body as received, so the output has to sign the exact bytes it sends.
    // Signing a differently serialized copy of the same JSON would fail here.
    EXPECT_EQ(requests[0].signature, "sha256=" + webhook_signature(kSecret, requests[0].body));
    const Json body = Json::parse(requests[0].body);
    ASSERT_EQ(body["alerts"].size(), 2u);
    const Json& first = body["alerts"][0];
    EXPECT_EQ(first["id"], 7);
    EXPECT_EQ(first["type"], "ransomware_detected");
    EXPECT_EQ(first["level"], "ransomware");
    EXPECT_EQ(first["source"], "fas1");
    EXPECT_EQ(first["time"], "2027-01-15T08:00:00.250000+00:00");
    EXPECT_EQ(first["title"], "🦠 RANSOMWARE DETECTED");
    EXPECT_EQ(first["file_path"], "(vol1);/a.docx.locky");
    EXPECT_EQ(first["user"], "CORP\\éve");
    EXPECT_EQ(first["pattern"], "*.locky");
    EXPECT_EQ(first["event_unique_id"], "u-7");
    // A field the alert lacks reads as null: ransomware() sets no rule, and warning() no
    // file_path.
    EXPECT_TRUE(first["rule"].is_null());
    EXPECT_TRUE(body["alerts"][1]["file_path"].is_null());
}

TEST(WebhookOutput, SignatureIsTheKnownHmac) {
    // RFC 4231 test case 2.
    EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Without a secret the request must carry no signature, rather than one made with an empty
    // key.
    WebhookReceiver receiver;
    WebhookOutput unsigned_output(webhook_settings(receiver.url(), ""), nullptr);
    unsigned_output.deliver(std::vector<Alert>{warning(1)});
    EXPECT_EQ(receiver.requests().at(0).signature, "");
}

// 200 and 204 count as delivered. 400 and 404 are final, so the alerts are given up with a
// warning. 429, 500, 503 and a redirect count as failed, which leaves the alerts open to another
// attempt, and log no refusal.
TEST(WebhookOutput, StatusDecidesTheOutcome) {
    struct Case {
        int status;
        AlertOutcome outcome;
        bool warned;
    };
    const Case cases[] = {{200, AlertOutcome::Delivered, false}, {204, AlertOutcome::Delivered, false},
                          {400, AlertOutcome::GivenUp, true},    {404, AlertOutcome::GivenUp, true},
                          {429, AlertOutcome::Failed, false},    {500, AlertOutcome::Failed, false},
                          {503, AlertOutcome::Failed, false},    {302, AlertOutcome::Failed, false}};
    WebhookReceiver receiver;
    WebhookOutput output(webhook_settings(receiver.url()), nullptr);
    for (const auto& c : cases) {
        // Captured anew for each status, so the refusal count below starts from zero.
        LogCapture log;
        receiver.answer_next(c.status);
        const auto outcomes = output.deliver(std::vector<Alert>{ransomware(1, "a"), ransomware(2, "b")});
        // Both alerts shared one request, so they share its outcome.
        EXPECT_EQ(outcomes, std::vector<AlertOutcome>(2, c.outcome)) << c.status;
        std::size_t refusals = 0;
        for (const auto& line : log.lines())
            if (line.level == LogLevel::Warning && line.message.find("⚠️ Webhook refused 2 alerts with status") == 0)
                ++refusals;
        // The warning is logged once for the batch, not once per alert: a 404 for these two gives
        // a single line that names 2 alerts.
        EXPECT_EQ(refusals, c.warned ? 1u : 0u) << c.status;
        EXPECT_EQ(log.all_text().find(kSecret), std::string::npos);
    }
}

// Levels are filtered before sending: of the two alerts only the ransomware one is tried, which is
// why the log speaks of 1 kept alert.
TEST(WebhookOutput, UnreachableIsRetriedAndLevelsOutsideTheListAreSuppressed) {
    WebhookSettings settings = webhook_settings(veyra::testing::refusing_loopback_url() + "/hook?token=" + kSecret);
    settings.levels = {"ransomware"};
    WebhookOutput output(settings, nullptr);
    LogCapture log;
    EXPECT_EQ(output.deliver(std::vector<Alert>{ransomware(1, "a"), warning(2)}),
              (std::vector<AlertOutcome>{AlertOutcome::Failed, AlertOutcome::Suppressed}));
    EXPECT_TRUE(log.contains("Webhook unreachable, 1 alerts kept for a retry"));
    // Neither the secret nor the URL that may carry one reaches the log.
    EXPECT_EQ(log.all_text().find(kSecret), std::string::npos);
    EXPECT_EQ(log.all_text().find("token="), std::string::npos);
}

// An error must name the key by its full path in the configuration. Plain http is accepted for the
// loopback address but not for another host, and a webhook that is not enabled may hold a URL that
// would otherwise be refused.
TEST(AlertOutputSettings, WrongValuesAreNamed) {
    struct Case {
        const char* alerting;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({})", ""},
        {R"({"webhook": {"enabled": true, "url": "https://hooks.example/x"}})", ""},
        {R"({"webhook": {"enabled": true, "url": "http://127.0.0.1:9/x"}})", ""},
        {R"({"webhook": {"enabled": true, "url": "http://hooks.example/x?k=s3cret"}})", "'alerting.webhook.url'"},
        {R"({"webhook": {"enabled": 0, "url": "http://hooks.example/x"}})", ""},
        {R"({"webhook": {"enabled": true, "url": "https://h/x", "batch_size": 0}})", "'alerting.webhook.batch_size'"},
        {R"({"webhook": {"enabled": true, "url": "https://h/x", "timeout_seconds": 0}})",
         "'alerting.webhook.timeout_seconds'"},
        {R"({"webhook": []})", "'alerting.webhook'"},
        {R"({"syslog": {"enabled": true, "address": "udp://127.0.0.1:514"}})", ""},
        {R"({"syslog": {"enabled": true, "address": "tcp://[::1]:6514"}})", ""},
        {R"({"syslog": {"enabled": true, "address": "127.0.0.1:514"}})", "'alerting.syslog.address'"},
        {R"({"syslog": {"enabled": true, "address": "udp://127.0.0.1:x"}})", "'alerting.syslog.address'"},
        {R"({"syslog": {"enabled": true, "facility": "nonsense"}})", "'alerting.syslog.facility'"},
    };
    for (const auto& c : cases) {
        const Json alerting = Json::parse(c.alerting);
        std::string error;
        try {
            // A case expected to pass has to satisfy both readers, including the one whose section
            // is absent.
            WebhookSettings::from_alerting(alerting);
            SyslogSettings::from_alerting(alerting);
        } catch (const ConfigError& e) {
            error = e.what();
        }
        if (*c.error == '\0')
            EXPECT_EQ(error, "") << c.alerting;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.alerting << " -> " << error;
        // One refused URL has this token in its query; the error must name the key without echoing
        // the value.
        EXPECT_EQ(error.find("s3cret"), std::string::npos);
    }
    const auto webhook = WebhookSettings::from_alerting(Json::object());
    EXPECT_FALSE(webhook.enabled);
    EXPECT_EQ(webhook.timeout_seconds, 10);
    EXPECT_EQ(webhook.batch_size, 100);
    // The string "yes" is accepted as true, and the keys left out take their defaults.
    const auto syslog = SyslogSettings::from_alerting(Json::parse(R"({"syslog": {"enabled": "yes"}})"));
    EXPECT_TRUE(syslog.enabled);
    EXPECT_EQ(syslog.address, "unix:/dev/log");
    EXPECT_EQ(syslog.facility, "authpriv");
    EXPECT_EQ(syslog.app_name, "veyrad");
    EXPECT_EQ(syslog.levels, default_alert_levels());
}

// The same two alerts go over UDP, TCP and a Unix socket, and the parsed records must come out
// equal whatever the transport's framing.
TEST(SyslogOutput, EveryTransportCarriesParsableRfc5424Messages) {
    TempDir dir;
    for (const auto kind : {SyslogReceiver::Kind::Udp, SyslogReceiver::Kind::Tcp, SyslogReceiver::Kind::Unix}) {
        SyslogReceiver receiver(kind, dir.path());
        SyslogSettings settings;
        settings.enabled = true;
        settings.address = receiver.address();
        SyslogOutput output(settings);
        const std::vector<Alert> alerts{ransomware(41, "(vol1);/q3.xlsx.locky"), warning(42)};
        EXPECT_EQ(output.deliver(alerts), std::vector<AlertOutcome>(2, AlertOutcome::Delivered)) << receiver.address();
        // The receiver may record a message only after deliver() has returned, so the count is
        // awaited rather than read once.
        ASSERT_TRUE(eventually([&] { return receiver.messages().size() == 2; })) << receiver.address();
        const auto messages = receiver.messages();
        const auto first = parse_rfc5424(messages[0]);
        ASSERT_TRUE(first) << messages[0];
        // A syslog priority is the facility times 8 plus the severity: 82 here, 84 for the warning
        // below.
        EXPECT_EQ(first->priority, 10 * 8 + 2);  // authpriv, critical
        EXPECT_EQ(first->timestamp, "2027-01-15T08:00:00.250000Z");
        EXPECT_EQ(first->app_name, "veyrad");
        EXPECT_EQ(first->msgid, "ransomware_detected");
        EXPECT_EQ(first->sd_id, "veyra@32473");
        EXPECT_EQ(first->params.at("id"), "41");
        EXPECT_EQ(first->params.at("file_path"), "(vol1);/q3.xlsx.locky");
        EXPECT_EQ(first->params.at("user"), "CORP\\éve");
        EXPECT_EQ(first->params.at("source"), "fas1");
        // RFC 5424 puts a byte order mark in front of a message text that is UTF-8.
        EXPECT_TRUE(first->bom);
        EXPECT_EQ(first->message, "🦠 RANSOMWARE DETECTED: *.locky - (vol1);/q3.xlsx.locky");
        const auto second = parse_rfc5424(messages[1]);
        ASSERT_TRUE(second) << messages[1];
        EXPECT_EQ(second->priority, 10 * 8 + 4);  // authpriv, warning
        EXPECT_EQ(second->params.at("details"), "Expected path: /mnt/x");
        // The text is the title, a colon and the message. Both parts of warning() open with the
        // same words, hence the repetition.
        EXPECT_EQ(second->message, "Audit file not found: Audit file not found: /mnt/x \"quoted\" [b]");
    }
}

TEST(SyslogOutput, LevelsFacilityAndAnAbsentReceiver) {
    SyslogReceiver receiver(SyslogReceiver::Kind::Udp);
    SyslogSettings settings;
    settings.address = receiver.address();
    settings.facility = "local3";
    settings.app_name = "veyra test";  // the blank cannot stand in a header field
    settings.levels = {"warning"};
    SyslogOutput output(settings);
    EXPECT_EQ(output.deliver(std::vector<Alert>{ransomware(1, "a"), warning(2)}),
              (std::vector<AlertOutcome>{AlertOutcome::Suppressed, AlertOutcome::Delivered}));
    ASSERT_TRUE(eventually([&] { return receiver.messages().size() == 1; }));
    const auto record = parse_rfc5424(receiver.messages()[0]);
    ASSERT_TRUE(record);
    // local3 is facility 19 and warning is severity 4, which makes 156. It also shows that the
    // message received is the warning and not the suppressed alert.
    EXPECT_EQ(record->priority, 19 * 8 + 4);
    EXPECT_EQ(record->app_name, "veyratest");

    TempDir dir;
    // The directory is new, so nothing listens at this path and the send has to fail. The alert
    // comes back as Failed, not GivenUp, because a receiver that is away may return.
    settings.address = "unix:" + (dir / "nobody-listens.sock").string();
    SyslogOutput absent(settings);
    LogCapture log;
    EXPECT_EQ(absent.deliver(std::vector<Alert>{warning(3)}), std::vector<AlertOutcome>{AlertOutcome::Failed});
    EXPECT_TRUE(log.contains("Syslog unreachable at"));
}

}  // namespace
