#include "core/alerting/telegram_alerter.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::BotApiStandIn;
using testing::LogCapture;

constexpr const char* kToken = "123456:SECRET-token_value";

// 2024-05-01 10:00:00 UTC: far from any change of the clock, whatever the host's zone.
std::chrono::system_clock::time_point start_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
}

class TelegramAlerterTest : public ::testing::Test {
protected:
    TelegramAlerterTest() : clock(std::make_shared<ManualClock>(start_time())) {}

    Json alerting(const Json& overrides = Json::object()) const {
        Json telegram = {{"enabled", true}, {"bot_token", kToken}, {"chat_id", -1001234}, {"api_base_url", bot.base_url()}};
        for (const auto& [key, value] : overrides.items()) telegram[key] = value;
        return Json{{"telegram", telegram}};
    }
    std::unique_ptr<TelegramAlerter> make(const Json& overrides = Json::object()) {
        return std::make_unique<TelegramAlerter>(alerting(overrides), nullptr, clock);
    }
    std::string now_text() const { return format_local(clock->local_now(), "%Y-%m-%d %H:%M:%S"); }
    size_t sent() const { return bot.messages().size(); }

    BotApiStandIn bot{kToken};
    std::shared_ptr<ManualClock> clock;
    LogCapture logs;
};

TEST_F(TelegramAlerterTest, EachKindSendsItsTemplateInTheExactBody) {
    auto alerter = make();
    const std::string t = now_text();
    alerter->send_error_alert("Disk full", "PS", "no space left");
    alerter->send_warning_alert("Mount lost");
    alerter->send_ransomware_alert({{"threat_type", "ransomware"},
                                    {"file_path", "/vol/share/report.docx.locky"},
                                    {"user", "CORP\\alice"},
                                    {"detection_reason", "*.locky"}});

    const std::vector<std::string> expected = {
        "\U0001F6A8 *VEYRA ERROR*\n\n\U0001F550 Time: `" + t + "`\n\U0001F4A5 Error: `Disk full`\n"
        "\U0001F4C2 Source: `PS`\n\U0001F50D Details: `no space left`",
        "\u26A0\uFE0F *VEYRA WARNING*\n\n\U0001F550 Time: `" + t + "`\n\u26A0\uFE0F Warning: `Mount lost`\n"
        "\U0001F4C2 Source: `Veyra`\n\U0001F50D Details: ``",
        "\U0001F6E1\uFE0F *RANSOMWARE DETECTED!*\n\n\U0001F550 Time: `" + t + "`\n\U0001F9A0 Threat: `ransomware`\n"
        "\U0001F4C1 File: `/vol/share/report.docx.locky`\n\U0001F464 User: `CORP\\alice`\n"
        "\U0001F5A5\uFE0F Host: `Unknown`\n\U0001F50D Extension: `*.locky`",
    };
    EXPECT_EQ(bot.texts(), expected);
    for (const auto& message : bot.messages()) {
        std::vector<std::string> names;
        for (const auto& [name, value] : message.items()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"chat_id", "text", "parse_mode", "disable_web_page_preview"}));
        EXPECT_TRUE(message["chat_id"].is_number_integer());
        EXPECT_EQ(message["chat_id"], -1001234);
        EXPECT_EQ(message["parse_mode"], "Markdown");
        EXPECT_EQ(message["disable_web_page_preview"], true);
    }
    for (const auto& request : bot.loopback().requests()) EXPECT_EQ(request.path, std::string("/bot") + kToken + "/sendMessage");
    EXPECT_EQ(alerter->hourly_count(), 3);

    const auto lines = logs.messages("TG");
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("✅ Telegram alerter initialized"));
    EXPECT_TRUE(has("🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set"));
    EXPECT_TRUE(has("🌐 Sending HTTP request to Telegram API..."));
    EXPECT_TRUE(has("✅ Telegram API response: 200"));
    EXPECT_TRUE(has("✅ Sent warning alert to Telegram"));
    EXPECT_TRUE(has("🔍 Attempting to send ransomware alert: *.locky"));
    EXPECT_TRUE(has("📊 Alert data prepared: {'timestamp': '" + t +
                    "', 'threat_type': 'ransomware', 'file_path': '/vol/share/report.docx.locky', "
                    "'user': 'CORP\\\\alice', 'host': 'Unknown', 'reason': '*.locky'}"));
    EXPECT_TRUE(has("✅ Rate limit check passed for: ransomware:/vol/share/report.docx.locky..."));
}

TEST_F(TelegramAlerterTest, ChatIdKeepsItsJsonTypeAndTextOfTheConnectionTest) {
    auto alerter = make({{"chat_id", "@veyra_alerts"}, {"alert_levels", Json::array()}, {"max_alerts_per_hour", 0}});

    // The connection test passes neither the level gate nor the limits, and is not counted.
    EXPECT_TRUE(alerter->test_connection());

    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(bot.messages()[0]["chat_id"], "@veyra_alerts");
    EXPECT_EQ(bot.texts()[0], "\U0001F9EA *VEYRA NOTIFICATION*\n\n\U0001F550 Time: `" + now_text() +
                                  "`\n\u2705 Telegram alerting is working!");
    EXPECT_TRUE(logs.contains("✅ Telegram test message sent successfully", "TG"));
    EXPECT_EQ(alerter->hourly_count(), 0);
    EXPECT_TRUE(alerter->alert_history().empty());
}

TEST_F(TelegramAlerterTest, ARejectedSendIsNotRecordedAndTheNextIdenticalAlertIsTried) {
    auto alerter = make();
    bot.answer_next(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");

    alerter->send_error_alert("Database down");
    EXPECT_TRUE(logs.contains(
        R"(❌ Telegram API error: 400 - {"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", "TG"));
    EXPECT_TRUE(logs.contains("❌ Failed to send error alert to Telegram", "TG"));
    EXPECT_EQ(alerter->hourly_count(), 0);
    EXPECT_TRUE(alerter->alert_history().empty());

    alerter->send_error_alert("Database down");
    EXPECT_EQ(sent(), 2u);
    EXPECT_EQ(alerter->hourly_count(), 1);
    EXPECT_TRUE(logs.contains("✅ Sent error alert to Telegram", "TG"));
}

TEST_F(TelegramAlerterTest, QuietPeriodPerKey) {
    // 30 two-byte characters and 20 ASCII ones: a cut by bytes instead of code points would differ.
    std::string prefix;
    for (int i = 0; i < 30; ++i) prefix += "\u00e9";
    const std::string first50 = prefix + std::string(20, 'a');
    const std::string first49 = prefix + std::string(19, 'a');
    struct Case {
        std::string name;
        std::function<void(TelegramAlerter&)> first, second;
        std::chrono::microseconds pause;
        bool second_sent;
    };
    const auto error = [](std::string m) { return [m](TelegramAlerter& a) { a.send_error_alert(m); }; };
    const auto file = [](std::string p) {
        return [p](TelegramAlerter& a) { a.send_ransomware_alert({{"file_path", p}, {"detection_reason", "*.x"}}); };
    };
    const std::vector<Case> cases = {
        {"same first 50 characters", error(first50 + "one"), error(first50 + "two"), 4min, false},
        {"differ at character 50", error(first49 + "X"), error(first49 + "Y"), 0us, true},
        {"same message just inside the period", error("m"), error("m"), 5min - 1us, false},
        {"same message exactly the period later", error("m"), error("m"), 5min, true},
        {"warning and error do not share keys", error("m"), [](TelegramAlerter& a) { a.send_warning_alert("m"); }, 0us, true},
        {"same file", file("/a/x.locky"), file("/a/x.locky"), 1min, false},
        {"another file", file("/a/x.locky"), file("/a/y.locky"), 0us, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alerter = make();
        const size_t before = sent();
        c.first(*alerter);
        clock->advance(c.pause);
        c.second(*alerter);
        EXPECT_EQ(sent() - before, c.second_sent ? 2u : 1u);
    }
    EXPECT_TRUE(logs.contains("🔇 Rate limited: error alert sent recently (key: error:" + first50.substr(0, 30 * 2 + 14) + "...)", "TG"));
    EXPECT_TRUE(logs.contains("🔇 Rate limited: ransomware alert sent recently (key: ransomware:/a/x.locky...)", "TG"));
}

TEST_F(TelegramAlerterTest, HourlyCapComesFirstAndItsWindowResetsAfterMoreThanAnHour) {
    auto alerter = make();
    for (int i = 0; i < 20; ++i) {
        alerter->send_error_alert(fmt::format("alert {}", i));
        clock->advance(1min);
    }
    ASSERT_EQ(sent(), 20u);
    logs.clear();

    alerter->send_error_alert("alert 0");  // also in its quiet period: the cap speaks first
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 20u);
    EXPECT_EQ(logs.messages("TG"), (std::vector<std::string>{
        "🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set",
        "⚠️ Hourly alert limit reached (20)",
        "🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set",
        "⚠️ Hourly alert limit reached (20)"}));

    clock->set(start_time() + 1h);  // exactly one hour after the window began: still closed
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 20u);
    clock->set(start_time() + 1h + 1us);
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 21u);
    EXPECT_EQ(alerter->hourly_count(), 1);
    EXPECT_EQ(alerter->get_status()["hourly_count"], 1);
}

TEST_F(TelegramAlerterTest, CapOfZeroRefusesEverything) {
    auto alerter = make({{"max_alerts_per_hour", 0}});
    alerter->send_error_alert("a");
    alerter->send_ransomware_alert({{"file_path", "/f"}});
    EXPECT_EQ(sent(), 0u);
    EXPECT_EQ(logs.messages("TG").size(), 1u + 2u + 4u);  // constructor, error alert, ransomware alert
    EXPECT_TRUE(logs.contains("⚠️ Hourly alert limit reached (0)", "TG"));
}

TEST_F(TelegramAlerterTest, LevelsNotListedAreDropped) {
    auto alerter = make({{"alert_levels", {"error", "Warning"}}});
    logs.clear();

    alerter->send_warning_alert("w");  // "Warning" is not "warning"
    EXPECT_TRUE(logs.messages().empty());
    alerter->send_ransomware_alert({{"file_path", "/f"}, {"detection_reason", "*.crypt"}});
    EXPECT_EQ(logs.messages("TG"), (std::vector<std::string>{"🔍 Attempting to send ransomware alert: *.crypt",
                                                              "⚠️ Ransomware not in alert_levels: ['error', 'Warning']"}));
    EXPECT_EQ(sent(), 0u);
    alerter->send_error_alert("e");
    EXPECT_EQ(sent(), 1u);
}

TEST_F(TelegramAlerterTest, NotConfiguredDropsAlertsAndFailsTheConnectionTest) {
    struct Case {
        Json overrides;
        std::string constructor_line;
        std::string dropped_line;
    };
    const std::vector<Case> cases = {
        {{{"chat_id", ""}},
         "⚠️ Telegram alerter enabled but missing bot_token or chat_id",
         "⚠️ Alert not sent - enabled: True, bot_token: set, chat_id: missing"},
        {{{"bot_token", nullptr}},
         "⚠️ Telegram alerter enabled but missing bot_token or chat_id",
         "⚠️ Alert not sent - enabled: True, bot_token: missing, chat_id: set"},
        {{{"enabled", false}}, "🔇 Telegram alerter disabled",
         "⚠️ Alert not sent - enabled: False, bot_token: set, chat_id: set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides.dump());
        logs.clear();
        auto alerter = make(c.overrides);
        alerter->send_error_alert("e");
        alerter->send_ransomware_alert({{"file_path", "/f"}});
        EXPECT_FALSE(alerter->test_connection());
        EXPECT_EQ(logs.messages("TG")[0], c.constructor_line);
        EXPECT_TRUE(logs.contains(c.dropped_line, "TG"));
        EXPECT_TRUE(logs.contains("⚠️ Telegram not configured", "TG"));
    }
    EXPECT_EQ(sent(), 0u);

    logs.clear();
    TelegramAlerter absent(Json::object(), nullptr, clock);
    EXPECT_FALSE(absent.enabled);
    EXPECT_EQ(logs.messages("TG"), std::vector<std::string>{"🔇 Telegram alerter disabled"});
    EXPECT_EQ(absent.get_status().dump(),
              R"({"enabled":false,"bot_configured":false,"chat_configured":false,)"
              R"("alert_levels":["error","warning","ransomware"],"hourly_count":0,)"
              R"("rate_limit_minutes":5,"max_alerts_per_hour":20})");
}

TEST_F(TelegramAlerterTest, HostileFileNamesStillGiveAMessageTheServiceAccepts) {
    auto alerter = make();
    const std::vector<std::string> paths = {
        "/share/`rm -rf`*_[x](y)``` `.locky",
        "/share/```pre\nline``.locky",
        "/share/*bold_italic[link.locky",
        std::string("/share/bad\xff\xfe utf8 `.locky"),
        "/share/" + std::string(5000, 'd') + ".locky",
        "/share/" + std::string(1000, '`') + "\U0001F600.locky",
    };
    for (const auto& path : paths) {
        // Without the mend the raw template would be refused, which is what this guards against.
        alerter->send_ransomware_alert({{"file_path", path}, {"user", "`_*["}, {"host", "h`"}, {"detection_reason", "`"}});
    }
    ASSERT_EQ(sent(), paths.size());
    EXPECT_EQ(alerter->hourly_count(), static_cast<std::int64_t>(paths.size()));
    EXPECT_FALSE(logs.contains("❌", "TG")) << logs.all_text();
    const auto texts = bot.texts();
    EXPECT_NE(texts[0].find("File: `/share/\u02CBrm -rf\u02CB*_[x](y)\u02CB\u02CB\u02CB \u02CB.locky`"), std::string::npos)
        << texts[0];
    EXPECT_NE(texts[3].find("/share/bad\uFFFD\uFFFD utf8 \u02CB.locky"), std::string::npos) << texts[3];
    EXPECT_NE(texts[4].find("ddd\u2026`"), std::string::npos);
}

TEST_F(TelegramAlerterTest, TheMarkdownCheckerRefusesWhatTheServiceRefuses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"*bold* _italic_ `code` [link](http://x) ```pre```", true},
        {"`*_[ inside code`", true},
        {"a \\_ b \\* c \\` d \\[", true},
        {"Time: ``", true},
        {"File: `a`b`", false},
        {"*open bold", false},
        {"_open italic", false},
        {"[text](unclosed", false},
        {"[no end", false},
        {"```never closed`", false},
    };
    for (const auto& [text, parses] : cases)
        EXPECT_EQ(!testing::legacy_markdown_error(text).has_value(), parses) << text;
}

TEST_F(TelegramAlerterTest, TheTokenNeverReachesTheLog) {
    std::string closed_url;
    {
        testing::LoopbackServer gone;
        gone.start();
        closed_url = gone.base_url();
    }
    auto unreachable = make({{"api_base_url", closed_url}});
    unreachable->send_error_alert("e");
    EXPECT_FALSE(unreachable->test_connection());
    EXPECT_TRUE(logs.contains("❌ Network error sending to Telegram: ", "TG"));
    EXPECT_TRUE(logs.contains("/bot***/sendMessage", "TG")) << logs.all_text();
    EXPECT_TRUE(logs.contains("❌ Failed to send error alert to Telegram", "TG"));
    EXPECT_TRUE(logs.contains("❌ Telegram test message failed", "TG"));

    auto echoing = make();
    bot.answer_next(401, std::string(R"({"ok":false,"description":"Unauthorized token )") + kToken + "\"}");
    echoing->send_warning_alert(std::string("message naming ") + kToken);
    EXPECT_TRUE(logs.contains(R"(❌ Telegram API error: 401 - {"ok":false,"description":"Unauthorized token ***"})", "TG"));

    // Plain http to a host that is not loopback is refused before any connection is tried.
    auto insecure = make({{"api_base_url", "http://api.telegram.org"}});
    insecure->send_error_alert("x");
    EXPECT_TRUE(logs.contains("❌ Unexpected error sending to Telegram: api_base_url 'http://api.telegram.org' refused", "TG"));

    EXPECT_EQ(logs.all_text().find(kToken), std::string::npos) << logs.all_text();
}

TEST_F(TelegramAlerterTest, OnlyTheRateLimitCheckRaisesAndItReleasesTheMutex) {
    auto alerter = make({{"rate_limit_minutes", "abc"}});
    EXPECT_EQ(alerter->get_status()["rate_limit_minutes"], "abc");
    EXPECT_THROW(alerter->send_error_alert("e"), ConfigError);
    EXPECT_EQ(sent(), 0u);

    // Another thread reaches the check only if the mutex was given back.
    auto other = std::async(std::launch::async, [&] {
        try {
            alerter->send_ransomware_alert({{"file_path", "/f"}});
        } catch (const ConfigError&) {
            return true;
        }
        return false;
    });
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(other.get());

    auto healthy = make();
    healthy->_send_alert("unknown", {{"message", "m"}});
    EXPECT_TRUE(logs.contains("❌ No template for alert type: unknown", "TG"));
    healthy->templates["error"] = "{missing}";
    healthy->send_error_alert("e");
    EXPECT_TRUE(logs.contains("❌ Error sending error alert: missing template field 'missing'", "TG"));
    EXPECT_EQ(sent(), 0u);
}

TEST_F(TelegramAlerterTest, ConcurrentIdenticalAlertsGoOutOnce) {
    auto alerter = make();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { alerter->send_ransomware_alert({{"file_path", "/same"}}); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sent(), 1u);
    EXPECT_EQ(alerter->hourly_count(), 1);
}

TEST_F(TelegramAlerterTest, HistoryKeepsOnlyKeysInsideTheQuietPeriod) {
    auto alerter = make({{"max_alerts_per_hour", 1000}});
    for (int i = 0; i < 50; ++i) alerter->send_ransomware_alert({{"file_path", fmt::format("/f{}", i)}});
    EXPECT_EQ(alerter->alert_history().size(), 50u);
    clock->advance(5min);
    alerter->send_ransomware_alert({{"file_path", "/later"}});
    const auto history = alerter->alert_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin()->first, "ransomware:/later");
}

TEST_F(TelegramAlerterTest, HttpsDeliveryNeedsATrustedCertificate) {
    testing::TempDir dir;
    const auto certificates = testing::make_test_certificates(dir.path());
    BotApiStandIn secure_bot(kToken, certificates);
    const Json section = alerting({{"api_base_url", secure_bot.base_url()}});

    TelegramAlerter trusting(section, std::make_shared<HttpClient>(certificates.ca_certificate.string()), clock);
    EXPECT_TRUE(trusting.test_connection());
    trusting.send_error_alert("over TLS");
    EXPECT_EQ(secure_bot.messages().size(), 2u);

    TelegramAlerter system_trust(section, nullptr, clock);
    logs.clear();
    system_trust.send_error_alert("refused");
    EXPECT_EQ(secure_bot.messages().size(), 2u);
    EXPECT_TRUE(logs.contains("❌ Network error sending to Telegram: ", "TG"));
    EXPECT_TRUE(logs.contains("certificate", "TG")) << logs.all_text();
    EXPECT_EQ(system_trust.hourly_count(), 0);
}

}  // namespace
}  // namespace veyra
