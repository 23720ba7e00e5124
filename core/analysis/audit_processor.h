#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/audit_reader.h"
#include "core/analysis/behaviour_rules.h"
#include "core/analysis/ransomware_cache.h"
#include "core/analysis/threat_rules.h"
#include "core/base/config.h"

namespace veyra {

class Logger;
class TelegramAlerter;

// What the processor is built from: processing.log_level and the threat_detection section.
struct ProcessorSettings {
    std::string log_level = "INFO";  // of the logger PS; see parse_level_name
    ThreatSettings threats;
};

// The audit event processor as the rest of the system sees it: a facade over the reader, the threat
// rules and the pattern cache, under the names the daemon, the updater and the tools call. Each part
// has its own header and can be built and tested alone; the facade only wires them together from the
// configuration and forwards.
class AuditEventProcessor {
public:
    // Throws ConfigError when a suspicious_patterns expression does not compile.
    // The clock times the pattern cache's loads and its refresh by age.
    AuditEventProcessor(const ProcessorSettings& settings, std::shared_ptr<TelegramAlerter> telegram_alerter,
                        std::shared_ptr<const Clock> clock = system_clock(),
                        std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock());

    // The streaming read: the events newer than last_event_time (all when absent) go to the sink in
    // groups of at most batch_size, with their findings, while the file is read (see AuditReader::read).
    // A source's cycle takes its new events from the file to the store with:
    //   RansomwareCheck check = processor.start_ransomware_check(factory);  // the patterns, before the read
    //   EventTransaction transaction = store.begin_event_transaction();
    //   EventIngest ingest(check, transaction, options);                    // event_ingest.h
    //   AuditFileSummary summary = processor.read_audit_file(path, name, last, ingest);
    //   transaction.commit();
    //   processor.log_ransomware_detections(name, ingest.lines(), send_alerts);  // only once stored
    AuditFileSummary read_audit_file(const std::filesystem::path& file_path, const std::string& source_name,
                                     std::optional<TimestampTz> last_event_time, AuditGroupSink& sink,
                                     std::size_t batch_size = kDefaultBatchSize,
                                     AuditFormat format = AuditFormat::Auto) const;

    // The read from where the request says (a stored position, or the start with a time filter).
    AuditFileSummary read_audit_file(const std::filesystem::path& file_path, const std::string& source_name,
                                     const AuditReadRequest& request, AuditGroupSink& sink,
                                     std::size_t batch_size = kDefaultBatchSize,
                                     AuditFormat format = AuditFormat::Auto) const {
        return reader_.read(file_path, source_name, request, sink, batch_size, format);
    }

    // A read's outcome known without reading is logged as the reader logs a read (see AuditReader).
    void log_read_outcome(const std::filesystem::path& file_path, const AuditFileSummary& summary) const {
        reader_.log_read_outcome(file_path, summary);
    }

    // The events newer than last_event_time (all when absent) in document order, and their findings.
    // Never throws: a file that cannot be read or parsed gives two empty lists.
    std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>> parse_audit_file(
        const std::filesystem::path& file_path, const std::string& source_name,
        std::optional<TimestampTz> last_event_time, AuditFormat format = AuditFormat::Auto) const;

    // Public under its underscore name because the reader, a part of its own, runs it on every new event.
    std::vector<ThreatRecord> _detect_threats(const AuditEvent& event) const { return rules_.detect(event); }
    // The state of the rules over many events, kept across reads: a caller that fails to store a
    // source's events and findings rolls it back to the checkpoint it took before the read.
    BehaviourRules& behaviour_rules() const { return rules_.behaviour(); }

    // The ransomware pattern cache and the classification, shared with the pattern updater's thread.
    static constexpr std::chrono::seconds cache_update_interval = RansomwarePatternCache::cache_update_interval;
    std::shared_ptr<const PatternSet> ransomware_extensions_cache() const {
        return pattern_cache_.ransomware_extensions_cache();
    }
    // Public under its underscore name because the daemon's source cycle compares it with the newest
    // manual pattern.
    std::optional<LocalDateTime> _cache_load_time() const { return pattern_cache_._cache_load_time(); }
    std::optional<LocalDateTime> server_load_time() const { return pattern_cache_.server_load_time(); }
    bool reload_ransomware_cache(const ConnectionFactory& db_connection_func) {
        return pattern_cache_.reload_ransomware_cache(db_connection_func);
    }
    std::vector<AuditEvent>& process_events_with_ransomware_check(std::vector<AuditEvent>& events,
                                                                  ScopedConnection* db_connection) {
        return pattern_cache_.process_events_with_ransomware_check(events, db_connection);
    }
    // The classification of one source's new events, group by group, against one snapshot of the
    // patterns, refreshed first through the factory when due.
    RansomwareCheck start_ransomware_check(const ConnectionFactory& db_connection_func) {
        return pattern_cache_.start_ransomware_check(db_connection_func);
    }
    RansomwareCheck start_ransomware_check(ScopedConnection* db_connection) {
        return pattern_cache_.start_ransomware_check(db_connection);
    }
    // The detection lines of a source's stored events (see RansomwarePatternCache::log_detections).
    void log_ransomware_detections(std::string_view source, const DetectionLines& lines, bool send_alerts) {
        pattern_cache_.log_detections(source, lines, send_alerts);
    }

    const std::shared_ptr<TelegramAlerter>& telegram_alerter() const { return telegram_alerter_; }
    const std::set<std::string, std::less<>>& suspicious_extensions() const { return rules_.suspicious_extensions(); }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return rules_.suspicious_patterns(); }
    static const std::map<std::string, std::string, std::less<>>& event_mappings() { return veyra::event_mappings(); }
    // "file_open" for "4656", "event_{text}" for an EventID text without a mapping.
    static std::string action_type_for(std::string_view event_id_text);

private:
    Logger& logger_;
    std::shared_ptr<TelegramAlerter> telegram_alerter_;
    ThreatRules rules_;
    AuditReader reader_;
    RansomwarePatternCache pattern_cache_;
};

std::unique_ptr<AuditEventProcessor> create_processor(
    const ProcessorSettings& settings, std::shared_ptr<TelegramAlerter> telegram_alerter,
    std::shared_ptr<const Clock> clock = system_clock(),
    std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock());

}  // namespace veyra
