// patprobe run as a process against the throwaway database (TestDatabase arranges the rows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "support/child_process.h"
#include "support/test_support.h"

using veyra::Json;
using veyra::testing::ChildResult;
using veyra::testing::run_child;
using veyra::testing::TempDir;
using veyra::testing::TestDatabase;

namespace {

using Lines = std::vector<std::string>;

// Each test sets up the audit_extensions table through SQL, runs the patprobe program once or more
// as a child process, and compares its exit code, standard output and standard error with fixed
// text. The database is shared state: rows go in through db before the run, and the child reads
// them over its own connection, which it finds through the configuration file in dir. Lines are
// compared whole wherever the text is predictable, and by prefix or substring where it holds
// messages that can vary.
class Patprobe : public ::testing::Test {
protected:
    // The rows live outside the fixture object, so they have to be cleared here. EmptyTable
    // expects a total of 0 and the other tests expect exact counts, so rows left by an earlier
    // test would break them.
    void SetUp() override { db.reset(); }

    // Writes the configuration to the same path on each call, so a second call in one test
    // replaces the first file. A test that needs text that is not valid JSON, or no file at all,
    // has to call run_child itself.
    ChildResult run(const Json& config) {
        const auto path = dir.write("config/config.json", config.dump());
        return run_child(VEYRA_PATPROBE_PROGRAM, {"--config-path", path.string()});
    }

    TestDatabase db;
    TempDir dir;
    // Counts inserted rows across both loops of the twelve-pattern test and gives each one its own
    // created_at minute. GoogleTest builds a new fixture object for each test, so the count starts
    // at 0 again.
    int row_ = 0;
};

// PostgreSQL takes the text between the two $q$ marks literally, so an apostrophe or a backslash
// needs no escaping. A text that itself holds $q$ would end the literal early.
std::string dollar_quoted(const std::string& text) { return "$q$" + text + "$q$"; }

}  // namespace

TEST_F(Patprobe, EmptyTable) {
    const auto result = run(veyra::testing::test_config());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // The whole output is compared, which also fixes the order of the sections and the blank lines
    // between them. With no rows the headings stay, the lists print as [] and the counts as 0/0.
    EXPECT_EQ(result.out_lines(), (Lines{"🔍 Checking ransomware extensions cache...",
                                         "🔗 Connecting to database and loading cache...",
                                         "📊 Total extensions in cache: 0",
                                         "🔍 Getting last 5 remote extensions from database...",
                                         "📋 Last 5 remote extensions from DB: []",
                                         "🔍 Getting last 5 manual extensions from database...",
                                         "📋 Last 5 manual extensions from DB: []",
                                         "",
                                         "🔍 Checking extensions in cache:",
                                         "📡 Remote extensions:",
                                         "",
                                         "🔧 Manual extensions:",
                                         "",
                                         "📈 Summary:",
                                         "  Remote extensions found: 0/0",
                                         "  Manual extensions found: 0/0",
                                         "  Total checked: 0/0",
                                         "",
                                         "📋 First 10 extensions in cache:",
                                         "",
                                         "📋 Last 5 extensions in cache (alphabetically):"}));
}

TEST_F(Patprobe, ThreePatterns) {
    // The insertion order is locky, crypt, wncry, while the expected order is crypt, locky, wncry,
    // so the lists must come out sorted. No created_at is given because the checks below do not
    // depend on the age of a row.
    for (const char* pattern : {"*.locky", "*.crypt", "*.wncry"})
        db.exec(std::string("INSERT INTO audit_extensions (extension, source) VALUES (") + dollar_quoted(pattern) +
                ", 'remote')");
    const auto lines = run(veyra::testing::test_config()).out_lines();
    // An ASSERT rather than an EXPECT, because the test must stop before lines[2] and end() - 9
    // reach outside a shorter output.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[2], "📊 Total extensions in cache: 3");
    // Nine lines are a heading, three patterns, a blank line, a second heading and the same three
    // patterns. Three is below both limits, 10 and 5, so each list shows the full cache and there
    // is no "... and more" line.
    const Lines tail(lines.end() - 9, lines.end());
    EXPECT_EQ(tail, (Lines{"📋 First 10 extensions in cache:", "  1. *.crypt", "  2. *.locky", "  3. *.wncry", "",
                           "📋 Last 5 extensions in cache (alphabetically):", "  1. *.crypt", "  2. *.locky",
                           "  3. *.wncry"}));
}

// Seven remote and five manual rows make 12, enough to pass each limit. The database lists stop at
// 5 per source, the first cache list stops at 10 and adds "... and 2 more", and the last list
// keeps the positions 8 to 12 from the full sorted order.
TEST_F(Patprobe, TwelvePatternsWithCapitalsQuotesAndBackslashes) {
    for (int i = 1; i <= 7; ++i) {
        // Raised before use, so *.r1 gets minute 1 and *.r7 minute 7. Newest first then gives r7
        // down to r3, and r2 and r1 drop out.
        ++row_;
        db.exec("INSERT INTO audit_extensions (extension, source, created_at) VALUES ('*.r" + std::to_string(i) +
                "', 'remote', TIMESTAMP '2024-01-01' + interval '" + std::to_string(row_) + " minutes')");
    }
    for (const std::string pattern : {"*.m1", "*.M2", "*.it's", "*.back\\slash", "*.m5"}) {
        // Continues from 7, so these rows get minutes 8 to 12 and *.m5 is the newest manual one.
        // Equal times would leave the expected order undefined.
        ++row_;
        db.exec("INSERT INTO audit_extensions (extension, source, created_at) VALUES (" + dollar_quoted(pattern) +
                ", 'manual', TIMESTAMP '2024-01-01' + interval '" + std::to_string(row_) + " minutes')");
    }
    const auto result = run(veyra::testing::test_config());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // The "from DB" lists print patterns quoted, with the backslash doubled and the apostrophe
    // escaped, while the lines below them print the plain text. The cache holds *.M2 as *.m2, and
    // the check looks for the spelling in the database, so that one is NOT FOUND: 4 of 5 manual
    // plus 5 of 5 remote gives 9/10.
    EXPECT_EQ(result.out_lines(),
              (Lines{"🔍 Checking ransomware extensions cache...",
                     "🔗 Connecting to database and loading cache...",
                     "📊 Total extensions in cache: 12",
                     "🔍 Getting last 5 remote extensions from database...",
                     "📋 Last 5 remote extensions from DB: ['*.r7', '*.r6', '*.r5', '*.r4', '*.r3']",
                     "🔍 Getting last 5 manual extensions from database...",
                     R"(📋 Last 5 manual extensions from DB: ['*.m5', '*.back\\slash', '*.it\'s', '*.M2', '*.m1'])",
                     "",
                     "🔍 Checking extensions in cache:",
                     "📡 Remote extensions:",
                     "  ✅ *.r7 - FOUND",
                     "  ✅ *.r6 - FOUND",
                     "  ✅ *.r5 - FOUND",
                     "  ✅ *.r4 - FOUND",
                     "  ✅ *.r3 - FOUND",
                     "",
                     "🔧 Manual extensions:",
                     "  ✅ *.m5 - FOUND",
                     R"(  ✅ *.back\slash - FOUND)",
                     "  ✅ *.it's - FOUND",
                     "  ❌ *.M2 - NOT FOUND",
                     "  ✅ *.m1 - FOUND",
                     "",
                     "📈 Summary:",
                     "  Remote extensions found: 5/5",
                     "  Manual extensions found: 4/5",
                     "  Total checked: 9/10",
                     "",
                     "📋 First 10 extensions in cache:",
                     R"(  1. *.back\slash)",
                     "  2. *.it's",
                     "  3. *.m1",
                     "  4. *.m2",
                     "  5. *.m5",
                     "  6. *.r1",
                     "  7. *.r2",
                     "  8. *.r3",
                     "  9. *.r4",
                     "  10. *.r5",
                     "  ... and 2 more",
                     "",
                     "📋 Last 5 extensions in cache (alphabetically):",
                     "  8. *.r3",
                     "  9. *.r4",
                     "  10. *.r5",
                     "  11. *.r6",
                     "  12. *.r7"}));
}

// Covers an unreachable database, a broken configuration and an absent table. Each puts a short
// error line on standard output and the details on standard error, so a caller cannot tell these
// failures from success by the exit code.
TEST_F(Patprobe, FailuresAreReportedAndStillExitZero) {
    Json unreachable = veyra::testing::test_config();
    unreachable["database"]["port"] = 1;  // nothing listens there
    const auto down = run(unreachable);
    EXPECT_EQ(down.exit_code, 0);
    const Lines lines = down.out_lines();
    // Only the opening line and the error appear, so the connection fails before the "Connecting
    // to database" line is printed.
    ASSERT_EQ(lines.size(), 2u) << down.out;
    EXPECT_EQ(lines[0], "🔍 Checking ransomware extensions cache...");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the line is left open.
    EXPECT_EQ(lines[1].rfind("❌ Error checking cache: ", 0), 0u);
    // The pool's own message first, then the trace: kind, text and step.
    EXPECT_EQ(down.err.rfind("Failed to initialize connection pool: ", 0), 0u) << down.err;
    EXPECT_NE(down.err.find("opening the database connection pool"), std::string::npos) << down.err;
    EXPECT_NE(down.err.find("veyra::DatabaseError: "), std::string::npos) << down.err;
    // The configuration carries the real password of the test database, and the connection error
    // must not repeat it.
    EXPECT_EQ(down.err.find(unreachable["database"]["password"].get<std::string>()), std::string::npos);

    // The text ends right after a key, so it does not parse. It is written directly because run()
    // takes a Json value.
    const auto path = dir.write("config/config.json", "{\"database\": ");
    const auto broken = run_child(VEYRA_PATPROBE_PROGRAM, {"--config-path", path.string()});
    EXPECT_EQ(broken.exit_code, 0);
    // The error is the first output here, so the configuration is read before the opening line is
    // printed.
    EXPECT_EQ(broken.out.rfind("❌ Error checking cache: ", 0), 0u) << broken.out;
    EXPECT_NE(broken.err.find("reading the configuration file"), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("veyra::ConfigError: "), std::string::npos) << broken.err;

    db.exec("ALTER TABLE audit_extensions RENAME TO audit_extensions_away");
    const auto no_table = run(veyra::testing::test_config());
    // The table gets its name back right after the run, before the checks.
    db.exec("ALTER TABLE audit_extensions_away RENAME TO audit_extensions");
    EXPECT_EQ(no_table.exit_code, 0);
    // The cache load only logs its failure; the first selection ends the report.
    EXPECT_NE(no_table.out.find("📊 Total extensions in cache: 0\n"), std::string::npos) << no_table.out;
    EXPECT_NE(no_table.out.find("❌ Error checking cache: "), std::string::npos);
    EXPECT_NE(no_table.err.find("selecting the newest remote patterns"), std::string::npos) << no_table.err;
}

TEST_F(Patprobe, HelpUsageErrorsAndAMissingConfiguration) {
    const auto help = run_child(VEYRA_PATPROBE_PROGRAM, {"-h"});
    EXPECT_EQ(help.exit_code, 0);
    const Lines lines = help.out_lines();
    // More than 14 lines means that the 13 taken from the end cannot include lines[0]. The usage
    // line is therefore really printed twice, once at the top and once in the closing text.
    ASSERT_GT(lines.size(), 14u);
    EXPECT_EQ(lines[0], "usage: patprobe [-h] [--config-path CONFIG_PATH]");
    const Lines epilog(lines.end() - 13, lines.end());
    EXPECT_EQ(epilog, (Lines{"", "usage: patprobe [-h] [--config-path CONFIG_PATH]", "",
                             "VEYRA - Ransomware Extensions Cache Checker", "", "options:",
                             "  -h, --help            show this help message and exit", "  --config-path CONFIG_PATH",
                             "                        Absolute or relative path to config.json (overrides "
                             "auto-detection)",
                             "", "Examples:", "  ./patprobe --config-path ./config/config.json",
                             "  ./patprobe --config-path /absolute/path/to/config.json"}));

    // One case each for an unknown option, an unexpected positional argument and an option without
    // its value. Exit code 2 sets these apart from the 1 for a missing configuration file.
    for (const Lines& args : {Lines{"--bogus"}, Lines{"extra"}, Lines{"--config-path"}}) {
        const auto result = run_child(VEYRA_PATPROBE_PROGRAM, args);
        EXPECT_EQ(result.exit_code, 2) << args[0];
        EXPECT_EQ(result.err.rfind("usage: patprobe [-h] [--config-path CONFIG_PATH]\npatprobe: error: ", 0), 0u)
            << result.err;
    }

    // Nothing creates the "none" directory, so the path given cannot exist. Unlike a file that
    // exists but does not parse, which exits 0, this exits 1.
    const auto missing = run_child(VEYRA_PATPROBE_PROGRAM, {"--config-path", (dir / "none/config.json").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out.rfind("❌ Config file not found: ", 0), 0u);
}
