#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/pattern_set.h"
#include "core/base/monotonic_clock.h"
#include "core/base/time_text.h"
#include "core/store/alert_outbox.h"
#include "core/store/audit_event.h"
#include "core/store/connection_factory.h"

namespace veyra {

class AnalysisTestPeer;
class Logger;
class RansomwarePatternCache;
class TelegramAlerter;

// One event of a group found to be ransomware: its place in the group and the pattern it matched.
struct RansomwareMatch {
    std::size_t index = 0;
    std::string pattern;
};

// The classification of one source's events against the one snapshot of the patterns taken when the
// check was started. It holds no connection and no alerter and logs only its DEBUG lines: what it finds
// is returned, for the caller to store, log and alert once the events are stored.
class RansomwareCheck {
public:
    RansomwareCheck(std::shared_ptr<const PatternSet> patterns, bool match_case_insensitively, const Logger& log);
    // Classifies the events in place, in order, and returns the ones found to be ransomware. An event
    // whose classification fails is logged and left as it was.
    std::vector<RansomwareMatch> classify(std::span<AuditEvent> events) const;
    const std::shared_ptr<const PatternSet>& patterns() const { return patterns_; }

private:
    std::optional<std::string> match_one(AuditEvent& event) const;

    std::shared_ptr<const PatternSet> patterns_;
    bool match_case_insensitively_;
    const Logger* log_;
};

class DetectionLines;

// The in-memory copy of the ransomware patterns of audit_extensions and the classification of
// events against it. The set is immutable and replaced whole, so the pattern updater's thread may
// reload while the main loop classifies: every reader works on the snapshot it took.
class RansomwarePatternCache {
public:
    static constexpr std::chrono::seconds cache_update_interval{300};

    // clock gives the shown load times; monotonic measures the cache's age, so a wall clock set back
    // or forward neither holds nor hurries the refresh. With match_case_insensitively, object names are
    // folded to lower case before the match, as the patterns are: SMB shares treat «REPORT.XLSX.LOCKY»
    // as the same kind of file as «report.xlsx.locky».
    explicit RansomwarePatternCache(std::shared_ptr<TelegramAlerter> telegram_alerter = nullptr,
                                    std::shared_ptr<const Clock> clock = system_clock(),
                                    std::shared_ptr<const MonotonicClock> monotonic = monotonic_clock(),
                                    bool match_case_insensitively = false);

    // A snapshot of the current set; never null (empty before the first load).
    std::shared_ptr<const PatternSet> ransomware_extensions_cache() const;
    // Local wall-clock time of the last successful load; absent before the first.
    std::optional<LocalDateTime> cache_last_updated() const;
    // Public under its underscore name because the daemon's source cycle compares it with the newest
    // manual pattern.
    std::optional<LocalDateTime> _cache_load_time() const;
    // The database server's local time (LOCALTIMESTAMP) when the last successful load began: the
    // time to compare with created_at, which the server fills from the same clock.
    std::optional<LocalDateTime> server_load_time() const;

    bool reload_ransomware_cache(const ConnectionFactory& db_connection_func);
    bool reload_ransomware_cache(ScopedConnection& db_connection);
    bool reload_ransomware_cache();

    // Classifies the events in place, in order, through the one connection the caller holds (a load
    // when the set is empty or old reads through it); logs each detection and sends its alert at once.
    // Returns the same list.
    std::vector<AuditEvent>& process_events_with_ransomware_check(std::vector<AuditEvent>& events,
                                                                  ScopedConnection* db_connection);
    // The classification of a list that arrives in groups, decided before the first of them: the set is
    // loaded first when no load has succeeded yet or it is past its age, through one connection of the
    // factory that goes back at once, and every group is then classified against the snapshot taken here.
    RansomwareCheck start_ransomware_check(const ConnectionFactory& db_connection_func);
    // The same through a connection the caller holds (nullptr: none).
    RansomwareCheck start_ransomware_check(ScopedConnection* db_connection);

    // The detection lines of events that were stored, each "🦠 RANSOMWARE DETECTED" line as the
    // classification of one event writes it, and past the kept ones a count under the rule
    // kRansomwarePatternRule; with send_alerts, each kept detection's alert goes to the alerter too.
    void log_detections(std::string_view source, const DetectionLines& lines, bool send_alerts);

    const std::shared_ptr<TelegramAlerter>& telegram_alerter() const { return telegram_alerter_; }

private:
    friend class AnalysisTestPeer;

    // Loads through the connection's current transaction (nullptr: no connection); never throws.
    void _load_ransomware_extensions_cache(ScopedConnection* db_connection);
    bool _should_update_cache() const;
    AuditEvent& _update_event_result_for_ransomware(AuditEvent& event, ScopedConnection* db_connection);
    void _send_ransomware_telegram_alert(const AuditEvent& event, std::string_view pattern);
    void send_alert(const std::map<std::string, std::string>& threat_data, std::string_view pattern);
    // Loads through the connection when no load has succeeded yet or the set is past its age.
    void refresh_if_due(ScopedConnection* db_connection);
    RansomwareCheck check_with_snapshot() const;
    bool reload_with(ScopedConnection* db_connection, const ConnectionFactory* db_connection_func);

    Logger& log_;
    std::shared_ptr<TelegramAlerter> telegram_alerter_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const MonotonicClock> monotonic_;
    bool match_case_insensitively_ = false;

    mutable std::mutex cache_mutex_;  // guards the members below, held only to copy or swap them
    std::shared_ptr<const PatternSet> cache_;
    std::optional<LocalDateTime> cache_last_updated_;
    std::optional<LocalDateTime> cache_load_time_;
    std::optional<LocalDateTime> server_load_time_;
    std::optional<MonotonicClock::time_point> loaded_at_;
};

// The map handed to send_ransomware_alert for an event that matched `pattern`: its file, user and
// host (with its address), "Unknown" for each it lacks.
std::map<std::string, std::string> ransomware_event_alert_data(const AuditEvent& event, std::string_view pattern);
// The same alert as an outbox request, stamped `now`, with the pattern and the event's unique_id.
AlertRequest ransomware_event_alert(const AuditEvent& event, std::string_view pattern, TimestampTz now);

}  // namespace veyra
