#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/audit_reader.h"
#include "core/analysis/ransomware_cache.h"
#include "core/analysis/threat_rules.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/store/audit_event.h"
#include "core/store/threat_record.h"

namespace veyra {

// Reads ONTAP file-access audit logs into typed events, runs the threat rules on the new ones, and
// classifies them against the ransomware pattern cache it carries.
class AuditEventProcessor {
public:
    // Throws ConfigError when a threat_detection setting is unusable (an expression that does not compile).
    // The clock times the pattern cache's loads and its refresh by age.
    AuditEventProcessor(Json config, std::shared_ptr<TelegramAlerter> telegram_alerter,
                        std::shared_ptr<const Clock> clock = system_clock(),
                        std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock());

    // The streaming read: the events newer than last_event_time (all when absent) go to the sink in
    // groups of at most batch_size, with their findings, while the file is read (see AuditReader::read).
    // A source's cycle takes its new events from the file to the store with:
    //   RansomwareCheck check = processor.start_ransomware_check(&scope);   // one scope for the file
    //   EventTransaction transaction = store.begin_event_transaction();
    //   EventIngest ingest(check, transaction);                               // event_ingest.h
    //   AuditFileSummary summary = processor.read_audit_file(path, name, last, ingest);
    //   for (ThreatRecord& finding : ingest.findings()) transaction.insert_threat_detection(finding);
    //   transaction.commit();
    AuditFileSummary read_audit_file(const std::filesystem::path& file_path, const std::string& source_name,
                                     std::optional<TimestampTz> last_event_time, AuditGroupSink& sink,
                                     std::size_t batch_size = kDefaultBatchSize) const;

    // The events newer than last_event_time (all when absent) in document order, and their findings.
    // Never throws: a file that cannot be read or parsed gives two empty lists.
    std::pair<std::vector<AuditEvent>, std::vector<ThreatRecord>> parse_audit_file(
        const std::filesystem::path& file_path, const std::string& source_name,
        std::optional<TimestampTz> last_event_time) const;

    // The steps behind parse_audit_file, each usable alone.
    std::optional<AuditEvent> _parse_event(const XmlElement& event, std::string_view source_name) const;
    EventDataMap _parse_event_data(const XmlElement& event_data) const;
    std::optional<TimestampTz> _parse_timestamp(std::string_view text) const;
    static std::optional<std::string> _parse_ip(std::optional<std::string_view> text);
    static std::optional<std::int64_t> _safe_int(std::optional<std::string_view> text);
    static std::optional<std::string> _extract_file_path(std::optional<std::string_view> name);
    static std::optional<std::string> _extract_file_extension(std::optional<std::string_view> name);

    // The threat rules.
    std::vector<ThreatRecord> _detect_threats(const AuditEvent& event) const { return rules_.detect(event); }
    std::vector<ThreatRecord> _detect_ransomware_indicators(const AuditEvent& event,
                                                            std::optional<std::string_view> file_path,
                                                            std::optional<std::string_view> file_extension,
                                                            std::optional<std::string_view> event_type) const {
        return rules_.ransomware_indicators(event, file_path, file_extension, event_type);
    }
    std::vector<ThreatRecord> _detect_bulk_operations(const AuditEvent& event) const {
        return rules_.bulk_operations(event);
    }
    std::optional<ThreatRecord> _detect_suspicious_patterns(const AuditEvent& event,
                                                            std::optional<std::string_view> file_path) const {
        return rules_.suspicious_name(event, file_path);
    }
    // The state of the rules over many events, kept across reads: a caller that fails to store a
    // source's events and findings rolls it back to the checkpoint it took before the read.
    BehaviourRules& behaviour_rules() const { return rules_.behaviour(); }

    // The ransomware pattern cache and the classification, shared with the pattern updater's thread.
    static constexpr std::chrono::seconds cache_update_interval = RansomwarePatternCache::cache_update_interval;
    std::shared_ptr<const PatternSet> ransomware_extensions_cache() const {
        return pattern_cache_.ransomware_extensions_cache();
    }
    std::optional<LocalDateTime> cache_last_updated() const { return pattern_cache_.cache_last_updated(); }
    std::optional<LocalDateTime> _cache_load_time() const { return pattern_cache_._cache_load_time(); }
    std::optional<LocalDateTime> server_load_time() const { return pattern_cache_.server_load_time(); }
    void _load_ransomware_extensions_cache(ScopedConnection* db_connection) {
        pattern_cache_._load_ransomware_extensions_cache(db_connection);
    }
    bool reload_ransomware_cache(const ConnectionFactory& db_connection_func) {
        return pattern_cache_.reload_ransomware_cache(db_connection_func);
    }
    bool reload_ransomware_cache(ScopedConnection& db_connection) {
        return pattern_cache_.reload_ransomware_cache(db_connection);
    }
    bool reload_ransomware_cache() { return pattern_cache_.reload_ransomware_cache(); }
    bool _should_update_cache() const { return pattern_cache_._should_update_cache(); }
    std::vector<AuditEvent>& process_events_with_ransomware_check(std::vector<AuditEvent>& events,
                                                                  ScopedConnection* db_connection) {
        return pattern_cache_.process_events_with_ransomware_check(events, db_connection);
    }
    // The classification of one source's new events, group by group, as one list.
    RansomwareCheck start_ransomware_check(ScopedConnection* db_connection) {
        return pattern_cache_.start_ransomware_check(db_connection);
    }
    AuditEvent& _update_event_result_for_ransomware(AuditEvent& event, ScopedConnection* db_connection) {
        return pattern_cache_._update_event_result_for_ransomware(event, db_connection);
    }
    void _send_ransomware_telegram_alert(const AuditEvent& event, std::string_view pattern) {
        pattern_cache_._send_ransomware_telegram_alert(event, pattern);
    }
    RansomwarePatternCache& pattern_cache() { return pattern_cache_; }

    const Json& config() const { return config_; }
    const std::shared_ptr<TelegramAlerter>& telegram_alerter() const { return telegram_alerter_; }
    const Json& threat_config() const { return threat_config_; }
    const std::set<std::string, std::less<>>& suspicious_extensions() const { return rules_.suspicious_extensions(); }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return rules_.suspicious_patterns(); }
    static const std::map<std::string, std::string, std::less<>>& event_mappings() { return veyra::event_mappings(); }
    // "file_open" for "4656", "event_{text}" for an EventID text without a mapping.
    static std::string action_type_for(std::string_view event_id_text);

private:
    Json config_;
    Logger& logger_;
    std::shared_ptr<TelegramAlerter> telegram_alerter_;
    Json threat_config_;
    ThreatRules rules_;
    AuditReader reader_;
    RansomwarePatternCache pattern_cache_;
};

std::unique_ptr<AuditEventProcessor> create_processor(
    const Json& config, std::shared_ptr<TelegramAlerter> telegram_alerter,
    std::shared_ptr<const Clock> clock = system_clock(),
    std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock());

}  // namespace veyra
