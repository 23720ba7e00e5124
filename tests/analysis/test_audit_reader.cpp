// The reader's typed events against the output of the reader they replaced, and its streaming read:
// groups, their boundaries, and what happens to groups already handed out.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "support/audit_log.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TempDir;

namespace {

// The golden file and the fixtures it names by key are both looked up under this directory, whose
// root comes from a macro the build must define.
const std::filesystem::path kData = std::filesystem::path(VEYRA_TEST_DATA_DIR) / "audit";

// The configuration reader_golden.json was made with, so that every rule fires somewhere.
const char* const kGoldenConfig = R"({"threat_detection": {
    "file_extension_monitoring": ["locked", "docx", "txt", "bin", "enc", "gz"],
    "suspicious_patterns": ["plan", "x/", "ärger"]}})";

// A value in the golden file's form: ["kind", value...].
Json typed(const Value& value) {
    // The first matching branch picks the tag, and the tag keeps apart values that would print
    // alike, such as an integer 5 as ["int", 5] and a double as ["float", 5.0]. A variant
    // alternative without a branch still compiles and yields ["unexpected"], so it shows up as a
    // mismatch with the golden file. Add a branch here when Value gains a type.
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return Json::array({"null"});
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return Json::array({"int", v});
            else if constexpr (std::is_same_v<T, double>)
                return Json::array({"float", v});
            else if constexpr (std::is_same_v<T, std::string>)
                return Json::array({"text", v});
            else if constexpr (std::is_same_v<T, TimestampTz>)
                return Json::array({"time", v.utc_micros, v.offset_seconds});
            else if constexpr (std::is_same_v<T, TextArray>) {
                Json elements = Json::array();
                // Null elements are kept as JSON null instead of being dropped, so the array's
                // length and positions are compared too: "a" and null give ["texts", ["a", null]].
                for (const auto& e : v) elements.push_back(e ? Json(*e) : Json(nullptr));
                return Json::array({"texts", elements});
            } else if constexpr (std::is_same_v<T, JsonText>)
                return Json::array({"json", v.text});
            else
                return Json::array({"unexpected"});
        },
        value);
}

Json golden_form(const Record& record) {
    Json fields = Json::array();
    for (const auto& [name, value] : record) {
        Json field = typed(value);
        // The name goes in front of the tag, so a field n holding the integer 5 becomes ["n",
        // "int", 5]. Fields go into an array in the record's own iteration order, which makes that
        // order part of the comparison.
        field.insert(field.begin(), name);
        fields.push_back(field);
    }
    return fields;
}

// Records every call, keeping the groups' events and findings.
class RecordingSink final : public AuditGroupSink {
public:
    void on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) override {
        // Group sizes and discards go into one list, so a test can check how they interleave and
        // not just how many there were.
        calls.push_back("group " + std::to_string(events.size()));
        // Both arguments are lvalues, so the vectors are copied; what the reader does with its own
        // afterwards cannot change what a test looks at.
        groups.emplace_back(events, findings);
    }
    // Groups kept so far are not cleared here. After a discard, groups still holds the voided
    // ones, and a test has to pick out those that came later.
    void on_discard() override { calls.emplace_back("discard"); }

    std::vector<std::string> calls;
    std::vector<std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>>> groups;
};

class ReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built anew for each test, with one extension and one pattern, so the tests below do not
    // depend on the wider golden configuration.
    std::unique_ptr<AuditEventProcessor> processor = create_processor(
        load_settings(Json::parse(
            R"({"threat_detection": {"file_extension_monitoring": ["locky"], "suspicious_patterns": ["plan"]}})")).processor.get(),
        nullptr);
};

}  // namespace

TEST(ReaderGolden, TypedEventsAndFindingsEqualTheFormerReadersOnEveryFixture) {
    std::ifstream in(kData / "reader_golden.json");
    const Json golden = Json::parse(in);
    const auto processor = create_processor(load_settings(Json::parse(kGoldenConfig)).processor.get(), nullptr);
    // The loop runs over the entries of the golden file, so a lost entry would simply not be
    // tested. The fixed count has to be changed when a fixture is added or removed.
    ASSERT_EQ(golden.size(), 6u);
    for (const auto& [fixture, expected] : golden.items()) {
        SCOPED_TRACE(fixture);
        const auto [events, findings] = processor->parse_audit_file(kData / fixture, "src", std::nullopt);
        // The sizes must be asserted first, because the loop indexes the expected array by the
        // actual count; the same holds for the findings below.
        ASSERT_EQ(events.size(), expected["events"].size());
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(golden_form(events[i].to_record()), expected["events"][i]) << "event " << i;
        ASSERT_EQ(findings.size(), expected["findings"].size());
        for (std::size_t i = 0; i < findings.size(); ++i)
            EXPECT_EQ(golden_form(findings[i].to_record()), expected["findings"][i]) << "finding " << i;
    }
}

TEST_F(ReaderTest, GroupsAreBoundedAndTogetherAreTheCollectingRead) {
    struct Case {
        int events;
        std::size_t batch_size;
        std::vector<std::string> calls;
    };
    // The cases sit on the edges of the bound. No events means no call at all, an exact 500 has no
    // empty group after it, 501 leaves a group of 1, and 7 in threes gives 3, 3 and 1.
    const Case cases[] = {
        {0, 500, {}},
        {1, 500, {"group 1"}},
        {500, 500, {"group 500"}},
        {501, 500, {"group 500", "group 1"}},
        {7, 3, {"group 3", "group 3", "group 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.events << " events in groups of " << c.batch_size);
        const auto path = dir.write("audit.xml", veyra::testing::audit_log_xml(c.events));
        RecordingSink sink;
        // Declared inside the loop so that each case sees its own messages. The summary line is
        // checked before the second read of the same file below, which could log as well.
        LogCapture capture;
        const AuditFileSummary summary = processor->read_audit_file(path, "src", std::nullopt, sink, c.batch_size);
        EXPECT_TRUE(summary.read);
        EXPECT_EQ(summary.new_count, c.events);
        EXPECT_EQ(sink.calls, c.calls);
        EXPECT_EQ(capture.messages("PS").back(), "📄 audit.xml: " + std::to_string(c.events) + " new | 0 skipped");

        const auto [all_events, all_findings] = processor->parse_audit_file(path, "src", std::nullopt);
        std::vector<AuditEvent> joined_events;
        std::vector<ThreatRecord> joined_findings;
        for (const auto& [events, findings] : sink.groups) {
            // A group's findings are those of its own events.
            for (const auto& finding : findings) {
                // A finding is matched to its event by the first affected file. The elements there
                // are optional strings, so the event's path is wrapped in one for the comparison.
                const auto names_event = [&](const AuditEvent& e) {
                    return finding.affected_files.front() == std::optional<std::string>(e.file_path());
                };
                EXPECT_TRUE(std::any_of(events.begin(), events.end(), names_event)) << finding.detection_reason;
            }
            // Appending in the order of the calls makes the final comparison cover order as well
            // as content: no event or finding may be lost, repeated or moved at a group boundary.
            joined_events.insert(joined_events.end(), events.begin(), events.end());
            joined_findings.insert(joined_findings.end(), findings.begin(), findings.end());
        }
        EXPECT_EQ(joined_events, all_events);
        EXPECT_EQ(joined_findings, all_findings);
    }
}

TEST_F(ReaderTest, OldEventsAreCountedAsSkippedAndNeverHandedOut) {
    const auto path = dir.write("audit.xml", veyra::testing::audit_log_xml(10));
    RecordingSink sink;
    // The second member is the offset, here 0. The cutoff splits the ten events into four that are
    // skipped and six that are new, and the six arrive as groups of 4 and 2.
    const TimestampTz after_fourth{micros_from_civil(CivilTime{2024, 5, 1, 10, 0, 3, 1000 * 3}), 0};
    const AuditFileSummary summary = processor->read_audit_file(path, "src", after_fourth, sink, 4);
    EXPECT_EQ(summary.skipped_count, 4);
    EXPECT_EQ(summary.new_count, 6);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"group 4", "group 2"}));
    // Events are numbered from 0, so h4 is the fifth: the skipped ones are h0 to h3.
    EXPECT_EQ(sink.groups[0].first[0].handle_id(), "h4");
}

TEST_F(ReaderTest, EventsWhoseTimeCannotBeReadAreCountedAsMalformed) {
    using veyra::testing::numbered_event_xml;
    std::string bad_time = numbered_event_xml(3);
    const std::size_t stamp = bad_time.find("2024-05-01T");
    // The 27 characters are the whole stamp, the length of a form like
    // 2024-05-01T10:00:00.000000Z. If the helper's stamp changes length, this number must follow,
    // or part of the old stamp stays behind or the markup after it is cut.
    bad_time.replace(stamp, 27, "yesterday, around noon");
    std::string no_time = numbered_event_xml(4);
    const std::size_t open = no_time.find("<TimeCreated");
    // erase takes a count, not an end position. With the tag opening at 40 and its "/>" at 80, 80
    // + 2 - 40 removes 42 characters, the closing "/>" included.
    no_time.erase(open, no_time.find("/>", open) + 2 - open);
    const auto path = dir.write("audit.xml", veyra::testing::audit_log_xml({numbered_event_xml(0), bad_time,
                                                                            numbered_event_xml(1), no_time,
                                                                            numbered_event_xml(2)}));
    RecordingSink sink;
    // Both altered events are still well-formed XML and stand between good ones, so the reader has
    // to go on after each. They count as malformed, not skipped, since skipped stands for events
    // that are too old.
    const AuditFileSummary summary = processor->read_audit_file(path, "src", std::nullopt, sink, 10);
    EXPECT_TRUE(summary.read);
    EXPECT_EQ(summary.new_count, 3);
    EXPECT_EQ(summary.malformed_count, 2);
    EXPECT_EQ(summary.skipped_count, 0);
}

TEST_F(ReaderTest, AFormThatOutranksTheGroupsHandedOutVoidsThem) {
    using veyra::testing::numbered_event_xml;
    const std::string windows_event =
        R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>4660</EventID>)"
        R"(<TimeCreated SystemTime="2024-05-01T12:00:00Z"/></System></Event>)";
    const auto path = dir.write(
        "audit.xml", veyra::testing::audit_log_xml({numbered_event_xml(0), numbered_event_xml(1), numbered_event_xml(2),
                                                    windows_event, numbered_event_xml(3)}));
    RecordingSink sink;
    LogCapture capture;
    const AuditFileSummary summary = processor->read_audit_file(path, "src", std::nullopt, sink, 2);
    // The first two events fill a group and are handed out, while the third is still waiting when
    // the outranking event arrives. The discard voids the first group, the waiting event is never
    // delivered, and the numbered event after it is left out too. A sink that stores groups must
    // be ready to undo them on a discard.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"group 2", "discard", "group 1"}));
    // The sink still holds the voided group at the front, so the valid one is taken from the back.
    EXPECT_EQ(sink.groups.back().first.at(0).event_id, 4660);
    EXPECT_EQ(summary.new_count, 1);
    EXPECT_EQ(capture.messages("PS").back(), "📄 audit.xml: 1 new | 0 skipped");
    // The collecting form gives the same outcome as before streaming: the outranking form alone.
    const auto events = processor->parse_audit_file(path, "src", std::nullopt).first;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_id, 4660);
}

TEST_F(ReaderTest, ABadLastEventCostsThatEventAloneAndIsMetAgainNextRead) {
    std::string xml = veyra::testing::audit_log_xml(3);
    // Cuts off the root's end tag so that the broken element can be put in as the last child. This
    // relies on the helper ending its text with exactly these ten characters.
    xml.resize(xml.size() - std::string("</Events>\n").size());
    const std::string kept = xml;
    const auto path = dir.write("audit.xml", xml + "<Event><broken></Events>\n");
    RecordingSink sink;
    LogCapture capture;
    const AuditFileSummary summary = processor->read_audit_file(path, "src", AuditReadRequest{}, sink, 1);
    EXPECT_TRUE(summary.read);
    // With groups of one, the three good events are handed out singly, and the broken one after
    // them neither takes them back nor fails the read.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"group 1", "group 1", "group 1"}));
    EXPECT_EQ(summary.malformed_count, 0);  // nothing follows it: it may still be being written
    // The expected offset is one byte before the end of kept, so it lies ahead of the broken
    // element and not behind it.
    ASSERT_TRUE(summary.position);
    // The next read starts at the bad event, so the events after it, once written, are read.
    EXPECT_EQ(summary.position->offset, kept.size() - 1);
    EXPECT_EQ(capture.messages("PS"), (std::vector<std::string>{"📄 audit.xml: 3 new | 0 skipped"}));
}

TEST_F(ReaderTest, ReadsResumeAtTheNextEventPastEachBadOne) {
    const auto good = [](int id) {
        return "<Event><System><EventID>" + std::to_string(id) +
               "</EventID><TimeCreated SystemTime=\"2024-05-01T10:00:00Z\"/></System></Event>\n";
    };
    struct Case {
        const char* name;
        std::string bad;
        // A fragment to look for in the warning, not the whole text, so the rest of the parser's
        // wording may vary.
        std::string message;
    };
    const Case cases[] = {
        {"mismatched end tag", "<Event><System></Event>\n", "Opening and ending tag mismatch"},
        {"invalid UTF-8", "<Event><System><EventName>\xff</EventName></System></Event>\n", "UTF-8"},
        {"raw control character", "<Event><System><EventName>a\x02</EventName></System></Event>\n", "PCDATA"},
        {"unbound prefix", "<Event><x:System/></Event>\n", "Namespace prefix x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "<Events>\n" + good(1);
        // Each bad event is followed by a good one, so unlike a bad last event it is counted:
        // three new and two malformed.
        const auto path = dir.write("audit.xml", head + c.bad + good(2) + c.bad + good(3) + "</Events>\n");
        LogCapture capture;
        RecordingSink sink;
        const AuditFileSummary summary = processor->read_audit_file(path, "src", AuditReadRequest{}, sink);
        EXPECT_EQ(summary.new_count, 3);
        EXPECT_EQ(summary.malformed_count, 2);
        const auto warnings = capture.messages("PS");
        // Two bad events do not give two warnings. The first message names the first bad event and
        // its byte, and ends with the number of others.
        ASSERT_EQ(warnings.size(), 2u);
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text. The byte is head.size() because the bad event directly follows
        // head.
        EXPECT_EQ(warnings[0].rfind("⚠️ audit.xml: skipped a malformed event at byte " + std::to_string(head.size()) +
                                        ": ",
                                    0),
                  0u)
            << warnings[0];
        EXPECT_NE(warnings[0].find(c.message), std::string::npos) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with(" (1 more malformed events skipped)")) << warnings[0];

        // From the position after the first good event, only what follows it is read.
        AuditReadRequest tail;
        // The position of the finished read is reused and only its offset and prolog length are
        // set back, so its other members still describe this same file.
        tail.resume = summary.position;
        tail.resume->offset = head.size();
        // Eight bytes: the root's start tag without the newline after it.
        tail.resume->prolog_length = std::string("<Events>").size();
        RecordingSink rest;
        EXPECT_EQ(processor->read_audit_file(path, "src", tail, rest).new_count, 2);
    }
}

TEST_F(ReaderTest, ASinkErrorStopsTheReadAndReachesTheCallerUnchanged) {
    class FailingSink final : public AuditGroupSink {
    public:
        void on_group(std::vector<AuditEvent>&, std::vector<ThreatRecord>&) override {
            // Counted before the throw, so that the failing call itself is included and a second
            // call would show as 2.
            ++groups;
            throw std::runtime_error("store went away");
        }
        void on_discard() override { ++discards; }
        int groups = 0;
        int discards = 0;
    } sink;
    const auto path = dir.write("audit.xml", veyra::testing::audit_log_xml(10));
    LogCapture capture;
    try {
        processor->read_audit_file(path, "src", std::nullopt, sink, 2);
        FAIL() << "the sink's error was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "store went away");
    }
    // Ten events in twos would make five groups, but the read ends at the first failure. No
    // discard follows, so a caller must not wait for one before undoing its own work, and no
    // summary line is logged for the unfinished read.
    EXPECT_EQ(sink.groups, 1);
    EXPECT_EQ(sink.discards, 0);
    EXPECT_TRUE(capture.messages("PS").empty()) << capture.all_text();
}

TEST_F(ReaderTest, StoredJsonEscapesEveryControlCharacterDelIncluded) {
    // A raw DEL is a legal character in XML 1.0, so the event parses, and it is placed in both a
    // field name and a value to cover keys as well.
    const std::string del = "\x7f";
    const auto path = dir.write("audit.xml",
                                "<Events><Event><System><EventID>1</EventID><TimeCreated SystemTime=\"2024-05-01\"/>"
                                "</System><EventData><Data Name=\"A" +
                                    del + "\">x" + del + "&#9;y</Data></EventData></Event></Events>");
    const auto events = processor->parse_audit_file(path, "src", std::nullopt).first;
    ASSERT_EQ(events.size(), 1u);
    const std::string raw(events[0].raw_event_data().value_or(""));
    // The raw literal looks for a backslash followed by u007f, not for the DEL byte itself. JSON
    // requires escapes only below 0x20, so a serializer may leave DEL as it is; stored data must
    // not. The reference &#9; arrives as a tab and is stored as \t.
    EXPECT_NE(raw.find(R"("parsed_fields": {"A\u007f": "x\u007f\ty"})"), std::string::npos) << raw;
}
