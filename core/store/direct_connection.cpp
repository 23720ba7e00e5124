#include "core/store/direct_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

// Times are read back in ISO form whatever the server's default style, as the pool's connections do.
constexpr const char* kIsoDates = "-c DateStyle=ISO";

std::string port_text(const Json& port) {
    if (port.is_number_integer()) return port.dump();
    if (port.is_number_float()) {
        const double value = port.get<double>();
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
            return fmt::format("{}", static_cast<long long>(value));
    }
    if (port.is_string()) {
        const std::string text(trim_ascii(port.get<std::string>()));
        std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
        if (start < text.size() && ec == std::errc() && end == text.data() + text.size())
            return fmt::format("{}", text[0] == '-' ? -value : value);
    }
    throw ConfigError(fmt::format("database.port must be a whole number, not {}", port.dump()));
}

// A member's value as libpq takes it; the value itself is never quoted back, since it may be the password.
std::optional<std::string> keyword_value(const std::string& key, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return std::nullopt;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (text.find('\0') != std::string::npos)
                throw ConfigError(fmt::format("database.{} holds a NUL character", key));
            return text;
        }
        case Json::value_t::boolean:
            return std::string(value.get<bool>() ? "1" : "0");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.dump();
        default:
            throw ConfigError(fmt::format("database.{} must be a text or a number, not {}", key, value.type_name()));
    }
}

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

DirectConnectionSettings direct_connection_settings(const Json& config) {
    const Json* database = find_member(config, "database");
    if (database == nullptr) throw ConfigError("the configuration has no 'database' section");
    if (!database->is_object())
        throw ConfigError(fmt::format("the 'database' section must be an object, not {}", database->type_name()));
    const Json* port = find_member(*database, "port");
    if (port == nullptr || port->is_null()) throw ConfigError("database.port is not set");

    DirectConnectionSettings settings;
    settings.keywords = {{"client_encoding", "UTF8"}, {"fallback_application_name", "veyra-patctl"}};
    std::optional<std::string> options;
    for (const auto& [key, value] : database->items()) {
        if (key == "port") {
            settings.keywords.emplace_back("port", port_text(value));
            continue;
        }
        std::optional<std::string> text = keyword_value(key, value);
        if (!text) continue;
        if (key == "options") {
            options = std::move(text);
            continue;
        }
        settings.keywords.emplace_back(key == "database" ? "dbname" : key, std::move(*text));
    }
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
