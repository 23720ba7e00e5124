/*
 * Covers the reading of the configuration: which JSON values switch a flag on, how a section falls
 * back to defaults, how a document is loaded and watched for changes, and how an audit source's
 * format is chosen. SectionReader does not stop at a value of the wrong kind; it returns the
 * default, records a problem and throws only when throw_if_wrong() is called. Loading and parsing
 * fail with ConfigError, and the tests with a password check that its text stays out of the
 * message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/base/config.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::TempDir;

TEST(Flags, TruthTable) {
    // Null, zero and anything empty are off. A text is judged by its length alone, so "false" and
    // "0" in quotes are on, and [0] is on because it has an element.
    const std::pair<const char*, bool> cases[] = {
        {"false", false}, {"null", false},     {"0", false},    {"0.0", false}, {"\"\"", false},
        {"[]", false},    {"{}", false},       {"true", true},  {"1", true},    {"-1", true},
        {"0.5", true},    {"\"false\"", true}, {"\"0\"", true}, {"[0]", true},  {"{\"a\": null}", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_truthy(Json::parse(text)), expected) << text;
}

TEST(SectionReaderTest, DefaultsFlagsAndEveryWrongKeyInOnePass) {
    const Json doc = Json::parse(R"({"s": {"on": "false", "off": 0, "gone": null, "n": 2.5, "w": 4.0, "t": "x",
                                           "l": ["a"], "bad_n": "1", "bad_t": 7, "bad_l": ["a", 2],
                                           "inner": {"k": true}}})");
    const SectionReader s = SectionReader::of(doc, "s");
    EXPECT_TRUE(s.flag("missing", true));
    EXPECT_FALSE(s.flag("missing", false));
    // Holds the text "false", which is not empty and therefore on.
    EXPECT_TRUE(s.flag("on", false));
    EXPECT_FALSE(s.flag("off", true));
    EXPECT_FALSE(s.flag("gone", true));  // null is off, not absent, for a flag
    EXPECT_DOUBLE_EQ(s.number("n", 10), 2.5);
    // For a number, null does mean absent and gives the default, unlike for a flag.
    EXPECT_DOUBLE_EQ(s.number("gone", 10), 10);
    // written_number keeps the spelling of the document, "4.0", while whole_number below reads the
    // same key as 4.
    EXPECT_EQ(s.written_number("w", 1).text, "4.0");
    EXPECT_EQ(s.written_number("missing", 1).text, "1");
    EXPECT_EQ(s.whole_number("w", 3), 4);
    EXPECT_EQ(s.text("t", "d"), "x");
    EXPECT_EQ(s.text_list("l"), std::vector<std::string>{"a"});
    // Missing keys and nulls are legitimate and leave no problem behind.
    EXPECT_TRUE(s.problems().empty());

    // Wrong kinds keep the default and are all recorded.
    EXPECT_DOUBLE_EQ(s.number("bad_n", 10), 10);
    EXPECT_EQ(s.text("bad_t", "d"), "d");
    // One wrong entry rejects the whole list: the good "a" is dropped and the default returned.
    EXPECT_EQ(s.text_list("bad_l", {"z"}), std::vector<std::string>{"z"});
    EXPECT_TRUE(s.member_section("inner").flag("k", false));
    // Called only for the problem it records, since "t" holds a text and not an object.
    s.member_section("t");
    // The problems stand in the order of the calls above, not in document order.
    EXPECT_EQ(s.problems(), (std::vector<std::string>{"'s.bad_n' must be a number, not string \"1\"",
                                                      "'s.bad_t' must be a text, not number 7",
                                                      "'s.bad_l' must be a list of texts, not number 2",
                                                      "'s.t' must be an object, not string"}));
    EXPECT_THROW(s.throw_if_wrong(), ConfigError);
    // An absent section still yields a reader; present() is what tells the difference.
    EXPECT_FALSE(SectionReader::of(doc, "absent").present());
}

TEST(ConfigDocumentTest, KeepsDocumentKeyOrder) {
    const auto doc =
        ConfigDocument::from_text(R"({"threat_detection": {"enable_z": true, "enable_a": true, "enable_m": 1}})");
    // The keys are written out of alphabetical order, so a container that sorts them would give a,
    // m, z and fail.
    std::vector<std::string> keys;
    for (const auto& [key, value] : SectionReader::of(doc.json(), "threat_detection").members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"enable_z", "enable_a", "enable_m"}));
}

TEST(ConfigDocumentTest, LoadErrorsAreReadable) {
    TempDir dir;
    try {
        ConfigDocument::load(dir / "missing.json");
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        // The message must hold both the cause and the file name, or the user could not tell which
        // path was wrong.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
    }
    const auto bad = dir.write("bad.json", "{\"database\": ");
    EXPECT_THROW(ConfigDocument::load(bad), ConfigError);
}

TEST(ConfigDocumentTest, ParseErrorNeverQuotesASecret) {
    TempDir dir;
    // An unterminated password: the parser stops inside it and would quote what it read.
    const auto bad = dir.write("bad.json", "{\"database\": {\"password\": \"s3cr3t-Pa55\n\"}}");
    try {
        ConfigDocument::load(bad);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
        // Leaving out the quoted text must not empty the message: the kind of error still has to
        // be named.
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
}

TEST(ConfigDocumentTest, ANumberPastTheDoubleRangeIsAConfigurationErrorWithoutItsText) {
    // Found by fuzzing: the parser refuses it with another kind of exception than a syntax error.
    try {
        ConfigDocument::from_text(R"({"database": {"password": 9e999123}})");
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).find("9e999123"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
    }
}

TEST(ConfigDocumentTest, ChangeTestSeesTouchOlderTimeAndRemoval) {
    TempDir dir;
    const auto file = dir.write("config.json", R"({"processing": {}})");
    // utimensat takes the access time first and the modification time second. The fraction is .25
    // because a double holds that exactly, which the comparison with modified_time() needs.
    struct timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto doc = ConfigDocument::load(file);
    EXPECT_DOUBLE_EQ(doc.modified_time(), 1'700'000'000.25);  // sub-second part kept
    EXPECT_FALSE(doc.changed_on_disk());

    // Touched by 1 ms, same content: a change.
    times[0].tv_nsec = times[1].tv_nsec = 251'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_TRUE(doc.changed_on_disk());

    // Put back with an older time: still a change.
    times[0].tv_sec = times[1].tv_sec = 1'600'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The test is for a different time, not a newer one, so restoring an old copy of the file is
    // noticed as well.
    EXPECT_TRUE(doc.changed_on_disk());

    // Removed: no change; restored with the recorded time: no change.
    std::filesystem::remove(file);
    // A missing file is not a change, so there is no call to reload something that cannot be read.
    EXPECT_FALSE(doc.changed_on_disk());
    dir.write("config.json", R"({"processing": {}})");
    // The earlier checks returned true without moving the recorded time, so setting the time from
    // loading again makes the file count as unchanged.
    times[0] = times[1] = {1'700'000'000, 250'000'000};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_FALSE(doc.changed_on_disk());
}

TEST(AuditFormat, FormatNamesOneOfTheReadersOrIsAConfigurationError) {
    struct Case {
        const char* entry;
        std::optional<AuditFormat> format;  // absent: ConfigError
    };
    // A missing key and null both mean Auto, but an empty text is an error. Names must match
    // exactly, so "EVTX" is refused.
    const Case cases[] = {
        {R"({"name": "a"})", AuditFormat::Auto},
        {R"({"format": null})", AuditFormat::Auto},
        {R"({"format": "auto"})", AuditFormat::Auto},
        {R"({"format": "xml"})", AuditFormat::Xml},
        {R"({"format": "evtx"})", AuditFormat::Evtx},
        {R"({"format": "EVTX"})", std::nullopt},
        {R"({"format": "json"})", std::nullopt},
        {R"({"format": ""})", std::nullopt},
        {R"({"format": 1})", std::nullopt},
        {R"({"format": ["xml"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const Json entry = Json::parse(c.entry);
        if (c.format) {
            EXPECT_EQ(audit_format_of(entry), *c.format);
        } else {
            EXPECT_THROW(audit_format_of(entry), ConfigError);
        }
    }
    // Checks the wording as well: it quotes the wrong value and writes "[]" without an index,
    // because the function is given only the entry and not its place in the list.
    try {
        audit_format_of(Json::parse(R"({"format": "binary"})"));
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& error) {
        EXPECT_STREQ(error.what(), R"('audit_sources[].format' must be "auto", "xml" or "evtx", not "binary")");
    }
}
