#include "core/alerting/response_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/config.h"
#include "core/base/utf8.h"

namespace veyra {
namespace {

const Json* object_member(const Json& parent, std::string_view key, const std::string& path) {
    const Json* value = find_member(parent, key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_object())
        throw ConfigError(fmt::format("'{}' must be an object, not {}", path, value->type_name()));
    return value;
}

// Reads with the shared helpers, naming the whole key path in the error rather than the bare key.
template <typename Read>
void at_path(const std::string& path, Read read) {
    try {
        read();
    } catch (const ConfigError& e) {
        throw ConfigError(fmt::format("{}: {}", path, e.what()));
    }
}

OntapConnection read_ontap(const Json& section) {
    OntapConnection ontap;
    at_path("response.ontap", [&] {
        ontap.url = get_text(section, "url", "");
        ontap.credentials_file = get_text(section, "credentials_file", "");
        ontap.ca_file = get_text(section, "ca_file", "");
        if (const Json* verify = find_member(section, "verify_tls"); verify && !verify->is_null())
            ontap.verify_tls = is_truthy(*verify);
        ontap.timeout_seconds = get_number(section, "timeout_seconds", ontap.timeout_seconds);
    });
    if (!(ontap.timeout_seconds > 0) || !std::isfinite(ontap.timeout_seconds))
        throw ConfigError(fmt::format("'response.ontap.timeout_seconds' must be positive, not {}", ontap.timeout_seconds));
    return ontap;
}

SourceResponse read_source_response(const Json& section, const std::string& path) {
    SourceResponse response;
    at_path(path, [&] {
        response.svm = get_text(section, "svm", "");
        response.volumes = get_text_list(section, "volumes");
        response.on_rules = get_text_list(section, "on_rules");
        response.min_interval_minutes = get_integer(section, "min_interval_minutes", response.min_interval_minutes);
        response.expiry_hours = get_number(section, "expiry_hours", response.expiry_hours);
        response.name_prefix = get_text(section, "name_prefix", response.name_prefix);
    });
    if (response.svm.empty()) throw ConfigError(fmt::format("'{}.svm' must name the SVM of the volumes", path));
    if (response.volumes.empty()) throw ConfigError(fmt::format("'{}.volumes' must list at least one volume", path));
    for (const auto& volume : response.volumes)
        if (volume.empty()) throw ConfigError(fmt::format("'{}.volumes' holds an empty name", path));
    if (response.min_interval_minutes < 0)
        throw ConfigError(fmt::format("'{}.min_interval_minutes' must not be negative, not {}", path,
                                      response.min_interval_minutes));
    if (!(response.expiry_hours >= 0) || !std::isfinite(response.expiry_hours))
        throw ConfigError(fmt::format("'{}.expiry_hours' must not be negative, not {}", path, response.expiry_hours));
    if (response.name_prefix.empty()) throw ConfigError(fmt::format("'{}.name_prefix' must not be empty", path));
    return response;
}

}  // namespace

ResponseSettings ResponseSettings::from_document(const Json& document) {
    ResponseSettings settings;
    if (const Json* response = object_member(document, "response", "response")) {
        at_path("response", [&] { settings.dry_run = get_flag(*response, "dry_run", false); });
        if (const Json* ontap = object_member(*response, "ontap", "response.ontap")) settings.ontap = read_ontap(*ontap);
    }
    const Json* sources = find_member(document, "audit_sources");
    if (sources && sources->is_array()) {
        for (std::size_t i = 0; i < sources->size(); ++i) {
            const Json& entry = (*sources)[i];
            const std::string path = fmt::format("audit_sources[{}].response", i);
            const Json* section = object_member(entry, "response", path);
            if (!section) continue;
            const Json* name = find_member(entry, "name");
            if (!name || !name->is_string() || name->get<std::string>().empty())
                throw ConfigError(fmt::format("'{}' belongs to a source without a name", path));
            settings.sources[name->get<std::string>()] = read_source_response(*section, path);
        }
    }
    if (!settings.active()) return settings;
    if (lower_ascii(settings.ontap.url.substr(0, 8)) != "https://")
        throw ConfigError("'response.ontap.url' must be an https:// address");
    if (settings.ontap.credentials_file.empty() && !settings.dry_run)
        throw ConfigError("'response.ontap.credentials_file' must name the file with the ONTAP user's credentials");
    return settings;
}

}  // namespace veyra
