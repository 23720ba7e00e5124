/*
 * Keeps what one read found in bounded form and turns findings into alert data. Adding a detection
 * or finding raises its total first, then either stores it whole or, once the cap is reached,
 * raises a count for its rule, which log_past_cap later prints. The free functions at the end
 * build the text map for a finding and wrap that map in an outbox request.
 */
#include "core/analysis/detection_lines.h"

#include "core/analysis/ransomware_cache.h"
#include "core/base/logging.h"

namespace veyra {
namespace {

void count_past(DetectionLines::RuleCounts& counts, std::string_view rule) {
    // A read meets few rules: a list in first-met order beats a map here.
    for (auto& [name, count] : counts)
        if (name == rule) {
            ++count;
            return;
        }
    counts.emplace_back(std::string(rule), 1);
}

}  // namespace

void DetectionLines::add_detection(const AuditEvent& event, std::string_view pattern) {
    ++detection_count_;
    // With a cap of 2, a third detection leaves two kept, a total of 3 and a past-cap count of 1.
    if (!keeps(detections_.size())) {
        count_past(detections_past_, kRansomwarePatternRule);
        return;
    }
    detections_.push_back({std::string(pattern), std::string(event.object_name().value_or("")),
                           ransomware_event_alert_data(event, pattern)});
}

void DetectionLines::add_finding(const ThreatRecord& finding) {
    ++finding_count_;
    // Counted before the cap is tested, so the per-rule totals include findings that are not kept.
    ++by_rule_[{finding.detection_rule, finding.severity}];
    if (!keeps(findings_.size())) {
        count_past(findings_past_, finding.detection_rule);
        return;
    }
    findings_.push_back(finding);
}

void DetectionLines::clear() {
    // Only the cap survives; assigning a fresh object also zeroes the totals and the past-cap
    // counts.
    const std::int64_t max_lines = max_lines_;
    *this = DetectionLines(max_lines);
}

void log_past_cap(const Logger& log, std::string_view source, const DetectionLines::RuleCounts& past_cap) {
    for (const auto& [rule, count] : past_cap)
        log.warning("⚠️ {}: {} more findings of rule {} not logged one by one", source, count, rule);
}

std::map<std::string, std::string> finding_alert_data(const ThreatRecord& finding) {
    std::string file_path = "Unknown";
    // Scanned from the back, skipping absent entries: a.doc, a.locked, absent gives a.locked.
    for (auto it = finding.affected_files.rbegin(); it != finding.affected_files.rend(); ++it)
        if (*it) {
            file_path = **it;
            break;
        }
    std::string user = "Unknown";
    for (const auto& name : finding.affected_users)
        if (name) {
            user = *name;
            break;
        }
    return {
        {"threat_type", finding.threat_type},
        {"file_path", file_path},
        {"user", user},
        {"host", finding.source_system.value_or("Unknown")},
        {"detection_reason", finding.detection_reason},
    };
}

// The level is fixed whatever the finding's threat type, so callers select the findings that
// deserve it.
AlertRequest finding_alert_request(const std::string& source, const ThreatRecord& finding, TimestampTz now) {
    AlertRequest request;
    request.type = "threat_finding";
    request.level = "ransomware";
    request.source = source;
    request.time = now;
    request.title = "Threat finding";
    request.message = finding.detection_reason;
    // As for a detected event: the map's members in its order, then the rule and the severity.
    Json::object_t& fields = request.fields.get_ref<Json::object_t&>();
    std::map<std::string, std::string> data = finding_alert_data(finding);
    // Five map members plus rule and severity, neither of which is a key of the map.
    fields.reserve(data.size() + 2);
    for (auto& [key, value] : data) fields.emplace_back(key, std::move(value));
    fields.emplace_back("rule", finding.detection_rule);
    fields.emplace_back("severity", finding.severity);
    return request;
}

}  // namespace veyra
