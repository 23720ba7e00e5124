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
    const std::pair<const char*, bool> cases[] = {
        {"false", false}, {"null", false},     {"0", false},    {"0.0", false}, {"\"\"", false},
        {"[]", false},    {"{}", false},       {"true", true},  {"1", true},    {"-1", true},
        {"0.5", true},    {"\"false\"", true}, {"\"0\"", true}, {"[0]", true},  {"{\"a\": null}", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_truthy(Json::parse(text)), expected) << text;
}

TEST(Flags, AbsentKeyTakesTheDefault) {
    const Json doc = Json::parse(R"({"on": "false", "off": 0})");
    EXPECT_TRUE(get_flag(doc, "missing", true));
    EXPECT_FALSE(get_flag(doc, "missing", false));
    EXPECT_TRUE(get_flag(doc, "on", false));
    EXPECT_FALSE(get_flag(doc, "off", true));
}

TEST(ConfigAccess, TypedReadsWithDefaultsAndReadableErrors) {
    const Json doc = Json::parse(R"({"processing": {"schedule_interval_seconds": 2.5, "log_level": "debug"},
                                     "mount_management": {"retry_count": 4, "base_path": 7}})");
    const Json& processing = section(doc, "processing");
    EXPECT_DOUBLE_EQ(get_number(processing, "schedule_interval_seconds", 10), 2.5);
    EXPECT_EQ(get_text(processing, "log_level", "INFO"), "debug");
    EXPECT_EQ(get_integer(section(doc, "mount_management"), "retry_count", 3), 4);
    EXPECT_EQ(get_integer(section(doc, "absent_section"), "retry_count", 3), 3);
    EXPECT_TRUE(section(doc, "absent_section").is_object());
    EXPECT_THROW(get_text(section(doc, "mount_management"), "base_path", "/mnt"), ConfigError);
    EXPECT_TRUE(get_text_list(processing, "missing").empty());
}

TEST(ConfigDocumentTest, KeepsDocumentKeyOrder) {
    const auto doc =
        ConfigDocument::from_text(R"({"threat_detection": {"enable_z": true, "enable_a": true, "enable_m": 1}})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : section(doc.json(), "threat_detection").items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"enable_z", "enable_a", "enable_m"}));
}

TEST(ConfigDocumentTest, LoadErrorsAreReadable) {
    TempDir dir;
    try {
        ConfigDocument::load(dir / "missing.json");
        FAIL() << "no error";
    } catch (const ConfigError& e) {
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
    EXPECT_TRUE(doc.changed_on_disk());

    // Removed: no change; restored with the recorded time: no change.
    std::filesystem::remove(file);
    EXPECT_FALSE(doc.changed_on_disk());
    dir.write("config.json", R"({"processing": {}})");
    times[0] = times[1] = {1'700'000'000, 250'000'000};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_FALSE(doc.changed_on_disk());
}

TEST(AuditSources, EntriesWithDefaults) {
    const Json doc = Json::parse(R"({"audit_sources": [
        {"name": "fas1", "audit_file": "audit.xml", "mount": {"source": "10.0.0.1:/vol", "target": "/mnt/fas1"}},
        {"enabled": "false"},
        {"name": "off", "enabled": false, "type": "ontap"}]})");
    const auto sources = audit_sources(doc);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].name, "fas1");
    EXPECT_TRUE(sources[0].enabled);
    ASSERT_TRUE(sources[0].mount);
    EXPECT_EQ(sources[0].mount->type, "nfs");
    EXPECT_EQ(sources[0].type, "unknown");
    EXPECT_FALSE(sources[1].name);
    EXPECT_TRUE(sources[1].enabled);  // the word false in a string counts as on
    EXPECT_FALSE(sources[2].enabled);
    EXPECT_EQ(sources[2].type, "ontap");
    EXPECT_TRUE(audit_sources(Json::object()).empty());
}

TEST(AuditSources, FormatNamesOneOfTheReadersOrIsAConfigurationError) {
    struct Case {
        const char* entry;
        std::optional<AuditFormat> format;  // absent: ConfigError
    };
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
            EXPECT_EQ(parse_audit_source(entry).format, *c.format);
        } else {
            EXPECT_THROW(audit_format_of(entry), ConfigError);
        }
    }
    try {
        audit_format_of(Json::parse(R"({"format": "binary"})"));
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& error) {
        EXPECT_STREQ(error.what(), R"('audit_sources[].format' must be "auto", "xml" or "evtx", not "binary")");
    }
}
