#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/config.h"

namespace veyra {

// The share that holds a source's audit file.
struct MountSettings {
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::string type = "nfs";
    std::optional<std::string> options;  // a non-empty text only
};

// One entry of audit_sources, the one form the daemon, the mount manager and sharectl use. Its fields
// are read leniently, as every reader always has: a value of another kind counts as absent, except a
// name, which keeps its JSON text.
struct AuditSource {
    std::optional<std::string> name;
    bool enabled = true;
    std::optional<std::string> audit_file;
    std::optional<MountSettings> mount;  // only for a non-empty mount object
    std::optional<std::string> type;
    AuditFormat format = AuditFormat::Auto;

    std::string display_name() const { return name.value_or("unknown"); }
    const std::string& file() const;

    // An unknown format reads as auto here; read_audit_sources reports it.
    static AuditSource read(const Json& entry);
};

// The audit_sources list in configuration order; a value that is no list is its one wrong key (absent
// or null: no sources), as is the unknown format of an enabled source (a disabled one reads as auto).
Checked<std::vector<AuditSource>> read_audit_sources(const Json& document);

}  // namespace veyra
