// The silent-source watch on a clock the test moves: when a source is warned, how often, and when
// the all-clear comes; the setting's forms; reloads; the warning alert at the loopback Bot API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alerting/telegram_alerter.h"
#include "core/base/config.h"
#include "daemon/source_silence.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

Settings settings_of(const char* processing, const std::vector<std::string>& sources = {"nas"}) {
    Json config = Json::object();
    config["processing"] = Json::parse(processing);
    config["audit_sources"] = Json::array();
    for (const auto& name : sources) config["audit_sources"].push_back({{"name", name}, {"audit_file", "a.xml"}});
    return load_settings(config);
}

// What the watch logged during one check, as "warn <message>", "clear <message>" or "".
std::string logged(const LogCapture& capture) {
    std::string out;
    for (const auto& line : capture.lines()) {
        if (line.logger != "MA") continue;
        if (!out.empty()) out += " | ";
        out += (line.level == LogLevel::Warning ? "warn "
                : line.level == LogLevel::Info  ? "clear "
                                                : "other ") +
               line.message;
    }
    return out;
}

struct Cycle {
    std::chrono::seconds after;  // since the previous cycle (the first: since the start)
    bool events = false;
    std::string expected;  // what the check logs
};

struct Case {
    const char* name;
    const char* processing;
    std::vector<Cycle> cycles;
};

const std::string kWarn30 = "warn ⏳ No new audit events from nas for 30 minutes";
const std::string kClear = "clear ✅ Audit events from nas flowing again";

TEST(SourceSilence, WarnsOncePerSilentSpellAndClearsWhenEventsFlowAgain) {
    const Case cases[] = {
        {"silent from the start: warned once at the setting, not at every cycle after",
         R"({"stale_source_minutes": 30})",
         {{10min, false, ""}, {1199s, false, ""}, {1s, false, kWarn30}, {10s, false, ""}, {2h, false, ""}}},
        {"the silence counts from the last new event",
         R"({"stale_source_minutes": 30})",
         {{25min, true, ""}, {29min, false, ""}, {1min, false, kWarn30}}},
        {"events every cycle keep it quiet",
         R"({"stale_source_minutes": 30})",
         {{20min, true, ""}, {20min, true, ""}, {20min, true, ""}, {20min, true, ""}}},
        {"flowing again, then a second spell warned again",
         R"({"stale_source_minutes": 30})",
         {{30min, false, kWarn30},
          {5min, false, ""},
          {1min, true, kClear},
          {1min, true, ""},
          {29min, false, ""},
          {1min, false, kWarn30}}},
        {"a fraction of a minute, written as it was",
         R"({"stale_source_minutes": 0.5})",
         {{29s, false, ""}, {1s, false, "warn ⏳ No new audit events from nas for 0.5 minutes"}}},
        {"off when absent", R"({})", {{100h, false, ""}, {1s, true, ""}}},
        {"off when null", R"({"stale_source_minutes": null})", {{100h, false, ""}}},
        {"off when 0", R"({"stale_source_minutes": 0})", {{100h, false, ""}, {1s, true, ""}}},
        {"off when 0.0", R"({"stale_source_minutes": 0.0})", {{100h, false, ""}}},
        {"a setting far beyond any running time", R"({"stale_source_minutes": 1e300})", {{100000h, false, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualMonotonicClock>();
        SourceSilence silence(clock);
        silence.configure(settings_of(c.processing));
        for (std::size_t i = 0; i < c.cycles.size(); ++i) {
            const Cycle& cycle = c.cycles[i];
            LogCapture capture;
            clock->advance(cycle.after);
            if (cycle.events) silence.events_arrived("nas");
            silence.check("nas", nullptr);
            EXPECT_EQ(logged(capture), cycle.expected) << "cycle " << i + 1;
        }
    }
}

TEST(SourceSilence, EachSourceHasItsOwnWatch) {
    auto clock = std::make_shared<ManualMonotonicClock>();
    SourceSilence silence(clock);
    silence.configure(settings_of(R"({"stale_source_minutes": 1})", {"busy", "quiet"}));
    LogCapture capture;
    for (int cycle = 0; cycle < 10; ++cycle) {
        clock->advance(20s);
        silence.events_arrived("busy");
        silence.check("busy", nullptr);
        silence.check("quiet", nullptr);
    }
    EXPECT_EQ(logged(capture), "warn ⏳ No new audit events from quiet for 1 minutes");
}

TEST(SourceSilence, WrongKindsAreConfigurationErrorsThatKeepTheSetting) {
    auto clock = std::make_shared<ManualMonotonicClock>();
    SourceSilence silence(clock);
    silence.configure(settings_of(R"({"stale_source_minutes": 1})"));
    for (const char* wrong : {R"("30")", "true", "-1", "-0.5", "[30]", R"({"minutes": 30})"}) {
        SCOPED_TRACE(wrong);
        try {
            silence.configure(settings_of(fmt::format(R"({{"stale_source_minutes": {}}})", wrong).c_str()));
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            EXPECT_EQ(std::string(error.what())
                          .rfind("'processing.stale_source_minutes' must be a number of minutes, "
                                 "0 or above, not ",
                                 0),
                      0u)
                << error.what();
        }
    }
    EXPECT_TRUE(silence.enabled());
    LogCapture capture;
    clock->advance(1min);
    silence.check("nas", nullptr);
    EXPECT_EQ(logged(capture), "warn ⏳ No new audit events from nas for 1 minutes");
}

TEST(SourceSilence, AReloadChangesTheSettingAndStartsNewSourcesWatchesAfresh) {
    auto clock = std::make_shared<ManualMonotonicClock>();
    SourceSilence silence(clock);
    silence.configure(settings_of(R"({})", {"a"}));
    clock->advance(10min);
    silence.check("a", nullptr);

    // Turned on by a reload: "a" has been silent since the start; "b" is new to the watch.
    LogCapture capture;
    silence.configure(settings_of(R"({"stale_source_minutes": 5})", {"a", "b"}));
    silence.check("a", nullptr);
    silence.check("b", nullptr);
    EXPECT_EQ(logged(capture), "warn ⏳ No new audit events from a for 5 minutes");
    capture.clear();
    clock->advance(5min);
    silence.check("a", nullptr);
    silence.check("b", nullptr);
    EXPECT_EQ(logged(capture), "warn ⏳ No new audit events from b for 5 minutes");

    // "a" disabled by one reload and enabled again by the next: a fresh watch, no stale warning.
    capture.clear();
    silence.configure(settings_of(R"({"stale_source_minutes": 5})", {"b"}));
    clock->advance(1h);
    silence.configure(settings_of(R"({"stale_source_minutes": 5})", {"a", "b"}));
    silence.check("a", nullptr);
    EXPECT_EQ(logged(capture), "");
    clock->advance(5min);
    silence.check("a", nullptr);
    EXPECT_EQ(logged(capture), "warn ⏳ No new audit events from a for 5 minutes");
}

TEST(SourceSilence, OneWarningAlertPerSpellAtTheBotApi) {
    testing::BotApiStandIn bot("123:abc");
    TelegramAlerter alerter(TelegramSettings::from_alerting(Json::parse(fmt::format(
        R"({{"telegram": {{"enabled": true, "bot_token": "123:abc", "chat_id": 42, "api_base_url": "{}",
            "rate_limit_minutes": 0, "max_alerts_per_hour": 100}}}})",
        bot.base_url()))));
    auto clock = std::make_shared<ManualMonotonicClock>();
    SourceSilence silence(clock);
    silence.configure(settings_of(R"({"stale_source_minutes": 30})"));
    // The daemon hands the warning to its delivery worker; here it goes to the alerter straight.
    const SourceSilence::WarningAlert warn = [&](const std::string& message, const std::string& source,
                                                 const std::string& details) {
        alerter.send_warning_alert(message, source, details);
    };
    for (int cycle = 0; cycle < 12; ++cycle) {  // two hours of silence
        clock->advance(10min);
        silence.check("nas", warn);
    }
    silence.events_arrived("nas");
    silence.check("nas", warn);
    for (int cycle = 0; cycle < 4; ++cycle) {
        clock->advance(10min);
        silence.check("nas", warn);
    }
    const auto texts = bot.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("⚠️ Warning: `No new audit events from nas for 30 minutes`"), std::string::npos)
        << texts[0];
    EXPECT_NE(texts[0].find("📂 Source: `nas`"), std::string::npos);
    EXPECT_NE(texts[0].find("🔍 Details: `No new event in 30.0 minutes of watching; "), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("🔍 Details: `Last new event 30.0 minutes ago; "), std::string::npos) << texts[1];
}

}  // namespace
}  // namespace veyra
