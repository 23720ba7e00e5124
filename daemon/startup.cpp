// Start-up of the components in their fixed order, and what a configuration reload rebuilds.
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "core/alerting/alert_output.h"
#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/base/banner.h"
#include "core/base/http_client.h"
#include "core/mounts/mount_manager.h"
#include "core/patterns/pattern_cache_access.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/database.h"
#include "core/store/store_upkeep.h"
#include "daemon/alert_delivery.h"
#include "daemon/alert_outputs.h"
#include "daemon/monitor.h"
#include "daemon/source_entry.h"

namespace veyra {
namespace {

// Indent -1 keeps the JSON on one log line. The replace handler puts a substitute character for
// invalid UTF-8, where the default handler would throw and hide the health report behind an
// encoding error.
std::string health_text(const Json& health) { return health.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The outputs of the settings; the Telegram one asks for the daemon's alerter in use at each delivery.
// Throws ConfigError when an output's section is wrong.
std::vector<std::unique_ptr<AlertOutput>> alert_outputs(const Settings& settings, std::mutex& telegram_mutex,
                                                        const std::shared_ptr<TelegramAlerter>& telegram_alerter) {
    // Captures references, so each delivery sees the alerter current at that moment, and the mutex
    // and pointer must outlive every output built here. The return is a copy of the shared pointer
    // made under the lock: the alerter stays alive for the delivery even if a reload swaps it
    // right after.
    const auto telegram = [&telegram_mutex, &telegram_alerter] {
        const std::lock_guard lock(telegram_mutex);
        return telegram_alerter;
    };
    return build_alert_outputs(settings, telegram, std::make_shared<HttpClient>());
}

std::string names_text(const std::vector<std::string>& names) { return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", ")); }

std::vector<std::string> names_of(const std::vector<std::unique_ptr<AlertOutput>>& outputs) {
    std::vector<std::string> names;
    for (const auto& output : outputs) names.emplace_back(output->name());
    return names;
}

}  // namespace

void VeyraMonitor::_warn_if_config_exposed() const {
    struct stat info {};
    // A file that cannot be examined is passed over in silence, since this check only advises and
    // never stops the start-up.
    if (::stat(config_path_.c_str(), &info) != 0) return;
    // Looks at the permissions for others only, not the group's. Mode 0644 leaves 0004 and warns;
    // mode 0640 leaves 0 and returns.
    if ((info.st_mode & (S_IROTH | S_IWOTH)) == 0) return;
    // The mask 07777 drops the file type bits, so a regular file's 0100644 is shown as 0644.
    logger_.warning(
        "⚠️ Configuration file {} is readable or writable by others (mode {:04o}); it holds the database password "
        "and the bot token: chmod o-rwx it",
        config_path_.string(), static_cast<unsigned>(info.st_mode & 07777));
}

// Brings the components up in dependency order and reports failure by returning false, never by
// letting a std::exception out. The database comes first because upkeep, alert delivery and the
// ransomware updater take its connection factory; the alerter precedes the processor, which is
// handed it. The Telegram, mount and updater steps catch their own errors and let the start-up go
// on, while errors from the other steps end it.
bool VeyraMonitor::initialize() {
    try {
        log_session_header(logger_, "SYSTEM INITIALIZATION");
        logger_.info("🚀 VEYRA - Starting initialization...");
        _warn_if_config_exposed();
        // An unusable or unallowed listener address is a configuration error, found before anything starts.
        observability_.configure(settings_.monitoring.get());

        log_subsection(logger_, "DATABASE SETUP");
        db_ = create_database(settings_.database.get());
        logger_.info("✅ Database connection established");
        const Json health = db_->health_check();
        const Json* status = find_member(health, "status");
        // A report with no status member counts as unhealthy, just like one with another value.
        if (status == nullptr || *status != "healthy") {
            logger_.error("❌ Database health check failed: {}", health_text(health));
            log_session_footer(logger_, "SYSTEM INITIALIZATION", "FAILED");
            return false;
        }
        logger_.info("✅ Database health check passed");
        store_upkeep_ = std::make_unique<StoreUpkeep>(db_->connection_factory(), settings_.retention.get());
        store_upkeep_->start();

        log_subsection(logger_, "TELEGRAM ALERTER");
        _initialize_telegram_alerter();

        log_subsection(logger_, "ALERT DELIVERY");
        _initialize_alert_delivery();

        log_subsection(logger_, "AUDIT PROCESSOR");
        processor_ = create_processor(settings_.processor.get(), telegram_alerter_);
        read_settings_ = settings_.reading.get();
        // A source whose format names no reader is a configuration error, as a missing name is.
        (void)settings_.audit_sources.get();
        // The first configure call, which marks the sources of this document as watched from the
        // daemon's start; later calls come from _handle_config_changes and count as reloads.
        source_silence_.configure(settings_);
        logger_.info("✅ Audit processor initialized");

        log_subsection(logger_, "MOUNT MANAGER");
        _initialize_mount_manager();

        log_subsection(logger_, "CONFIGURATION SUMMARY");
        _log_configuration_summary();

        log_subsection(logger_, "RANSOMWARE UPDATER");
        _initialize_ransomware_updater();

        // Opened last, so the listener does not run for a start-up that failed in an earlier step.
        observability_.start_listener(logger_);
        log_session_footer(logger_, "SYSTEM INITIALIZATION", "COMPLETED");
        return true;
    } catch (const std::exception& error) {
        logger_.error("❌ Initialization failed: {}", error.what());
        log_session_footer(logger_, "SYSTEM INITIALIZATION", "FAILED");
        return false;
    }
}

void VeyraMonitor::_initialize_telegram_alerter() {
    try {
        // Assigned without telegram_mutex_, which relies on running before
        // _initialize_alert_delivery builds the outputs that read this pointer. If the settings or
        // the constructor throw, the pointer stays null and start-up continues; if only the
        // connection test fails, the alerter is kept.
        telegram_alerter_ = std::make_shared<TelegramAlerter>(settings_.telegram.get());
        if (telegram_alerter_->enabled()) {
            if (telegram_alerter_->test_connection())
                logger_.info("✅ Telegram Alerter: READY");
            else
                logger_.warning("⚠️ Telegram Alerter: CONNECTION FAILED");
        } else {
            logger_.info("🔇 Telegram Alerter: DISABLED");
        }
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to initialize Telegram alerter: {}", error.what());
    }
}

void VeyraMonitor::_initialize_alert_delivery() {
    // A wrong output section is a configuration error: it ends the start-up, as a wrong source does.
    std::vector<std::unique_ptr<AlertOutput>> outputs = alert_outputs(settings_, telegram_mutex_, telegram_alerter_);
    // alert_worker_ stays null in this case, and the other methods here take a null worker to mean
    // that no delivery is running.
    if (outputs.empty()) {
        logger_.info("🔇 Alert delivery: no output enabled");
        return;
    }
    // The names are taken now because the outputs are moved into the worker on the next statement.
    const std::string names = names_text(names_of(outputs));
    alert_worker_ = std::make_unique<AlertDeliveryWorker>(std::move(outputs), db_->connection_factory(),
                                                          settings_.delivery.get());
    alert_worker_->start();
    logger_.info("✅ Alert delivery started: {}", names);
}

// Moves delivery from the old set of outputs to the new one in three ways: an empty set stops and
// drops the worker, a running worker gets its outputs replaced in place, and with no worker a new
// one is started. An error is logged and goes no further, so the rest of the reload still runs.
void VeyraMonitor::_reload_alert_outputs() {
    try {
        // Everything is read before anything changes, so a wrong section leaves the old outputs whole.
        std::vector<std::unique_ptr<AlertOutput>> outputs = alert_outputs(settings_, telegram_mutex_, telegram_alerter_);
        const DeliverySettings delivery = settings_.delivery.get();
        const std::string names = names_text(names_of(outputs));
        if (outputs.empty()) {
            // Rows not yet delivered stay in the outbox until an output is enabled again or the next start.
            _stop_alert_delivery();
            // The null pointer sends a later reload that enables an output to the branch that
            // builds a new worker, instead of handing outputs to a stopped one.
            alert_worker_.reset();
        } else if (alert_worker_) {
            alert_worker_->replace_outputs(std::move(outputs), delivery);
        } else {
            alert_worker_ = std::make_unique<AlertDeliveryWorker>(std::move(outputs), db_->connection_factory(), delivery);
            alert_worker_->start();
        }
        logger_.info("🔄 Alert outputs now in use: {}", names);
    } catch (const std::exception& error) {
        logger_.error("❌ Alert outputs not changed: {}; still in use: {}", error.what(),
                      names_text(alert_worker_ ? alert_worker_->output_names() : std::vector<std::string>{}));
    }
}

void VeyraMonitor::_stop_alert_delivery() {
    if (!alert_worker_) return;
    // Rows not yet delivered stay in the outbox for the next start.
    if (alert_worker_->stop(std::chrono::seconds(5)))
        logger_.info("✅ Alert delivery stopped");
    else
        logger_.warning("⚠️ Alert delivery did not stop within 5 seconds; its undelivered alerts wait for the next start");
}

void VeyraMonitor::_raise_operational_alert(std::string_view level, std::string_view type, const std::string& message,
                                            const std::string& source, const std::string& details) {
    // Without a worker the operational alert is dropped here, so callers that need a trace must
    // write their own log line.
    if (!alert_worker_) return;
    Alert alert;
    alert.type = std::string(type);
    alert.level = std::string(level);
    alert.source = source;
    alert.time = system_clock()->utc_now();
    // Any level other than "error" gets the warning title, while alert.level keeps the text as
    // given.
    alert.title = level == "error" ? "Veyra error" : "Veyra warning";
    alert.message = message;
    alert.fields["details"] = details;
    alert_worker_->push_operational(std::move(alert));
}

void VeyraMonitor::_initialize_mount_manager() {
    try {
        // The flag reads alike whatever else the section holds: a wrong key fails the build below.
        if (!settings_.mount_management.as_read().enabled) {
            logger_.info("🔇 Mount Manager: DISABLED");
            return;
        }
        logger_.info("🔧 Initializing Mount Manager...");
        // A wrong key in the section makes get() throw here, and the catch below logs it; the
        // daemon then starts without a mount manager.
        mount_manager_ =
            create_mount_manager(settings_.mount_management.get(), settings_.audit_sources.as_read());
        // On false the manager stays in mount_manager_; only the status summary is left out.
        if (!mount_manager_->initialize()) {
            logger_.warning("⚠️ Mount Manager initialization had issues");
            return;
        }
        const MountStatusMap status = mount_manager_->get_mount_status();
        std::size_t mounted = 0;
        // Three entries of which two are mounted are reported as 2/3.
        for (const auto& [name, entry] : status)
            if (entry.mounted) ++mounted;
        if (status.empty())
            logger_.info("📂 Mount Manager: No mount sources configured");
        else
            logger_.info("🗂️ Mount Manager: {}/{} sources mounted", mounted, status.size());
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to initialize mount manager: {}", error.what());
    }
}

// Needs db_ and processor_ already set, as both are dereferenced, so it has to come after the
// database and processor steps. A failure is logged and leaves the daemon running without
// automatic updates.
void VeyraMonitor::_initialize_ransomware_updater() {
    try {
        if (!settings_.ransomware_auto_update.as_read().enabled) {
            logger_.info("🔇 Ransomware auto-updater: DISABLED");
            return;
        }
        logger_.info("🛡️ Initializing ransomware auto-updater...");
        // Each call lends a pooled connection; what is committed is the updater's business.
        ransomware_updater_ =
            std::make_unique<RansomwareUpdater>(db_->connection_factory(), settings_.ransomware_auto_update.get(),
                                                pattern_cache_access(*processor_));
        ransomware_updater_->start_auto_update();
        logger_.info("⚡ Ransomware auto-updater: ENABLED");
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to initialize ransomware updater: {}", error.what());
    }
}

void VeyraMonitor::_log_configuration_summary() {
    std::vector<std::string> names;
    // source_name throws MissingKey for an enabled source without a name, and nothing here catches
    // it, so initialize fails with the text 'name' in its log line.
    for (const AuditSource* source : enabled_sources(settings_.audit_sources.get()))
        names.push_back(source_name(*source));
    logger_.info("📊 Monitoring {} audit sources: {}", names.size(), fmt::join(names, ", "));
    logger_.info("🔍 Threat detection enabled: {}",
                 fmt::join(settings_.processor.get().threats.enabled_detections, ", "));
}

// Acts only on the parts that differ between the two documents. The Telegram and output helpers
// read settings_, not new_settings, so the caller must have stored the new settings there before
// calling.
void VeyraMonitor::_handle_config_changes(const Settings& old_settings, const Settings& new_settings) {
    try {
        if (!same_content(old_settings.telegram_document, new_settings.telegram_document)) {
            logger_.info("🔄 Telegram configuration changed, updating alerter...");
            _reinitialize_telegram_alerter();
        }
        if (!same_content(old_settings.alert_outputs_document, new_settings.alert_outputs_document)) {
            logger_.info("🔄 Alert output configuration changed, rebuilding outputs...");
            _reload_alert_outputs();
        }
        const Checked<WrittenNumber>& old_interval = old_settings.schedule_interval;
        const Checked<WrittenNumber>& new_interval = new_settings.schedule_interval;
        // Numbers compare by value (5 and 5.0 alike); a value that is no number by what was written.
        const bool both_numbers = old_interval.problems().empty() && new_interval.problems().empty();
        // A change from 60 to 60.0 logs nothing, as the values are equal. When either side is no
        // number, a difference in problems or in text counts, so going from a number to a faulty
        // value is logged. This step only logs; it does not reschedule anything.
        if (both_numbers ? old_interval.as_read().value != new_interval.as_read().value
                         : old_interval.problems() != new_interval.problems() ||
                               old_interval.as_read().text != new_interval.as_read().text)
            logger_.info("🔄 Processing interval changed: {}s → {}s", old_interval.as_read().text,
                         new_interval.as_read().text);
        // Called on each reload, changed or not, because the watches must also follow sources that
        // were enabled or disabled. It can throw for a wrong setting; the steps above have then
        // already taken effect.
        source_silence_.configure(new_settings);
    } catch (const std::exception& error) {
        logger_.error("❌ Error handling config changes: {}", error.what());
    }
}

void VeyraMonitor::_reinitialize_telegram_alerter() {
    try {
        // Built before it replaces the old one, so a failure leaves the old one in use.
        auto fresh = std::make_shared<TelegramAlerter>(settings_.telegram.get());
        // Retired while telegram_alerter_ still points to the old alerter; after the swap this
        // method has no handle to it.
        if (telegram_alerter_) observability_.retire_alerter(*telegram_alerter_);
        {
            // The lock covers the swap alone. The connection test below runs on fresh outside it,
            // so a delivery asking for the alerter does not wait for the network. If that test
            // fails or throws, the new alerter is already in use and stays.
            const std::lock_guard lock(telegram_mutex_);
            telegram_alerter_ = fresh;
        }
        if (fresh->enabled()) {
            if (fresh->test_connection())
                logger_.info("✅ Telegram Alerter: RELOADED & READY");
            else
                logger_.warning("⚠️ Telegram Alerter: RELOADED BUT CONNECTION FAILED");
        } else {
            logger_.info("🔇 Telegram Alerter: RELOADED & DISABLED");
        }
    } catch (const std::exception& error) {
        logger_.error("❌ Failed to reinitialize Telegram alerter: {}", error.what());
    }
}

}  // namespace veyra
