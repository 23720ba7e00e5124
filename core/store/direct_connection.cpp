#include "core/store/direct_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "core/base/config.h"
#include "core/base/logging.h"

namespace veyra {
namespace {

// Times are read back in ISO form whatever the server's default style, as the pool's connections do.
constexpr const char* kIsoDates = "-c DateStyle=ISO";

// Commits what a scope left open when it ends normally; an aborted transaction or an unwinding
// scope is rolled back. Runs from a destructor, so it reports and never throws.
void end_direct_scope(std::unique_ptr<PgConnection> connection, bool unwinding) noexcept {
    try {
        const TransactionState state = connection->transaction_state();
        if (state == TransactionState::InTransaction && !unwinding) {
            connection->commit();
        } else if (state == TransactionState::InTransaction || state == TransactionState::InError) {
            // A failed statement inside the scope has already been reported by whoever caught it.
            connection->rollback();
        }
    } catch (const std::exception& error) {
        get_logger("DB").error("❌ Commit at the end of a connection scope failed: {}", error.what());
    } catch (...) {
        get_logger("DB").error("❌ Commit at the end of a connection scope failed");
    }
}

}  // namespace

DirectConnectionSettings direct_connection_settings(const DatabaseSettings& database) {
    if (!database.present) throw ConfigError("the configuration has no 'database' section");
    DirectConnectionSettings settings;
    settings.keywords = {{"client_encoding", "UTF8"}, {"fallback_application_name", "veyra-patctl"}};
    std::optional<std::string> options;
    bool has_port = false;
    for (const auto& [key, value] : database.parameters) {
        has_port = has_port || key == "port";
        if (key == "options")
            options = value;
        else
            settings.keywords.emplace_back(key == "database" ? "dbname" : key, value);
    }
    if (!has_port) throw ConfigError("database.port is not set");
    settings.keywords.emplace_back("options", options ? *options + " " + kIsoDates : std::string(kIsoDates));
    return settings;
}

std::unique_ptr<PgConnection> open_direct_connection(const DirectConnectionSettings& settings) {
    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : settings.keywords) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: no value is ever parsed as connection text.
    return PgConnection::adopt(PQconnectdbParams(keywords.data(), values.data(), 0));
}

ConnectionFactory direct_connection_factory(DirectConnectionSettings settings) {
    return [settings = std::move(settings)] {
        return ScopedConnection(open_direct_connection(settings), end_direct_scope);
    };
}

}  // namespace veyra
