#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/audit_xml_reader.h"
#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/analysis/ransomware_cache.h"
#include "core/base/record.h"
#include "core/analysis/threat_rules.h"

namespace veyra {

// The name/text pairs of an event's Data elements: a repeated name keeps its first place and takes
// the later text.
using EventDataMap = std::vector<std::pair<std::string, std::string>>;

// The columns of audit_events, in order: every AuditEvent record holds each of them.
inline constexpr const char* kAuditEventColumns[] = {
    "unique_id",     "time_created",   "event_id",      "event_name", "source_system",  "source_type",
    "result",        "computer_name",  "computer_uuid", "channel",    "provider_name",  "provider_guid",
    "event_version", "event_level",    "username",      "user_sid",   "domain_name",    "user_ip",
    "user_port",     "object_type",    "object_name",   "file_path",  "file_extension", "action_type",
    "access_mask",   "desired_access", "old_path",      "new_path",   "file_size",      "security_descriptor",
    "handle_id",     "raw_event_data"};

// Where the lines about one event go: straight to the logger, or held back until the reader knows
// which namespace form of the document wins.
class EventLog {
public:
    struct Line {
        LogLevel level;
        std::string message;
    };

    explicit EventLog(const Logger& logger, std::vector<Line>* held = nullptr) : logger_(logger), held_(held) {}

    bool enabled_for(LogLevel level) const { return logger_.enabled_for(level); }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        emit(LogLevel::Debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const {
        emit(LogLevel::Warning, f, std::forward<Args>(args)...);
    }

private:
    template <typename... Args>
    void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
        if (!logger_.enabled_for(level)) return;
        std::string message = fmt::format(f, std::forward<Args>(args)...);
        if (held_)
            held_->push_back({level, std::move(message)});
        else
            logger_.log(level, message);
    }

    const Logger& logger_;
    std::vector<Line>* held_;
};

// Reads ONTAP file-access audit logs into AuditEvent records, runs the threat rules on the new ones,
// and classifies them against the ransomware pattern cache it carries.
class AuditEventProcessor {
public:
    // Throws ConfigError when a threat_detection setting is unusable (an expression that does not compile).
    // The clock times the pattern cache's loads and its refresh by age.
    AuditEventProcessor(Json config, std::shared_ptr<TelegramAlerter> telegram_alerter,
                        std::shared_ptr<const Clock> clock = system_clock());

    // The events newer than last_event_time (all when absent) in document order, and their findings.
    // Never throws: a file that cannot be read or parsed gives two empty lists.
    std::pair<std::vector<Record>, std::vector<Record>> parse_audit_file(
        const std::filesystem::path& file_path, const std::string& source_name,
        std::optional<TimestampTz> last_event_time) const;

    // The steps behind parse_audit_file, each usable alone.
    std::optional<Record> _parse_event(const XmlElement& event, std::string_view source_name) const;
    EventDataMap _parse_event_data(const XmlElement& event_data) const;
    std::optional<TimestampTz> _parse_timestamp(std::string_view text) const;
    static std::optional<std::string> _parse_ip(std::optional<std::string_view> text);
    static std::optional<std::int64_t> _safe_int(std::optional<std::string_view> text);
    static std::optional<std::string> _extract_file_path(std::optional<std::string_view> name);
    static std::optional<std::string> _extract_file_extension(std::optional<std::string_view> name);

    // The threat rules.
    std::vector<Record> _detect_threats(const Record& event) const;
    std::vector<Record> _detect_ransomware_indicators(const Record& event, const std::optional<std::string>& file_path,
                                                      const std::optional<std::string>& file_extension,
                                                      const std::optional<std::string>& event_type) const;
    std::vector<Record> _detect_bulk_operations(const Record& event) const;
    std::optional<Record> _detect_suspicious_patterns(const Record& event,
                                                      const std::optional<std::string>& file_path) const;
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
    std::vector<Record>& process_events_with_ransomware_check(std::vector<Record>& events,
                                                              ScopedConnection* db_connection) {
        return pattern_cache_.process_events_with_ransomware_check(events, db_connection);
    }
    Record& _update_event_result_for_ransomware(Record& event, ScopedConnection* db_connection) {
        return pattern_cache_._update_event_result_for_ransomware(event, db_connection);
    }
    void _send_ransomware_telegram_alert(const Record& event, std::string_view pattern) {
        pattern_cache_._send_ransomware_telegram_alert(event, pattern);
    }
    RansomwarePatternCache& pattern_cache() { return pattern_cache_; }

    const Json& config() const { return config_; }
    const std::shared_ptr<TelegramAlerter>& telegram_alerter() const { return telegram_alerter_; }
    const Json& threat_config() const { return threat_config_; }
    const std::set<std::string>& suspicious_extensions() const { return rules_.suspicious_extensions(); }
    const std::vector<SuspiciousPattern>& suspicious_patterns() const { return rules_.suspicious_patterns(); }
    static const std::map<std::string, std::string, std::less<>>& event_mappings();
    // "file_open" for "4656", "event_{text}" for an EventID text without a mapping.
    static std::string action_type_for(std::string_view event_id_text);

    // Internal forms of the steps that log through an EventLog.
    using SystemElements = std::array<XmlElement, 11>;  // the system fields' elements, in a fixed order
    struct EventTime;
    std::optional<EventTime> _locate_event_time(const XmlElement& event, const EventLog& log) const;
    Record _build_event(const XmlElement& event, const EventTime& time, std::string_view source_name) const;
    std::optional<Record> _parse_event(const XmlElement& event, std::string_view source_name,
                                       const EventLog& log) const;
    std::optional<TimestampTz> _parse_timestamp(std::string_view text, const EventLog& log) const;

private:
    Json config_;
    Logger& logger_;
    std::shared_ptr<TelegramAlerter> telegram_alerter_;
    Json threat_config_;
    ThreatRules rules_;
    RansomwarePatternCache pattern_cache_;
};

// What the reader found of an event's time before deciding whether it is new.
struct AuditEventProcessor::EventTime {
    XmlElement system;
    SystemElements fields;
    std::string_view system_time_text;
    TimestampTz time_created;
};

std::unique_ptr<AuditEventProcessor> create_processor(const Json& config,
                                                      std::shared_ptr<TelegramAlerter> telegram_alerter,
                                                      std::shared_ptr<const Clock> clock = system_clock());

}  // namespace veyra
