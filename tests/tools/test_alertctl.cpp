// alertctl run as a process against a loopback stand-in for the Bot API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "support/child_process.h"
#include "support/telegram_stand_in.h"
#include "support/test_support.h"

using veyra::Json;
using veyra::testing::BotApiStandIn;
using veyra::testing::ChildResult;
using veyra::testing::run_child;
using veyra::testing::TempDir;

namespace {

constexpr const char* kToken = "123456:SECRET-token-never-shown";

class Alertctl : public ::testing::Test {
protected:
    // Runs alertctl with a configuration of the test's own whose telegram section is `telegram`.
    ChildResult run(const Json& telegram, std::vector<std::string> args) {
        // The file is rewritten for each run, so a test that calls run() several times sees only
        // the settings of the latest call.
        const auto path = dir.write("config/config.json", Json{{"alerting", {{"telegram", telegram}}}}.dump());
        // The option has to stand ahead of the command: HelpAndUsageErrors shows that "status
        // --config-path x" is refused with exit status 2.
        args.insert(args.begin(), {"--config-path", path.string()});
        return run_child(VEYRA_ALERTCTL_PROGRAM, args);
    }

    Json working() const {
        return {{"enabled", true}, {"bot_token", kToken}, {"chat_id", -100777}, {"api_base_url", bot.base_url()}};
    }

    // Both streams are searched, since error text may land on either. Searching for the marker
    // rather than the whole token also catches a token that was cut short around it.
    void expect_no_token(const ChildResult& result) {
        EXPECT_EQ(result.out.find("SECRET"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("SECRET"), std::string::npos) << result.err;
    }

    TempDir dir;
    BotApiStandIn bot{kToken};
};

}  // namespace

TEST_F(Alertctl, SendsEachKindOfSampleAlert) {
    const struct {
        const char* type;
        std::vector<std::string> lines;
        const char* text_start;
    } cases[] = {
        {"error", {"🚨 Sending test error alert...", "✅ Test error alert sent!"}, "🚨 *VEYRA ERROR*"},
        {"warning", {"⚠️ Sending test warning alert...", "✅ Test warning alert sent!"}, "⚠️ *VEYRA WARNING*"},
        {"ransomware",
         {"🛡️ Sending test ransomware alert...", "✅ Test ransomware alert sent!"},
         "🛡️ *RANSOMWARE DETECTED!*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto result = run(working(), {"send", c.type});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out_lines(), c.lines);
        EXPECT_EQ(result.err, "");
        const auto texts = bot.texts();
        // Fatal on purpose: back() on an empty vector is undefined.
        ASSERT_FALSE(texts.empty());
        // With a start position of 0, rfind can match only at the very beginning, so a result of 0
        // means "starts with".
        EXPECT_EQ(texts.back().rfind(c.text_start, 0), 0u) << texts.back();
        expect_no_token(result);
    }
    ASSERT_EQ(bot.texts().size(), 3u);
    EXPECT_NE(bot.texts()[0].find("Test error alert from CLI"), std::string::npos);
    EXPECT_NE(bot.texts()[2].find("/test/path/document.txt.locked"), std::string::npos);
    EXPECT_EQ(bot.messages()[0]["chat_id"], -100777);
}

// Four runs that must send nothing. They differ in what the user is told: a level left out of the
// list and a missing token still end with status 0, while a disabled alerter ends with 1.
TEST_F(Alertctl, SendRespectsTheLevelListAndTheSwitches) {
    Json no_warning = working();
    // The braces make a list of one level, which the ransomware message below prints as ['error'].
    no_warning["alert_levels"] = {"error"};
    const auto filtered = run(no_warning, {"send", "warning"});
    EXPECT_EQ(filtered.exit_code, 0);
    EXPECT_EQ(filtered.out_lines(),
              (std::vector<std::string>{"⚠️ Sending test warning alert...", "✅ Test warning alert sent!"}));
    EXPECT_EQ(filtered.err, "");  // dropped silently

    // Unlike the warning, a filtered ransomware alert leaves a line on standard error.
    const auto ransomware_filtered = run(no_warning, {"send", "ransomware"});
    EXPECT_EQ(ransomware_filtered.exit_code, 0);
    EXPECT_EQ(ransomware_filtered.err, "⚠️ Ransomware not in alert_levels: ['error']\n");

    Json no_token = working();
    no_token["bot_token"] = "";
    const auto unconfigured = run(no_token, {"send", "error"});
    EXPECT_EQ(unconfigured.exit_code, 0);
    EXPECT_EQ(unconfigured.out_lines().back(), "✅ Test error alert sent!");
    EXPECT_EQ(unconfigured.err,
              "⚠️ Telegram alerter enabled but missing bot_token or chat_id\n"
              "⚠️ Alert not sent - enabled: True, bot_token: missing, chat_id: set\n");

    // The refusal goes to standard output and replaces the usual "Sending" line.
    Json disabled = working();
    disabled["enabled"] = false;
    const auto off = run(disabled, {"send", "error"});
    EXPECT_EQ(off.exit_code, 1);
    EXPECT_EQ(off.out, "❌ Telegram alerter is disabled in configuration\n");
    // Checked once at the end, this covers all the runs above, including those that printed a
    // success line.
    EXPECT_TRUE(bot.texts().empty());
}

TEST_F(Alertctl, ConnectionTestReportsItsOutcomeInTheExitStatus) {
    const auto ok = run(working(), {"test"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "🔍 Testing Telegram connection...\n✅ Telegram connection test successful!\n");
    ASSERT_EQ(bot.texts().size(), 1u);
    EXPECT_EQ(bot.texts()[0].rfind("🧪 *VEYRA NOTIFICATION*", 0), 0u);

    // The settings are the same as in the first run, so the prepared 401 reply alone causes the
    // failure.
    bot.answer_next(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
    const auto refused = run(working(), {"test"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "🔍 Testing Telegram connection...\n❌ Telegram connection test failed!\n");
    EXPECT_NE(refused.err.find("❌ Telegram API error: 401"), std::string::npos) << refused.err;
    expect_no_token(refused);

    // Nothing listens on the stand-in's port once it is gone: a transport error naming the URL.
    Json unreachable = working();
    {
        BotApiStandIn closed{kToken};
        unreachable["api_base_url"] = closed.base_url();
    }
    const auto down = run(unreachable, {"test"});
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_NE(down.err.find("❌ Network error sending to Telegram"), std::string::npos) << down.err;
    expect_no_token(down);

    // Here the disabled alerter is reported on standard error and followed by the ordinary failure
    // line, unlike "send", which prints one line on standard output.
    Json disabled = working();
    disabled["enabled"] = false;
    const auto off = run(disabled, {"test"});
    EXPECT_EQ(off.exit_code, 1);
    EXPECT_EQ(off.err, "⚠️ Telegram not configured\n");
    EXPECT_EQ(off.out_lines().back(), "❌ Telegram connection test failed!");
}

TEST_F(Alertctl, StatusShowsTheSettings) {
    Json telegram = working();
    telegram["alert_levels"] = {"error", "ransomware"};
    telegram["rate_limit_minutes"] = 2.5;
    const auto result = run(telegram, {"status"});
    EXPECT_EQ(result.exit_code, 0);
    // Parentheses are needed: braces would build a two-character string from 40 and '='.
    const std::string rule(40, '=');
    // The report starts with a blank line, so the first expected entry is empty. The limit of 20
    // is not in the configuration written here, so it is the program's default.
    EXPECT_EQ(result.out_lines(),
              (std::vector<std::string>{"", "📊 Telegram Alerter Status:", rule, "Enabled: ✅", "Bot Token Configured: ✅",
                                        "Chat ID Configured: ✅", "Alert Levels: error, ransomware",
                                        "Hourly Alert Count: 0/20", "Rate Limit: 2.5 minutes", rule}));
    expect_no_token(result);

    // With "enabled" absent the alerter shows as off, and an empty level list stays empty instead
    // of being filled with defaults. Counting from the blank line at index 0, "Enabled" is index 3
    // and "Alert Levels" index 6.
    const auto empty = run(Json{{"alert_levels", Json::array()}}, {"status"});
    EXPECT_EQ(empty.out_lines()[3], "Enabled: ❌");
    EXPECT_EQ(empty.out_lines()[6], "Alert Levels: ");
}

TEST_F(Alertctl, HelpAndUsageErrors) {
    // run() is bypassed because it would add --config-path, and this case needs an empty argument
    // list.
    const auto bare = run_child(VEYRA_ALERTCTL_PROGRAM, {});
    EXPECT_EQ(bare.exit_code, 1);  // before any configuration is looked for
    EXPECT_EQ(bare.out_lines().at(0), "usage: alertctl [-h] [--config-path CONFIG_PATH] {test,status,send} ...");
    EXPECT_NE(bare.out.find("\nHalvane Telegram Alerter CLI\n"), std::string::npos);
    EXPECT_NE(bare.out.find("\nAvailable commands:\n"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("Send test alerts"), std::string::npos);
    EXPECT_NE(bare.out.find("Absolute or relative path to config.json (overrides auto-detection)"), std::string::npos);

    // The same text as the bare call; only the exit status differs, 0 against 1.
    const auto help = run_child(VEYRA_ALERTCTL_PROGRAM, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, bare.out);
    const auto send_help = run_child(VEYRA_ALERTCTL_PROGRAM, {"send", "-h"});
    EXPECT_EQ(send_help.exit_code, 0);
    EXPECT_EQ(send_help.out_lines().at(0), "usage: alertctl send [-h] {error,warning,ransomware}");
    EXPECT_NE(send_help.out.find("Type of test alert to send"), std::string::npos);

    // In order: an unknown option, an unknown command, a missing alert type, an unknown alert
    // type, the global option after the command, and two commands at once.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"--bogus", "status"}, {"bogus"}, {"send"}, {"send", "fatal"}, {"status", "--config-path", "x"},
        {"test", "status"},
    };
    for (const auto& args : usage_errors) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const auto result = run_child(VEYRA_ALERTCTL_PROGRAM, args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        // Fatal, because both lines are indexed next: the usage line and then the reason.
        ASSERT_EQ(result.err_lines().size(), 2u) << result.err;
        EXPECT_EQ(result.err_lines()[0].rfind("usage: alertctl", 0), 0u);
        EXPECT_EQ(result.err_lines()[1].rfind("alertctl: error: ", 0), 0u);
    }
}

TEST_F(Alertctl, UnreadableConfigurationNeverEchoesItsText) {
    // An unterminated string right after the token: the parser stops inside the secret.
    const auto path =
        dir.write("config/config.json", std::string(R"({"alerting": {"telegram": {"bot_token": ")") + kToken + "\n");
    // run() cannot be used here, since it dumps a Json value and would always write well-formed
    // text.
    const auto result = run_child(VEYRA_ALERTCTL_PROGRAM, {"--config-path", path.string(), "status"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind("❌ Error loading config: ", 0), 0u) << result.out;
    expect_no_token(result);
}
