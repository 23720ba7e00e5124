#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/json_text.h"

namespace veyra {

// A required key is absent; what() is the key's name in single quotes, as the daemon reports it.
class MissingKey : public std::runtime_error {
public:
    explicit MissingKey(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

// The entries of audit_sources whose `enabled` is on (absent: on), in list order. Read from the
// document at each call, so a reload applies at once.
std::vector<const Json*> enabled_sources(const Json& config);

// The entry's `name`; throws MissingKey when it has none.
std::string source_name(const Json& entry);

// Where the entry's audit file lies, without a mount manager: `audit_file` as it stands when it is
// absolute, else joined below a non-empty `mount.target` in normal form, else as it stands.
std::string resolve_audit_path(const Json& entry);

}  // namespace veyra
