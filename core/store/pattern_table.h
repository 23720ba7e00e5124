#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/record.h"
#include "core/base/time_text.h"

namespace veyra {

class ScopedConnection;

// Every statement on audit_extensions. Each runs in the scope's open transaction and commits nothing,
// except where it says so; sources are bound as parameters, never pasted into the text.
namespace pattern_table {

inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kManual = "manual";

// The non-empty extension values as stored, for the pattern cache.
std::vector<std::string> cache_patterns(ScopedConnection& scope);
// The server's local wall-clock time, the clock that fills created_at.
std::optional<LocalDateTime> server_local_time(ScopedConnection& scope);
// The newest created_at of the manual rows; empty without one.
std::optional<LocalDateTime> newest_manual_created_at(ScopedConnection& scope);

std::unordered_set<std::string> remote_patterns(ScopedConnection& scope);
// Inserts the patterns as remote rows in list order and commits. With replace_remote every remote row
// is deleted first in the same transaction, so the remote rows are never gone without their successors;
// before_insert (the backup) runs after the deletion. Returns the number of rows deleted.
std::int64_t store_remote_patterns(ScopedConnection& scope, const TextArray& patterns, const std::string& description,
                                   bool replace_remote, const std::function<void()>& before_insert);

// Rows with extension, source, description and created_at, in the database's order.
std::vector<Record> all_rows(ScopedConnection& scope);
// The same for the rows whose extension matches the ILIKE pattern.
std::vector<Record> search(ScopedConnection& scope, const std::string& like);
// extension, source and created_at of the row with the latest created_at; empty for an empty table.
std::optional<Record> latest_row(ScopedConnection& scope);
// The extensions of one source, newest created_at first, at most limit.
std::vector<std::optional<std::string>> newest_of_source(ScopedConnection& scope, std::string_view source,
                                                         std::int64_t limit);

bool exists(ScopedConnection& scope, const std::string& pattern);
void insert_manual(ScopedConnection& scope, const std::string& pattern, const std::string& description);
// Rows of every source with exactly this extension; the count deleted.
std::int64_t delete_pattern(ScopedConnection& scope, const std::string& pattern);
std::int64_t delete_all(ScopedConnection& scope);

// Rows of one source, or of all without one.
std::int64_t count(ScopedConnection& scope, std::optional<std::string_view> source);
// One grouped count: (source, rows) in the database's order.
std::vector<std::pair<std::optional<std::string>, std::int64_t>> counts_by_source(ScopedConnection& scope);

}  // namespace pattern_table
}  // namespace veyra
