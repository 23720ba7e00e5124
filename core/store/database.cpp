/*
 * Lends PostgreSQL connections from a bounded pool and runs the store's queries, inserts and batch
 * copies on them. A ScopedConnection opens a transaction before its first statement; a writer must
 * commit, because the pool rolls back whatever is still open when the scope ends and the
 * connection returns. Single inserts use numbered parameters, while batches are sent as COPY data
 * in groups. The query and insert methods log a failure and rethrow it, whereas the dashboard
 * statistics, the health check and the last event time answer with a substitute value.
 */
#include "core/store/database.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/store/binary_copy.h"
#include "core/store/duplicate_skipping_copy.h"
#include "core/store/event_transaction.h"
#include "core/store/partitions.h"

namespace veyra {
namespace {

// The pool opens two connections at the start, lends at most ten at once and keeps at most two
// idle, so after a burst of ten the eight returned last are closed.
constexpr std::size_t kInitialConnections = 2;
constexpr std::size_t kMaxLent = 10;
constexpr std::size_t kMaxIdle = 2;

// Table and column names are put into SQL text unquoted, so only ASCII letters, digits and
// underscores pass, with no digit in front: "audit_events" passes, while "public.t", "2nd" and an
// empty name do not. The ranges are spelled out to stay independent of the locale.
bool is_plain_identifier(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The stored JSON text of a raw-data field: a JSON text as it is, "{}" when absent.
JsonText json_param(const Value& value) {
    // Only a JsonText counts as JSON already. A plain string abc is encoded as a JSON string,
    // quotes included.
    if (const auto* text = std::get_if<JsonText>(&value)) return *text;
    if (is_null(value)) return JsonText{"{}"};
    return JsonText{compact_json(to_json(value))};
}

// An absent list is sent as an empty array, not as NULL.
Value text_array_param(const Value& value) {
    if (is_null(value)) return TextArray{};
    return value;
}

// raw_event_data is left out because its value needs json_param; insert_audit_event adds it as the
// last parameter.
constexpr std::array<std::string_view, 23> kSingleInsertColumns = {
    "time_created", "event_id",       "event_name",  "source_system",       "source_type", "username",
    "user_sid",     "domain_name",    "user_ip",     "user_port",           "object_type", "object_name",
    "file_path",    "file_extension", "action_type", "action_result",       "access_mask", "desired_access",
    "old_path",     "new_path",       "file_size",   "security_descriptor", "handle_id"};

// The INSERT, its parameters and the COPY statement all take their order from this list.
// append_threat_detection_copy_row writes the same order by hand, so a column added or moved here
// must be changed there too.
constexpr std::array<std::string_view, 10> kThreatColumns = {
    "threat_type",      "severity",       "confidence_score", "audit_event_id", "detection_rule",
    "detection_reason", "affected_files", "affected_users",   "source_system",  "attack_vector"};

// placeholders(1, 3) gives "$1, $2, $3".
std::string placeholders(std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '$';
        out += std::to_string(first + i);
    }
    return out;
}

// The last column comes apart from the array because its value is converted separately. For
// kThreatColumns the statement names 10 + 1 columns and ends at $11, so the caller must pass
// exactly that many parameters, in this order.
template <std::size_t N>
std::string insert_returning_id(std::string_view table, const std::array<std::string_view, N>& columns,
                                std::string_view last_column) {
    std::string names;
    for (auto column : columns) {
        names += column;
        names += ", ";
    }
    names += last_column;
    return fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING id", table, names, placeholders(1, N + 1));
}


// Every window of the dashboard: rows stamped at or after now less $1 hours.
constexpr std::string_view kSince = "now() - make_interval(hours => $1::integer)";

}  // namespace

// The rejected name is quoted as JSON in the message, so control characters in it show up escaped.
void require_plain_identifier(std::string_view kind, std::string_view name) {
    if (!is_plain_identifier(name))
        throw DatabaseError(fmt::format("{} name is not a plain identifier: {}", kind, json_quote(name)));
}

const std::string& threat_detection_insert_sql() {
    static const std::string sql = insert_returning_id("threat_detections", kThreatColumns, "raw_detection_data");
    return sql;
}

const std::string& threat_detections_copy_sql() {
    static const std::string sql = [] {
        std::string names;
        for (auto column : kThreatColumns) names.append(column).append(", ");
        return fmt::format("COPY threat_detections ({}raw_detection_data) FROM STDIN WITH (FORMAT binary)", names);
    }();
    return sql;
}

// Appends one row only; the caller writes the stream's start and end. The row announces 11 fields,
// so an absent optional must still be written as a null, or the server would read the following
// fields out of step.
void append_threat_detection_copy_row(std::string& out, const ThreatRecord& finding) {
    // The order of kThreatColumns, then raw_detection_data.
    namespace copy = binary_copy;
    copy::row(out, static_cast<std::int16_t>(kThreatColumns.size() + 1));
    copy::text(out, finding.threat_type);
    copy::text(out, finding.severity);
    copy::float8(out, finding.confidence_score);
    if (finding.audit_event_id)
        copy::int8(out, *finding.audit_event_id);
    else
        copy::null(out);
    copy::text(out, finding.detection_rule);
    copy::text(out, finding.detection_reason);
    copy::text_array(out, finding.affected_files);
    copy::text_array(out, finding.affected_users);
    if (finding.source_system)
        copy::text(out, *finding.source_system);
    else
        copy::null(out);
    copy::text(out, finding.attack_vector);
    // An empty text is not valid JSON, so "{}" stands in for it, as json_param does for a null.
    copy::text(out, finding.raw_detection_data.empty() ? "{}" : finding.raw_detection_data);
}

// Produces $1 to $11 of threat_detection_insert_sql. The two list columns are singled out so that
// a null becomes an empty array.
Params threat_detection_params(const Record& threat_data) {
    Params params;
    params.reserve(kThreatColumns.size() + 1);
    for (auto column : kThreatColumns) {
        if (column == "affected_files" || column == "affected_users")
            params.push_back(text_array_param(threat_data.get(column)));
        else
            params.push_back(threat_data.get(column));
    }
    params.emplace_back(json_param(threat_data.get("raw_detection_data")));
    return params;
}

// Times become ISO text, and null array elements stay null instead of being dropped, so positions
// in the array are kept.
Json to_json(const Value& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, TimestampTz> || std::is_same_v<T, LocalDateTime>)
                return iso_text(v);
            else if constexpr (std::is_same_v<T, TextArray>) {
                Json array = Json::array();
                for (const auto& element : v) array.push_back(element ? Json(*element) : Json(nullptr));
                return array;
            } else if constexpr (std::is_same_v<T, JsonText>) {
                // Parsing runs without exceptions: a stored text that is not valid JSON comes back
                // as a plain JSON string, and one bad row does not fail the whole answer.
                Json parsed = Json::parse(v.text, nullptr, false);
                return parsed.is_discarded() ? Json(v.text) : parsed;
            } else
                return v;
        },
        value);
}

// Assigning by name means that if a name occurred twice, the later value would win.
Json to_json(const Record& record) {
    Json object = Json::object();
    for (const auto& [name, value] : record) object[name] = to_json(value);
    return object;
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(ConnectionSettings settings, std::size_t initial, std::size_t max_lent,
                               std::size_t max_idle)
    : settings_(std::move(settings)), max_lent_(max_lent), max_idle_(max_idle) {
    // Opened at once, so an exception from open reaches whoever builds the pool and not the first
    // borrower.
    for (std::size_t i = 0; i < initial; ++i) idle_.push_back(PgConnection::open(settings_));
}

ConnectionPool::~ConnectionPool() = default;

// Hands out the connection returned last, provided it still answers the probe, and opens a new one
// when no idle one is left. It does not wait for a free slot: with all of them lent it throws at
// once, so callers should hold a scope no longer than they need.
std::unique_ptr<PgConnection> ConnectionPool::take() {
    std::vector<std::unique_ptr<PgConnection>> lost;  // closed after the lock is released
    {
        std::lock_guard lock(pool_lock_);
        if (closed_) throw DatabaseError("connection pool is closed");
        if (lent_ >= max_lent_)
            throw DatabaseError(fmt::format("connection pool exhausted: all {} connections are in use", max_lent_));
        while (!idle_.empty()) {
            std::unique_ptr<PgConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            // The probe runs under the lock, so other borrowers and returns wait for it. A
            // connection that fails it is set aside and the next idle one is tried.
            if (connection->probe_alive()) {
                ++lent_;
                return connection;
            }
            lost.push_back(std::move(connection));
        }
        ++lent_;  // the slot is held while the new connection opens outside the lock
    }
    try {
        return PgConnection::open(settings_);
    } catch (...) {
        // The slot was counted before opening. Without this step each failed open would use one up
        // for good, and after max_lent_ failures the pool would report itself exhausted with
        // nothing lent.
        std::lock_guard lock(pool_lock_);
        --lent_;
        throw;
    }
}

// Cleans the connection up before the next borrower can get it. An open or failed transaction is
// rolled back; any state other than those and idle means a command may still be running, so the
// connection is dropped. Being noexcept, it turns a failing rollback into a dropped connection.
// The rollback runs before the lock is taken, so other threads do not wait on the server for it.
void ConnectionPool::give_back(std::unique_ptr<PgConnection> connection) noexcept {
    if (!connection) return;
    bool keep = connection->is_ok();
    if (keep) {
        switch (connection->transaction_state()) {
            case TransactionState::Idle:
                break;
            case TransactionState::InTransaction:
            case TransactionState::InError:
                try {
                    connection->rollback();
                } catch (...) {
                    keep = false;
                }
                // A rollback that returned without throwing is not enough: the connection must
                // also be usable and idle to be kept.
                keep = keep && connection->is_ok() && connection->transaction_state() == TransactionState::Idle;
                break;
            default:
                keep = false;
                break;
        }
    }
    std::lock_guard lock(pool_lock_);
    // The slot becomes free whether or not the connection is kept. A connection returned after
    // close() finds closed_ set and is not put back.
    if (lent_ > 0) --lent_;
    if (keep && !closed_ && idle_.size() < max_idle_) idle_.push_back(std::move(connection));
    // Otherwise the connection closes when it goes out of scope here.
}

void ConnectionPool::close() {
    // The idle connections are moved out under the lock and closed after it is released. Those
    // still lent are not touched; each closes when its scope gives it back.
    std::vector<std::unique_ptr<PgConnection>> idle;
    {
        std::lock_guard lock(pool_lock_);
        closed_ = true;
        idle.swap(idle_);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(pool_lock_);
    return idle_.size();
}

bool ConnectionPool::closed() const {
    std::lock_guard lock(pool_lock_);
    return closed_;
}

// ---- ScopedConnection ----

ScopedConnection::ScopedConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PgConnection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// The count of exceptions in flight is remembered so that the end can tell whether a new one is
// unwinding the scope. A scope opened during an unwinding starts at 1 and, if all goes well, also
// ends at 1, which is not reported as a failure.
ScopedConnection::ScopedConnection(std::unique_ptr<PgConnection> connection, EndOfScope end_of_scope)
    : connection_(std::move(connection)),
      end_of_scope_(std::move(end_of_scope)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

ScopedConnection::~ScopedConnection() { release(); }

ScopedConnection::ScopedConnection(ScopedConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      end_of_scope_(std::move(other.end_of_scope_)),
      uncaught_at_start_(other.uncaught_at_start_) {
    // A moved-from std::function may still hold its target, so it is cleared explicitly.
    other.end_of_scope_ = nullptr;
}

ScopedConnection& ScopedConnection::operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far must go back first. Simply overwriting the pointer would
        // close it without lowering the pool's lent count, and its slot would be lost.
        release();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        end_of_scope_ = std::move(other.end_of_scope_);
        other.end_of_scope_ = nullptr;
        uncaught_at_start_ = other.uncaught_at_start_;
    }
    return *this;
}

// A scope from the pool gives its connection back; one with an end-of-scope callback passes the
// connection on, together with whether an exception is unwinding the scope. Giving it back empties
// connection_, so the second branch cannot run after the first. All members end up empty, which
// makes a repeated call, such as the destructor's after an explicit release, do nothing.
void ScopedConnection::release() {
    if (pool_ && connection_) pool_->give_back(std::move(connection_));
    if (end_of_scope_ && connection_)
        end_of_scope_(std::move(connection_), std::uncaught_exceptions() > uncaught_at_start_);
    connection_.reset();
    pool_.reset();
    end_of_scope_ = nullptr;
}

PgConnection& ScopedConnection::connection() {
    if (!connection_) throw DatabaseError("the scope's connection was already returned to the pool");
    return *connection_;
}

// Statements run through one scope share a transaction until commit or rollback. On a pooled
// scope, changes not committed by its end are rolled back by give_back.
PgResult ScopedConnection::run(std::string_view sql, const Params& params) {
    PgConnection& conn = connection();
    conn.ensure_transaction();
    return conn.run(sql, params);
}

std::vector<Record> ScopedConnection::query(std::string_view sql, const Params& params) {
    return run(sql, params).records();
}

std::int64_t ScopedConnection::execute(std::string_view sql, const Params& params) {
    return run(sql, params).affected_rows();
}

void ScopedConnection::commit() { connection().commit(); }
void ScopedConnection::rollback() { connection().rollback(); }

// ---- VeyraDB ----

VeyraDB::VeyraDB(const DatabaseSettings& settings, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), log_(get_logger("DB")) {
    try {
        connection_pool = std::make_shared<ConnectionPool>(settings.connection_settings(), kInitialConnections,
                                                           kMaxLent, kMaxIdle);
    } catch (const std::exception& error) {
        log_.error("Failed to initialize connection pool: {}", error.what());
        throw;
    }
    log_.info("🔗 Veyra DB ready");
}

// Scopes and factories share ownership of the pool and may outlive the store, so it is closed
// explicitly here instead of relying on its destructor.
VeyraDB::~VeyraDB() {
    if (connection_pool) connection_pool->close();
}

// The scope gets its own share of the pool, so there is still a pool to return the connection to
// if the store goes first.
ScopedConnection VeyraDB::get_connection() {
    auto connection = connection_pool->take();
    return ScopedConnection(connection_pool, std::move(connection));
}

ConnectionFactory VeyraDB::connection_factory() {
    // Holding the pool rather than this object keeps the factory safe to call after the store is gone.
    return [pool = connection_pool] {
        // Once the store is gone the pool is closed, so this throws DatabaseError.
        auto connection = pool->take();
        return ScopedConnection(pool, std::move(connection));
    };
}

// Meant for reading: nothing is committed, so a change made by the statement is undone when the
// scope ends.
std::vector<Record> VeyraDB::execute_query(std::string_view query, const Params& params) {
    try {
        ScopedConnection scope = get_connection();
        return scope.query(query, params);
    } catch (const std::exception& error) {
        log_.error("Query failed: {}", error.what());
        throw;
    }
}

// Returns the first column of the first returned row if there is one, or else the number of
// affected rows. With RETURNING id the result is the new id; a plain insert of three rows gives 3,
// and one that inserts nothing gives 0.
Value VeyraDB::execute_insert(std::string_view query, const Params& params) {
    try {
        ScopedConnection scope = get_connection();
        PgResult result = scope.run(query, params);
        const std::int64_t affected = result.affected_rows();
        Value outcome = affected;
        if (affected > 0 && result.row_count() > 0 && result.column_count() > 0) outcome = result.value(0, 0);
        // Without the commit, the returned id would belong to a row that is rolled back at the end
        // of the scope.
        scope.commit();
        return outcome;
    } catch (const std::exception& error) {
        log_.error("Insert failed: {}", error.what());
        throw;
    }
}

// Collects the names of all rows in order of first appearance: rows with (a, b) and (b, c) give a,
// b, c. Rows may therefore differ in their keys.
std::vector<std::string> VeyraDB::_normalize_batch_data(const std::vector<Record>& data) {
    std::vector<std::string> columns;
    std::unordered_set<std::string> seen;
    for (const Record& row : data) {
        // Rows of one call nearly always share one layout: compare before hashing.
        bool same_layout = row.size() == columns.size();
        for (std::size_t i = 0; same_layout && i < columns.size(); ++i)
            same_layout = row.fields()[i].first == columns[i];
        if (same_layout) continue;
        for (const auto& field : row)
            if (seen.insert(field.first).second) columns.push_back(field.first);
    }
    return columns;
}

// Sends the rows in groups over one connection and commits once, after the last group, so
// batch_size bounds the size of the encoded text and not the transaction. The result counts the
// rows sent, including those skipped as duplicates.
std::int64_t VeyraDB::execute_batch_insert(std::string_view table, const std::vector<Record>& data,
                                           std::size_t batch_size) {
    if (data.empty()) return 0;
    try {
        // Identifiers cannot be passed as parameters, so each name is checked before it goes into
        // the SQL text. A batch_size of 0 must be refused too, because the loop below would never
        // advance.
        require_plain_identifier("table", table);
        if (batch_size == 0) throw DatabaseError("batch_size must be at least 1");
        const std::vector<std::string> columns = _normalize_batch_data(data);
        if (columns.empty()) throw DatabaseError("the rows carry no columns");
        for (const auto& column : columns) require_plain_identifier("column", column);
        const std::size_t width = columns.size();

        const std::string column_list = fmt::format("{}", fmt::join(columns, ", "));
        // The keys are views of the strings in columns, which must not change while the map is in
        // use.
        std::unordered_map<std::string_view, std::size_t> column_index;
        for (std::size_t i = 0; i < width; ++i) column_index.emplace(columns[i], i);

        // Holds pointers into data, row after row, so no value is copied before encoding. The
        // smaller of batch size and row count keeps a huge batch_size from reserving room that is
        // never used.
        std::vector<const Value*> values;
        values.reserve(std::min(batch_size, data.size()) * width);
        std::string copy_text;
        // Puts one group of rows, in the fixed column order, into copy_text.
        const auto encode_group = [&](std::size_t start, std::size_t group) {
            values.assign(group * width, nullptr);  // a missing key stays null
            for (std::size_t r = 0; r < group; ++r) {
                const Value** slots = values.data() + r * width;
                const auto& fields = data[start + r].fields();
                for (std::size_t f = 0; f < fields.size(); ++f) {
                    // A field usually sits at its column's own position and needs no lookup. For
                    // columns a, b, c, a row with only b and c fails the comparison twice, and the
                    // map puts them in slots 1 and 2 while slot 0 stays null. The lookup cannot
                    // miss, since columns holds every name in data.
                    if (f < width && fields[f].first == columns[f])
                        slots[f] = &fields[f].second;
                    else
                        slots[column_index.at(fields[f].first)] = &fields[f].second;
                }
            }
            copy_text.clear();
            PgConnection::append_copy_rows(copy_text, values, width);
        };

        ScopedConnection scope = get_connection();
        PgConnection& conn = scope.connection();
        // The statements below go straight to the connection and not through scope.run, so the
        // transaction has to be opened here.
        conn.ensure_transaction();
        // The conflict clause must stay meaningful even when the fast path never uses it: planning
        // it refuses a table without a unique constraint on its key, as the insert itself would.
        conn.exec(fmt::format("EXPLAIN INSERT INTO {0} ({1}) SELECT {1} FROM {0} ON CONFLICT ({1}) DO NOTHING", table,
                              DuplicateSkippingCopy::unique_key_of(conn, table)));

        DuplicateSkippingCopy copy{std::string(table)};
        std::int64_t count = 0;
        try {
            // With 1200 rows and a batch size of 500 the groups are 500, 500 and 200.
            for (std::size_t start = 0; start < data.size(); start += batch_size) {
                const std::size_t group = std::min(batch_size, data.size() - start);
                encode_group(start, group);
                copy.send(conn, column_list, copy_text, group);
                count += static_cast<std::int64_t>(group);
            }
            copy.finish(conn);
        } catch (...) {
            // This must happen while the scope still holds the connection: give_back drops one
            // that is left in the middle of a command.
            copy.drain(conn);
            throw;
        }
        scope.commit();
        log_.info("💾 DB: +{} rows", count);
        return count;
    } catch (const std::exception& error) {
        log_.error("Batch insert failed: {}", error.what());
        throw;
    }
}

// Falls back to one hour before now, both when no event is found and when the lookup fails, so the
// caller cannot tell the two apart except by the log. A failed query is logged twice, first by the
// inner handler and then by the outer one, which does not rethrow.
TimestampTz VeyraDB::get_last_event_time(std::string_view source_system,
                                         std::optional<std::chrono::minutes> max_clock_skew) {
    try {
        std::optional<TimestampTz> last;
        try {
            ScopedConnection scope = get_connection();
            last = newest_event_time(scope, source_system, clock_->utc_now(), max_clock_skew);
        } catch (const std::exception& error) {
            log_.error("Query failed: {}", error.what());
            throw;
        }
        if (last) return *last;
    } catch (const std::exception& error) {
        log_.error("Error getting last event time: {}", error.what());
    }
    TimestampTz fallback = clock_->utc_now();
    // One hour is 3,600,000,000 microseconds, more than a 32-bit int holds, hence the 64-bit
    // operand.
    fallback.utc_micros -= std::int64_t{3600} * 1'000'000;
    return fallback;
}

// Unlike get_last_event_time, a failure is rethrown here, so the caller does not mistake it for a
// real answer.
NewestStoredEvent VeyraDB::newest_stored_event(std::string_view source_system, std::int64_t max_skew_minutes) {
    try {
        ScopedConnection scope = get_connection();
        // The qualified name is needed: inside the class the bare one would find this method and
        // hide the free function.
        return veyra::newest_stored_event(scope, source_system, max_skew_minutes, clock_->utc_now());
    } catch (const std::exception& error) {
        log_.error("Error getting last event time: {}", error.what());
        throw;
    }
}

// Exceptions pass through without being logged here.
std::optional<ReadPosition> VeyraDB::read_position(std::string_view source_system) {
    ScopedConnection scope = get_connection();
    return load_read_position(scope, source_system);
}

Value VeyraDB::insert_audit_event(const Record& event_data) {
    static const std::string sql = insert_returning_id("audit_events", kSingleInsertColumns, "raw_event_data");
    Params params;
    params.reserve(kSingleInsertColumns.size() + 1);
    for (auto column : kSingleInsertColumns) params.push_back(event_data.get(column));
    // Becomes $24, after the 23 listed columns, matching the placeholders in the statement.
    params.emplace_back(json_param(event_data.get("raw_event_data")));
    return execute_insert(sql, params);
}

Value VeyraDB::insert_threat_detection(const Record& threat_data) {
    return execute_insert(threat_detection_insert_sql(), threat_detection_params(threat_data));
}

// Goes through the record form, so nulls and JSON are treated alike for both kinds of input.
Value VeyraDB::insert_threat_detection(const ThreatRecord& threat_data) {
    return insert_threat_detection(threat_data.to_record());
}

// The returned transaction takes over a pooled connection and so occupies one of the pool's slots
// while it holds it.
EventTransaction VeyraDB::begin_event_transaction(std::string_view table) {
    return EventTransaction(get_connection(), table);
}

// The typed counterpart of the record version: all groups go through one EventTransaction, and its
// commit comes last. If a send throws, the commit is not reached. An empty input returns before a
// connection is taken.
std::int64_t VeyraDB::execute_batch_insert(std::string_view table, const std::vector<AuditEvent>& data,
                                           std::size_t batch_size) {
    if (data.empty()) return 0;
    // Optional so that it can be created inside the try block and still be alive after it.
    std::optional<EventTransaction> transaction;
    try {
        if (batch_size == 0) throw DatabaseError("batch_size must be at least 1");
        transaction.emplace(begin_event_transaction(table));
    } catch (const std::exception& error) {
        log_.error("Batch insert failed: {}", error.what());
        throw;
    }
    // From here the transaction logs its own failures.
    const std::span<const AuditEvent> events(data);
    // Each subspan refers to the caller's vector, so no event is copied to form a group.
    for (std::size_t start = 0; start < events.size(); start += batch_size)
        transaction->send_events(events.subspan(start, std::min(batch_size, events.size() - start)));
    return transaction->commit();
}

// Each query borrows its own connection and runs in its own transaction, so the sections may
// reflect slightly different moments. A section without rows is an empty array. If one query
// fails, the result is an empty object and the sections already gathered are dropped.
Json VeyraDB::get_dashboard_stats(int hours) {
    // The names become the keys of the result. Every statement contains kSince and therefore takes
    // the number of hours as its single parameter, $1.
    const std::array<std::pair<std::string_view, std::string>, 5> queries = {{
        {"event_summary",
         fmt::format("SELECT source_system, COUNT(*) AS total_events, COUNT(DISTINCT username) AS unique_users, "
                     "COUNT(DISTINCT file_extension) AS unique_extensions FROM audit_events "
                     "WHERE time_created >= {} GROUP BY source_system",
                     kSince)},
        {"activity_breakdown",
         fmt::format("SELECT CASE event_id WHEN 4656 THEN 'access' WHEN 4659 THEN 'delete_intent' "
                     "WHEN 4660 THEN 'delete' WHEN 4663 THEN 'read' WHEN 9999 THEN 'rename' ELSE 'other' END "
                     "AS activity_type, COUNT(*) AS count FROM audit_events WHERE time_created >= {} "
                     "GROUP BY 1 ORDER BY count DESC, activity_type",
                     kSince)},
        {"threat_summary",
         fmt::format("SELECT threat_type, severity, COUNT(*) AS count, MAX(detection_time) AS latest_detection "
                     "FROM threat_detections WHERE detection_time >= {} GROUP BY threat_type, severity "
                     "ORDER BY count DESC",
                     kSince)},
        {"top_users", fmt::format("SELECT username, source_system, COUNT(*) AS event_count, "
                                  "COUNT(DISTINCT file_extension) AS file_types FROM audit_events "
                                  "WHERE time_created >= {} AND username IS NOT NULL GROUP BY username, source_system "
                                  "ORDER BY event_count DESC LIMIT 10",
                                  kSince)},
        {"timeline",
         fmt::format("SELECT date_trunc('hour', time_created) AS hour, source_system, COUNT(*) AS event_count "
                     "FROM audit_events WHERE time_created >= {} GROUP BY 1, source_system ORDER BY hour DESC",
                     kSince)},
    }};
    try {
        Json stats = Json::object();
        for (const auto& [name, sql] : queries) {
            Json rows = Json::array();
            for (const Record& row : execute_query(sql, {std::int64_t{hours}})) rows.push_back(to_json(row));
            stats[std::string(name)] = std::move(rows);
        }
        return stats;
    } catch (const std::exception& error) {
        log_.error("Failed to get dashboard stats: {}", error.what());
        return Json::object();
    }
}

// Reports trouble in the result instead of throwing. Borrowing a connection is part of the check,
// so a pool with all connections lent also counts as unhealthy, even if the server is fine.
Json VeyraDB::health_check() {
    try {
        ScopedConnection scope = get_connection();
        scope.query("SELECT 1");
        // A partitioned table counts with all its partitions, which are not listed apart.
        const auto tables = scope.query(
            "SELECT t.schemaname, t.tablename, pg_size_pretty(s.bytes) AS size FROM pg_tables t "
            "JOIN pg_class c ON c.oid = format('%I.%I', t.schemaname, t.tablename)::regclass "
            "CROSS JOIN LATERAL (SELECT sum(pg_total_relation_size(relid))::bigint AS bytes "
            "FROM pg_partition_tree(c.oid)) s "
            "WHERE t.schemaname = 'public' AND NOT c.relispartition ORDER BY s.bytes DESC");
        const auto recent =
            scope.query("SELECT COUNT(*) AS count FROM audit_events WHERE time_created >= now() - interval '1 hour'");
        Json table_sizes = Json::array();
        for (const Record& row : tables)
            table_sizes.push_back(
                Json::array({to_json(row.get("schemaname")), to_json(row.get("tablename")), to_json(row.get("size"))}));
        Json health = Json::object();
        health["status"] = "healthy";
        health["connection"] = "ok";
        health["table_sizes"] = std::move(table_sizes);
        // COUNT without GROUP BY returns one row even for an empty table, so front() has a row to
        // read.
        health["recent_events"] = to_json(recent.front().get("count"));
        // The total is the lending limit, not the number of open connections, and the available
        // count covers idle open ones only. With two idle before the check, one is borrowed by the
        // check itself, and the result is 10 and 1.
        health["pool_status"] = Json{{"total_connections", connection_pool->max_lent()},
                                     {"available_connections", connection_pool->idle_count()}};
        return health;
    } catch (const std::exception& error) {
        log_.error("Health check failed: {}", error.what());
        Json health = Json::object();
        health["status"] = "unhealthy";
        health["error"] = error.what();
        return health;
    }
}

void VeyraDB::close() {
    // A repeated call returns here, so the closing is logged once.
    if (!connection_pool || connection_pool->closed()) return;
    connection_pool->close();
    log_.info("🔌 DB connections closed");
}

std::unique_ptr<VeyraDB> create_database(const DatabaseSettings& settings, std::shared_ptr<const Clock> clock) {
    return std::make_unique<VeyraDB>(settings, std::move(clock));
}

}  // namespace veyra
