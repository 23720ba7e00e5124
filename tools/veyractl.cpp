// veyractl: asks the running veyrad how it and each of its sources are doing, through its health
// endpoint at the address of the daemon's own configuration.
#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/http_client.h"
#include "core/base/monitoring_settings.h"
#include "tools/config_discovery.h"
#include "tools/tool_cli.h"

namespace {

using veyra::Json;

constexpr const char* kConfigPathHelp = "Absolute or relative path to config.json (overrides auto-detection)";
// Applied separately to connecting and to waiting, so one request can take longer than five
// seconds in total.
constexpr std::chrono::seconds kRequestBound{5};

// A listener on every address is reached on loopback from the same host.
veyra::ListenAddress reachable(veyra::ListenAddress address) {
    if (address.host == "0.0.0.0") address.host = "127.0.0.1";
    if (address.host == "::") address.host = "::1";
    return address;
}

// Strings are taken out raw because dump() would put quotes around them. Null, booleans, arrays
// and objects all become a dash, so a report field that is absent or null still fills its table
// cell.
std::string text_or_dash(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return "-";
}

// Each unit is kept until the value reaches two of the next one: 90 gives "90s", 180 gives "3m",
// 9000 gives "2.5h" and 216000 gives "2.5d". Anything that is not a number gives a dash.
std::string duration_text(const Json& seconds) {
    if (!seconds.is_number()) return "-";
    const double value = seconds.get<double>();
    if (value < 120) return fmt::format("{:.0f}s", value);
    if (value < 7200) return fmt::format("{:.0f}m", value / 60);
    if (value < 172800) return fmt::format("{:.1f}h", value / 3600);
    return fmt::format("{:.1f}d", value / 86400);
}

// Counts every byte except UTF-8 continuation bytes, whose top two bits are 10. "é" is C3 A9: C3
// counts, A9 masked with C0 is 80 and does not, so the result is 1.
std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
    return count;
}

// Pads by code points, so the pictographs and accents of source names keep the columns straight enough.
std::string pad(const std::string& text, std::size_t width) {
    const std::size_t length = code_points(text);
    return length >= width ? text + " " : text + std::string(width - length, ' ');
}

// Collects all rows before printing any, since the column widths depend on the longest cell. The
// healthy flag comes from the HTTP status, not from the body.
void print_table(const Json& body, bool healthy) {
    std::cout << (healthy ? "✅ veyrad is healthy" : "❌ veyrad is unhealthy") << " (database "
              << (body.value("database_up", false) ? "up" : "down") << ", last cycle "
              << duration_text(body.value("last_cycle_seconds_ago", Json())) << " ago, interval "
              << text_or_dash(body.value("interval_seconds", Json())) << "s)\n";
    for (const auto& reason : body.value("reasons", Json::array())) std::cout << "   ⚠️ " << text_or_dash(reason) << "\n";

    const std::vector<std::string> header = {"SOURCE", "STATE", "NEWEST EVENT", "LAG", "EVENTS STORED", "LAST ERROR"};
    std::vector<std::vector<std::string>> rows;
    // A missing key defaults to a null Json, which the text helpers turn into a dash.
    for (const auto& source : body.value("sources", Json::array()))
        rows.push_back({text_or_dash(source.value("name", Json())), text_or_dash(source.value("state", Json())),
                        text_or_dash(source.value("newest_event", Json())),
                        duration_text(source.value("lag_seconds", Json())),
                        text_or_dash(source.value("events_stored", Json())),
                        text_or_dash(source.value("last_error", Json()))});
    std::vector<std::size_t> widths;
    // Byte length is enough here because the titles are plain ASCII. The 2 is the gap between
    // columns.
    for (const auto& title : header) widths.push_back(title.size() + 2);
    // The last column is skipped, as nothing follows it and a long error may run on. With STATE
    // starting at 5 + 2 = 7, an eight-letter state widens that column to 10.
    for (const auto& row : rows)
        for (std::size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], code_points(row[i]) + 2);
    // Captures widths by reference, so it must run only after the loop above has settled them.
    const auto print_row = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i) line += pad(row[i], widths[i]);
        std::cout << line << row.back() << "\n";
    };
    std::cout << "\n";
    print_row(header);
    for (const auto& row : rows) print_row(row);
    if (rows.empty()) std::cout << "(no source has been processed yet)\n";
    std::cout << std::flush;
}

// Returns 0 when veyrad answers 200, 1 for an unhealthy daemon or a failure on the way to its
// report, and 2 when no subcommand was given.
int run(int argc, char** argv) {
    veyra::tools::ToolCli cli(veyra::tools::ToolCli::invoked_name(argv[0], "veyractl"), "Veyra daemon control");
    CLI::App& app = cli.app();
    std::string config_arg;
    CLI::Option* config_option =
        app.add_option("--config-path", config_arg, kConfigPathHelp)->option_text("CONFIG_PATH");
    CLI::App* status = app.add_subcommand("status", "Show how veyrad and each source are doing")->group("Available commands");
    bool as_json = false;
    status->add_flag("--json", as_json, "Print the health report as veyrad sent it");
    // Zero subcommands are allowed so that a bare call reaches the help text below.
    app.require_subcommand(0, 1);

    // A returned code ends the run here, before any configuration is read.
    if (auto code = cli.parse(argc, argv)) return *code;
    if (!status->parsed()) {
        std::cout << cli.help() << std::flush;
        return 2;
    }

    // Tests whether the option was given rather than whether its text is empty; nullopt leaves the
    // path to auto-detection.
    const auto location =
        veyra::tools::resolve_config_path(config_option->count() ? std::optional(config_arg) : std::nullopt);
    // Stays empty when the listener is off, which is reported apart from a configuration that
    // fails to load.
    std::optional<veyra::ListenAddress> address;
    try {
        address = veyra::MonitoringSettings::from_json(veyra::ConfigDocument::load(location.config_path).json()).address;
    } catch (const std::exception& e) {
        std::cout << "❌ Error loading config: " << e.what() << std::endl;
        return 1;
    }
    if (!address) {
        std::cout << "❌ The metrics and health listener is turned off (monitoring.listen is empty)" << std::endl;
        return 1;
    }

    const std::string url = reachable(*address).url("/healthz");
    veyra::HttpTimeouts timeouts;
    timeouts.connect = kRequestBound;
    timeouts.wait = kRequestBound;
    const veyra::HttpResult result = veyra::HttpClient().get(url, timeouts);
    if (!result.is_response()) {
        std::cout << "❌ Cannot reach veyrad at " << url << ": " << result.error << std::endl;
        return 1;
    }
    const bool healthy = result.status == 200;
    // Comes before parsing so the body is printed byte for byte, even if it is not valid JSON or
    // the status is unexpected. Only the exit code reflects the status.
    if (as_json) {
        std::cout << result.body << std::flush;
        return healthy ? 0 : 1;
    }
    Json body;
    try {
        body = Json::parse(result.body);
    } catch (const std::exception& e) {
        std::cout << "❌ veyrad answered " << result.status << " with no readable report: " << e.what() << std::endl;
        return 1;
    }
    // 503 passes along with 200 because an unhealthy daemon's report is still worth showing as a
    // table. Any other status is refused even when its body parsed as JSON.
    if (result.status != 200 && result.status != 503) {
        std::cout << "❌ veyrad answered " << result.status << std::endl;
        return 1;
    }
    print_table(body, healthy);
    return healthy ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return veyra::tools::run_tool(argc, argv, run); }
