// EVTX sources: the real files read record by record through the same per-event steps as XML, damaged
// chunks costing only their own records, the choice of reader, and the test fixture writer read back
// by libevtx and evtxexport with its events equal to their XML twins.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/analysis/audit_evtx_reader.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/audit_xml_reader.h"
#include "core/settings/settings.h"
#include "support/child_process.h"
#include "support/evtx_writer.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::evtx_chunk_offset;
using veyra::testing::EvtxElement;
using veyra::testing::LogCapture;
using veyra::testing::ontap_event;
using veyra::testing::TempDir;

namespace {

// Defined before kSecurityLog because that path is built from it; globals in one source file are
// initialized in the order they are written.
const std::filesystem::path kEvtxData = std::filesystem::path(VEYRA_TEST_DATA_DIR) / "evtx";
const std::filesystem::path kSecurityLog = kEvtxData / "windows-security.evtx";

// An absent column becomes "<null>", so a failed comparison prints readably and a missing value is
// not mistaken for an empty string.
std::string text_of(const AuditEvent& event, AuditColumn column) {
    const auto value = event.text(column);
    return value ? std::string(*value) : std::string("<null>");
}

// Keeps order and duplicates, so comparing two of these lists also catches records that were
// reordered, lost or read twice.
std::vector<std::string> unique_ids(const std::vector<AuditEvent>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const AuditEvent& event : events) out.push_back(text_of(event, AuditColumn::unique_id));
    return out;
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory and its own
// processor.
class EvtxTest : public ::testing::Test {
protected:
    TempDir dir;
    // Both settings fit storage_events(): "locky" is the extension its rename ends in, and "plan"
    // occurs in the renamed file's name. The findings expected in the twin test depend on them.
    std::unique_ptr<AuditEventProcessor> processor = create_processor(
        load_settings(Json::parse(
                          R"({"threat_detection": {"file_extension_monitoring": ["locky"], "suspicious_patterns": ["plan"]}})"))
            .processor.get(),
        nullptr);
};

// A rename to a .locky name and a read of a file whose name is outside ASCII, in ONTAP's layout.
std::vector<EvtxElement> storage_events() {
    // The values cover what two encodings could treat differently: time fractions of seven digits
    // and of one, an address with a zone, characters outside ASCII, and the & and < that XML must
    // escape. Tests below repeat these strings literally and count on exactly two events, so a
    // change here has to be made there too.
    return {
        ontap_event("9999", "Rename Object", "2024-05-01T10:00:00.1234567Z",
                    {{"SubjectIP", "10.0.0.7"},
                     {"SubjectUserSid", "S-1-5-21-1-2-3-1104"},
                     {"SubjectUserIsLocal", "false"},
                     {"SubjectDomainName", "CORP"},
                     {"SubjectUserName", "mallory"},
                     {"ObjectServer", "Security"},
                     {"ObjectType", "File"},
                     {"HandleID", "00000000000444;00;000000c0;0a3d2b4e"},
                     {"OldPath", "(vol1);/projects/plan.docx"},
                     {"NewPath", "(vol1);/projects/plan.docx.locky"}}),
        ontap_event("4663", "Get Object Attributes", "2024-05-01T10:00:01.5Z",
                    {{"SubjectIP", "fe80::1%e0a"},
                     {"SubjectPort", "445"},
                     {"SubjectUserName", "jürgen"},
                     {"ObjectType", "File"},
                     {"HandleID", "00000000000445;00;000000c1;0a3d2b4f"},
                     {"ObjectName", "(vol1);/projects/Bericht über € & <Ärger>.txt"},
                     {"AccessList", "%%4416 %%4423"},
                     {"AccessMask", "81"},
                     {"FileSize", "2048"}}),
    };
}

}  // namespace

TEST_F(EvtxTest, EveryRecordOfARealSecurityLogIsReadWithItsIdsTimesAndActionTypes) {
    // "win" becomes the first part of the unique ids checked below, and std::nullopt leaves the
    // time filter off.
    const auto [events, findings] = processor->parse_audit_file(kSecurityLog, "win", std::nullopt);
    // 2,261 records; the 30 recoverable (deleted) ones must not be among them.
    ASSERT_EQ(events.size(), 2261u);
    EXPECT_TRUE(findings.empty());

    std::map<std::int64_t, std::size_t> per_id;
    // Later records overwrite earlier ones here, so the action type compared below is that of the
    // last record with the id.
    std::map<std::int64_t, std::string> action_of;
    for (const AuditEvent& event : events) {
        // Fatal on purpose, because the next lines dereference the optional.
        ASSERT_TRUE(event.event_id.has_value());
        ++per_id[*event.event_id];
        action_of[*event.event_id] = text_of(event, AuditColumn::action_type);
    }
    struct Expected {
        std::int64_t id;
        std::size_t count;
        const char* action_type;
    };
    // These seven ids cover 1,816 of the 2,261 records. 4907, 4624 and 4634 have action names of
    // their own; the others get "event_" plus the id, as 4672 gives "event_4672".
    for (const Expected& e : {Expected{4907, 620, "audit_policy_change"}, Expected{4624, 583, "logon_success"},
                              Expected{4634, 11, "logoff"}, Expected{4672, 459, "event_4672"},
                              Expected{5061, 102, "event_5061"}, Expected{4608, 40, "event_4608"},
                              Expected{1101, 1, "event_1101"}}) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(per_id[e.id], e.count);
        EXPECT_EQ(action_of[e.id], e.action_type);
    }
    // operator[] above inserts an id it does not find, so this number of distinct ids is only
    // meaningful when the count checks before it have passed.
    EXPECT_EQ(per_id.size(), 31u);

    const AuditEvent& first = events.front();
    EXPECT_EQ(*first.event_id, 4608);
    // The time is cut to microseconds, not rounded: .681640800 in the log gives .681640, where
    // rounding would give .681641.
    EXPECT_EQ(iso_text(first.time_created), "2016-07-08T18:12:51.681640+00:00");
    // The parts are source, event id, time and handle, joined by underscores. The time keeps all
    // nine digits, and with an empty handle the id ends in an underscore.
    EXPECT_EQ(text_of(first, AuditColumn::unique_id), "win_4608_2016-07-08T18:12:51.681640800Z_");
    EXPECT_EQ(text_of(first, AuditColumn::computer_name), "37L4247F27-25");
    EXPECT_EQ(text_of(first, AuditColumn::channel), "Security");
    EXPECT_EQ(text_of(first, AuditColumn::provider_name), "Microsoft-Windows-Security-Auditing");
    EXPECT_EQ(text_of(first, AuditColumn::provider_guid), "{54849625-5478-4994-A5BA-3E3B0328C30D}");
    EXPECT_EQ(text_of(first, AuditColumn::source_type), "UNKNOWN");
    EXPECT_EQ(text_of(first, AuditColumn::result), "CLEAN");
    EXPECT_EQ(iso_text(events.back().time_created), "2017-04-14T01:21:10.906949+00:00");

    // The event data of a Windows-form event is read: a logon names its subject.
    const auto logon = std::find_if(events.begin(), events.end(), [](const AuditEvent& e) { return e.event_id == 4624; });
    // Stops the test before the end iterator could be dereferenced.
    ASSERT_NE(logon, events.end());
    EXPECT_NE(text_of(*logon, AuditColumn::user_sid), "<null>");
    // The searched text includes the opening brace, so SubjectUserSid must be the first parsed
    // field, not merely present somewhere.
    EXPECT_NE(text_of(*logon, AuditColumn::raw_event_data).find("\"parsed_fields\": {\"SubjectUserSid\""),
              std::string::npos);
}

TEST_F(EvtxTest, TheTimeFilterKeepsOnlyRecordsStrictlyNewer) {
    const auto all = processor->parse_audit_file(kSecurityLog, "win", std::nullopt).first;
    ASSERT_EQ(all.size(), 2261u);
    // Any record's time would do as the cutoff. The expected number comes from comparing every
    // event with it, so the test does not rely on the log being in time order or on times being
    // unique.
    const TimestampTz last = all[1500].time_created;
    std::size_t newer = 0;
    for (const AuditEvent& event : all) newer += event.time_created > last ? 1 : 0;

    LogCapture capture(LogLevel::Info);
    const auto kept = processor->parse_audit_file(kSecurityLog, "win", last).first;
    EXPECT_EQ(kept.size(), newer);
    // Without this, an empty result could pass, and the loop below would check nothing.
    EXPECT_GT(newer, 0u);
    for (const AuditEvent& event : kept) EXPECT_GT(event.time_created, last);
    // Records at exactly the cutoff time count as skipped, so the two numbers in the summary line
    // add up to 2,261.
    EXPECT_TRUE(capture.contains(fmt::format("📄 windows-security.evtx: {} new | {} skipped", newer, 2261 - newer)));
}

TEST_F(EvtxTest, ALogWithADamagedTailGivesItsReadableRecords) {
    const auto [events, findings] = processor->parse_audit_file(kEvtxData / "damaged-dns.evtx", "dns", std::nullopt);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(*events[0].event_id, 260);
    EXPECT_EQ(*events[1].event_id, 256);
    EXPECT_EQ(text_of(events[0], AuditColumn::computer_name), "ITBDNS03.itb.ie");
    EXPECT_EQ(iso_text(events[0].time_created), "2016-11-09T10:17:08.996088+00:00");
    // A control character in a record's text, which XML cannot carry, costs that character only.
    EXPECT_NE(text_of(events[1], AuditColumn::raw_event_data).find(R"("QNAME": "b._dns-sd._udp.@\u00a65\ufffd.")"),
              std::string::npos)
        << text_of(events[1], AuditColumn::raw_event_data);
}

// Chunk 2 of the security log holds records 178 to 260; damage of any kind there costs those 83
// records and nothing else, and a warning names the chunk.
TEST_F(EvtxTest, ADamagedChunkCostsOnlyItsOwnRecords) {
    const auto all = processor->parse_audit_file(kSecurityLog, "win", std::nullopt).first;
    ASSERT_EQ(all.size(), 2261u);
    std::vector<std::string> expected = unique_ids(all);
    // Record numbers start at 1 and vector indexes at 0, so erasing the half-open range 177 to 260
    // removes records 178 to 260 and leaves 2,178 ids.
    expected.erase(expected.begin() + 177, expected.begin() + 260);

    const std::string original = veyra::testing::read_file(kSecurityLog);
    struct Damage {
        const char* name;
        std::size_t at;  // within the chunk
        const char* reason;
    };
    // Each offset reaches a different check: 0 is the chunk signature, 60 lies in the header
    // behind it, and 552 lies past the 512-byte header, among the records. The reasons also fix
    // the order of the checks, since a broken signature must be reported as that and not as a
    // checksum mismatch.
    for (const Damage& damage : {Damage{"signature", 0, "no chunk signature"},
                                 Damage{"header", 60, "header checksum mismatch"},
                                 Damage{"records", 512 + 40, "record checksum mismatch"}}) {
        SCOPED_TRACE(damage.name);
        // A new copy for each case, so that damage does not add up from one to the next.
        std::string bytes = original;
        // XOR with a nonzero mask changes each of the eight bytes whatever it held; a fixed value
        // might equal what was already there.
        for (std::size_t i = 0; i < 8; ++i) bytes[evtx_chunk_offset(2) + damage.at + i] ^= '\x5a';
        const auto path = dir.write(std::string(damage.name) + ".evtx", bytes);

        LogCapture capture(LogLevel::Warning);
        const auto events = processor->parse_audit_file(path, "win", std::nullopt).first;
        EXPECT_EQ(unique_ids(events), expected);
        // Chunks count from 0, follow a 4,096-byte file header and take 65,536 bytes each, so
        // chunk 2 starts at 4096 + 2 * 65536 = 135168.
        EXPECT_TRUE(capture.contains(fmt::format("⚠️ Damaged EVTX chunk 2 at offset 135168 in {} ({}): its records "
                                                 "are skipped",
                                                 path.string(), damage.reason)))
            << capture.all_text();
    }

}

TEST_F(EvtxTest, AtDebugADamagedChunkIsStillReportedOnce) {
    // At DEBUG the reader counts the events in a pass of its own before it reads them.
    std::vector<EvtxElement> events;
    for (int i = 0; i < 200; ++i)
        events.push_back(ontap_event("4663", "Read Object", "2024-05-01T11:00:00Z", {{"HandleID", std::to_string(i)}}));
    std::string bytes = veyra::testing::evtx_file_bytes(events);
    // The file must reach past chunk 1, so that there are events outside the damaged chunk left to
    // read.
    ASSERT_GT(bytes.size(), evtx_chunk_offset(2));
    // One wrong byte at the chunk's start is enough to spoil its signature.
    bytes[evtx_chunk_offset(1)] = 'X';
    const auto path = dir.write("damaged.evtx", bytes);

    // The debug level comes from the settings, so this test needs a processor of its own instead
    // of the fixture's.
    const auto debug = create_processor(load_settings(Json::parse(R"({"processing": {"log_level": "DEBUG"}})")).processor.get(), nullptr);
    LogCapture capture(LogLevel::Debug);
    const std::size_t read = debug->parse_audit_file(path, "svm1", std::nullopt).first.size();
    // Fewer than 200 shows that chunk 1 was dropped, more than 0 that the others were kept. The
    // exact split depends on how the writer fills chunks.
    EXPECT_LT(read, events.size());
    EXPECT_GT(read, 0u);
    std::size_t reports = 0;
    // Counts the reports instead of using contains(), which would also pass if both passes had
    // warned.
    for (const std::string& message : capture.messages("PS")) reports += message.starts_with("⚠️ Damaged EVTX chunk 1");
    EXPECT_EQ(reports, 1u);
    // The counting pass has to leave out the same chunk as the reading pass, so its figure equals
    // the events returned and not the 200 written.
    EXPECT_TRUE(capture.contains(fmt::format("Found {} events with Windows namespace", read), "PS"));
}

TEST_F(EvtxTest, TheSourceFormatChoosesTheReaderAndXmlRefusesAnEventLog) {
    const auto evtx = dir / "audit.evtx";
    veyra::testing::write_evtx_file(evtx, storage_events());
    const auto xml = dir.write("audit.xml", veyra::testing::evtx_twin_xml(storage_events()));
    struct Case {
        std::filesystem::path path;
        AuditFormat format;
        std::size_t events;
        std::string error;  // the reader's error line, when the file is refused
    };
    // Both files hold the same two events, so only the format asked for decides the outcome. A
    // refused file gives an empty list and an error line, not an exception.
    const Case cases[] = {
        {evtx, AuditFormat::Auto, 2, ""},
        {evtx, AuditFormat::Evtx, 2, ""},
        {evtx, AuditFormat::Xml, 0,
         "Failed to parse audit file " + evtx.string() +
             ": the file is an EVTX event log, not XML; set the source's \"format\" to \"evtx\" or \"auto\""},
        {xml, AuditFormat::Auto, 2, ""},
        {xml, AuditFormat::Xml, 2, ""},
        {xml, AuditFormat::Evtx, 0,
         "Failed to parse audit file " + xml.string() +
             ": not an EVTX event log: the file does not begin with the EVTX signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + " as " + std::string(audit_format_name(c.format)));
        LogCapture capture(LogLevel::Error);
        const auto events = processor->parse_audit_file(c.path, "svm1", std::nullopt, c.format).first;
        EXPECT_EQ(events.size(), c.events);
        // With no error expected, nothing may be logged at Error level; otherwise the whole
        // message list is compared, so the expected line must be the only one.
        if (c.error.empty())
            EXPECT_TRUE(capture.messages().empty()) << capture.all_text();
        else
            EXPECT_EQ(capture.messages(), std::vector<std::string>{c.error});
    }
}

TEST_F(EvtxTest, WrittenEventsReadBackLikeTheirXmlTwinsAndAreJudgedAlike) {
    const auto evtx = dir / "audit.evtx";
    veyra::testing::write_evtx_file(evtx, storage_events());
    const auto xml = dir.write("audit.xml", veyra::testing::evtx_twin_xml(storage_events()));

    const auto [from_evtx, evtx_findings] = processor->parse_audit_file(evtx, "svm1", std::nullopt);
    const auto [from_xml, xml_findings] = processor->parse_audit_file(xml, "svm1", std::nullopt);
    ASSERT_EQ(from_evtx.size(), 2u);
    ASSERT_EQ(from_xml.size(), 2u);
    // Compares whole records, so a field that the readers treat differently shows up even if no
    // check below names it.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(from_evtx[i].to_record(), from_xml[i].to_record()) << "event " << i;
    // Fatal because the loop below indexes both lists up to this size.
    ASSERT_EQ(evtx_findings.size(), xml_findings.size());
    for (std::size_t i = 0; i < evtx_findings.size(); ++i)
        EXPECT_EQ(evtx_findings[i].to_record(), xml_findings[i].to_record()) << "finding " << i;

    // The twins are what the storage system means: a rename to .locky, and a plain read.
    const AuditEvent& rename = from_evtx[0];
    EXPECT_EQ(text_of(rename, AuditColumn::action_type), "file_rename");
    // The rename event has no ObjectName field; its NewPath serves as the object name, and the
    // extension below is that of the new name.
    EXPECT_EQ(text_of(rename, AuditColumn::object_name), "(vol1);/projects/plan.docx.locky");
    EXPECT_EQ(text_of(rename, AuditColumn::file_extension), "locky");
    EXPECT_EQ(text_of(rename, AuditColumn::unique_id),
              "svm1_9999_2024-05-01T10:00:00.1234567Z_00000000000444;00;000000c0;0a3d2b4e");
    const AuditEvent& access = from_evtx[1];
    EXPECT_EQ(text_of(access, AuditColumn::action_type), "file_access");
    // file_path drops the "(vol1);" prefix that object_name keeps.
    EXPECT_EQ(text_of(access, AuditColumn::file_path), "/projects/Bericht über € & <Ärger>.txt");
    EXPECT_EQ(text_of(access, AuditColumn::user_ip), "fe80::1%e0a");
    EXPECT_EQ(access.user_port, 445);
    EXPECT_EQ(access.file_size, 2048);
    std::vector<std::string> types;
    for (const ThreatRecord& finding : evtx_findings) types.push_back(finding.detection_rule);
    // The order of the findings is compared too. The read contributes none of the name matches,
    // since its path contains neither "locky" nor "plan".
    EXPECT_EQ(types, (std::vector<std::string>{"suspicious_file_extension", "file_encryption_rename",
                                               "suspicious_filename_pattern"}));
}

TEST_F(EvtxTest, EvtxexportReadsTheWrittenFileAsTheSameEvents) {
    // With the 400 added below this makes 402 events. Their times repeat every 60 events, so the
    // handle and the file name are what tell them apart.
    std::vector<EvtxElement> events = storage_events();
    // Enough events to fill several chunks.
    for (int i = 0; i < 400; ++i)
        events.push_back(ontap_event("4663", "Get Object Attributes", fmt::format("2024-05-01T11:00:{:02}Z", i % 60),
                                     {{"HandleID", std::to_string(i)},
                                      {"ObjectName", fmt::format("(vol1);/bulk/file-{}.bin", i)}}));
    const auto evtx = dir / "audit.evtx";
    veyra::testing::write_evtx_file(evtx, events);
    // Makes sure the events really spread over more than one chunk; otherwise the checks below
    // would say nothing about crossing a chunk boundary.
    ASSERT_GT(std::filesystem::file_size(evtx), evtx_chunk_offset(2));

    // The test needs evtxexport installed at exactly this path.
    const auto result = veyra::testing::run_child("/usr/bin/evtxexport", {"-f", "xml", evtx.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::size_t records = 0;
    // Moving one character past each hit keeps find() from returning the same place forever. The
    // attribute in the search text keeps <EventID> and <EventData> from being counted.
    for (std::size_t at = 0; (at = result.out.find("<Event xmlns=", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, events.size());
    for (const char* expected :
         {"<EventID>9999</EventID>", "<EventName>Rename Object</EventName>",
          "<TimeCreated SystemTime=\"2024-05-01T10:00:00.1234567Z\"/>",
          "<Data Name=\"NewPath\">(vol1);/projects/plan.docx.locky</Data>",
          "<Data Name=\"ObjectName\">(vol1);/projects/Bericht über € &amp; &lt;Ärger&gt;.txt</Data>",
          "<Data Name=\"ObjectName\">(vol1);/bulk/file-399.bin</Data>"})
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected;

    // libevtx through the reader finds every record, in order, with no chunk reported damaged.
    LogCapture capture(LogLevel::Warning);
    const auto read = processor->parse_audit_file(evtx, "svm1", std::nullopt).first;
    ASSERT_EQ(read.size(), events.size());
    // The last event written has i = 399, so finding it at the back shows that reading went on to
    // the end of the last chunk.
    EXPECT_EQ(text_of(read.back(), AuditColumn::object_name), "(vol1);/bulk/file-399.bin");
    EXPECT_TRUE(capture.messages().empty()) << capture.all_text();
}

TEST(EvtxSignature, OnlyTheSignatureMarksAnEventLog) {
    TempDir dir;
    struct Case {
        std::string bytes;
        bool evtx;
    };
    // The lengths are given because the signature ends in a NUL byte, at which a plain C string
    // would stop. The seven letters without that byte are too short to count, and "ElfChnk" marks
    // a chunk, not a file.
    const Case cases[] = {{std::string("ElfFile\0rest", 12), true},
                          {std::string("ElfFile\0", 8), true},
                          {"ElfFile", false},
                          {std::string("ElfChnk\0", 8), false},
                          {"<?xml version=\"1.0\"?><Events/>", false},
                          {"", false}};
    int n = 0;
    for (const Case& c : cases) {
        const auto path = dir.write(fmt::format("f{}", n++), c.bytes);
        // n has already been advanced, so the number printed on failure is one higher than the one
        // in the file's name.
        EXPECT_EQ(has_evtx_signature(path), c.evtx) << n;
    }
    // A file that cannot be found is answered with false, not with an exception.
    EXPECT_FALSE(has_evtx_signature(dir / "missing"));
}
