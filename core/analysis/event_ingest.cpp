/*
 * Passes each group through classification, storage, alert building and line keeping, in that
 * order, within one open transaction. The alert buffer is reused from group to group, while the
 * kept lines build up until a discard resets them together with the transaction.
 */
#include "core/analysis/event_ingest.h"

#include <utility>

#include "core/base/utf8.h"

namespace veyra {

EventIngest::EventIngest(const RansomwareCheck& check, EventTransaction& transaction, IngestOptions options)
    : check_(check),
      transaction_(transaction),
      options_(std::move(options)),
      lines_(options_.max_lines) {
    // A caller may pass a null clock; on_group dereferences it without a test.
    if (!options_.clock) options_.clock = system_clock();
}

namespace {

IngestOptions storing_alerts(bool store_alerts) {
    IngestOptions options;
    options.store_alerts = store_alerts;
    return options;
}

}  // namespace

EventIngest::EventIngest(const RansomwareCheck& check, EventTransaction& transaction, bool store_alerts)
    : EventIngest(check, transaction, storing_alerts(store_alerts)) {}

void EventIngest::on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) {
    const std::vector<RansomwareMatch> matches = check_.classify(events);
    transaction_.send_events(events);
    alerts_.clear();
    if (options_.store_alerts && (!matches.empty() || !findings.empty())) {
        // Read once, so all alerts of a group carry the same time.
        const TimestampTz now = options_.clock->utc_now();
        for (const RansomwareMatch& match : matches)
            alerts_.push_back(ransomware_event_alert(events[match.index], match.pattern, now));
        for (const ThreatRecord& finding : findings)
            if (lower_ascii(finding.threat_type) == "ransomware")
                alerts_.push_back(finding_alert_request(options_.source, finding, now));
    }
    // Detections are recorded even when alerts are not stored.
    for (const RansomwareMatch& match : matches) lines_.add_detection(events[match.index], match.pattern);
    // This loop must precede the send below, which moves the findings away.
    for (ThreatRecord& finding : findings) {
        finding.audit_event_id.reset();  // findings are not linked to the stored event rows
        lines_.add_finding(finding);
    }
    // An ordinary group has neither: its COPY keeps running while the next group is read.
    if (!findings.empty() || !alerts_.empty()) transaction_.send_group_findings(std::move(findings), std::move(alerts_));
}

void EventIngest::on_discard() {
    transaction_.restart();
    // Cleared along with the restart, or the lines would report events that were rolled back.
    lines_.clear();
}

}  // namespace veyra
