// alertctl: tries the Telegram alerting with the daemon's own configuration.
#include <iostream>
#include <map>
#include <string>

#include "core/alerting/telegram_alerter.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/settings/settings.h"
#include "tools/config_discovery.h"
#include "tools/tool_cli.h"

namespace {

using veyra::Json;
using veyra::tools::display_value;

constexpr const char* kConfigPathHelp = "Absolute or relative path to config.json (overrides auto-detection)";

// Judges the value by truthiness rather than requiring a boolean, so it also accepts the null that
// print_status passes for a missing key.
const char* mark(const Json& value) { return veyra::is_truthy(value) ? "✅" : "❌"; }

// Every field is read with a fallback, so a key absent from the status prints a default instead of
// stopping the report. The count falls back to 0; the limits fall back to null and are left to
// display_value.
void print_status(const Json& status) {
    const std::string rule(40, '=');
    std::string levels;
    // The separator goes in only once some text is present, so levels a and b give "a, b" and an
    // empty list gives an empty string.
    for (const auto& level : status.value("alert_levels", Json::array())) {
        if (!levels.empty()) levels += ", ";
        levels += display_value(level);
    }
    std::cout << "\n"
              << "📊 Telegram Alerter Status:\n"
              << rule << "\n"
              << "Enabled: " << mark(status.value("enabled", Json())) << "\n"
              << "Bot Token Configured: " << mark(status.value("bot_configured", Json())) << "\n"
              << "Chat ID Configured: " << mark(status.value("chat_configured", Json())) << "\n"
              << "Alert Levels: " << levels << "\n"
              << "Hourly Alert Count: " << display_value(status.value("hourly_count", Json(0))) << "/"
              << display_value(status.value("max_alerts_per_hour", Json())) << "\n"
              << "Rate Limit: " << display_value(status.value("rate_limit_minutes", Json())) << " minutes\n"
              << rule << std::endl;
}

// Returns the process exit code. A disabled alerter ends with 1 before any alert is attempted.
int send_sample(veyra::TelegramAlerter& alerter, const std::string& type) {
    // Only the master switch is the tool's to check; a missing token or chat is the alerter's to report.
    if (!veyra::is_truthy(alerter.get_status().value("enabled", Json()))) {
        std::cout << "❌ Telegram alerter is disabled in configuration" << std::endl;
        return 1;
    }
    if (type == "error") {
        std::cout << "🚨 Sending test error alert..." << std::endl;
        alerter.send_error_alert("Test error alert from CLI", "Telegram CLI",
                                 "This is a test error message to verify alerting functionality");
        std::cout << "✅ Test error alert sent!" << std::endl;
    } else if (type == "warning") {
        std::cout << "⚠️ Sending test warning alert..." << std::endl;
        alerter.send_warning_alert("Test warning alert from CLI", "Telegram CLI",
                                   "This is a test warning message to verify alerting functionality");
        std::cout << "✅ Test warning alert sent!" << std::endl;
    } else {
        // Only "ransomware" reaches this branch, because run() limits type to three values with
        // CLI::IsMember. A fourth value allowed there would also land here unless it gets a branch
        // of its own.
        std::cout << "🛡️ Sending test ransomware alert..." << std::endl;
        alerter.send_ransomware_alert({{"threat_type", "Ransomware"},
                                       {"file_path", "/test/path/document.txt.locked"},
                                       {"user", "testuser"},
                                       {"host", "fileserver01.example.com"},
                                       {"detection_reason", "Suspicious file extension detected: .locked"}});
        std::cout << "✅ Test ransomware alert sent!" << std::endl;
    }
    return 0;
}

// Parses first, then locates and loads the configuration, and builds the alerter last, so help and
// usage errors need no configuration file. The return value is the exit code.
int run(int argc, char** argv) {
    veyra::setup_bare_stderr_logging();

    veyra::tools::ToolCli cli(veyra::tools::ToolCli::invoked_name(argv[0], "alertctl"), "Halvane Telegram Alerter CLI");
    CLI::App& app = cli.app();
    std::string config_arg;
    // The option pointer is kept because its count() later tells an option that was given from one
    // left out, which the string alone cannot show.
    CLI::Option* config_option =
        app.add_option("--config-path", config_arg, kConfigPathHelp)->option_text("CONFIG_PATH");
    CLI::App* test = app.add_subcommand("test", "Test Telegram connection")->group("Available commands");
    CLI::App* status = app.add_subcommand("status", "Show alerter status")->group("Available commands");
    CLI::App* send = app.add_subcommand("send", "Send test alerts")->group("Available commands");
    std::string type;
    send->add_option("type", type, "Type of test alert to send")
        ->required()
        ->check(CLI::IsMember({"error", "warning", "ransomware"}))
        ->option_text("{error,warning,ransomware}");
    // Zero subcommands is accepted by the parser on purpose: the check after parsing handles that
    // case by printing the help and returning 1.
    app.require_subcommand(0, 1);

    // A value from parse is a final exit code; only an empty optional lets the run go on.
    if (auto status_code = cli.parse(argc, argv)) return *status_code;
    if (!test->parsed() && !status->parsed() && !send->parsed()) {
        std::cout << cli.help() << std::flush;
        return 1;
    }

    // Passing nullopt starts the search upward from the executable. If nothing is found, this call
    // prints the reason and ends the process with status 1, so the code below always has a
    // location.
    const auto location =
        veyra::tools::resolve_config_path(config_option->count() ? std::optional(config_arg) : std::nullopt);
    Json config;
    try {
        config = veyra::ConfigDocument::load(location.config_path).json();
    } catch (const std::exception& e) {
        std::cout << "❌ Error loading config: " << e.what() << std::endl;
        return 1;
    }

    // This stands outside the try block above, so an exception from interpreting the settings
    // leaves run() and reaches run_tool, while load failures are reported here as config errors.
    veyra::TelegramAlerter alerter(veyra::load_settings(config).telegram.get());
    if (test->parsed()) {
        // std::endl flushes, so the progress line is visible while the connection test is still
        // running.
        std::cout << "🔍 Testing Telegram connection..." << std::endl;
        if (alerter.test_connection()) {
            std::cout << "✅ Telegram connection test successful!" << std::endl;
            return 0;
        }
        std::cout << "❌ Telegram connection test failed!" << std::endl;
        return 1;
    }
    if (status->parsed()) {
        print_status(alerter.get_status());
        return 0;
    }
    // With test and status handled and the no-subcommand case returned earlier, send is the only
    // one left, and its required type has been filled in.
    return send_sample(alerter, type);
}

}  // namespace

int main(int argc, char** argv) {
    // A setting of the wrong kind in the alerting section, for instance, is reported with its key.
    return veyra::tools::run_tool(argc, argv, run);
}
