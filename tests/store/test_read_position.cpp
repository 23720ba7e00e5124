// The read position row: stored only with the transaction it was saved in, replaced per source, read
// back whole; and the newest stored time a read from the start compares with.
#include <gtest/gtest.h>

#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/read_position.h"
#include "support/test_support.h"

namespace veyra {
namespace {

using veyra::testing::TestDatabase;

// Every test begins with a reset database and a store built after that reset. The db member
// reaches the tables through plain SQL, so a test can prepare or count rows without going through
// the store it is checking.
class ReadPositionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.reset();
        store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
    }
    void TearDown() override {
        store.reset();
        db.reset();
    }

    // Fills every field and lets only the offset vary, so comparing a row read back with the one
    // saved shows any column that was lost or altered. The source is the same each time, which
    // makes a later save hit the earlier row.
    static ReadPosition position(std::uint64_t offset) {
        ReadPosition p;
        p.source_system = "fas1";
        p.device = 0xFFFF'FFFF'0000'0001ull;  // beyond a signed BIGINT: kept bit for bit
        p.inode = 42;
        p.path = "/mnt/fas1/audit.xml";
        // Above 2^53, so a trip through a double would change the last digits and fail the
        // comparison.
        p.modified_nanoseconds = 1'714'550'400'123'456'789;
        p.offset = offset;
        p.tail_digest = "tail";
        p.prolog_length = 120;
        p.prolog_digest = "prolog";
        p.event_form = "ontap";
        return p;
    }

    TestDatabase db;
    std::unique_ptr<VeyraDB> store;
};

TEST_F(ReadPositionStoreTest, StoredWithItsTransactionOnlyAndReplacedPerSource) {
    EXPECT_FALSE(store->read_position("fas1"));
    {
        // The transaction goes out of scope without a commit, so the position saved in it must
        // leave no trace for the read that follows.
        EventTransaction rolled_back = store->begin_event_transaction();
        rolled_back.save_read_position(position(500));
    }
    EXPECT_FALSE(store->read_position("fas1"));

    EventTransaction first = store->begin_event_transaction();
    first.save_read_position(position(500));
    first.commit();
    EXPECT_EQ(store->read_position("fas1"), position(500));

    ReadPosition later = position(900);
    // The first row held "ontap" here. A replacement that skipped absent values would keep it, and
    // the comparison with the later position would fail.
    later.event_form.reset();
    EventTransaction second = store->begin_event_transaction();
    second.save_read_position(later);
    second.commit();
    EXPECT_EQ(store->read_position("fas1"), later);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit_read_positions"), "1");
}

// Rows later than the server's clock plus the allowed skew must not count as newest. With 10
// minutes allowed, a row at +1 day is passed over and "a" at -1 hour is the answer, while one at
// +5 minutes counts; with 0 allowed, that same row is passed over too.
TEST_F(ReadPositionStoreTest, NewestStoredTimeLeavesOutEventsTooFarAheadOfTheServersClock) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rows;  // unique_id, time relative to the server's now()
        std::int64_t skew_minutes;
        std::vector<std::string> at_newest;  // empty: no newest time
    };
    const Case cases[] = {
        {"none stored", {}, 10, {}},
        {"the newest in the past", {{"a", "-2 hours"}, {"b", "-1 hour"}}, 10, {"b"}},
        {"two at the newest time", {{"a", "-2 hours"}, {"b", "-1 hour"}, {"c", "-1 hour"}}, 10, {"b", "c"}},
        {"one a day ahead", {{"a", "-1 hour"}, {"f", "+1 day"}}, 10, {"a"}},
        {"one within the allowed skew", {{"a", "-1 hour"}, {"f", "+5 minutes"}}, 10, {"f"}},
        {"no skew allowed", {{"a", "-1 hour"}, {"f", "+5 minutes"}}, 0, {"a"}},
        {"another source's newer event", {{"a", "-1 hour"}, {"other:x", "-1 minute"}}, 10, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.reset();
        // One fixed instant for the whole case, so "-1 hour" rows share it exactly.
        db.exec("CREATE TEMP TABLE IF NOT EXISTS base AS SELECT date_trunc('second', now()) AS t");
        for (const auto& [id, offset] : c.rows) {
            // The id prefix alone decides the source, so a case can add a newer row of fas2 that a
            // query for fas1 has to ignore.
            const bool other = id.starts_with("other:");
            db.exec("INSERT INTO audit_events (unique_id, time_created, source_system) SELECT '" + id +
                    "', t + interval '" + offset + "', '" + (other ? "fas2" : "fas1") + "' FROM base");
        }
        const NewestStoredEvent newest = store->newest_stored_event("fas1", c.skew_minutes);
        EXPECT_EQ(newest.time.has_value(), !c.at_newest.empty());
        std::vector<std::string> ids = newest.unique_ids_at_time;
        // The ids sharing the newest time may come in any order; the expected lists are written
        // sorted.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.at_newest);
    }
}

TEST_F(ReadPositionStoreTest, AFailedNewestTimeQueryIsLoggedAndThrown) {
    db.exec("ALTER TABLE audit_events RENAME COLUMN time_created TO time_hidden");
    veyra::testing::LogCapture capture;
    EXPECT_THROW(store->newest_stored_event("fas1", 10), DatabaseError);
    // The name is put back before the ASSERT below, which would leave the test at once on failure
    // and hand later tests a table without its column.
    db.exec("ALTER TABLE audit_events RENAME COLUMN time_hidden TO time_created");
    const auto messages = capture.messages("DB");
    ASSERT_EQ(messages.size(), 1u);
    // Only the beginning is compared, since the rest of the message may vary.
    EXPECT_EQ(messages[0].rfind("Error getting last event time: ", 0), 0u) << messages[0];
}

}  // namespace
}  // namespace veyra
