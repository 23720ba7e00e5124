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
    // Both must outlive the ingest.
    EventIngest(RansomwareCheck& check, EventTransaction& transaction);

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
};

}  // namespace veyra
