#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/base/record.h"
#include "core/base/time_text.h"
#include "core/store/audit_event.h"
#include "core/store/connection_factory.h"
#include "core/store/database_settings.h"
#include "core/store/pg_connection.h"
#include "core/store/read_position.h"
#include "core/store/threat_record.h"

namespace veyra {

class ConnectionPool;
class EventTransaction;

// One pooled connection lent for one scope. Its statements run in one transaction begun at the
// first statement and never committed implicitly; when the scope ends the connection goes back
// to the pool, which rolls back whatever is left open.
class ScopedConnection {
public:
    ScopedConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PgConnection> connection);
    // A connection of no pool, handed to end_of_scope when the scope ends; `unwinding` is true when
    // an exception thrown after the scope began is leaving it.
    using EndOfScope = std::function<void(std::unique_ptr<PgConnection> connection, bool unwinding)>;
    ScopedConnection(std::unique_ptr<PgConnection> connection, EndOfScope end_of_scope);
    ~ScopedConnection();
    ScopedConnection(ScopedConnection&& other) noexcept;
    ScopedConnection& operator=(ScopedConnection&& other) noexcept;
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

    // Rows as Records keyed by the column names the statement gives.
    std::vector<Record> query(std::string_view sql, const Params& params = {});
    // The affected-row count.
    std::int64_t execute(std::string_view sql, const Params& params = {});
    // The whole result, for callers that need the command tag or the column order.
    PgResult run(std::string_view sql, const Params& params = {});
    void commit();
    void rollback();

    PgConnection& connection();
    // Hands the connection back now instead of at the end of the scope.
    void release();

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<PgConnection> connection_;
    EndOfScope end_of_scope_;
    int uncaught_at_start_ = 0;
};

// Lends connections: the most recently returned idle one first, at most `max_lent` at once
// (the next request fails at once, no waiting), at most `max_idle` kept. The mutex guards
// taking and returning only; connections are opened and statements run outside it.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    ConnectionPool(ConnectionSettings settings, std::size_t initial, std::size_t max_lent, std::size_t max_idle);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    std::unique_ptr<PgConnection> take();
    // Drops a lost link, rolls back an open or failed transaction, keeps or closes the rest.
    void give_back(std::unique_ptr<PgConnection> connection) noexcept;
    // Closes the idle connections now; lent ones are closed as their scopes return them
    // (closing a connection another thread is using would race with its statement).
    void close();

    std::size_t max_lent() const { return max_lent_; }
    std::size_t idle_count() const;
    bool closed() const;

private:
    const ConnectionSettings settings_;
    const std::size_t max_lent_;
    const std::size_t max_idle_;
    mutable std::mutex pool_lock_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t lent_ = 0;
    bool closed_ = false;
};

// The event store: pooled access to audit_events, threat_detections and audit_extensions.
class VeyraDB {
public:
    // Opens the pool (2 connections); logs and throws on failure, a missing setting included.
    explicit VeyraDB(const DatabaseSettings& settings, std::shared_ptr<const Clock> clock = system_clock());
    ~VeyraDB();
    VeyraDB(const VeyraDB&) = delete;
    VeyraDB& operator=(const VeyraDB&) = delete;

    ScopedConnection get_connection();
    ConnectionFactory connection_factory();

    std::vector<Record> execute_query(std::string_view query, const Params& params = {});
    // The first column of the first returned row (the new id), else the affected-row count; committed.
    Value execute_insert(std::string_view query, const Params& params = {});
    // Inserts the rows into `table` skipping existing unique_ids, in one transaction; returns the
    // number of rows sent, duplicates included.
    std::int64_t execute_batch_insert(std::string_view table, const std::vector<Record>& data,
                                      std::size_t batch_size = kDefaultBatchSize);
    // The same for typed events, through one EventTransaction (event_transaction.h).
    std::int64_t execute_batch_insert(std::string_view table, const std::vector<AuditEvent>& data,
                                      std::size_t batch_size = kDefaultBatchSize);
    // A transaction on a connection of its own for a source's event groups and then its findings
    // (event_transaction.h). Throws when no connection can be had.
    EventTransaction begin_event_transaction(std::string_view table = "audit_events");
    // The newest time_created of the source, or the current UTC time less one hour. With max_clock_skew,
    // stored times more than that ahead of the database server's clock are passed over.
    TimestampTz get_last_event_time(std::string_view source_system,
                                    std::optional<std::chrono::minutes> max_clock_skew = std::nullopt);
    // The newest stored event of the source that a whole read compares with (read_position.h). A failure
    // is logged as get_last_event_time logs it and thrown: a guessed time would skip events for good.
    NewestStoredEvent newest_stored_event(std::string_view source_system, std::int64_t max_skew_minutes);
    // The stored read position of the source; throws DatabaseError.
    std::optional<ReadPosition> read_position(std::string_view source_system);
    Value insert_audit_event(const Record& event_data);
    Value insert_threat_detection(const Record& threat_data);
    Value insert_threat_detection(const ThreatRecord& threat_data);
    // {"event_summary": [...], "activity_breakdown": [...], "threat_summary": [...], "top_users": [...],
    //  "timeline": [...]}, each a list of row objects (times as ISO text); {} on failure.
    Json get_dashboard_stats(int hours = 24);
    // {"status", "connection", "table_sizes", "recent_events", "pool_status"} or {"status", "error"}.
    Json health_check();
    void close();

private:
    // The union of the rows' keys in first-seen order: the one column list of a batch call.
    static std::vector<std::string> _normalize_batch_data(const std::vector<Record>& data);

    std::shared_ptr<const Clock> clock_;
    Logger& log_;
    std::shared_ptr<ConnectionPool> connection_pool;
};

std::unique_ptr<VeyraDB> create_database(const DatabaseSettings& settings,
                                         std::shared_ptr<const Clock> clock = system_clock());

// Throws DatabaseError unless name is a plain SQL identifier: the only names pasted into statements.
void require_plain_identifier(std::string_view kind, std::string_view name);

// The statement and parameters of insert_threat_detection, shared with EventTransaction.
const std::string& threat_detection_insert_sql();
Params threat_detection_params(const Record& threat_data);
// Findings by COPY: the statement, and one finding as a row of its binary format (between
// binary_copy::start and binary_copy::finish) holding what threat_detection_params binds (no raw data
// as {}, the time left to the column's default). Appending throws DatabaseError (having appended part
// of the row) on a text holding NUL.
const std::string& threat_detections_copy_sql();
void append_threat_detection_copy_row(std::string& out, const ThreatRecord& finding);

// A result value as JSON: times as ISO text, JSON texts parsed when valid.
Json to_json(const Value& value);
Json to_json(const Record& record);

}  // namespace veyra
