// The pattern updater against the throwaway database and loopback list endpoints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/database.h"
#include "support/pattern_list_stand_in.h"
#include "support/test_support.h"

namespace veyra {

// Reaches the update check's own step that reads the newest row.
class RansomwareUpdaterTestPeer {
public:
    // Stays outside the unnamed namespace below, because a class declared in there would be a
    // different type from veyra::RansomwareUpdaterTestPeer, the name through which the updater can
    // grant access.
    static std::optional<Record> _get_latest_extension(RansomwareUpdater& updater) {
        return updater._get_latest_extension();
    }
};

namespace {

using namespace std::chrono_literals;
using veyra::testing::ListAnswer;
using veyra::testing::LogCapture;
using veyra::testing::TestDatabase;

// Polls every 10 ms against the real steady clock, not the fixture's ManualClock, so a condition
// met by another thread ends the wait early. The predicate may run many times and must be cheap
// and repeatable.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return predicate();
}

// Four header lines, then one entry per line.
std::string list_text(const std::vector<std::string_view>& entries, std::string_view first_line = "# list") {
    // first_line takes the place of the first of the four header lines, which is how tests put the
    // force-update marker there. The text has no trailing newline: {"locky", "crypt"} gives six
    // lines, the entries being the fifth and sixth.
    std::string text = std::string(first_line) + "\n# version 1\n# updated today\n# -----";
    for (const auto entry : entries) text.append("\n").append(entry);
    return text;
}

// Counts messages, not occurrences: a message that holds the needle twice still adds one.
std::size_t count_containing(const LogCapture& capture, std::string_view needle) {
    const auto messages = capture.messages("RA");
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
}

// The position of the first RA message containing needle, or npos.
std::size_t position_of(const LogCapture& capture, std::string_view needle) {
    const auto messages = capture.messages("RA");
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].find(needle) != std::string::npos) return i;
    // npos is the largest std::size_t, so a message that was not logged compares as later than one
    // that was. With EXPECT_LT, a missing left-hand message therefore fails the check.
    return std::string::npos;
}

// The back-off pauses the updater asked for, recorded instead of waited.
struct RecordedSleeps {
    // The sleep callback can run on the updater's own thread while the test reads the list, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
};

// Gives each test an emptied table, a list server, a scratch directory, a clock that moves by hand
// and a log capture. Updaters and processors are locals of the test body, so they are destroyed
// before the fixture members they use.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A run that ended before its TearDown may have left the trigger behind, and it would
        // refuse inserts in unrelated tests. The trigger function may stay, since nothing calls it
        // without a trigger and the tests use CREATE OR REPLACE.
        db.exec("DROP TRIGGER IF EXISTS refuse_pattern ON audit_extensions");
        db.reset();
        store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
        // The default list holds two valid entries. A test that needs other content serves the
        // same path again, which replaces this answer.
        lists.serve("/list.txt", list_text({"locky", "crypt"}));
    }
    void TearDown() override { db.exec("DROP TRIGGER IF EXISTS refuse_pattern ON audit_extensions"); }

    // A single attempt per address is the default here, so a failing address causes no back-off
    // pause unless a test asks for more attempts.
    Json config_for(const std::vector<std::string>& urls, const Json& extra = Json::object()) const {
        Json config = Json::object();
        config["urls"] = urls;
        config["max_retries"] = 1;
        // Applied last so that extra wins over the defaults: {"max_retries", 3} replaces the 1 set
        // above.
        for (const auto& [key, value] : extra.items()) config[key] = value;
        return config;
    }
    Json config_with(const Json& extra = Json::object()) const {
        return config_for(std::vector<std::string>{lists.url("/list.txt")}, extra);
    }

    // Everything that depends on time goes through these options: the clock is the manual one and
    // back-off pauses are recorded, so retry tests run without waiting and can compare exact
    // pauses.
    UpdaterOptions options(UpdaterBuild build = UpdaterBuild::daemon) const {
        UpdaterOptions result;
        result.build = build;
        result.clock = clock;
        result.backup_directory = dir / "backups";
        // Captures a copy of the shared pointer instead of the fixture, so the recorder stays
        // valid for as long as some updater state still holds this callback.
        result.sleep = [sleeps = sleeps](std::chrono::milliseconds pause) {
            std::lock_guard lock(sleeps->mutex);
            sleeps->pauses.push_back(pause);
        };
        return result;
    }

    // Without a cache the updater behaves as it does with no processor running: it changes the
    // table but has nothing in memory to reload.
    std::unique_ptr<RansomwareUpdater> make(const Json& config, std::shared_ptr<PatternCacheAccess> cache = nullptr,
                                            UpdaterBuild build = UpdaterBuild::daemon) const {
        return std::make_unique<RansomwareUpdater>(store->connection_factory(), UpdaterSettings::from_json(config), std::move(cache),
                                                   options(build));
    }

    // Ordering by id shows the order of insertion, which lets tests check list order as well as
    // content. Each row ends in a newline, so an empty result means no rows for that source.
    std::string patterns(const std::string& source) {
        return db.lines(fmt::format("SELECT extension FROM audit_extensions WHERE source = '{}' ORDER BY id", source));
    }
    // Writes straight to the table, past the updater's normalising and its duplicate check, so the
    // extension must be given in its stored form, such as '*.crypt'.
    void add_row(const std::string& extension, const std::string& source) {
        db.exec(
            fmt::format("INSERT INTO audit_extensions (extension, source, description) VALUES ('{}', '{}', 'seeded')",
                        extension, source));
    }
    std::vector<std::filesystem::path> backups() const {
        std::vector<std::filesystem::path> files;
        // Iterating over a directory that does not exist would throw. The updater may not have
        // written a backup yet, so a missing directory counts as no files.
        if (!std::filesystem::exists(dir / "backups")) return files;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "backups")) files.push_back(entry.path());
        // Directory order is unspecified. Sorting makes comparisons stable and also puts the
        // timestamped names in order of time.
        std::sort(files.begin(), files.end());
        return files;
    }
    std::vector<std::chrono::milliseconds> pauses() const {
        // Returns a copy made under the lock, so the caller can compare it while a thread may
        // still be adding pauses.
        std::lock_guard lock(sleeps->mutex);
        return sleeps->pauses;
    }

    TestDatabase db;
    // Created in SetUp, after the table has been reset. The updaters take their connections from
    // its factory, so it has to outlive them.
    std::unique_ptr<VeyraDB> store;
    veyra::testing::PatternListStandIn lists;
    veyra::testing::TempDir dir;
    // Shared with each updater and processor a test builds. Time stands still until a test
    // advances it, which is why descriptions, file names and last_update can be compared exactly.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordedSleeps> sleeps = std::make_shared<RecordedSleeps>();
    LogCapture capture;
};

TEST_F(UpdaterTest, StoresNormalisedEntriesInListOrderAndReloadsTheProcessorsCache) {
    // Traced through: "*.Locky" becomes *.locky and the padded "CRYPT" becomes *.crypt. "*crypted"
    // already starts with a star and stays, while ".dotted" keeps its dot and gives *..dotted. The
    // comment, the blank line and the bare "*." vanish. "dup" is stored twice, which makes six
    // rows.
    lists.serve("/list.txt", list_text({"*.Locky", "  CRYPT \t", "*crypted", ".dotted", "# comment", "", "*.", "ÄRGER",
                                        "dup", "dup"}));
    add_row("*.crypt", "manual");  // a manual row does not count as present
    // The new processor's cache starts out empty, which is where the 0 in the reload message
    // further down comes from.
    const auto processor = create_processor(load_settings(Json::object()).processor.get(), nullptr, clock);
    const auto updater = make(config_with(), pattern_cache_access(*processor));

    EXPECT_TRUE(updater->update_extensions());
    // "ÄRGER" holds a character outside printable ASCII: dropped, and counted in one warning.
    EXPECT_EQ(patterns("remote"), "*.locky\n*.crypt\n*crypted\n*..dotted\n*.dup\n*.dup\n");
    EXPECT_TRUE(capture.contains(
        "⚠️ Dropped 1 list lines: 0 longer than 255 bytes, 1 with characters outside printable ASCII", "RA"));
    // The description carries the time to the minute. Since the manual clock does not move during
    // the check, the same format applied here gives the identical text.
    const std::string description = fmt::format("Auto-updated {}", format_local(clock->local_now(), "%Y-%m-%d %H:%M"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_extensions WHERE source = 'remote' AND description = '" +
                        description + "' AND created_at IS NOT NULL"),
              "6");
    // The table now has seven rows, six remote and one manual, but only five distinct patterns:
    // *.dup is there twice and *.crypt is both remote and manual.
    EXPECT_EQ(processor->ransomware_extensions_cache()->size(), 5u) << "duplicates merged";
    EXPECT_TRUE(capture.contains("🔄 Cache reloaded: 0 → 5 extensions", "RA"));
    // These counts are taken before the insert, so they show only the seeded manual row beside the
    // six entries read from the list.
    EXPECT_TRUE(
        capture.contains("📊 Extensions count - Remote DB: 0, Manual DB: 1, Total DB: 1, Remote Source: 6", "RA"));
    EXPECT_TRUE(capture.contains("📋 Latest extension: '*.crypt' from manual (", "RA"));
    EXPECT_TRUE(capture.contains("📈 Added 6 new extensions to database", "RA"));
    EXPECT_TRUE(capture.contains("✅ Update completed: 6 new extensions added", "RA"));
    EXPECT_TRUE(capture.contains("📊 Remote extensions: 6, Total extensions (all sources): 7", "RA"));

    const UpdaterStatus status = updater->get_status();
    ASSERT_FALSE(status.error);
    EXPECT_EQ(status.last_update, iso_text(clock->local_now()));
    EXPECT_EQ(status.total_extensions, 7);
    EXPECT_TRUE(status.auto_update_enabled);
    // The check ran on the test's own thread; only start_auto_update brings up the scheduler
    // thread.
    EXPECT_FALSE(status.thread_running);
    EXPECT_EQ(status.consecutive_failures, 0);
}

TEST_F(UpdaterTest, AListLargerThanTheCapFailsEachAttemptNamingTheCapAndStoresNothing) {
    // The text comes to 249 bytes, 42 of them header, against a cap of 64. The entry "locky" lies
    // within the first 64 bytes, so an implementation that cut the body at the cap instead of
    // refusing it would store that row and fail the last check.
    lists.serve("/list.txt", list_text({"locky", std::string(200, 'x')}));
    const auto updater = make(config_with({{"max_retries", 2}, {"max_list_bytes", 64}}));

    EXPECT_FALSE(updater->update_extensions());
    for (const char* attempt : {"1/2", "2/2"}) {
        EXPECT_TRUE(capture.contains(fmt::format("🌐 Network error on attempt {}: response body larger than the cap of "
                                                 "64 bytes (GET {})",
                                                 attempt, lists.url("/list.txt")),
                                     "RA"))
            << attempt;
    }
    EXPECT_TRUE(capture.contains("❌ Failed to download from all URLs", "RA"));
    EXPECT_EQ(patterns("remote"), "");
}

TEST_F(UpdaterTest, ForceUpdateMarkerReplacesRemoteRowsAndBacksUpAfterTheDelete) {
    add_row("*.old", "remote");
    add_row("*.mine", "manual");
    // The marker is recognised despite the blanks around it and is taken off before the header is
    // skipped. The three remaining header lines and "# last header" make up the four, so "fresh"
    // is the first entry. The second marker further down starts with # and is not stored.
    lists.serve("/list.txt", list_text({"# last header", "fresh", "##force-update##"}, " \t##force-update##  ") + "\n");
    const auto updater = make(config_with());

    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "*.fresh\n") << "four header lines follow the marker";
    EXPECT_EQ(patterns("manual"), "*.mine\n");
    EXPECT_TRUE(capture.contains("⚡ Detected ##force-update## in remote database.", "RA"));
    EXPECT_TRUE(capture.contains("🗑️ Removed 1 remote extensions before update (force-update)", "RA"));
    EXPECT_TRUE(capture.contains("⚡ Force update triggered (by ##force-update## or remote count=0).", "RA"));

    const auto files = backups();
    ASSERT_EQ(files.size(), 1u);
    // The file name has a resolution of one second, taken from the manual clock.
    EXPECT_EQ(files[0].filename(),
              fmt::format("extensions_backup_{}.json", format_local(clock->local_now(), "%Y%m%d_%H%M%S")));
    const Json backup = Json::parse(veyra::testing::read_file(files[0]));
    // The backup is written after the delete, so *.old is no longer in it and only the manual row
    // remains.
    ASSERT_EQ(backup.size(), 1u) << backup.dump();
    EXPECT_EQ(backup[0]["extension"], "*.mine");

    // While the list keeps its marker every check replaces the remote rows again, unchanged text or not.
    clock->advance(1s);
    EXPECT_TRUE(updater->update_extensions());
    // The first check removed *.old and the second removed the *.fresh row stored by the first,
    // one row each time.
    EXPECT_EQ(count_containing(capture, "🗑️ Removed 1 remote extensions"), 2u);
    EXPECT_EQ(patterns("remote"), "*.fresh\n");
    // The clock moved by a second between the checks, so the second backup got its own name
    // instead of replacing the first.
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(UpdaterTest, ForceUpdateMarkerKeepsTheRemoteRowsUnlessTheirSuccessorsAreStored) {
    // Both cases must leave the old remote row in place. They differ in where the update stops:
    // before there is anything to store, or inside the database step after the delete.
    struct Case {
        const char* label;
        std::vector<std::string_view> entries;  // after the marker, which takes the first header line's place
        bool refuse_insert;
        const char* expected_log;
    };
    // In both cases "# last header" is the fourth header line after the marker. The first case
    // then has only a comment and a blank line left, the second has one valid entry for the
    // trigger to refuse.
    const Case cases[] = {
        {"nothing valid follows the marker", {"# last header", "# only a comment", ""}, false,
         "⚠️ No extensions found in downloaded content"},
        {"the insert fails", {"# last header", "fresh"}, true, "❌ Database update error: pattern refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        db.exec("DELETE FROM audit_extensions");
        db.exec("DROP TRIGGER IF EXISTS refuse_pattern ON audit_extensions");
        // Seeded while no trigger exists. Once the trigger is in place it refuses every insert,
        // this one included.
        add_row("*.old", "remote");
        if (c.refuse_insert) {
            // RAISE EXCEPTION aborts the statement and with it the surrounding transaction. If
            // delete and insert share one transaction, the deleted row comes back. The raised text
            // is what the expected log line ends with.
            db.exec(
                "CREATE OR REPLACE FUNCTION refuse_pattern() RETURNS trigger AS $$ BEGIN "
                "RAISE EXCEPTION 'pattern refused'; END $$ LANGUAGE plpgsql");
            db.exec("CREATE TRIGGER refuse_pattern BEFORE INSERT ON audit_extensions FOR EACH ROW "
                    "EXECUTE FUNCTION refuse_pattern()");
        }
        lists.serve("/list.txt", list_text(c.entries, "##force-update##"));
        // A new updater for each case, so no list text remembered from the previous case can
        // influence this one.
        const auto updater = make(config_with());

        EXPECT_FALSE(updater->update_extensions());
        EXPECT_TRUE(capture.contains(c.expected_log, "RA"));
        EXPECT_EQ(patterns("remote"), "*.old\n") << "deleted only together with storing what replaces them";
    }
}

TEST_F(UpdaterTest, PatctlBuildReadsTheMarkerAsAHeaderLineAndIsNotForcedByAnEmptyTable) {
    add_row("*.old", "remote");
    // The marker takes the first header place, so the last header line is read as an entry.
    lists.serve("/list.txt", "##force-update##\n# a\n# b\n# c\nlast-header\nfresh");
    const auto updater = make(config_with(), nullptr, UpdaterBuild::patctl);

    EXPECT_TRUE(updater->update_extensions(true));
    // The first four lines, marker included, are skipped as the header, which leaves "last-header"
    // and "fresh". *.old survives because this build does not act on the marker by deleting the
    // remote rows.
    EXPECT_EQ(patterns("remote"), "*.old\n*.last-header\n*.fresh\n");
    // Both force messages, the one for the marker and the one for an empty remote table, begin
    // with this sign, so a single check rules out both.
    EXPECT_FALSE(capture.contains("⚡", "RA"));

    db.exec("DELETE FROM audit_extensions");
    // The updater still remembers the text from its first check. In the daemon's build an empty
    // remote table would cause the list to be stored again; here the table stays empty.
    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "") << "an unchanged list is not applied again in patctl's build";
    EXPECT_TRUE(capture.contains("✅ Content unchanged, but will verify database consistency", "RA"));
}

TEST_F(UpdaterTest, UnchangedTextIsSkippedUnlessForcedOrTheRemoteRowsAreGone) {
    const auto updater = make(config_with());
    ASSERT_TRUE(updater->update_extensions());
    const auto first_update = updater->get_status().last_update;
    // Moves the clock so that a last_update wrongly refreshed by the skipped check would differ
    // from the first one.
    clock->advance(5min);

    EXPECT_TRUE(updater->update_extensions());
    EXPECT_TRUE(capture.contains("✅ Database is up to date", "RA"));
    EXPECT_FALSE(capture.contains("✅ No new extensions to add", "RA")) << "no database step";
    EXPECT_EQ(updater->get_status().last_update, first_update);

    // The argument makes the unchanged text go through the database step again. Both entries are
    // present already, so it adds nothing and still counts as a success.
    EXPECT_TRUE(updater->update_extensions(true));
    EXPECT_EQ(count_containing(capture, "✅ No new extensions to add"), 1u);
    EXPECT_EQ(backups().size(), 1u) << "only a step that inserts writes a backup";

    // The remembered text still matches the list, so only the remote count of 0 can make the next
    // check store the entries again.
    db.exec("DELETE FROM audit_extensions WHERE source = 'remote'");
    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "*.locky\n*.crypt\n");
    EXPECT_EQ(count_containing(capture, "⚡ Force update triggered"), 2u) << "the first check and the empty table";
}

TEST_F(UpdaterTest, FallsThroughEndpointsWithRetriesAndDoublingPauses) {
    // The one answer given is repeated for each request, so all three attempts get the 500.
    lists.serve("/broken.txt", {ListAnswer{500, "oops"}});
    // The body is not empty in bytes but holds nothing except white space, which counts as an
    // empty response and is retried like a network error.
    lists.serve("/blank.txt", " \n\t\r\n");
    const std::string refused = "http://192.0.2.1/list.txt";  // plain http beyond loopback: never contacted
    const auto updater = make(config_for(
        {refused, lists.url("/broken.txt"), lists.url("/blank.txt"), lists.url("/list.txt")}, {{"max_retries", 3}}));

    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "*.locky\n*.crypt\n");
    EXPECT_EQ(lists.hits("/broken.txt"), 3u);
    EXPECT_EQ(lists.hits("/blank.txt"), 3u);
    EXPECT_EQ(lists.hits("/list.txt"), 1u);
    // Three attempts have two pauses between them, 1 s and then 2 s, and the doubling starts
    // afresh with each address. The refused address and the one that succeeds at once add none,
    // and no pause follows an address's last attempt.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s}));
    EXPECT_TRUE(capture.contains("❌ Refused list address 'http://192.0.2.1/list.txt'", "RA"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(capture.contains(fmt::format("🌐 Network error on attempt {}/3: 500 Server Error for url: {}",
                                                 attempt, lists.url("/broken.txt")),
                                     "RA"));
    }
    EXPECT_EQ(count_containing(capture, "⚠️ Empty response from remote source"), 3u);
}

TEST_F(UpdaterTest, AllEndpointsFailingLeavesTheTableAlone) {
    add_row("*.kept", "remote");
    // The last field makes the server hold the answer back, so the client runs into its 0.3-second
    // limit.
    lists.serve("/slow.txt", {ListAnswer{200, list_text({"late"}), "text/plain", true}});
    const auto updater = make(config_for({lists.url("/slow.txt"), lists.url("/missing.txt")},
                                         {{"max_retries", 2}, {"timeout_seconds", 0.3}}));

    EXPECT_FALSE(updater->update_extensions());
    EXPECT_EQ(count_containing(capture, "⏰ Timeout on attempt"), 2u);
    EXPECT_TRUE(capture.contains("⏰ Timeout on attempt 2/2", "RA"));
    EXPECT_TRUE(capture.contains("🌐 Network error on attempt 2/2: 404 Client Error for url:", "RA"));
    EXPECT_TRUE(capture.contains("❌ Failed to download from all URLs", "RA"));
    EXPECT_EQ(patterns("remote"), "*.kept\n");
    // Two attempts per address leave one pause each, and the second address starts again at 1 s.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{1s, 1s}));

    // A list of nothing but its header and comments is a failed check too.
    const auto headers_only = make(config_for({lists.url("/headers.txt")}));
    lists.serve("/headers.txt", list_text({"# nothing", "   "}));
    EXPECT_FALSE(headers_only->update_extensions());
    EXPECT_TRUE(capture.contains("⚠️ No extensions found in downloaded content", "RA"));
}

TEST_F(UpdaterTest, HttpsIsVerifiedAgainstTheTrustedAuthoritiesOnly) {
    veyra::testing::TempDir certificates_dir;
    const auto certificates = veyra::testing::make_test_certificates(certificates_dir.path());
    veyra::testing::PatternListStandIn secure(certificates);
    secure.serve("/list.txt", list_text({"secured"}));

    auto trusting = options();
    trusting.http_client = std::make_shared<const HttpClient>(certificates.ca_certificate.string());
    RansomwareUpdater verified(store->connection_factory(), UpdaterSettings::from_json(config_for({secure.url("/list.txt")})), nullptr, trusting);
    EXPECT_TRUE(verified.update_extensions());
    EXPECT_EQ(patterns("remote"), "*.secured\n");

    // The system's authorities do not know the test CA: the certificate is refused.
    RansomwareUpdater system_trust(store->connection_factory(), UpdaterSettings::from_json(config_for({secure.url("/list.txt")})), nullptr,
                                   options());
    // A separate updater with the default client. The check fails while downloading, before the
    // database step, and the single attempt comes from config_for's default.
    EXPECT_FALSE(system_trust.update_extensions(true));
    EXPECT_TRUE(capture.contains("🌐 Network error on attempt 1/1", "RA"));
}

TEST_F(UpdaterTest, FailedDatabaseStepIsAFailureAndTheSameListIsAppliedNextTime) {
    add_row("*.seed", "remote");  // so that an empty remote table does not force the second check
    db.exec(
        "CREATE OR REPLACE FUNCTION refuse_pattern() RETURNS trigger AS $$ BEGIN "
        "RAISE EXCEPTION 'pattern refused'; END $$ LANGUAGE plpgsql");
    // Only the second entry is refused. *.locky comes first and would be accepted, so finding it
    // absent afterwards proves that the whole batch is rolled back together.
    db.exec(
        "CREATE TRIGGER refuse_pattern BEFORE INSERT ON audit_extensions FOR EACH ROW "
        "WHEN (NEW.extension = '*.crypt') EXECUTE FUNCTION refuse_pattern()");
    const auto updater = make(config_with());

    EXPECT_FALSE(updater->update_extensions());
    EXPECT_TRUE(capture.contains("❌ Database update error: pattern refused", "RA"));
    EXPECT_EQ(patterns("remote"), "*.seed\n") << "nothing of the batch is stored";
    EXPECT_FALSE(updater->get_status().last_update);

    db.exec("DROP TRIGGER refuse_pattern ON audit_extensions");
    // The list has not changed since the failed check. It is applied all the same, so its text may
    // be remembered only once it has been stored; otherwise this check would skip it as unchanged.
    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "*.seed\n*.locky\n*.crypt\n");
    EXPECT_TRUE(updater->get_status().last_update);
}

TEST_F(UpdaterTest, KeepsTheNewestBackupsOnly) {
    std::filesystem::create_directories(dir / "backups");
    // Three backups with older timestamps, plus a file whose name does not follow the backup
    // pattern and must survive the pruning.
    for (const char* old : {"extensions_backup_20000101_000000.json", "extensions_backup_20000102_000000.json",
                            "extensions_backup_20000103_000000.json", "operator-notes.txt"})
        dir.write(std::string("backups/") + old, "[]");
    const auto updater = make(config_with({{"backup_keep", 2}}));

    ASSERT_TRUE(updater->update_extensions());
    std::vector<std::string> names;
    for (const auto& file : backups()) names.push_back(file.filename().string());
    // The new backup makes four that match the pattern. Keeping two removes the first two dates of
    // 2000; the notes file is neither counted nor deleted.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "extensions_backup_20000103_000000.json",
                         fmt::format("extensions_backup_{}.json", format_local(clock->local_now(), "%Y%m%d_%H%M%S")),
                         "operator-notes.txt"}));

    // Without backups nothing is written or pruned.
    lists.serve("/list.txt", list_text({"another"}));
    // The list has a new entry, so this check does insert and would normally write a backup. With
    // backups off, even a limit of 1 leaves the three existing files alone.
    const auto quiet = make(config_with({{"backup_before_update", false}, {"backup_keep", 1}}));
    clock->advance(1h);
    ASSERT_TRUE(quiet->update_extensions());
    EXPECT_EQ(backups().size(), 3u);
}

TEST_F(UpdaterTest, OverBroadRemoteEntriesAreDroppedButManualOnesAreTheOperatorsChoice) {
    // "doc*" would match names such as report.docx, and the bare stars match everything.
    // "*.docx.locky" stays, because it needs the literal .locky at the end.
    lists.serve("/list.txt", list_text({"*", "locky", "*.*", "doc*", "*.docx.locky", "*"}));
    const auto updater = make(config_with());

    EXPECT_TRUE(updater->update_extensions());
    EXPECT_EQ(patterns("remote"), "*.locky\n*.docx.locky\n");
    EXPECT_EQ(count_containing(capture, "⚠️ Dropped"), 1u);
    // Four lines are dropped but two patterns are named, so repeats of the same pattern are
    // counted without being listed again.
    EXPECT_TRUE(
        capture.contains("⚠️ Dropped 4 remote entries that would match ordinary file names: '*', '*.doc*'", "RA"));

    // The manual path puts "*." in front even of an entry that starts with a star, so "*" is
    // stored as *.* instead of being dropped.
    EXPECT_TRUE(updater->add_extension_manual("*"));
    EXPECT_EQ(patterns("manual"), "*.*\n");
}

TEST_F(UpdaterTest, ManualAddNormalisesAndRefusesWhatExistsInAnySource) {
    add_row("*.remote", "remote");
    const auto processor = create_processor(load_settings(Json::object()).processor.get(), nullptr, clock);
    const auto updater = make(config_with(), pattern_cache_access(*processor));

    EXPECT_TRUE(updater->add_extension_manual("Malware", "Virus files"));
    // Trimming, lower-casing and removing the leading dots or the "*." bring all five spellings to
    // *.malware. The remote path differs here: it keeps the dot of ".dotted".
    for (const char* same : {"malware", ".malware", "..malware", "*.malware", "  .MALWARE "}) {
        EXPECT_FALSE(updater->add_extension_manual(same)) << same;
    }
    EXPECT_EQ(count_containing(capture, "Extension '*.malware' already exists"), 5u);
    // The pattern exists only as a remote row, which is enough to refuse a manual one.
    EXPECT_FALSE(updater->add_extension_manual("remote"));
    // An empty description is replaced by the dated default text, which is checked further down.
    EXPECT_TRUE(updater->add_extension_manual("*x", ""));
    // Blanks are trimmed to nothing and stored as "*.", while a string of length zero is refused.
    EXPECT_TRUE(updater->add_extension_manual("   "));
    EXPECT_FALSE(updater->add_extension_manual(""));

    EXPECT_EQ(patterns("manual"), "*.malware\n*.*x\n*.\n");
    EXPECT_EQ(db.scalar("SELECT description FROM audit_extensions WHERE extension = '*.malware'"), "Virus files");
    EXPECT_EQ(db.scalar("SELECT description FROM audit_extensions WHERE extension = '*.*x'"),
              fmt::format("Manually added {}", format_local(clock->local_now(), "%Y-%m-%d %H:%M")));
    EXPECT_TRUE(processor->ransomware_extensions_cache()->contains("*.*x"));
    EXPECT_TRUE(capture.contains("🔄 Cache updated with new extension: *.malware", "RA"));
    EXPECT_TRUE(capture.contains("✅ Manual extension added: *.malware", "RA"));

    const auto without_processor = make(config_with());
    // The row is stored without a processor too; only the reload of the cache is left out, and the
    // log says so.
    EXPECT_TRUE(without_processor->add_extension_manual("other"));
    EXPECT_TRUE(capture.contains("ℹ️ Cache will be updated when main system starts", "RA"));
}

TEST_F(UpdaterTest, RemovalsDeleteRowsOfEverySource) {
    add_row("*.both", "remote");
    add_row("*.both", "manual");
    add_row("*.other", "remote");
    const auto processor = create_processor(load_settings(Json::object()).processor.get(), nullptr, clock);
    const auto updater = make(config_with(), pattern_cache_access(*processor));

    // The input is normalised as for an add, so " .BOTH" finds *.both. One call deletes the remote
    // and the manual row alike.
    EXPECT_TRUE(updater->remove_extension_manual(" .BOTH"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_extensions WHERE extension = '*.both'"), "0");
    EXPECT_TRUE(capture.contains("🔄 Cache updated after removing: *.both", "RA"));
    EXPECT_TRUE(capture.contains("✅ Manual extension removed: *.both", "RA"));
    // The cache was reloaded from the table, where only *.other is left.
    EXPECT_EQ(processor->ransomware_extensions_cache()->size(), 1u);

    EXPECT_FALSE(updater->remove_extension_manual("both"));
    EXPECT_TRUE(capture.contains("Extension '*.both' not found", "RA"));

    // Returns the number of rows deleted. On an empty table that is 0, as the last check shows,
    // and not an error.
    EXPECT_EQ(updater->remove_all_extensions(), 1);
    EXPECT_TRUE(capture.contains("✅ Removed all extensions from database (1 rows)", "RA"));
    EXPECT_TRUE(capture.contains("🔄 Cache updated after removing all extensions", "RA"));
    EXPECT_EQ(processor->ransomware_extensions_cache()->size(), 0u);
    EXPECT_EQ(updater->remove_all_extensions(), 0);
}

TEST_F(UpdaterTest, QueriesSearchCountAndReportTheNewestRow) {
    add_row("*.locky", "remote");
    add_row("*.a_b", "manual");
    add_row("*.zip2", "other");
    // The row dated a day ahead is the newest by time, whatever the moment at which the others
    // were inserted. The row with an empty pattern has a fixed time, so its formatted text can be
    // compared exactly.
    db.exec(
        "INSERT INTO audit_extensions (extension, source, created_at) VALUES "
        "('*.newest', 'manual', LOCALTIMESTAMP + interval '1 day'), ('', 'remote', '2001-02-03 04:05:06.5')");
    const auto updater = make(config_with());

    // Sorted because these checks are about which rows match, not about the order in which the
    // search returns them.
    const auto extensions_of = [](const std::vector<Record>& rows) {
        std::vector<std::string> out;
        for (const Record& row : rows) out.push_back(row.text("extension").value_or("?"));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(extensions_of(updater->search_extension("LOCKY")), std::vector<std::string>{"*.locky"});
    EXPECT_EQ(extensions_of(updater->search_extension("_")),
              (std::vector<std::string>{"*.a_b", "*.locky", "*.newest", "*.zip2"}))
        << "`_` is any one character, so only the empty pattern is missing";
    // White space is trimmed from the search text, and an empty text matches all five rows, the
    // one with the empty pattern included.
    EXPECT_EQ(updater->search_extension("  ").size(), 5u);
    const auto dated = updater->search_extension("");
    const auto old =
        std::find_if(dated.begin(), dated.end(), [](const Record& r) { return r.text("extension") == ""; });
    ASSERT_NE(old, dated.end());
    // Search results carry the time as ISO text with six decimal places, so .5 becomes .500000.
    // get_all_extensions keeps the LocalDateTime value instead.
    EXPECT_EQ(old->text("created_at"), "2001-02-03T04:05:06.500000");

    // The remote rows are *.locky and the empty pattern. The 'other' row is in neither of the two
    // counts by source, only in the total of five.
    EXPECT_EQ(updater->get_extensions_count(), 2);
    EXPECT_EQ(updater->get_manual_extensions_count(), 2);
    EXPECT_EQ(updater->get_total_extensions_count(), 5);
    const auto all = updater->get_all_extensions();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_NE(all.front().get_if<LocalDateTime>("created_at"), nullptr) << "the stored time, not text";

    const auto latest = RansomwareUpdaterTestPeer::_get_latest_extension(*updater);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->text("extension"), "*.newest");
    EXPECT_EQ(latest->text("source"), "manual");

    // Sorted by source name here so that the fixed indexes hold: manual, other, remote.
    auto by_source = updater->get_extensions_by_source();
    std::sort(by_source.begin(), by_source.end(),
              [](const SourceCount& a, const SourceCount& b) { return a.source < b.source; });
    ASSERT_EQ(by_source.size(), 3u);
    EXPECT_EQ(by_source[0].source, "manual");
    EXPECT_EQ(by_source[0].count, 2);
    EXPECT_EQ(by_source[2].source, "remote");
    EXPECT_EQ(by_source[2].count, 2);
    EXPECT_EQ(updater->get_status().total_extensions, 5);
}

TEST_F(UpdaterTest, UnreachableDatabaseGivesNeutralResults) {
    ConnectionSettings settings = DatabaseSettings::from_document(veyra::testing::test_config()).connection_settings();
    settings.port = "1";  // nothing listens there
    settings.connect_timeout_seconds = 5;
    auto pool = std::make_shared<ConnectionPool>(settings, 0, 10, 2);
    // A connection is taken only when the factory is called, so the updater can be built and each
    // method then meets the failure by itself.
    const ConnectionFactory unreachable = [pool] { return ScopedConnection(pool, pool->take()); };
    RansomwareUpdater updater(unreachable, UpdaterSettings::from_json(config_with({{"check_interval_minutes", 2}})), nullptr,
                              options(UpdaterBuild::patctl));

    const UpdaterStatus status = updater.get_status();
    ASSERT_TRUE(status.error);
    EXPECT_FALSE(status.error->empty());
    // After an error the status shows neutral values and not the settings: the interval was
    // configured as 2 but is reported as 0.
    EXPECT_FALSE(status.auto_update_enabled);
    EXPECT_EQ(status.check_interval_minutes, 0);
    EXPECT_TRUE(capture.contains("❌ Error getting status: ", "RA"));

    EXPECT_EQ(updater.get_extensions_count(), 0);
    EXPECT_EQ(updater.get_manual_extensions_count(), 0);
    EXPECT_EQ(updater.get_total_extensions_count(), 0);
    EXPECT_TRUE(capture.contains("❌ Error getting total extensions count: ", "RA"));
    EXPECT_TRUE(updater.search_extension("x").empty());
    EXPECT_TRUE(capture.contains("❌ Error searching extensions: ", "RA"));
    EXPECT_FALSE(RansomwareUpdaterTestPeer::_get_latest_extension(updater));
    EXPECT_TRUE(updater.get_extensions_by_source().empty());
    // The exception among these queries: it passes the error on, so a caller can tell a failed
    // read from an empty table.
    EXPECT_THROW(updater.get_all_extensions(), DatabaseError);
    EXPECT_FALSE(updater.add_extension_manual("x"));
    EXPECT_EQ(updater.remove_all_extensions(), 0);

    // The list arrives but cannot be stored: the forced check fails instead of claiming success.
    EXPECT_FALSE(updater.update_extensions(true));
    EXPECT_TRUE(capture.contains("❌ Database update error: ", "RA"));
    // An empty password would be found at position 0 of any text, so the search below means
    // something only when there is one.
    ASSERT_FALSE(settings.password.empty());
    EXPECT_EQ(capture.all_text().find(settings.password), std::string::npos);
}

TEST_F(UpdaterTest, ForceReloadNeedsAProcessor) {
    add_row("*.locky", "remote");
    // The updater was built without cache access, so there is nothing to reload, even though the
    // table has a row.
    EXPECT_FALSE(make(config_with())->force_reload_cache());
    EXPECT_TRUE(capture.contains("⚠️ No audit processor available for cache reload", "RA"));

    const auto processor = create_processor(load_settings(Json::object()).processor.get(), nullptr, clock);
    EXPECT_TRUE(make(config_with(), pattern_cache_access(*processor))->force_reload_cache());
    EXPECT_TRUE(capture.contains("🔄 Cache force reloaded: 0 → 1 extensions", "RA"));
}

TEST_F(UpdaterTest, ThreadCountsConsecutiveFailuresAndASuccessResetsThem) {
    lists.serve("/list.txt", {ListAnswer{404, "gone"}});
    // An interval of 0 lets the checks follow one another without a wait, so six failures build up
    // quickly.
    const auto updater = make(config_with({{"check_interval_minutes", 0}}));
    updater->start_auto_update();
    EXPECT_TRUE(capture.contains("🚀 Starting auto-update scheduler (every 0 minutes)", "RA"));
    updater->start_auto_update();
    EXPECT_TRUE(capture.contains("⚠️ Auto-update thread is already running", "RA"));

    // Waiting for the sixth failure guarantees that the fourth and fifth have passed, so the two
    // checks below are conclusive: the message starts at five.
    ASSERT_TRUE(eventually([&] { return capture.contains("❌ 6 consecutive update failures", "RA"); }));
    EXPECT_TRUE(capture.contains("❌ 5 consecutive update failures", "RA"));
    EXPECT_FALSE(capture.contains("❌ 4 consecutive update failures", "RA"));
    // The thread keeps checking while the test reads, so the count may already be higher than 6.
    EXPECT_GE(updater->get_status().consecutive_failures, 6);
    EXPECT_TRUE(updater->get_status().thread_running);

    lists.serve("/list.txt", list_text({"locky"}));
    ASSERT_TRUE(eventually([&] { return patterns("remote") == "*.locky\n"; }));
    // The row becomes visible before the check has finished its bookkeeping, so the reset of the
    // counter needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return updater->get_status().consecutive_failures == 0; }));

    updater->stop_auto_update();
    EXPECT_FALSE(updater->get_status().thread_running);
}

TEST_F(UpdaterTest, StopEndsTheIntervalWaitAtOnce) {
    // Half a minute is 30 seconds, much longer than the stop is ready to wait, so a stop that does
    // not wake the thread would be noticed.
    const auto updater = make(config_with({{"check_interval_minutes", 0.5}}));
    updater->stop_auto_update();  // never started: both lines, nothing else
    EXPECT_EQ(capture.messages("RA"),
              (std::vector<std::string>{"🛑 Stopping auto-update scheduler...", "✅ Auto-update scheduler stopped"}));

    updater->start_auto_update();
    EXPECT_TRUE(capture.contains("🚀 Starting auto-update scheduler (every 0.5 minutes)", "RA"));
    // Waits for the first check to finish, so that the stop meets the thread at or near its
    // interval wait and not in the middle of a download.
    ASSERT_TRUE(eventually([&] { return capture.contains("✅ Update completed", "RA"); }));
    // A stop that had to wait out the 30-second pause would give up after its 5 seconds and leave
    // the thread running.
    updater->stop_auto_update();
    EXPECT_FALSE(updater->get_status().thread_running);
    EXPECT_EQ(lists.hits("/list.txt"), 1u);

    updater->start_auto_update();
    // A restarted thread checks at once instead of waiting out the interval first, hence the
    // second request.
    ASSERT_TRUE(eventually([&] { return lists.hits("/list.txt") == 2u; })) << "a stopped thread can be started again";
    updater->stop_auto_update();

    const auto disabled = make(config_with({{"enabled", false}}));
    disabled->start_auto_update();
    EXPECT_TRUE(capture.contains("🔄 Auto-update is disabled in configuration", "RA"));
    EXPECT_FALSE(disabled->get_status().thread_running);
    EXPECT_FALSE(disabled->get_status().auto_update_enabled);
}

// A back-off pause that lasts until the test lets it end.
struct HeldPause {
    // Guards both flags. The one condition variable serves both directions: the updater's thread
    // announces entered, the test announces released.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST_F(UpdaterTest, StopDuringABackOffGivesTheThreadUpWithoutTouchingAnythingAgain) {
    // The first address fails with a 503 and has a second attempt left, so the thread goes into
    // the back-off pause. The second address would succeed, which makes any activity after the
    // stop visible.
    lists.serve("/flaky.txt", {ListAnswer{503, "busy"}});
    const auto pause = std::make_shared<HeldPause>();
    auto held = options();
    // Short, so that the stop gives up on the paused thread quickly instead of holding up the
    // test.
    held.stop_wait = 50ms;
    // Holds its own share of the pause state, because the thread running this callback may outlive
    // the updater that was given it.
    held.sleep = [pause](std::chrono::milliseconds) {
        std::unique_lock lock(pause->mutex);
        pause->entered = true;
        pause->changed.notify_all();
        pause->changed.wait(lock, [&] { return pause->released; });
    };
    auto client = std::make_shared<const HttpClient>();
    // Does not keep the client alive. Once the updater is destroyed, its expiry is the sign that
    // the thread has ended and released its state.
    std::weak_ptr<const HttpClient> client_alive = client;
    held.http_client = std::move(client);
    auto processor = create_processor(load_settings(Json::object()).processor.get(), nullptr, clock);
    auto updater = std::make_unique<RansomwareUpdater>(
        store->connection_factory(),
        UpdaterSettings::from_json(config_for({lists.url("/flaky.txt"), lists.url("/list.txt")}, {{"max_retries", 2}})),
        pattern_cache_access(*processor), held);
    held.http_client.reset();  // from here on only the updater's state holds the client

    updater->start_auto_update();
    {
        std::unique_lock lock(pause->mutex);
        // The predicate also covers a thread that entered its pause before this wait began, in
        // which case the notification has already gone by.
        ASSERT_TRUE(pause->changed.wait_for(lock, 10s, [&] { return pause->entered; }));
    }
    updater->stop_auto_update();
    const std::size_t lines_at_stop = capture.messages("RA").size();
    EXPECT_EQ(capture.messages("RA").back(), "✅ Auto-update scheduler stopped");
    // The stop has logged its end, yet the thread exists until its pause is over, and the status
    // reports that truthfully. This is also why the next start is turned down.
    EXPECT_TRUE(updater->get_status().thread_running) << "still inside its pause";
    updater->start_auto_update();
    EXPECT_TRUE(capture.contains("⚠️ Auto-update thread is already running", "RA"));

    // The owner goes away as the daemon's shutdown would have it; the thread must not notice.
    const std::size_t lines_before_end = capture.messages("RA").size();
    // Updater and processor are destroyed while the thread is still paused. From here on the
    // thread may use only what it shares ownership of, not the updater object or the processor's
    // cache.
    updater.reset();
    processor.reset();
    {
        std::lock_guard lock(pause->mutex);
        pause->released = true;
    }
    pause->changed.notify_all();
    ASSERT_TRUE(eventually([&] { return client_alive.expired(); })) << "the thread ended and let go of its state";
    // The line count was taken before the updater was destroyed, so neither its destruction nor
    // the end of the thread may log anything.
    EXPECT_EQ(capture.messages("RA").size(), lines_before_end);
    // The refused start logged its warning between the two counts, so the capture was still
    // recording after the stop.
    EXPECT_GT(lines_before_end, lines_at_stop);
    EXPECT_EQ(lists.hits("/flaky.txt"), 1u) << "no second attempt after the stop";
    EXPECT_EQ(lists.hits("/list.txt"), 0u);
    EXPECT_EQ(patterns("remote"), "");
}

TEST_F(UpdaterTest, ManualChangeWaitsForARunningCheck) {
    // The held-back answer keeps the check inside its download for as long as the test wants.
    lists.serve("/list.txt", {ListAnswer{200, list_text({"locky"}), "text/plain", true}});
    const auto updater = make(config_with());

    auto check = std::async(std::launch::async, [&] { return updater->update_extensions(); });
    // Once the request has arrived the check is under way and holds its lock. Starting the add
    // earlier could let it go first.
    ASSERT_TRUE(lists.wait_for_hits("/list.txt", 1));
    auto add = std::async(std::launch::async, [&] { return updater->add_extension_manual("waiting"); });
    EXPECT_EQ(add.wait_for(300ms), std::future_status::timeout) << "the add must wait for the check's lock";
    EXPECT_EQ(patterns("manual"), "");

    // Lets the server send the held answer. The check then stores its entry and gives up the lock,
    // and the waiting add goes ahead.
    lists.release_stalled();
    EXPECT_TRUE(check.get());
    EXPECT_TRUE(add.get());
    // The order of the log lines shows that the add finished only after the whole check, not just
    // after its download.
    EXPECT_LT(position_of(capture, "✅ Update completed"), position_of(capture, "✅ Manual extension added: *.waiting"));
    EXPECT_EQ(patterns("manual"), "*.waiting\n");
}

}  // namespace
}  // namespace veyra
