/*
 * Turns the configuration's database section into connection parameters held as text, and picks
 * from them the five the pool needs. Reading converts each non-null member and reports the ones it
 * cannot convert to the section reader. A missing key is noticed only when connection_settings
 * looks it up, so a caller that uses the parameter list directly can do without keys the pool
 * requires.
 */
#include "core/store/database_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/base/utf8.h"

namespace veyra {
namespace {

std::optional<std::string> port_text(const Json& port) {
    if (port.is_number_integer()) return port.dump();
    if (port.is_number_float()) {
        const double value = port.get<double>();
        // The size bound comes before the cast, which is undefined for a double outside the range
        // of long long. 5432.0 becomes "5432"; 5432.5 is refused.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
            return fmt::format("{}", static_cast<long long>(value));
    }
    if (port.is_string()) {
        const std::string_view text = trim_ascii(port.get_ref<const std::string&>());
        // from_chars accepts no leading plus, so the sign is stepped over here and a minus is put
        // back when formatting: " +5432 " gives "5432".
        const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        long long value = 0;
        // Parsing must reach the end of the text, so "5432x" is refused rather than read as 5432.
        const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
        if (start < text.size() && ec == std::errc() && end == text.data() + text.size())
            return fmt::format("{}", text[0] == '-' ? -value : value);
    }
    return std::nullopt;
}

// A member's value as libpq takes it, or nothing when it cannot be one.
std::optional<std::string> parameter_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // libpq takes values as C strings, so a NUL would silently cut the text short.
            if (text.find('\0') != std::string::npos) return std::nullopt;
            return text;
        }
        case Json::value_t::boolean:
            return std::string(value.get<bool>() ? "1" : "0");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.dump();
        default:
            return std::nullopt;
    }
}

}  // namespace

DatabaseSettings DatabaseSettings::read(const SectionReader& section) {
    DatabaseSettings settings;
    settings.present = section.present();
    for (const auto& [key, value] : section.members()) {
        // A required key set to null therefore fails later in connection_settings, exactly as if
        // it were absent.
        if (value->is_null()) continue;
        if (key == "port") {
            if (auto port = port_text(*value))
                settings.parameters.emplace_back(key, std::move(*port));
            else
                section.wrong(key, "a whole number or a text holding one", *value);
            continue;
        }
        if (auto text = parameter_text(*value))
            settings.parameters.emplace_back(key, std::move(*text));
        else
            section.wrong(key, "a text without NUL characters or a number", *value, true);
    }
    return settings;
}

DatabaseSettings DatabaseSettings::from_document(const Json& document) {
    return read_section<DatabaseSettings>(find_member(document, "database"), "database");
}

ConnectionSettings DatabaseSettings::connection_settings() const {
    if (!present) throw ConfigError("'database'");
    // An empty text counts as present; only a key without an entry throws.
    const auto required = [&](std::string_view key) -> std::string {
        for (const auto& [name, value] : parameters)
            if (name == key) return value;
        throw ConfigError(fmt::format("'{}'", key));
    };
    ConnectionSettings settings;
    // The lookups stop at the first missing key, so with both host and user absent the error names
    // 'host'.
    settings.host = required("host");
    settings.port = required("port");
    settings.database = required("database");
    settings.user = required("user");
    settings.password = required("password");
    return settings;
}

}  // namespace veyra
