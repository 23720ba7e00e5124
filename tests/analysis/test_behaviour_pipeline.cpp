// The behaviour rules behind the real reader: audit files in ONTAP's format, read as the daemon's
// cycles read them, with the rules' state kept by the processor from one read to the next.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "support/test_support.h"

namespace veyra {
namespace {

// One event of the log, as ONTAP writes it.
struct LogEvent {
    // The id is a bare pointer, so it must outlive the event; the callers here pass string
    // literals.
    const char* id = "4663";
    double at = 0;  // seconds after 2024-05-01T10:00:00Z
    std::string user = "alice";
    std::string object;  // without the volume prefix
    std::string old_path;
    std::string new_path;
    std::string access_mask = "1";
};

// An id not listed gets "Read Object", even a 4663 whose mask asks for writing. The write scenario
// therefore rests on the access mask and not on this name.
std::string event_name(std::string_view id) {
    if (id == "9999") return "Rename Object";
    if (id == "4660") return "Delete Object";
    if (id == "4659") return "Open Object with the Intent to Delete";
    if (id == "4656") return "Open Object";
    return "Read Object";
}

// Adding 0.5 rounds to the nearest microsecond, so a product that lands just below a whole number
// does not lose one. For example, 75.4 becomes 10:01:15.400000. The argument must not be negative,
// and must stay under 14 hours for the hour to remain valid.
std::string system_time(double at) {
    const auto micros = static_cast<long long>(at * 1e6 + 0.5);
    return fmt::format("2024-05-01T{:02d}:{:02d}:{:02d}.{:06d}Z", 10 + micros / 3'600'000'000LL,
                       micros / 60'000'000 % 60, micros / 1'000'000 % 60, micros % 1'000'000);
}

// Builds a whole, closed document. Texts go in without XML escaping, so users and paths must not
// contain "&" or "<". Doubled braces in the format string stand for single ones in the Guid.
std::string ontap_xml(const std::vector<LogEvent>& events) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Events xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\">\n";
    // Handles are numbered by position, so a longer log that starts with the same events also
    // starts with the same bytes, as a file that has grown would.
    int handle = 0;
    for (const auto& e : events) {
        xml += fmt::format(
            "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
            "Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/><EventID>{}</EventID><EventName>{}</EventName>"
            "<Version>101.3</Version><Source>CIFS</Source><Level>0</Level><Result>Audit Success</Result>"
            "<TimeCreated SystemTime=\"{}\"/><Channel>Security</Channel><Computer>svm1/cluster1</Computer></System>"
            "<EventData><Data Name=\"SubjectIP\" IPVersion=\"4\">10.1.2.3</Data>"
            "<Data Name=\"SubjectDomainName\">CORP</Data><Data Name=\"SubjectUserName\">{}</Data>"
            "<Data Name=\"ObjectType\">File</Data><Data Name=\"HandleID\">h{}</Data>",
            e.id, event_name(e.id), system_time(e.at), e.user, ++handle);
        // A non-empty old_path is what makes an event a rename: it adds OldPath and NewPath, and
        // ObjectName below then carries the old name instead of object.
        if (!e.old_path.empty())
            xml += fmt::format("<Data Name=\"OldPath\">(vol1);{}</Data><Data Name=\"NewPath\">(vol1);{}</Data>",
                               e.old_path, e.new_path);
        xml += fmt::format("<Data Name=\"ObjectName\">(vol1);{}</Data><Data Name=\"AccessMask\">{}</Data>",
                           e.old_path.empty() ? e.object : e.old_path, e.access_mask);
        xml += "</EventData></Event>\n";
    }
    return xml + "</Events>\n";
}

// Leaves object empty, because ontap_xml writes the old path as ObjectName for a rename.
LogEvent renamed(std::string user, std::string from, std::string to, double at) {
    LogEvent e;
    e.id = "9999";
    e.at = at;
    e.user = std::move(user);
    e.old_path = std::move(from);
    e.new_path = std::move(to);
    return e;
}

// The mask is passed as text and written unchanged, so a caller chooses the spelling, such as "2"
// or "0x2".
LogEvent touched(std::string user, std::string path, const char* id, std::string mask, double at) {
    LogEvent e;
    e.id = id;
    e.at = at;
    e.user = std::move(user);
    e.object = std::move(path);
    e.access_mask = std::move(mask);
    return e;
}

// `count` distinct files renamed by one user, `step` seconds apart from `from`, to `extension` (or
// to another name of the same extension when it is empty).
std::vector<LogEvent> renames(const std::string& user, int count, double from, double step,
                              const std::string& extension = "", const std::string& dir = "/share/q") {
    std::vector<LogEvent> events;
    for (int i = 0; i < count; ++i) {
        // Numbering starts at doc0 in each call, so two calls with the same dir name the same
        // files. Use another dir where the files must be distinct.
        const std::string base = dir + "/doc" + std::to_string(i);
        events.push_back(renamed(user, base + ".docx",
                                 extension.empty() ? base + "_old.docx" : base + ".docx." + extension,
                                 from + i * step));
    }
    return events;
}

// A thousand events of twenty users at ordinary work over `span` seconds: opens, reads, writes,
// saves through a temporary file and deletes of temporary files.
std::vector<LogEvent> ordinary_work(double from, double span) {
    std::vector<LogEvent> events;
    // Each run of 20 events gives every user one event of the same kind. The 50 runs go through
    // the ten kinds five times, so a user gets 5 saves, 5 temporary deletes, 5 writes, 5 opens and
    // 30 reads, far below either default threshold.
    for (int i = 0; i < 1000; ++i) {
        const std::string user = "user" + std::to_string(i % 20);
        const std::string dir = "/home/" + user + "/";
        const double at = from + span * i / 1000;
        switch ((i / 20) % 10) {
            case 0:
                events.push_back(renamed(user, dir + "~wrd" + std::to_string(i) + ".tmp", dir + "plan.docx", at));
                break;
            case 1:
                events.push_back(touched(user, dir + "~wrl" + std::to_string(i) + ".tmp", "4660", "10000", at));
                break;
            case 2:
                events.push_back(touched(user, dir + "notes.txt", "4663", "2", at));
                break;
            case 3:
                events.push_back(touched(user, dir + "notes.txt", "4656", "0x120089", at));
                break;
            default:
                events.push_back(touched(user, dir + "sheet" + std::to_string(i % 7) + ".xlsx", "4663", "1", at));
                break;
        }
    }
    return events;
}

// Puts the log in time order, which matters because the caller takes the last event's time as the
// point reached. The sort is stable, so events with equal times keep the order of their parts.
std::vector<LogEvent> merged(std::vector<std::vector<LogEvent>> parts) {
    std::vector<LogEvent> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    std::stable_sort(all.begin(), all.end(), [](const LogEvent& a, const LogEvent& b) { return a.at < b.at; });
    return all;
}

// Takes the behaviour section alone, as JSON text, and places it where load_settings expects it.
Json config_with(const char* behaviour) {
    Json config = Json::parse(R"({"processing": {"log_level": "WARNING"}, "threat_detection": {}})");
    config["threat_detection"]["behaviour"] = Json::parse(behaviour);
    return config;
}

// The behaviour findings as "rule:user", in the order found.
std::vector<std::string> behaviour_findings(const std::vector<ThreatRecord>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) {
        const std::string& rule = f.detection_rule;
        // Findings of other rules are dropped, so a scenario does not depend on what else the
        // processor reports for the same events.
        if (rule != "mass_file_modification" && rule != "rename_to_new_extension" && rule != "canary_file_modified")
            continue;
        // "?" marks a finding with no user entry at all, "-" an entry that is null.
        out.push_back(rule + ":" + (f.affected_users.empty() ? "?" : f.affected_users.front().value_or("-")));
    }
    return out;
}

// Each element of cycles is the complete file content at that moment, not just the events added
// since the previous one.
struct Scenario {
    const char* name;
    const char* behaviour;
    std::vector<std::vector<LogEvent>> cycles;  // the log as each cycle finds it: it only grows
    std::vector<std::string> expected;
};

const char* const kOn = R"({"enabled": true})";

TEST(BehaviourPipeline, ScenariosThroughTheReader) {
    // The 150 renames last 29.8 seconds. The first cycle sees 70 of them and the second adds 80,
    // so neither reaches 100 by itself: the finding appears only if the counts survive from one
    // read to the next.
    const auto storm = renames("mallory", 150, 0, 0.2);
    // The thresholds come from the defaults: 100 files or 20 renames to a new extension in 60
    // seconds. At 0.65 seconds apart, at most 93 renames fit into one window, so 200 of them stay
    // quiet. The .xq7 renames come two seconds apart from second 5, so the twentieth, at second
    // 43, is still in the window of the first.
    const std::vector<Scenario> scenarios = {
        {"99 distinct files renamed", kOn, {renames("mallory", 99, 0, 0.5)}, {}},
        {"100 distinct files renamed", kOn, {renames("mallory", 100, 0, 0.5)}, {"mass_file_modification:mallory"}},
        {"the same file renamed 200 times",
         kOn,
         {[] {
             std::vector<LogEvent> events;
             for (int i = 0; i < 200; ++i)
                 events.push_back(i % 2 ? renamed("mallory", "/s/b.docx", "/s/a.docx", i * 0.1)
                                        : renamed("mallory", "/s/a.docx", "/s/b.docx", i * 0.1));
             return events;
         }()},
         {}},
        {"200 renames spread over more than two windows", kOn, {renames("mallory", 200, 0, 0.65)}, {}},
        {"one attack split across two cycles",
         kOn,
         {std::vector<LogEvent>(storm.begin(), storm.begin() + 70), storm},
         {"mass_file_modification:mallory"}},
        {"a rename storm by an ignored user",
         R"({"enabled": true, "ignore_users": ["SVC_BACKUP"]})",
         {renames("svc_backup", 300, 0, 0.1, "bak")},
         {}},
        {"19 renames to .xq7 among a thousand ordinary events of twenty users",
         kOn,
         {merged({ordinary_work(0, 50), renames("user7", 19, 5, 2, "xq7", "/home/user7/q")})},
         {}},
        {"20 renames to .xq7 among a thousand ordinary events of twenty users",
         kOn,
         {merged({ordinary_work(0, 50), renames("user7", 20, 5, 2, "xq7", "/home/user7/q")})},
         {"rename_to_new_extension:user7"}},
        {"a canary read",
         R"({"enabled": true, "canary_files": ["*/~$canary.docx"]})",
         {{touched("eve", "/share/hr/~$canary.docx", "4663", "0x1", 1),
           touched("eve", "/share/hr/~$canary.docx", "4656", "0x120089", 2)}},
         {}},
        {"a canary write",
         R"({"enabled": true, "canary_files": ["*/~$canary.docx"]})",
         {{touched("eve", "/share/hr/~$canary.docx", "4663", "0x1", 1),
           touched("eve", "/share/hr/~$canary.docx", "4663", "0x2", 2)}},
         {"canary_file_modified:eve"}},
        {"rules off without the section's enabled",
         R"({"canary_files": ["*"]})",
         {merged({renames("mallory", 300, 0, 0.1, "xq7"), {touched("eve", "/x", "4663", "2", 1)}})},
         {}},
    };
    testing::TempDir dir;
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // One processor serves all cycles of a scenario, since it holds the rules' state, and a
        // new one is built for the next scenario so that no counts leak across.
        auto processor = create_processor(load_settings(config_with(scenario.behaviour)).processor.get(), nullptr);
        const auto file = dir / "audit.xml";
        std::optional<TimestampTz> last;
        std::vector<std::string> found;
        for (const auto& log : scenario.cycles) {
            // The stream is a temporary, destroyed at the end of this statement, so the file is
            // flushed and closed before the processor opens it.
            std::ofstream(file, std::ios::trunc) << ontap_xml(log);
            auto [events, findings] = processor->parse_audit_file(file, "svm1", last);
            // A cycle that yields no events keeps the earlier position; resetting it would make
            // the next cycle read old events again.
            if (!events.empty()) last = events.back().time_created;
            for (auto& f : behaviour_findings(findings)) found.push_back(f);
        }
        EXPECT_EQ(found, scenario.expected);
    }
}

TEST(BehaviourPipeline, FindingCarriesTheColumnsOfAThreatDetection) {
    testing::TempDir dir;
    auto processor = create_processor(load_settings(config_with(R"({"enabled": true, "rename_threshold": 2})")).processor.get(), nullptr);
    // With a threshold of 2, the second rename completes the finding. Both files keep their old
    // name in front of the added extension, as in a.pdf to a.pdf.xq7.
    const auto file = dir.write("audit.xml", ontap_xml({renamed("bob", "/s/a.pdf", "/s/a.pdf.xq7", 0),
                                                        renamed("bob", "/s/b.pdf", "/s/b.pdf.xq7", 1)}));
    auto [events, findings] = processor->parse_audit_file(file, "svm1", std::nullopt);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(findings.size(), 1u);
    const ThreatRecord& f = findings[0];
    EXPECT_EQ(f.threat_type, "ransomware");
    EXPECT_EQ(f.severity, "critical");
    EXPECT_DOUBLE_EQ(f.confidence_score, 0.9);
    EXPECT_EQ(f.detection_rule, "rename_to_new_extension");
    EXPECT_EQ(f.detection_reason, "Files renamed to a new extension: .xq7 (2 files in 60s)");
    // The new names are listed, newest first and without the "(vol1);" prefix that the log
    // carries.
    EXPECT_EQ(f.affected_files, (TextArray{std::string("/s/b.pdf.xq7"), std::string("/s/a.pdf.xq7")}));
    EXPECT_EQ(f.affected_users, TextArray{std::string("bob")});
    EXPECT_EQ(f.source_system, "svm1");
    EXPECT_EQ(f.attack_vector, "file_encryption");
    EXPECT_NE(f.raw_detection_data.find(R"("extension": "xq7")"), std::string::npos) << f.raw_detection_data;
}

TEST(BehaviourPipeline, UnusableSettingsStopTheProcessorBeingBuilt) {
    try {
        // The threshold is a text, not a number. The error may come from loading the settings or
        // from building the processor; either way it must be a ConfigError that names the full
        // path of the setting.
        create_processor(load_settings(config_with(R"({"enabled": true, "mass_threshold": "100"})")).processor.get(), nullptr);
        ADD_FAILURE() << "built";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("threat_detection.behaviour.mass_threshold"), std::string::npos);
    }
}

}  // namespace
}  // namespace veyra
