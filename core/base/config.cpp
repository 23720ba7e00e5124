#include "core/base/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veyra {
namespace {

const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected, const Json& value) {
    throw ConfigError(fmt::format("'{}' must be {}, not {}", key, expected, value.type_name()));
}

}  // namespace

ConfigDocument ConfigDocument::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError(fmt::format("cannot read '{}'", path.string()));
    ConfigDocument doc = from_text(text.str(), path);
    doc.modified_time_ = file_modified_time(path).value_or(0);
    return doc;
}

ConfigDocument ConfigDocument::from_text(std::string_view text, std::filesystem::path path) {
    ConfigDocument doc;
    doc.path_ = std::move(path);
    try {
        doc.json_ = Json::parse(text);
    } catch (const Json::exception& e) {
        // The parser quotes the token it stopped in; inside a string that is the password or token itself.
        // A number too large for a double is refused the same way, without its text.
        std::string message = e.what();
        if (auto echo = message.find("; last read: "); echo != std::string::npos) message.erase(echo);
        if (auto echo = message.find(" parsing '"); echo != std::string::npos) message.erase(echo);
        throw ConfigError(message);
    }
    return doc;
}

bool ConfigDocument::changed_on_disk() const {
    const auto now = file_modified_time(path_);
    return now && *now != modified_time_;
}

std::optional<double> file_modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& section(const Json& document, std::string_view key) {
    const Json* found = find_member(document, key);
    return found && !found->is_null() ? *found : empty_object();
}

bool get_flag(const Json& object, std::string_view key, bool fallback) {
    const Json* value = find_member(object, key);
    return value ? is_truthy(*value) : fallback;
}

double get_number(const Json& object, std::string_view key, double fallback) {
    const Json* value = find_member(object, key);
    if (!value) return fallback;
    if (!value->is_number()) wrong_kind(key, "a number", *value);
    return value->get<double>();
}

std::int64_t get_integer(const Json& object, std::string_view key, std::int64_t fallback) {
    const Json* value = find_member(object, key);
    if (!value) return fallback;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
    wrong_kind(key, "a whole number", *value);
}

std::string get_text(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = find_member(object, key);
    if (!value) return std::string(fallback);
    if (!value->is_string()) wrong_kind(key, "a text", *value);
    return value->get<std::string>();
}

std::vector<std::string> get_text_list(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* value = find_member(object, key);
    if (!value || value->is_null()) return out;
    if (!value->is_array()) wrong_kind(key, "a list of texts", *value);
    for (const auto& element : *value) {
        if (!element.is_string()) wrong_kind(key, "a list of texts", element);
        out.push_back(element.get<std::string>());
    }
    return out;
}

AuditFormat audit_format_of(const Json& entry) {
    const Json* value = find_member(entry, "format");
    if (value == nullptr || value->is_null()) return AuditFormat::Auto;
    if (value->is_string()) {
        for (const AuditFormat format : {AuditFormat::Auto, AuditFormat::Xml, AuditFormat::Evtx})
            if (value->get<std::string>() == audit_format_name(format)) return format;
    }
    throw ConfigError(fmt::format("'audit_sources[].format' must be \"auto\", \"xml\" or \"evtx\", not {}",
                                  value->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

std::string_view audit_format_name(AuditFormat format) {
    switch (format) {
        case AuditFormat::Xml:
            return "xml";
        case AuditFormat::Evtx:
            return "evtx";
        case AuditFormat::Auto:
            break;
    }
    return "auto";
}

AuditSource parse_audit_source(const Json& entry) {
    AuditSource source;
    source.format = audit_format_of(entry);
    if (const Json* name = find_member(entry, "name"); name && name->is_string())
        source.name = name->get<std::string>();
    source.enabled = get_flag(entry, "enabled", true);
    if (const Json* file = find_member(entry, "audit_file"); file && file->is_string())
        source.audit_file = file->get<std::string>();
    if (const Json* mount = find_member(entry, "mount"); mount && mount->is_object()) {
        MountSettings settings;
        if (const Json* v = find_member(*mount, "source"); v && v->is_string()) settings.source = v->get<std::string>();
        if (const Json* v = find_member(*mount, "target"); v && v->is_string()) settings.target = v->get<std::string>();
        if (const Json* v = find_member(*mount, "type"); v && v->is_string()) settings.type = v->get<std::string>();
        source.mount = std::move(settings);
    }
    if (const Json* type = find_member(entry, "type"); type && type->is_string())
        source.type = type->get<std::string>();
    return source;
}

std::vector<AuditSource> audit_sources(const Json& document) {
    std::vector<AuditSource> out;
    const Json* list = find_member(document, "audit_sources");
    if (!list || !list->is_array()) return out;
    for (const auto& entry : *list) out.push_back(parse_audit_source(entry));
    return out;
}

}  // namespace veyra
