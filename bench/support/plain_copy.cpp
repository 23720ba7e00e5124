/*
 * Streams rows into a table with one COPY and reads back single values for comparison.
 */
#include "support/plain_copy.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <string>

#include "core/store/database.h"
#include "core/store/event_transaction.h"

namespace veyra::bench {

void plain_copy(PgConnection& conn, std::string_view table, const std::vector<AuditEvent>& rows) {
    conn.exec(fmt::format("COPY {} ({}) FROM STDIN", table, audit_event_column_list(true)));
    constexpr std::size_t kChunkRows = 1000;
    std::string chunk;
    // 2,500 rows go out as chunks of 1,000, 1,000 and 500; no rows at all still makes a complete,
    // empty COPY.
    for (std::size_t first = 0; first < rows.size(); first += kChunkRows) {
        chunk.clear();
        for (std::size_t r = first; r < std::min(rows.size(), first + kChunkRows); ++r)
            append_audit_event_copy_row(chunk, rows[r], true);
        if (PQputCopyData(conn.raw(), chunk.data(), static_cast<int>(chunk.size())) != 1)
            throw DatabaseError(PQerrorMessage(conn.raw()));
    }
    // A null message ends the COPY normally; the server's verdict on the rows comes only with the
    // results awaited next.
    if (PQputCopyEnd(conn.raw(), nullptr) != 1) throw DatabaseError(PQerrorMessage(conn.raw()));
    conn.wait_for_results();
}

std::string scalar(PgConnection& conn, const std::string& sql) {
    const auto rows = conn.run(sql).records();
    return to_json(rows.at(0).fields().at(0).second).dump();
}

}  // namespace veyra::bench
