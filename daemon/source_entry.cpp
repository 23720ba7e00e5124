/*
 * Answers which configured audit sources are switched on, what a source is called and where its
 * log lies. enabled_sources returns pointers into the caller's vector, so that vector must outlive
 * them and must not be resized meanwhile.
 */
#include "daemon/source_entry.h"

#include "core/mounts/mount_manager.h"

namespace veyra {

std::vector<const AuditSource*> enabled_sources(const std::vector<AuditSource>& sources) {
    std::vector<const AuditSource*> out;
    for (const AuditSource& source : sources)
        if (source.enabled) out.push_back(&source);
    return out;
}

std::string source_name(const AuditSource& source) {
    if (!source.name) throw MissingKey("name");
    return *source.name;
}

std::string resolve_audit_path(const AuditSource& source) {
    const std::string& file = source.file();
    if (file.starts_with('/')) return file;
    if (source.mount && source.mount->target && !source.mount->target->empty())
        return join_mount_path(*source.mount->target, file);
    return file;
}

}  // namespace veyra
