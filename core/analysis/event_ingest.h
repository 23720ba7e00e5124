#pragma once

#include <cstdint>
#include <vector>

#include "core/analysis/audit_reader.h"
#include "core/analysis/ransomware_cache.h"
#include "core/store/event_transaction.h"

namespace veyra {

// Carries one source's new events from the reader through the ransomware check into one store
// transaction, group by group, and keeps their findings for the caller to store after them.
class EventIngest final : public AuditGroupSink {
public:
    // Both must outlive the ingest. With store_alerts, the alert of each event found to be ransomware
    // is written to the alert outbox after its group, in the same transaction, instead of being sent
    // at once: it exists exactly when its event is stored.
    EventIngest(RansomwareCheck& check, EventTransaction& transaction, bool store_alerts = false);
    ~EventIngest() override;
    // The check keeps a pointer to the ingest's list.
    EventIngest(const EventIngest&) = delete;
    EventIngest& operator=(const EventIngest&) = delete;

    void on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) override;
    // The events sent belong to an outranked form: they are rolled back and the transaction begins anew.
    void on_discard() override;
    void on_progress() override { transaction_.pump(); }

    // The findings of every event sent, in the order found.
    std::vector<ThreatRecord>& findings() { return findings_; }
    std::int64_t events_sent() const { return transaction_.events_sent(); }

private:
    RansomwareCheck& check_;
    EventTransaction& transaction_;
    std::vector<ThreatRecord> findings_;
    bool store_alerts_;
    std::vector<AlertRequest> alerts_;  // of the group being classified
};

}  // namespace veyra
