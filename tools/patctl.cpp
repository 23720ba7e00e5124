// patctl: the operator's tool for the ransomware pattern table. It works on the database directly
// through its own pattern updater and runs patprobe after every change to show the result.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/analysis/wildcard.h"
#include "core/base/command_runner.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/base/time_text.h"
#include "core/base/utf8.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/direct_connection.h"
#include "core/settings/settings.h"
#include "tools/config_discovery.h"
#include "tools/tool_cli.h"

namespace {

namespace fs = std::filesystem;
using veyra::Json;
using veyra::tools::display_value;

constexpr const char* kConfigPathHelp = "Absolute or relative path to config.json (overrides auto-detection)";
// Upper bound on the wait for patprobe in verify_cache, so a hanging probe cannot block the tool
// after a change.
constexpr std::chrono::seconds kCacheCheckTimeout{30};

// An interrupt may come at any point, a prompt included: the open transaction dies with the
// connection, so leaving at once is safe. Only async-signal-safe calls here.
extern "C" void cancelled_by_user(int) {
    // A static array keeps the handler free of allocation and stream use; the write below passes
    // sizeof minus one to leave out the terminating NUL.
    static const char message[] = "\n🛑 Operation cancelled by user\n";
    // The result is stored only to satisfy compilers that warn when write's result is ignored; the
    // process ends either way.
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(1);
}

// Flushes after every line, so progress shows before a slow step and nothing is left in the buffer
// when the interrupt handler calls _exit, which does not flush streams.
void say(const std::string& line) { std::cout << line << std::endl; }

// Builds the examples for the help text with the name the tool was invoked by. Arguments are
// left-aligned and padded to their width: "--status" has 8 characters and gets 27 spaces to reach
// 35. Longer arguments are not cut; they push their comment to the right.
std::string epilog(const std::string& program) {
    const struct {
        const char* arguments;
        int width;
        const char* comment;
    } examples[] = {
        {"--status", 35, "Show current status"},
        {"--add malware", 35, "Add extension manually"},
        {"--add virus --desc \"Virus files\"", 34, "Add with description"},
        {"--remove malware", 35, "Remove extension"},
        {"--update", 35, "Force update from remote"},
        {"--start", 35, "Start auto-update scheduler"},
        {"--stop", 35, "Stop auto-update scheduler"},
        {"--config-path /path/to/config.json", 35, "Use specific config.json"},
    };
    std::string text = "Examples:";
    for (const auto& example : examples)
        text += fmt::format("\n  {} {:<{}}# {}", program, example.arguments, example.width, example.comment);
    return text;
}

void print_status(const veyra::UpdaterStatus& status) {
    const std::string equals(50, '='), hyphens(30, '-');
    // Counts are summed per source, so several entries with the same source add up. Any source
    // other than "remote" or "manual" falls into the third sum instead of being dropped.
    std::int64_t remote = 0, manual = 0, other = 0;
    for (const auto& entry : status.extension_counts) {
        if (entry.source == "remote")
            remote += entry.count;
        else if (entry.source == "manual")
            manual += entry.count;
        else
            other += entry.count;
    }
    say(equals);
    say("📊 RANSOMWARE EXTENSIONS STATUS");
    say(equals);
    say(std::string("Auto-update: ") + (status.auto_update_enabled ? "✅ ENABLED" : "❌ DISABLED"));
    say(status.thread_running
            ? fmt::format("Scheduler: ✅ RUNNING (every {} minutes)", display_value(Json(status.check_interval_minutes)))
            : "Scheduler: ❌ STOPPED");
    say("Last update: " + status.last_update.value_or("Never"));
    // Shown only when there is something to report; a count of zero leaves the line out.
    if (status.consecutive_failures > 0)
        say(fmt::format("⚠️  Consecutive failures: {}", status.consecutive_failures));
    say("");
    say(hyphens);
    say("📈 EXTENSION STATISTICS");
    say(hyphens);
    say("Halvane extensions: " + veyra::group_thousands(remote));
    say("Manual extensions: " + veyra::group_thousands(manual));
    say("Other sources: " + veyra::group_thousands(other));
    say(hyphens);
    // The total is taken from the status itself, not from the three sums above, so a change to the
    // grouping does not alter it.
    say("TOTAL EXTENSIONS: " + veyra::group_thousands(status.total_extensions));
    say(equals);
}

// Runs patprobe without arguments, so it finds the configuration by its own search, and echoes its
// summary lines.
void verify_cache() {
    // The probe is looked for beside this executable first, then one directory up, and the first
    // hit is used. The problems detected below are only printed, so they do not undo the change
    // that was just made or affect the exit code.
    const fs::path here = veyra::tools::executable_directory();
    std::optional<fs::path> probe;
    for (const fs::path& candidate : {here / "patprobe", here.parent_path() / "patprobe"}) {
        // With an error_code, a candidate that cannot be examined is skipped like a missing one
        // instead of throwing.
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            probe = candidate;
            break;
        }
    }
    if (!probe) {
        say("  ⚠️ Cache check script not found");
        return;
    }
    const veyra::ProcessRunner runner;
    const veyra::CommandResult result = runner.run({probe->string()}, kCacheCheckTimeout);
    // These two outcomes are described by result.error. A probe that ran and then failed is
    // handled by the next check, which shows what it wrote to standard error.
    if (result.outcome == veyra::CommandOutcome::StartFailed || result.outcome == veyra::CommandOutcome::TimedOut) {
        say("  ❌ Error running cache check: " + result.error);
        return;
    }
    if (!result.succeeded()) {
        say("  ❌ Cache check failed: " + result.standard_error);
        return;
    }
    // Trimming removes the final newline, which would otherwise add an empty last line to the
    // loop. The string must outlive the loop, since each line is a view into it.
    const std::string report = std::string(veyra::trim_ascii(result.standard_output));
    std::size_t start = 0;
    // Without a further newline, end becomes the report's size and start moves one past it, which
    // ends the loop. For "a\nb" the lines are [0,1) and [2,3), and start then becomes 4, above the
    // size of 3.
    while (start <= report.size()) {
        const auto end = std::min(report.find('\n', start), report.size());
        const std::string_view line(report.data() + start, end - start);
        // These texts must match what patprobe prints: if its wording changes, the lines vanish
        // from the echo without an error. The break keeps a line that contains two of the keys
        // from being printed twice.
        for (const char* key : {"📊 Total extensions", "📈 Summary", "extensions found:"}) {
            if (line.find(key) != std::string_view::npos) {
                say("  " + std::string(line));
                break;
            }
        }
        start = end + 1;
    }
}

// The value is trimmed before use, so the messages show exactly the text handed to the updater.
// The probe runs only after the updater reports success.
void add(veyra::RansomwareUpdater& updater, const std::string& value, const std::string& description) {
    const std::string extension = std::string(veyra::trim_ascii(value));
    say("🔄 Adding extension: " + extension);
    // An empty description is passed as nullopt, so the updater sees no description rather than an
    // empty one.
    if (updater.add_extension_manual(extension, description.empty() ? std::nullopt : std::optional(description))) {
        say("✅ Successfully added extension: " + extension);
        say("🔄 Cache updated automatically");
        say("\n🔍 Verifying cache update...");
        verify_cache();
    } else {
        say("❌ Failed to add extension: " + extension);
        say("   (Extension may already exist)");
    }
}

// Follows the same course as add: trim, ask the updater, and verify only on success.
void remove(veyra::RansomwareUpdater& updater, const std::string& value) {
    const std::string extension = std::string(veyra::trim_ascii(value));
    say("🔄 Removing extension: " + extension);
    if (updater.remove_extension_manual(extension)) {
        say("✅ Successfully removed extension: " + extension);
        say("🔄 Cache updated automatically");
        say("\n🔍 Verifying cache update...");
        verify_cache();
    } else {
        say("❌ Failed to remove extension: " + extension);
        say("   (Extension may not exist)");
    }
}

// Asks on the terminal before deleting anything; any answer but the confirmation returns without
// touching the table.
void remove_all(veyra::RansomwareUpdater& updater) {
    // The prompt has no newline, so it is flushed explicitly to appear before the read waits.
    std::cout << "Are you sure you want to remove ALL extensions from the database? Type 'YES' to confirm: "
              << std::flush;
    std::string answer;
    // End of input, as with a closed standard input, is not taken as consent: the exception
    // reaches the handler in run(), which prints it and returns 1.
    if (!std::getline(std::cin, answer)) throw std::runtime_error("EOF when reading a line");
    // Surrounding blanks and letter case are ignored, so " yes " confirms while "y" does not.
    if (veyra::upper_text(veyra::trim_ascii(answer)) != "YES") {
        say("❌ Operation cancelled");
        return;
    }
    say("🔄 Removing all extensions from database...");
    if (updater.remove_all_extensions() > 0) {
        say("✅ Successfully removed all extensions from database");
        say("🔄 Cache updated automatically");
        say("\n🔍 Verifying cache update...");
        verify_cache();
    } else {
        say("❌ Failed to remove all extensions");
    }
}

// Unlike add, remove and remove_all, this command finishes without calling verify_cache.
void update(veyra::RansomwareUpdater& updater) {
    say("🔄 Forcing update from remote sources...");
    if (updater.update_extensions(true)) {
        say("✅ Successfully updated extensions from remote sources");
        say("🔄 Cache updated automatically");
    } else {
        say("❌ Failed to update extensions");
        say("   Check logs for details");
    }
}

// A column for which text() gives no value is printed as "None", so one missing field does not
// spoil the whole result line.
std::string field_text(const veyra::Record& row, const char* name) { return row.text(name).value_or("None"); }

// The keyword goes to the updater as typed, without the trimming that add and remove apply, so
// blanks at its ends are part of the search.
void search(veyra::RansomwareUpdater& updater, const std::string& keyword) {
    say("🔍 Searching for extensions containing: '" + keyword + "' ...");
    const auto rows = updater.search_extension(keyword);
    if (rows.empty()) {
        say("❌ No matching extensions found.");
        return;
    }
    say(fmt::format("✅ Found {} matching extensions:", rows.size()));
    for (const auto& row : rows)
        say(fmt::format("  - {} (source: {}, desc: {}, created: {})", field_text(row, "extension"),
                        field_text(row, "source"), field_text(row, "description"), field_text(row, "created_at")));
}

void test_name(veyra::RansomwareUpdater& updater, const std::string& filename) {
    // The classifier's own match, on the name as typed: patterns are lower case, names are not folded.
    for (const auto& row : updater.get_all_extensions()) {
        // Rows without a pattern text are skipped. The first match ends the search, so when
        // several patterns fit, only the first in the order returned by get_all_extensions is
        // named.
        const auto pattern = row.text("extension");
        if (pattern && veyra::wildcard_match(*pattern, filename)) {
            say("[DETECTED] " + filename + " matches ransomware pattern: " + *pattern);
            return;
        }
    }
    say("[SAFE] " + filename + " is not ransomware");
}

// Works in a fixed order: parse the options, locate and load the configuration, build the
// connection factory and the updater, then run one command. Failures in loading or setup and
// exceptions from a command give 1; a command that merely prints a refusal still ends with 0.
int run(int argc, char** argv) {
    veyra::setup_patctl_logging();

    const std::string program = veyra::tools::ToolCli::invoked_name(argv[0], "patctl");
    veyra::tools::ToolCli cli(program, "Halvane Ransomware Extensions Manager");
    CLI::App& app = cli.app();
    std::string add_value, remove_value, search_value, test_value, description, config_arg;
    // The option pointers are kept because the dispatch below uses count() to see which command
    // was given; an option's string cannot tell an empty value from an absent option.
    CLI::Option* status = app.add_flag("--status")->description("Show current status");
    CLI::Option* add_option = app.add_option("--add", add_value, "Add extension manually")->option_text("EXTENSION");
    CLI::Option* remove_option =
        app.add_option("--remove", remove_value, "Remove extension manually")->option_text("EXTENSION");
    CLI::Option* remove_all_flag = app.add_flag("--remove-all")->description("Remove all extensions from database");
    CLI::Option* update_flag = app.add_flag("--update")->description("Force update from remote sources");
    CLI::Option* search_option =
        app.add_option("--search", search_value, "Search for extensions containing the keyword")
            ->option_text("KEYWORD");
    CLI::Option* start = app.add_flag("--start")->description("Start auto-update scheduler");
    CLI::Option* stop = app.add_flag("--stop")->description("Stop auto-update scheduler");
    CLI::Option* test_option =
        app.add_option("--test-ext", test_value, "Test multi-dot extension detection logic")->option_text("FILENAME");
    // Only add reads this value; with any other command it is accepted and has no effect.
    app.add_option("--desc,--description", description, "Description for manually added extension")
        ->option_text("DESCRIPTION");
    CLI::Option* config_option =
        app.add_option("--config-path", config_arg, kConfigPathHelp)->option_text("CONFIG_PATH");
    // A repeated option keeps its last value, so "--add a --add b" adds b. CLI11 by default
    // rejects repeats of a single-value option.
    for (CLI::Option* option : {add_option, remove_option, search_option, test_option})
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Lists the options that choose a command. --desc and --config-path stay out because they only
    // modify one. A new command must be added both here and to the dispatch chain below.
    cli.require_one_of(
        {status, add_option, remove_option, remove_all_flag, update_flag, search_option, start, stop, test_option});
    // Has to be set before parsing, since a request for help is answered there.
    cli.set_epilog(epilog(program));
    if (auto code = cli.parse(argc, argv)) return *code;

    // Comes after parsing, so help and usage errors work without a configuration file. When none
    // is found, the call ends the process itself with status 1.
    const auto location =
        veyra::tools::resolve_config_path(config_option->count() ? std::optional(config_arg) : std::nullopt);
    // Declared outside the try block because the database and auto-update sections are read from
    // it further down.
    veyra::Settings settings;
    try {
        settings = veyra::load_settings(veyra::ConfigDocument::load(location.config_path).json());
    } catch (const std::exception& e) {
        say("❌ Error loading config: " + std::string(e.what()));
        return 1;
    }
    veyra::ConnectionFactory factory;
    // The database section is read inside this block, so an exception from a bad value there is
    // reported as a connection error too.
    try {
        factory = veyra::direct_connection_factory(veyra::direct_connection_settings(settings.database.get()));
    } catch (const std::exception& e) {
        say(std::string("❌ Database connection error: ") + e.what());
        return 1;
    }
    veyra::UpdaterOptions options;
    options.build = veyra::UpdaterBuild::patctl;
    // The auto-update section is read here, outside the try blocks, so an exception from it goes
    // to run_tool in main. The options are moved and must not be used afterwards.
    veyra::RansomwareUpdater updater(factory, settings.ransomware_auto_update.get(), nullptr, std::move(options));

    // Installed before the dispatch so that it covers every command, including the wait at the
    // remove_all prompt.
    std::signal(SIGINT, cancelled_by_user);
    try {
        // Exactly one branch runs; were several commands set, the earliest in this chain would
        // win.
        if (status->count()) {
            print_status(updater.get_status());
        } else if (add_option->count()) {
            // An empty value satisfies the choice of command but selects none.
            if (!add_value.empty()) add(updater, add_value, description);
        } else if (remove_option->count()) {
            if (!remove_value.empty()) remove(updater, remove_value);
        } else if (remove_all_flag->count()) {
            remove_all(updater);
        } else if (update_flag->count()) {
            update(updater);
        } else if (search_option->count()) {
            if (!search_value.empty()) search(updater, search_value);
        } else if (start->count()) {
            say("🚀 Starting auto-update scheduler...");
            updater.start_auto_update();
            say("✅ Auto-update scheduler started");
            say("   Use --status to check running status");
        } else if (stop->count()) {
            say("🛑 Stopping auto-update scheduler...");
            updater.stop_auto_update();
            say("✅ Auto-update scheduler stopped");
        } else if (test_option->count()) {
            if (!test_value.empty()) test_name(updater, test_value);
        }
    } catch (const std::exception& e) {
        // The leading newline closes a line that may still be open, such as the remove_all prompt
        // when its input ends.
        say(std::string("\n❌ Unexpected error: ") + e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return veyra::tools::run_tool(argc, argv, run, "\n");
}
