#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time_text.h"

namespace veyra {

class ScopedConnection;
class PgConnection;

// Where the reading of one source's audit file stands: stored in the transaction that stores the
// events read up to it, so it is never ahead of or behind them.
struct ReadPosition {
    std::string source_system;
    std::uint64_t device = 0;  // the file's identity: a rename keeps both
    std::uint64_t inode = 0;
    std::string path;
    std::int64_t modified_nanoseconds = 0;  // the file's modification time when it was read
    std::uint64_t offset = 0;               // just past the last complete Event element read
    std::string tail_digest;                // of the bytes before offset, back to the prolog at most
    std::uint64_t prolog_length = 0;        // up to the end of the root element's start tag
    std::string prolog_digest;
    std::optional<std::string> event_form;  // the namespace form of the events, once one was read

    friend bool operator==(const ReadPosition&, const ReadPosition&) = default;
};

// The stored position of the source, if any. Throws DatabaseError.
std::optional<ReadPosition> load_read_position(ScopedConnection& scope, std::string_view source_system);
// Stores the position in the connection's open transaction, replacing the source's earlier one.
// Throws DatabaseError.
void save_read_position(PgConnection& connection, const ReadPosition& position);

// The newest stored event time of a source that a whole read of its file compares with, and the
// unique_ids stored at exactly that time, so an event of the same time can still be told apart.
struct NewestStoredEvent {
    std::optional<TimestampTz> time;  // absent when the source has no stored event
    std::vector<std::string> unique_ids_at_time;
};

// Events stamped more than max_skew_minutes ahead of the database server's clock are left out, so one
// event from the future cannot hide every later one. Throws DatabaseError.
// `now` (the client's clock) only picks the day partitions asked first; the bound is the server's.
NewestStoredEvent newest_stored_event(ScopedConnection& scope, std::string_view source_system,
                                      std::int64_t max_skew_minutes, const TimestampTz& now);

}  // namespace veyra
