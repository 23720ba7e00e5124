/*
 * Runs the store against a real Postgres server, from the connection pool up through plain
 * statements and batch inserts to the event, finding and dashboard operations. A test drives the
 * store and then checks the outcome by a second route: the fixture's own database connection,
 * which sees committed rows only, and the captured log. Failures are provoked for real, by
 * renaming a table, killing a server process or sending a bad value. The fixture empties the
 * database around each test and undoes such changes, because the tables outlive a single test.
 * Connection counts are polled, since the server drops a closed session a little later than the
 * client.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/store/database.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::LogCapture;
using veyra::testing::TestDatabase;

namespace {

// Counts the server connections the store holds open (its sessions carry application_name veyra).
std::int64_t server_connections(TestDatabase& db) {
    // The exact counts expected below hold only while the fixture's own connection goes by another
    // application_name.
    return std::stoll(db.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'veyra'"));
}

// Polls every 20 ms until the predicate holds or the limit has passed. The last call after the
// loop gives a condition met during the final sleep its chance, and makes even a limit of zero
// check once.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// The server process id tells one physical connection from another, so tests can see whether the
// pool lent the same one again. Running the query also opens the scope's transaction.
std::int64_t backend_pid(ScopedConnection& scope) {
    return std::get<std::int64_t>(scope.query("SELECT pg_backend_pid() AS pid").at(0).get("pid"));
}

// The offset is kept beside the instant and does not shift it: stamp(1714550400, 3600) and
// stamp(1714550400) are the same moment, written in two zones.
TimestampTz stamp(std::int64_t unix_seconds, std::int32_t offset = 0) {
    return TimestampTz{unix_seconds * 1'000'000, offset};
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A realistic event as the reader produces it, without ransomware_pattern.
Record event(const std::string& unique_id, const std::string& source = "fas1", std::int64_t event_id = 4663,
             std::int64_t unix_seconds = now_seconds()) {
    return Record{{"unique_id", unique_id},
                  {"time_created", stamp(unix_seconds, 7200)},
                  {"event_id", event_id},
                  {"event_name", std::string("Get Object Attributes")},
                  {"source_system", source},
                  {"result", std::string("CLEAN")},
                  {"username", std::string("alice")},
                  {"user_ip", std::string("10.0.0.7")},
                  {"user_port", std::int64_t{445}},
                  {"object_name", std::string("/vol/share/report.docx")},
                  {"file_extension", std::string("docx")},
                  {"action_type", std::string("file_access")},
                  {"file_size", std::int64_t{12345}},
                  {"raw_event_data", JsonText{R"({"EventID": "4663", "note": "caf\u00e9"})"}}};
}

// The ids run from prefix0 to prefix(count-1), so rows of one call do not collide, while a second
// call with the same prefix repeats the same ids.
std::vector<Record> events(int count, const std::string& prefix = "ev-") {
    std::vector<Record> rows;
    for (int i = 0; i < count; ++i) rows.push_back(event(prefix + std::to_string(i)));
    return rows;
}

// Holds the database handle and the log capture that the tests share, and the helpers that alter
// the schema. Whatever a helper or a test creates in the schema has to be undone in TearDown,
// which also runs when an assertion ends a test early.
class Store : public ::testing::Test {
protected:
    void SetUp() override { db.reset(); }
    void TearDown() override {
        // The order matters. The table must have its name back before the trigger on it can be
        // dropped by that name, and the trigger must go before batch_statements, because its
        // function writes there and later inserts into audit_events would fail without the table.
        restore_audit_events();
        db.exec("DROP TRIGGER IF EXISTS count_batch_statements ON audit_events");
        db.exec("DROP TABLE IF EXISTS batch_statements, narrow_events, loose_events");
        db.reset();
    }
    // Tests that depend on the current time pass a clock of their own; the rest run on the system
    // clock. The caller owns the store, which is destroyed at the end of the test body, before
    // TearDown changes the tables.
    std::unique_ptr<VeyraDB> open(std::shared_ptr<const Clock> clock = system_clock()) {
        return create_database(DatabaseSettings::from_document(veyra::testing::test_config()), std::move(clock));
    }
    void hide_audit_events() { db.exec("ALTER TABLE audit_events RENAME TO audit_events_hidden"); }
    void restore_audit_events() {
        // to_regclass gives null for a name that does not exist, so this does nothing when the
        // table is not hidden. A test may therefore restore the table itself and leave TearDown to
        // call this again.
        if (db.scalar("SELECT to_regclass('audit_events_hidden') IS NOT NULL") == "t")
            db.exec("ALTER TABLE audit_events_hidden RENAME TO audit_events");
    }
    // Records the row count and transaction of every INSERT statement on audit_events, in order.
    void count_insert_statements() {
        db.exec("CREATE TABLE batch_statements (seq serial, row_count bigint, top_transaction bigint DEFAULT txid_current())");
        // TearDown drops the trigger and the table but not this function, hence OR REPLACE for the
        // next test that needs it. The transition table new_rows holds the rows really inserted,
        // so rows skipped by ON CONFLICT would not be counted.
        db.exec(R"(CREATE OR REPLACE FUNCTION count_batch_rows() RETURNS trigger LANGUAGE plpgsql AS $$
                   BEGIN INSERT INTO batch_statements (row_count) SELECT count(*) FROM new_rows; RETURN NULL; END $$)");
        // A statement-level trigger fires once per INSERT however many rows it carries, which is
        // what makes the group sizes visible.
        db.exec(
            "CREATE TRIGGER count_batch_statements AFTER INSERT ON audit_events REFERENCING NEW TABLE AS new_rows "
            "FOR EACH STATEMENT EXECUTE FUNCTION count_batch_rows()");
    }

    TestDatabase db;
    LogCapture logs;
};

// ---- the pool and its scopes ----

TEST_F(Store, StartupOpensTwoConnectionsAndHealthCheckSeesOneAvailable) {
    auto store = open();
    EXPECT_TRUE(logs.contains("🔗 Veyra DB ready", "DB"));
    // A backend of an earlier test's closed connection may still be on its way out.
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; })) << server_connections(db);
    // Two of the three rows fall within the last hour and one is two hours old, so a recent count
    // of 2 shows that the old one was left out.
    db.exec(
        "INSERT INTO audit_events (time_created) VALUES (now() - interval '10 minutes'), (now()), "
        "(now() - interval '2 hours')");
    const Json health = store->health_check();
    std::vector<std::string> keys;
    for (const auto& item : health.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "connection", "table_sizes", "recent_events", "pool_status"}));
    EXPECT_EQ(health["status"], "healthy");
    EXPECT_EQ(health["connection"], "ok");
    EXPECT_EQ(health["recent_events"], 2);
    // The total is the pool's limit of ten and not the number open. Two connections are open, and
    // the health check itself holds one of them while it counts, which leaves one available.
    EXPECT_EQ(health["pool_status"], (Json{{"total_connections", 10}, {"available_connections", 1}}));
    bool listed = false;
    for (const auto& triple : health["table_sizes"]) {
        ASSERT_EQ(triple.size(), 3u);
        EXPECT_EQ(triple[0], "public");
        if (triple[1] == "audit_events") listed = triple[2].get<std::string>().find("kB") != std::string::npos;
    }
    EXPECT_TRUE(listed) << health.dump();
}

TEST_F(Store, HealthCheckReportsAMissingTableAsUnhealthy) {
    auto store = open();
    // Renaming the table makes the server raise a genuine error, which has to come back as a
    // result and not as an exception.
    hide_audit_events();
    const Json health = store->health_check();
    EXPECT_EQ(health, (Json{{"status", "unhealthy"}, {"error", "relation \"audit_events\" does not exist"}}));
    EXPECT_TRUE(logs.contains("Health check failed: relation \"audit_events\" does not exist", "DB"));
    restore_audit_events();
    EXPECT_EQ(store->health_check()["status"], "healthy");  // the connection survived the failure
}

TEST_F(Store, TenScopesAtMostAndTheEleventhIsRefusedAtOnce) {
    auto store = open();
    ConnectionFactory factory = store->connection_factory();
    std::vector<ScopedConnection> scopes;
    // The ten come from the factory and the eleventh is asked of the store, which shows that both
    // draw on the same limit.
    for (int i = 0; i < 10; ++i) scopes.push_back(factory());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(store->get_connection(), DatabaseError);
    // Being refused quickly shows that the pool does not wait for a scope to be returned.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 10; })) << server_connections(db);
    // Destroying one scope gives its connection back, and that is enough for the next request to
    // succeed.
    scopes.pop_back();
    ScopedConnection next = store->get_connection();
    EXPECT_EQ(next.query("SELECT 7 AS n").at(0).get("n"), Value{std::int64_t{7}});
    next.release();
    scopes.clear();
    // Only two stay idle; the other eight were closed on return.
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; }));
}

TEST_F(Store, TheMostRecentlyReturnedConnectionIsLentFirst) {
    auto store = open();
    ScopedConnection first = store->get_connection();
    ScopedConnection second = store->get_connection();
    const auto first_pid = backend_pid(first);
    const auto second_pid = backend_pid(second);
    // The second goes back last, so it must be lent first; while it is held, the next scope gets
    // the first one. Both pids come back because two idle connections are as many as the pool
    // keeps.
    first.release();
    second.release();
    ScopedConnection again = store->get_connection();
    EXPECT_EQ(backend_pid(again), second_pid);
    ScopedConnection other = store->get_connection();
    EXPECT_EQ(backend_pid(other), first_pid);
}

TEST_F(Store, NothingIsCommittedUnlessTheScopeCommits) {
    auto store = open();
    {
        ScopedConnection scope = store->get_connection();
        scope.execute("INSERT INTO audit_events (unique_id) VALUES ('discarded')");
        // Not visible to others before commit: the scope's statements run in one open transaction.
        EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    {
        ScopedConnection scope = store->get_connection();
        EXPECT_EQ(scope.execute("INSERT INTO audit_events (unique_id) VALUES ($1), ($2)",
                                {std::string("kept-1"), std::string("kept-2")}),
                  2);
        scope.commit();
        // The scope stays usable after a commit, and this statement starts a new transaction. The
        // rollback discards only that one, leaving the two rows committed before it.
        scope.execute("INSERT INTO audit_events (unique_id) VALUES ('after-commit')");
        scope.rollback();
    }
    EXPECT_EQ(db.scalar("SELECT string_agg(unique_id, ',' ORDER BY unique_id) FROM audit_events"), "kept-1,kept-2");
    {
        // A failed statement leaves the transaction aborted; the pool rolls it back and reuses the link.
        ScopedConnection scope = store->get_connection();
        // Both rows carry the same id and the same instant, so the statement collides with itself
        // and fails as a whole.
        EXPECT_THROW(scope.execute("INSERT INTO audit_events (unique_id, time_created) VALUES "
                                   "('kept-1', '2024-05-01 10:00+00'), ('kept-1', '2024-05-01 10:00+00')"),
                     DatabaseError);
    }
    ScopedConnection scope = store->get_connection();
    // A link still in the aborted transaction would refuse this query, so an answer shows it was
    // rolled back before being lent. The two rows are kept-1 and kept-2.
    EXPECT_EQ(scope.query("SELECT count(*) AS n FROM audit_events").at(0).get("n"), Value{std::int64_t{2}});
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; })) << server_connections(db);
}

TEST_F(Store, AConnectionWhoseServerWentAwayIsDroppedAndTheNextScopeWorks) {
    auto store = open();
    std::int64_t lent_pid = 0;
    {
        ScopedConnection scope = store->get_connection();
        lent_pid = backend_pid(scope);
        // The session is ended from outside while the scope holds it, so the scope learns of it
        // only through its next query, which must fail as a DatabaseError.
        db.scalar("SELECT pg_terminate_backend(" + std::to_string(lent_pid) + ")");
        EXPECT_THROW(scope.query("SELECT 1"), DatabaseError);
    }
    // The idle one is terminated too: the pool must notice before lending it.
    std::int64_t idle_pid = 0;
    {
        ScopedConnection scope = store->get_connection();
        idle_pid = backend_pid(scope);
        // A different pid shows that the dead connection was not put back: this is the other one
        // opened at startup.
        EXPECT_NE(idle_pid, lent_pid);
    }
    db.scalar("SELECT pg_terminate_backend(" + std::to_string(idle_pid) + ")");
    // The server is local: once the backend process is gone, its socket is closed.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(idle_pid)); }));
    // Both startup connections are dead by now, so the pool has to open a new one without the
    // caller noticing an error.
    ScopedConnection scope = store->get_connection();
    const auto fresh_pid = backend_pid(scope);
    EXPECT_NE(fresh_pid, lent_pid);
    EXPECT_NE(fresh_pid, idle_pid);
    EXPECT_EQ(store->execute_query("SELECT 1 AS one").at(0).get("one"), Value{std::int64_t{1}});
}

TEST_F(Store, ClosingEndsEveryConnectionAndRefusesNewScopes) {
    auto store = open();
    ConnectionFactory factory = store->connection_factory();
    // The optional lets the test end this scope at a chosen moment, after the pool has been
    // closed.
    std::optional<ScopedConnection> lent(store->get_connection());
    store->close();
    EXPECT_TRUE(logs.contains("🔌 DB connections closed", "DB"));
    EXPECT_THROW(store->get_connection(), DatabaseError);
    // A factory handed out before the close must refuse as well, because components may hold on to
    // one for longer than the pool is open.
    EXPECT_THROW(factory(), DatabaseError);
    // Of the two startup connections, close() ends the idle one at once; the lent one remains
    // until its scope is reset, which takes the count from 1 to 0.
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 1; }));  // the lent one closes with its scope
    lent.reset();
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 0; }));
}

TEST_F(Store, ThreadsShareThePoolAndANestedScopeTakesASecondConnection) {
    auto store = open();
    ConnectionFactory factory = store->connection_factory();
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Four threads with two scopes each need eight connections at most, below the limit of ten, so
    // no request may be refused. Six threads could ask for twelve and would make the test fail by
    // chance.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                ScopedConnection outer = factory();
                ScopedConnection inner = factory();
                outer.execute("INSERT INTO audit_events (unique_id) VALUES ($1)", {fmt::format("t{}-{}", t, i)});
                outer.commit();
                // The inner scope only reads, so it needs no commit. Its connection is taken while
                // the outer one is still held, and the counter is atomic because all four threads
                // add to it.
                if (inner.query("SELECT 1 AS one").size() == 1) ++done;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done.load(), 100);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "100");
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; }));
}

TEST_F(Store, APoolThatCannotConnectLogsAndRaisesWithoutThePassword) {
    Json wrong_password = veyra::testing::test_config();
    wrong_password["database"]["password"] = "Sup3r-Secret-Value";
    Json no_server = veyra::testing::test_config();
    // Nothing is expected to listen on port 1, so the connection attempt is refused at once and
    // the password never comes into play.
    no_server["database"]["port"] = 1;
    // Two of the cases keep the configured password, so the log is searched for this one as well
    // as for the made-up one.
    const std::string real_password = veyra::testing::test_config()["database"]["password"];
    Json missing = veyra::testing::test_config();
    missing["database"].erase("user");

    const std::vector<std::pair<Json, std::string>> cases = {
        {wrong_password, "password authentication failed for user \"veyra\""},
        {no_server, "Connection refused"},
        {missing, "'user'"},
    };
    for (const auto& [config, expected] : cases) {
        SCOPED_TRACE(expected);
        // Clearing the log per case keeps a message of one failure from satisfying the check of
        // the next.
        logs.clear();
        try {
            create_database(DatabaseSettings::from_document(config));
            FAIL() << "no error";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
            // The logged text must carry the same message as the exception, so whoever catches the
            // error and whoever reads the log see one cause.
            EXPECT_TRUE(logs.contains("Failed to initialize connection pool: " + std::string(error.what()), "DB"));
        }
        EXPECT_EQ(logs.all_text().find("Sup3r-Secret-Value"), std::string::npos);
        EXPECT_EQ(logs.all_text().find(real_password), std::string::npos);
    }
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 0; }));
}

// ---- generic statements ----

TEST_F(Store, QueryAndInsertReturnTypedResultsAndReportFailures) {
    auto store = open();
    // The result depends on the statement: with RETURNING it is the value returned, here the new
    // id; without it, the number of rows inserted, as in the two-row insert below.
    const Value id = store->execute_insert(
        "INSERT INTO audit_events (unique_id, time_created, event_id) VALUES ($1, $2, $3) RETURNING id",
        {std::string("q-1"), stamp(1714550400, 3600), std::int64_t{4660}});
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(id));
    // Committed: another connection sees it as soon as the call returns.
    EXPECT_EQ(db.scalar("SELECT id FROM audit_events WHERE unique_id = 'q-1'"),
              std::to_string(std::get<std::int64_t>(id)));
    EXPECT_EQ(store->execute_insert("INSERT INTO audit_events (unique_id) VALUES ('q-2'), ('q-3')"),
              Value{std::int64_t{2}});
    // This repeats the id and the instant of q-1, given in the same zone, so the conflict clause
    // drops the row and nothing is returned. The store reports that as 0 and not as null.
    EXPECT_EQ(store->execute_insert("INSERT INTO audit_events (unique_id, time_created) VALUES ($1, $2) "
                                    "ON CONFLICT DO NOTHING RETURNING id",
                                    {std::string("q-1"), stamp(1714550400, 3600)}),
              Value{std::int64_t{0}});

    const auto rows = store->execute_query(
        "SELECT unique_id, time_created, event_id, event_id > 4000 AS big, NULL::text AS nothing FROM audit_events "
        "WHERE unique_id = $1",
        {std::string("q-1")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("unique_id"), Value{std::string("q-1")});
    // Written with an offset of 3600 and read back with 0: the column type keeps the instant but
    // not the zone it was written in.
    EXPECT_EQ(rows[0].get("time_created"), Value{stamp(1714550400)});
    EXPECT_EQ(rows[0].get("event_id"), Value{std::int64_t{4660}});
    EXPECT_EQ(rows[0].get("big"), Value{true});
    EXPECT_TRUE(is_null(rows[0].get("nothing")));

    // A failed statement is both logged and thrown, so a caller that swallows the exception still
    // leaves a trace.
    EXPECT_THROW(store->execute_query("SELECT missing_column FROM audit_events"), DatabaseError);
    EXPECT_TRUE(logs.contains("Query failed: column \"missing_column\" does not exist", "DB"));
    EXPECT_THROW(store->execute_insert("INSERT INTO audit_events (unique_id, event_id) VALUES ('q-4', 'x')"),
                 DatabaseError);
    EXPECT_TRUE(logs.contains("Insert failed: invalid input syntax for type bigint: \"x\"", "DB"));
    // These are q-1, q-2 and q-3. The skipped duplicate and the failed q-4 added nothing.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "3");
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; })) << server_connections(db);
}

// ---- batch insert ----

TEST_F(Store, BatchOf1001IsSentAs500And500And1InOneTransaction) {
    auto store = open();
    count_insert_statements();
    // With the default group size, 1001 rows make two full groups and a rest of one, which covers
    // both the repeated step and a short last group.
    EXPECT_EQ(store->execute_batch_insert("audit_events", events(1001)), 1001);
    EXPECT_EQ(db.scalar("SELECT string_agg(row_count::text, ',' ORDER BY seq) FROM batch_statements"), "500,500,1");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "1001");
    // One transaction: groups in savepoints of their own still share its top-level id.
    EXPECT_EQ(db.scalar("SELECT count(DISTINCT top_transaction) FROM batch_statements"), "1");
    EXPECT_TRUE(logs.contains("💾 DB: +1001 rows", "DB"));
    // Stored values keep their kinds: the zone-aware instant and the JSON text byte for byte.
    EXPECT_EQ(db.scalar("SELECT raw_event_data::text FROM audit_events WHERE unique_id = 'ev-0'"),
              R"({"EventID": "4663", "note": "caf\u00e9"})");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE ransomware_pattern IS NULL AND user_port = 445"),
              "1001");
}

TEST_F(Store, WhenTheLastGroupFailsNoRowOfTheCallIsStored) {
    auto store = open();
    std::vector<Record> rows = events(1001);
    // The bad value sits in row 1001, alone in the third group, so the first two groups have
    // already been sent when the server refuses it. An empty table afterwards shows that they were
    // rolled back too.
    rows.back().set("time_created", std::string("not a time"));
    EXPECT_THROW(store->execute_batch_insert("audit_events", rows), DatabaseError);
    EXPECT_TRUE(logs.contains(
        "Batch insert failed: invalid input syntax for type timestamp with time zone: \"not a time\"", "DB"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "0");
    EXPECT_TRUE(eventually([&] { return server_connections(db) == 2; })) << server_connections(db);
}

TEST_F(Store, ResendingAndDuplicatesInsideOneCallAreSkippedButCounted) {
    auto store = open();
    const auto rows = events(30);
    // Groups of seven split the thirty rows into 7, 7, 7, 7 and 2. The result counts the rows
    // handed in, so sending them again also gives 30, although nothing new is stored.
    EXPECT_EQ(store->execute_batch_insert("audit_events", rows, 7), 30);
    // The checksum covers every column of every row in id order, so a row updated or replaced by
    // the second call would change it, where a plain count would not.
    const std::string checksum_sql = "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM audit_events t";
    const std::string before = db.scalar(checksum_sql);
    EXPECT_EQ(store->execute_batch_insert("audit_events", rows, 7), 30);
    EXPECT_EQ(db.scalar(checksum_sql), before);

    Record first = event("dup"), second = event("dup");
    first.set("username", std::string("first"));
    second.set("username", std::string("second"));
    // The call holds three rows but stores two, because the first of the duplicates wins. With the
    // thirty from before, that makes 32.
    EXPECT_EQ(store->execute_batch_insert("audit_events", {first, second, event("solo")}), 3);
    EXPECT_EQ(db.scalar("SELECT string_agg(username, ',') FROM audit_events WHERE unique_id = 'dup'"), "first");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "32");
}

TEST_F(Store, TheColumnListIsTheUnionOfTheRowsKeys) {
    auto store = open();
    std::vector<Record> rows = events(3);
    // Only this row names the column, yet the whole batch has to carry it; the rows without it get
    // null there.
    rows[1].set("ransomware_pattern", std::string("*.locky"));
    rows[1].set("result", std::string("RANSOMWARE"));
    Record sparse{{"unique_id", std::string("sparse")}, {"source_system", std::string("fas2")}};
    rows.push_back(sparse);
    EXPECT_EQ(store->execute_batch_insert("audit_events", rows), 4);
    EXPECT_EQ(db.scalar("SELECT string_agg(unique_id || '=' || coalesce(ransomware_pattern, '-'), ',' ORDER BY id) "
                        "FROM audit_events"),
              "ev-0=-,ev-1=*.locky,ev-2=-,sparse=-");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events WHERE unique_id = 'sparse' AND time_created IS NULL "
                        "AND username IS NULL"),
              "1");

    // A table without ransomware_pattern takes plain batches, and fails only when a row names the column.
    db.exec("CREATE TABLE narrow_events (unique_id text UNIQUE, source_system text)");
    const std::vector<Record> plain = {sparse};
    EXPECT_EQ(store->execute_batch_insert("narrow_events", plain), 1);
    Record classified = sparse;
    classified.set("unique_id", std::string("classified"));
    classified.set("ransomware_pattern", std::string("*.locky"));
    // Here the rejection comes from the server, since the table has no such column. The row stored
    // before it stays, as each call is a transaction of its own.
    EXPECT_THROW(store->execute_batch_insert("narrow_events", {classified}), DatabaseError);
    EXPECT_TRUE(logs.contains("Batch insert failed: column \"ransomware_pattern\"", "DB"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM narrow_events"), "1");

    // Without a unique constraint the conflict target means nothing: refused, nothing stored.
    db.exec("CREATE TABLE loose_events (unique_id text, source_system text)");
    EXPECT_THROW(store->execute_batch_insert("loose_events", plain), DatabaseError);
    EXPECT_TRUE(logs.contains("there is no unique or exclusion constraint matching the ON CONFLICT", "DB"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM loose_events"), "0");
}

TEST_F(Store, BatchRefusesNamesThatAreNotPlainIdentifiers) {
    auto store = open();
    count_insert_statements();
    Record bad_column = event("x");
    // Statement parameters can stand for values but not for names, so column and table names end
    // up in the SQL text itself. That is why they have to pass a check of their form first.
    bad_column.set("username) VALUES ('x'); DROP TABLE threat_detections; --", std::string("y"));
    EXPECT_THROW(store->execute_batch_insert("audit_events", {bad_column}), DatabaseError);
    EXPECT_THROW(store->execute_batch_insert("audit_events; DROP TABLE threat_detections", events(1)), DatabaseError);
    // A leading digit is refused as well, although the rest of the name would pass.
    EXPECT_THROW(store->execute_batch_insert("1audit_events", events(1)), DatabaseError);
    EXPECT_TRUE(logs.contains("Batch insert failed: column name is not a plain identifier", "DB"));
    EXPECT_TRUE(logs.contains("Batch insert failed: table name is not a plain identifier", "DB"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM batch_statements"), "0");
    EXPECT_EQ(db.scalar("SELECT to_regclass('threat_detections') IS NOT NULL"), "t");

    logs.clear();
    // An empty batch is no error: it returns 0 and logs nothing, not even a line about zero rows.
    EXPECT_EQ(store->execute_batch_insert("audit_events", std::vector<Record>{}), 0);
    EXPECT_TRUE(logs.messages("DB").empty());
}

// Of fourteen columns, at most 4,681 rows fit in one statement (4,681 x 14 = 65,534), so the
// requested group of 5,000 cannot go out in one piece with a parameter per value.
TEST_F(Store, LargeGroupsStayWithinTheProtocolsParameterLimit) {
    auto store = open();
    // 14 columns x 5000 rows would be 70,000 parameters in one statement; the protocol allows 65,535.
    EXPECT_EQ(store->execute_batch_insert("audit_events", events(5000), 5000), 5000);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_events"), "5000");
}

// ---- store operations ----

TEST_F(Store, LastEventTimeIsTheNewestOfTheSourceOrAnHourAgo) {
    // A clock that stands still makes the fallback exact: 1714550400 less 3600 seconds, with no
    // allowance for the time the test takes.
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1714550400)));
    auto store = open(clock);
    EXPECT_EQ(store->get_last_event_time("fas1"), stamp(1714550400 - 3600));

    // The row of fas2 is the newest of the three and must not count for fas1. The stored times are
    // also older than the fallback, so the result shows that a stored time wins even when it lies
    // further back than an hour.
    store->execute_batch_insert("audit_events",
                                {event("a", "fas1", 4663, 1714000000), event("b", "fas1", 4663, 1714000500),
                                 event("c", "fas2", 4663, 1714009999)});
    // Postgres puts nulls first in a descending sort, so a row without a time could pass for the
    // newest if it were not left out.
    db.exec("INSERT INTO audit_events (source_system, time_created) VALUES ('fas1', NULL)");
    const TimestampTz newest = store->get_last_event_time("fas1");
    EXPECT_EQ(newest, stamp(1714000500));
    // The quote belongs to the name, which is only compared as a value. It matches no source, so
    // the fallback applies.
    EXPECT_EQ(store->get_last_event_time("it's; --"), stamp(1714550400 - 3600));

    hide_audit_events();
    // Unlike a plain query, this call does not throw when the table is gone: the caller gets the
    // fallback and the failure shows only in the log.
    EXPECT_EQ(store->get_last_event_time("fas1"), stamp(1714550400 - 3600));
    const auto messages = logs.messages("DB");
    ASSERT_GE(messages.size(), 2u);
    // Two entries are expected in this order, because the inner query logs its failure before the
    // outer call logs its own.
    EXPECT_EQ(messages[messages.size() - 2], "Query failed: relation \"audit_events\" does not exist");
    EXPECT_EQ(messages.back(), "Error getting last event time: relation \"audit_events\" does not exist");
}

TEST_F(Store, InsertAuditEventWritesItsColumnsAndJsonText) {
    auto store = open();
    const auto created = now_seconds();
    Record full = event("ignored", "fas1", 4663, created);
    full.set("action_result", std::string("Success"));
    const Value id = store->insert_audit_event(full);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(id));
    const std::string where = " FROM audit_events WHERE id = " + std::to_string(std::get<std::int64_t>(id));
    // unique_id and result are not written by the single-row insert, so concat_ws skips them.
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', unique_id, result, event_id, username, action_result, user_port, "
                        "extract(epoch FROM time_created)::bigint, raw_event_data::text)" +
                        where),
              "4663|alice|Success|445|" + std::to_string(created) + R"(|{"EventID": "4663", "note": "caf\u00e9"})");
    // An event without raw data gets an empty JSON object in that column and not null.
    const Value bare = store->insert_audit_event(Record{{"source_system", std::string("fas1")}});
    EXPECT_EQ(db.scalar("SELECT raw_event_data::text FROM audit_events WHERE id = " +
                        std::to_string(std::get<std::int64_t>(bare))),
              "{}");
    EXPECT_THROW(store->insert_audit_event(Record{{"event_id", std::string("not a number")}}), DatabaseError);
    EXPECT_TRUE(logs.contains("Insert failed: invalid input syntax for type bigint: \"not a number\"", "DB"));
}

TEST_F(Store, AStoredFindingWithANullUserIsVisibleToASecondConnection) {
    auto store = open();
    // The list of users starts with a real null, and audit_event_id is present but null; both have
    // to reach the table as nulls and not as text or zero.
    const Record finding{{"threat_type", std::string("ransomware")},
                         {"severity", std::string("critical")},
                         {"confidence_score", 0.9},
                         {"audit_event_id", Value{}},
                         {"detection_rule", std::string("ransomware_pattern_match")},
                         {"detection_reason", std::string("File matches ransomware pattern: *.locky")},
                         {"affected_files", TextArray{"/vol/share/a.locky"}},
                         {"affected_users", TextArray{std::nullopt, "bob"}},
                         {"source_system", std::string("fas1")},
                         {"attack_vector", std::string("file_encryption")},
                         {"raw_detection_data", JsonText{R"({"pattern": "*.locky", "n": 1})"}}};
    const Value id = store->insert_threat_detection(finding);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(id));
    const std::string where = " FROM threat_detections WHERE id = " + std::to_string(std::get<std::int64_t>(id));
    // concat_ws leaves out null arguments, so a null has to be turned into a visible t by IS NULL.
    // The subscript check confirms that the NULL printed in the array is a null element and not a
    // word.
    EXPECT_EQ(
        db.scalar("SELECT concat_ws('|', threat_type, severity, confidence_score, audit_event_id IS NULL, "
                  "affected_files::text, affected_users::text, affected_users[1] IS NULL, raw_detection_data::text)" +
                  where),
        R"(ransomware|critical|0.9|t|{/vol/share/a.locky}|{NULL,bob}|t|{"pattern": "*.locky", "n": 1})");

    // The fields a finding leaves out get defaults: two empty arrays, an empty JSON object and a
    // detection time.
    const Value bare = store->insert_threat_detection(Record{{"threat_type", std::string("suspicious_activity")}});
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', affected_files::text, affected_users::text, raw_detection_data::text, "
                        "detection_time IS NOT NULL) FROM threat_detections WHERE id = " +
                        std::to_string(std::get<std::int64_t>(bare))),
              "{}|{}|{}|t");
}

TEST_F(Store, DashboardStatsGroupTheRecentRows) {
    auto store = open();
    const auto now = now_seconds();
    std::vector<Record> rows;
    // The first letter of an id picks its source: the three r rows go to fas2 and the other seven
    // to fas1. The last two have an unlisted event id and none at all, and both must land in the
    // group called other.
    const std::vector<std::pair<std::string, Value>> activity = {{"r1", std::int64_t{4663}}, {"r2", std::int64_t{4663}},
                                                                 {"r3", std::int64_t{4663}}, {"d1", std::int64_t{4660}},
                                                                 {"d2", std::int64_t{4660}}, {"n1", std::int64_t{9999}},
                                                                 {"a1", std::int64_t{4656}}, {"i1", std::int64_t{4659}},
                                                                 {"o1", std::int64_t{1234}}, {"o2", Value{}}};
    for (const auto& [id, event_id] : activity) {
        Record row = event(id, id[0] == 'r' ? "fas2" : "fas1", 0, now - 60);
        row.set("event_id", event_id);
        rows.push_back(row);
    }
    // With this change the first fas2 row differs from its neighbours in user and extension, which
    // gives that source two of each while fas1 keeps one.
    rows[0].set("username", std::string("bob"));
    rows[0].set("file_extension", std::string("locky"));
    rows.push_back(event("old", "fas1", 4663, now - 48 * 3600));  // outside the 24-hour window
    store->execute_batch_insert("audit_events", rows);
    db.exec(
        "INSERT INTO threat_detections (threat_type, severity) VALUES ('ransomware', 'critical'), "
        "('ransomware', 'critical'), ('suspicious_activity', 'high')");
    db.exec(
        "INSERT INTO threat_detections (threat_type, severity, detection_time) VALUES "
        "('suspicious_activity', 'medium', now() - interval '3 days')");

    const Json stats = store->get_dashboard_stats();
    std::vector<std::string> keys;
    for (const auto& item : stats.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event_summary", "activity_breakdown", "threat_summary", "top_users",
                                              "timeline"}));
    // Ordered by count, descending; ties in name order.
    Json expected_activity = Json::array();
    for (auto [type, count] : std::vector<std::pair<std::string, int>>{
             {"read", 3}, {"delete", 2}, {"other", 2}, {"access", 1}, {"delete_intent", 1}, {"rename", 1}})
        expected_activity.push_back(Json{{"activity_type", type}, {"count", count}});
    // Three rows of 4663 give read 3, two of 4660 give delete 2, and 4656, 4659 and 9999 give one
    // row each. Among the twos, delete comes before other; among the ones, access comes first.
    EXPECT_EQ(stats["activity_breakdown"], expected_activity);

    Json summary = stats["event_summary"];
    // The order of the sources is not part of what is checked, so they are sorted here before the
    // comparison.
    std::sort(summary.begin(), summary.end(),
              [](const Json& a, const Json& b) { return a["source_system"] < b["source_system"]; });
    EXPECT_EQ(summary, Json::parse(R"([
        {"source_system": "fas1", "total_events": 7, "unique_users": 1, "unique_extensions": 1},
        {"source_system": "fas2", "total_events": 3, "unique_users": 2, "unique_extensions": 2}])"));

    EXPECT_EQ(stats["threat_summary"].size(), 2u);
    EXPECT_EQ(stats["threat_summary"][0]["threat_type"], "ransomware");
    EXPECT_EQ(stats["threat_summary"][0]["count"], 2);
    EXPECT_TRUE(stats["threat_summary"][0]["latest_detection"].is_string());

    EXPECT_EQ(stats["top_users"][0], Json::parse(R"({"username": "alice", "source_system": "fas1", "event_count": 7,
                                                      "file_types": 1})"));
    // Users are counted per source, so alice appears once for fas1 and once for fas2, and bob
    // makes the third entry.
    EXPECT_EQ(stats["top_users"].size(), 3u);

    std::int64_t timeline_total = 0;
    for (const auto& bucket : stats["timeline"]) {
        const std::string hour = bucket["hour"];
        EXPECT_NE(hour.find(":00:00"), std::string::npos) << hour;
        timeline_total += bucket["event_count"].get<std::int64_t>();
    }
    // Each of the ten recent rows is counted in one bucket, whichever hour the run falls in, and
    // the row from 48 hours ago in none.
    EXPECT_EQ(timeline_total, 10);
    // A window of 72 hours takes in that older row as well, which raises read from 3 to 4.
    EXPECT_EQ(store->get_dashboard_stats(72)["activity_breakdown"][0]["count"], 4);

    hide_audit_events();
    // A failure gives an empty object and a log entry, so callers have to expect the keys to be
    // missing.
    EXPECT_EQ(store->get_dashboard_stats(), Json::object());
    EXPECT_TRUE(logs.contains("Failed to get dashboard stats: relation \"audit_events\" does not exist", "DB"));
}

}  // namespace
