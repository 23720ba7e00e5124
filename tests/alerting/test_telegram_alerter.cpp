#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/alerting/telegram_alerter.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {

// Reaches the alerter's private steps and state, for the paths no public operation can take.
struct TelegramAlerterTestPeer {
    // Skips the public send functions, which fill in the template fields, so a test can pass an
    // unknown type or incomplete data.
    static void send_alert(TelegramAlerter& alerter, std::string_view type, const AlertData& data) {
        alerter._send_alert(type, data);
    }
    // Takes the alerter's own mutex while copying the keys out, so the list is one consistent
    // state even if another thread is sending.
    static std::vector<std::string> history_keys(const TelegramAlerter& alerter) {
        std::lock_guard lock(alerter.mutex_);
        std::vector<std::string> keys;
        for (const auto& [key, times] : alerter.history_) keys.push_back(key);
        return keys;
    }
};

namespace {

using namespace std::chrono_literals;
using testing::BotApiStandIn;
using testing::LogCapture;
using Peer = TelegramAlerterTestPeer;
using Behaviour = BotApiStandIn::Behaviour;

constexpr const char* kToken = "123456:SECRET-token_value";

// 2024-05-01 10:00:00 UTC: far from any change of the clock, whatever the host's zone.
std::chrono::system_clock::time_point start_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
}

// Short enough that a test of an unreachable service takes seconds: 2 s of silence or 3 s in all.
const HttpTimeouts kShortTimeouts{1000ms, 2000ms, 3000ms};

// Runs the call on another thread and reports whether it returned before the deadline, so a call
// that would hang fails its test instead of stalling the run; release() must let it finish.
bool returns_in_time(const std::function<void()>& call, const std::function<void()>& release,
                     std::chrono::seconds deadline = 60s) {
    // The async launch policy forces a real thread; a deferred call would not start until get(),
    // and wait_for() would not report it as ready. On a timeout, release() has to come before
    // get(), because get() blocks until the call ends. get() also rethrows whatever the call
    // threw, so an exception is not lost on the other thread.
    auto done = std::async(std::launch::async, call);
    const bool in_time = done.wait_for(deadline) == std::future_status::ready;
    if (!in_time) release();
    done.get();
    return in_time;
}

// Polls until the condition holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s) {
    // Measured on the real steady clock, not the fixture's manual one, because the conditions
    // depend on other threads making progress. The condition is tested before the deadline, so one
    // that already holds succeeds without a sleep.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class TelegramAlerterTest : public ::testing::Test {
protected:
    // Overrides replace or add keys one at a time on top of a working configuration. A null
    // override is stored as null rather than removing the key, which is how tests present a
    // setting that is there but unset.
    Json alerting(const Json& overrides = Json::object()) const {
        Json telegram = {
            {"enabled", true}, {"bot_token", kToken}, {"chat_id", -1001234}, {"api_base_url", bot.base_url()}};
        for (const auto& [key, value] : overrides.items()) telegram[key] = value;
        return Json{{"telegram", telegram}};
    }
    // Both clocks are shared with the alerter, so moving them in the test moves them for an
    // alerter already built. The null second argument is the place where the HTTPS test passes its
    // own HttpClient.
    std::unique_ptr<TelegramAlerter> make(const Json& overrides = Json::object(), HttpTimeouts timeouts = {}) {
        return std::make_unique<TelegramAlerter>(TelegramSettings::from_alerting(alerting(overrides)), nullptr, wall, steady, timeouts);
    }
    // Time passes on both clocks alike; tests that set the wall clock apart do so on their own.
    template <typename Duration>
    void advance(Duration by) {
        wall->advance(by);
        steady->advance(by);
    }
    // Reads the same wall clock in local time as the alerter's messages do, so expectations hold
    // in whatever zone the host runs. Take the text before moving the clock if it is to match an
    // alert already sent.
    std::string now_text() const { return format_local(wall->local_now(), "%Y-%m-%d %H:%M:%S"); }
    size_t sent() const { return bot.messages().size(); }
    static std::int64_t hourly_count(const TelegramAlerter& alerter) {
        return alerter.get_status()["hourly_count"].get<std::int64_t>();
    }
    // Counts matching lines, not matches: a line that holds the text twice still counts once.
    size_t count_lines(std::string_view needle) const {
        const auto lines = logs.messages("TG");
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
    }

    BotApiStandIn bot{kToken};
    std::shared_ptr<ManualClock> wall = std::make_shared<ManualClock>(start_time());
    std::shared_ptr<ManualMonotonicClock> steady = std::make_shared<ManualMonotonicClock>();
    LogCapture logs;
};

// Pins the wire format: the text of each template, the order and types of the JSON fields, and the
// request path. A change to any emoji, line break or default value fails here.
TEST_F(TelegramAlerterTest, EachKindSendsItsTemplateInTheExactBody) {
    auto alerter = make();
    // The manual clock stands still during the sends, so one time text fits all three messages.
    const std::string t = now_text();
    alerter->send_error_alert("Disk full", "PS", "no space left");
    alerter->send_warning_alert("Mount lost");
    alerter->send_ransomware_alert({{"threat_type", "ransomware"},
                                    {"file_path", "/vol/share/report.docx.locky"},
                                    {"user", "CORP\\alice"},
                                    {"detection_reason", "*.locky"}});

    // The warning is sent without source or details and the ransomware data without a host, so
    // these texts also pin the defaults: `Veyra`, an empty code span and `Unknown`. The user's
    // single backslash goes out unchanged.
    const std::vector<std::string> expected = {
        "\U0001F6A8 *VEYRA ERROR*\n\n\U0001F550 Time: `" + t +
            "`\n\U0001F4A5 Error: `Disk full`\n"
            "\U0001F4C2 Source: `PS`\n\U0001F50D Details: `no space left`",
        "\u26A0\uFE0F *VEYRA WARNING*\n\n\U0001F550 Time: `" + t +
            "`\n\u26A0\uFE0F Warning: `Mount lost`\n"
            "\U0001F4C2 Source: `Veyra`\n\U0001F50D Details: ``",
        "\U0001F6E1\uFE0F *RANSOMWARE DETECTED!*\n\n\U0001F550 Time: `" + t +
            "`\n\U0001F9A0 Threat: `ransomware`\n"
            "\U0001F4C1 File: `/vol/share/report.docx.locky`\n\U0001F464 User: `CORP\\alice`\n"
            "\U0001F5A5\uFE0F Host: `Unknown`\n\U0001F50D Extension: `*.locky`",
    };
    EXPECT_EQ(bot.texts(), expected);
    for (const auto& message : bot.messages()) {
        std::vector<std::string> names;
        for (const auto& [name, value] : message.items()) names.push_back(name);
        // Compared as an ordered list, so a reordered body fails even if its values are right.
        EXPECT_EQ(names, (std::vector<std::string>{"chat_id", "text", "parse_mode", "disable_web_page_preview"}));
        // The number check matters apart from the value: a chat id given as an integer in the
        // settings must go out as an integer, not as a quoted string.
        EXPECT_TRUE(message["chat_id"].is_number_integer());
        EXPECT_EQ(message["chat_id"], -1001234);
        EXPECT_EQ(message["parse_mode"], "Markdown");
        EXPECT_EQ(message["disable_web_page_preview"], true);
    }
    for (const auto& request : bot.loopback().requests())
        EXPECT_EQ(request.path, std::string("/bot") + kToken + "/sendMessage");
    EXPECT_EQ(hourly_count(*alerter), 3);

    const auto lines = logs.messages("TG");
    // Matches whole lines exactly, so extra text around an expected line counts as a mismatch.
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("✅ Telegram alerter initialized"));
    EXPECT_TRUE(has("🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set"));
    EXPECT_TRUE(has("🌐 Sending HTTP request to Telegram API..."));
    EXPECT_TRUE(has("✅ Telegram API response: 200"));
    EXPECT_TRUE(has("✅ Sent warning alert to Telegram"));
    EXPECT_TRUE(has("🔍 Attempting to send ransomware alert: *.locky"));
    // The logged data is a quoted dictionary in which a backslash is escaped, so the user shows
    // two backslashes here where the message itself has one.
    EXPECT_TRUE(has("📊 Alert data prepared: {'timestamp': '" + t +
                    "', 'threat_type': 'ransomware', 'file_path': '/vol/share/report.docx.locky', "
                    "'user': 'CORP\\\\alice', 'host': 'Unknown', 'reason': '*.locky'}"));
    // The dots follow the key even when nothing was cut off: this one is 39 characters long and is
    // shown whole.
    EXPECT_TRUE(has("✅ Rate limit check passed for: ransomware:/vol/share/report.docx.locky..."));
}

TEST_F(TelegramAlerterTest, ChatIdKeepsItsJsonTypeAndTextOfTheConnectionTest) {
    // No listed levels and a cap of zero would each stop an ordinary alert, so a delivered message
    // proves that the connection test goes round both.
    auto alerter = make({{"chat_id", "@veyra_alerts"}, {"alert_levels", Json::array()}, {"max_alerts_per_hour", 0}});

    // The connection test passes neither the level gate nor the limits, and is not counted.
    EXPECT_TRUE(alerter->test_connection());

    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(bot.messages()[0]["chat_id"], "@veyra_alerts");
    EXPECT_EQ(bot.texts()[0], "\U0001F9EA *VEYRA NOTIFICATION*\n\n\U0001F550 Time: `" + now_text() +
                                  "`\n\u2705 Telegram alerting is working!");
    EXPECT_TRUE(logs.contains("✅ Telegram test message sent successfully", "TG"));
    EXPECT_EQ(hourly_count(*alerter), 0);
    // With no key recorded, a connection test cannot start a quiet period for a later alert.
    EXPECT_TRUE(Peer::history_keys(*alerter).empty());
}

TEST_F(TelegramAlerterTest, ARejectedSendIsNotRecordedAndTheNextIdenticalAlertIsTried) {
    auto alerter = make();
    bot.answer_next(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");

    alerter->send_error_alert("Database down");
    EXPECT_TRUE(logs.contains(
        R"(❌ Telegram API error: 400 - {"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
        "TG"));
    EXPECT_TRUE(logs.contains("❌ Failed to send error alert to Telegram", "TG"));
    EXPECT_EQ(hourly_count(*alerter), 0);
    // The key must be gone after a failure. If it stayed, the retry below would be held back as a
    // repeat although nobody had received the first alert.
    EXPECT_TRUE(Peer::history_keys(*alerter).empty());

    alerter->send_error_alert("Database down");
    EXPECT_EQ(sent(), 2u);
    EXPECT_EQ(hourly_count(*alerter), 1);
    EXPECT_TRUE(logs.contains("✅ Sent error alert to Telegram", "TG"));
    EXPECT_EQ(alerter->outcome_counts(), (std::map<std::string, std::int64_t>{{"failed", 1}, {"sent", 1}}));
}

TEST_F(TelegramAlerterTest, OutcomesAreCountedByKindAndTheConnectionTestIsNot) {
    auto alerter = make();
    EXPECT_TRUE(alerter->test_connection());
    alerter->send_error_alert("m");
    alerter->send_error_alert("m");  // inside the quiet period
    alerter->send_warning_alert("w");
    // Three alerts give two sent and one rate_limited. The connection test was delivered too, and
    // would make sent 3 if it were counted.
    EXPECT_EQ(alerter->outcome_counts(), (std::map<std::string, std::int64_t>{{"rate_limited", 1}, {"sent", 2}}));

    // Counters belong to the alerter, so this one starts from nothing. Alerts dropped because it
    // is switched off are still counted, under their own outcome.
    auto disabled = make({{"enabled", false}});
    disabled->send_error_alert("m");
    disabled->send_ransomware_alert({{"file_path", "/f.locky"}});
    EXPECT_EQ(disabled->outcome_counts(), (std::map<std::string, std::int64_t>{{"disabled", 2}}));
}

// Each case sends two alerts with a pause between them and states whether the second may go out.
// Together they pin what makes two alerts the same subject and where the quiet period ends.
TEST_F(TelegramAlerterTest, QuietPeriodPerKey) {
    // 30 two-byte characters and 20 ASCII ones: a cut by bytes instead of code points would differ.
    std::string prefix;
    for (int i = 0; i < 30; ++i) prefix += "\u00e9";
    // 50 characters in 80 bytes. A cut at 50 bytes would keep 25 of the accented letters, so the
    // two messages that differ at character 50 would wrongly share a key.
    const std::string first50 = prefix + std::string(20, 'a');
    const std::string first49 = prefix + std::string(19, 'a');
    struct Case {
        std::string name;
        std::function<void(TelegramAlerter&)> first, second;
        std::chrono::microseconds pause;
        bool second_sent;
    };
    const auto error = [](std::string m) { return [m](TelegramAlerter& a) { a.send_error_alert(m); }; };
    // The detection reason is the same for every file, so the path alone decides whether two
    // ransomware alerts share a key.
    const auto file = [](std::string p) {
        return [p](TelegramAlerter& a) { a.send_ransomware_alert({{"file_path", p}, {"detection_reason", "*.x"}}); };
    };
    // The two 5-minute cases fix the boundary: one microsecond short of the period is refused, the
    // exact period is sent. In the first case the texts part at character 51, beyond the cut, so
    // they count as the same message.
    const std::vector<Case> cases = {
        {"same first 50 characters", error(first50 + "one"), error(first50 + "two"), 4min, false},
        {"differ at character 50", error(first49 + "X"), error(first49 + "Y"), 0us, true},
        {"same message just inside the period", error("m"), error("m"), 5min - 1us, false},
        {"same message exactly the period later", error("m"), error("m"), 5min, true},
        {"warning and error do not share keys", error("m"), [](TelegramAlerter& a) { a.send_warning_alert("m"); }, 0us,
         true},
        {"same file", file("/a/x.locky"), file("/a/x.locky"), 1min, false},
        {"another file", file("/a/x.locky"), file("/a/y.locky"), 0us, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alerter = make();
        const size_t before = sent();
        c.first(*alerter);
        advance(c.pause);
        c.second(*alerter);
        EXPECT_EQ(sent() - before, c.second_sent ? 2u : 1u);
    }
    // The logged key is cut to 50 characters as well: `error:` takes 6, leaving 44 of the message,
    // which are 30 two-byte letters and 14 ASCII ones. In bytes that is 60 + 14 = 74, the length
    // given to substr().
    EXPECT_TRUE(logs.contains(
        "🔇 Rate limited: error alert sent recently (key: error:" + first50.substr(0, 30 * 2 + 14) + "...)", "TG"));
    EXPECT_TRUE(logs.contains("🔇 Rate limited: ransomware alert sent recently (key: ransomware:/a/x.locky...)", "TG"));
}

// The window opens with the first alert. Twenty alerts one minute apart fill the default cap and
// leave the clock at 20 minutes, so the 40 minutes added later reach exactly one hour.
TEST_F(TelegramAlerterTest, HourlyCapComesFirstAndItsWindowResetsAfterMoreThanAnHour) {
    auto alerter = make();
    for (int i = 0; i < 20; ++i) {
        alerter->send_error_alert(fmt::format("alert {}", i));
        advance(1min);
    }
    ASSERT_EQ(sent(), 20u);
    // Drops the lines of the twenty delivered alerts, so the exact list below holds the two
    // refusals and nothing else.
    logs.clear();

    alerter->send_error_alert("alert 0");  // also in its quiet period: the cap speaks first
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 20u);
    EXPECT_EQ(logs.messages("TG"),
              (std::vector<std::string>{"🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set",
                                        "⚠️ Hourly alert limit reached (20)",
                                        "🔄 _send_alert called: type=error, enabled=True, bot_token=set, chat_id=set",
                                        "⚠️ Hourly alert limit reached (20)"}));

    advance(40min);  // exactly one hour after the window began: still closed
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 20u);
    // The window reopens strictly after one hour, so this single microsecond decides. The quiet
    // period differs: it ends at exactly its length.
    advance(1us);
    alerter->send_error_alert("one more");
    EXPECT_EQ(sent(), 21u);
    // The new window starts its count with the alert that opened it; none of the earlier twenty
    // carry over.
    EXPECT_EQ(hourly_count(*alerter), 1);
    EXPECT_EQ(alerter->get_status()["hourly_count"], 1);
}

// Zero is a real cap and not a way to say unlimited.
TEST_F(TelegramAlerterTest, CapOfZeroRefusesEverything) {
    auto alerter = make({{"max_alerts_per_hour", 0}});
    alerter->send_error_alert("a");
    alerter->send_ransomware_alert({{"file_path", "/f"}});
    EXPECT_EQ(sent(), 0u);
    // Any alert stopped by the cap logs two lines, the call and the limit. The ransomware path
    // adds its attempt and its prepared data before them, which makes four.
    EXPECT_EQ(logs.messages("TG").size(), 1u + 2u + 4u);  // constructor, error alert, ransomware alert
    EXPECT_TRUE(logs.contains("⚠️ Hourly alert limit reached (0)", "TG"));
}

TEST_F(TelegramAlerterTest, LevelsNotListedAreDropped) {
    auto alerter = make({{"alert_levels", {"error", "Warning"}}});
    logs.clear();

    alerter->send_warning_alert("w");  // "Warning" is not "warning"
    // Checked without a tag, so a warning that is not listed must leave no line at all. A
    // ransomware alert that is not listed does say so, as the next check shows.
    EXPECT_TRUE(logs.messages().empty());
    alerter->send_ransomware_alert({{"file_path", "/f"}, {"detection_reason", "*.crypt"}});
    EXPECT_EQ(logs.messages("TG"),
              (std::vector<std::string>{"🔍 Attempting to send ransomware alert: *.crypt",
                                        "⚠️ Ransomware not in alert_levels: ['error', 'Warning']"}));
    EXPECT_EQ(sent(), 0u);
    alerter->send_error_alert("e");
    EXPECT_EQ(sent(), 1u);
}

// Each case pairs the line logged at construction with the line logged for a dropped alert. An
// incomplete configuration does not throw: the alerter is built, drops alerts and reports a failed
// connection test.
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
        {{{"enabled", false}},
         "🔇 Telegram alerter disabled",
         "⚠️ Alert not sent - enabled: False, bot_token: set, chat_id: set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides.dump());
        logs.clear();
        auto alerter = make(c.overrides);
        alerter->send_error_alert("e");
        alerter->send_ransomware_alert({{"file_path", "/f"}});
        EXPECT_FALSE(alerter->test_connection());
        // The log was cleared just before construction, so the first line is the constructor's.
        EXPECT_EQ(logs.messages("TG")[0], c.constructor_line);
        EXPECT_TRUE(logs.contains(c.dropped_line, "TG"));
        EXPECT_TRUE(logs.contains("⚠️ Telegram not configured", "TG"));
    }
    EXPECT_EQ(sent(), 0u);

    logs.clear();
    // An alerting section with no telegram entry gives a disabled alerter with default settings.
    TelegramAlerter absent(TelegramSettings::from_alerting(Json::object()), nullptr, wall, steady);
    EXPECT_FALSE(absent.enabled());
    EXPECT_EQ(logs.messages("TG"), std::vector<std::string>{"🔇 Telegram alerter disabled"});
    // Compared as text, so the order of the keys counts too. The defaults shown, 5 minutes and 20
    // alerts an hour, are the ones other tests rely on when they override neither.
    EXPECT_EQ(absent.get_status().dump(), R"({"enabled":false,"bot_configured":false,"chat_configured":false,)"
                                          R"("alert_levels":["error","warning","ransomware"],"hourly_count":0,)"
                                          R"("rate_limit_minutes":5,"max_alerts_per_hour":20})");
}

TEST_F(TelegramAlerterTest, HostileFileNamesStillGiveAMessageTheServiceAccepts) {
    auto alerter = make();
    // The paths cover single backticks, code fences, unpaired markers, bytes that are not UTF-8, a
    // name far too long to send whole, and a long run of backticks before a character outside the
    // basic plane.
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
        alerter->send_ransomware_alert(
            {{"file_path", path}, {"user", "`_*["}, {"host", "h`"}, {"detection_reason", "`"}});
    }
    ASSERT_EQ(sent(), paths.size());
    // The paths all differ and stay under the default cap of 20, so neither limit can hide a
    // message that was refused.
    EXPECT_EQ(hourly_count(*alerter), static_cast<std::int64_t>(paths.size()));
    EXPECT_FALSE(logs.contains("❌", "TG")) << logs.all_text();
    const auto texts = bot.texts();
    // Backticks are swapped for the lookalike U+02CB because a real one would close the code span.
    // The star, underscore and brackets stay, since they have no meaning inside a span.
    EXPECT_NE(texts[0].find("File: `/share/\u02CBrm -rf\u02CB*_[x](y)\u02CB\u02CB\u02CB \u02CB.locky`"),
              std::string::npos)
        << texts[0];
    // Each invalid byte becomes one replacement character, so the two bad bytes give two.
    EXPECT_NE(texts[3].find("/share/bad\uFFFD\uFFFD utf8 \u02CB.locky"), std::string::npos) << texts[3];
    // The ellipsis stands before the closing backtick: the value is shortened, not the finished
    // message, so the span stays closed.
    EXPECT_NE(texts[4].find("ddd\u2026`"), std::string::npos);
}

// Tests the test support itself. Acceptance of Markdown proves something only if the checker also
// refuses broken text.
TEST_F(TelegramAlerterTest, TheMarkdownCheckerRefusesWhatTheServiceRefuses) {
    // The flag says whether the text parses. In the case with three backticks the first two form a
    // pair around `a` and the third opens a span that nothing closes.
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
        // Started to obtain a real port and destroyed at the end of the block, so the address is
        // well formed but nothing listens there any more.
        testing::LoopbackServer gone;
        gone.start();
        closed_url = gone.base_url();
    }
    auto unreachable = make({{"api_base_url", closed_url}});
    unreachable->send_error_alert("e");
    EXPECT_FALSE(unreachable->test_connection());
    EXPECT_TRUE(logs.contains("❌ Network error sending to Telegram: ", "TG"));
    // The request URL contains the token and is part of the network error, so it has to be masked
    // before it is logged. The path stays readable with stars in the token's place.
    EXPECT_TRUE(logs.contains("/bot***/sendMessage", "TG")) << logs.all_text();
    EXPECT_TRUE(logs.contains("❌ Failed to send error alert to Telegram", "TG"));
    EXPECT_TRUE(logs.contains("❌ Telegram test message failed", "TG"));

    auto echoing = make();
    // Here the token comes back in the service's own reply, and the alert text names it as well,
    // so masking the URL alone would not be enough.
    bot.answer_next(401, std::string(R"({"ok":false,"description":"Unauthorized token )") + kToken + "\"}");
    echoing->send_warning_alert(std::string("message naming ") + kToken);
    EXPECT_TRUE(
        logs.contains(R"(❌ Telegram API error: 401 - {"ok":false,"description":"Unauthorized token ***"})", "TG"));

    // Plain http to a host that is not loopback is refused before any connection is tried.
    auto insecure = make({{"api_base_url", "http://api.telegram.org"}});
    insecure->send_error_alert("x");
    EXPECT_TRUE(
        logs.contains("❌ Unexpected error sending to Telegram: api_base_url 'http://api.telegram.org' refused", "TG"));

    // Searches the captured text as a whole, without a tag, after all three alerters have failed
    // in their different ways.
    EXPECT_EQ(logs.all_text().find(kToken), std::string::npos) << logs.all_text();
}

TEST_F(TelegramAlerterTest, AWrongLimitFailsTheBuildAndNoAlertRaises) {
    // A limit that is no number is caught when the settings are read, never at a send.
    for (const char* key : {"rate_limit_minutes", "max_alerts_per_hour"}) {
        try {
            make({{key, "abc"}});
            FAIL() << key;
        } catch (const ConfigError& e) {
            // The message names the full path of the setting and shows the wrong value, which lets
            // an operator find the entry. It is compared whole.
            EXPECT_EQ(std::string(e.what()), fmt::format(R"('alerting.telegram.{}' must be a number, not string "abc")", key));
        }
    }

    // No public operation asks for an unknown type or leaves a field out; both end in a logged line,
    // and neither keeps the key reserved.
    auto healthy = make();
    // This type is not among the alert levels, yet it gets as far as the template lookup: the
    // level check happens before _send_alert, not inside it.
    Peer::send_alert(*healthy, "unknown", {{"message", "m"}});
    EXPECT_TRUE(logs.contains("❌ No template for alert type: unknown", "TG"));
    Peer::send_alert(*healthy, "error", {{"message", "m"}});
    EXPECT_TRUE(logs.contains("❌ Error sending error alert: missing template field 'timestamp'", "TG"));
    EXPECT_EQ(sent(), 0u);
    // Same type and message as the failed call above, hence the same key. It goes out only if that
    // failure released the key.
    healthy->send_error_alert("m");
    EXPECT_EQ(sent(), 1u);
}

// Alerts on a subject already being sent wait for the outcome. If the send succeeds they are rate
// limited; if it fails, one of them takes its turn.
TEST_F(TelegramAlerterTest, RacingAlertsOnOneSubjectGoOutOnceAndAFailedSendLetsTheNextTry) {
    struct Case {
        std::string name;
        bool first_refused;
        size_t requests;
    };
    // Of four alerts, a delivered first send leaves three rate limited. A refused first send costs
    // a second request, which succeeds and leaves two, hence 4 minus the number of requests
    // further down.
    for (const Case& c : {Case{"first delivered", false, 1}, Case{"first refused", true, 2}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto alerter = make();
        const size_t before = bot.arrived();
        if (c.first_refused) bot.answer_next(400, R"({"ok":false,"description":"Bad Request"})");
        // The first send stays on the wire until all four have asked, so the other three meet it there.
        bot.set_behaviour(Behaviour::Silent);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { alerter->send_ransomware_alert({{"file_path", "/same"}}); });
        // Waits for one request on the wire and four logged calls. Releasing earlier could let a
        // late thread arrive after the first send had ended, and the race would not be tested.
        const bool met =
            eventually([&] { return bot.arrived() == before + 1 && count_lines("_send_alert called") == 4; });
        bot.set_behaviour(Behaviour::Answer);
        // Joined before the assertion, because ASSERT_TRUE returns from the test on failure and
        // destroying a thread that is still joinable terminates the program.
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(met);
        EXPECT_EQ(bot.arrived() - before, c.requests);
        EXPECT_EQ(hourly_count(*alerter), 1);
        EXPECT_EQ(count_lines("🔇 Rate limited: ransomware alert sent recently"), 4 - c.requests);
    }
}

TEST_F(TelegramAlerterTest, ASendOnTheWireHoldsNeitherTheStatusNorAnotherSubject) {
    // Bounds long enough that a lock held across the request would outlast the deadline below.
    auto alerter = make({}, HttpTimeouts{10s, 300s, 300s});
    alerter->send_error_alert("earlier");
    bot.set_behaviour(Behaviour::Silent);
    auto on_the_wire = std::async(std::launch::async, [&] { alerter->send_error_alert("held"); });
    // The earlier alert and the held one. From here on the second request is known to be waiting
    // for its answer.
    ASSERT_TRUE(eventually([&] { return bot.arrived() == 2; }));

    const bool in_time = returns_in_time(
        [&] {
            // The held alert is not in the count yet; it is added once delivered, which the last
            // check of this test confirms with 2.
            EXPECT_EQ(hourly_count(*alerter), 1);
            alerter->send_error_alert("earlier");  // in its quiet period: refused without a request
        },
        [&] { bot.set_behaviour(Behaviour::Answer); }, 30s);
    // Repeated for the case where the call returned in time and release() did not run; otherwise
    // the held send would wait for its long timeout.
    bot.set_behaviour(Behaviour::Answer);
    on_the_wire.get();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(logs.contains("🔇 Rate limited: error alert sent recently (key: error:earlier...)", "TG"));
    EXPECT_EQ(bot.arrived(), 2u);
    EXPECT_EQ(hourly_count(*alerter), 2);
}

// If the limits used the wall clock, a jump of an hour forward would let the repeat through after
// 4 minutes, and a jump back would hold it long past 5. Each round walks the same timeline: 4, 5
// and 60 minutes, then a microsecond more.
TEST_F(TelegramAlerterTest, LimitsRunOnTheMonotonicClockWhateverTheWallClockDoes) {
    for (const std::chrono::hours shift : {-1h, 1h, -24h * 30}) {
        SCOPED_TRACE(shift.count());
        wall->set(start_time());
        // A cap of two is used up by the two deliveries of `m`. The later `x` has no quiet period
        // of its own, so the hour window alone can hold it back.
        auto alerter = make({{"max_alerts_per_hour", 2}});
        const size_t before = sent();
        alerter->send_error_alert("m");
        wall->set(start_time() + shift);

        advance(4min);
        alerter->send_error_alert("m");
        EXPECT_EQ(sent() - before, 1u) << "a quiet period cut short";
        advance(1min);
        alerter->send_error_alert("m");
        ASSERT_EQ(sent() - before, 2u) << "a quiet period stretched";
        // Shown times stay on the wall clock, set back or forward as it is.
        EXPECT_NE(bot.texts().back().find("Time: `" + now_text() + "`"), std::string::npos) << bot.texts().back();

        advance(55min);  // exactly one hour after the window began: still closed
        alerter->send_error_alert("x");
        EXPECT_EQ(sent() - before, 2u) << "an hour window cut short";
        advance(1us);
        alerter->send_error_alert("x");
        EXPECT_EQ(sent() - before, 3u) << "an hour window stretched";
    }
}

// Covers three ways of being unreachable, each ending in the same network error and the same
// pause. After the first failure no further connection is tried until 30 seconds have passed on
// the manual clock.
TEST_F(TelegramAlerterTest, AfterAnUnreachableServiceAlertsAreSkippedForTheRetryPeriod) {
    struct Case {
        std::string name;
        Behaviour behaviour;
        bool refuse;
    };
    // Silence ends at the 2-second limit. A byte each second keeps resetting that limit, so the
    // trickle is ended by the 3-second bound on the whole request.
    const std::vector<Case> cases = {
        {"connection refused", Behaviour::Answer, true},
        {"never answers", Behaviour::Silent, false},
        {"trickles a byte a second", Behaviour::Trickle, false},
    };
    const auto answer = [&] { bot.set_behaviour(Behaviour::Answer); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        bot.set_behaviour(c.behaviour);
        const Json target = c.refuse ? Json{{"api_base_url", testing::refusing_loopback_url()}} : Json::object();
        auto alerter = make(target, kShortTimeouts);
        const auto attempts = [&] { return count_lines("🌐 Sending HTTP request to Telegram API..."); };

        ASSERT_TRUE(returns_in_time([&] { alerter->send_error_alert("first"); }, answer));
        EXPECT_EQ(attempts(), 1u);
        EXPECT_EQ(count_lines("❌ Network error sending to Telegram: "), 1u);
        EXPECT_TRUE(logs.contains("❌ Failed to send error alert to Telegram", "TG"));
        EXPECT_TRUE(logs.contains("⚠️ Telegram unreachable: alerts are skipped for the next 30s", "TG"));

        // Inside the period each alert is dropped at once, each with its own warning.
        alerter->send_warning_alert("second");
        advance(29s);
        alerter->send_ransomware_alert({{"file_path", "/f.locky"}});
        EXPECT_EQ(attempts(), 1u);
        // The manual clock does not move while the real request times out, so the full 30 seconds
        // remain for the second alert, and 1 second is left after the advance of 29.
        EXPECT_TRUE(logs.contains("⚠️ Telegram unreachable, warning alert skipped (next attempt in 30s)", "TG"));
        EXPECT_TRUE(logs.contains("⚠️ Telegram unreachable, ransomware alert skipped (next attempt in 1s)", "TG"));

        // Once it has run out, the next alert tries again, and a new failure starts a new period.
        advance(1s);
        ASSERT_TRUE(returns_in_time([&] { alerter->send_warning_alert("second"); }, answer));
        EXPECT_EQ(attempts(), 2u);
        EXPECT_EQ(count_lines("alerts are skipped for the next 30s"), 2u);
        EXPECT_EQ(hourly_count(*alerter), 0);
        // Skipped alerts have an outcome of their own: two attempts failed, two alerts were
        // dropped without one. The retried warning also shows that a skipped alert starts no quiet
        // period.
        EXPECT_EQ(alerter->outcome_counts(), (std::map<std::string, std::int64_t>{{"failed", 2}, {"skipped", 2}}));
        EXPECT_EQ(logs.all_text().find(kToken), std::string::npos);
    }
    answer();
}

// Whether any text the stand-in received holds the words.
bool received(const BotApiStandIn& bot, std::string_view words) {
    const auto texts = bot.texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.find(words) != std::string::npos; });
}

TEST_F(TelegramAlerterTest, AServiceBackAfterThePauseGetsTheNextAlert) {
    auto alerter = make({}, kShortTimeouts);
    const auto answer = [&] { bot.set_behaviour(Behaviour::Answer); };
    bot.set_behaviour(Behaviour::Silent);
    // The connection test always tries, and its failure starts a pause as a failed alert does.
    ASSERT_TRUE(returns_in_time([&] { EXPECT_FALSE(alerter->test_connection()); }, answer));
    alerter->send_error_alert("during the pause");
    // The one request is the connection test's; the alert was dropped before it could make
    // another.
    EXPECT_EQ(bot.arrived(), 1u);

    answer();
    advance(30s);
    alerter->send_error_alert("during the pause");  // a skipped alert left no record
    // Looked for among all texts: a request the silent stand-in held may be recorded after this one.
    EXPECT_TRUE(received(bot, "during the pause"));
    // Neither the failed connection test nor the skipped alert counts towards the hour.
    EXPECT_EQ(hourly_count(*alerter), 1);

    // A delivered connection test ends a pause at once.
    bot.set_behaviour(Behaviour::Silent);
    ASSERT_TRUE(returns_in_time([&] { alerter->send_error_alert("lost"); }, answer));
    answer();
    EXPECT_TRUE(alerter->test_connection());
    // The clock has not moved since the failure, so this alert would be skipped if the delivered
    // connection test had not ended the pause.
    alerter->send_error_alert("straight after the test");
    EXPECT_TRUE(received(bot, "straight after the test"));
    EXPECT_EQ(hourly_count(*alerter), 2);
}

TEST_F(TelegramAlerterTest, OnlyAnUnreachableServiceStartsAPause) {
    // A status is an answer, given at once: the same alert right after is tried again.
    auto alerter = make();
    bot.answer_next(502, "Bad Gateway");
    alerter->send_error_alert("a");
    alerter->send_error_alert("a");
    EXPECT_EQ(bot.arrived(), 2u);

    // A retry period of zero switches the pause off: the second alert tries the network at once
    // and logs its own error.
    auto no_pause = make({{"api_base_url", testing::refusing_loopback_url()}, {"retry_after_seconds", 0}});
    no_pause->send_error_alert("a");
    no_pause->send_error_alert("b");
    EXPECT_EQ(count_lines("❌ Network error sending to Telegram: "), 2u);
    EXPECT_EQ(count_lines("Telegram unreachable"), 0u);

    // A number written as text is refused instead of converted, and so are a negative number and a
    // list. Null is accepted and falls back to the default of 30 seconds, as shown below.
    for (const Json& wrong : {Json("30"), Json(-1), Json::array()}) {
        SCOPED_TRACE(wrong.dump());
        EXPECT_THROW(make({{"retry_after_seconds", wrong}}), ConfigError);
    }
    auto unset = make({{"retry_after_seconds", nullptr}, {"api_base_url", testing::refusing_loopback_url()}});
    unset->send_error_alert("c");
    EXPECT_TRUE(logs.contains("⚠️ Telegram unreachable: alerts are skipped for the next 30s", "TG"));
}

// Old keys are dropped while a later alert is handled. Without that, the history would grow by one
// entry for each file path ever reported.
TEST_F(TelegramAlerterTest, HistoryKeepsOnlyKeysInsideTheQuietPeriod) {
    // Raised well above the default of 20, which would otherwise stop the loop before all 50 keys
    // existed.
    auto alerter = make({{"max_alerts_per_hour", 1000}});
    for (int i = 0; i < 50; ++i) alerter->send_ransomware_alert({{"file_path", fmt::format("/f{}", i)}});
    EXPECT_EQ(Peer::history_keys(*alerter).size(), 50u);
    // Exactly the quiet period: keys of that age no longer hold anything back, so all 50 go and
    // the new one remains.
    advance(5min);
    alerter->send_ransomware_alert({{"file_path", "/later"}});
    EXPECT_EQ(Peer::history_keys(*alerter), std::vector<std::string>{"ransomware:/later"});
}

TEST_F(TelegramAlerterTest, HttpsDeliveryNeedsATrustedCertificate) {
    testing::TempDir dir;
    const auto certificates = testing::make_test_certificates(dir.path());
    BotApiStandIn secure_bot(kToken, certificates);
    const Json section = alerting({{"api_base_url", secure_bot.base_url()}});

    TelegramAlerter trusting(TelegramSettings::from_alerting(section), std::make_shared<HttpClient>(certificates.ca_certificate.string()), wall, steady);
    EXPECT_TRUE(trusting.test_connection());
    trusting.send_error_alert("over TLS");
    EXPECT_EQ(secure_bot.messages().size(), 2u);

    // Same settings, but without that client: the certificate comes from an authority this alerter
    // does not know.
    TelegramAlerter system_trust(TelegramSettings::from_alerting(section), nullptr, wall, steady);
    logs.clear();
    system_trust.send_error_alert("refused");
    // Still the connection test and the alert from before. Verification fails during the
    // handshake, so no request, and no token in its path, is sent.
    EXPECT_EQ(secure_bot.messages().size(), 2u);
    EXPECT_TRUE(logs.contains("❌ Network error sending to Telegram: ", "TG"));
    EXPECT_TRUE(logs.contains("certificate", "TG")) << logs.all_text();
    EXPECT_EQ(hourly_count(system_trust), 0);
}

}  // namespace
}  // namespace veyra
