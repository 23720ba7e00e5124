#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/mounts/audit_source.h"

namespace veyra {

// A required key is absent; what() is the key's name in single quotes, as the daemon reports it.
class MissingKey : public std::runtime_error {
public:
    explicit MissingKey(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

// The sources whose `enabled` is on, in list order.
std::vector<const AuditSource*> enabled_sources(const std::vector<AuditSource>& sources);

// The source's `name`; throws MissingKey when it has none.
std::string source_name(const AuditSource& source);

// Where the source's audit file lies, without a mount manager: `audit_file` as it stands when it is
// absolute, else joined below a non-empty `mount.target` in normal form, else as it stands.
std::string resolve_audit_path(const AuditSource& source);

}  // namespace veyra
