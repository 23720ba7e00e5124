#include "core/store/duplicate_skipping_copy.h"

#include <fmt/format.h>

#include <utility>

namespace veyra {
namespace {

constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kStage = "veyra_copy_stage";

}  // namespace

DuplicateSkippingCopy::DuplicateSkippingCopy(std::string table) : table_(std::move(table)) {}

std::string DuplicateSkippingCopy::unique_key_of(PgConnection& conn, std::string_view table) {
    const PgResult result = conn.run(
        "SELECT string_agg(a.attname::text, ', ' ORDER BY k.ord) AS key FROM pg_index i "
        "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
        "WHERE i.indrelid = to_regclass($1) AND i.indisunique AND i.indpred IS NULL "
        "GROUP BY i.indexrelid HAVING bool_or(a.attname = 'unique_id') ORDER BY count(*) LIMIT 1",
        {std::string(table)});
    if (result.row_count() == 0) return "unique_id";
    const Value key = result.value(0, 0);
    const auto* text = std::get_if<std::string>(&key);
    return text ? *text : "unique_id";
}

void DuplicateSkippingCopy::send(PgConnection& conn, const std::string& columns, std::string& encoded,
                                 std::size_t rows) {
    finish(conn);
    conn.ensure_transaction();
    if (!direct_) {
        store_skipping_duplicates(conn, columns, encoded, rows);
        return;
    }
    // The savepoint is set in the same round trip as the COPY starts.
    const char* savepoint =
        in_savepoint_ ? "RELEASE SAVEPOINT veyra_group; SAVEPOINT veyra_group; " : "SAVEPOINT veyra_group; ";
    conn.start_copy(fmt::format("{}COPY {} ({}) FROM STDIN", savepoint, table_, columns), encoded);
    in_savepoint_ = true;
    std::swap(pending_text_, encoded);
    pending_columns_ = columns;
    pending_rows_ = rows;
    pending_ = true;
    flushed_ = false;
}

void DuplicateSkippingCopy::finish(PgConnection& conn) {
    if (!pending_) return;
    pending_ = false;
    try {
        conn.finish_copy();
    } catch (const DatabaseError& error) {
        if (error.sqlstate() != kUniqueViolation) throw;
        conn.exec("ROLLBACK TO SAVEPOINT veyra_group");
        // New rows rarely repeat a stored key, but once one does the next groups likely do too (a re-read
        // after the newest stored time was lost).
        direct_ = false;
        store_skipping_duplicates(conn, pending_columns_, pending_text_, pending_rows_);
    }
}

void DuplicateSkippingCopy::store_skipping_duplicates(PgConnection& conn, const std::string& columns,
                                                      const std::string& text, std::size_t rows) {
    if (conflict_columns_.empty()) conflict_columns_ = unique_key_of(conn, table_);
    if (!stage_ready_) {
        // Shaped like the target, living only until the transaction ends, however it ends.
        conn.exec(fmt::format("CREATE TEMP TABLE {} ON COMMIT DROP AS SELECT * FROM {} WITH NO DATA", kStage, table_));
        stage_ready_ = true;
    }
    conn.copy_in(fmt::format("COPY {} ({}) FROM STDIN", kStage, columns), text);
    // Rows repeated within the group keep the first, as they would arriving one by one.
    const PgResult moved =
        conn.run(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2} ORDER BY ctid ON CONFLICT ({3}) DO NOTHING",
                             table_, columns, kStage, conflict_columns_));
    conn.exec(fmt::format("TRUNCATE {}", kStage));
    if (moved.affected_rows() == static_cast<std::int64_t>(rows)) direct_ = true;
}

bool DuplicateSkippingCopy::ready(PgConnection& conn) noexcept {
    if (!pending_) return true;
    if (!flushed_) flushed_ = conn.flush_copy();
    return flushed_ && conn.copy_result_ready();
}

void DuplicateSkippingCopy::drain(PgConnection& conn) noexcept {
    if (!pending_) return;
    pending_ = false;
    try {
        conn.finish_copy();
    } catch (...) {
        // The outcome no longer matters: everything is being rolled back.
    }
}

void DuplicateSkippingCopy::reset() {
    pending_ = false;
    pending_text_.clear();
    in_savepoint_ = false;
    direct_ = true;
    stage_ready_ = false;
    conflict_columns_.clear();
}

}  // namespace veyra
