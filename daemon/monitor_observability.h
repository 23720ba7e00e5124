#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/audit_reader.h"
#include "core/base/json_text.h"
#include "core/base/logging.h"
#include "core/base/monitoring_settings.h"
#include "daemon/daemon_metrics.h"
#include "daemon/monitoring_server.h"
#include "daemon/systemd_notifier.h"

namespace veyra {

class TelegramAlerter;

// What the monitor shows of itself while it runs: the metrics and health listener, and systemd's
// readiness, status and watchdog. The monitor calls it at a few points of its loop; nothing here
// touches the store, the sources or the alerts.
class MonitorObservability {
public:
    explicit MonitorObservability(std::string version);

    // Reads the `monitoring` section; throws ConfigError for an unusable or unallowed address.
    void configure(const MonitoringSettings& settings);
    // Binds the listener (when one is configured) and logs where; throws when it cannot bind.
    void start_listener(const Logger& log);
    std::optional<ListenAddress> listening() const;

    void ready() { notifier_.ready(); }
    // A keep-alive for the watchdog; cheap enough to call for every event read.
    void heartbeat() { notifier_.watchdog(); }
    // The longest a wait may last between keep-alives; absent without a watchdog.
    std::optional<std::chrono::microseconds> keep_alive_spacing() const { return notifier_.keep_alive_spacing(); }
    // STOPPING=1 and the listener closed.
    void stopping();

    DaemonMetrics& metrics() { return metrics_; }

    // An alerter about to be replaced: its counts stay in the totals.
    void retire_alerter(const TelegramAlerter& alerter);
    // The totals of alert outcomes by (output, outcome), the current alerter's included.
    std::map<std::pair<std::string, std::string>, std::int64_t> alert_totals(const TelegramAlerter* current) const;

    // The cycle ended: its figures published and its one-line summary given to systemd.
    void cycle_done(const DaemonMetrics::CycleEnd& end, std::int64_t events_processed, std::int64_t threats_detected);

private:
    std::string version_;
    MonitoringSettings settings_;
    DaemonMetrics metrics_;
    SystemdNotifier notifier_;
    std::unique_ptr<MonitoringServer> server_;
    std::map<std::string, std::int64_t> retired_alerts_;
};

// Passes a source's groups on to the real sink while it notes what the metrics want of them (the
// ransomware events and the newest event time) and keeps the watchdog fed during a long read.
class ObservedSink final : public AuditGroupSink {
public:
    ObservedSink(AuditGroupSink& inner, MonitorObservability& observability)
        : inner_(inner), observability_(observability) {}

    void on_group(std::vector<AuditEvent>& events, std::vector<ThreatRecord>& findings) override;
    void on_discard() override;
    void on_progress() override {
        inner_.on_progress();
        observability_.heartbeat();
    }

    std::int64_t ransomware_events() const { return ransomware_events_; }
    std::optional<std::int64_t> newest_event_micros() const { return newest_; }

private:
    AuditGroupSink& inner_;
    MonitorObservability& observability_;
    std::int64_t ransomware_events_ = 0;
    std::optional<std::int64_t> newest_;
};

}  // namespace veyra
