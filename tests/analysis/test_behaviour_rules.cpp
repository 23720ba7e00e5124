/*
 * Feeds hand-made audit events straight into the behaviour rules and checks which findings come
 * out, without any file or XML. An Event owns its texts, view() turns it into what observe()
 * takes, and feed() runs a list through one BehaviourRules object, whose counts carry over from
 * call to call. Time comes solely from the events, so windows of a minute pass without waiting.
 * Most tests compare short "rule:user" names; others check the finding's texts, the limits on
 * memory, checkpoint and rollback, and the reading of settings and access masks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/behaviour_rules.h"
#include "core/base/config.h"

using namespace veyra;

namespace {

// Microseconds since the Unix epoch. The expected first_event_time and last_event_time texts are
// counted from this instant.
constexpr std::int64_t kStart = 1'714'557'600'000'000;  // 2024-05-01T10:00:00Z

// An audit event with its own texts, fed to the rules through a view.
struct Event {
    std::string source = "svm1";
    // No user and an empty user are different inputs, and one test feeds both.
    std::optional<std::string> user;
    std::int64_t id = 4663;
    double at = 0;  // seconds after kStart
    std::string object_name;
    std::string old_path;
    std::string new_path;
    std::string access_mask;

    // The result may refer to this Event's strings, so use it only while the Event is alive, as
    // feed() does.
    BehaviourEvent view() const {
        BehaviourEvent e;
        e.source = source;
        if (user) e.user = *user;
        e.event_id = id;
        // Rounding matters because a product such as 0.3 * 1e6 need not be exact, and the expected
        // texts give six digits, for instance 10:00:00.300000.
        e.time_micros = kStart + std::llround(at * 1e6);
        e.object_name = object_name;
        // Strips the volume: in "(vol1);/d/f0.docx" the match is at index 5, so the path starts at
        // index 7. A name without ");" is used whole. The old and new paths are passed on with
        // their prefix, and the rules have to remove it themselves.
        const auto cut = object_name.find(");");
        e.file_path =
            cut == std::string::npos ? std::string_view(object_name) : std::string_view(object_name).substr(cut + 2);
        e.old_path = old_path;
        e.new_path = new_path;
        e.access_mask = access_mask;
        return e;
    }
};

// The object name is the new path here. A canary rename must therefore be recognised by its old
// path, since the new name no longer matches the pattern.
Event rename(std::string user, std::string from, std::string to, double at) {
    Event e;
    e.user = std::move(user);
    e.id = 9999;
    e.at = at;
    e.old_path = "(vol1);" + from;
    e.new_path = "(vol1);" + to;
    e.object_name = e.new_path;
    return e;
}

// The default id is the delete itself; 4659 gives the delete intent that may come before it.
// Neither carries an access mask.
Event removal(std::string user, std::string path, double at, std::int64_t id = 4660) {
    Event e;
    e.user = std::move(user);
    e.id = id;
    e.at = at;
    e.object_name = "(vol1);" + path;
    return e;
}

// The mask stays text, so tests can also pass forms that do not parse.
Event access(std::string user, std::string path, std::string mask, double at, std::int64_t id = 4663) {
    Event e;
    e.user = std::move(user);
    e.id = id;
    e.at = at;
    e.object_name = "(vol1);" + path;
    e.access_mask = std::move(mask);
    return e;
}

// `count` distinct files renamed by one user, evenly from `from` seconds, `step` apart, keeping their extension.
std::vector<Event> rename_storm(const std::string& user, int count, double from, double step,
                                const std::string& to_extension = "docx", const std::string& dir = "/d") {
    // File numbers start at f0 in each call, so storms meant to touch different files need
    // different dirs. With "docx" f0.docx becomes f0_v2.docx and the extension stays; with "xq7"
    // it becomes f0.docx.xq7.
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
        const std::string base = dir + "/f" + std::to_string(i);
        events.push_back(rename(user, base + ".docx",
                                base + (to_extension == "docx" ? "_v2.docx" : ".docx." + to_extension),
                                from + i * step));
    }
    return events;
}

// Wraps the text as the value of "behaviour". Any JSON value will do, which lets a test pass a
// section that is not an object.
BehaviourSettings settings_from(const char* behaviour_json) {
    return BehaviourSettings::from_threat_config(Json::parse(std::string(R"({"behaviour": )") + behaviour_json + "}"));
}

BehaviourRules rules_from(const char* behaviour_json) { return BehaviourRules(settings_from(behaviour_json)); }

// Returns the findings of this call alone, while the counts stay in rules. Splitting a list over
// several calls must give the same findings as one call.
std::vector<BehaviourFinding> feed(BehaviourRules& rules, const std::vector<Event>& events) {
    std::vector<BehaviourFinding> findings;
    for (const auto& e : events) rules.observe(e.view(), findings);
    return findings;
}

// A finding without a user ends in ":-".
std::vector<std::string> rule_names(const std::vector<BehaviourFinding>& findings) {
    std::vector<std::string> names;
    for (const auto& f : findings) names.push_back(f.detection_rule + (f.user ? ":" + *f.user : ":-"));
    return names;
}

// Joins the parts without sorting by time. A storm placed after ordinary work thus goes back in
// time: the work ends at 49.95 seconds and the .xq7 renames then start at 10, and they must still
// be counted.
std::vector<Event> concat(std::vector<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (auto& part : parts)
        for (auto& e : part) all.push_back(std::move(e));
    return all;
}

// Twenty users at ordinary work: reads, writes, Office-style saves (a rename from .tmp) and a few deletes.
std::vector<Event> ordinary_work(int users, int events_per_user, double from, double span) {
    // With 20 users and 50 events each, a user makes 5 saves, 5 deletes, 5 writes and 35 reads.
    // Saves change .tmp to .docx, but 5 of them stay below the threshold of 20, so this background
    // adds no finding of its own.
    std::vector<Event> events;
    const int total = users * events_per_user;
    for (int i = 0; i < total; ++i) {
        const std::string user = "user" + std::to_string(i % users);
        const std::string dir = "/home/" + user + "/";
        const double at = from + span * i / total;
        switch ((i / users) % 10) {
            case 0:
                events.push_back(rename(user, dir + "~wrd" + std::to_string(i) + ".tmp", dir + "report.docx", at));
                break;
            case 1:
                events.push_back(removal(user, dir + "~wrl" + std::to_string(i) + ".tmp", at));
                break;
            case 2:
                events.push_back(access(user, dir + "notes.txt", "0x2", at));
                break;
            default:
                events.push_back(access(user, dir + "plan" + std::to_string(i % 7) + ".xlsx", "0x1", at));
                break;
        }
    }
    return events;
}

struct Scenario {
    const char* name;
    const char* settings;
    std::vector<std::vector<Event>> calls;  // events fed in separate calls, as cycles would
    std::vector<std::string> expected;      // rule:user of each finding, in order
};

const char* const kOn = R"({"enabled": true})";

}  // namespace

TEST(BehaviourRules, Scenarios) {
    // Windows are 60 seconds unless set otherwise. At 0.65 seconds apart at most 93 renames fall
    // into one window, and at 3.5 seconds apart at most 18 do, so those storms stay below 100 and
    // 20. The second burst of 100 begins 70 seconds after the first, late enough for a second
    // finding.
    std::vector<Scenario> scenarios = {
        {"99 distinct files renamed in a window", kOn, {rename_storm("mallory", 99, 0, 0.5)}, {}},
        {"100 distinct files renamed in a window",
         kOn,
         {rename_storm("mallory", 100, 0, 0.5)},
         {"mass_file_modification:mallory"}},
        {"100 files deleted, each by delete intent and delete",
         kOn,
         {[] {
             std::vector<Event> events;
             for (int i = 0; i < 100; ++i) {
                 // Each file gives two events 0.1 seconds apart but counts once, so the threshold
                 // is reached with the hundredth file and not with the fiftieth.
                 events.push_back(removal("mallory", "/d/f" + std::to_string(i), i * 0.2, 4659));
                 events.push_back(removal("mallory", "/d/f" + std::to_string(i), i * 0.2 + 0.1, 4660));
             }
             return events;
         }()},
         {"mass_file_modification:mallory"}},
        {"99 files deleted by intent and delete: 198 events, 99 files",
         kOn,
         {[] {
             std::vector<Event> events;
             for (int i = 0; i < 99; ++i) {
                 // The same pairs for one file fewer: a count of events would be 198 and fire, a
                 // count of files is 99 and does not.
                 events.push_back(removal("mallory", "/d/f" + std::to_string(i), i * 0.2, 4659));
                 events.push_back(removal("mallory", "/d/f" + std::to_string(i), i * 0.2 + 0.1, 4660));
             }
             return events;
         }()},
         {}},
        {"the same file renamed back and forth 200 times",
         kOn,
         {[] {
             std::vector<Event> events;
             for (int i = 0; i < 200; ++i)
                 events.push_back(i % 2 ? rename("mallory", "/d/b.docx", "/d/a.docx", i * 0.1)
                                        : rename("mallory", "/d/a.docx", "/d/b.docx", i * 0.1));
             return events;
         }()},
         {}},
        {"one file renamed along a chain of 200 names, then deleted",
         kOn,
         {[] {
             // Each rename starts from the name the previous one ended with, so 201 names stand
             // for a single file. The final delete uses the last name and must not count as
             // another file.
             std::vector<Event> events;
             for (int i = 0; i < 200; ++i)
                 events.push_back(
                     rename("mallory", "/d/n" + std::to_string(i), "/d/n" + std::to_string(i + 1), i * 0.1));
             events.push_back(removal("mallory", "/d/n200", 20.5));
             return events;
         }()},
         {}},
        {"200 renames spread evenly over more than two windows", kOn, {rename_storm("mallory", 200, 0, 0.65)}, {}},
        {"two bursts of 100 renames in two windows",
         kOn,
         {concat({rename_storm("mallory", 100, 0, 0.1, "docx", "/a"),
                  rename_storm("mallory", 100, 70, 0.1, "docx", "/b")})},
         {"mass_file_modification:mallory", "mass_file_modification:mallory"}},
        {"a storm of 300 files inside one window fires once",
         kOn,
         {rename_storm("mallory", 300, 0, 0.1)},
         {"mass_file_modification:mallory"}},
        {"one attack of 150 files split across two calls",
         kOn,
         {[] {
              auto all = rename_storm("mallory", 150, 0, 0.2);
              return std::vector<Event>(all.begin(), all.begin() + 70);
          }(),
          [] {
              // The same list is built again and continued at event 70. The parts hold 70 and 80
              // files, so the threshold is passed only with the counts kept from the first call.
              auto all = rename_storm("mallory", 150, 0, 0.2);
              return std::vector<Event>(all.begin() + 70, all.end());
          }()},
         {"mass_file_modification:mallory"}},
        {"two users with 60 files each",
         kOn,
         {concat({rename_storm("ann", 60, 0, 0.1, "docx", "/a"), rename_storm("bob", 60, 0, 0.1, "docx", "/b")})},
         {}},
        {"one user on two sources with 60 files each",
         kOn,
         {[] {
             auto events =
                 concat({rename_storm("ann", 60, 0, 0.1, "docx", "/a"), rename_storm("ann", 60, 0, 0.1, "docx", "/b")});
             // Moves the second half to another source. Together they make 120 files for ann, but
             // counts are kept per source and user, and 60 is below the threshold.
             for (std::size_t i = 60; i < events.size(); ++i) events[i].source = "svm2";
             return events;
         }()},
         {}},
        {"a rename storm by an ignored service account",
         R"({"enabled": true, "ignore_users": ["Backup_Svc"]})",
         {rename_storm("BACKUP_SVC", 300, 0, 0.1, "bak")},
         {}},
        {"the same storm by another user beside the ignored one",
         R"({"enabled": true, "ignore_users": ["backup_svc"]})",
         {concat(
             {rename_storm("backup_svc", 300, 0, 0.1, "bak", "/x"), rename_storm("eve", 100, 0, 0.1, "docx", "/y")})},
         {"mass_file_modification:eve"}},
        {"19 renames to .xq7 among ordinary work of twenty users",
         kOn,
         {concat({ordinary_work(20, 50, 0, 50), rename_storm("user7", 19, 10, 1, "xq7", "/home/user7/q")})},
         {}},
        {"20 renames to .xq7 among ordinary work of twenty users",
         kOn,
         {concat({ordinary_work(20, 50, 0, 50), rename_storm("user7", 20, 10, 1, "xq7", "/home/user7/q")})},
         {"rename_to_new_extension:user7"}},
        {"one document saved 30 times through temporary files",
         kOn,
         {[] {
             std::vector<Event> events;
             // Thirty renames from .tmp to .docx are more than the threshold of 20, yet they all
             // end in the same document and must not look like an attack.
             for (int i = 0; i < 30; ++i)
                 events.push_back(rename("ann", "/d/~wrd" + std::to_string(i) + ".tmp", "/d/report.docx", i));
             return events;
         }()},
         {}},
        {"20 renames keeping .xq7 as the extension",
         kOn,
         {[] {
             std::vector<Event> events;
             // The count reaches 20, but the extension is the same before and after, so it is not
             // a new one.
             for (int i = 0; i < 20; ++i)
                 events.push_back(
                     rename("eve", "/q/a" + std::to_string(i) + ".xq7", "/q/b" + std::to_string(i) + ".xq7", i));
             return events;
         }()},
         {}},
        {"20 renames to .xq7 spread over more than a window", kOn, {rename_storm("eve", 20, 0, 3.5, "xq7")}, {}},
        {"100 renames to .xq7: both rules, the extension rule once",
         kOn,
         {rename_storm("eve", 100, 0, 0.1, "xq7")},
         {"rename_to_new_extension:eve", "mass_file_modification:eve"}},
        {"thresholds and window from the settings",
         R"({"enabled": true, "window_seconds": 5, "mass_threshold": 10, "rename_threshold": 3})",
         {concat({rename_storm("eve", 9, 0, 1, "docx", "/a"), rename_storm("eve", 3, 20, 1, "xq7", "/b"),
                  rename_storm("eve", 10, 40, 0.4, "docx", "/c")})},
         {"rename_to_new_extension:eve", "mass_file_modification:eve"}},
        {"a slightly late event still counts",
         kOn,
         {[] {
             auto events = rename_storm("eve", 100, 0, 0.1);
             // The swap makes event 10 come at 1.1 seconds and event 11 at 1.0. Event 50 moves
             // from 5.0 seconds to 1. Both disorders are small against the window, so the
             // hundredth file still completes the finding.
             std::swap(events[10].at, events[11].at);
             events[50].at = 1;  // five seconds behind its neighbours
             return events;
         }()},
         {"mass_file_modification:eve"}},
        {"disabled",
         R"({"enabled": false, "canary_files": ["*"]})",
         {concat({rename_storm("eve", 300, 0, 0.1, "xq7"), {access("eve", "/x", "2", 1)}})},
         {}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // New rules for each scenario, but the same ones for all its calls: counts must persist
        // within a scenario and not leak into the next.
        BehaviourRules rules = rules_from(scenario.settings);
        std::vector<BehaviourFinding> findings;
        for (const auto& call : scenario.calls) {
            auto found = feed(rules, call);
            findings.insert(findings.end(), found.begin(), found.end());
        }
        EXPECT_EQ(rule_names(findings), scenario.expected);
    }
}

TEST(BehaviourRules, MassFindingCarriesCountsWindowAndSampleFiles) {
    BehaviourRules rules = rules_from(kOn);
    // The renames run from 0 to 14.75 seconds and the deletes from 15 to 24.75, so the hundredth
    // file is the last delete. Its time is the last_event_time expected below.
    auto events = rename_storm("mallory", 60, 0, 0.25);
    for (int i = 0; i < 40; ++i)
        events.push_back(removal("mallory", "/e/g" + std::to_string(i) + ".pdf", 15 + i * 0.25));
    const auto findings = feed(rules, events);
    ASSERT_EQ(findings.size(), 1u);
    const BehaviourFinding& f = findings[0];
    EXPECT_EQ(f.threat_type, "ransomware");
    EXPECT_EQ(f.severity, "critical");
    EXPECT_DOUBLE_EQ(f.confidence_score, 0.85);
    EXPECT_EQ(f.attack_vector, "file_encryption");
    EXPECT_EQ(f.source_system, "svm1");
    EXPECT_EQ(f.user, std::optional<std::string>("mallory"));
    EXPECT_EQ(f.detection_reason, "Mass file modification: mallory renamed or deleted 100 files in 60s");
    // The sample is limited to 20 of the 100 files.
    ASSERT_EQ(f.affected_files.size(), 20u);
    EXPECT_EQ(f.affected_files.front(), "/e/g39.pdf");  // newest first
    // The text is compared exactly, so key order and spacing matter. Fractions of a second appear
    // only when they are not zero.
    EXPECT_EQ(f.raw_detection_data,
              R"({"user": "mallory", "distinct_files": 100, "renames": 60, "deletes": 40, "mass_threshold": 100, )"
              R"("window_seconds": 60, "first_event_time": "2024-05-01T10:00:00+00:00", )"
              R"("last_event_time": "2024-05-01T10:00:24.750000+00:00"})");
}

TEST(BehaviourRules, ExtensionFindingNamesTheExtensionAndItsFiles) {
    // The three renames lie within 0.3 seconds. The delete between them must neither count nor
    // appear among the files. XQ7 and xq7 are one extension, shown in lower case, while file names
    // keep their spelling; c, which had no extension before, counts too.
    BehaviourRules rules = rules_from(R"({"enabled": true, "window_seconds": 0.5, "rename_threshold": 3})");
    const auto findings =
        feed(rules, {rename("eve", "/q/a.docx", "/q/a.docx.XQ7", 0), removal("eve", "/q/z", 0.1),
                     rename("eve", "/q/b.pdf", "/q/b.pdf.xq7", 0.2), rename("eve", "/q/c", "/q/c.xq7", 0.3)});
    ASSERT_EQ(findings.size(), 1u);
    const BehaviourFinding& f = findings[0];
    EXPECT_EQ(f.detection_rule, "rename_to_new_extension");
    EXPECT_DOUBLE_EQ(f.confidence_score, 0.9);
    EXPECT_EQ(f.detection_reason, "Files renamed to a new extension: .xq7 (3 files in 0.5s)");
    EXPECT_EQ(f.affected_files, (std::vector<std::string>{"/q/c.xq7", "/q/b.pdf.xq7", "/q/a.docx.XQ7"}));
    EXPECT_EQ(f.raw_detection_data,
              R"({"user": "eve", "extension": "xq7", "files": 3, "renames": 3, "rename_threshold": 3, )"
              R"("window_seconds": 0.5, "first_event_time": "2024-05-01T10:00:00+00:00", )"
              R"("last_event_time": "2024-05-01T10:00:00.300000+00:00"})");
}

TEST(BehaviourRules, EventsWithoutUserAreTrackedTogetherAndShownAsUnknown) {
    BehaviourRules rules = rules_from(R"({"enabled": true, "mass_threshold": 2})");
    Event a = removal("", "/a", 0);
    // The helper always sets a user, so it has to be taken away again to get an event without one.
    a.user.reset();
    Event b = removal("", "/b", 1);
    // One event has no user and the other an empty one. The threshold of 2 is reached only if both
    // are counted together.
    const auto findings = feed(rules, {a, b});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_FALSE(findings[0].user.has_value());
    EXPECT_EQ(findings[0].detection_reason, "Mass file modification: Unknown renamed or deleted 2 files in 60s");
}

TEST(BehaviourRules, CanaryFiresOnRenameDeleteOrWriteButNotOnRead) {
    struct Case {
        std::int64_t id;
        const char* mask;
        bool fires;
    };
    // Masks are hexadecimal with or without 0x, and blanks around them are ignored. Bits 0x2, 0x4
    // and 0x10000 count as a change: 0x10080 contains the last of them, 0x120089 none. Text that
    // does not parse fires nothing. Deletes and renames fire without a mask, and 4624 does not
    // fire even with 0x2.
    const Case cases[] = {
        {4663, "0x1", false},      {4663, "1", false},  {4663, "0x20", false},      {4663, "0x80", false},
        {4663, "0x2", true},       {4663, "2", true},   {4663, "0X00000004", true}, {4663, "10000", true},
        {4663, " 0x10080 ", true}, {4656, "0x6", true}, {4656, "0x120089", false},  {4663, "", false},
        {4663, "write", false},    {4663, "0x", false}, {4624, "0x2", false},       {4660, "", true},
        {4659, "", true},          {9999, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.id << " '" << c.mask << "'");
        BehaviourRules rules = rules_from(R"({"enabled": true, "canary_files": ["/share/*/~$decoy[0-9].docx"]})");
        Event e = c.id == 9999 ? rename("eve", "/share/hr/~$decoy1.docx", "/share/hr/~$decoy1.docx.xq7", 0)
                               : access("eve", "/share/hr/~$decoy1.docx", c.mask, 0, c.id);
        // The second event writes to a file the pattern does not match, so an expected count of 1
        // also shows that it was left out.
        const auto findings = feed(rules, {e, access("eve", "/share/hr/~$other.docx", "0x2", 1)});
        ASSERT_EQ(findings.size(), c.fires ? 1u : 0u);
        if (!c.fires) continue;
        const BehaviourFinding& f = findings[0];
        EXPECT_EQ(f.detection_rule, "canary_file_modified");
        EXPECT_DOUBLE_EQ(f.confidence_score, 1.0);
        EXPECT_EQ(f.detection_reason, "Canary file modified: /share/hr/~$decoy1.docx");
        EXPECT_EQ(f.affected_files, std::vector<std::string>{"/share/hr/~$decoy1.docx"});
        const Json raw = Json::parse(f.raw_detection_data);
        EXPECT_EQ(raw["pattern"], "/share/*/~$decoy[0-9].docx");
        // Ids 4659 and 4660 both report as a delete; what remains after renames and deletes is a
        // write.
        EXPECT_EQ(raw["operation"], c.id == 9999 ? "rename" : c.id >= 4659 && c.id <= 4660 ? "delete" : "write");
    }
}

TEST(BehaviourRules, CanaryFiresOncePerUserAndWindow) {
    BehaviourRules rules = rules_from(R"({"enabled": true, "canary_files": ["*/decoy.xlsx"]})");
    // Eve's write at 10 seconds is silent although it hits another canary, because silence goes by
    // user and not by file. Bob has his own, and at 61 seconds the window since Eve's first
    // finding is over.
    const auto findings = feed(rules, {access("eve", "/a/decoy.xlsx", "2", 0), access("eve", "/b/decoy.xlsx", "2", 10),
                                       access("bob", "/a/decoy.xlsx", "2", 20), access("eve", "/a/decoy.xlsx", "2", 61),
                                       access("svc", "/a/decoy.xlsx", "2", 62)});
    EXPECT_EQ(rule_names(findings), (std::vector<std::string>{"canary_file_modified:eve", "canary_file_modified:bob",
                                                              "canary_file_modified:eve", "canary_file_modified:svc"}));
    // An ignored user is exempt from the canary rule as well, and "SVC" covers "svc".
    BehaviourRules quiet =
        rules_from(R"({"enabled": true, "canary_files": ["*/decoy.xlsx"], "ignore_users": ["SVC"]})");
    EXPECT_TRUE(feed(quiet, {access("svc", "/a/decoy.xlsx", "2", 0)}).empty());
}

TEST(BehaviourRules, MemoryStaysBoundedUnderManyUsers) {
    BehaviourRules rules = rules_from(R"({"enabled": true})");
    std::vector<BehaviourFinding> findings;
    // 100,000 users, each renaming four files within one window: every one of them is still active.
    std::size_t most_entries = 0;
    // The last user comes at about 10 seconds, so age alone removes nobody and the limits have to
    // do the work.
    for (int u = 0; u < 100'000; ++u) {
        const std::string user = "user" + std::to_string(u);
        // Four renames for each of 100,000 users make 400,000 touches, more than the 320,000
        // allowed below, so the limit is really reached. They stay far below both thresholds,
        // which keeps findings empty.
        for (int i = 0; i < 4; ++i) {
            Event e = rename(user, "/h/" + user + "/f" + std::to_string(i), "/h/" + user + "/g" + std::to_string(i),
                             u * 0.0001);
            rules.observe(e.view(), findings);
        }
        // Samples after every thousandth user, the last one included, to catch a peak during the
        // run and not just the final state.
        if (u % 1000 == 999) most_entries = std::max(most_entries, rules.tracked_entries());
    }
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(rules.tracked_users(), 10'000u);
    // The touches a source keeps are bounded by 32 per tracked user; each adds at most a file and an alias.
    EXPECT_LE(most_entries, 10'000u * 32 * 3 + 16);
    // A lower bound as well: without it the test would pass even if the load never came near the
    // limit.
    EXPECT_GT(most_entries, 10'000u * 32 * 2);

    // Once the window has passed, an event of anyone clears out the users gone quiet and their touches.
    Event late = removal("late", "/x", 100'000 * 0.0001 + 61);
    // The event comes at 71 seconds, 61 after the last of the others, so everything older falls
    // out of the window. What is left is one user, with at most a touch and its file.
    rules.observe(late.view(), findings);
    EXPECT_EQ(rules.tracked_users(), 1u);
    EXPECT_LE(rules.tracked_entries(), 2u);
}

TEST(BehaviourRules, LeastRecentlySeenUserIsDroppedFirst) {
    // Ann and bob have four files each, one short of the threshold, and fill both places. Which of
    // them still fires on a fifth file shows whose counts were kept.
    BehaviourRules rules = rules_from(R"({"enabled": true, "mass_threshold": 5, "max_tracked_users": 2})");
    std::vector<Event> events =
        concat({rename_storm("ann", 4, 0, 0.1, "docx", "/a"), rename_storm("bob", 4, 1, 0.1, "docx", "/b")});
    events.push_back(removal("ann", "/a/f0_v2.docx", 2));  // a file she renamed already: seen, not counted again
    events.push_back(removal("carol", "/c/1", 3));         // pushes out bob, the least recently seen
    events.push_back(removal("ann", "/a/new", 4));         // ann kept her four files: the fifth fires
    events.push_back(removal("bob", "/b/new", 5));         // bob starts again from one file
    EXPECT_EQ(rule_names(feed(rules, events)), std::vector<std::string>{"mass_file_modification:ann"});
    EXPECT_EQ(rules.tracked_users(), 2u);
}

TEST(BehaviourRules, ClockSetBackBeyondTheWindowStartsAfresh) {
    // The clock falls from 3601 seconds to 0, far more than the window, unlike the slightly late
    // events that still count. Kept together, the four files would pass the threshold of 3;
    // started afresh, the count is 2.
    BehaviourRules rules = rules_from(R"({"enabled": true, "mass_threshold": 3})");
    // Two files, then the storage system's clock goes back an hour: the old touches must not join the new ones
    // as if they were simultaneous, nor the new ones be taken as older than the window.
    auto findings = feed(rules, {removal("eve", "/a", 3600), removal("eve", "/b", 3601), removal("eve", "/c", 0),
                                 removal("eve", "/d", 1)});
    EXPECT_TRUE(findings.empty());
    // Files c, d and e at 0, 1 and 2 seconds make three, so counting works normally again after
    // the step back.
    findings = feed(rules, {removal("eve", "/e", 2)});
    EXPECT_EQ(rule_names(findings), std::vector<std::string>{"mass_file_modification:eve"});
}

TEST(BehaviourRules, RollbackTakesBackWhatTheEventsSinceTheCheckpointDid) {
    BehaviourRules rules = rules_from(R"({"enabled": true, "mass_threshold": 10})");
    // Five files before the checkpoint and five after it reach the threshold of 10 only together,
    // so a repeated finding proves that the first five survived.
    const auto before = rename_storm("eve", 5, 0, 0.1, "docx", "/a");
    const auto attack = rename_storm("eve", 5, 1, 0.1, "docx", "/b");
    EXPECT_TRUE(feed(rules, before).empty());
    rules.checkpoint();
    Event other = removal("bob", "/x", 1);
    other.source = "svm2";  // a source first seen after the checkpoint
    EXPECT_EQ(rule_names(feed(rules, concat({{other}, attack}))),
              std::vector<std::string>{"mass_file_modification:eve"});
    rules.rollback();  // the store failed: the same events come again
    // Just eve is left: bob's source appeared after the checkpoint, so the rollback removes it
    // altogether.
    EXPECT_EQ(rules.tracked_users(), 1u);
    // Firing again needs two things restored: the count of five, and the state before the first
    // finding, which would otherwise keep eve silent.
    EXPECT_EQ(rule_names(feed(rules, attack)), std::vector<std::string>{"mass_file_modification:eve"});

    rules.checkpoint();
    // Twenty files are twice the threshold, but they come within the window of the finding at 1.4
    // seconds.
    EXPECT_TRUE(feed(rules, rename_storm("eve", 20, 2, 0.1, "docx", "/c")).empty());  // silenced by the finding
    rules.commit();
    rules.rollback();  // nothing left to take back
    EXPECT_TRUE(feed(rules, rename_storm("eve", 20, 3, 0.1, "docx", "/d")).empty());
}

TEST(BehaviourSettings, DefaultsAndWrongKinds) {
    // Without a behaviour section the rules are off, and the other settings take their default
    // values.
    const BehaviourSettings absent = BehaviourSettings::from_threat_config(Json::parse("{}"));
    EXPECT_FALSE(absent.enabled);
    EXPECT_EQ(absent.window_seconds, 60);
    EXPECT_EQ(absent.mass_threshold, 100);
    EXPECT_EQ(absent.rename_threshold, 20);
    EXPECT_TRUE(absent.canary_files.empty());
    EXPECT_TRUE(absent.ignore_users.empty());
    EXPECT_EQ(absent.max_tracked_users, 10'000);

    // Some looser forms are accepted: a number for enabled, a fraction for the window, and 3.0
    // where a whole number is needed.
    const BehaviourSettings set = settings_from(
        R"({"enabled": 1, "window_seconds": 1.5, "mass_threshold": 7, "rename_threshold": 3.0,
            "canary_files": ["*/decoy.docx"], "ignore_users": ["svc"], "max_tracked_users": 50})");
    EXPECT_TRUE(set.enabled);
    EXPECT_EQ(set.window_seconds, 1.5);
    EXPECT_EQ(set.mass_threshold, 7);
    EXPECT_EQ(set.rename_threshold, 3);
    EXPECT_EQ(set.canary_files, std::vector<std::string>{"*/decoy.docx"});
    EXPECT_EQ(set.ignore_users, std::vector<std::string>{"svc"});
    EXPECT_EQ(set.max_tracked_users, 50);

    // Each message is matched as a part of the error text, so an entry may leave out the ending
    // that describes the value found. The first case replaces the whole section with a text.
    const std::pair<const char*, const char*> wrong[] = {
        {R"("on")", "'threat_detection.behaviour' must be an object"},
        {R"({"window_seconds": "60"})",
         "'threat_detection.behaviour.window_seconds' must be a number of seconds above 0, not string \"60\""},
        {R"({"window_seconds": 0})", "'threat_detection.behaviour.window_seconds' must be a number of seconds above 0"},
        {R"({"mass_threshold": 0})",
         "'threat_detection.behaviour.mass_threshold' must be a whole number of at least 1, not number 0"},
        {R"({"mass_threshold": 2.5})", "'threat_detection.behaviour.mass_threshold' must be a whole number"},
        {R"({"rename_threshold": true})", "'threat_detection.behaviour.rename_threshold' must be a whole number"},
        {R"({"max_tracked_users": -1})", "'threat_detection.behaviour.max_tracked_users' must be a whole number"},
        {R"({"canary_files": "*/decoy"})",
         "'threat_detection.behaviour.canary_files' must be a list of texts, not string"},
        {R"({"ignore_users": ["svc", 7]})",
         "'threat_detection.behaviour.ignore_users' must be a list of texts, not number 7"},
    };
    for (const auto& [json, message] : wrong) {
        SCOPED_TRACE(json);
        try {
            settings_from(json);
            // Reached only if the wrong setting raised no error.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(BehaviourRules, AccessMaskForms) {
    EXPECT_EQ(parse_access_mask("0x10000"), 0x10000u);
    // Digits without a prefix are still hexadecimal: 65536, not ten thousand.
    EXPECT_EQ(parse_access_mask("10000"), 0x10000u);
    EXPECT_EQ(parse_access_mask(" 0XaB "), 0xABu);
    // From here on the text is not usable as a mask, and the result is 0, which has no bits set
    // and so never counts as a write.
    EXPECT_EQ(parse_access_mask("0x"), 0u);
    EXPECT_EQ(parse_access_mask("%%4417"), 0u);
    // Seventeen hexadecimal digits starting with 1 need 65 bits; the result is 0 and not a value
    // cut to fit.
    EXPECT_EQ(parse_access_mask("12345678901234567"), 0u);  // more than 64 bits
}
