#include "core/store/alert_outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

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

// The request that one entry of a row's more_alerts holds; source and time are the row's.
AlertRequest shared_alert(const Json& entry, const AlertRequest& first) {
    AlertRequest request;
    request.source = first.source;
    request.time = first.time;
    const auto text_of = [&](const char* name, const std::string& otherwise) {
        const auto it = entry.is_object() ? entry.find(name) : entry.end();
        return it != entry.end() && it->is_string() ? it->get<std::string>() : otherwise;
    };
    // An entry the daemon did not write whole still reaches the outputs, as its row's kind of alert.
    request.type = text_of("type", first.type);
    request.level = text_of("level", first.level);
    request.title = text_of("title", "");
    request.message = text_of("message", "");
    if (entry.is_object())
        if (const auto it = entry.find("fields"); it != entry.end() && it->is_object()) request.fields = *it;
    return request;
}

constexpr char kNotTried = '-';

// A row's letters for one output as stored, or every alert not tried when there are none (or they do
// not fit the row).
std::string row_letters(std::string stored, int count) {
    if (stored.size() != static_cast<std::size_t>(count)) stored.assign(count, kNotTried);
    return stored;
}

bool final_letter(char letter) { return letter == 'd' || letter == 's' || letter == 'g'; }

char letter_of(DeliveryState state) {
    switch (state) {
        case DeliveryState::Delivered: return 'd';
        case DeliveryState::Suppressed: return 's';
        case DeliveryState::GivenUp: return 'g';
        case DeliveryState::Failed: return 'f';
    }
    return 'f';
}

// One (row, output) pair as fetch_due reads it: the row's alerts still owed to the output.
void append_due_alerts(std::vector<DueAlert>& due, const Record& row) {
    const std::int64_t id = whole_number(row, "id");
    AlertRequest first;
    if (const auto* created = row.get_if<TimestampTz>("created_at")) first.time = *created;
    first.type = row.text("alert_type").value_or("");
    first.level = row.text("level").value_or("");
    first.source = row.text("source").value_or("");
    first.title = row.text("title").value_or("");
    first.message = row.text("message").value_or("");
    first.fields = Json::parse(row.text("fields").value_or("{}"), nullptr, false);
    if (!first.fields.is_object()) first.fields = Json::object();
    const std::string output = row.text("output").value_or("");
    const int attempts = static_cast<int>(whole_number(row, "attempts"));
    const auto count = static_cast<int>(
        std::clamp<std::int64_t>(whole_number(row, "alert_count"), 1, static_cast<std::int64_t>(kAlertsPerRow)));
    const std::string states = row_letters(row.text("alert_states").value_or(""), count);
    Json more;
    if (count > 1) more = Json::parse(row.text("more_alerts").value_or("[]"), nullptr, false);
    for (int index = 0; index < count; ++index) {
        if (count > 1 && final_letter(states[index])) continue;
        DueAlert alert;
        alert.id = id + index;
        if (index == 0)
            alert.request = first;
        else
            alert.request = shared_alert(
                more.is_array() && more.size() >= static_cast<std::size_t>(index) ? more[index - 1] : Json(), first);
        alert.output = output;
        alert.attempts = attempts;
        alert.place = AlertPlace{id, index, count};
        due.push_back(std::move(alert));
    }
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
        "COPY alert_outbox (created_at, alert_type, level, source, title, message, fields, alert_count, "
        "more_alerts) FROM STDIN WITH (FORMAT binary)";
    return sql;
}

namespace {

// Spelled as dump() spells it, by the writer that does not walk it a character at a time.
void append_fields(std::string& out, const Json& fields) {
    thread_local std::string text;
    text.clear();
    append_dense_json(text, fields);
    binary_copy::text(out, text);
}

bool share_a_row(const AlertRequest& first, const AlertRequest& next) {
    return next.source == first.source && next.time == first.time;
}

}  // namespace

void append_copy_rows(std::string& out, std::span<const AlertRequest> requests) {
    thread_local std::string more;
    for (std::size_t first = 0; first < requests.size();) {
        const AlertRequest& head = requests[first];
        std::size_t count = 1;
        while (count < kAlertsPerRow && first + count < requests.size() && share_a_row(head, requests[first + count]))
            ++count;
        binary_copy::row(out, 9);
        binary_copy::timestamptz(out, head.time);
        binary_copy::text(out, head.type);
        binary_copy::text(out, head.level);
        binary_copy::text(out, head.source);
        binary_copy::text(out, head.title);
        binary_copy::text(out, head.message);
        append_fields(out, head.fields);
        binary_copy::int4(out, static_cast<std::int32_t>(count));
        if (count == 1) {
            binary_copy::null(out);
        } else {
            more.clear();
            more += '[';
            for (std::size_t k = 1; k < count; ++k) {
                const AlertRequest& next = requests[first + k];
                if (k > 1) more += ',';
                more += "{\"type\":";
                append_json_string(more, next.type);
                more += ",\"level\":";
                append_json_string(more, next.level);
                more += ",\"title\":";
                append_json_string(more, next.title);
                more += ",\"message\":";
                append_json_string(more, next.message);
                more += ",\"fields\":";
                append_dense_json(more, next.fields);
                more += '}';
            }
            more += ']';
            binary_copy::text(out, more);
        }
        first += count;
    }
}

void enqueue(PgConnection& connection, std::span<const AlertRequest> requests) {
    if (requests.empty()) return;
    connection.ensure_transaction();
    std::string rows;
    binary_copy::start(rows);
    append_copy_rows(rows, requests);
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
    std::size_t pairs = 0;
    while (pairs < limit) {
        const auto heads = scope.query(
            "SELECT id FROM alert_outbox WHERE settled_at IS NULL AND id > $1 ORDER BY id LIMIT $2", {after, chunk});
        if (heads.empty()) break;
        const TextArray ids =
            texts_of(heads.size(), [&](std::size_t i) { return std::to_string(whole_number(heads[i], "id")); });
        after = whole_number(heads.back(), "id");
        const auto rows = scope.query(
            "SELECT o.id, o.created_at, o.alert_type, o.level, o.source, o.title, o.message, o.fields::text AS fields, "
            "o.alert_count::bigint AS alert_count, o.more_alerts::text AS more_alerts, d.alert_states, "
            "wanted.name AS output, COALESCE(d.attempts, 0)::bigint AS attempts "
            "FROM alert_outbox o CROSS JOIN unnest($1::text[]) AS wanted(name) "
            "LEFT JOIN alert_outbox_delivery d ON d.outbox_id = o.id AND d.output = wanted.name "
            "WHERE o.id = ANY($4::bigint[]) AND o.settled_at IS NULL "
            "AND (d.outbox_id IS NULL OR (d.state = 'failed' AND d.next_try <= $2)) "
            "ORDER BY o.id, wanted.name LIMIT $3",
            {names, now, static_cast<std::int64_t>(limit - pairs), ids});
        for (const auto& row : rows) append_due_alerts(due, row);
        pairs += rows.size();
        if (static_cast<std::int64_t>(heads.size()) < chunk) break;
        chunk = std::min(chunk * 2, kLargestChunk);
    }
    return due;
}

namespace {

// What one output made of one row: a row of one alert takes its outcome as it is; the alerts of a
// shared row are merged into the letters recorded for it so far.
struct RowOutcome {
    std::int64_t row = 0;
    std::string output;
    DeliveryState state = DeliveryState::Failed;
    int attempts = 0;
    std::optional<TimestampTz> next_try;
    std::optional<std::string> letters;
};

using StoredLetters = std::map<std::pair<std::int64_t, std::string>, std::string>;

// The letters recorded so far for the shared rows among the records, read when the outcomes are written
// so that a record never undoes an earlier one of the same fetch.
StoredLetters stored_letters(ScopedConnection& scope, std::span<const DeliveryRecord> records) {
    TextArray ids, outputs;
    for (const DeliveryRecord& entry : records)
        if (entry.place.count > 1) {
            ids.push_back(std::to_string(entry.place.row_id));
            outputs.push_back(entry.output);
        }
    StoredLetters letters;
    if (ids.empty()) return letters;
    const auto rows = scope.query(
        "SELECT d.outbox_id, d.output, d.alert_states FROM alert_outbox_delivery d "
        "JOIN unnest($1::bigint[], $2::text[]) AS r(i, o) ON d.outbox_id = r.i AND d.output = r.o "
        "WHERE d.alert_states IS NOT NULL",
        {ids, outputs});
    for (const auto& row : rows)
        letters[{whole_number(row, "outbox_id"), row.text("output").value_or("")}] =
            row.text("alert_states").value_or("");
    return letters;
}

std::vector<RowOutcome> row_outcomes(std::span<const DeliveryRecord> records, const StoredLetters& stored,
                                     TimestampTz now) {
    std::vector<RowOutcome> rows;
    std::map<std::pair<std::int64_t, std::string>, std::size_t> shared;
    for (const DeliveryRecord& entry : records) {
        const int count = entry.place.count;
        if (count <= 1 || entry.place.index < 0 || entry.place.index >= count) {
            rows.push_back({entry.place.row_id != 0 ? entry.place.row_id : entry.id, entry.output, entry.state,
                            entry.attempts, entry.next_try, std::nullopt});
            continue;
        }
        const auto [at, fresh] = shared.try_emplace({entry.place.row_id, entry.output}, rows.size());
        if (fresh) {
            const auto known = stored.find({entry.place.row_id, entry.output});
            std::string letters = row_letters(known != stored.end() ? known->second : std::string(), count);
            rows.push_back({entry.place.row_id, entry.output, DeliveryState::Failed, 0, std::nullopt, letters});
        }
        RowOutcome& row = rows[at->second];
        (*row.letters)[entry.place.index] = letter_of(entry.state);
        row.attempts = std::max(row.attempts, entry.attempts);
        if (entry.state == DeliveryState::Failed && entry.next_try &&
            (!row.next_try || entry.next_try->utc_micros < row.next_try->utc_micros))
            row.next_try = entry.next_try;
    }
    for (RowOutcome& row : rows) {
        if (!row.letters) continue;
        const std::string& letters = *row.letters;
        if (letters.find_first_of("f-") != std::string::npos) {
            // Alerts a stop kept from being tried wait with the failed ones; with none failed, they are due at once.
            row.state = DeliveryState::Failed;
            if (letters.find('f') == std::string::npos || !row.next_try) row.next_try = now;
        } else {
            row.state = letters.find('d') != std::string::npos   ? DeliveryState::Delivered
                        : letters.find('s') != std::string::npos ? DeliveryState::Suppressed
                                                                 : DeliveryState::GivenUp;
            row.next_try.reset();
        }
    }
    return rows;
}

}  // namespace

void record(ScopedConnection& scope, std::span<const DeliveryRecord> records, const std::vector<std::string>& outputs,
            TimestampTz now) {
    if (records.empty()) return;
    const std::vector<RowOutcome> rows = row_outcomes(records, stored_letters(scope, records), now);
    const auto column = [&](auto&& text_of) { return Value(texts_of(rows.size(), text_of)); };
    TextArray next_tries, letters;
    for (const auto& row : rows) {
        next_tries.push_back(row.next_try ? std::optional<std::string>(iso_text(*row.next_try)) : std::nullopt);
        letters.push_back(row.letters);
    }
    const Value ids = column([&](std::size_t i) { return std::to_string(rows[i].row); });
    scope.execute(
        "INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try, updated_at, alert_states) "
        "SELECT DISTINCT ON (i, o) i, o, s, a, n, $6, l FROM unnest($1::bigint[], $2::text[], $3::text[], "
        "$4::integer[], $5::timestamptz[], $7::text[]) WITH ORDINALITY AS r(i, o, s, a, n, l, k) ORDER BY i, o, k DESC "
        "ON CONFLICT (outbox_id, output) DO UPDATE SET state = EXCLUDED.state, attempts = EXCLUDED.attempts, "
        "next_try = EXCLUDED.next_try, updated_at = EXCLUDED.updated_at, alert_states = EXCLUDED.alert_states",
        {ids, column([&](std::size_t i) { return rows[i].output; }),
         column([&](std::size_t i) { return std::string(delivery_state_name(rows[i].state)); }),
         column([&](std::size_t i) { return std::to_string(rows[i].attempts); }), Value(std::move(next_tries)), now,
         Value(std::move(letters))});
    settle(scope, std::get<TextArray>(ids), outputs, now);
}

std::int64_t give_up_older_than(ScopedConnection& scope, const std::vector<std::string>& outputs, TimestampTz cutoff,
                                TimestampTz now, std::size_t limit) {
    // One statement on the server for up to `limit` rows: every output still owed an outcome gets
    // given_up, and the rows settle, since nothing is owed on them any more. The old rows are the
    // oldest unsettled ones in id order, up to the first that is still young: ids follow the time a row
    // was made, so no index of its own on that time is kept up by every row a cycle writes.
    static const std::string sql = fmt::format(
        "WITH head AS (SELECT id, created_at, alert_count FROM alert_outbox WHERE settled_at IS NULL "
        // Evaluated once: when the oldest unsettled row is young, the scan below is not made at all.
        "AND (SELECT created_at < $1 FROM alert_outbox WHERE settled_at IS NULL ORDER BY id LIMIT 1) "
        "ORDER BY id LIMIT $4), "
        "young AS (SELECT min(id) AS id FROM head WHERE created_at >= $1), "
        "old AS (SELECT head.id, head.alert_count FROM head, young WHERE young.id IS NULL OR head.id < young.id), "
        "marked AS (INSERT INTO alert_outbox_delivery (outbox_id, output, state, attempts, next_try, updated_at, "
        "alert_states) SELECT old.id, wanted.name, 'given_up', 0, NULL, $3, "
        "CASE WHEN old.alert_count > 1 THEN repeat('g', old.alert_count) END "
        "FROM old CROSS JOIN unnest($2::text[]) AS wanted(name) "
        "ON CONFLICT (outbox_id, output) DO UPDATE SET state = 'given_up', next_try = NULL, "
        "updated_at = EXCLUDED.updated_at, alert_states = translate(alert_outbox_delivery.alert_states, 'f-', 'gg') "
        "WHERE alert_outbox_delivery.state NOT IN {}) "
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
