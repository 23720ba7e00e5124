/*
 * Keeps one row per source in audit_read_positions that says how far its audit file was read, and
 * finds the newest event already stored for a source. Loading and the newest-event lookup query
 * through a ScopedConnection, while saving takes the bare PgConnection, so the row joins whatever
 * transaction the caller has open there. Unsigned numbers are cast to signed when saved and cast
 * back when loaded, so the two directions have to change together.
 */
#include "core/store/read_position.h"

#include <chrono>

#include "core/store/database.h"
#include "core/store/partitions.h"
#include "core/store/pg_connection.h"

namespace veyra {
namespace {

// PostgreSQL has no unsigned integers; device and inode numbers keep their bits in a BIGINT.
std::int64_t as_stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// The inverse of as_stored: an inode of 2^64 - 1 is stored as -1 and comes back as 2^64 - 1. A
// null pointer reads as 0.
std::uint64_t as_read(const std::int64_t* value) { return value ? static_cast<std::uint64_t>(*value) : 0; }

}  // namespace

// No row gives nullopt. A row with nulls still gives a position, with 0 or empty text in those
// fields.
std::optional<ReadPosition> load_read_position(ScopedConnection& scope, std::string_view source_system) {
    const auto rows = scope.query(
        "SELECT file_device, file_inode, file_path, file_modified_ns, read_offset, tail_digest, prolog_length, "
        "prolog_digest, event_form FROM audit_read_positions WHERE source_system = $1",
        {std::string(source_system)});
    if (rows.empty()) return std::nullopt;
    const Record& row = rows.front();
    ReadPosition position;
    position.source_system = std::string(source_system);
    position.device = as_read(row.get_if<std::int64_t>("file_device"));
    position.inode = as_read(row.get_if<std::int64_t>("file_inode"));
    position.path = row.text("file_path").value_or("");
    if (const auto* modified = row.get_if<std::int64_t>("file_modified_ns")) position.modified_nanoseconds = *modified;
    position.offset = as_read(row.get_if<std::int64_t>("read_offset"));
    position.tail_digest = row.text("tail_digest").value_or("");
    position.prolog_length = as_read(row.get_if<std::int64_t>("prolog_length"));
    position.prolog_digest = row.text("prolog_digest").value_or("");
    // Kept optional, unlike the digests above, so that "no form known yet" differs from an empty
    // text.
    position.event_form = row.text("event_form");
    return position;
}

void save_read_position(PgConnection& connection, const ReadPosition& position) {
    // A new column has to be added to the insert list, the values, the update list, the parameters
    // below and the query in load_read_position.
    static const std::string sql =
        "INSERT INTO audit_read_positions (source_system, file_device, file_inode, file_path, file_modified_ns, "
        "read_offset, tail_digest, prolog_length, prolog_digest, event_form, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, now()) "
        "ON CONFLICT (source_system) DO UPDATE SET file_device = EXCLUDED.file_device, "
        "file_inode = EXCLUDED.file_inode, file_path = EXCLUDED.file_path, "
        "file_modified_ns = EXCLUDED.file_modified_ns, read_offset = EXCLUDED.read_offset, "
        "tail_digest = EXCLUDED.tail_digest, prolog_length = EXCLUDED.prolog_length, "
        "prolog_digest = EXCLUDED.prolog_digest, event_form = EXCLUDED.event_form, updated_at = now()";
    // The order is that of $1 to $9; event_form follows as $10.
    Params params{position.source_system,
                  as_stored(position.device),
                  as_stored(position.inode),
                  position.path,
                  position.modified_nanoseconds,
                  as_stored(position.offset),
                  position.tail_digest,
                  as_stored(position.prolog_length),
                  position.prolog_digest};
    // Without a form a monostate is bound, so that an earlier form in the row is overwritten too.
    if (position.event_form)
        params.emplace_back(*position.event_form);
    else
        params.emplace_back(std::monostate{});
    connection.run(sql, params);
}

NewestStoredEvent newest_stored_event(ScopedConnection& scope, std::string_view source_system,
                                      std::int64_t max_skew_minutes, const TimestampTz& now) {
    NewestStoredEvent newest;
    // The day partitions newest first, so that a source that wrote today costs one short statement;
    // then the few rows at exactly that time, in the one partition that holds it.
    newest.time = newest_event_time(scope, source_system, now, std::chrono::minutes(max_skew_minutes));
    if (!newest.time) return newest;
    const auto rows = scope.query("SELECT unique_id FROM audit_events WHERE source_system = $1 AND time_created = $2",
                                  {std::string(source_system), *newest.time});
    // Rows without a unique_id are skipped, so the list can be empty although a time was found.
    for (const Record& row : rows)
        if (auto id = row.text("unique_id")) newest.unique_ids_at_time.push_back(std::move(*id));
    return newest;
}

}  // namespace veyra
