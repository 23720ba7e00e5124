#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/json_text.h"
#include "core/base/logging.h"
#include "core/base/time_text.h"
#include "core/store/read_position.h"
#include "daemon/monitor_observability.h"
#include "core/settings/read_settings.h"
#include "core/settings/settings.h"
#include "daemon/source_silence.h"

namespace veyra {

class AuditEventProcessor;
class AuditGroupSink;
class DetectionLines;
class MountManager;
class RansomwareUpdater;
class StoreUpkeep;
class AdvisoryClaims;
class AlertDeliveryWorker;
struct AlertRequest;
class TelegramAlerter;
class VeyraDB;
struct ThreatRecord;

// The configuration document could not be read or parsed; what() is the system's or the parser's text.
class ConfigLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The monitor daemon: owns the configuration document and every component, runs the processing
// loop on the calling thread, and stops in order.
class VeyraMonitor {
public:
    struct Stats {
        std::int64_t events_processed = 0;
        std::int64_t threats_detected = 0;
        LocalDateTime start_time;  // shown; the uptime is measured on the monotonic clock
        std::optional<LocalDateTime> last_processing_time;
    };

    // Loads the document (default: config/config.json beside the running executable); throws
    // ConfigLoadError when it cannot be read or parsed. Sets up nothing process-wide: logging and
    // the signal handlers are the program's (see daemon/main.cpp).
    explicit VeyraMonitor(std::optional<std::filesystem::path> config_path = std::nullopt);
    ~VeyraMonitor();
    VeyraMonitor(const VeyraMonitor&) = delete;
    VeyraMonitor& operator=(const VeyraMonitor&) = delete;

    // config/config.json in the directory of the running executable.
    static std::filesystem::path default_config_path();

    // The daemon's logging: logs/veyra.log under the working directory (WARNING and above) and
    // standard output (INFO and above). Throws when the directory or the file cannot be created.
    static void _setup_logging();

    // The handler installed for SIGINT and SIGTERM: records the signal and nothing else; the loop
    // logs it and stops after the cycle and pause in progress.
    static void _signal_handler(int signum) noexcept;

    // initialize, then the loop until a signal or a fatal error, then shutdown. Returns the
    // process's exit status: 1 when initialisation failed (no shutdown runs) or a reload could not
    // load the document, 0 otherwise.
    int start_monitoring();
    bool initialize();
    // Others must not read the password and token in the document, nor change it.
    void _warn_if_config_exposed() const;
    void shutdown();

    // running, stats, database_health (when there is a store), config_sources, uptime_seconds.
    Json get_status() const;

    // (true, pattern) for the first cached pattern matching the whole name, else (false, nothing).
    // With an empty cache and an updater, the table's patterns as stored; a store error passes on.
    std::pair<bool, std::optional<std::string>> is_ransomware_filename(std::string_view filename) const;

    const Json& config() const { return config_.json(); }
    const Settings& settings() const { return settings_; }
    const Stats& stats() const { return stats_; }
    bool running() const { return running_.load(); }

private:
    friend class MonitorTestPeer;

    ConfigDocument _load_config() const;
    bool _check_config_changes() const;
    bool _reload_config();
    void _handle_config_changes(const Settings& old_settings, const Settings& new_settings);

    void _initialize_telegram_alerter();
    // Starts the delivery worker when an output is enabled; the outputs are built in alert_outputs.h.
    void _initialize_alert_delivery();
    void _stop_alert_delivery();
    // A reload changed what the outputs are built from: the worker delivers to the new ones (started
    // or stopped as they come and go); a wrong section leaves the old ones in use.
    void _reload_alert_outputs();
    // An alert raised when the database may be down: kept in the worker's memory queue, not the outbox.
    void _raise_operational_alert(std::string_view level, std::string_view type, const std::string& message,
                                  const std::string& source, const std::string& details);
    void _initialize_mount_manager();
    void _initialize_ransomware_updater();
    void _reinitialize_telegram_alerter();
    void _log_configuration_summary();

    void _process_audit_sources();
    void _check_and_update_ransomware_cache();
    void _process_single_source(const AuditSource& source);
    void _log_and_alert_findings(const std::string& name, const DetectionLines& lines);
    // Reads what is new in the source's file, from its stored read position when the file continues
    // it, into the ingest; false when a file could not be read (the reader has logged why).
    bool _read_source_files(const std::string& name, const std::string& path, AuditFormat format,
                            const std::optional<ReadPosition>& stored, AuditGroupSink& ingest,
                            std::optional<ReadPosition>& position);
    std::string _resolve_audit_path(const AuditSource& source) const;

    void _log_performance_stats();
    // Logs each signal received since the last look and clears the run flag; the main thread's
    // half of the signal handling.
    void _handle_received_signals();
    // Sleeps until the deadline, logging any signal as it arrives; never cut short.
    void _pause_until(std::chrono::steady_clock::time_point deadline);
    double _processing_interval() const;

    // The metrics, health and systemd hooks of the loop.
    void _publish_source(const std::string& name);
    void _publish_cycle(double duration_seconds);

    std::filesystem::path config_path_;
    ConfigDocument config_;
    Settings settings_;  // read from config_ at each load
    Logger& logger_;

    // Destroyed in reverse order: the threads' owners first, then the processor and the alerter,
    // then the store they may use.
    std::unique_ptr<VeyraDB> db_;
    std::unique_ptr<StoreUpkeep> store_upkeep_;  // partitions and retention, on a thread of its own
    std::unique_ptr<AdvisoryClaims> source_claims_;  // the sources this daemon reads, among daemons sharing the database
    std::set<std::string> sources_claimed_elsewhere_;  // reported once each until claimed
    std::shared_ptr<TelegramAlerter> telegram_alerter_;  // replaced on the main thread under telegram_mutex_
    mutable std::mutex telegram_mutex_;                  // the delivery worker reads the alerter under it
    std::unique_ptr<AuditEventProcessor> processor_;
    std::unique_ptr<MountManager> mount_manager_;
    std::unique_ptr<RansomwareUpdater> ransomware_updater_;
    // Absent while no output is enabled; stopped before the store closes.
    std::unique_ptr<AlertDeliveryWorker> alert_worker_;

    std::atomic<bool> running_{false};
    Stats stats_;
    ReadSettings read_settings_;  // as the daemon was started with
    SourceSilence source_silence_;
    std::chrono::steady_clock::time_point started_;
    MonitorObservability observability_;
    SourceTurn turn_;  // what the source being processed has come to so far
};

// Writes the text to standard output whole; a closed or failing output is ignored, as the console
// log handler ignores a closed pipe.
void write_stdout(std::string_view text);

}  // namespace veyra
