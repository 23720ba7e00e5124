#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/alert_outbox.h"
#include "core/store/database.h"
#include "support/test_support.h"

namespace veyra::testing {

// The number of the row an id is in, 1 for the first row written: a row's ids step by the alerts it can
// hold, and an alert alone in its row has the row's id.
inline std::int64_t row_number(std::int64_t id) { return (id - 1) / static_cast<std::int64_t>(kAlertsPerRow) + 1; }
// The same in SQL, for a column of ids.
inline std::string row_number_sql(std::string_view column) {
    return fmt::format("(({} - 1) / {} + 1)", column, kAlertsPerRow);
}

// A test on the throwaway database with an empty outbox and a store to write alert requests through.
class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.reset();
        store_ = create_database(DatabaseSettings::from_document(test_config()));
    }
    void TearDown() override { db_.reset(); }

    // Writes the requests and commits them.
    void enqueue(const std::vector<AlertRequest>& requests) {
        auto scope = store_->get_connection();
        alert_outbox::enqueue(scope, requests);
        scope.commit();
    }

    TestDatabase db_;
    std::unique_ptr<VeyraDB> store_;
};

}  // namespace veyra::testing
