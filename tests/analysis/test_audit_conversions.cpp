/*
 * Table-driven checks of the text conversions behind audit reading: ISO timestamps, IP addresses,
 * decimal integers and file paths. The tests walk a table of inputs with the expected outcome and
 * print the input on a mismatch, so a failing row names itself. Together the tables pin down the
 * accepted grammar, including the near misses that must be refused. One test goes through the
 * reader instead, to see that a refused timestamp also leaves a log line.
 */
#include <gtest/gtest.h>

#include "core/analysis/audit_conversions.h"
#include "support/analysis_test_peer.h"
#include "support/test_support.h"

using namespace veyra;

namespace {

// Builds the expected instant from civil fields taken as UTC. The last argument is in
// microseconds, so 123456 means .123456 s and a half second is 500000.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return micros_from_civil(CivilTime{y, mo, d, h, mi, s, us});
}

}  // namespace

TEST(Timestamp, AcceptedForms) {
    struct Case {
        const char* text;
        std::int64_t utc_micros;
        int offset_seconds;
    };
    // The offset is taken off the written time to reach UTC: 10:00 at -05:00 is 15:00 UTC, and
    // 10:00 at +02:30 is 07:30 with 9000 seconds kept as the offset. A text without a zone counts
    // as UTC. In the last row the instant falls one hour before year 1 begins and must still be
    // accepted.
    const Case cases[] = {
        {"2024-05-01T10:00:00.123456789Z", utc(2024, 5, 1, 10, 0, 0, 123456), 0},
        {"2024-05-01T10:00:00.123456Z", utc(2024, 5, 1, 10, 0, 0, 123456), 0},
        {"2024-05-01T12:06:35.170427999Z", utc(2024, 5, 1, 12, 6, 35, 170427), 0},  // dropped, not rounded
        {"2024-05-01T10:00:00.5", utc(2024, 5, 1, 10, 0, 0, 500000), 0},
        {"2024-05-01T10:00:00", utc(2024, 5, 1, 10, 0, 0), 0},
        {"2024-05-01T10:00:00-05:00", utc(2024, 5, 1, 15, 0, 0), -5 * 3600},
        {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8, 0, 0), 2 * 3600},
        {"2024-05-01T10:00+02:30", utc(2024, 5, 1, 7, 30, 0), 9000},
        {"2024-05-01 10:00:00Z", utc(2024, 5, 1, 10, 0, 0), 0},
        {"2024-05-01", utc(2024, 5, 1, 0, 0, 0), 0},
        {"2024-02-29T23:59:59.999999999+00:00", utc(2024, 2, 29, 23, 59, 59, 999999), 0},
        {"0001-01-01T00:00:00+01:00", utc(1, 1, 1, 0, 0, 0) - 3600'000'000LL, 3600},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto value = parse_iso_timestamp(c.text, error);
        ASSERT_TRUE(value) << c.text << ": " << error;
        EXPECT_EQ(value->utc_micros, c.utc_micros) << c.text;
        EXPECT_EQ(value->offset_seconds, c.offset_seconds) << c.text;
    }
}

TEST(Timestamp, RefusedForms) {
    // Near misses of the accepted forms: a day that 2023 lacks, hour 24, second 60, a fraction
    // without digits, an hour alone, an offset without its colon, a zone on a bare date, a
    // lower-case z and leading blanks, which are not trimmed.
    for (const char* text : {"", "garbage", "2024-13-01T00:00:00Z", "2023-02-29", "2024-05-01T24:00:00",
                             "2024-05-01T10:60:00", "2024-05-01T10:00:60", "2024-05-01T10:00:00.", "2024-05-01T10",
                             "2024-05-01T10:00:00ZZ", "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00+24:00",
                             " 2024-05-01", "2024-05-01Z", "0000-01-01", "2024-5-01", "2024-05-01T10:00:00z",
                             "2024-05-01T10:00:00,5"}) {
        std::string error;
        EXPECT_FALSE(parse_iso_timestamp(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(Timestamp, FailureIsLoggedWithTheText) {
    veyra::testing::LogCapture capture;
    const ReaderUnderTest reader;
    EXPECT_FALSE(AnalysisTestPeer::_parse_timestamp(reader.reader, "2024-13-01T00:00:00Z"));
    EXPECT_TRUE(capture.contains("Failed to parse timestamp '2024-13-01T00:00:00Z': month must be in 1..12", "PS"));
}

TEST(IpAddress, Validation) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},          {"255.255.255.255", true},   {"0.0.0.0", true},
        {"010.0.0.1", false},        {"10.0.0", false},           {"10.0.0.256", false},
        {"10.0.0.1.2", false},       {"1.2.3.-4", false},         {"::", true},
        {"::1", true},               {"fe80::1%eth0", true},      {"fe80::1%", false},
        {"fe80::1%a%b", false},      {"2001:db8::8a2e:370:7334", true}, {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false},   {"1::2::3", false},
        {"::ffff:192.0.2.1", true},  {"::ffff:192.0.2.01", false}, {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:6:7:1.2.3.4", false}, {":1:2:3:4:5:6:7", false}, {"1:2:3:4:5:6:7:", false},
        {"12345::1", false},         {"g::1", false},             {"1:2:3:4:5:6:7::", true},
        {"::1:2:3:4:5:6:7", true},   {"1:2:3:4::5:6:7:8", false}, {"", false},
        {" 10.0.0.1", false},        {"abcd:EF01::", true},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_ip_address(text), valid) << text;
}

TEST(DecimalInteger, Conversions) {
    // Blanks around the number, a sign and leading zeros are accepted. Both ends of the 64-bit
    // range convert, and one step past either end gives no value instead of wrapping or clamping.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {" 445 ", 445},
        {"445a", std::nullopt},
        {"-12", -12},
        {"+7", 7},
        {"\t0042\n", 42},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
        {"1_000", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal_integer(text), expected) << text;
}

TEST(FilePath, VolumePrefixAndExtension) {
    struct Case {
        std::string_view name;
        std::string_view path;
        std::string extension;
    };
    // Just the first volume prefix goes, so "(a);(b);/c.Z" keeps "(b);". The extension ignores
    // trailing slashes and "." parts, is lower-cased beyond ASCII too, and is empty for a name
    // that starts with its only dot or ends in a dot.
    const Case cases[] = {
        {"(vol1);/projects/plan.docx", "/projects/plan.docx", "docx"},
        {"(vol1);/a/Report.DOCX", "/a/Report.DOCX", "docx"},
        {"(vol1);", "", ""},
        {"/a/.profile", "/a/.profile", ""},
        {"/a/name.", "/a/name.", ""},
        {"/a/archive.tar.gz", "/a/archive.tar.gz", "gz"},
        {"C:\\dir\\x.txt", "C:\\dir\\x.txt", "txt"},
        {"(v);/d/x.TXT/", "/d/x.TXT/", "txt"},
        {"(v);/d/x.txt/./", "/d/x.txt/./", "txt"},
        {"/d/..", "/d/..", ""},
        {"(a);(b);/c.Z", "(b);/c.Z", "z"},
        {"/a/FILE.ÄBÇ", "/a/FILE.ÄBÇ", "äbç"},
        {"/", "/", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_volume_prefix(c.name), c.path) << c.name;
        EXPECT_EQ(path_suffix(strip_volume_prefix(c.name)), c.extension) << c.name;
    }
}
