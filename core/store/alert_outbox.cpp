#include "core/store/alert_outbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/json_text.h"
#include "core/store/binary_copy.h"
#include "core/store/database.h"
#include "core/store/pg_connection.h"

namespace veyra::alert_outbox {
namespace {

TextArray texts_of(std::size_t count, const auto& text_of) {
    TextArray out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(text_of(i));
    return out;
}

TextArray output_names(const std::vector<std::string>& outputs) {
    return texts_of(outputs.size(), [&](std::size_t i) { return outputs[i]; });
}

std::int64_t whole_number(const Record& row, std::string_view name) {
    const auto* value = row.get_if<std::int64_t>(name);
    if (!value) throw DatabaseError(fmt::format("alert_outbox: column {} is not a whole number", name));
    return *value;
}

// One (row, output) pair as fetch_due reads it.
DueAlert due_alert_of(const Record& row) {
    DueAlert alert;
    alert.id = whole_number(row, "id");
    AlertRequest& request = alert.request;
    if (const auto* created = row.get_if<TimestampTz>("created_at")) request.time = *created;
    request.type = row.text("alert_type").value_or("");
    request.level = row.text("level").value_or("");
    request.source = row.text("source").value_or("");
    request.title = row.text("title").value_or("");
    request.message = row.text("message").value_or("");
    request.fields = Json::parse(row.text("fields").value_or("{}"), nullptr, false);
    if (!request.fields.is_object()) request.fields = Json::object();
    alert.output = row.text("output").value_or("");
    alert.attempts = static_cast<int>(whole_number(row, "attempts"));
    return alert;
}

// The final states, as the statements below test them.
constexpr std::string_view kFinalStates = "('delivered', 'suppressed', 'given_up')";

// True for a row o that some output of the array $n has not finished with.
std::string owed_to_one_of(int n) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM unnest(${}::text[]) AS wanted(name) WHERE NOT EXISTS ("
        "SELECT 1 FROM alert_outbox_delivery d WHERE d.outbox_id = o.id AND d.output = wanted.name "
        "AND d.state IN {}))",
        n, kFinalStates);
}

// Settles the listed rows whose outputs all hold a final state.
void settle(ScopedConnection& scope, const TextArray& ids, const std::vector<std::string>& outputs, TimestampTz now) {
    static const std::string sql = fmt::format(
        "UPDATE alert_outbox o SET settled_at = $3 WHERE o.id = ANY($1::bigint[]) AND o.settled_at IS NULL "
        "AND NOT {}",
        owed_to_one_of(2));
    scope.execute(sql, {ids, output_names(outputs), now});
}

}  // namespace

const std::string& copy_sql() {
    static const std::string sql =
        "COPY alert_outbox (created_at, alert_type, level, source, title, message, fields) FROM STDIN "
        "WITH (FORMAT binary)";
    return sql;
}

void append_copy_row(std::string& out, const AlertRequest& request) {
    binary_copy::row(out, 7);
    binary_copy::timestamptz(out, request.time);
    binary_copy::text(out, request.type);
    binary_copy::text(out, request.level);
    binary_copy::text(out, request.source);
    binary_copy::text(out, request.title);
    binary_copy::text(out, request.message);
    // Spelled as dump() spells it, by the writer that does not walk it a character at a time.
    thread_local std::string fields;
    fields.clear();
    append_dense_json(fields, request.fields);
    binary_copy::text(out, fields);
}

void enqueue(PgConnection& connection, std::span<const AlertRequest> requests) {
    if (requests.empty()) return;
    connection.ensure_transaction();
    std::string rows;
    binary_copy::start(rows);
    for (const AlertRequest& request : requests) append_copy_row(rows, request);
    binary_copy::finish(rows);
    // COPY stores the rows in the order sent, so the ids follow it.
    connection.copy_in(copy_sql(), rows);
}

void enqueue(ScopedConnection& scope, std::span<const AlertRequest> requests) { enqueue(scope.connection(), requests); }

std::vector<DueAlert> fetch_due(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now,
                                std::size_t limit) {
    std::vector<DueAlert> due;
    if (outputs.empty() || limit == 0) return due;
    // The unsettled rows a chunk at a time, in id order through their index, then the pairs due among
    // them. As one statement over all unsettled rows the server sorted every one of them for each turn
    // (its planner cannot tell how few pairs are due), seconds a turn once an attack left millions
    // waiting; this way a turn reads about the rows it takes, however many wait behind them. Rows that
    // only wait for a retry (an output down) are walked past in chunks that double, so a long stretch of
    // them costs a few statements, not thousands.
    constexpr std::int64_t kLargestChunk = 65'536;
    const Value names(output_names(outputs));
    auto chunk = static_cast<std::int64_t>(std::max<std::size_t>(limit, 100));
    std::int64_t after = 0;  // ids start at 1
    while (due.size() < limit) {
        const auto heads = scope.query(
            "SELECT id FROM alert_outbox WHERE settled_at IS NULL AND id > $1 ORDER BY id LIMIT $2", {after, chunk});
        if (heads.empty()) break;
        const TextArray ids =
            texts_of(heads.size(), [&](std::size_t i) { return std::to_string(whole_number(heads[i], "id")); });
        after = whole_number(heads.back(), "id");
        const auto rows = scope.query(
            "SELECT o.id, o.created_at, o.alert_type, o.level, o.source, o.title, o.message, o.fields::text AS fields, "
            "wanted.name AS output, COALESCE(d.attempts, 0)::bigint AS attempts "
            "FROM alert_outbox o CROSS JOIN unnest($1::text[]) AS wanted(name) "
            "LEFT JOIN alert_outbox_delivery d ON d.outbox_id = o.id AND d.output = wanted.name "
            "WHERE o.id = ANY($4::bigint[]) AND o.settled_at IS NULL "
            "AND (d.outbox_id IS NULL OR (d.state = 'failed' AND d.next_try <= $2)) "
            "ORDER BY o.id, wanted.name LIMIT $3",
            {names, now, static_cast<std::int64_t>(limit - due.size()), ids});
        for (const auto& row : rows) due.push_back(due_alert_of(row));
        if (static_cast<std::int64_t>(heads.size()) < chunk) break;
        chunk = std::min(chunk * 2, kLargestChunk);
    }
    return due;
}

void record(ScopedConnection& scope, std::span<const DeliveryRecord> records, const std::vector<std::string>& outputs,
            TimestampTz now) {
    if (records.empty()) return;
    const auto column = [&](auto&& text_of) { return Value(texts_of(records.size(), text_of)); };
    TextArray next_tries;
    for (const auto& entry : records)
        next_tries.push_back(entry.next_try ? std::optional<std::string>(iso_text(*entry.next_try)) : std::nullopt);
    const Value ids = column([&](std::size_t i) { return std::to_string(records[i].id); });
    scope.execute(
        "INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try, updated_at) "
        "SELECT DISTINCT ON (i, o) i, o, s, a, n, $6 FROM unnest($1::bigint[], $2::text[], $3::text[], "
        "$4::integer[], $5::timestamptz[]) WITH ORDINALITY AS r(i, o, s, a, n, k) ORDER BY i, o, k DESC "
        "ON CONFLICT (outbox_id, output) DO UPDATE SET state = EXCLUDED.state, attempts = EXCLUDED.attempts, "
        "next_try = EXCLUDED.next_try, updated_at = EXCLUDED.updated_at",
        {ids, column([&](std::size_t i) { return records[i].output; }),
         column([&](std::size_t i) { return std::string(delivery_state_name(records[i].state)); }),
         column([&](std::size_t i) { return std::to_string(records[i].attempts); }), Value(std::move(next_tries)),
         now});
    settle(scope, std::get<TextArray>(ids), outputs, now);
}

std::int64_t give_up_older_than(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz cutoff,
                                TimestampTz now, std::size_t limit) {
    // One statement on the server for up to `limit` rows: every output still owed an outcome gets
    // given_up, and the rows settle, since nothing is owed on them any more. The old rows are the
    // oldest unsettled ones in id order, up to the first that is still young: ids follow the time a row
    // was made, so no index of its own on that time is kept up by every row a cycle writes.
    static const std::string sql = fmt::format(
        "WITH head AS (SELECT id, created_at FROM alert_outbox WHERE settled_at IS NULL "
        // Evaluated once: when the oldest unsettled row is young, the scan below is not made at all.
        "AND (SELECT created_at < $1 FROM alert_outbox WHERE settled_at IS NULL ORDER BY id LIMIT 1) "
        "ORDER BY id LIMIT $4), "
        "young AS (SELECT min(id) AS id FROM head WHERE created_at >= $1), "
        "old AS (SELECT head.id FROM head, young WHERE young.id IS NULL OR head.id < young.id), "
        "marked AS (INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try, updated_at) "
        "SELECT old.id, wanted.name, 'given_up', 0, NULL, $3 FROM old CROSS JOIN unnest($2::text[]) AS wanted(name) "
        "ON CONFLICT (outbox_id, output) DO UPDATE SET state = 'given_up', next_try = NULL, "
        "updated_at = EXCLUDED.updated_at WHERE alert_outbox_delivery.state NOT IN {}) "
        "UPDATE alert_outbox o SET settled_at = $3 FROM old WHERE o.id = old.id AND o.settled_at IS NULL",
        kFinalStates);
    return scope.execute(sql, {cutoff, output_names(outputs), now, static_cast<std::int64_t>(limit)});
}

std::int64_t settle_finished(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now) {
    // With no output nothing is finished: the rows wait for the next one.
    if (outputs.empty()) return 0;
    static const std::string sql =
        fmt::format("UPDATE alert_outbox o SET settled_at = $2 WHERE o.settled_at IS NULL AND NOT {}", owed_to_one_of(1));
    return scope.execute(sql, {output_names(outputs), now});
}

std::int64_t retry_failed_now(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz now) {
    return scope.execute(
        "UPDATE alert_outbox_delivery SET next_try = $2 WHERE state = 'failed' AND next_try > $2 "
        "AND output = ANY($1::text[])",
        {output_names(outputs), now});
}

std::optional<TimestampTz> next_retry(ScopedConnection& scope, const std::vector<std::string>& outputs) {
    if (outputs.empty()) return std::nullopt;
    // The conditions of fetch_due, so that a time it gives is one at which fetch_due finds the row; in
    // next_try order, so the walk stops at the first failed delivery still owed.
    const auto rows = scope.query(
        "SELECT d.next_try FROM alert_outbox_delivery d JOIN alert_outbox o ON o.id = d.outbox_id "
        "WHERE d.state = 'failed' AND o.settled_at IS NULL AND d.output = ANY($1::text[]) "
        "ORDER BY d.next_try LIMIT 1",
        {output_names(outputs)});
    if (rows.empty()) return std::nullopt;
    if (const auto* next = rows.front().get_if<TimestampTz>("next_try")) return *next;
    return std::nullopt;
}

std::int64_t count_pending(ScopedConnection& scope, const std::vector<std::string>& outputs) {
    if (outputs.empty()) return 0;
    static const std::string sql =
        fmt::format("SELECT count(*) AS pending FROM alert_outbox o WHERE o.settled_at IS NULL AND {}", owed_to_one_of(1));
    // A count walks every unsettled row, millions after an attack: the server's compiling of the
    // statement to machine code would add a third to it each time, for nothing kept.
    scope.execute("SET LOCAL jit = off");
    const auto rows = scope.query(sql, {output_names(outputs)});
    return rows.empty() ? 0 : whole_number(rows.front(), "pending");
}

std::int64_t purge_settled_before(ScopedConnection& scope, TimestampTz cutoff) {
    // The deliveries go in the same statement: nothing on the server ties them to their row.
    const auto rows = scope.query(
        "WITH gone AS (DELETE FROM alert_outbox WHERE settled_at IS NOT NULL AND settled_at < $1 RETURNING id), "
        "deliveries AS (DELETE FROM alert_outbox_delivery d USING gone WHERE d.outbox_id = gone.id) "
        "SELECT count(*) AS purged FROM gone",
        {cutoff});
    return rows.empty() ? 0 : whole_number(rows.front(), "purged");
}

}  // namespace veyra::alert_outbox

namespace veyra {

std::string_view delivery_state_name(DeliveryState state) {
    switch (state) {
        case DeliveryState::Delivered: return "delivered";
        case DeliveryState::Suppressed: return "suppressed";
        case DeliveryState::Failed: return "failed";
        case DeliveryState::GivenUp: return "given_up";
    }
    return "failed";
}

}  // namespace veyra
