// sharectl: looks at and performs the audit sources' mounts with the daemon's own configuration.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/base/time_text.h"
#include "core/base/utf8.h"
#include "core/mounts/mount_manager.h"
#include "core/settings/settings.h"
#include "tools/config_discovery.h"
#include "tools/tool_cli.h"

namespace {

using veyra::Json;
using veyra::tools::display_value;

// Performs one mount action on the configuration document: check the mounts, mount all sources or
// one, list the sources, or show the settings. `run` loads the document once and passes the raw
// JSON to the chosen action. The actions print values as written, through small lookup helpers
// with fallbacks, while paths and mounts come from a `MountManager` built from the parsed settings
// of the same document. An unreadable configuration gives status 1; a mount that fails is only
// printed and leaves the status at 0.
constexpr const char* kConfigPathHelp = "Absolute or relative path to config.json (overrides auto-detection)";

constexpr const char* kEpilog =
    "Examples:\n"
    "  ./sharectl --check              # Check all mount status\n"
    "  ./sharectl --mount-all          # Mount all sources\n"
    "  ./sharectl --mount svm_nfs      # Mount specific source\n"
    "  ./sharectl --list               # List all sources\n"
    "  ./sharectl --config             # Show configuration\n"
    "  ./sharectl --config-path /path/to/config.json  # Use specific config.json";

// Lines may stay in the stream's buffer; `run` flushes it once the action has returned.
void say(const std::string& line) { std::cout << line << '\n'; }

void heading(const std::string& title) {
    say(title);
    say(std::string(50, '='));
}

const char* yes_no(bool value) { return value ? "✅ YES" : "❌ NO"; }

// The value as the document holds it, the default when the key is absent; null shows as "None".
std::string shown(const Json& object, const char* key, const Json& fallback = Json()) {
    const Json* value = veyra::find_member(object, key);
    // Without a fallback argument an absent key looks the same as a written null: both print
    // "None".
    return display_value(value ? *value : fallback);
}

// The fallback covers an absent key only. A value that is present, even null, is judged by
// `is_truthy`.
bool flag(const Json& object, const char* key, bool fallback) {
    const Json* value = veyra::find_member(object, key);
    return value ? veyra::is_truthy(*value) : fallback;
}

// An absent mount, one that is not an object and an empty object all give nullptr, so callers have
// a single case for "no mount configured". The pointer leads into `source` and lives no longer
// than the document.
const Json* mount_map(const Json& source) {
    const Json* mount = veyra::find_member(source, "mount");
    return mount && mount->is_object() && !mount->empty() ? mount : nullptr;
}

// For display only, so a name of another JSON kind is accepted: the number 7 shows as "7".
// `mount_one` is stricter and matches strings alone.
std::string source_name(const Json& source) {
    const Json* name = veyra::find_member(source, "name");
    return name ? display_value(*name) : "unknown";
}

const Json& source_list(const Json& config) {
    // Static because the function returns a reference, which to a local array would dangle. An
    // "audit_sources" value that is not an array counts as no sources.
    static const Json empty = Json::array();
    const Json* sources = veyra::find_member(config, "audit_sources");
    return sources && sources->is_array() ? *sources : empty;
}

// The mount_management section as written (absent: an empty object), for the reports that show it.
const Json& written_settings(const Json& config) {
    static const Json empty = Json::object();
    const Json* settings = veyra::find_member(config, "mount_management");
    return settings ? *settings : empty;
}

// The manager as the daemon builds it; the reports below show the values as they stand in the document.
veyra::MountManager mount_manager(const Json& config) {
    const veyra::Settings settings = veyra::load_settings(config);
    // The braces construct the manager directly in the caller's variable, with no copy or move. An
    // exception from `load_settings` is not caught by the try in `run`, which covers reading the
    // document only; it reaches `run_tool`.
    return {settings.mount_management.get(), settings.audit_sources.as_read()};
}

// Looks without mounting: the manager is asked for paths and mount state, and `initialize` is not
// called.
void check_mounts(const Json& config) {
    heading("🔍 MOUNT STATUS CHECK");
    veyra::MountManager manager = mount_manager(config);
    for (const Json& source : source_list(config)) {
        const Json* mount = mount_map(source);
        // Sources that are disabled or have no mount leave no trace in this report; `list_sources`
        // shows them.
        if (!flag(source, "enabled", true) || mount == nullptr) continue;
        const std::string full_path = manager.get_full_audit_path(veyra::AuditSource::read(source));
        say("");
        say("📂 " + veyra::upper_text(source_name(source)));
        say("   Source: " + shown(*mount, "source"));
        say("   Target: " + shown(*mount, "target"));
        say("   Audit File: " + shown(source, "audit_file"));
        say("   Full Path: " + full_path);
        const Json* target = veyra::find_member(*mount, "target");
        // The kind is tested first because `get<std::string>()` throws on a value that is not a
        // string. A missing or non-string target is reported as not mounted.
        const bool mounted = target && target->is_string() && manager._is_mounted(target->get<std::string>());
        say(std::string("   Mounted: ") + yes_no(mounted));
        // With no path there is nothing to look up, so the report of this source ends without an
        // "Accessible" line.
        if (full_path.empty()) continue;
        struct stat info {};
        // Independent of the mount state above: a file can be reachable with nothing mounted on
        // the target. NO covers a missing file as well as a directory on the way that this user
        // may not search.
        const bool accessible = ::stat(full_path.c_str(), &info) == 0;
        say(std::string("   Accessible: ") + yes_no(accessible));
        if (!accessible) continue;
        // The file can vanish between the two calls, for instance when a mount drops, so the
        // second result is checked too. The size and time below come from this call, and errno
        // belongs to it.
        if (::stat(full_path.c_str(), &info) != 0) {
            say(fmt::format("   File Info: ❌ Error - [Errno {}] {}: '{}'", errno, std::strerror(errno), full_path));
            continue;
        }
        // The cast is explicit because the system clock may tick more coarsely than nanoseconds,
        // and such a lossy conversion does not compile implicitly.
        const auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        say("   File Size: " + veyra::group_thousands(info.st_size) + " bytes");
        say("   Modified: " + veyra::format_local(veyra::to_local(modified), "%Y-%m-%d %H:%M:%S"));
    }
}

void mount_all(const Json& config) {
    heading("🔧 MOUNTING ALL SOURCES");
    veyra::MountManager manager = mount_manager(config);
    // A false result ends the action before any count is printed, so no per-source lines follow.
    if (!manager.initialize()) {
        say("❌ Mount initialization failed");
        return;
    }
    // Read after `initialize`, so that the entries tell the outcome of the mounting. The total is
    // the number of entries the manager reports, not the length of the document's list: two
    // mounted out of three entries print 2/3.
    const auto status = manager.get_mount_status();
    std::size_t mounted = 0;
    for (const auto& [name, entry] : status) mounted += entry.mounted ? 1 : 0;
    say("");
    say(fmt::format("📊 Mount Results: {}/{} sources mounted", mounted, status.size()));
    for (const auto& [name, entry] : status)
        say(fmt::format("   {} {}: {}", entry.mounted ? "✅" : "❌", name, entry.mount_point.value_or("unknown")));
    // The health thread the manager may have started ends with it, before its first pass.
}

void mount_one(const Json& config, const std::string& wanted) {
    heading("🔧 MOUNTING SOURCE: " + wanted);
    veyra::MountManager manager = mount_manager(config);
    for (const Json& source : source_list(config)) {
        const Json* name = veyra::find_member(source, "name");
        // The comparison is exact and case-sensitive. A source without a name is listed as
        // "unknown" but cannot be selected by that word.
        if (!name || !name->is_string() || name->get<std::string>() != wanted) continue;
        const Json* mount = mount_map(source);
        // Tested before the enabled flag, so a source that is disabled and has no mount gets the
        // message about the missing mount.
        if (mount == nullptr) {
            say("❌ No mount configuration for " + wanted);
        } else if (!flag(source, "enabled", true)) {
            say("⚠️ Source " + wanted + " is disabled");
        } else {
            say("📂 Source: " + shown(*mount, "source"));
            say("📂 Target: " + shown(*mount, "target"));
            // Whatever mount_management.enabled says: the operator asked for this one.
            say(manager._mount_source(veyra::AuditSource::read(source)) ? "✅ Successfully mounted " + wanted : "❌ Failed to mount " + wanted);
        }
        // Leaves after the first match, whatever came of it. A later source of the same name is
        // not tried, and the line below the loop is reached only when no name matched.
        return;
    }
    say("❌ Source '" + wanted + "' not found in configuration");
}

void list_sources(const Json& config) {
    heading("📋 CONFIGURED AUDIT SOURCES");
    const Json& sources = source_list(config);
    // Returns before the manager is built, so a document without sources gets this answer without
    // its settings being parsed.
    if (sources.empty()) {
        say("❌ No audit sources configured");
        return;
    }
    veyra::MountManager manager = mount_manager(config);
    const Json& settings = written_settings(config);
    // The fallbacks are written out here and do not come from `load_settings`. `show_settings`
    // holds the same ones (/mnt, 5, 3, 1), so a changed default has to be carried into both.
    say("📁 Base Mount Path: " + shown(settings, "base_path", "/mnt"));
    say(std::string("🔧 Mount Management: ") + (flag(settings, "enabled", true) ? "✅ ENABLED" : "❌ DISABLED"));
    say("🔍 Health Check Interval: " + shown(settings, "health_check_interval_minutes", 5) + " minutes");
    say("🔄 Retry Count: " + shown(settings, "retry_count", 3));
    say("⏱️ Retry Interval: " + shown(settings, "retry_interval_minutes", 1) + " minutes");
    int number = 0;
    for (const Json& source : sources) {
        say("");
        // Counts every source, disabled ones included, so the number is the one-based position in
        // the document.
        say(fmt::format("{}. {}", ++number, veyra::upper_text(source_name(source))));
        say("   Type: " + shown(source, "type", "unknown"));
        say(std::string("   Enabled: ") + yes_no(flag(source, "enabled", true)));
        say("   Audit File: " + shown(source, "audit_file", "not configured"));
        say("   Full Path: " + manager.get_full_audit_path(veyra::AuditSource::read(source)));
        if (const Json* mount = mount_map(source)) {
            say("   Mount Source: " + shown(*mount, "source", "not configured"));
            say("   Mount Target: " + shown(*mount, "target", "not configured"));
            say("   Mount Type: " + shown(*mount, "type", "nfs"));
        } else {
            say("   Mount: ❌ NOT CONFIGURED");
        }
    }
}

// Works from the document alone and builds no manager, so the section can be shown even if
// `load_settings` would refuse it.
void show_settings(const Json& config) {
    heading("⚙️ MOUNT MANAGEMENT CONFIGURATION");
    const Json& settings = written_settings(config);
    say(std::string("Enabled: ") + yes_no(flag(settings, "enabled", true)));
    say("Base Path: " + shown(settings, "base_path", "/mnt"));
    say("Health Check Interval: " + shown(settings, "health_check_interval_minutes", 5) + " minutes");
    say("Retry Count: " + shown(settings, "retry_count", 3));
    say("Retry Interval: " + shown(settings, "retry_interval_minutes", 1) + " minutes");
    say("Mount Timeout: " + shown(settings, "mount_timeout_seconds", 30) + " seconds");
    say(std::string("Create Directories: ") + yes_no(flag(settings, "create_directories", true)));
    // The one switch here that is off when its key is absent.
    say(std::string("Cleanup on Shutdown: ") + yes_no(flag(settings, "cleanup_on_shutdown", false)));
    say("Log Level: " + shown(settings, "log_level", "INFO"));
}

int run(int argc, char** argv) {
    veyra::setup_bare_stderr_logging();

    veyra::tools::ToolCli cli(veyra::tools::ToolCli::invoked_name(argv[0], "sharectl"),
                              "Halvane v04 - Mount Management CLI");
    CLI::App& app = cli.app();
    std::string mount_name, config_arg;
    // The returned pointers are kept because the choice of action below asks each for its
    // `count()` after the parse.
    CLI::Option* check = app.add_flag("--check")->description("Check status of all mounts");
    CLI::Option* mount_all_flag = app.add_flag("--mount-all")->description("Mount all configured sources");
    // An empty name, as from "--mount=", does not select this action: the choice moves on to
    // --list, then --config, then the help text.
    CLI::Option* mount = app.add_option("--mount", mount_name, "Mount specific source by name")->option_text("SOURCE");
    CLI::Option* list = app.add_flag("--list")->description("List all configured audit sources");
    CLI::Option* settings = app.add_flag("--config")->description("Show mount management configuration");
    CLI::Option* config_option =
        app.add_option("--config-path", config_arg, kConfigPathHelp)->option_text("CONFIG_PATH");
    cli.set_epilog(kEpilog);
    if (auto status = cli.parse(argc, argv)) return *status;

    const auto location =
        veyra::tools::resolve_config_path(config_option->count() ? std::optional(config_arg) : std::nullopt);
    Json config;
    try {
        // Loaded before the action is chosen, so a call without an action also needs a readable
        // configuration before it prints the help. A call with -h has already returned from the
        // parse above and needs none.
        config = veyra::ConfigDocument::load(location.config_path).json();
    } catch (const std::exception& e) {
        std::cout << "❌ Failed to load config: " << e.what() << std::endl;
        return 1;
    }

    // One action, the first selected in this order.
    if (check->count())
        check_mounts(config);
    else if (mount_all_flag->count())
        mount_all(config);
    else if (mount->count() && !mount_name.empty())
        mount_one(config, mount_name);
    else if (list->count())
        list_sources(config);
    else if (settings->count())
        show_settings(config);
    else
        std::cout << cli.help();
    std::cout << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return veyra::tools::run_tool(argc, argv, run);
}
