#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "core/alerting/snapshot_output.h"
#include "core/base/config.h"
#include "support/ontap_stand_in.h"
#include "support/test_support.h"

using namespace veyra;
using namespace std::chrono_literals;
using veyra::testing::LogCapture;
using veyra::testing::OntapStandIn;
using veyra::testing::TempDir;

namespace {

constexpr const char* kUser = "veyra-snap";
// The equals sign and the space are there on purpose: the sign-in works only if the password is
// read whole from the credentials file. Several tests also search the log for this text.
constexpr const char* kPassword = "S3cr=t pass";
const std::string kVolumeA = "0a0a0a0a-0000-4000-8000-00000000000a";
const std::string kVolumeB = "0b0b0b0b-0000-4000-8000-00000000000b";
// 2027-01-15 08:00:00 UTC
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

// The age is counted back from kNow, where the manual clock starts. The default of one minute
// stays well inside the hour after which a finding is given up. Rule and threat type can be set
// because they decide whether a source's response is triggered.
Alert finding(std::int64_t id, std::string rule = "file_encryption_rename", std::string threat_type = "ransomware",
              std::chrono::minutes age = 1min) {
    const auto time = to_utc(kNow - age);
    return Alert{id, "threat_finding", "ransomware", "fas1", time, "⚠️ Threat", "a finding",
                 Json{{"threat_type", std::move(threat_type)}, {"rule", std::move(rule)}, {"user", "CORP\\eve"},
                      {"file_path", "/vol/a.docx.locky"}, {"severity", "critical"}}};
}

// Counts lines of one level that begin with the given text; rfind with position 0 matches only at
// the start, so the same words further on in a line do not count.
std::size_t count_at(const LogCapture& log, LogLevel level, std::string_view start) {
    std::size_t n = 0;
    for (const auto& line : log.lines())
        if (line.level == level && line.message.rfind(start, 0) == 0) ++n;
    return n;
}

class SnapshotOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ontap_.add_volume("svm1", "vol_a", kVolumeA);
        // The blank and the "&" in this name have to be encoded in a query string, or the lookup
        // would ask for another volume.
        ontap_.add_volume("svm1", "vol b&c", kVolumeB);
    }

    ResponseSettings settings(std::vector<std::string> volumes = {"vol_a"}) {
        ResponseSettings s;
        // The trailing slash must not end up doubled in the request path; the first test compares
        // the lookup path exactly.
        s.ontap.url = ontap_.url() + "/";
        s.ontap.credentials_file = veyra::testing::write_credentials(dir_, kUser, kPassword).string();
        s.ontap.ca_file = ontap_.ca_file().string();
        s.ontap.timeout_seconds = 5;
        SourceResponse response;
        response.svm = "svm1";
        response.volumes = std::move(volumes);
        // Only fas1 has a response, so alerts from another source name must be suppressed.
        s.sources["fas1"] = response;
        return s;
    }

    // Outputs made here share the same two clocks, so a second output sees the time the first one
    // left. Alerts raised by an output land in raised_ instead of a database.
    std::unique_ptr<SnapshotOutput> output(const ResponseSettings& s) {
        SnapshotTiming timing;
        // The wait between job polls is real time, not the manual clocks, so it is kept short.
        timing.job_poll_interval = 20ms;
        auto out = std::make_unique<SnapshotOutput>(s, nullptr, clock_, monotonic_, timing);
        out->connect_alerts([this](Alert alert) { raised_.push_back(std::move(alert)); });
        return out;
    }

    // Passes the alert as a list of one without copying it. at(0) throws if no outcome comes back,
    // which fails the test instead of reading past the end.
    static AlertOutcome deliver(SnapshotOutput& out, const Alert& alert) { return out.deliver({&alert, 1}).at(0); }

    OntapStandIn ontap_{kUser, kPassword};
    TempDir dir_;
    // Wall time gives the snapshot's name, its expiry and the age of a finding. Moving this clock
    // does not move monotonic_, so a test that lets time pass for both has to advance both.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
    std::shared_ptr<ManualMonotonicClock> monotonic_ = std::make_shared<ManualMonotonicClock>();
    std::vector<Alert> raised_;
    LogCapture log_;
};

TEST_F(SnapshotOutputTest, ARansomwareFindingTakesOneSnapshotPerVolumeNamedAndCommentedWithItsExpiry) {
    auto s = settings({"vol_a", "vol b&c"});
    // 24 hours after 08:00 on 15 January gives the expiry_time of 08:00 on 16 January expected
    // below.
    s.sources["fas1"].expiry_hours = 24;
    auto out = output(s);
    EXPECT_EQ(deliver(*out, finding(1)), AlertOutcome::Delivered);

    // The name carries the clock's time, 08:00:00, and not that of the finding, which is a minute
    // older.
    const auto snapshots = ontap_.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].volume_uuid, kVolumeA);
    EXPECT_EQ(snapshots[1].volume_uuid, kVolumeB);
    for (const auto& snapshot : snapshots)
        EXPECT_EQ(snapshot.body, (Json{{"name", "veyra-fas1-20270115T080000Z"},
                                       {"comment", "Veyra: file_encryption_rename by CORP\\eve on /vol/a.docx.locky"},
                                       {"expiry_time", "2027-01-16T08:00:00Z"}}));

    // The lookups carried the names whole, "&" and space included, and only the three endpoints were called.
    std::vector<std::string> looked_up;
    for (const auto& request : ontap_.requests()) {
        EXPECT_EQ(request.authorization.rfind("Basic ", 0), 0u);
        if (request.path == "/api/storage/volumes") {
            EXPECT_EQ(request.params.find("svm.name")->second, "svm1");
            EXPECT_EQ(request.params.find("fields")->second, "uuid");
            // Exactly name, svm.name and fields. An unencoded "&" would cut the second name to
            // "vol b" and add a fourth parameter, c.
            EXPECT_EQ(request.params.size(), 3u);
            looked_up.push_back(request.params.find("name")->second);
        } else {
            // What is left is the snapshot request under the volume and the polling of its job.
            EXPECT_TRUE(request.path.rfind("/api/storage/volumes/", 0) == 0 ||
                        request.path.rfind("/api/cluster/jobs/", 0) == 0)
                << request.path;
        }
    }
    // One lookup per volume, in the order of the settings.
    EXPECT_EQ(looked_up, (std::vector<std::string>{"vol_a", "vol b&c"}));

    EXPECT_TRUE(log_.contains(
        "📸 Snapshot veyra-fas1-20270115T080000Z of svm1:vol_a taken after file_encryption_rename by CORP\\eve"));
    EXPECT_TRUE(log_.contains(
        "📸 Snapshot veyra-fas1-20270115T080000Z of svm1:vol b&c taken after file_encryption_rename by CORP\\eve"));
    EXPECT_EQ(count_at(log_, LogLevel::Warning, "📸 Snapshot"), 2u);
    // Each snapshot raises an alert of its own, whose message starts like the log line.
    ASSERT_EQ(raised_.size(), 2u);
    EXPECT_EQ(raised_[0].type, "snapshot_taken");
    EXPECT_EQ(raised_[0].level, "warning");
    EXPECT_EQ(raised_[0].source, "fas1");
    EXPECT_EQ(raised_[0].message.rfind("📸 Snapshot veyra-fas1-20270115T080000Z of svm1:vol_a", 0), 0u);
    EXPECT_EQ(log_.all_text().find(kPassword), std::string::npos);
}

TEST_F(SnapshotOutputTest, FindingsWithinTheMinimumIntervalTakeNoFurtherSnapshot) {
    auto out = output(settings());
    EXPECT_EQ(deliver(*out, finding(1)), AlertOutcome::Delivered);
    // One minute short of the default interval of 60, so the second finding is suppressed although
    // it is new.
    monotonic_->advance(59min);
    EXPECT_EQ(deliver(*out, finding(2)), AlertOutcome::Suppressed);
    EXPECT_EQ(ontap_.snapshots().size(), 1u);
    // Now 61 minutes have passed since the first snapshot. The wall clock follows by the same
    // amount, which makes the next name end in T090100Z.
    monotonic_->advance(2min);
    clock_->advance(61min);
    Alert later = finding(3);
    // finding() counts from kNow, so without this the finding would be 62 minutes old by the moved
    // clock and be given up instead of delivered.
    later.time = clock_->utc_now();
    EXPECT_EQ(deliver(*out, later), AlertOutcome::Delivered);

    const auto snapshots = ontap_.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[1].body.at("name"), "veyra-fas1-20270115T090100Z");
    EXPECT_FALSE(snapshots[1].body.contains("expiry_time"));  // expiry_hours 0: none
    EXPECT_EQ(ontap_.count("GET", "/api/storage/volumes"), 1u);  // the UUID was kept
}

// A reload replaces the output object while the interval is still running. Without the state of
// the old one, the new output would take a second snapshot only ten minutes after the first.
TEST_F(SnapshotOutputTest, AnOutputBuiltAnewAtAReloadKeepsTheMinimumInterval) {
    auto before = output(settings());
    EXPECT_EQ(deliver(*before, finding(1)), AlertOutcome::Delivered);
    monotonic_->advance(10min);
    auto after = output(settings());
    // Has to happen before the first deliver() on the new output, which decides by what was
    // carried over.
    after->carry_over(*before);
    EXPECT_EQ(deliver(*after, finding(2)), AlertOutcome::Suppressed);
    EXPECT_EQ(ontap_.snapshots().size(), 1u);
}

struct FailureCase {
    const char* name;
    std::function<void(OntapStandIn&, ResponseSettings&, const TempDir&)> arrange;
    const char* reason;  // part of the logged reason
    std::function<void(OntapStandIn&, ResponseSettings&, const TempDir&)> mend;
};

TEST_F(SnapshotOutputTest, EachFailureIsAnErrorAndAnAlertAndTheFindingIsTakenOnceWhenTriedAgain) {
    // The rows cover a job that fails, a job that does not end, a refused sign-in, an unknown
    // volume, an error answer and no answer at all. The 404 has an empty mend because it is set
    // for the next call only and is used up by the first attempt.
    const std::vector<FailureCase> cases{
        {"job fails", [](auto& o, auto&, auto&) { o.set_job(OntapStandIn::JobEnd::Failure, 1, "snapshot reserve full"); },
         "failed: snapshot reserve full",
         [](auto& o, auto&, auto&) { o.set_job(OntapStandIn::JobEnd::Success); }},
        {"job never ends",
         [](auto& o, auto& s, auto&) {
             o.set_job(OntapStandIn::JobEnd::Never);
             // A short limit keeps the case quick, and the logged reason has to quote it as 0.5
             // seconds.
             s.ontap.timeout_seconds = 0.5;
         },
         "no result within 0.5 seconds", [](auto& o, auto&, auto&) { o.set_job(OntapStandIn::JobEnd::Success); }},
        {"401",
         [](auto&, auto& s, auto& dir) {
             s.ontap.credentials_file = veyra::testing::write_credentials(dir, kUser, "wrong").string();
         },
         "HTTP 401",
         [](auto&, auto& s, auto& dir) {
             s.ontap.credentials_file = veyra::testing::write_credentials(dir, kUser, kPassword).string();
         }},
        {"no such volume", [](auto&, auto& s, auto&) { s.sources["fas1"].volumes = {"vol_z"}; }, "no volume vol_z on SVM svm1",
         [](auto& o, auto&, auto&) { o.add_volume("svm1", "vol_z", "0c0c0c0c-0000-4000-8000-00000000000c"); }},
        {"404", [](auto& o, auto&, auto&) { o.fail_next(404, 1, "entry doesn't exist"); },
         "HTTP 404: entry doesn't exist", [](auto&, auto&, auto&) {}},
        {"no answer",
         [](auto& o, auto& s, auto&) {
             o.stall(true);
             s.ontap.timeout_seconds = 0.5;
         },
         "volume lookup: ", [](auto& o, auto&, auto&) { o.stall(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, so that a job result or a stall set for one does not reach the
        // next.
        OntapStandIn ontap(kUser, kPassword);
        ontap.add_volume("svm1", "vol_a", kVolumeA);
        auto s = settings();
        // settings() points at the fixture's own server, so both the address and the CA file have
        // to be replaced; with only one of them changed the TLS check would fail for the wrong
        // reason.
        s.ontap.url = ontap.url();
        s.ontap.ca_file = ontap.ca_file().string();
        c.arrange(ontap, s, dir_);
        // Read after arrange, since one case changes the volume to vol_z and the log line names
        // it.
        const std::string volume = s.sources["fas1"].volumes.front();
        raised_.clear();
        log_.clear();
        EXPECT_EQ(deliver(*output(s), finding(1)), AlertOutcome::Failed);
        // Exactly one error line and one alert per failed attempt, so an operator is told once and
        // not at every poll of the job.
        EXPECT_EQ(count_at(log_, LogLevel::Error, "❌ Snapshot of svm1:" + volume + " failed: "), 1u);
        EXPECT_TRUE(log_.contains(c.reason)) << log_.all_text();
        ASSERT_EQ(raised_.size(), 1u);
        EXPECT_EQ(raised_[0].type, "snapshot_failed");
        EXPECT_EQ(raised_[0].level, "error");
        EXPECT_EQ(log_.all_text().find(kPassword), std::string::npos);

        // Mended, the same finding is tried again (as the worker does) and taken exactly once.
        c.mend(ontap, s, dir_);
        // The count starts here, so whatever the failed attempt left recorded at the server is not
        // mistaken for the retry's snapshot.
        const std::size_t before = ontap.snapshots().size();
        // Built again because mend may have changed the settings. The new output carries nothing
        // over, so the interval of an earlier one cannot hold the retry back.
        auto again = output(s);
        EXPECT_EQ(deliver(*again, finding(1)), AlertOutcome::Delivered);
        EXPECT_EQ(ontap.snapshots().size(), before + 1);
        ontap.stall(false);
    }
}

TEST_F(SnapshotOutputTest, AVolumeTakenBeforeAnotherFailedIsNotTakenAgainOnTheRetry) {
    auto s = settings({"vol_a", "vol_missing"});
    // With no minimum interval, the limit cannot be what spares vol_a on the retry. The output
    // itself has to remember which volumes this finding was already taken for.
    s.sources["fas1"].min_interval_minutes = 0;
    auto out = output(s);
    // One volume out of two is enough to make the whole outcome Failed, so the finding is offered
    // again.
    EXPECT_EQ(deliver(*out, finding(1)), AlertOutcome::Failed);
    // The name is found on the second attempt, which shows that a failed lookup is not kept the
    // way a found UUID is.
    ontap_.add_volume("svm1", "vol_missing", "0d0d0d0d-0000-4000-8000-00000000000d");
    EXPECT_EQ(deliver(*out, finding(1)), AlertOutcome::Delivered);
    const auto snapshots = ontap_.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].volume_uuid, kVolumeA);
    EXPECT_EQ(snapshots[1].volume_uuid, "0d0d0d0d-0000-4000-8000-00000000000d");
}

TEST_F(SnapshotOutputTest, ADryRunLogsWhatItWouldDoAndCallsNothing) {
    auto s = settings({"vol_a", "vol b&c"});
    s.dry_run = true;
    auto out = output(s);
    EXPECT_EQ(deliver(*out, finding(1)), AlertOutcome::Delivered);
    // Not even the volume lookup is made, so a dry run says nothing about whether the volumes
    // exist.
    EXPECT_TRUE(ontap_.requests().empty());
    EXPECT_TRUE(log_.contains("🧪 Dry run: snapshot veyra-fas1-20270115T080000Z of svm1:vol b&c would be taken after "
                              "file_encryption_rename by CORP\\eve"));
    EXPECT_EQ(count_at(log_, LogLevel::Warning, "🧪 Dry run: snapshot"), 2u);
    // No snapshot exists, so no snapshot_taken alert may claim one.
    EXPECT_TRUE(raised_.empty());
    // The limits hold in a dry run too, so its log reads like the real thing.
    EXPECT_EQ(deliver(*out, finding(2)), AlertOutcome::Suppressed);
}

TEST_F(SnapshotOutputTest, ACredentialsFileOpenToOthersIsRefusedBeforeAnyCall) {
    auto s = settings();
    // Mode 0604: the owner may read and write, and others may read. That single extra permission
    // must be enough for a refusal.
    s.ontap.credentials_file =
        veyra::testing::write_credentials(dir_, kUser, kPassword,
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::others_read)
            .string();
    EXPECT_EQ(deliver(*output(s), finding(1)), AlertOutcome::Failed);
    // Refused before the first request, so the password does not travel either.
    EXPECT_TRUE(ontap_.requests().empty());
    EXPECT_TRUE(log_.contains("❌ Snapshot of svm1:vol_a failed: credentials file")) << log_.all_text();
    EXPECT_TRUE(log_.contains("open to other users"));
    EXPECT_EQ(raised_.size(), 1u);
    EXPECT_EQ(log_.all_text().find(kPassword), std::string::npos);
}

TEST_F(SnapshotOutputTest, TheCertificateIsCheckedUnlessTheOperatorTurnedItOff) {
    auto s = settings();
    s.ontap.ca_file.clear();  // the system's CAs do not know the stand-in's
    EXPECT_EQ(deliver(*output(s), finding(1)), AlertOutcome::Failed);
    EXPECT_TRUE(ontap_.snapshots().empty());
    // The CA file stays cleared, so turning the check off is the only difference between the
    // failed attempt and the delivered one.
    s.ontap.verify_tls = false;
    EXPECT_EQ(deliver(*output(s), finding(1)), AlertOutcome::Delivered);
    EXPECT_EQ(ontap_.snapshots().size(), 1u);
}

// The finding is 61 minutes old, one past the limit. GivenUp, unlike Failed, ends the matter: a
// snapshot this late would mostly hold files that were already changed, and the warning leaves a
// trace of it.
TEST_F(SnapshotOutputTest, AFindingOlderThanAnHourIsGivenUpUntried) {
    auto out = output(settings());
    EXPECT_EQ(deliver(*out, finding(1, "file_encryption_rename", "ransomware", 61min)), AlertOutcome::GivenUp);
    EXPECT_TRUE(ontap_.requests().empty());
    EXPECT_EQ(count_at(log_, LogLevel::Warning, "⚠️ Snapshot of svm1:vol_a after file_encryption_rename given up"), 1u);
}

// With on_rules empty, a source reacts to findings of the ransomware type, whatever the letter
// case, and to pattern matches. Once rules are listed, only those count: mass_rename then triggers
// although its type is suspicious_activity, and an ordinary ransomware finding no longer does.
TEST_F(SnapshotOutputTest, OnlyTheFindingsOfTheSourcesRulesTriggerIt) {
    SourceResponse every_ransomware;
    SourceResponse chosen;
    chosen.on_rules = {"mass_rename"};
    Alert pattern = finding(1);
    pattern.type = "ransomware_detected";
    // A pattern match carries neither field, so it must be recognized by its alert type alone.
    pattern.fields.erase("rule");
    pattern.fields.erase("threat_type");
    Alert operational = finding(2);
    // Keeps the ransomware rule and threat type of a finding, so nothing but the alert type rules
    // it out.
    operational.type = "source_failed";
    struct Case {
        const char* name;
        Alert alert;
        bool by_default;
        bool by_choice;
    };
    const std::vector<Case> cases{
        {"ransomware finding", finding(3), true, false},
        {"finding of type Ransomware", finding(4, "x", "Ransomware"), true, false},
        {"other finding", finding(5, "suspicious_filename_pattern", "suspicious_activity"), false, false},
        {"chosen rule", finding(6, "mass_rename", "suspicious_activity"), false, true},
        {"pattern match", pattern, true, false},
        {"operational alert", operational, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SnapshotOutput::triggers(c.alert, every_ransomware), c.by_default);
        EXPECT_EQ(SnapshotOutput::triggers(c.alert, chosen), c.by_choice);
    }
    // Stands in for the missing rule, so names of rules in logs and comments are never blank for a
    // pattern match.
    EXPECT_EQ(SnapshotOutput::rule_of(pattern), "ransomware_pattern");

    auto out = output(settings());
    Alert elsewhere = finding(7);
    // An alert that would trigger for fas1 is suppressed here because its source has no entry, and
    // no call is made.
    elsewhere.source = "fas2";  // no response section
    EXPECT_EQ(deliver(*out, elsewhere), AlertOutcome::Suppressed);
    EXPECT_EQ(deliver(*out, operational), AlertOutcome::Suppressed);
    EXPECT_TRUE(ontap_.requests().empty());
}

TEST(SnapshotName, KeepsToTheCharactersASnapshotNameMayHold) {
    const TimestampTz time = to_utc(kNow + 5s);
    EXPECT_EQ(SnapshotOutput::snapshot_name("veyra", "fas1", time), "veyra-fas1-20270115T080005Z");
    // Replacement goes byte by byte: the blank and the slash give one underscore each and the two
    // UTF-8 bytes of ü give two, so "nfs/ü" becomes "nfs___".
    EXPECT_EQ(SnapshotOutput::snapshot_name("veyra", "svm nfs/ü", time), "veyra-svm_nfs___-20270115T080005Z");
}

TEST(ResponseSettings, ReadsTheSectionsWithTheirDefaultsAndRefusesWhatCannotWork) {
    const Json document = Json::parse(R"({
        "response": {"ontap": {"url": "https://cluster1.example", "credentials_file": "/etc/veyra/ontap"}},
        "audit_sources": [
            {"name": "fas1", "response": {"svm": "svm1", "volumes": ["vol1", "vol2"]}},
            {"name": "fas2"},
            {"name": "fas3", "response": {"svm": "svm3", "volumes": ["v"], "on_rules": ["mass_rename"],
                                          "min_interval_minutes": 5, "expiry_hours": 48, "name_prefix": "guard"}}
        ]})");
    const ResponseSettings settings = ResponseSettings::from_document(document);
    EXPECT_TRUE(settings.ontap.verify_tls);
    EXPECT_EQ(settings.ontap.timeout_seconds, 30);
    EXPECT_FALSE(settings.dry_run);
    // fas2 has no response section and is left out altogether, so looking it up would find nothing
    // rather than an empty response.
    ASSERT_EQ(settings.sources.size(), 2u);
    const SourceResponse& fas1 = settings.sources.at("fas1");
    EXPECT_EQ(fas1.volumes, (std::vector<std::string>{"vol1", "vol2"}));
    EXPECT_TRUE(fas1.on_rules.empty());
    EXPECT_EQ(fas1.min_interval_minutes, 60);
    EXPECT_EQ(fas1.expiry_hours, 0);
    EXPECT_EQ(fas1.name_prefix, "veyra");
    EXPECT_EQ(settings.sources.at("fas3").min_interval_minutes, 5);
    EXPECT_EQ(settings.sources.at("fas3").name_prefix, "guard");
    // Without a response on any source there is nothing to do, and missing ONTAP settings are no
    // error.
    EXPECT_FALSE(ResponseSettings::from_document(Json::parse(R"({"audit_sources": [{"name": "a"}]})")).active());

    // Each entry breaks one rule, and the error must contain the given part, mostly the key's path
    // with the index of the source. A timeout of 0 is refused even when no source is listed, and
    // so is the string "2" where expiry_hours needs a number.
    const std::vector<std::pair<const char*, const char*>> wrong{
        {R"({"response": {"ontap": {"url": "http://cluster1", "credentials_file": "/c"}},
             "audit_sources": [{"name": "a", "response": {"svm": "s", "volumes": ["v"]}}]})",
         "'response.ontap.url' must be an https:// address"},
        {R"({"response": {"ontap": {"url": "https://cluster1"}},
             "audit_sources": [{"name": "a", "response": {"svm": "s", "volumes": ["v"]}}]})",
         "'response.ontap.credentials_file'"},
        {R"({"response": {"ontap": {"url": "https://c", "credentials_file": "/c"}},
             "audit_sources": [{"name": "a", "response": {"volumes": ["v"]}}]})",
         "'audit_sources[0].response.svm'"},
        {R"({"response": {"ontap": {"url": "https://c", "credentials_file": "/c"}},
             "audit_sources": [{"name": "a", "response": {"svm": "s", "volumes": []}}]})",
         "'audit_sources[0].response.volumes'"},
        {R"({"response": {"ontap": {"url": "https://c", "credentials_file": "/c", "timeout_seconds": 0}}})",
         "'response.ontap.timeout_seconds'"},
        {R"({"audit_sources": [{"response": {"svm": "s", "volumes": ["v"]}}]})", "without a name"},
        {R"({"response": {"ontap": {"url": "https://c", "credentials_file": "/c"}},
             "audit_sources": [{"name": "a", "response": {"svm": "s", "volumes": ["v"], "expiry_hours": "2"}}]})",
         "audit_sources[0].response"},
    };
    for (const auto& [text, message] : wrong) {
        SCOPED_TRACE(text);
        try {
            ResponseSettings::from_document(Json::parse(text));
            // Reached only if nothing was thrown. It records the failure and lets the loop go on
            // to the remaining documents.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // A dry run needs no credentials.
    EXPECT_TRUE(ResponseSettings::from_document(Json::parse(R"({"response": {"dry_run": true, "ontap": {"url": "https://c"}},
             "audit_sources": [{"name": "a", "response": {"svm": "s", "volumes": ["v"]}}]})"))
                    .dry_run);
}

}  // namespace

namespace {

// Ties the example configuration to the reader: a renamed key or changed value there must be
// matched here. VEYRA_SOURCE_DIR has to be defined by the build as the root of the source tree.
TEST(ResponseSettings, TheExampleDocumentReadsAsDocumented) {
    const auto document = ConfigDocument::load(std::filesystem::path(VEYRA_SOURCE_DIR) / "config/config.example.json");
    const ResponseSettings settings = ResponseSettings::from_document(document.json());
    EXPECT_EQ(settings.ontap.url, "https://svm1-mgmt.example");
    EXPECT_TRUE(settings.ontap.verify_tls);
    EXPECT_FALSE(settings.dry_run);
    // Stops the test here if the source is absent, since at() on the next line would throw.
    ASSERT_EQ(settings.sources.count("fas8200-svm1"), 1u);
    EXPECT_EQ(settings.sources.at("fas8200-svm1").volumes, (std::vector<std::string>{"vol_home", "vol_projects"}));
}

}  // namespace
