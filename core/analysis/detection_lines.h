#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/time_text.h"
#include "core/store/alert_outbox.h"
#include "core/store/audit_event.h"
#include "core/store/threat_record.h"

namespace veyra {

// The rule under which detections by pattern past the kept ones are counted: the column they fill.
inline constexpr std::string_view kRansomwarePatternRule = "ransomware_pattern";

// One event found to be ransomware, as its detection line and its alert show it.
struct KeptDetection {
    std::string pattern;
    std::string object_name;  // empty when the event has none
    std::map<std::string, std::string> alert_data;
};

// What one source's read found, kept for the lines logged once it is stored: the first `max_lines`
// detections by pattern and the first `max_lines` findings whole, and past them only a count per rule,
// so that a mass attack costs bounded memory and a bounded log whatever its size.
class Logger;

class DetectionLines {
public:
    using RuleCounts = std::vector<std::pair<std::string, std::int64_t>>;

    // 0 (or less): everything is kept.
    explicit DetectionLines(std::int64_t max_lines) : max_lines_(max_lines) {}

    void add_detection(const AuditEvent& event, std::string_view pattern);
    void add_finding(const ThreatRecord& finding);
    // Forgets everything: what was added was rolled back.
    void clear();

    const std::vector<KeptDetection>& detections() const { return detections_; }
    const std::vector<ThreatRecord>& findings() const { return findings_; }
    // Per rule, in the order each was first passed over: how many were not kept.
    const RuleCounts& detections_past_cap() const { return detections_past_; }
    const RuleCounts& findings_past_cap() const { return findings_past_; }

    std::int64_t detection_count() const { return detection_count_; }
    std::int64_t finding_count() const { return finding_count_; }
    // Every finding, counted by (rule, severity).
    const std::map<std::pair<std::string, std::string>, std::int64_t>& findings_by_rule() const { return by_rule_; }

private:
    bool keeps(std::size_t kept) const { return max_lines_ <= 0 || kept < static_cast<std::size_t>(max_lines_); }

    std::int64_t max_lines_;
    std::vector<KeptDetection> detections_;
    std::vector<ThreatRecord> findings_;
    RuleCounts detections_past_;
    RuleCounts findings_past_;
    std::int64_t detection_count_ = 0;
    std::int64_t finding_count_ = 0;
    std::map<std::pair<std::string, std::string>, std::int64_t> by_rule_;
};

// One WARNING per rule of `past_cap`: the detections or findings of the source left out of the lines.
void log_past_cap(const Logger& log, std::string_view source, const DetectionLines::RuleCounts& past_cap);

// The map handed to send_ransomware_alert for a finding: its type and reason, the last of its
// affected files (the new name of a rename), its first named user and its source system, each
// "Unknown" where the finding has none.
std::map<std::string, std::string> finding_alert_data(const ThreatRecord& finding);
// The same alert as an outbox request of the source, stamped `now`, with the finding's rule and severity.
AlertRequest finding_alert_request(const std::string& source, const ThreatRecord& finding, TimestampTz now);

}  // namespace veyra
