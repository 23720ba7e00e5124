#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/store/advisory_claims.h"
#include "support/test_support.h"

using namespace veyra;
using veyra::testing::TestDatabase;

namespace {

// Two daemons on one database: each store has its own pool, each claim set its own session.
TEST(AdvisoryClaims, OneHolderAtATimeFreedByReleaseOrByALostSession) {
    TestDatabase db;
    const auto first_store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
    const auto second_store = create_database(DatabaseSettings::from_document(veyra::testing::test_config()));
    auto first = std::make_unique<AdvisoryClaims>(first_store->connection_factory());
    AdvisoryClaims second(second_store->connection_factory());

    EXPECT_TRUE(first->claim("source fas1"));
    EXPECT_TRUE(first->claim("source fas1")) << "held names stay held";
    EXPECT_FALSE(second.claim("source fas1"));
    EXPECT_TRUE(second.claim("source fas2")) << "names are claimed one by one";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction'"), "0")
        << "no transaction is left open on the kept connection";

    // A daemon killed with its names: the server ends its session and the names are free.
    db.exec("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 "
            "AND ((classid::bigint << 32) | objid::bigint) = hashtextextended('veyra source fas1', 0)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool taken_over = false;
    while (!taken_over && std::chrono::steady_clock::now() < deadline) {
        taken_over = second.claim("source fas1");
        if (!taken_over) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken_over);
    EXPECT_FALSE(first->claim("source fas1")) << "a lost session lost its names";

    // A daemon that stops lets its names go.
    EXPECT_TRUE(first->claim("pattern updater"));
    EXPECT_FALSE(second.claim("pattern updater"));
    first.reset();
    EXPECT_TRUE(second.claim("pattern updater"));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "3");
}

}  // namespace
