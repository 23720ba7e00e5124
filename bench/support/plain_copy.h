#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/audit_event.h"
#include "core/store/pg_connection.h"

namespace veyra::bench {

// The store benchmarks' floor: the rows by one plain COPY into the table, encoded by the store's own
// row encoder (the pattern column included) and sent a thousand rows at a time. Returns once the
// server has stored them; throws DatabaseError otherwise.
void plain_copy(PgConnection& conn, std::string_view table, const std::vector<AuditEvent>& rows);

// The first field of the first row the query returns, as JSON text, for comparing two tables' contents.
std::string scalar(PgConnection& conn, const std::string& sql);

}  // namespace veyra::bench
