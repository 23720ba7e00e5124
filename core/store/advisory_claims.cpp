#include "core/store/advisory_claims.h"

namespace veyra {

AdvisoryClaims::AdvisoryClaims(ConnectionFactory connection_factory)
    : connection_factory_(std::move(connection_factory)) {}

AdvisoryClaims::~AdvisoryClaims() { release_all(); }

bool AdvisoryClaims::claim(std::string_view name) {
    for (int attempt = 0;; ++attempt) {
        try {
            if (!connection_) connection_.emplace(connection_factory_());
            // A held name stays held while the session lives: asking it again would only stack the lock.
            const bool held = held_.contains(name);
            const auto rows = held ? connection_->query("SELECT true AS claimed")
                                   : connection_->query(
                                         "SELECT pg_try_advisory_lock(hashtextextended($1, 0)) AS claimed",
                                         {"veyra " + std::string(name)});
            // A session lock outlives the transaction; none is left open on a connection kept this long.
            connection_->commit();
            const auto* claimed = rows.empty() ? nullptr : rows.front().get_if<bool>("claimed");
            if (claimed == nullptr || !*claimed) return false;
            if (!held) held_.emplace(name);
            return true;
        } catch (const DatabaseError&) {
            // A lost session has lost its names with it: they are asked for again, once, on a fresh one.
            const bool lost = connection_ && !connection_->connection().is_ok();
            if (!lost || attempt > 0) throw;
            connection_.reset();
            held_.clear();
        }
    }
}

void AdvisoryClaims::release_all() noexcept {
    if (!connection_) return;
    try {
        // The connection goes back to the pool: it must carry no lock to its next user.
        if (!held_.empty()) connection_->query("SELECT pg_advisory_unlock_all()");
        connection_->commit();
    } catch (...) {
        // A connection that cannot answer is dropped by the pool, and its locks with it.
    }
    held_.clear();
    connection_.reset();
}

}  // namespace veyra
