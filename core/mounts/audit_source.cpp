/*
 * Turns the audit_sources part of a configuration document into AuditSource values plus a list of
 * problems. AuditSource::read reports no wrong value itself but falls back to absent or a default,
 * so read_audit_sources checks the format a second time to collect the error message. An entry
 * with a problem therefore stays in the returned list.
 */
#include "core/mounts/audit_source.h"

#include <fmt/format.h>

namespace veyra {
namespace {

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

// The static empty string gives the reference something to refer to when there is no audit file;
// otherwise it refers into this source and must not outlive it.
const std::string& AuditSource::file() const {
    static const std::string none;
    return audit_file ? *audit_file : none;
}

AuditSource AuditSource::read(const Json& entry) {
    AuditSource source;
    // A name given as the number 7 becomes "7". The replace handler turns invalid UTF-8 inside
    // such a value into U+FFFD, where dump would throw by default.
    if (const Json* name = find_member(entry, "name"))
        source.name = name->is_string() ? name->get<std::string>()
                                        : name->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (const Json* enabled = find_member(entry, "enabled")) source.enabled = is_truthy(*enabled);
    source.audit_file = text_member(entry, "audit_file");
    if (const Json* mount = find_member(entry, "mount"); mount && mount->is_object() && !mount->empty()) {
        MountSettings settings;
        settings.source = text_member(*mount, "source");
        settings.target = text_member(*mount, "target");
        settings.type = text_member(*mount, "type").value_or("nfs");
        // Empty options count as absent, so that no -o with an empty value reaches the mount
        // command.
        if (auto options = text_member(*mount, "options"); options && !options->empty())
            settings.options = std::move(options);
        source.mount = std::move(settings);
    }
    source.type = text_member(entry, "type");
    try {
        source.format = audit_format_of(entry);
    } catch (const ConfigError&) {
        source.format = AuditFormat::Auto;
    }
    return source;
}

Checked<std::vector<AuditSource>> read_audit_sources(const Json& document) {
    std::vector<AuditSource> sources;
    const Json* list = find_member(document, "audit_sources");
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) {
        return {{}, {fmt::format("'audit_sources' must be a list of sources, not {}", list->type_name())}};
    }
    std::vector<std::string> problems;
    for (const Json& entry : *list) {
        sources.push_back(AuditSource::read(entry));
        if (!sources.back().enabled) continue;
        try {
            audit_format_of(entry);
        } catch (const ConfigError& error) {
            problems.emplace_back(error.what());
        }
    }
    return {std::move(sources), std::move(problems)};
}

}  // namespace veyra
