#include "daemon/monitor_observability.h"

#include <fmt/format.h>

#include "core/alerting/telegram_alerter.h"
#include "core/store/audit_event.h"

namespace veyra {

MonitorObservability::MonitorObservability(std::string version) : version_(std::move(version)) {}

void MonitorObservability::configure(const MonitoringSettings& settings) { settings_ = settings; }

void MonitorObservability::start_listener(const Logger& log) {
    if (!settings_.address) return;
    auto server = std::make_unique<MonitoringServer>(*settings_.address, metrics_, version_);
    server->start();
    server_ = std::move(server);
    log.info("📈 Metrics and health on http://{}/metrics", server_->address().text());
}

std::optional<ListenAddress> MonitorObservability::listening() const {
    if (!server_) return std::nullopt;
    return server_->address();
}

void MonitorObservability::stopping() {
    notifier_.stopping();
    if (server_) server_->stop();
}

void MonitorObservability::retire_alerter(const TelegramAlerter& alerter) {
    for (const auto& [outcome, count] : alerter.outcome_counts()) retired_alerts_[outcome] += count;
}

std::map<std::pair<std::string, std::string>, std::int64_t> MonitorObservability::alert_totals(
    const TelegramAlerter* current) const {
    std::map<std::pair<std::string, std::string>, std::int64_t> totals;
    for (const auto& [outcome, count] : retired_alerts_) totals[{"telegram", outcome}] += count;
    if (current != nullptr)
        for (const auto& [outcome, count] : current->outcome_counts()) totals[{"telegram", outcome}] += count;
    return totals;
}

void MonitorObservability::cycle_done(const DaemonMetrics::CycleEnd& end, std::int64_t events_processed,
                                      std::int64_t threats_detected) {
    metrics_.cycle_done(end, std::chrono::steady_clock::now());
    const MetricsSnapshot snapshot = metrics_.snapshot();
    std::size_t up = 0;
    for (const auto& [name, source] : snapshot.sources)
        if (source.last_state == SourceTurn::State::Ok) ++up;
    notifier_.status(fmt::format("Cycle {}: {}/{} sources up, {} events stored, {} threats, database {}",
                                 snapshot.cycles_total, up, snapshot.sources.size(), events_processed,
                                 threats_detected, end.database_up ? "up" : "down"));
    notifier_.watchdog();
}

void ObservedSink::on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) {
    inner_.on_group(events, findings);
    // The inner sink has classified the group and sent it on; the events are still here to be looked at.
    for (const AuditEvent& event : events) {
        if (event.ransomware_pattern()) ++ransomware_events_;
        if (!newest_ || event.time_created.utc_micros > *newest_) newest_ = event.time_created.utc_micros;
    }
}

void ObservedSink::on_discard() {
    inner_.on_discard();
    ransomware_events_ = 0;
    newest_.reset();
}

}  // namespace veyra
