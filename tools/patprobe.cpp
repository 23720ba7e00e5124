// patprobe: loads the ransomware pattern cache as the daemon does and reports it against the newest
// remote and manual patterns of the database.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/audit_processor.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/store/database.h"
#include "core/settings/settings.h"
#include "core/store/pattern_table.h"
#include "tools/config_discovery.h"
#include "tools/tool_cli.h"

namespace {

using veyra::Json;

// Loads the settings, builds the audit processor and the database, fills the processor's extension
// cache and tests the newest stored patterns against a sorted copy of it. The free function `run`
// reads the command line, resolves the configuration path and hands it to `Report`, whose own
// `run` works in a fixed order: the cache must be filled before it is copied, and copied before
// anything is looked up. `Report` notes each step as it begins, so the handler can name the one
// that threw. An error caught there is printed, yet the exit status stays 0.
constexpr const char* kConfigPathHelp = "Absolute or relative path to config.json (overrides auto-detection)";

// The help's own layout repeated after the generated one, exactly as operators expect to read it.
constexpr const char* kEpilog =
    "usage: patprobe [-h] [--config-path CONFIG_PATH]\n"
    "\n"
    "VEYRA - Ransomware Extensions Cache Checker\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --config-path CONFIG_PATH\n"
    "                        Absolute or relative path to config.json (overrides auto-detection)\n"
    "\n"
    "Examples:\n"
    "  ./patprobe --config-path ./config/config.json\n"
    "  ./patprobe --config-path /absolute/path/to/config.json";

using Pattern = std::optional<std::string>;  // a stored extension; the column may hold null

// A null prints the same as a stored text "None" here; the quoted form made by
// `single_quoted_item` keeps the two apart.
std::string shown(const Pattern& pattern) { return pattern ? *pattern : "None"; }

// Single-quoted with backslash escapes, so a quote or a backslash inside a pattern cannot be
// mistaken for the end of the item or for an escape of the list itself.
std::string single_quoted_item(const Pattern& pattern) {
    if (!pattern) return "None";
    std::string out = "'";
    for (const char c : *pattern) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the `< 0x20`
        // test and be escaped as a control character. Unsigned, bytes from 0x80 up go through
        // unchanged and the text stays readable.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Two digits with zero padding: byte 0x01 becomes \x01 and 0x7F becomes \x7f.
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string bracketed(const std::vector<Pattern>& patterns) {
    std::string out = "[";
    for (std::size_t i = 0; i < patterns.size(); ++i) out += (i ? ", " : "") + single_quoted_item(patterns[i]);
    return out + "]";
}

// The connection is held for this one query: the scope object is destroyed on return, and also
// when the query throws.
std::vector<Pattern> newest_patterns(veyra::VeyraDB& db, std::string_view source) {
    veyra::ScopedConnection scope = db.get_connection();
    return veyra::pattern_table::newest_of_source(scope, source, 5);
}

class Report {
public:
    explicit Report(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

    void run() {
        step_ = "reading the configuration file";
        // The constructor only stores the path, so an error in loading the file arises here,
        // inside the caller's try, and is reported with its step.
        const veyra::Settings settings = veyra::load_settings(veyra::ConfigDocument::load(config_path_).json());
        say("🔍 Checking ransomware extensions cache...");

        step_ = "creating the audit event processor";
        const auto processor = veyra::create_processor(settings.processor.get(), nullptr);
        step_ = "opening the database connection pool";
        const auto db = veyra::create_database(settings.database.get());
        say("🔗 Connecting to database and loading cache...");

        step_ = "loading the pattern cache";
        // A failing load is logged by the cache itself and leaves it empty; the report goes on.
        processor->reload_ransomware_cache(db->connection_factory());
        const auto cache = processor->ransomware_extensions_cache();
        // The vector gives the cache an order. The binary search needs its input sorted, and both
        // listings at the end number the entries by position in it.
        std::vector<std::string> sorted(cache->begin(), cache->end());
        std::sort(sorted.begin(), sorted.end());  // byte order of UTF-8 is code-point order
        say(fmt::format("📊 Total extensions in cache: {}", sorted.size()));

        say("🔍 Getting last 5 remote extensions from database...");
        step_ = "selecting the newest remote patterns";
        const auto remote = newest_patterns(*db, "remote");
        say("📋 Last 5 remote extensions from DB: " + bracketed(remote));
        say("🔍 Getting last 5 manual extensions from database...");
        step_ = "selecting the newest manual patterns";
        const auto manual = newest_patterns(*db, "manual");
        say("📋 Last 5 manual extensions from DB: " + bracketed(manual));

        step_ = "comparing the patterns with the cache";
        // The null test comes first so that an empty optional is not dereferenced. The match is
        // exact, byte for byte: ".LOCKED" does not find ".locked".
        const auto in_cache = [&](const Pattern& pattern) {
            return pattern && std::binary_search(sorted.begin(), sorted.end(), *pattern);
        };
        // Prints one line per pattern and returns how many were found. A null prints as "None -
        // NOT FOUND", and a pattern listed twice counts twice.
        const auto check = [&](const std::vector<Pattern>& patterns) {
            std::size_t found = 0;
            for (const auto& pattern : patterns) {
                const bool present = in_cache(pattern);
                found += present ? 1 : 0;
                say(fmt::format("  {} {} - {}", present ? "✅" : "❌", shown(pattern), present ? "FOUND" : "NOT FOUND"));
            }
            return found;
        };
        say("\n🔍 Checking extensions in cache:");
        say("📡 Remote extensions:");
        const std::size_t remote_found = check(remote);
        say("\n🔧 Manual extensions:");
        const std::size_t manual_found = check(manual);

        say("\n📈 Summary:");
        // The divisor is the number of rows returned, not 5. With 4 of 5 remote and 2 of 3 manual
        // patterns found, the total line reads 6/8.
        say(fmt::format("  Remote extensions found: {}/{}", remote_found, remote.size()));
        say(fmt::format("  Manual extensions found: {}/{}", manual_found, manual.size()));
        say(fmt::format("  Total checked: {}/{}", remote_found + manual_found, remote.size() + manual.size()));

        say("\n📋 First 10 extensions in cache:");
        for (std::size_t i = 0; i < sorted.size() && i < 10; ++i) say(fmt::format("  {}. {}", i + 1, sorted[i]));
        if (sorted.size() > 10) say(fmt::format("  ... and {} more", sorted.size() - 10));
        say("\n📋 Last 5 extensions in cache (alphabetically):");
        // The size is unsigned, so 3 - 5 would wrap to a huge start and print nothing; the test
        // starts at 0 instead. Numbers are positions in the whole list: 14 entries give 10 to 14,
        // the first of which also closed the listing above.
        for (std::size_t i = sorted.size() > 5 ? sorted.size() - 5 : 0; i < sorted.size(); ++i)
            say(fmt::format("  {}. {}", i + 1, sorted[i]));
    }

    const std::string& step() const { return step_; }

private:
    static void say(const std::string& line) { std::cout << line << '\n'; }

    std::filesystem::path config_path_;
    std::string step_;
};

int run(int argc, char** argv) {
    // The components' warnings and errors reach standard error as bare text; nothing else is logged.
    veyra::setup_bare_stderr_logging();

    veyra::tools::ToolCli cli(veyra::tools::ToolCli::invoked_name(argv[0], "patprobe"),
                              "VEYRA - Ransomware Extensions Cache Checker");
    std::string config_arg;
    CLI::Option* config_option =
        cli.app().add_option("--config-path", config_arg, kConfigPathHelp)->option_text("CONFIG_PATH");
    cli.set_epilog(kEpilog);
    if (auto status = cli.parse(argc, argv)) return *status;

    // `count()` tells an option given with an empty value from one not given; only the latter
    // passes nullopt and leaves the choice to auto-detection. An exception here is outside the try
    // below and ends in `run_tool` with status 1.
    const auto location =
        veyra::tools::resolve_config_path(config_option->count() ? std::optional(config_arg) : std::nullopt);

    // Declared outside the try so that the handler can still ask for the step reached.
    Report report(location.config_path);
    try {
        report.run();
    } catch (const std::exception& e) {
        const std::string text = std::string(e.what());
        // `std::endl` flushes the progress lines written so far, so they come out before the trace
        // on standard error.
        std::cout << "❌ Error checking cache: " << text << std::endl;
        std::cerr << "Traceback (the step where the error arose):\n"
                  << "  " << report.step() << "\n"
                  << veyra::tools::current_exception_type_name() << ": " << text << std::endl;
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return veyra::tools::run_tool(argc, argv, run);
}
