/*
 * Checks how load_settings turns a JSON document into Settings, and how two loaded documents are
 * compared. Loading doesn't throw on a wrong key: it collects the problem as text, and the
 * consumer that owns the key throws ConfigError from get(), while as_read() still hands out what
 * was read. The tests go from the exact problem texts, through errors per consumer, defaults and
 * lenient reading, to same_content and the alert outputs document it is applied to. They work on
 * JSON literals alone, so they need no files and share no state.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veyra;

namespace {

// Parses the text and returns the problems in the order load_settings reports them. The text has
// to be valid JSON, as a parse error would throw before any setting is looked at.
std::vector<std::string> problems_of(const char* document) { return load_settings(Json::parse(document)).problems(); }

}  // namespace

// Fixes the wording of the messages as well as which keys are refused. A message names the full
// key path, then what is expected, then the type found, mostly with its value. Keys that may hold
// a secret, and sections of the wrong type, show the type alone.
TEST(LoadSettings, NamesEveryWrongKeyInOneFormat) {
    // An empty problems list means the document has to be accepted as it stands.
    struct Case {
        const char* document;
        std::vector<std::string> problems;
    };
    // The accepted rows matter as much as the refused ones: a null counts as no problem for
    // log_level, and a port may be the text "5432" but not "fifty". For a list of texts the
    // message describes the offending element, so [1] is reported as number 1 and not as an array.
    // The order expected is that of the sections and keys in the loader, not of the document: in
    // the last row alerting is written first, yet database.port is reported first.
    const std::vector<Case> cases = {
        {R"({})", {}},
        {R"({"database": {"host": "h", "port": "5432", "database": "d", "user": "u", "password": "p"},
             "processing": {"schedule_interval_seconds": 0.5, "log_level": null},
             "alerting": {"telegram": {"enabled": "false", "chat_id": -100}}})",
         {}},
        // database: values are never shown, except the port's own.
        {R"({"database": []})", {"'database' must be an object, not array"}},
        {R"({"database": {"port": "fifty"}})",
         {R"('database.port' must be a whole number or a text holding one, not string "fifty")"}},
        {R"({"database": {"port": 5432.5}})",
         {"'database.port' must be a whole number or a text holding one, not number 5432.5"}},
        {R"({"database": {"password": {"v": "s3cret"}, "user": ["s3cret"]}})",
         {"'database.password' must be a text without NUL characters or a number, not object",
          "'database.user' must be a text without NUL characters or a number, not array"}},
        {R"({"retention": {"events_days": -1, "findings_days": "30"}})",
         {"'retention.events_days' must be a whole number of days, 0 or more, not number -1",
          R"('retention.findings_days' must be a whole number of days, 0 or more, not string "30")"}},
        // processing
        {R"({"processing": 5})", {"'processing' must be an object, not number"}},
        {R"({"processing": {"schedule_interval_seconds": "10"}})",
         {R"('processing.schedule_interval_seconds' must be a number, not string "10")"}},
        {R"({"processing": {"log_level": 10}})", {"'processing.log_level' must be a text, not number 10"}},
        {R"({"processing": {"stale_source_minutes": -1}})",
         {"'processing.stale_source_minutes' must be a number of minutes, 0 or above, not number -1"}},
        {R"({"processing": {"max_clock_skew_minutes": 2.5}})",
         {"'processing.max_clock_skew_minutes' must be a whole number of minutes from 0 to 525600, not number 2.5"}},
        {R"({"processing": {"max_finding_lines": -1}})",
         {"'processing.max_finding_lines' must be a whole number of lines from 0 to 1000000000, not number -1"}},
        // audit_sources: only the list itself; entries are read leniently.
        {R"({"audit_sources": {"name": "a"}})", {"'audit_sources' must be a list of sources, not object"}},
        {R"({"audit_sources": [{"name": 5, "enabled": "no", "mount": "x"}, "odd"]})", {}},
        // ... but a format names one of the readers, in a source that is read.
        {R"({"audit_sources": [{"name": "a", "format": "binary"}, {"enabled": false, "format": 1}]})",
         {R"('audit_sources[].format' must be "auto", "xml" or "evtx", not "binary")"}},
        // threat_detection
        {R"({"threat_detection": {"file_extension_monitoring": "locky", "suspicious_patterns": [1]}})",
         {R"('threat_detection.file_extension_monitoring' must be a list of texts, not string "locky")",
          "'threat_detection.suspicious_patterns' must be a list of texts, not number 1"}},
        {R"({"threat_detection": {"behaviour": {"window_seconds": 0, "mass_threshold": 2.5}}})",
         {"'threat_detection.behaviour.window_seconds' must be a number of seconds above 0, not number 0",
          "'threat_detection.behaviour.mass_threshold' must be a whole number of at least 1, not number 2.5"}},
        // mount_management
        {R"({"mount_management": {"base_path": 7, "retry_count": "three", "health_check_interval_minutes": [],
                                  "retry_interval_minutes": true, "mount_timeout_seconds": "30",
                                  "log_level": false}})",
         {"'mount_management.base_path' must be a text, not number 7",
          "'mount_management.health_check_interval_minutes' must be a number, not array []",
          R"('mount_management.retry_count' must be a whole number, not string "three")",
          "'mount_management.retry_interval_minutes' must be a number, not boolean true",
          R"('mount_management.mount_timeout_seconds' must be a number, not string "30")",
          "'mount_management.log_level' must be a text, not boolean false"}},
        // ransomware_auto_update
        {R"({"ransomware_auto_update": {"check_interval_minutes": "1", "max_retries": "3", "timeout_seconds": {},
                                        "urls": "https://x"}})",
         {R"('ransomware_auto_update.check_interval_minutes' must be a number, not string "1")",
          R"('ransomware_auto_update.max_retries' must be a whole number, not string "3")",
          "'ransomware_auto_update.timeout_seconds' must be a number, not object",
          R"('ransomware_auto_update.urls' must be a list of texts, not string "https://x")"}},
        // alerting: the token is never shown.
        {R"({"alerting": []})", {"'alerting' must be an object, not array"}},
        {R"({"alerting": {"telegram": "on"}})", {"'alerting.telegram' must be an object, not string"}},
        {R"({"alerting": {"telegram": {"bot_token": 123456, "chat_id": [1], "alert_levels": "error",
                                       "rate_limit_minutes": "abc", "max_alerts_per_hour": null,
                                       "retry_after_seconds": -1}}})",
         {"'alerting.telegram.bot_token' must be a text, not number",
          "'alerting.telegram.chat_id' must be a text or a number, not array [1]",
          R"('alerting.telegram.alert_levels' must be a list of texts, not string "error")",
          R"('alerting.telegram.rate_limit_minutes' must be a number, not string "abc")",
          "'alerting.telegram.retry_after_seconds' must be a number of seconds, 0 or above, not number -1"}},
        // Several sections at once: every wrong key, section by section.
        {R"({"alerting": {"telegram": {"enabled": true, "rate_limit_minutes": "5"}}, "database": {"port": true},
             "processing": {"schedule_interval_seconds": null, "stale_source_minutes": "1"}})",
         {"'database.port' must be a whole number or a text holding one, not boolean true",
          R"('processing.stale_source_minutes' must be a number of minutes, 0 or above, not string "1")",
          R"('alerting.telegram.rate_limit_minutes' must be a number, not string "5")"}},
    };
    // Whole lists are compared, so a missing, extra or reordered problem fails the row. The
    // document is printed on failure because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(problems_of(c.document), c.problems) << c.document;
}

// A wrong key fails only the consumer it belongs to, with the key named; the others stay usable.
TEST(LoadSettings, EachConsumerFailsOnItsOwnKeysAlone) {
    // Three keys are wrong here: schedule_interval_seconds, retry_count and max_alerts_per_hour.
    // The 0 for the updater's enabled is not an error; it reads as off.
    const Settings settings = load_settings(Json::parse(R"({
        "processing": {"schedule_interval_seconds": "soon", "log_level": "debug"},
        "mount_management": {"enabled": false, "retry_count": "x"},
        "ransomware_auto_update": {"enabled": 0},
        "alerting": {"telegram": {"enabled": true, "max_alerts_per_hour": "many"}}})"));
    // The processor's settings stay usable although schedule_interval_seconds, in the same
    // section, is wrong: the two are held as separate consumers.
    EXPECT_EQ(settings.processor.get().log_level, "debug");
    // The key is absent from the document, and its default is 0.
    EXPECT_EQ(settings.stale_source_minutes.get().value, 0);
    EXPECT_THROW(settings.schedule_interval.get(), ConfigError);
    EXPECT_EQ(settings.schedule_interval.as_read().text, "soon");  // shown as written before the pause fails
    // as_read() doesn't throw, so a caller can find out that mounting is switched off even though
    // another key of the section is wrong.
    EXPECT_FALSE(settings.mount_management.as_read().enabled);
    try {
        // Being disabled doesn't excuse a wrong key: get() throws here although enabled is false.
        settings.mount_management.get();
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        // The exception carries the same wording that problems() lists for this key.
        EXPECT_STREQ(e.what(), R"('mount_management.retry_count' must be a whole number, not string "x")");
    }
    EXPECT_FALSE(settings.ransomware_auto_update.get().enabled);
    EXPECT_THROW(settings.telegram.get(), ConfigError);
    EXPECT_TRUE(settings.telegram.as_read().enabled);
    EXPECT_TRUE(settings.audit_sources.get().empty());
    // No database section is given. That doesn't stop the load; the error comes when the
    // connection settings are asked for.
    EXPECT_THROW(settings.database.get().connection_settings(), ConfigError);
}

// Pins the defaults that apply when a document says nothing. Changing one in the loader changes
// how installations with short documents behave, and has to be matched here.
TEST(LoadSettings, DefaultsOfAnEmptyDocument) {
    const Settings settings = load_settings(Json::object());
    // The interval is kept both as a number to calculate with and as text to show, so both forms
    // of the default are checked.
    EXPECT_EQ(settings.schedule_interval.get().value, 10);
    EXPECT_EQ(settings.schedule_interval.get().text, "10");
    EXPECT_EQ(settings.processor.get().log_level, "INFO");
    EXPECT_TRUE(settings.processor.get().threats.enable_ransomware_detection);
    // Empty although ransomware detection is on by default: this list is filled from keys present
    // in the document, not from defaults.
    EXPECT_TRUE(settings.processor.get().threats.enabled_detections.empty());
    const MountManagementSettings& mounts = settings.mount_management.get();
    EXPECT_TRUE(mounts.enabled);
    EXPECT_EQ(mounts.base_path, "/mnt");
    EXPECT_EQ(mounts.retry_count, 3);
    EXPECT_EQ(mounts.health_check_interval_minutes.value, 5);
    const UpdaterSettings& updater = settings.ransomware_auto_update.get();
    EXPECT_TRUE(updater.enabled);
    EXPECT_TRUE(updater.backup_before_update);
    EXPECT_EQ(updater.check_interval_minutes.text, "1");
    EXPECT_EQ(updater.urls.size(), 3u);
    const TelegramSettings& telegram = settings.telegram.get();
    EXPECT_FALSE(telegram.enabled);
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(telegram.alert_levels, (std::vector<std::string>{"error", "warning", "ransomware"}));
    EXPECT_EQ(telegram.rate_limit_minutes.json(), Json(5));
    EXPECT_EQ(telegram.max_alerts_per_hour.json(), Json(20));
    // Defaults are not written back: the kept telegram document stays an empty object while the
    // settings above are filled in.
    EXPECT_EQ(settings.telegram_document, Json::object());
    try {
        settings.database.get().connection_settings();
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        // For a section that is missing altogether the message is just its quoted name, without
        // the expected type that a wrong value gets.
        EXPECT_STREQ(e.what(), "'database'");
    }
}

// Collects the keys that start with enable_ and whose value counts as on. enable_off drops out
// because it is 0, and other because it lacks the prefix. The text "false" counts as on, as a
// non-empty string does. Since enable_z comes before enable_a in the result, the names are not
// sorted.
TEST(LoadSettings, EnabledDetectionsInDocumentOrder) {
    const Settings settings = load_settings(Json::parse(
        R"({"threat_detection": {"enable_z": true, "enable_off": 0, "enable_a": "false", "other": true,
                                 "enable_m": 1}})"));
    EXPECT_EQ(settings.processor.get().threats.enabled_detections,
              (std::vector<std::string>{"enable_z", "enable_a", "enable_m"}));
}

// Wrong types in a source entry give a fallback and not an error. The first entry is an ordinary
// one, the second has no name and an empty mount, and the third holds numbers where texts belong.
TEST(LoadSettings, AuditSourcesAreReadLeniently) {
    const Settings settings = load_settings(Json::parse(R"({"audit_sources": [
        {"name": "fas1", "audit_file": "audit.xml", "mount": {"source": "10.0.0.1:/vol", "target": "/mnt/fas1",
                                                              "options": ""}},
        {"enabled": "false", "mount": {}},
        {"name": 7, "enabled": false, "type": "ontap", "audit_file": 3,
         "mount": {"type": "CIFS", "options": "credentials=/etc/c"}}]})"));
    const std::vector<AuditSource>& sources = settings.audit_sources.get();
    // An ASSERT, not an EXPECT, because the lines below index up to sources[2] and would read past
    // the end of a shorter list.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].name, "fas1");
    EXPECT_TRUE(sources[0].enabled);
    // Also an ASSERT, as the mount is dereferenced right after.
    ASSERT_TRUE(sources[0].mount);
    // The document gives this mount no type, so nfs is the default.
    EXPECT_EQ(sources[0].mount->type, "nfs");
    EXPECT_FALSE(sources[0].mount->options);  // empty options count as none
    EXPECT_EQ(sources[0].display_name(), "fas1");
    EXPECT_FALSE(sources[0].type);
    EXPECT_FALSE(sources[1].name);
    // The name itself stays unset; the word unknown comes from display_name().
    EXPECT_EQ(sources[1].display_name(), "unknown");
    EXPECT_TRUE(sources[1].enabled);  // the word false in a string counts as on
    EXPECT_FALSE(sources[1].mount);   // an empty mount object is no mount
    // A number as name is turned into text, whereas the number given as audit_file below is
    // dropped.
    EXPECT_EQ(sources[2].name, "7");
    EXPECT_FALSE(sources[2].enabled);
    EXPECT_EQ(sources[2].type, "ontap");
    EXPECT_FALSE(sources[2].audit_file);
    // file() gives an empty text when audit_file is unset, so callers needn't test the optional
    // first.
    EXPECT_EQ(sources[2].file(), "");
    EXPECT_EQ(sources[2].mount->options, "credentials=/etc/c");
}

// Equality is by value and type: 5 equals 5.0, but the text "5" doesn't equal the number 5. A key
// holding null differs from a key that is absent.
TEST(SameContent, KeyOrderIgnoredListOrderKept) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2], "a": 1})", true},
        {R"({"a": 5})", R"({"a": 5.0})", true},
        {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
        {R"({"a": 1})", R"({"a": 1, "b": null})", false},
        {R"({"a": "5"})", R"({"a": 5})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_content(Json::parse(c.a), Json::parse(c.b)), c.same) << c.a << c.b;
}

// What a reload compares to decide whether the alert outputs are built anew.
TEST(AlertOutputsDocument, ChangesWithWhatTheOutputsAreBuiltFromAlone) {
    // rebuilt is true where the two documents have to differ; what names the row in a failure
    // message.
    struct Case {
        const char* what;
        const char* before;
        const char* after;
        bool rebuilt;
    };
    // Webhook, syslog, age limit and response settings count in full, so even a disabled syslog
    // section makes a difference. Telegram counts by whether it is on: its chat row also changes
    // enabled from true to 1, and the result still has to be the same. A source counts through its
    // response together with its name, so renaming it matters, while adding a source without a
    // response doesn't.
    const std::vector<Case> cases = {
        {"webhook url", R"({"alerting": {"webhook": {"enabled": true, "url": "https://a"}}})",
         R"({"alerting": {"webhook": {"enabled": true, "url": "https://b"}}})", true},
        {"webhook keys reordered", R"({"alerting": {"webhook": {"enabled": true, "url": "https://a"}}})",
         R"({"alerting": {"webhook": {"url": "https://a", "enabled": true}}})", false},
        {"syslog added", R"({"alerting": {}})", R"({"alerting": {"syslog": {"enabled": false}}})", true},
        {"max age", R"({})", R"({"alerting": {"max_alert_age_hours": 12}})", true},
        {"telegram enabled", R"({"alerting": {"telegram": {"enabled": false}}})",
         R"({"alerting": {"telegram": {"enabled": true}}})", true},
        // The alerter is rebuilt for these; the output asks for the alerter in use at each delivery.
        {"telegram chat only", R"({"alerting": {"telegram": {"enabled": true, "chat_id": 1}}})",
         R"({"alerting": {"telegram": {"enabled": 1, "chat_id": 2}}})", false},
        {"response dry run", R"({"response": {"dry_run": false}})", R"({"response": {"dry_run": true}})", true},
        {"source response", R"({"audit_sources": [{"name": "a", "response": {"svm": "s"}}]})",
         R"({"audit_sources": [{"name": "a", "response": {"svm": "t"}}]})", true},
        {"source response renamed", R"({"audit_sources": [{"name": "a", "response": {"svm": "s"}}]})",
         R"({"audit_sources": [{"name": "b", "response": {"svm": "s"}}]})", true},
        {"source without response added", R"({"audit_sources": [{"name": "a", "response": {"svm": "s"}}]})",
         R"({"audit_sources": [{"name": "a", "response": {"svm": "s"}}, {"name": "b"}]})", false},
        {"interval", R"({"processing": {"schedule_interval_seconds": 5}})",
         R"({"processing": {"schedule_interval_seconds": 6}})", false},
    };
    for (const auto& c : cases) {
        // Both texts go through the complete loader, so the rows test what load_settings puts into
        // alert_outputs_document and not merely the comparison.
        const Settings before = load_settings(Json::parse(c.before));
        const Settings after = load_settings(Json::parse(c.after));
        // Negated because same content means the outputs are kept, while the table states when
        // they are rebuilt.
        EXPECT_EQ(!same_content(before.alert_outputs_document, after.alert_outputs_document), c.rebuilt) << c.what;
    }
}
