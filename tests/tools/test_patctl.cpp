// patctl run as a process against the throwaway database (TestDatabase arranges and checks the rows),
// with patprobe beside it and a loopback stand-in for the pattern lists.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "support/child_process.h"
#include "support/pattern_list_stand_in.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using veyra::Json;
using veyra::testing::ChildOptions;
using veyra::testing::ChildResult;
using veyra::testing::run_child;
using veyra::testing::TempDir;
using veyra::testing::TestDatabase;
using veyra::testing::write_script;

namespace {

using Lines = std::vector<std::string>;

// Installed as an operator would: patctl and patprobe side by side with config/ beside them, so
// the patprobe that patctl starts finds the same configuration by its own search.
class Patctl : public ::testing::Test {
protected:
    // Both programs are copied rather than linked, because the search for the configuration starts
    // from the real location of the executable. The last step writes a usable default that a test
    // may replace before its first run.
    void SetUp() override {
        db.reset();
        fs::create_directories(dir / "app");
        fs::copy_file(VEYRA_PATCTL_PROGRAM, dir / "app/patctl");
        fs::copy_file(VEYRA_PATPROBE_PROGRAM, dir / "app/patprobe");
        write_config(veyra::testing::test_config());
    }

    // Taken by value, since a section may be added. The default section switches updates off and
    // lists no addresses. A section supplied by the test is kept as it is and not merged:
    // {"enabled": true} reaches the file without max_retries or urls.
    void write_config(Json config) {
        if (!config.contains("ransomware_auto_update"))
            config["ransomware_auto_update"] = {{"enabled", false}, {"max_retries", 1}, {"urls", Json::array()}};
        dir.write("app/config/config.json", config.dump());
    }

    // Without an input the program meets the end of input at its first read, which
    // RemoveAllAsksForYes relies on. Each call is a new process that reads the configuration
    // again.
    ChildResult run(const Lines& args, std::optional<std::string> input = std::nullopt) {
        ChildOptions options;
        options.working_directory = dir.path();
        options.input = std::move(input);
        return run_child(dir / "app/patctl", args, options);
    }

    // One line per row, in order of id. Joining with a NULL source gives NULL in SQL, so this
    // suits only tests whose rows all have a source.
    std::string rows(const std::string& where = "true") {
        return db.lines("SELECT extension || ' ' || source FROM audit_extensions WHERE " + where + " ORDER BY id");
    }

    TestDatabase db;
    TempDir dir;
};

// The log lines on standard error, with their time taken off: "RA - INFO - message".
Lines log_lines(const ChildResult& result) {
    // Built once and kept, as compiling a regular expression is costly. It turns "2024-05-01
    // 10:00:00 - RA - INFO - x" into "RA - INFO - x".
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )");
    Lines out;
    for (const auto& line : result.err_lines()) {
        // A line without the stamp fails the test but is still passed on unchanged, so calling
        // this function also checks the log format.
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out.push_back(std::regex_replace(line, stamp, ""));
    }
    return out;
}

}  // namespace

TEST_F(Patctl, AddNormalisesStoresAndEchoesTheCacheCheck) {
    // Two forms come from one value: the messages show ".Malware", trimmed only, while the table
    // gets "*.malware", in lower case and with the "*." prefix.
    const auto result = run({"--add", "  .Malware "});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(
        result.out_lines(),
        (Lines{"🔄 Adding extension: .Malware", "✅ Successfully added extension: .Malware",
               "🔄 Cache updated automatically", "", "🔍 Verifying cache update...", "  📊 Total extensions in cache: 1",
               "  📈 Summary:", "    Remote extensions found: 0/0", "    Manual extensions found: 1/1"}));
    EXPECT_EQ(rows(), "*.malware manual\n");
    // Only the beginning is compared, because further text follows it.
    EXPECT_EQ(db.scalar("SELECT description FROM audit_extensions").rfind("Manually added ", 0), 0u);
    const Lines log = log_lines(result);
    // The whole line must match, but other log lines may come before or after it.
    EXPECT_NE(std::find(log.begin(), log.end(), "RA - INFO - ✅ Manual extension added: *.malware"), log.end())
        << result.err;

    // The bare name is normalised to the stored "*.malware" and refused as a duplicate. The
    // refusal still ends with status 0, so a script has to read the output to notice it.
    const auto again = run({"--add", "malware", "--desc", "Virus files"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out_lines(), (Lines{"🔄 Adding extension: malware", "❌ Failed to add extension: malware",
                                        "   (Extension may already exist)"}));

    // The long spelling of --desc, given ahead of --add to show that the order is free.
    const auto described = run({"--description", "Virus files", "--add", "virus"});
    EXPECT_EQ(described.exit_code, 0);
    EXPECT_EQ(db.scalar("SELECT description FROM audit_extensions WHERE extension = '*.virus'"), "Virus files");

    // Three blanks are not an empty value, so the command runs. Trimming leaves nothing, and the
    // stored pattern is "*." alone; the next test shows the contrast with a truly empty value.
    const auto blanks = run({"--add", "   "});
    EXPECT_EQ(blanks.out_lines().front(), "🔄 Adding extension: ");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_extensions WHERE extension = '*.'"), "1");
}

TEST_F(Patctl, AnEmptyValueSelectsNoCommand) {
    for (const char* option : {"--add", "--remove", "--search", "--test-ext"}) {
        // The option is present, so this is no usage error, but its empty value starts nothing:
        // status 0 and both streams empty.
        const auto result = run({option, ""});
        EXPECT_EQ(result.exit_code, 0) << option;
        EXPECT_EQ(result.out, "") << option;
        EXPECT_EQ(result.err, "") << option;
    }
    EXPECT_EQ(rows(), "");
}

TEST_F(Patctl, RemoveDeletesEveryRowOfThePattern) {
    // The same pattern may be stored once per source, so a removal has to match on the pattern and
    // not stop after one row.
    db.exec(
        "INSERT INTO audit_extensions (extension, source) VALUES ('*.locky', 'remote'), ('*.locky', 'manual'), "
        "('*.crypt', 'remote')");
    const auto result = run({"--remove", "LOCKY"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The total of 1 is the remaining *.crypt row, which also explains 1/1 for remote and 0/0 for
    // manual.
    EXPECT_EQ(
        result.out_lines(),
        (Lines{"🔄 Removing extension: LOCKY", "✅ Successfully removed extension: LOCKY",
               "🔄 Cache updated automatically", "", "🔍 Verifying cache update...", "  📊 Total extensions in cache: 1",
               "  📈 Summary:", "    Remote extensions found: 1/1", "    Manual extensions found: 0/0"}));
    EXPECT_EQ(rows(), "*.crypt remote\n");

    const auto missing = run({"--remove", "locky"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out_lines(), (Lines{"🔄 Removing extension: locky", "❌ Failed to remove extension: locky",
                                          "   (Extension may not exist)"}));
}

TEST_F(Patctl, RemoveAllAsksForYes) {
    // Successful removals empty the table, so the row is put back before each of them.
    const auto fill = [&] { db.exec("INSERT INTO audit_extensions (extension, source) VALUES ('*.a', 'remote')"); };
    const std::string prompt =
        "Are you sure you want to remove ALL extensions from the database? Type 'YES' to confirm: ";
    // The answer is trimmed and compared without regard to case: "  yEs \t\n" counts as YES. The
    // last answer has no line feed and ends with the input.
    for (const char* answer : {"YES\n", "  yEs \t\n", "Yes"}) {
        SCOPED_TRACE(answer);
        fill();
        const auto result = run({"--remove-all"}, std::string(answer));
        EXPECT_EQ(result.exit_code, 0);
        // The prompt does not end its line, so with piped input the next message follows it on the
        // same output line.
        EXPECT_EQ(result.out_lines().at(0), prompt + "🔄 Removing all extensions from database...");
        EXPECT_EQ(result.out_lines().at(1), "✅ Successfully removed all extensions from database");
        EXPECT_EQ(result.out_lines().at(5), "  📊 Total extensions in cache: 0");
        EXPECT_EQ(rows(), "");
    }
    // Filled once for the whole loop: a refusal that removed the row would show in the check after
    // it.
    fill();
    // The whole answer has to match, so "YES please" and "Y" are refusals. An empty line is one
    // too, unlike the end of input tested next.
    for (const char* answer : {"no\n", "\n", "YES please\n", "Y\n"}) {
        SCOPED_TRACE(answer);
        const auto result = run({"--remove-all"}, std::string(answer));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, prompt + "❌ Operation cancelled\n");
    }
    EXPECT_EQ(rows(), "*.a remote\n");

    // With nothing to read the prompt cannot be answered. This is an error with status 1, not a
    // cancellation with status 0, and the row stays.
    const auto end_of_input = run({"--remove-all"});
    EXPECT_EQ(end_of_input.exit_code, 1);
    EXPECT_EQ(end_of_input.out, prompt + "\n❌ Unexpected error: EOF when reading a line\n");
    EXPECT_EQ(rows(), "*.a remote\n");

    // An interrupt at the prompt: the input stays open, nothing is removed.
    ChildOptions interrupted;
    interrupted.working_directory = dir.path();
    // An empty input that is held open keeps the program waiting at the prompt; a closed one would
    // repeat the end-of-input case above.
    interrupted.input = std::string();
    interrupted.keep_input_open = true;
    // Waiting for the end of the prompt makes the signal arrive at the question and not during
    // start-up.
    interrupted.signal_after_output = "Type 'YES' to confirm: ";
    interrupted.signal = SIGINT;
    const auto cancelled = run_child(dir / "app/patctl", {"--remove-all"}, interrupted);
    EXPECT_EQ(cancelled.exit_code, 1);
    EXPECT_EQ(cancelled.out, prompt + "\n🛑 Operation cancelled by user\n");
    EXPECT_EQ(rows(), "*.a remote\n");

    // On an empty table even a confirmed removal reports failure, since there was nothing to
    // delete.
    db.reset();
    const auto empty = run({"--remove-all"}, std::string("YES\n"));
    EXPECT_EQ(empty.out_lines().back(), "❌ Failed to remove all extensions");
}

TEST_F(Patctl, StatusReport) {
    // More than a thousand rows are needed to show the thousands separator, as in 1,234.
    db.exec(
        "INSERT INTO audit_extensions (extension, source) SELECT '*.r' || i, 'remote' "
        "FROM generate_series(1, 1234) AS i");
    // Two manual rows and three others, one of them with a NULL source. A plain SQL inequality
    // would skip the NULL row, yet it must be counted: 1,234 + 2 + 3 = 1,239.
    db.exec(
        "INSERT INTO audit_extensions (extension, source) VALUES ('*.m1', 'manual'), ('*.m2', 'manual'), "
        "('*.o1', 'legacy'), ('*.o2', NULL), ('*.o3', 'feed')");
    const std::string equals(50, '='), hyphens(30, '-');
    // Index 3 of this report is the auto-update line, which the next run picks out by that number.
    const auto result = run({"--status"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(
        result.out_lines(),
        (Lines{equals, "📊 RANSOMWARE EXTENSIONS STATUS", equals, "Auto-update: ❌ DISABLED", "Scheduler: ❌ STOPPED",
               "Last update: Never", "", hyphens, "📈 EXTENSION STATISTICS", hyphens, "Halvane extensions: 1,234",
               "Manual extensions: 2", "Other sources: 3", hyphens, "TOTAL EXTENSIONS: 1,239", equals}));

    Json enabled = veyra::testing::test_config();
    enabled["ransomware_auto_update"] = {{"enabled", true}};
    write_config(enabled);
    EXPECT_EQ(run({"--status"}).out_lines().at(3), "Auto-update: ✅ ENABLED");

    Json unreachable = veyra::testing::test_config();
    // Port 1 stands for a server that cannot be reached; the test assumes that nothing listens
    // there.
    unreachable["database"]["port"] = 1;
    write_config(unreachable);
    const auto down = run({"--status"});
    EXPECT_EQ(down.exit_code, 0);
    // The report keeps its full layout with zeros and status 0, so the output alone does not tell
    // an empty table from a failed connection. The log line checked below does.
    EXPECT_EQ(
        down.out_lines(),
        (Lines{equals, "📊 RANSOMWARE EXTENSIONS STATUS", equals, "Auto-update: ❌ DISABLED", "Scheduler: ❌ STOPPED",
               "Last update: Never", "", hyphens, "📈 EXTENSION STATISTICS", hyphens, "Halvane extensions: 0",
               "Manual extensions: 0", "Other sources: 0", hyphens, "TOTAL EXTENSIONS: 0", equals}));
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(log_lines(down).empty());
    EXPECT_EQ(log_lines(down).front().rfind("RA - ERROR - ❌ Error getting status: ", 0), 0u) << down.err;
    // The logged error comes from a connection attempt that used the password, which must not be
    // repeated in it.
    EXPECT_EQ(down.err.find(unreachable["database"]["password"].get<std::string>()), std::string::npos);
}

TEST_F(Patctl, SearchAndTestAName) {
    // The rows cover the formatting cases: a quarter of a second is printed as .250000, a whole
    // second without a fraction, and a NULL description as None.
    db.exec(
        "INSERT INTO audit_extensions (extension, source, description, created_at) VALUES "
        "('*.locky', 'remote', 'Auto-updated', TIMESTAMP '2024-05-01 10:00:00'), "
        "('*.lockbit', 'manual', NULL, TIMESTAMP '2024-05-01 10:00:00.25'), ('*.crypt', 'remote', 'x', NULL)");
    // Upper case in the search text finds the lower-case patterns, and "LOCK" may stand anywhere
    // in them. The *.crypt row must not appear.
    const auto found = run({"--search", "LOCK"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_EQ(found.out_lines(),
              (Lines{"🔍 Searching for extensions containing: 'LOCK' ...", "✅ Found 2 matching extensions:",
                     "  - *.locky (source: remote, desc: Auto-updated, created: 2024-05-01T10:00:00)",
                     "  - *.lockbit (source: manual, desc: None, created: 2024-05-01T10:00:00.250000)"}));
    EXPECT_EQ(run({"--search", "zzz"}).out_lines().back(), "❌ No matching extensions found.");

    // Unlike a search, the name test respects case, so Q3.XLSX.LOCKY does not match *.locky. The
    // pattern has to fit the end of the name too: .crypt in the middle of report.crypt.pdf is no
    // match.
    const struct {
        const char* name;
        const char* line;
    } cases[] = {
        {"(vol1);/share/q3.xlsx.locky", "[DETECTED] (vol1);/share/q3.xlsx.locky matches ransomware pattern: *.locky"},
        {"Q3.XLSX.LOCKY", "[SAFE] Q3.XLSX.LOCKY is not ransomware"},
        {"report.crypt.pdf", "[SAFE] report.crypt.pdf is not ransomware"},
    };
    for (const auto& c : cases) {
        const auto result = run({"--test-ext", c.name});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, std::string(c.line) + "\n");
    }

    Json unreachable = veyra::testing::test_config();
    unreachable["database"]["port"] = 1;
    write_config(unreachable);
    // The two lookups treat a lost database differently. A name test fails with status 1, so that
    // no verdict is given, while a search ends with status 0 and says that nothing was found.
    const auto down = run({"--test-ext", "a.locky"});
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_EQ(down.out.rfind("\n❌ Unexpected error: ", 0), 0u) << down.out;
    const auto search_down = run({"--search", "lock"});
    EXPECT_EQ(search_down.exit_code, 0);
    EXPECT_EQ(search_down.out_lines().back(), "❌ No matching extensions found.");
}

TEST_F(Patctl, ForcedUpdateFromTheListEndpoints) {
    veyra::testing::PatternListStandIn lists;
    // The header lines must not be stored, and both remaining spellings are normalised: "locky"
    // gains the "*." prefix and "*.CRYPT" becomes lower case.
    lists.serve("/list.txt", "# header 1\n# header 2\n# header 3\n# header 4\nlocky\n*.CRYPT\n");
    Json config = veyra::testing::test_config();
    // The first address is not served, so success here proves that the update moves on to the next
    // one.
    config["ransomware_auto_update"] = {{"max_retries", 1},
                                        {"urls", {lists.url("/missing.txt"), lists.url("/list.txt")}}};
    write_config(config);
    const auto result = run({"--update"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out_lines(),
              (Lines{"🔄 Forcing update from remote sources...", "✅ Successfully updated extensions from remote sources",
                     "🔄 Cache updated automatically"}));
    // The rows keep the order of the list and are marked as remote.
    EXPECT_EQ(rows(), "*.locky remote\n*.crypt remote\n");

    // Only the address that fails is left. The command still ends with status 0, and the cause is
    // found in the log.
    config["ransomware_auto_update"]["urls"] = {lists.url("/missing.txt")};
    write_config(config);
    const auto failed = run({"--update"});
    EXPECT_EQ(failed.exit_code, 0);
    EXPECT_EQ(failed.out_lines(), (Lines{"🔄 Forcing update from remote sources...", "❌ Failed to update extensions",
                                         "   Check logs for details"}));
    const Lines log = log_lines(failed);
    EXPECT_NE(std::find(log.begin(), log.end(), "RA - ERROR - ❌ Failed to download from all URLs"), log.end())
        << failed.err;
}

TEST_F(Patctl, SchedulerCommandsReachOnlyTheToolsOwnUpdater) {
    // The default configuration has updates switched off. The success message appears all the
    // same, and only the log says that the scheduler is disabled.
    const auto start = run({"--start"});
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(start.out_lines(), (Lines{"🚀 Starting auto-update scheduler...", "✅ Auto-update scheduler started",
                                        "   Use --status to check running status"}));
    EXPECT_NE(start.err.find("RA - INFO - 🔄 Auto-update is disabled in configuration"), std::string::npos) << start.err;

    // This is a new process, so nothing started by the run above exists in it, and stopping still
    // reports success.
    const auto stop = run({"--stop"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out_lines(), (Lines{"🛑 Stopping auto-update scheduler...", "✅ Auto-update scheduler stopped"}));
}

TEST_F(Patctl, CacheCheckProgramLookupAndFailures) {
    // patprobe one directory up from patctl is found too.
    fs::create_directories(dir / "app/bin");
    // Only patctl moves down into bin. The configuration and patprobe are now both one level above
    // it.
    fs::rename(dir / "app/patctl", dir / "app/bin/patctl");
    // run() starts app/patctl, which has just moved, so the program is started directly from here
    // on.
    const auto parent = run_child(dir / "app/bin/patctl", {"--add", "one"});
    EXPECT_EQ(parent.out_lines().at(5), "  📊 Total extensions in cache: 1") << parent.out;

    // A probe that cannot find its configuration exits 1 with its message on standard output only.
    fs::rename(dir / "app/patprobe", dir / "probe-elsewhere");
    // A separate tree without a configuration. patctl is told where to look by its option, but the
    // patprobe beside it searches upward and finds nothing.
    fs::create_directories(dir / "lone/bin");
    fs::copy_file(dir / "probe-elsewhere", dir / "lone/bin/patprobe");
    fs::copy_file(dir / "app/bin/patctl", dir / "lone/bin/patctl");
    const auto failing = run_child(dir / "lone/bin/patctl",
                                   {"--config-path", (dir / "app/config/config.json").string(), "--add", "two"});
    // Nothing follows the colon because patctl repeats the child's standard error, and this
    // message went to standard output.
    EXPECT_EQ(failing.out_lines().back(), "  ❌ Cache check failed: ");

    // The script takes the place of the copied probe to give a known error text and a status other
    // than 1.
    write_script(dir / "lone/bin/patprobe", "#!/bin/sh\necho 'the probe broke' >&2\nexit 3\n");
    const auto broken = run_child(dir / "lone/bin/patctl",
                                  {"--config-path", (dir / "app/config/config.json").string(), "--add", "three"});
    // The child's standard error as it came, its own line feed included.
    const std::string failed_line = "\n  ❌ Cache check failed: the probe broke\n\n";
    // Fatal, since the subtraction below is unsigned and would wrap around on shorter output.
    ASSERT_GE(broken.out.size(), failed_line.size());
    EXPECT_EQ(broken.out.substr(broken.out.size() - failed_line.size()), failed_line) << broken.out;

    // The file is still found but can no longer be executed, so starting it fails; this is
    // reported differently from a probe that ran and failed.
    fs::permissions(dir / "lone/bin/patprobe", fs::perms(0644));
    const auto unstartable = run_child(dir / "lone/bin/patctl",
                                       {"--config-path", (dir / "app/config/config.json").string(), "--add", "four"});
    EXPECT_EQ(unstartable.out_lines().back().rfind("  ❌ Error running cache check: ", 0), 0u) << unstartable.out;

    // With no probe beside patctl or one level up, the check is skipped with a warning.
    fs::remove(dir / "lone/bin/patprobe");
    const auto none = run_child(dir / "lone/bin/patctl",
                                {"--config-path", (dir / "app/config/config.json").string(), "--add", "five"});
    EXPECT_EQ(none.out_lines().back(), "  ⚠️ Cache check script not found");
    // Each extension was stored whatever became of the check after it: the probe reports on an
    // addition and does not undo it.
    EXPECT_EQ(rows(), "*.one manual\n*.two manual\n*.three manual\n*.four manual\n*.five manual\n");
}

TEST_F(Patctl, ConfigurationAndUsageErrors) {
    const struct {
        const char* document;
        const char* first_line;
    } configs[] = {
        {R"({"database": )", "❌ Error loading config: "},
        {R"({})", "❌ Database connection error: the configuration has no 'database' section"},
        {R"({"database": {"port": "fifty"}})",
         R"(❌ Database connection error: 'database.port' must be a whole number or a text holding one, not string "fifty")"},
    };
    for (const auto& c : configs) {
        // Written directly, because write_config takes a parsed value and would add a section,
        // while these texts must arrive unchanged.
        dir.write("app/config/config.json", c.document);
        const auto result = run({"--status"});
        EXPECT_EQ(result.exit_code, 1) << c.document;
        EXPECT_EQ(result.out.rfind(c.first_line, 0), 0u) << result.out;
    }

    // The configuration left by the loop has an invalid port, so a status of 0 shows that help is
    // answered before the database settings are used.
    const auto help = run({"-h"});
    EXPECT_EQ(help.exit_code, 0);
    const Lines lines = help.out_lines();
    // Fatal, because stepping back ten lines from the end needs at least that many.
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0].rfind("usage: patctl [-h] (--status | --add EXTENSION | --remove EXTENSION | --remove-all", 0),
              0u)
        << lines[0];
    // The examples are compared line by line, so their alignment must survive the formatting of
    // the help text.
    EXPECT_EQ(Lines(lines.end() - 10, lines.end()),
              (Lines{"", "Examples:", "  patctl --status                           # Show current status",
                     "  patctl --add malware                      # Add extension manually",
                     "  patctl --add virus --desc \"Virus files\"  # Add with description",
                     "  patctl --remove malware                   # Remove extension",
                     "  patctl --update                           # Force update from remote",
                     "  patctl --start                            # Start auto-update scheduler",
                     "  patctl --stop                             # Stop auto-update scheduler",
                     "  patctl --config-path /path/to/config.json # Use specific config.json"}));

    // In order: no command, two commands, an unknown option, a missing value, and a description
    // without a command. The unusable port is still in place, yet the status is 2 and not 1, so
    // arguments are judged first.
    for (const Lines& args :
         {Lines{}, Lines{"--status", "--update"}, Lines{"--bogus"}, Lines{"--add"}, Lines{"--desc", "x"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("usage: patctl [-h] (--status", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("\npatctl: error: "), std::string::npos) << result.err;
    }
}
