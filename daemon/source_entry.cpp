#include "daemon/source_entry.h"

#include "core/base/config.h"
#include "core/mounts/mount_manager.h"

namespace veyra {

std::vector<const Json*> enabled_sources(const Json& config) {
    std::vector<const Json*> out;
    const Json* list = find_member(config, "audit_sources");
    if (list == nullptr || list->is_null()) return out;
    if (!list->is_array()) throw ConfigError("'audit_sources' must be a list of sources");
    for (const Json& entry : *list)
        if (get_flag(entry, "enabled", true)) out.push_back(&entry);
    return out;
}

std::string source_name(const Json& entry) {
    const Json* name = find_member(entry, "name");
    if (name == nullptr) throw MissingKey("name");
    if (name->is_string()) return name->get<std::string>();
    return name->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string resolve_audit_path(const Json& entry) {
    const AuditSource source = parse_audit_source(entry);
    if (source.audit_file.starts_with('/')) return source.audit_file;
    if (source.mount && source.mount->target && !source.mount->target->empty())
        return join_mount_path(*source.mount->target, source.audit_file);
    return source.audit_file;
}

}  // namespace veyra
