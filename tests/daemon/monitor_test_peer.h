#pragma once

#include <cstdint>
#include <memory>

#include "core/settings/settings.h"
#include "core/analysis/audit_processor.h"
#include "core/base/monotonic_clock.h"
#include "core/store/advisory_claims.h"
#include "core/store/database.h"
#include "daemon/monitor.h"

namespace veyra {

// The monitor's private steps, for the daemon's in-process tests and its cycle benchmark.
class MonitorTestPeer {
public:
    static void process_audit_sources(VeyraMonitor& monitor) { monitor._process_audit_sources(); }
    static void process_single_source(VeyraMonitor& monitor, const Json& source) {
        monitor._process_single_source(AuditSource::read(source));
    }
    static void check_cache(VeyraMonitor& monitor) { monitor._check_and_update_ransomware_cache(); }
    static void handle_config_changes(VeyraMonitor& monitor, const Json& old_config, const Json& new_config) {
        monitor._handle_config_changes(load_settings(old_config), load_settings(new_config));
    }
    // Lets the monitor's sources go, so a second monitor on the same database may read them.
    static void release_source_claims(VeyraMonitor& monitor) { monitor.source_claims_.reset(); }
    static const std::shared_ptr<TelegramAlerter>& alerter(VeyraMonitor& monitor) { return monitor.telegram_alerter_; }

    // The pattern cache loaded now, as a running daemon has it, so that no cycle under measure or
    // comparison loads it (and logs so).
    // Where the metrics and health listener is bound, once start-up has started it.
    static std::optional<ListenAddress> listening(const VeyraMonitor& monitor) {
        return monitor.observability_.listening();
    }
    static void load_patterns(VeyraMonitor& monitor) {
        monitor.processor_->reload_ransomware_cache(monitor.db_->connection_factory());
    }
};

}  // namespace veyra
