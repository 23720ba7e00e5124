/*
 * Marks audit events as ransomware when their object name matches a wildcard pattern loaded from
 * the database. A load builds a new immutable set and swaps it in under the mutex with its load
 * times, while a check copies the shared pointer and keeps that snapshot through later reloads.
 * Events take one of two paths. In the first, start_ransomware_check gives a check whose classify
 * only marks and returns matches, and log_detections later writes the lines and alerts. In the
 * second, process_events_with_ransomware_check refreshes, classifies, logs and alerts event by
 * event. A load that fails is logged and leaves the current set in use.
 */
#include "core/analysis/ransomware_cache.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <utility>

#include "core/alerting/telegram_alerter.h"
#include "core/analysis/detection_lines.h"
#include "core/base/logging.h"
#include "core/base/utf8.h"
#include "core/store/database.h"
#include "core/store/pattern_table.h"

namespace veyra {

// Null clocks fall back to the real ones. The cache starts with an empty set rather than a null
// pointer, so a snapshot can be used before any load, and loaded_at_ starts absent, which makes
// the first age check ask for a load.
RansomwarePatternCache::RansomwarePatternCache(std::shared_ptr<TelegramAlerter> telegram_alerter,
                                               std::shared_ptr<const Clock> clock,
                                               std::shared_ptr<const MonotonicClock> monotonic,
                                               bool match_case_insensitively)
    : log_(get_logger("PS")),
      telegram_alerter_(std::move(telegram_alerter)),
      clock_(clock ? std::move(clock) : system_clock()),
      monotonic_(monotonic ? std::move(monotonic) : monotonic_clock()),
      match_case_insensitively_(match_case_insensitively),
      cache_(std::make_shared<const PatternSet>()) {}

std::shared_ptr<const PatternSet> RansomwarePatternCache::ransomware_extensions_cache() const {
    std::lock_guard lock(cache_mutex_);
    // The copy is made under the lock and shares ownership, so the set outlives a swap for as long
    // as the caller holds it. Each getter locks by itself: a set and a load time read in two calls
    // may come from two different loads.
    return cache_;
}

std::optional<LocalDateTime> RansomwarePatternCache::cache_last_updated() const {
    std::lock_guard lock(cache_mutex_);
    return cache_last_updated_;
}

std::optional<LocalDateTime> RansomwarePatternCache::_cache_load_time() const {
    std::lock_guard lock(cache_mutex_);
    return cache_load_time_;
}

std::optional<LocalDateTime> RansomwarePatternCache::server_load_time() const {
    std::lock_guard lock(cache_mutex_);
    return server_load_time_;
}

void RansomwarePatternCache::_load_ransomware_extensions_cache(ScopedConnection* db_connection) {
    if (!db_connection) {
        log_.warning("No database connection available for loading ransomware extensions cache");
        return;
    }
    // An exception from the reads or the build ends in the handlers below before anything is
    // swapped. The old set and its times then stand, and as loaded_at_ is not renewed, the next
    // age check asks for a load again.
    try {
        // Taken before the patterns are read, so a pattern added meanwhile counts as newer than the load.
        const std::optional<LocalDateTime> server_time = pattern_table::server_local_time(*db_connection);
        std::vector<std::string> patterns = pattern_table::cache_patterns(*db_connection);
        // Patterns are folded whatever match_case_insensitively_ says; that flag decides only
        // whether object names are folded too. Folding can make two rows equal, and the set merges
        // them: «*.Locky» and «*.locky» count as one.
        for (std::string& pattern : patterns) pattern = lower_text(pattern);
        // Built whole outside the lock; readers holding the old set keep it until they let go.
        auto fresh = std::make_shared<const PatternSet>(std::move(patterns));
        // Read before the swap, because moving fresh into the cache leaves it null.
        const std::size_t count = fresh->size();
        const LocalDateTime loaded = clock_->local_now();
        const LocalDateTime load_time = clock_->local_now();
        // The age runs from the end of the build, so a slow load does not use up part of its own
        // interval.
        const MonotonicClock::time_point loaded_at = monotonic_->now();
        std::shared_ptr<const PatternSet> previous;
        {
            std::lock_guard lock(cache_mutex_);
            // The set and its times change under one lock, so no getter can run while only some of
            // them are new.
            previous = std::exchange(cache_, std::move(fresh));
            cache_last_updated_ = loaded;
            cache_load_time_ = load_time;
            server_load_time_ = server_time;
            loaded_at_ = loaded_at;
        }
        // The old set, when this was its last holder, is freed here rather than under the lock.
        previous.reset();
        log_.info("🔄 Loaded {} ransomware extensions into cache", count);
    } catch (const std::exception& error) {
        log_.error("❌ Error loading ransomware extensions cache: {}", error.what());
    } catch (...) {
        log_.error("❌ Error loading ransomware extensions cache: {}", "unknown error");
    }
}

// Loads at once, without asking for the cache's age. The source is the factory when one is given,
// otherwise the connection. A factory that throws ends in the handlers below, which return false.
bool RansomwarePatternCache::reload_with(ScopedConnection* db_connection, const ConnectionFactory* db_connection_func) {
    try {
        log_.debug("🔄 Manually reloading ransomware extensions cache...");
        const std::size_t old_count = ransomware_extensions_cache()->size();
        if (db_connection_func) {
            // The borrowed connection lives until the end of this branch, so it is already given
            // up when the result is logged.
            ScopedConnection scope = (*db_connection_func)();
            _load_ransomware_extensions_cache(&scope);
        } else {
            _load_ransomware_extensions_cache(db_connection);
        }
        log_.info("✅ Cache reloaded: {} → {} extensions", old_count, ransomware_extensions_cache()->size());
        return true;
    } catch (const std::exception& error) {
        log_.error("❌ Error reloading ransomware cache: {}", error.what());
        return false;
    } catch (...) {
        log_.error("❌ Error reloading ransomware cache: {}", "unknown error");
        return false;
    }
}

bool RansomwarePatternCache::reload_ransomware_cache(const ConnectionFactory& db_connection_func) {
    // An empty factory is never called; the overload without arguments logs the warning and
    // returns false.
    if (!db_connection_func) return reload_ransomware_cache();
    return reload_with(nullptr, &db_connection_func);
}

bool RansomwarePatternCache::reload_ransomware_cache(ScopedConnection& db_connection) {
    return reload_with(&db_connection, nullptr);
}

bool RansomwarePatternCache::reload_ransomware_cache() {
    log_.warning("No database connection function provided for cache reload");
    return false;
}

bool RansomwarePatternCache::_should_update_cache() const {
    std::optional<MonotonicClock::time_point> loaded_at;
    {
        std::lock_guard lock(cache_mutex_);
        // Only the copy is made under the lock; the clock is read after it is released.
        loaded_at = loaded_at_;
    }
    // No successful load yet means due. The comparison is strict: with an interval of 300 seconds,
    // a set aged exactly 300 is kept and one just past it is due.
    return !loaded_at || monotonic_->now() - *loaded_at > cache_update_interval;
}

void RansomwarePatternCache::refresh_if_due(ScopedConnection* db_connection) {
    if (_should_update_cache()) _load_ransomware_extensions_cache(db_connection);
}

RansomwareCheck RansomwarePatternCache::check_with_snapshot() const {
    return {ransomware_extensions_cache(), match_case_insensitively_, log_};
}

// The factory is called only when a load is due, so a check started within the interval borrows no
// connection. An empty factory leads to a load without a connection, which logs a warning and
// leaves the set as it is.
RansomwareCheck RansomwarePatternCache::start_ransomware_check(const ConnectionFactory& db_connection_func) {
    // Decided before the read, whether or not it brings events: an empty table that loaded is not
    // asked again before its age, since the updater and the manual-pattern check reload on a change.
    if (_should_update_cache()) {
        try {
            if (db_connection_func) {
                // Held only for the load and released before the check is handed out, so
                // classifying the groups does not tie up a connection.
                ScopedConnection scope = db_connection_func();
                _load_ransomware_extensions_cache(&scope);
            } else {
                _load_ransomware_extensions_cache(nullptr);
            }
        } catch (const std::exception& error) {
            // The pool could not lend a connection: the read goes on with the set as it stands.
            log_.error("❌ Error loading ransomware extensions cache: {}", error.what());
        }
    }
    return check_with_snapshot();
}

RansomwareCheck RansomwarePatternCache::start_ransomware_check(ScopedConnection* db_connection) {
    refresh_if_due(db_connection);
    return check_with_snapshot();
}

// A null set is replaced by an empty one, so match_one can use patterns_ without a test. The
// logger is kept by pointer and must outlive the check.
RansomwareCheck::RansomwareCheck(std::shared_ptr<const PatternSet> patterns, bool match_case_insensitively,
                                 const Logger& log)
    : patterns_(patterns ? std::move(patterns) : std::make_shared<const PatternSet>()),
      match_case_insensitively_(match_case_insensitively),
      log_(&log) {}

namespace {

// Whether the result, compared without regard to ASCII case, is one that classification examines.
bool is_processable(std::string_view result) {
    // Only the result is folded, so the text it is compared with must be given in capitals. The
    // size test comes first and keeps the index inside both texts.
    const auto equals_upper = [&](std::string_view upper) {
        if (result.size() != upper.size()) return false;
        for (std::size_t i = 0; i < result.size(); ++i) {
            char c = result[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != upper[i]) return false;
        }
        return true;
    };
    // «Success» and «clean» pass, while any other result is skipped. That includes the RANSOMWARE
    // that match_one writes, so an event already marked is not matched, logged or alerted again
    // when it is classified a second time.
    return equals_upper("CLEAN") || equals_upper("SUCCESS");
}

}  // namespace

// Returns the matched pattern after writing it and the new result into the event. Nothing means a
// skipped result, no match or a logged failure, so one bad event does not stop the rest of the
// list.
std::optional<std::string> RansomwareCheck::match_one(AuditEvent& event) const {
    try {
        const std::string_view object_name = event.object_name().value_or("");
        const std::string_view result = event.result().value_or("");
        // The level is tested first because the upper-case copy would otherwise be made for every
        // event, even with debug lines turned off.
        if (log_->enabled_for(LogLevel::Debug))
            log_->debug("🔍 Checking file: {} | ext: {} | result: {}", object_name,
                        event.file_extension().value_or("None"), upper_ascii(result));
        if (!is_processable(result)) {
            if (log_->enabled_for(LogLevel::Debug)) log_->debug("📝 Skipping (not processable): {}", upper_ascii(result));
            return std::nullopt;
        }
        // The name is folded for the comparison only; the event keeps its own spelling. An absent
        // name is matched as an empty text.
        const auto matched = patterns_->match(match_case_insensitively_ ? lower_text(object_name) : object_name);
        if (!matched) {
            log_->debug("✅ Clean file: {}", object_name);
            return std::nullopt;
        }
        // The match is a view of the pattern's text inside the set, so it is copied to remain
        // valid once the snapshot is gone.
        std::string pattern(*matched);
        event.set_text(AuditColumn::result, "RANSOMWARE");
        event.set_text(AuditColumn::ransomware_pattern, pattern);
        return pattern;
    } catch (const std::exception& error) {
        log_->error("❌ Error checking ransomware extension: {}", error.what());
    } catch (...) {
        log_->error("❌ Error checking ransomware extension: {}", "unknown error");
    }
    return std::nullopt;
}

std::vector<RansomwareMatch> RansomwareCheck::classify(std::span<AuditEvent> events) const {
    std::vector<RansomwareMatch> matches;
    // The index is the event's place in the span, so matches come out in rising order: hits on the
    // second and fourth of five events give 1 and 3.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (auto pattern = match_one(events[i])) matches.push_back({i, std::move(*pattern)});
    return matches;
}

std::vector<AuditEvent>& RansomwarePatternCache::process_events_with_ransomware_check(std::vector<AuditEvent>& events,
                                                                                      ScopedConnection* db_connection) {
    try {
        // Emptiness decides here, not age: with an empty pattern table each call loads again,
        // whereas start_ransomware_check waits for the interval.
        if (ransomware_extensions_cache()->empty()) _load_ransomware_extensions_cache(db_connection);
        for (AuditEvent& event : events) _update_event_result_for_ransomware(event, db_connection);
    } catch (const std::exception& error) {
        log_.error("❌ Error processing events with ransomware check: {}", error.what());
    } catch (...) {
        log_.error("❌ Error processing events with ransomware check: {}", "unknown error");
    }
    return events;
}

AuditEvent& RansomwarePatternCache::_update_event_result_for_ransomware(AuditEvent& event,
                                                                        ScopedConnection* db_connection) {
    try {
        // The age is checked for each event, so a long list may go over to a newer set midway.
        // While no load has succeeded, each event tries one.
        if (_should_update_cache()) _load_ransomware_extensions_cache(db_connection);
        // A span of one event reuses the group classification. The check is a temporary, but the
        // matches own their pattern text and outlive it.
        const auto matches = check_with_snapshot().classify(std::span<AuditEvent>(&event, 1));
        if (matches.empty()) return event;
        const std::string& pattern = matches.front().pattern;
        log_.warning("🦠 RANSOMWARE DETECTED: {} - {}", pattern, event.object_name().value_or(""));
        // The event is already marked at this point, and send_alert keeps its errors to itself, so
        // a failed alert does not undo the classification.
        if (telegram_alerter_) _send_ransomware_telegram_alert(event, pattern);
    } catch (const std::exception& error) {
        log_.error("❌ Error checking ransomware extension: {}", error.what());
    } catch (...) {
        log_.error("❌ Error checking ransomware extension: {}", "unknown error");
    }
    return event;
}

void RansomwarePatternCache::log_detections(std::string_view source, const DetectionLines& lines, bool send_alerts) {
    // Works from the kept copies, not from the events. As send_alert does not let a failure out,
    // one lost alert does not hold back the lines after it.
    for (const KeptDetection& detection : lines.detections()) {
        log_.warning("🦠 RANSOMWARE DETECTED: {} - {}", detection.pattern, detection.object_name);
        if (send_alerts && telegram_alerter_) send_alert(detection.alert_data, detection.pattern);
    }
    log_past_cap(log_, source, lines.detections_past_cap());
}

std::map<std::string, std::string> ransomware_event_alert_data(const AuditEvent& event, std::string_view pattern) {
    // An absent value and an empty one are treated alike. A host «PC1» without an address becomes
    // «PC1 (Unknown IP)».
    const auto or_unknown = [](std::optional<std::string_view> value, std::string_view fallback) {
        return std::string(value && !value->empty() ? *value : fallback);
    };
    return {
        {"threat_type", "Ransomware"},
        {"file_path", or_unknown(event.object_name(), "Unknown")},
        {"user", or_unknown(event.username(), "Unknown")},
        {"host", or_unknown(event.computer_name(), "Unknown") + " (" + or_unknown(event.user_ip(), "Unknown IP") + ")"},
        {"detection_reason", std::string(pattern)},
    };
}

AlertRequest ransomware_event_alert(const AuditEvent& event, std::string_view pattern, TimestampTz now) {
    AlertRequest request;
    request.type = "ransomware_detected";
    request.level = "ransomware";
    request.source = std::string(event.source_system().value_or(""));
    request.time = now;
    request.title = "Ransomware detected";
    std::map<std::string, std::string> data = ransomware_event_alert_data(event, pattern);
    // Built before the loop below moves the values out of the map. The key is always there, as
    // ransomware_event_alert_data sets it for every event: «*.locky» and «/a/b.locky» give
    // «*.locky - /a/b.locky».
    request.message = fmt::format("{} - {}", pattern, data.at("file_path"));
    // Made once per detected event, so in an attack once per file: the members go in as they are, in
    // the map's order, then the pattern and the event's id, without a search for each.
    Json::object_t& fields = request.fields.get_ref<Json::object_t&>();
    // The two extra places are for the pattern and the event's id.
    fields.reserve(data.size() + 2);
    // Appending does not look for an equal key, so the map must not itself hold «pattern» or
    // «event_unique_id». Map keys are const and are copied; only the values can be moved.
    for (auto& [key, value] : data) fields.emplace_back(key, std::move(value));
    fields.emplace_back("pattern", std::string(pattern));
    // An event without an id leaves the key out instead of storing a null.
    if (const auto id = event.unique_id()) fields.emplace_back("event_unique_id", std::string(*id));
    return request;
}

void RansomwarePatternCache::_send_ransomware_telegram_alert(const AuditEvent& event, std::string_view pattern) {
    send_alert(ransomware_event_alert_data(event, pattern), pattern);
}

void RansomwarePatternCache::send_alert(const std::map<std::string, std::string>& threat_data,
                                        std::string_view pattern) {
    // Alerting is a side task of classification and logging, so whatever the alerter throws is
    // logged here and goes no further.
    try {
        if (!telegram_alerter_) return;
        telegram_alerter_->send_ransomware_alert(threat_data);
        log_.info("📱 Telegram alert sent for ransomware: {}", pattern);
    } catch (const std::exception& error) {
        log_.error("❌ Failed to send Telegram alert: {}", error.what());
    } catch (...) {
        log_.error("❌ Failed to send Telegram alert: {}", "unknown error");
    }
}

}  // namespace veyra
