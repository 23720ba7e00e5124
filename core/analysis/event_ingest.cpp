#include "core/analysis/event_ingest.h"

#include <utility>

namespace veyra {

EventIngest::EventIngest(RansomwareCheck& check, EventTransaction& transaction)
    : check_(check), transaction_(transaction) {}

void EventIngest::on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) {
    check_.classify(events);
    transaction_.send_events(events);
    for (auto& finding : findings) findings_.push_back(std::move(finding));
}

void EventIngest::on_discard() {
    transaction_.restart();
    findings_.clear();
}

}  // namespace veyra
