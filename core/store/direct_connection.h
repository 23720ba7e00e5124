#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_text.h"
#include "core/store/database.h"
#include "core/store/database_settings.h"
#include "core/store/pg_connection.h"

namespace veyra {

// Connections opened one per scope, outside any pool, for a short-lived tool that changes the
// pattern table: every member of the `database` section is a libpq connection keyword.
struct DirectConnectionSettings {
    // Keyword and value pairs in the order they are passed; `database` already renamed to `dbname`.
    std::vector<std::pair<std::string, std::string>> keywords;
};

// Throws ConfigError when the section or its `port` is missing.
DirectConnectionSettings direct_connection_settings(const DatabaseSettings& database);

// Opens one connection with the client library's own connect time-out; throws DatabaseError with
// libpq's text, which never holds the password.
std::unique_ptr<PgConnection> open_direct_connection(const DirectConnectionSettings& settings);

// Each call opens a new connection. Its scope commits when it ends normally, rolls back when an
// exception leaves it, and closes the connection either way.
ConnectionFactory direct_connection_factory(DirectConnectionSettings settings);

}  // namespace veyra
