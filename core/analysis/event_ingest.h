#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/analysis/audit_reader.h"
#include "core/analysis/detection_lines.h"
#include "core/analysis/ransomware_cache.h"
#include "core/base/time_text.h"
#include "core/store/event_transaction.h"

namespace veyra {

struct IngestOptions {
    // Write the alert of each event found to be ransomware and of each ransomware finding to the alert
    // outbox, in the transaction of what it reports: it exists exactly when that is stored.
    bool store_alerts = false;
    std::string source;  // the source the finding alerts name
    // Detections and findings kept whole for their log lines, each kind; past it they are only
    // counted (0: all kept).
    std::int64_t max_lines = 100;
    std::shared_ptr<const Clock> clock = system_clock();  // stamps the alert requests
};

// Carries one source's new events from the reader through the ransomware check into one store
// transaction, group by group: each group's events, then its findings and its alert requests. Nothing
// of a group stays behind but what its detection lines need (see DetectionLines), so memory is flat
// whatever the number of events and findings.
class EventIngest final : public AuditGroupSink {
public:
    // Both must outlive the ingest.
    EventIngest(const RansomwareCheck& check, EventTransaction& transaction, IngestOptions options);
    EventIngest(const RansomwareCheck& check, EventTransaction& transaction, bool store_alerts = false);

    void on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) override;
    // The events sent belong to an outranked form: they are rolled back and the transaction begins anew.
    void on_discard() override;
    void on_progress() override { transaction_.pump(); }

    // What was found in the events sent, for the lines logged once they are stored.
    const DetectionLines& lines() const { return lines_; }
    std::int64_t events_sent() const { return transaction_.events_sent(); }

private:
    const RansomwareCheck& check_;
    EventTransaction& transaction_;
    IngestOptions options_;
    DetectionLines lines_;
    std::vector<AlertRequest> alerts_;  // of the group being stored
};

}  // namespace veyra
