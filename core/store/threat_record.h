#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/record.h"

namespace veyra {

// One threat finding, typed: a row of threat_detections.
struct ThreatRecord {
    std::string threat_type;
    std::string severity;
    double confidence_score = 0;
    std::optional<std::int64_t> audit_event_id;  // stored findings are not linked to event rows
    std::string detection_rule;
    std::string detection_reason;
    TextArray affected_files;
    TextArray affected_users;
    std::optional<std::string> source_system;
    std::string attack_vector;
    std::string raw_detection_data;  // JSON text; empty when the rule kept none, stored as "{}"

    // Field access by name, for tests and generic callers: the rules' keys in their order (an empty
    // raw_detection_data as null), and audit_event_id when set.
    Record to_record() const;

    friend bool operator==(const ThreatRecord&, const ThreatRecord&) = default;
};

}  // namespace veyra
