#include "core/analysis/event_ingest.h"

#include <utility>

namespace veyra {

EventIngest::EventIngest(RansomwareCheck& check, EventTransaction& transaction, bool store_alerts)
    : check_(check), transaction_(transaction), store_alerts_(store_alerts) {
    if (store_alerts_) check_.collect_alerts(&alerts_);
}

EventIngest::~EventIngest() {
    if (store_alerts_) check_.collect_alerts(nullptr);
}

void EventIngest::on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) {
    alerts_.clear();
    check_.classify(events);
    transaction_.send_events(events);
    // An empty list costs nothing: an ordinary group keeps its COPY running while the next is read.
    transaction_.enqueue_alerts(alerts_);
    alerts_.clear();
    for (auto& finding : findings) findings_.push_back(std::move(finding));
}

void EventIngest::on_discard() {
    transaction_.restart();
    findings_.clear();
}

}  // namespace veyra
