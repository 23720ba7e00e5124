#pragma once

#include <fmt/format.h>

#include <string_view>

#include "core/store/pg_connection.h"

namespace veyra::bench {

// The tables as a running daemon leaves them for a source, no alert waiting: one stored event, older
// than every event of a generated file (which begins on 2024-05-01), so that the whole file is new.
inline void empty_tables_but_seed(PgConnection& conn, std::string_view source) {
    conn.exec(
        "TRUNCATE audit_events, threat_detections, audit_read_positions, alert_outbox, alert_outbox_delivery "
        "RESTART IDENTITY");
    conn.exec(fmt::format("INSERT INTO audit_events (unique_id, time_created, source_system) "
                          "VALUES ('seed', '2024-04-30T00:00:00Z', '{}')",
                          source));
}

}  // namespace veyra::bench
