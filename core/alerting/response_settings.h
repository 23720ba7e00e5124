#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/config.h"

namespace veyra {

// response.ontap: how to reach the storage system's management interface.
struct OntapConnection {
    std::string url;               // https:// address of the cluster or SVM management interface
    std::string credentials_file;  // username= and password= lines, readable by its owner only
    std::string ca_file;           // PEM bundle of a private CA; empty: the system's CAs
    bool verify_tls = true;
    double timeout_seconds = 30;   // bounds the whole of one snapshot: lookup, create and job
};

// audit_sources[].response: what to protect when a finding of the source arrives.
struct SourceResponse {
    std::string svm;
    std::vector<std::string> volumes;
    std::vector<std::string> on_rules;  // empty: every finding of type "ransomware"
    std::int64_t min_interval_minutes = 60;
    double expiry_hours = 0;  // 0: the snapshot has no expiry time
    std::string name_prefix = "veyra";
};

// The response settings of the whole document: the shared connection, the dry-run switch and the
// sources that have a response section, by name.
struct ResponseSettings {
    OntapConnection ontap;
    bool dry_run = false;
    std::map<std::string, SourceResponse> sources;

    // True when at least one source asks for snapshots.
    bool active() const { return !sources.empty(); }

    // Reads `response` and each `audit_sources[].response` (absent or null: no response). Its
    // problems name a value of the wrong kind, a response of a source without a name, one without
    // svm or volumes, and, once a source has a response, a url that is not https:// or a missing
    // credentials_file (unless dry_run).
    static Checked<ResponseSettings> read_document(const Json& document);
    // The same, throwing ConfigError that names every problem.
    static ResponseSettings from_document(const Json& document) { return read_document(document).get(); }
};

}  // namespace veyra
