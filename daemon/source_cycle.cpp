// One processing cycle: the manual-pattern check, then every enabled source in configuration order.
#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/event_ingest.h"
#include "core/analysis/wildcard.h"
#include "core/base/utf8.h"
#include "core/mounts/mount_manager.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/advisory_claims.h"
#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/pattern_table.h"
#include "daemon/monitor.h"
#include "daemon/source_entry.h"

namespace veyra {
namespace {

// What the behaviour rules counted during a read stands only once its events are stored: otherwise
// the next cycle reads them again and must meet rules that have not yet fired on them.
class BehaviourCheckpoint {
public:
    explicit BehaviourCheckpoint(BehaviourRules& rules) : rules_(rules) { rules_.checkpoint(); }
    ~BehaviourCheckpoint() {
        if (!kept_) rules_.rollback();
    }
    BehaviourCheckpoint(const BehaviourCheckpoint&) = delete;
    BehaviourCheckpoint& operator=(const BehaviourCheckpoint&) = delete;
    void keep() {
        rules_.commit();
        kept_ = true;
    }

private:
    BehaviourRules& rules_;
    bool kept_ = false;
};

// The existence test treats the empty path as the working directory.
bool exists_empty_as_working_directory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path.empty() ? std::filesystem::path(".") : std::filesystem::path(path), ignored);
}

}  // namespace

std::map<std::string, std::string> finding_alert_data(const ThreatRecord& finding) {
    std::string file_path = "Unknown";
    for (auto it = finding.affected_files.rbegin(); it != finding.affected_files.rend(); ++it)
        if (*it) {
            file_path = **it;
            break;
        }
    std::string user = "Unknown";
    for (const auto& name : finding.affected_users)
        if (name) {
            user = *name;
            break;
        }
    return {
        {"threat_type", finding.threat_type},
        {"file_path", file_path},
        {"user", user},
        {"host", finding.source_system.value_or("Unknown")},
        {"detection_reason", finding.detection_reason},
    };
}

void VeyraMonitor::_process_audit_sources() {
    // Read from the current document at each cycle, so a reload applies at once.
    const std::vector<const AuditSource*> sources = enabled_sources(settings_.audit_sources.get());
    if (sources.empty()) {
        logger_.warning("⚠️ No enabled audit sources found");
        return;
    }
    const std::size_t count = sources.size();
    logger_.info("📊 Processing {} audit sources...", count);
    _check_and_update_ransomware_cache();

    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // A source without a name can only come by a reload; it fails the cycle, not just the source.
        const std::string name = source_name(*sources[i]);
        names.push_back(name);
        logger_.info("───── Source {}/{}: {} ─────", i + 1, count, name);
        turn_ = SourceTurn{};
        try {
            _process_single_source(*sources[i]);
        } catch (const std::exception& error) {
            const std::string message = fmt::format("Failed to process source {}: {}", name, error.what());
            logger_.error("❌ {}", message);
            turn_.fail(message);
            if (telegram_alerter_) telegram_alerter_->send_error_alert(message, "Source: " + name, error.what());
        }
        _publish_source(name);
        source_silence_.check(name, telegram_alerter_.get());
        _handle_received_signals();
    }
    read_memory_.keep_only(names);
    observability_.metrics().keep_only_sources(names);
    logger_.info("✅ All audit sources processed");
}

void VeyraMonitor::_check_and_update_ransomware_cache() {
    if (!processor_) return;
    try {
        std::optional<LocalDateTime> newest_manual;
        {
            ScopedConnection scope = db_->get_connection();
            newest_manual = pattern_table::newest_manual_created_at(scope);
        }
        if (!newest_manual) return;
        // Both times come from the server's clock, so the daemon's own zone and clock play no part.
        const std::optional<LocalDateTime> loaded = processor_->server_load_time();
        if (loaded && *newest_manual <= *loaded) return;

        logger_.info("🔄 Manual extension detected, reloading ransomware cache...");
        const std::size_t old_count = processor_->ransomware_extensions_cache()->size();
        if (processor_->reload_ransomware_cache(db_->connection_factory()))
            logger_.info("✅ Cache reloaded: {} → {} extensions", old_count,
                         processor_->ransomware_extensions_cache()->size());
        else
            logger_.warning("⚠️ Failed to reload ransomware cache");
    } catch (const std::exception& error) {
        logger_.error("❌ Error checking ransomware cache: {}", error.what());
    }
}

std::string VeyraMonitor::_resolve_audit_path(const AuditSource& source) const {
    return mount_manager_ ? mount_manager_->get_full_audit_path(source) : resolve_audit_path(source);
}

void VeyraMonitor::_process_single_source(const AuditSource& source) {
    const std::string name = source_name(source);
    if (!source_claims_) source_claims_ = std::make_unique<AdvisoryClaims>(db_->connection_factory());
    if (!source_claims_->claim("source " + name)) {
        if (sources_claimed_elsewhere_.insert(name).second)
            logger_.error("❌ Source {} is read by another veyrad: skipping it until it is free", name);
        return;
    }
    sources_claimed_elsewhere_.erase(name);
    const AuditFormat format = source.format;
    std::string path = _resolve_audit_path(source);
    if (!exists_empty_as_working_directory(path) && mount_manager_) {
        logger_.info("🔄 Attempting to remount source: {}", name);
        if (mount_manager_->remount_source(name)) {
            logger_.info("🔁 Remount attempted for {}, rechecking file...", name);
            // A share just mounted may take a moment to show its files.
            _pause_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            path = mount_manager_->get_full_audit_path(source);
        }
    }
    if (!exists_empty_as_working_directory(path)) {
        const std::string message = "Audit file not found: " + path;
        logger_.warning("⚠️  {}", message);
        turn_.state = SourceTurn::State::Missing;
        turn_.error = message;
        if (telegram_alerter_) telegram_alerter_->send_warning_alert(message, name, "Expected path: " + path);
        return;
    }

    const TimestampTz last_event_time = db_->get_last_event_time(name);
    logger_.debug("🔄 Processing {}: {}", name, path);
    logger_.debug("   Last event time: {}", iso_text(last_event_time));

    // The same file filtered by the same time gives the same nothing: the remembered outcome stands in
    // for the parse. The identity is taken before the read, so a change during the read is seen next time.
    const std::optional<FileIdentity> identity = identify_file(path);
    if (const auto skipped = processor_->reader_logs_each_event()
                                 ? std::nullopt
                                 : read_memory_.unchanged_read(name, path, identity, last_event_time)) {
        processor_->log_read_outcome(path, AuditFileSummary{true, 0, *skipped});
        turn_.events_skipped += *skipped;
        return;
    }
    read_memory_.forget(name);

    // The file streams through classification into one transaction that takes the source's events
    // and then their findings: all of them are stored, or none and the next cycle reads them again.
    ScopedConnection classification = db_->get_connection();
    RansomwareCheck check = processor_->start_ransomware_check(&classification);
    EventTransaction transaction = db_->begin_event_transaction();
    EventIngest ingest(check, transaction);
    ObservedSink observed(ingest, observability_);
    BehaviourCheckpoint behaviour(processor_->behaviour_rules());
    try {
        const AuditFileSummary summary =
            processor_->read_audit_file(path, name, last_event_time, observed, kDefaultBatchSize, format);
        // A file that could not be read has been reported by the reader; what it sent is rolled back.
        if (!summary.read) {
            turn_.fail("Failed to parse audit file " + path);
            return;
        }
        turn_.events_skipped += summary.skipped_count;
        turn_.malformed_events += summary.malformed_count;
        if (identity) turn_.read_bytes += identity->size;
        if (ingest.events_sent() == 0) {
            if (identity && summary.new_count == 0)
                read_memory_.remember_nothing_new(name, path, *identity, last_event_time, summary.skipped_count);
            return;
        }
        source_silence_.events_arrived(name);
        classification.release();
        std::vector<ThreatRecord>& findings = ingest.findings();
        logger_.info("📄 {}: {} new events, {} threats", name, ingest.events_sent(), findings.size());
        for (ThreatRecord& finding : findings) {
            finding.audit_event_id.reset();  // findings are not linked to the stored event rows
            transaction.insert_threat_detection(finding);
        }
        const std::int64_t stored = transaction.commit();
        stats_.events_processed += stored;
        behaviour.keep();
        turn_.events_stored = stored;
        turn_.ransomware_events = observed.ransomware_events();
        turn_.newest_event_micros = observed.newest_event_micros();
        for (const ThreatRecord& finding : findings) ++turn_.findings[{finding.detection_rule, finding.severity}];
        stats_.threats_detected += static_cast<std::int64_t>(findings.size());
        _log_and_alert_findings(name, findings);
    } catch (const std::exception& error) {
        const std::string message = fmt::format("Failed to insert data for {}: {}", name, error.what());
        logger_.error("❌ {}", message);
        turn_.fail(message);
        if (telegram_alerter_) telegram_alerter_->send_error_alert(message, name, error.what());
    }
}

void VeyraMonitor::_log_and_alert_findings(const std::string& name, const std::vector<ThreatRecord>& threats) {
    if (threats.empty()) return;
    logger_.warning("🚨 {}: {} THREATS DETECTED!", name, threats.size());
    for (const ThreatRecord& threat : threats) {
        const std::string& type = threat.threat_type;
        const std::string& reason = threat.detection_reason;
        logger_.warning("   ⚠️  {}: {}", upper_ascii(type), reason);
        if (!telegram_alerter_) {
            logger_.warning("⚠️ Telegram alerter not initialized");
        } else if (lower_ascii(type) == "ransomware") {
            try {
                logger_.info("📱 Sending Telegram alert for ransomware: {}", reason);
                telegram_alerter_->send_ransomware_alert(finding_alert_data(threat));
                logger_.info("✅ Telegram ransomware alert sent successfully");
            } catch (const std::exception& error) {
                logger_.error("❌ Failed to send Telegram alert: {}", error.what());
            }
        } else {
            logger_.debug("🔍 Threat type '{}' is not ransomware, skipping Telegram alert", type);
        }
    }
}

std::pair<bool, std::optional<std::string>> VeyraMonitor::is_ransomware_filename(std::string_view filename) const {
    std::vector<std::string> patterns;
    if (processor_) {
        const auto cached = processor_->ransomware_extensions_cache();
        patterns.assign(cached->begin(), cached->end());
    }
    if (patterns.empty() && ransomware_updater_)
        for (const Record& row : ransomware_updater_->get_all_extensions())
            if (auto extension = row.text("extension")) patterns.push_back(std::move(*extension));
    for (const std::string& pattern : patterns)
        if (wildcard_match(pattern, filename)) return {true, pattern};
    return {false, std::nullopt};
}

}  // namespace veyra
