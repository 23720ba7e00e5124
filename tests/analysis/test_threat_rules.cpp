/*
 * Feeds single audit events to the threat rules and checks which findings come back, in which
 * order and with which text. A test turns a JSON snippet into rules with rules(), builds its input
 * with event(), and compares what detect() returns, often cut down by rule_names(). The extension
 * rule and the rename rule share one configured extension list, while the filename patterns are a
 * list of their own. A rules object also keeps state between calls: a pattern's match-limit
 * warning is held back after the first time until start_read() is called.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/analysis/audit_processor.h"
#include "core/analysis/threat_rules.h"
#include "support/test_support.h"

using namespace veyra;

namespace {

// The fields of an AuditEvent that the rules read.
AuditEvent event(std::optional<std::string> file_path, std::optional<std::string> extension, std::string action_type,
                 std::optional<std::string> old_path = std::nullopt, std::optional<std::string> new_path = std::nullopt,
                 std::optional<std::string> username = std::string("alice")) {
    AuditEvent e;
    // The id reappears in the raw_detection_data of the expected extension finding, so the two
    // must change together.
    e.event_id = 9999;
    e.set_text(AuditColumn::source_system, "svm1");
    // A test can pass no user at all; the finding then lists one null user.
    e.set_text(AuditColumn::username, username);
    e.set_text(AuditColumn::file_path, file_path);
    e.set_text(AuditColumn::file_extension, extension);
    e.set_text(AuditColumn::action_type, action_type);
    e.set_text(AuditColumn::old_path, old_path);
    e.set_text(AuditColumn::new_path, new_path);
    return e;
}

// Wrong settings surface as ConfigError from this one call, whichever step raises it, so a test
// can wrap just this.
ThreatRules rules(const char* json) { return ThreatRules(ThreatSettings::from_json(Json::parse(json))); }

// Keeps order and duplicates, so comparing the names also checks how many findings there are and
// their sequence.
std::vector<std::string> rule_names(const std::vector<ThreatRecord>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.detection_rule);
    return out;
}

}  // namespace

// One event meets all three rules: its extension is configured, the rename goes from docx to
// locky, and the pattern "docx" occurs inside "/d/a.docx.locky".
TEST(ThreatRules, RenameToSuspiciousExtensionGivesBothFindingsInOrder) {
    const auto r = rules(R"({"file_extension_monitoring": ["locky"], "suspicious_patterns": ["docx"]})");
    const auto findings = r.detect(event("/d/a.docx.locky", "locky", "file_rename", "(v);/d/a.docx", "(v);/d/a.docx.locky"));
    // Must be an ASSERT: the code below indexes findings 0 to 2 and would read past the end of a
    // shorter list.
    ASSERT_EQ(rule_names(findings), (std::vector<std::string>{"suspicious_file_extension", "file_encryption_rename",
                                                               "suspicious_filename_pattern"}));
    // The extension comes from the event's file_extension field, not from the path. It is stored
    // without a dot, and only the reason text adds one.
    const Record expected_extension{
        {"threat_type", std::string("ransomware")},
        {"severity", std::string("high")},
        {"confidence_score", 0.8},
        {"detection_rule", std::string("suspicious_file_extension")},
        {"detection_reason", std::string("File with suspicious extension: .locky")},
        {"affected_files", TextArray{std::string("/d/a.docx.locky")}},
        {"affected_users", TextArray{std::string("alice")}},
        {"source_system", std::string("svm1")},
        {"attack_vector", std::string("file_encryption")},
        {"raw_detection_data", JsonText{R"({"extension": "locky", "event_type": "file_rename", "event_id": 9999})"}},
    };
    EXPECT_EQ(findings[0].to_record(), expected_extension);
    // This finding takes its files from old_path and new_path, in that order and with the "(v);"
    // prefix, where the other two use file_path. It also ranks higher: critical at 0.9 against
    // high at 0.8.
    const Record expected_rename{
        {"threat_type", std::string("ransomware")},
        {"severity", std::string("critical")},
        {"confidence_score", 0.9},
        {"detection_rule", std::string("file_encryption_rename")},
        {"detection_reason", std::string("File renamed to suspicious extension: docx -> locky")},
        {"affected_files", TextArray{std::string("(v);/d/a.docx"), std::string("(v);/d/a.docx.locky")}},
        {"affected_users", TextArray{std::string("alice")}},
        {"source_system", std::string("svm1")},
        {"attack_vector", std::string("file_encryption")},
        {"raw_detection_data", JsonText{R"({"old_path": "(v);/d/a.docx", "new_path": "(v);/d/a.docx.locky", )"
                                        R"("old_extension": "docx", "new_extension": "locky"})"}},
    };
    EXPECT_EQ(findings[1].to_record(), expected_rename);
    // A pattern hit alone is graded lower, as suspicious_activity and not ransomware. The reason
    // and the raw data quote the pattern, not the piece of the path it matched.
    const Record expected_name{
        {"threat_type", std::string("suspicious_activity")},
        {"severity", std::string("medium")},
        {"confidence_score", 0.6},
        {"detection_rule", std::string("suspicious_filename_pattern")},
        {"detection_reason", std::string("Suspicious filename pattern detected: docx")},
        {"affected_files", TextArray{std::string("/d/a.docx.locky")}},
        {"affected_users", TextArray{std::string("alice")}},
        {"source_system", std::string("svm1")},
        {"attack_vector", std::string("suspicious_naming")},
        {"raw_detection_data", JsonText{R"({"pattern": "docx", "file_path": "/d/a.docx.locky"})"}},
    };
    EXPECT_EQ(findings[2].to_record(), expected_name);
}

TEST(ThreatRules, WhichRulesFire) {
    // An empty rules list means that the event must give no finding.
    struct Case {
        const char* label;
        const char* config;
        AuditEvent event;
        std::vector<std::string> rules;
    };
    const char* locky = R"({"file_extension_monitoring": ["locky"]})";
    // Extension entries are compared as written: neither "LOCKY" nor ".locky" equals the field
    // value "locky". The rename rule lowers the case of the path's own ending, so "A.LOCKY" does
    // match "locky", and it stays silent when both endings are equal, as from a.locky to b.locky.
    // An empty file path is skipped before the pattern search, although the empty pattern would
    // match it.
    const Case cases[] = {
        {"unchanged extension", locky, event("/d/b.locky", "locky", "file_rename", "(v);/d/a.locky", "(v);/d/b.locky"),
         {"suspicious_file_extension"}},
        {"upper-case file", locky, event("/REPORT.LOCKY", "locky", "file_access"), {"suspicious_file_extension"}},
        {"upper-case setting", R"({"file_extension_monitoring": ["LOCKY", ".locky"]})",
         event("/REPORT.LOCKY", "locky", "file_rename", "/a.txt", "/REPORT.LOCKY"), {}},
        {"rename rule reads the whole path", locky,
         event("/x", "", "file_rename", "(v);/d/a.txt", "(v);/d/A.LOCKY"), {"file_encryption_rename"}},
        {"rename needs both paths", locky, event("/a.locky", "txt", "file_rename", std::nullopt, "(v);/a.locky"), {}},
        {"rename needs a rename action", locky, event("/a.txt", "txt", "file_access", "(v);/a.txt", "(v);/a.locky"), {}},
        {"no file path", R"({"file_extension_monitoring": ["locky"], "suspicious_patterns": ["."]})",
         event(std::nullopt, std::nullopt, "file_access"), {}},
        {"empty file path", R"({"suspicious_patterns": [""]})", event("", std::nullopt, "file_access"), {}},
        {"disabled", R"({"enable_ransomware_detection": false, "file_extension_monitoring": ["locky"],
                          "suspicious_patterns": ["."]})",
         event("/d/a.locky", "locky", "file_rename", "/d/a.txt", "/d/a.locky"), {}},
        {"pattern search ignores case", R"({"suspicious_patterns": ["tmp"]})", event("/data/TMP_old.txt", "txt", "file_access"),
         {"suspicious_filename_pattern"}},
        {"pattern case folds beyond ASCII", R"({"suspicious_patterns": ["ÄRGER"]})", event("/ärger.txt", "txt", "x"),
         {"suspicious_filename_pattern"}},
    };
    // Each case gets fresh rules, so no state passes from one row to the next.
    for (const auto& c : cases) EXPECT_EQ(rule_names(rules(c.config).detect(c.event)), c.rules) << c.label;
}

// "^nomatch$" fails, then both "se.ret" and "secret" fit "/hr/SECRET.txt". Only the first of these
// gives a finding, so the order of the configured list decides which reason is reported.
TEST(ThreatRules, FirstMatchingExpressionOnlyAndNullUser) {
    const auto r = rules(R"({"suspicious_patterns": ["^nomatch$", "se.ret", "secret"]})");
    const auto findings = r.detect(event("/hr/SECRET.txt", "txt", "file_access", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detection_reason, "Suspicious filename pattern detected: se.ret");
    // An unknown user is a list with one null entry, not an empty list.
    EXPECT_EQ(findings[0].affected_users, TextArray{std::nullopt});
    EXPECT_TRUE(r.bulk_operations(AuditEvent()).empty());
}

// A broken expression is refused when the rules are built, before any event is seen. The last
// check shows that an empty object is valid and brings no extensions of its own: even ".locky"
// passes unnoticed.
TEST(ThreatRules, BadSettingsStopConstruction) {
    EXPECT_THROW(rules(R"({"suspicious_patterns": ["(unclosed"]})"), ConfigError);
    EXPECT_THROW(rules(R"({"suspicious_patterns": "tmp"})"), ConfigError);
    EXPECT_THROW(rules(R"({"file_extension_monitoring": [1]})"), ConfigError);
    EXPECT_TRUE(rules("{}").detect(event("/a.locky", "locky", "file_access")).empty());
}

TEST(ThreatRules, MatchCaseInsensitivelyFoldsTheConfiguredExtensions) {
    // The field is already lower case and the setting is not, so only folding the setting can make
    // them equal.
    const auto e = event("/d/REPORT.LOCKY", "locky", "file_rename", "(v);/d/report.docx", "(v);/d/REPORT.LOCKY");
    EXPECT_TRUE(rules(R"({"file_extension_monitoring": ["LOCKY"]})").detect(e).empty());
    // With the flag on, "LOCKY" is treated as "locky", which then serves both the extension rule
    // and the rename rule.
    const auto folding = rules(R"({"file_extension_monitoring": ["LOCKY"], "match_case_insensitively": true})");
    EXPECT_EQ(rule_names(folding.detect(e)),
              (std::vector<std::string>{"suspicious_file_extension", "file_encryption_rename"}));
}

namespace {

// A rename whose new name makes `(\w+\s?)*\.exe$` try every way of cutting the words: billions of
// steps without a limit.
AuditEvent hostile_rename(int i) {
    // Forty equal letters, a space and "report.locky". The name does not end in ".exe", so the
    // search can only fail after trying the cuts, while "report" still matches. Each i gives
    // another letter and so another path.
    const std::string name = "/share/" + std::string(40, static_cast<char>('a' + i)) + " report.locky";
    return event(name, "locky", "file_rename", "(v);/share/report.docx", "(v);" + name);
}

}  // namespace

TEST(ThreatRules, ACatastrophicExpressionCountsAsNoMatchAndTheOtherRulesKeepTheirFindings) {
    // Set up before any event is checked, so that the first warning is captured too.
    veyra::testing::LogCapture log;
    // The raw string passes "\\w" to the JSON parser, which turns it into "\w". The costly pattern
    // stands first, so "report" is reached only if the search goes on after the limit.
    const auto r = rules(R"({"file_extension_monitoring": ["locky"],
                             "suspicious_patterns": ["(\\w+\\s?)*\\.exe$", "report"],
                             "regex_match_limit": 10000})");
    // Five different paths run into the same pattern; the warning count below shows that they do
    // not each add a warning.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rule_names(r.detect(hostile_rename(i))),
                  (std::vector<std::string>{"suspicious_file_extension", "file_encryption_rename",
                                            "suspicious_filename_pattern"}))
            << i;
    }
    const auto findings = r.detect(hostile_rename(0));
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[2].detection_reason, "Suspicious filename pattern detected: report");
    const std::string warning =
        "⚠️ Suspicious pattern '(\\w+\\s?)*\\.exe$' reached its match limit (10000) and counts as no match";
    // Fetches the messages anew on each call, so it can be used before and after start_read().
    const auto warnings = [&] {
        const auto messages = log.messages("PS");
        return std::count(messages.begin(), messages.end(), warning);
    };
    EXPECT_EQ(warnings(), 1);  // once per pattern and read
    // Starts a new read, which lets the same pattern warn once more; without this call the count
    // would stay at 1.
    r.start_read();
    r.detect(hostile_rename(1));
    EXPECT_EQ(warnings(), 2);
    // An ordinary path is searched as before.
    EXPECT_EQ(rule_names(r.detect(event("/share/setup.exe", "exe", "file_write"))),
              (std::vector<std::string>{"suspicious_filename_pattern"}));
}

// What counts is the value, not the spelling: 5000000.0 is whole and accepted, 2.5 is not. Text
// and booleans are not converted, and 4294967296 is 2^32, one more than an unsigned 32-bit number
// can hold.
TEST(ThreatRules, TheMatchLimitSettingTakesWholeNumbersFromOne) {
    EXPECT_NO_THROW(rules(R"({"regex_match_limit": 1})"));
    EXPECT_NO_THROW(rules(R"({"regex_match_limit": 5000000.0, "suspicious_patterns": ["x"]})"));
    EXPECT_NO_THROW(rules(R"({"regex_match_limit": null})"));
    for (const char* wrong : {R"({"regex_match_limit": 0})", R"({"regex_match_limit": 2.5})",
                              R"({"regex_match_limit": "100000"})", R"({"regex_match_limit": true})",
                              R"({"regex_match_limit": 4294967296})"}) {
        // Caught by hand because the message matters too: it must give the full key with its
        // section name, although rules() is handed only the inner object.
        try {
            rules(wrong);
            ADD_FAILURE() << wrong;
        } catch (const ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find("'threat_detection.regex_match_limit' must be a whole number"),
                      std::string::npos)
                << error.what();
        }
    }
}
