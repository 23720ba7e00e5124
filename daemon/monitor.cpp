#include "daemon/monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/base/banner.h"
#include "core/mounts/mount_manager.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/database.h"
#include "core/store/advisory_claims.h"
#include "core/store/store_upkeep.h"
#include "daemon/alert_delivery.h"
#include "daemon/shutdown_signals.h"

namespace veyra {
namespace {

// A pause longer than this is the operator's typo; capping it keeps the deadline arithmetic finite.
constexpr double kLongestPauseSeconds = 366.0 * 86400.0;

// Appends one line to the log file directly, for the moments when the logging itself failed.
void append_to_log_file(const std::string& line) {
    try {
        std::ofstream out("logs/veyra.log", std::ios::app | std::ios::binary);
        out << line << '\n';
    } catch (...) {
    }
}

// "2024-05-01 10:00:00.123456", the fraction left out when it is zero.
std::string local_time_with_micros(const LocalDateTime& time) {
    const CivilTime c = civil_from_micros(time.micros);
    std::string text =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (c.microsecond != 0) text += fmt::format(".{:06d}", c.microsecond);
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

VeyraMonitor::VeyraMonitor(std::optional<std::filesystem::path> config_path)
    : config_path_(config_path ? std::move(*config_path) : default_config_path()),
      config_(_load_config()),
      logger_(get_logger("MA")),
      started_(std::chrono::steady_clock::now()),
      observability_(VEYRA_VERSION) {
    if (!config_.json().is_object())
        throw std::runtime_error(
            fmt::format("the configuration document is a JSON {}, not an object", config_.json().type_name()));
    settings_ = load_settings(config_.json());
    stats_.start_time = system_clock()->local_now();
}

VeyraMonitor::~VeyraMonitor() = default;

std::filesystem::path VeyraMonitor::default_config_path() {
    // The executable itself, symbolic links resolved: the configuration lives beside the real file.
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) executable = std::filesystem::current_path() / "veyrad";
    return executable.parent_path() / "config" / "config.json";
}

void VeyraMonitor::_setup_logging() { setup_daemon_logging(std::filesystem::current_path()); }

void VeyraMonitor::_signal_handler(int signum) noexcept { shutdown_signals::notify(signum); }

ConfigDocument VeyraMonitor::_load_config() const {
    try {
        return ConfigDocument::load(config_path_);
    } catch (const std::exception& error) {
        throw ConfigLoadError(error.what());
    }
}

bool VeyraMonitor::_check_config_changes() const { return config_.changed_on_disk(); }

bool VeyraMonitor::_reload_config() {
    // A document that cannot be loaded ends the loop (ConfigLoadError passes to it); what fails
    // after the load is reported here and the daemon goes on with the new document.
    ConfigDocument fresh = _load_config();
    try {
        Settings old_settings = std::move(settings_);
        config_ = std::move(fresh);
        settings_ = load_settings(config_.json());
        _handle_config_changes(old_settings, settings_);
        logger_.info("🔄 Configuration reloaded successfully");
        return true;
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to reload configuration: {}", error.what());
        return false;
    }
}

double VeyraMonitor::_processing_interval() const {
    return settings_.schedule_interval.get().value;
}

void VeyraMonitor::_handle_received_signals() {
    for (const int signum : shutdown_signals::take_received()) {
        try {
            logger_.info("🛑 Received signal {}, initiating shutdown...", signum);
        } catch (const std::exception&) {
            append_to_log_file(fmt::format("{} - Received signal {}, initiating shutdown...",
                                           local_time_with_micros(system_clock()->local_now()), signum));
        }
        running_ = false;
    }
    if (shutdown_signals::requested()) running_ = false;
}

void VeyraMonitor::_pause_until(std::chrono::steady_clock::time_point deadline) {
    // Under a watchdog the pause wakes often enough to keep it fed.
    const auto spacing = observability_.keep_alive_spacing();
    for (;;) {
        observability_.heartbeat();
        auto until = deadline;
        if (spacing) until = std::min(deadline, std::chrono::steady_clock::now() + *spacing);
        if (shutdown_signals::wait_until(until))
            _handle_received_signals();
        else if (until >= deadline)
            return;
    }
}

int VeyraMonitor::start_monitoring() {
    if (!initialize()) {
        logger_.error("❌ Failed to initialize Veyra");
        return 1;
    }
    observability_.ready();
    _handle_received_signals();
    // A signal that came during start-up still counts: no cycle runs, shutdown follows.
    running_ = !shutdown_signals::requested();

    log_session_header(logger_, "MONITORING STARTED");
    logger_.info("🎯 Veyra monitoring loop active");
    logger_.info("⏰ Processing interval: {} seconds", settings_.schedule_interval.as_read().text);

    int status = 0;
    try {
        std::int64_t cycle = 0;
        while (running_) {
            const auto cycle_start = std::chrono::steady_clock::now();
            ++cycle;
            if (cycle % 10 == 0 && _check_config_changes()) {
                logger_.info("🔄 Configuration file changed, reloading...");
                _reload_config();
            }
            log_subsection(logger_, "PROCESSING CYCLE");
            _process_audit_sources();
            stats_.last_processing_time = system_clock()->local_now();
            _publish_cycle(seconds_since(cycle_start));
            if (stats_.events_processed > 0 && stats_.events_processed % 1000 == 0) _log_performance_stats();

            // Start to start: a cycle longer than the interval is followed at once by the next.
            const std::chrono::duration<double> interval(std::min(_processing_interval(), kLongestPauseSeconds));
            _pause_until(cycle_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
            _handle_received_signals();
        }
    } catch (const ConfigLoadError& error) {
        write_stdout(fmt::format("❌ Error loading config: {}\n", error.what()));
        status = 1;
    } catch (const std::exception& error) {
        logger_.error("💥 Fatal error in monitoring loop: {}", error.what());
    }
    shutdown();
    return status;
}

void VeyraMonitor::_log_performance_stats() {
    try {
        logger_.info("{}", stats_line(stats_.events_processed, stats_.threats_detected, seconds_since(started_)));
    } catch (const std::system_error&) {
        // A closed or failing console: the file handler, which comes first, already has the line.
    } catch (const std::exception& error) {
        append_to_log_file(fmt::format("Logging error: {}", error.what()));
    }
}

void VeyraMonitor::shutdown() {
    observability_.stopping();
    _handle_received_signals();
    log_session_header(logger_, "SYSTEM SHUTDOWN");
    if (ransomware_updater_) {
        log_subsection(logger_, "RANSOMWARE UPDATER STOP");
        try {
            ransomware_updater_->stop_auto_update();
            logger_.info("✅ Ransomware updater stopped");
        } catch (const std::exception& error) {
            logger_.error("❌ Error stopping ransomware updater: {}", error.what());
        }
    }
    if (mount_manager_) {
        log_subsection(logger_, "MOUNT MANAGER STOP");
        try {
            mount_manager_->shutdown();
            logger_.info("✅ Mount manager stopped");
        } catch (const std::exception& error) {
            logger_.error("❌ Error stopping mount manager: {}", error.what());
        }
    }
    _stop_alert_delivery();
    if (store_upkeep_) store_upkeep_->stop();
    source_claims_.reset();  // another daemon may take the sources over at once
    log_subsection(logger_, "FINAL STATISTICS");
    _log_performance_stats();
    if (db_) {
        log_subsection(logger_, "DATABASE CLEANUP");
        try {
            db_->close();
            logger_.info("✅ Database connections closed");
        } catch (const std::exception& error) {
            logger_.error("❌ Error closing database: {}", error.what());
        }
    }
    log_session_footer(logger_, "SYSTEM SHUTDOWN", "COMPLETED");
    logger_.info("🏁 Veyra shutdown complete");
}

Json VeyraMonitor::get_status() const {
    Json status = Json::object();
    status["running"] = running_.load();
    Json stats = Json::object();
    stats["events_processed"] = stats_.events_processed;
    stats["threats_detected"] = stats_.threats_detected;
    stats["start_time"] = iso_text(stats_.start_time);
    stats["last_processing_time"] =
        stats_.last_processing_time ? Json(iso_text(*stats_.last_processing_time)) : Json(nullptr);
    status["stats"] = std::move(stats);
    if (db_) status["database_health"] = db_->health_check();
    status["config_sources"] = settings_.audit_sources.as_read().size();
    status["uptime_seconds"] = seconds_since(started_);
    return status;
}

}  // namespace veyra

namespace veyra {

void VeyraMonitor::_publish_source(const std::string& name) {
    if (mount_manager_) {
        const MountStatusMap mounts = mount_manager_->get_mount_status();
        if (const MountStatus* found = mounts.find(name)) turn_.mounted = found->mounted;
    }
    observability_.metrics().source_done(name, turn_, std::chrono::steady_clock::now());
    observability_.heartbeat();
}

void VeyraMonitor::_publish_cycle(double duration_seconds) {
    try {
        DaemonMetrics::CycleEnd end;
        end.duration_seconds = duration_seconds;
        end.interval_seconds = std::min(_processing_interval(), kLongestPauseSeconds);
        // Only a listener shows the answer; without one the cycle asks the server nothing it did not need.
        if (observability_.listening()) {
            try {
                ScopedConnection probe = db_->get_connection();
                probe.query("SELECT 1");
                end.database_up = true;
            } catch (const std::exception& error) {
                end.database_error = error.what();
            }
        }
        if (processor_) end.patterns_loaded = static_cast<std::int64_t>(processor_->ransomware_extensions_cache()->size());
        if (ransomware_updater_)
            if (const auto success = ransomware_updater_->last_success_time())
                end.pattern_update_last_success = std::chrono::duration<double>(success->time_since_epoch()).count();
        end.alerts = observability_.alert_totals(telegram_alerter_.get());
        // The worker counts on its own connection; without one no output is enabled, so nothing is owed.
        end.alert_outbox_pending = alert_worker_ ? alert_worker_->outbox_pending() : std::optional<std::int64_t>(0);
        observability_.cycle_done(end, stats_.events_processed, stats_.threats_detected);
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to publish metrics: {}", error.what());
    }
}

}  // namespace veyra
