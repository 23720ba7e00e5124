// One processing cycle: the manual-pattern check, then every enabled source in configuration order.
#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/audit_evtx_reader.h"
#include "core/analysis/audit_file_position.h"
#include "core/analysis/audit_processor.h"
#include "core/analysis/detection_lines.h"
#include "core/analysis/event_ingest.h"
#include "core/analysis/wildcard.h"
#include "core/base/owned_fd.h"
#include "core/base/utf8.h"
#include "core/mounts/mount_manager.h"
#include "core/patterns/ransomware_updater.h"
#include "core/store/advisory_claims.h"
#include "core/store/database.h"
#include "core/store/event_transaction.h"
#include "core/store/pattern_table.h"
#include "daemon/alert_delivery.h"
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

// The newest stored time could not be had: the source is skipped for the cycle as one that failed
// before its store, rather than read against a guessed time.
class NewestTimeUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The existence test treats the empty path as the working directory.
bool exists_empty_as_working_directory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path.empty() ? std::filesystem::path(".") : std::filesystem::path(path), ignored);
}

}  // namespace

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
            _raise_operational_alert("error", "source_failed", message, "Source: " + name, error.what());
        }
        _publish_source(name);
        source_silence_.check(name, [this](const std::string& message, const std::string& source,
                                           const std::string& details) {
            _raise_operational_alert("warning", "source_silent", message, source, details);
        });
        _handle_received_signals();
    }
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
        _raise_operational_alert("warning", "file_missing", message, name, "Expected path: " + path);
        return;
    }

    logger_.debug("🔄 Processing {}: {}", name, path);
    // Where the last stored read ended; a store that cannot tell fails the source for this cycle.
    const std::optional<ReadPosition> stored = db_->read_position(name);

    // The pipeline of one source: read → analyse → store, group by group, in one transaction that
    // takes the events, their findings, their alerts and the read position after them; then the commit;
    // then the detection lines, and the worker delivers the alerts. All of it is stored, or none and the
    // next cycle reads the same events again; nothing is logged or alerted for what was rolled back.
    // The patterns are refreshed, when due, before the read: every group is classified against the one
    // snapshot taken here, and the read holds no connection but the transaction's.
    const RansomwareCheck check = processor_->start_ransomware_check(db_->connection_factory());
    EventTransaction transaction = db_->begin_event_transaction();
    IngestOptions options;
    // With outputs to deliver to, every alert of the source goes to the outbox with what it reports.
    options.store_alerts = alert_worker_ != nullptr;
    options.source = name;
    options.max_lines = read_settings_.max_finding_lines;
    EventIngest ingest(check, transaction, std::move(options));
    ObservedSink observed(ingest, observability_);
    BehaviourCheckpoint behaviour(processor_->behaviour_rules());
    try {
        std::optional<ReadPosition> position;
        // A file that could not be read has been reported by the reader; what it sent is rolled back.
        if (!_read_source_files(name, path, format, stored, observed, position)) {
            turn_.fail("Failed to parse audit file " + path);
            return;
        }
        const bool moved = position && position != stored;
        if (ingest.events_sent() == 0 && !moved) return;
        if (ingest.events_sent() > 0) source_silence_.events_arrived(name);
        const DetectionLines& lines = ingest.lines();
        if (ingest.events_sent() > 0)
            logger_.info("📄 {}: {} new events, {} threats", name, ingest.events_sent(), lines.finding_count());
        if (moved) transaction.save_read_position(*position);
        const std::int64_t stored_count = transaction.commit();
        if (alert_worker_) alert_worker_->wake();
        stats_.events_processed += stored_count;
        behaviour.keep();
        turn_.events_stored = stored_count;
        turn_.ransomware_events = observed.ransomware_events();
        turn_.newest_event_micros = observed.newest_event_micros();
        for (const auto& [key, count] : lines.findings_by_rule()) turn_.findings[key] += count;
        stats_.threats_detected += lines.finding_count();
        // Without an output the disabled alerter refuses each alert itself, as it always did.
        processor_->log_ransomware_detections(name, lines, alert_worker_ == nullptr);
        _log_and_alert_findings(name, lines);
    } catch (const NewestTimeUnknown&) {
        throw;  // to the cycle, which reports the source as failed
    } catch (const std::exception& error) {
        const std::string message = fmt::format("Failed to insert data for {}: {}", name, error.what());
        logger_.error("❌ {}", message);
        turn_.fail(message);
        _raise_operational_alert("error", "insert_failed", message, name, error.what());
    }
}

bool VeyraMonitor::_read_source_files(const std::string& name, const std::string& path, AuditFormat format,
                                      const std::optional<ReadPosition>& stored, AuditGroupSink& ingest,
                                      std::optional<ReadPosition>& position) {
    const std::string file_name = std::filesystem::path(path).filename().string();
    std::int64_t malformed = 0;
    std::string first_malformed;
    const auto count_malformed = [&](const std::filesystem::path& read_path, const AuditFileSummary& summary) {
        if (summary.unparsed_count == 0) return;
        if (malformed == 0)
            first_malformed = fmt::format("{}: skipped a malformed event at byte {}: {}", read_path.filename().string(),
                                          summary.first_unparsed_offset, summary.first_unparsed_error);
        malformed += summary.unparsed_count;
    };
    // One warning alert per source and cycle, however many files and events it covers.
    const auto alert_malformed = [&] {
        if (malformed > 0)
            _raise_operational_alert("warning", "malformed_events", first_malformed, name,
                                                  fmt::format("{} malformed events skipped", malformed));
    };

    // One read into the ingest; nothing when the file could not be read (the reader has logged why).
    const auto read = [&](const std::filesystem::path& read_path,
                          const AuditReadRequest& request) -> std::optional<AuditFileSummary> {
        AuditFileSummary summary = processor_->read_audit_file(read_path, name, request, ingest, kDefaultBatchSize, format);
        if (!summary.read) return std::nullopt;
        count_malformed(read_path, summary);
        turn_.events_skipped += summary.skipped_count;
        turn_.malformed_events += summary.malformed_count;
        std::error_code size_error;
        const std::uintmax_t size = std::filesystem::file_size(read_path, size_error);
        if (!size_error) {
            // A tail read parses the prolog and what follows the position, not the bytes between.
            const std::uintmax_t passed_over =
                request.resume ? request.resume->offset - request.resume->prolog_length : 0;
            turn_.read_bytes += static_cast<std::int64_t>(size - std::min(size, passed_over));
        }
        return summary;
    };
    // The cycle's last read: the position after it is the source's.
    const auto last_read = [&](const AuditReadRequest& request) {
        const auto summary = read(path, request);
        if (!summary) return false;
        alert_malformed();
        position = summary->position;
        return true;
    };
    AuditReadRequest resume;
    resume.resume = stored;

    // The stored position belongs to this path while the configuration names the same file. An EVTX
    // log has none: it is read whole, filtered by time, as it always was.
    const bool evtx = format == AuditFormat::Evtx || (format == AuditFormat::Auto && has_evtx_signature(path));
    const bool same_path = !evtx && stored && stored->path == path;
    if (same_path) {
        const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.valid() && continues_position(fd.get(), *stored)) {
            const auto facts = file_facts(fd.get());
            if (facts && nothing_past(fd.get(), stored->offset, facts->size)) {
                // Nothing has been written since: a stat and a few bytes instead of a parse.
                AuditFileSummary nothing;
                nothing.read = true;
                processor_->log_read_outcome(path, nothing);
                return true;
            }
            return last_read(resume);
        }
        // The file no longer continues the position: the writer rotated it away. Its last events are
        // read from where it was renamed to, before the new file.
        if (const auto rotated = find_rotated_file(path, *stored)) {
            const auto summary = read(*rotated, resume);
            if (!summary) return false;
            logger_.info("🔁 {}: {} was rotated to {}: {} events read from its end", name,
                         std::filesystem::path(stored->path).filename().string(), rotated->filename().string(),
                         summary->new_count);
        } else {
            const std::string message = fmt::format(
                "{}: {} was replaced and the previous file is gone; events written to it after the last read "
                "could not be read",
                name, file_name);
            logger_.warning("⚠️ {}", message);
            _raise_operational_alert("warning", "file_replaced", message, name,
                                     fmt::format("Read position: byte {} of {}", stored->offset, path));
        }
    }

    // A new file (or none read before) is read from its start, its events filtered by the newest stored
    // time; a failed query fails the source for this cycle rather than guess a time.
    NewestStoredEvent newest;
    try {
        newest = db_->newest_stored_event(name, read_settings_.max_clock_skew_minutes);
    } catch (const std::exception& error) {
        throw NewestTimeUnknown(error.what());
    }
    AuditReadRequest request;
    if (newest.time) {
        request.after = *newest.time;
    } else {
        TimestampTz hour_ago = system_clock()->utc_now();
        hour_ago.utc_micros -= std::int64_t{3600} * 1'000'000;
        request.after = hour_ago;
    }
    request.stored_at_after = newest.unique_ids_at_time;
    logger_.debug("   Last event time: {}", iso_text(*request.after));
    return last_read(request);
}

void VeyraMonitor::_log_and_alert_findings(const std::string& name, const DetectionLines& lines) {
    if (lines.finding_count() == 0) return;
    logger_.warning("🚨 {}: {} THREATS DETECTED!", name, lines.finding_count());
    for (const ThreatRecord& threat : lines.findings()) {
        const std::string& type = threat.threat_type;
        const std::string& reason = threat.detection_reason;
        logger_.warning("   ⚠️  {}: {}", upper_ascii(type), reason);
        if (!telegram_alerter_) {
            logger_.warning("⚠️ Telegram alerter not initialized");
        } else if (lower_ascii(type) == "ransomware") {
            // The alert was committed to the outbox with the finding; the delivery worker sends it.
            // Without an output to deliver to, the disabled alerter refuses it as it always did.
            try {
                logger_.info("📱 Sending Telegram alert for ransomware: {}", reason);
                if (!alert_worker_) telegram_alerter_->send_ransomware_alert(finding_alert_data(threat));
                logger_.info("✅ Telegram ransomware alert sent successfully");
            } catch (const std::exception& error) {
                logger_.error("❌ Failed to send Telegram alert: {}", error.what());
            }
        } else {
            logger_.debug("🔍 Threat type '{}' is not ransomware, skipping Telegram alert", type);
        }
    }
    log_past_cap(logger_, name, lines.findings_past_cap());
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
