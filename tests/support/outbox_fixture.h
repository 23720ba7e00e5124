#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/store/alert_outbox.h"
#include "core/store/database.h"
#include "support/test_support.h"

namespace veyra::testing {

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
