/*
 * Runs parse_audit_file over small XML documents and checks the events, findings and log lines
 * that come out. Many tests write their document through the fixture, which parses it and turns
 * the typed results into records, so that a field can be looked up by column name; others read
 * prepared files or build a processor with their own settings. Log checks need their LogCapture to
 * exist before the parse starts. Expected texts are exact, so a change to ids, column order, raw
 * JSON or log wording shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "support/analysis_test_peer.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TempDir;

namespace {

const std::filesystem::path kData = std::filesystem::path(VEYRA_TEST_DATA_DIR) / "audit";

std::int64_t utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return micros_from_civil(CivilTime{y, mo, d, h, mi, s, us});
}

// Offset zero on purpose: a test that cares about the zone builds its TimestampTz itself or checks
// offset_seconds separately.
TimestampTz at(std::int64_t utc_micros) { return TimestampTz{utc_micros, 0}; }

// The typed events and findings as records keyed by column, so each field can be checked by name.
template <typename T>
std::vector<Record> as_records(const std::vector<T>& typed) {
    std::vector<Record> out;
    for (const auto& item : typed) out.push_back(item.to_record());
    return out;
}

// Converts a whole parse result, events first and findings second. Both lists keep their order, so
// an index means the same before and after.
std::pair<std::vector<Record>, std::vector<Record>> as_records(
    const std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>>& read) {
    return {as_records(read.first), as_records(read.second)};
}

// Gives a marker with the key when the field holds no string, so a comparison fails with a
// readable message instead of a null dereference. For the same reason a field expected to be null
// has to be checked with is_null.
std::string text(const Record& r, std::string_view key) {
    const auto* value = r.get_if<std::string>(key);
    return value ? *value : "<not text: " + std::string(key) + ">";
}

// The raw data is held as JsonText, not as a string, so text() would give its marker for this
// column.
std::string raw_text(const Record& r) {
    const auto* value = r.get_if<JsonText>("raw_event_data");
    return value ? value->text : "<no raw_event_data>";
}

// Turns the number back into text so that ids can be compared with plain string lists. It shows
// the converted number: an EventID written 0042 would appear as 42.
std::string id_text(const Record& r) {
    const auto* value = r.get_if<std::int64_t>("event_id");
    return value ? std::to_string(*value) : "<no event_id>";
}

// One entry for each record, in order, with the marker from text() where there is no string.
// Comparing the result with a list therefore checks count, order and content at once.
std::vector<std::string> column(const std::vector<Record>& records, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(text(r, key));
    return out;
}

// A plain-namespace event: id, time text, optional extra System children and EventData children.
std::string event_xml(std::string_view ns_attribute, std::string_view id, std::string_view time, std::string_view data = {}) {
    // The namespace attribute is pasted straight after "<Event", so it must bring its own leading
    // space. As a default namespace it also covers System, EventData and their children. The data
    // goes in unescaped and has to be well-formed XML already.
    return fmt::format(R"(<Event{}><System><EventID>{}</EventID><TimeCreated SystemTime="{}"/></System>)"
                       R"(<EventData>{}</EventData></Event>)",
                       ns_attribute, id, time, data);
}

// Fixture with a temporary directory and a processor built from an empty settings object, without
// an alerter. Tests that need other settings replace the processor; GoogleTest makes a new fixture
// for each test, so the replacement does not reach the next one.
class ProcessorTest : public ::testing::Test {
protected:
    // Writes the document to the same audit.xml on each call and reads it as source "src". That is
    // why expected ids begin with "src_" and summary lines name audit.xml.
    std::pair<std::vector<Record>, std::vector<Record>> parse(std::string_view xml,
                                                              std::optional<TimestampTz> last = std::nullopt) {
        const auto path = dir.write("audit.xml", xml);
        return as_records(processor->parse_audit_file(path, "src", last));
    }
    // For tests that look at the events alone; the findings of the same parse are dropped.
    std::vector<Record> events(std::string_view xml, std::optional<TimestampTz> last = std::nullopt) {
        return parse(xml, last).first;
    }

    TempDir dir;
    std::unique_ptr<AuditEventProcessor> processor = create_processor(load_settings(Json::object()).processor.get(), nullptr);
};

}  // namespace

TEST_F(ProcessorTest, OntapEventYieldsEveryColumnInOrder) {
    const auto [list, threats] = as_records(processor->parse_audit_file(kData / "ontap_namespace.xml", "svm1", std::nullopt));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(threats.empty());
    const Record& e = list[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : e) keys.push_back(key);
    // Every column but ransomware_pattern, which only classification adds.
    EXPECT_EQ(keys, std::vector<std::string>(kAuditEventColumns.begin(), kAuditEventColumns.end() - 1));

    // The id joins source, event id, time text and handle with underscores. It uses the time as
    // the file writes it, so all nine fractional digits stay here although time_created holds six.
    EXPECT_EQ(text(e, "unique_id"), "svm1_4663_2024-05-01T10:00:00.123456789Z_00000000000444;00;00000040;0a3b2c1d");
    // 10:00:00.123456789 is cut to 123456 microseconds, not rounded to 123457.
    EXPECT_EQ(e.get("time_created"), Value(at(utc(2024, 5, 1, 10, 0, 0, 123456))));
    EXPECT_EQ(e.get("event_id"), Value(std::int64_t{4663}));
    EXPECT_EQ(text(e, "event_name"), "Get Object Attributes");
    EXPECT_EQ(text(e, "source_system"), "svm1");
    EXPECT_EQ(text(e, "source_type"), "CIFS");
    EXPECT_EQ(text(e, "result"), "CLEAN");
    EXPECT_EQ(text(e, "computer_name"), "svm1/cluster1");
    EXPECT_EQ(text(e, "computer_uuid"), "7c3e2c9e-1d2f-11ee-9f0a-00a098b1c2d3");
    EXPECT_EQ(text(e, "channel"), "Security");
    EXPECT_EQ(text(e, "provider_name"), "NetApp-Security-Auditing");
    EXPECT_EQ(text(e, "provider_guid"), "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}");
    EXPECT_EQ(text(e, "event_version"), "101.3");
    EXPECT_EQ(text(e, "event_level"), "0");
    EXPECT_EQ(text(e, "username"), "José");
    EXPECT_EQ(text(e, "user_sid"), "S-1-5-21-1-2-3-1104");
    EXPECT_EQ(text(e, "domain_name"), "CORP");
    EXPECT_EQ(text(e, "user_ip"), "10.1.2.3");
    // The column holds a number while the raw JSON below keeps the text "49152"; the same goes for
    // event_id and file_size.
    EXPECT_EQ(e.get("user_port"), Value(std::int64_t{49152}));
    EXPECT_EQ(text(e, "object_type"), "File");
    // Three views of one name: the object name stays as logged, the path loses its volume prefix,
    // and the extension is lower-cased from DOCX.
    EXPECT_EQ(text(e, "object_name"), "(vol1);/projects/Plan Ü 📁.DOCX");
    EXPECT_EQ(text(e, "file_path"), "/projects/Plan Ü 📁.DOCX");
    EXPECT_EQ(text(e, "file_extension"), "docx");
    EXPECT_EQ(text(e, "action_type"), "file_access");
    EXPECT_EQ(text(e, "access_mask"), "1");
    EXPECT_EQ(text(e, "desired_access"), "Read Data; List Directory");
    EXPECT_TRUE(is_null(e.get("old_path")));
    EXPECT_TRUE(is_null(e.get("new_path")));
    EXPECT_EQ(e.get("file_size"), Value(std::int64_t{2048}));
    EXPECT_EQ(text(e, "security_descriptor"), "O:BAG:BA");
    EXPECT_EQ(text(e, "handle_id"), "00000000000444;00;00000040;0a3b2c1d");
    EXPECT_EQ(raw_text(e),
              R"({"event_id": "4663", "event_name": "Get Object Attributes", "source_type": "CIFS", )"
              R"("computer_name": "svm1/cluster1", "computer_uuid": "7c3e2c9e-1d2f-11ee-9f0a-00a098b1c2d3", )"
              R"("channel": "Security", "provider_name": "NetApp-Security-Auditing", )"
              R"("provider_guid": "{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}", "version": "101.3", "level": "0", )"
              R"("parsed_fields": {"SubjectIP": "10.1.2.3", "SubjectUserSid": "S-1-5-21-1-2-3-1104", )"
              R"("SubjectUserIsLocal": "false", "SubjectDomainName": "CORP", "SubjectUserName": "Jos\u00e9", )"
              R"("ObjectServer": "Security", "ObjectType": "File", "HandleID": "00000000000444;00;00000040;0a3b2c1d", )"
              R"("ObjectName": "(vol1);/projects/Plan \u00dc \ud83d\udcc1.DOCX", "AccessList": "%%4416 & \"q\"", )"
              R"("AccessMask": "1", "DesiredAccess": "Read Data; List Directory", "SubjectPort": "49152", )"
              R"("FileSize": "2048", "SecurityDescriptor": "O:BAG:BA"}})");

    // The same instant written with fewer digits is another event.
    const Record& rename = list[1];
    EXPECT_EQ(rename.get("time_created"), e.get("time_created"));
    EXPECT_EQ(text(rename, "unique_id"), "svm1_9999_2024-05-01T10:00:00.123456Z_h2");
    // For a rename the object is the new name, so path and extension describe the file as it is
    // afterwards: a.txt became a.txt.locked and the extension is "locked", not "txt".
    EXPECT_EQ(text(rename, "object_name"), "(v);/d/a.txt.locked");
    EXPECT_EQ(text(rename, "file_path"), "/d/a.txt.locked");
    EXPECT_EQ(text(rename, "file_extension"), "locked");
    EXPECT_EQ(text(rename, "old_path"), "(v);/d/a.txt");
    EXPECT_EQ(text(rename, "new_path"), "(v);/d/a.txt.locked");
    EXPECT_EQ(text(rename, "action_type"), "file_rename");
    EXPECT_TRUE(is_null(rename.get("user_ip")));    // leading zero
    EXPECT_TRUE(is_null(rename.get("user_port")));  // "445a"
    EXPECT_TRUE(is_null(rename.get("computer_uuid")));
}

TEST_F(ProcessorTest, EachNamespaceForm) {
    struct Case {
        const char* file;
        std::vector<std::string> unique_ids;
    };
    // The id keeps the time with its written offset, here +02:00, and ends in a bare underscore
    // when the event has no handle.
    const Case cases[] = {
        {"windows_namespace.xml", {"src_4660_2024-05-01T10:00:01.5+02:00_0x1f4"}},
        {"abbreviated.xml", {"src_4656_2024-05-01T10:00:02Z_7", "src_4656_2024-05-01T10:00:03Z_"}},
        {"prefixed_namespace.xml", {"src_4660_2024-05-01T10:00:04Z_9"}},
        {"netapp_field_namespace.xml", {"src_4663_2024-05-01T10:00:05Z_"}},
    };
    for (const auto& c : cases) {
        const auto list = as_records(processor->parse_audit_file(kData / c.file, "src", std::nullopt).first);
        // Comparing the whole id list also proves that no event is read twice or missed in that
        // form.
        EXPECT_EQ(column(list, "unique_id"), c.unique_ids) << c.file;
    }

    const auto windows = as_records(processor->parse_audit_file(kData / "windows_namespace.xml", "src", std::nullopt).first);
    ASSERT_EQ(windows.size(), 1u);
    // The event data of a Windows export is read in its own namespace too.
    EXPECT_EQ(text(windows[0], "username"), "alice");
    // A link-local address with its zone name is a valid value and is kept whole, zone included.
    EXPECT_EQ(text(windows[0], "user_ip"), "fe80::1%eth0");
    EXPECT_EQ(text(windows[0], "file_extension"), "xlsx");
    EXPECT_EQ(text(windows[0], "source_type"), "UNKNOWN");
    EXPECT_TRUE(is_null(windows[0].get("event_name")));
    EXPECT_EQ(text(windows[0], "provider_name"), "Microsoft-Windows-Security-Auditing");
    // 10:00:01.5 at +02:00 is 08:00:01.5 UTC.
    EXPECT_EQ(windows[0].get("time_created"), Value(at(utc(2024, 5, 1, 8, 0, 1, 500000))));
    // The comparison above holds with offset 0 on the expected side, so equality looks at the
    // instant alone. The kept offset of 7200 seconds needs a check of its own.
    const auto* windows_time = windows[0].get_if<TimestampTz>("time_created");
    ASSERT_TRUE(windows_time);
    EXPECT_EQ(windows_time->offset_seconds, 7200);

    const auto abbreviated = as_records(processor->parse_audit_file(kData / "abbreviated.xml", "src", std::nullopt).first);
    ASSERT_EQ(abbreviated.size(), 2u);
    EXPECT_EQ(text(abbreviated[0], "result"), "Audit Failure");
    EXPECT_TRUE(is_null(abbreviated[1].get("result")));  // an empty r is no "CLEAN"
    EXPECT_TRUE(is_null(abbreviated[1].get("object_name")));
    EXPECT_TRUE(is_null(abbreviated[1].get("handle_id")));

    const auto prefixed = as_records(processor->parse_audit_file(kData / "prefixed_namespace.xml", "src", std::nullopt).first);
    ASSERT_EQ(prefixed.size(), 1u);
    EXPECT_EQ(text(prefixed[0], "source_type"), "NFS");
    EXPECT_EQ(text(prefixed[0], "file_path"), "/x/y.bin");

    const auto field = as_records(processor->parse_audit_file(kData / "netapp_field_namespace.xml", "src", std::nullopt).first);
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(text(field[0], "computer_uuid"), "u-1");
    EXPECT_EQ(text(field[0], "username"), "carol");
}

TEST_F(ProcessorTest, NamespacePrecedenceHoldsForTheWholeDocument) {
    const std::string win = R"( xmlns="http://schemas.microsoft.com/win/2004/08/events/event")";
    const std::string ontap = R"( xmlns="http://www.netapp.com/schemas/ONTAP/2007/AuditLog")";
    const std::string field = R"( xmlns="http://schemas.netapp.com/events/event")";
    const std::string other = R"( xmlns="urn:other")";
    // The events of these documents share one time and have no data, so the ids alone tell which
    // of them were read.
    auto ev = [](const std::string& ns, const char* id) { return event_xml(ns, id, "2024-05-01T10:00:00Z"); };
    struct Case {
        std::string xml;
        std::vector<std::string> ids;
    };
    // One form wins for the whole document, and events in any other form are not read at all. The
    // order is Windows, ONTAP, no namespace, then the field namespace; urn:other is not read even
    // when it stands alone. In the fourth row event 1 comes first in the file, yet only the
    // Windows event 2 is returned.
    const Case cases[] = {
        {"<Events>" + ev("", "1") + ev(win, "2") + ev("", "3") + "</Events>", {"2"}},
        {"<Events>" + ev(win, "1") + ev("", "2") + "</Events>", {"1"}},
        {"<Events>" + ev("", "1") + ev(ontap, "2") + ev(ontap, "3") + "</Events>", {"2", "3"}},
        {"<Events>" + ev(ontap, "1") + ev(win, "2") + "</Events>", {"2"}},
        {"<Events>" + ev(field, "1") + ev("", "2") + "</Events>", {"2"}},
        {"<Events>" + ev(field, "1") + ev(other, "2") + "</Events>", {"1"}},
        {"<Events>" + ev(other, "1") + "</Events>", {}},
        // A losing form's events nested in a winning one still count once, in document order.
        {"<Events><Event><System><EventID>1</EventID><TimeCreated SystemTime=\"2024-05-01T10:00:00Z\"/></System>" +
             ev(win, "2") + "</Event>" + ev(win, "3") + "</Events>",
         {"2", "3"}},
        {"<Events><g>" + ev("", "1") + "<h>" + ev("", "2") + "</h></g></Events>", {"1", "2"}},
        // The root element is never an event, but events below it are.
        {ev("", "1"), {}},
        {"<Event><System><EventID>1</EventID><TimeCreated SystemTime=\"2024-05-01T10:00:00Z\"/></System>" + ev("", "2") +
             "</Event>",
         {"2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        // The ids are gathered in the order returned, so a nested event that came out after its
        // later sibling would fail the comparison.
        for (const auto& e : events(c.xml)) ids.push_back(id_text(e));
        EXPECT_EQ(ids, c.ids) << c.xml;
    }
}

TEST_F(ProcessorTest, TimeFilterIsStrictlyLater) {
    // Event 3 is written as 12:00 at +02:00, which is the same instant as event 2: 10:00:00.000001
    // UTC. The filter must treat both alike.
    const std::string xml = "<Events>" + event_xml("", "1", "2024-05-01T10:00:00Z") +
                            event_xml("", "2", "2024-05-01T10:00:00.000001Z") +
                            event_xml("", "3", "2024-05-01T12:00:00.000001+02:00") + "</Events>";
    const auto base = utc(2024, 5, 1, 10, 0, 0);
    struct Case {
        std::optional<TimestampTz> last;
        std::vector<std::string> kept;
        const char* summary;
    };
    // The first event lies exactly on base. With base - 1 all three are later; with base the first
    // is equal and skipped, leaving 2 new and 1 skipped; with base + 1 the other two are equal as
    // well, so nothing is kept.
    const Case cases[] = {
        {std::nullopt, {"src_1_2024-05-01T10:00:00Z_", "src_2_2024-05-01T10:00:00.000001Z_",
                        "src_3_2024-05-01T12:00:00.000001+02:00_"}, "📄 audit.xml: 3 new | 0 skipped"},
        {at(base - 1), {"src_1_2024-05-01T10:00:00Z_", "src_2_2024-05-01T10:00:00.000001Z_",
                        "src_3_2024-05-01T12:00:00.000001+02:00_"}, "📄 audit.xml: 3 new | 0 skipped"},
        {at(base), {"src_2_2024-05-01T10:00:00.000001Z_", "src_3_2024-05-01T12:00:00.000001+02:00_"},
         "📄 audit.xml: 2 new | 1 skipped"},
        // A zone other than UTC names the same instant.
        {TimestampTz{base + 1, -3600}, {}, "📄 audit.xml: 0 new | 3 skipped"},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so that the last "PS" message is the summary of this row's
        // parse.
        LogCapture capture;
        EXPECT_EQ(column(events(xml, c.last), "unique_id"), c.kept);
        EXPECT_EQ(capture.messages("PS").back(), c.summary);
    }
}

TEST_F(ProcessorTest, RenameAndSystemFieldRules) {
    // Reads one event made of the given System children and event data; the time is fixed and
    // always present. If the event is dropped, an empty record comes back, so the checks that
    // follow do not index into an empty list.
    auto one = [&](std::string_view system_extra, std::string_view data) {
        const std::string xml = fmt::format(
            R"(<Events><Event><System>{}<TimeCreated SystemTime="2024-05-01T10:00:00Z"/></System>)"
            R"(<EventData>{}</EventData></Event></Events>)",
            system_extra, data);
        auto list = events(xml);
        return list.empty() ? Record() : list[0];
    };
    // A rename without NewPath: object from ObjectName, but no extension.
    Record e = one("<EventID>9999</EventID><EventName>Rename Object</EventName>",
                   R"(<Data Name="ObjectName">(v);/d/a.txt</Data><Data Name="OldObjectName">(v);/d/0.txt</Data>)");
    EXPECT_EQ(text(e, "object_name"), "(v);/d/a.txt");
    // The extension of a rename is taken from the new path only. ObjectName ends in .txt here, but
    // it does not stand in for the missing value.
    EXPECT_TRUE(is_null(e.get("file_extension")));
    EXPECT_EQ(text(e, "old_path"), "(v);/d/0.txt");

    // 9999 with another name reads like any event, yet its action stays a rename.
    e = one("<EventID>9999</EventID><EventName>Other</EventName>",
            R"(<Data Name="ObjectName">(v);/d/a.txt</Data><Data Name="NewObjectName">(v);/d/b.zip</Data>)");
    EXPECT_EQ(text(e, "object_name"), "(v);/d/a.txt");
    // Without the event name "Rename Object" the extension follows ObjectName (txt), while
    // new_path still records b.zip.
    EXPECT_EQ(text(e, "file_extension"), "txt");
    EXPECT_EQ(text(e, "new_path"), "(v);/d/b.zip");
    EXPECT_EQ(text(e, "action_type"), "file_rename");

    // No EventID: "None" in the id and the action; an unmapped id gives event_{id}.
    e = one("", R"(<Data Name="HandleID">5</Data>)");
    EXPECT_EQ(text(e, "unique_id"), "src_None_2024-05-01T10:00:00Z_5");
    EXPECT_EQ(text(e, "action_type"), "event_None");
    EXPECT_TRUE(is_null(e.get("event_id")));
    e = one("<EventID>0042</EventID>", "");
    // The action uses the EventID text as written and the column uses the number, so 0042 gives
    // event_0042 beside 42.
    EXPECT_EQ(text(e, "action_type"), "event_0042");
    EXPECT_EQ(e.get("event_id"), Value(std::int64_t{42}));
    e = one("<EventID> 4663</EventID>", "");
    // A leading blank leaves the column null, although parse_decimal_integer would trim it; the
    // event id follows a stricter rule. The text " 4663" also misses the action mapping, so the
    // action falls back to event_ plus that text.
    EXPECT_TRUE(is_null(e.get("event_id")));
    EXPECT_EQ(text(e, "action_type"), "event_ 4663");
    e = one("<EventID>99999999999999999999999</EventID>", "");
    // Too large for 64 bits: the column is null and the event is still kept.
    EXPECT_TRUE(is_null(e.get("event_id")));

    // Empty Source element: null, not "UNKNOWN"; a direct child without namespace wins.
    e = one(R"(<Source/><Provider Name="" /><Computer>c<!-- x -->d<i/>tail</Computer>)", "");
    EXPECT_TRUE(is_null(e.get("source_type")));
    // An attribute that is present but empty stays an empty string, while the absent Guid is null.
    EXPECT_EQ(text(e, "provider_name"), "");
    EXPECT_TRUE(is_null(e.get("provider_guid")));
    // The element's text runs up to its first child element. The comment between "c" and "d" does
    // not interrupt it, and "tail" after <i/> is left out.
    EXPECT_EQ(text(e, "computer_name"), "cd");

    // An ampersand in an attribute value is the character itself, however the file escapes it.
    e = one(R"(<Provider Name="A &amp; B" Guid="x&#38;y&amp;#38;"/>)", R"(<Data Name="R&amp;D">1</Data>)");
    EXPECT_EQ(text(e, "provider_name"), "A & B");
    // Character references are decoded exactly once. "&#38;" becomes "&", but "&amp;#38;" becomes
    // the five characters "&#38;" and must not be decoded again.
    EXPECT_EQ(text(e, "provider_guid"), "x&y&#38;");
    // The decoded name is the JSON key, and JSON needs no escape for an ampersand.
    EXPECT_NE(raw_text(e).find(R"("parsed_fields": {"R&D": "1"})"), std::string::npos) << raw_text(e);
}

TEST_F(ProcessorTest, EventDataRules) {
    // Covers a repeated name, an empty name, an empty value and a missing Name attribute in one
    // event, so that their effects on the columns and on the raw JSON can be compared.
    const std::string xml = R"(<Events><Event><System><EventID>4663</EventID><TimeCreated SystemTime="2024-05-01T10:00:00Z"/></System>
        <EventData>
          <Data Name="ObjectName">(v);/first.txt</Data>
          <Data Name="">ignored</Data>
          <Data Name="SubjectUserName"></Data>
          <Data>no name</Data>
          <Data Name="HandleID">1</Data>
          <Data Name="ObjectName">(v);/second.txt</Data>
        </EventData></Event></Events>)";
    const auto list = events(xml);
    ASSERT_EQ(list.size(), 1u);
    // The later value replaces the earlier one, but the name keeps its first place: in the JSON
    // below ObjectName still stands before HandleID.
    EXPECT_EQ(text(list[0], "object_name"), "(v);/second.txt");
    // An empty value counts as absent. The column is null and the name does not appear in
    // parsed_fields either.
    EXPECT_TRUE(is_null(list[0].get("username")));
    // Absent System fields are written as null instead of being left out, so the set of keys stays
    // the same for each event. The source type alone has a fallback text.
    EXPECT_EQ(raw_text(list[0]),
              R"({"event_id": "4663", "event_name": null, "source_type": "UNKNOWN", "computer_name": null, )"
              R"("computer_uuid": null, "channel": null, "provider_name": null, "provider_guid": null, "version": null, )"
              R"("level": null, "parsed_fields": {"ObjectName": "(v);/second.txt", "HandleID": "1"}})");

    // Data lookups inside EventData: direct children without namespace first, deeper ones otherwise.
    const ReaderUnderTest reader;
    XmlTree tree;
    parse_xml_document(R"(<EventData xmlns:n="http://www.netapp.com/schemas/ONTAP/2007/AuditLog">)"
                       R"(<g><Data Name="A">deep</Data><n:Data Name="B">ontap</n:Data></g></EventData>)",
                       tree);
    // No Data element is a direct child here, so the search goes deeper. There the ONTAP form
    // beats the plain one, and "A" is left out although it comes first.
    EXPECT_EQ(AnalysisTestPeer::_parse_event_data(reader.reader, tree.root()), (EventDataMap{{"B", "ontap"}}));
    parse_xml_document(R"(<EventData><g><Data Name="A">deep</Data></g><Data Name="C">direct</Data></EventData>)", tree);
    // One plain direct child is enough to shut out the deeper ones: "A" is not merged in.
    EXPECT_EQ(AnalysisTestPeer::_parse_event_data(reader.reader, tree.root()), (EventDataMap{{"C", "direct"}}));
    parse_xml_document(R"(<EventData><g><Data Name="A">deep</Data></g></EventData>)", tree);
    // With neither a direct child nor a namespaced one, the deeper plain element is read.
    EXPECT_EQ(AnalysisTestPeer::_parse_event_data(reader.reader, tree.root()), (EventDataMap{{"A", "deep"}}));
}

TEST_F(ProcessorTest, UnreadableEventsAreDroppedAndCountNeither) {
    // Five events fail in turn for want of a System section, a TimeCreated element, a SystemTime
    // attribute, a non-empty time and a readable time. The sixth is sound and shows that reading
    // goes on after each failure.
    const std::string xml = "<Events>"
                            "<Event><EventData/></Event>"
                            "<Event><System><EventID>1</EventID></System></Event>"
                            "<Event><System><TimeCreated/></System></Event>"
                            "<Event><System><TimeCreated SystemTime=\"\"/></System></Event>"
                            "<Event><System><TimeCreated SystemTime=\"yesterday\"/></System></Event>" +
                            event_xml("", "7", "2024-05-01T10:00:00Z") + "</Events>";
    LogCapture capture;
    const auto list = events(xml);
    EXPECT_EQ(column(list, "unique_id"), std::vector<std::string>{"src_7_2024-05-01T10:00:00Z_"});
    EXPECT_TRUE(capture.contains("Failed to parse timestamp 'yesterday': Invalid isoformat string: 'yesterday'", "PS"));
    // "Skipped" means filtered by time. The five dropped events appear in neither number, so the
    // two counts need not add up to the events in the file.
    EXPECT_EQ(capture.messages("PS").back(), "📄 audit.xml: 1 new | 0 skipped");
}

TEST_F(ProcessorTest, SystemSectionLookupOrder) {
    // `s` without namespace anywhere beats a System child; a child ending in "s" serves last.
    const std::string xml =
        R"(<Events>)"
        R"(<Event><System><EventID>1</EventID><TimeCreated SystemTime="2024-05-01T10:00:00Z"/></System>)"
        R"(<x><s><EventID>2</EventID><TimeCreated SystemTime="2024-05-01T10:00:00Z"/></s></x></Event>)"
        R"(<Event><Details><EventID>3</EventID><TimeCreated SystemTime="2024-05-01T10:00:00Z"/></Details></Event>)"
        R"(<Event><Other><EventID>4</EventID><TimeCreated SystemTime="2024-05-01T10:00:00Z"/></Other></Event>)"
        R"(</Events>)";
    LogCapture capture;
    processor->parse_audit_file(dir.write("a.xml", ""), "src", std::nullopt);  // an empty file fails
    EXPECT_TRUE(capture.contains("Failed to parse audit file", "PS"));
    std::vector<std::string> ids;
    for (const auto& e : events(xml)) ids.push_back(text(e, "unique_id"));
    // The first event yields 2, since the nested <s> beats the direct System child. The second
    // yields 3 because "Details" ends in "s". "Other" does not, so the third event has no system
    // section and is dropped.
    EXPECT_EQ(ids, (std::vector<std::string>{"src_2_2024-05-01T10:00:00Z_", "src_3_2024-05-01T10:00:00Z_"}));
}

TEST_F(ProcessorTest, FailuresGiveEmptyListsAndOneErrorLine) {
    // Each pair is a file name and a fragment of the reason its log line must carry. The file
    // "missing" is never written, so opening it fails.
    const std::pair<std::string, std::string> bad[] = {
        {"missing", "No such file or directory"},
        {"malformed", "line 1"},
        {"entity", "Entity 'e' not defined"},
        {"unbound", "Namespace prefix"},
    };
    dir.write("malformed", "<Events><Event></Events>");
    // The entity is declared in the document itself and is still reported as not defined:
    // declarations inside an audit file are not put to use, so "x" never replaces &e;.
    dir.write("entity", "<!DOCTYPE Events [<!ENTITY e \"x\">]><Events><Event>&e;</Event></Events>");
    dir.write("unbound", "<Events><p:Event/></Events>");
    for (const auto& [name, reason] : bad) {
        LogCapture capture;
        const auto path = dir / name;
        const auto [list, threats] = processor->parse_audit_file(path, "src", std::nullopt);
        EXPECT_TRUE(list.empty() && threats.empty()) << name;
        const auto lines = capture.lines();
        // Exactly one line means that a failed read writes no summary, so a broken file cannot be
        // mistaken for one with 0 new events.
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].level, LogLevel::Error);
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(lines[0].message.rfind("Failed to parse audit file " + path.string() + ": ", 0), 0u) << lines[0].message;
        EXPECT_NE(lines[0].message.find(reason), std::string::npos) << lines[0].message;
    }
    // A directory cannot be read either.
    LogCapture capture;
    // Opening a directory may succeed on some systems and fail only on reading; either way the
    // result must be an empty list and the same error line.
    EXPECT_TRUE(processor->parse_audit_file(dir.path(), "src", std::nullopt).first.empty());
    EXPECT_TRUE(capture.contains("Failed to parse audit file", "PS"));
}

TEST_F(ProcessorTest, DebugLinesFollowTheWinningForm) {
    // At the default level the step-by-step lines do not appear, so debug has to be switched on
    // for this test.
    processor = create_processor(load_settings(Json::parse(R"({"processing": {"log_level": "debug"}})")).processor.get(), nullptr);
    const std::string xml = "<Events>" + event_xml("", "1", "2024-05-01T10:00:00Z") +
                            event_xml(R"( xmlns="http://www.netapp.com/schemas/ONTAP/2007/AuditLog")", "2",
                                      "2024-05-01T10:00:00Z") +
                            event_xml(R"( xmlns="http://www.netapp.com/schemas/ONTAP/2007/AuditLog")", "3",
                                      "2024-05-01T10:00:01.5Z") +
                            "<Event xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"><Junk/></Event></Events>";
    LogCapture capture;
    const auto path = dir.write("audit.xml", xml);
    // The limit equals the time of event 2, which is therefore skipped, while event 3 is 1.5
    // seconds later and new.
    processor->parse_audit_file(path, "src", at(utc(2024, 5, 1, 10, 0, 0)));
    const std::string ns = "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}";
    // The order is part of the check. Forms are tried by precedence and the search stops at the
    // first with events, so Windows reports 0, NetApp 3, and the plain event 1 is not mentioned.
    // The last event has no system section: it is described and dropped, and the summary says 1
    // new and 1 skipped for three events.
    const std::vector<std::string> expected{
        "Found 0 events with Windows namespace",
        "Found 3 events with NetApp namespace",
        "Total events found in " + path.string() + ": 3",
        "Processing event element: " + ns + "Event",
        "Found system element: " + ns + "System",
        "Skipping old event: 2 at 2024-05-01 10:00:00+00:00",
        "Processing event element: " + ns + "Event",
        "Found system element: " + ns + "System",
        "New event: 3 at 2024-05-01 10:00:01.500000+00:00",
        "Processing event element: " + ns + "Event",
        "No system element found in event. Available children: ['" + ns + "Junk']",
        "Event element content: <Event xmlns=\"http://www.netapp.com/schemas/ONTAP/2007/AuditLog\"><Junk /></Event>...",
        "Failed to parse event element",
        "📄 audit.xml: 1 new | 1 skipped",
    };
    EXPECT_EQ(capture.messages("PS"), expected);

    // The level follows processing.log_level; an unknown name means INFO.
    processor = create_processor(load_settings(Json::parse(R"({"processing": {"log_level": "RANSOMWARE_ONLY"}})")).processor.get(), nullptr);
    // The capture is still active and holds the lines of the first parse; without clearing it they
    // would be compared again.
    capture.clear();
    processor->parse_audit_file(path, "src", std::nullopt);
    // Without a time limit both readable events are new. The unreadable one is still dropped, but
    // at this level nothing is said about it.
    EXPECT_EQ(capture.messages("PS"), std::vector<std::string>{"📄 audit.xml: 2 new | 0 skipped"});
}

TEST_F(ProcessorTest, NewEventsPassTheThreatRules) {
    // The settings are chosen so that both rules on names can fire for the first event and the
    // extension rule for the second.
    processor = create_processor(load_settings(Json::parse(R"({"threat_detection": {"file_extension_monitoring": ["locked", "docx"],
                                                   "suspicious_patterns": ["plan"]}})")).processor.get(),
                                 nullptr);
    const auto [list, threats] = as_records(processor->parse_audit_file(kData / "ontap_namespace.xml", "svm1", std::nullopt));
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> rules;
    for (const auto& t : threats) rules.push_back(text(t, "detection_rule"));
    // The findings follow the events. "Plan Ü 📁.DOCX" matches the extension docx and the pattern
    // plan, both regardless of case; then a.txt.locked matches the extension locked, and the
    // rename rule adds its own finding.
    EXPECT_EQ(rules, (std::vector<std::string>{"suspicious_file_extension", "suspicious_filename_pattern",
                                               "suspicious_file_extension", "file_encryption_rename"}));
    // Old events never reach the rules.
    const auto later = processor->parse_audit_file(kData / "ontap_namespace.xml", "svm1", at(utc(2024, 5, 1, 10, 0, 0)));
    // Both events are at 10:00:00.123456, so a limit of 10:00:00 lets them through, while 11:00
    // below makes them old and leaves events and findings empty.
    EXPECT_EQ(later.first.size(), 2u);
    const auto none = processor->parse_audit_file(kData / "ontap_namespace.xml", "svm1", at(utc(2024, 5, 1, 11, 0, 0)));
    EXPECT_TRUE(none.first.empty() && none.second.empty());
}

TEST_F(ProcessorTest, AnExpressionPastItsMatchLimitCostsOnlyItsOwnFinding) {
    // The nested repetition backtracks past the engine's match limit on the long run of "a"; the
    // extension rule of the same event still finds it, and the event is kept.
    processor = create_processor(load_settings(Json::parse(R"({"threat_detection": {"file_extension_monitoring": ["x"],
                                                   "suspicious_patterns": ["(a+)+$"]}})")).processor.get(),
                                 nullptr);
    // The expression needs the run of "a" to reach the end of the text, but "!.x" follows it. The
    // engine therefore tries ever more ways to split the 60 letters, and the number of ways
    // roughly doubles with each letter.
    const std::string runaway = R"(<Data Name="ObjectName">(v);/)" + std::string(60, 'a') + "!.x</Data>";
    const std::string xml = "<Events>" + event_xml("", "1", "2024-05-01T10:00:00Z", runaway) +
                            event_xml("", "2", "2024-05-01T10:00:01Z", R"(<Data Name="ObjectName">(v);/b.x</Data>)") +
                            "</Events>";
    LogCapture capture;
    const auto [list, threats] = parse(xml);
    EXPECT_EQ(column(list, "unique_id"),
              (std::vector<std::string>{"src_1_2024-05-01T10:00:00Z_", "src_2_2024-05-01T10:00:01Z_"}));
    // One finding for each event, both from the extension rule; the expression matches neither
    // name.
    ASSERT_EQ(threats.size(), 2u);
    for (const auto& threat : threats)
        EXPECT_EQ(text(threat, "detection_reason"), "File with suspicious extension: .x");
    // The affected file is given as the path without its volume prefix, the same text as the
    // file_path column.
    EXPECT_EQ(threats[0].get("affected_files"), Value(TextArray{"/" + std::string(60, 'a') + "!.x"}));
    EXPECT_EQ(threats[1].get("affected_files"), Value(TextArray{std::string("/b.x")}));
    const auto lines = capture.lines();
    const auto limited = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.level == LogLevel::Warning && line.message.find("reached its match limit") != std::string::npos;
    });
    // Exactly one warning: the long name reaches the limit once, and the short name /b.x is
    // checked without reaching it.
    EXPECT_EQ(limited, 1) << capture.all_text();
    EXPECT_EQ(capture.messages("PS").back(), "📄 audit.xml: 2 new | 0 skipped");
}

TEST(ProcessorConstruction, SettingsAndBadExpression) {
    const auto processor = create_processor(
        load_settings(Json::parse(R"({"threat_detection": {"file_extension_monitoring": ["locky", "LOCKY"], "suspicious_patterns": ["a+", "b"]}})")).processor.get(),
        nullptr);
    // Both spellings stay in the set, so the configured texts are not folded or merged here.
    // Matching has to take care of case itself, as it does for DOCX against docx.
    EXPECT_EQ(processor->suspicious_extensions(), (std::set<std::string, std::less<>>{"LOCKY", "locky"}));
    ASSERT_EQ(processor->suspicious_patterns().size(), 2u);
    // The patterns keep their configured order and their source text.
    EXPECT_EQ(processor->suspicious_patterns()[0].expression(), "a+");
    EXPECT_EQ(processor->suspicious_patterns()[1].expression(), "b");
    EXPECT_EQ(processor->telegram_alerter(), nullptr);
    EXPECT_EQ(AuditEventProcessor::action_type_for("4719"), "audit_policy_change");
    EXPECT_EQ(AuditEventProcessor::action_type_for("4907"), "audit_policy_change");
    // Pins the size of the table: adding or removing a mapping has to be reflected here. Ids
    // outside it get the event_ fallback.
    EXPECT_EQ(AuditEventProcessor::event_mappings().size(), 10u);
    try {
        // The first expression is valid and the second is not. One bad entry must stop
        // construction, instead of being left out while the rest go on working.
        create_processor(load_settings(Json::parse(R"({"threat_detection": {"suspicious_patterns": ["ok", "(unclosed"]}})")).processor.get(), nullptr);
        FAIL() << "an expression that does not compile must stop construction";
    } catch (const ConfigError& error) {
        // The message has to carry the reason the expression did not compile, so that the faulty
        // setting can be found from the error alone.
        EXPECT_NE(std::string(error.what()).find("missing closing parenthesis"), std::string::npos) << error.what();
    }
}

TEST_F(ProcessorTest, InvalidEncodingFailsQuietlyWithTheReason) {
    LogCapture capture;
    // 0x83 is a UTF-8 continuation byte and cannot begin a character, so the text breaks the
    // encoding it declares. In the literal the escape ends at ">"; a hex digit placed right after
    // \x83 would be read as part of it.
    const auto path = dir.write("bad.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Events><Event>\x83></Event></Events>"));
    EXPECT_TRUE(processor->parse_audit_file(path, "src", std::nullopt).first.empty());
    const auto lines = capture.lines();
    // As with other failures, a single error line and no summary.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind("Failed to parse audit file " + path.string() + ": ", 0), 0u) << lines[0].message;
}
