/*
 * Converts a typed finding into a Record keyed by field name, wrapping the detection data as JSON
 * text and turning an unset source or empty data into null.
 */
#include "core/store/threat_record.h"

namespace veyra {

Record ThreatRecord::to_record() const {
    Record record{
        {"threat_type", threat_type},
        {"severity", severity},
        {"confidence_score", confidence_score},
        {"detection_rule", detection_rule},
        {"detection_reason", detection_reason},
        {"affected_files", affected_files},
        {"affected_users", affected_users},
        {"source_system", source_system ? Value(*source_system) : Value()},
        {"attack_vector", attack_vector},
        {"raw_detection_data", raw_detection_data.empty() ? Value() : Value(JsonText{raw_detection_data})},
    };
    // Without an id the key is left out, not set to null.
    if (audit_event_id) record.set("audit_event_id", *audit_event_id);
    return record;
}

}  // namespace veyra
