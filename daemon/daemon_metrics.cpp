/*
 * Folds what each source's turn and each cycle's end report into one snapshot, and hands out
 * copies of it. Turns add to running totals per source name, while a cycle's end replaces the
 * cycle-wide values except the cycle count and the duration histogram, which grow. Both happen
 * under the same mutex, so a copy never shows half an update.
 */
#include "daemon/daemon_metrics.h"

#include <algorithm>

namespace veyra {

// The duration lands in the first bucket whose bound is not below it: 0.3 and 0.5 both go to the
// 0.5 bucket. A duration of 400 passes the last bound, 300, and grows only count and sum.
void DurationHistogram::observe(double seconds) {
    for (std::size_t i = 0; i < kBounds.size(); ++i)
        if (seconds <= kBounds[i]) {
            ++counts[i];
            break;
        }
    ++count;
    sum += seconds;
}

void DaemonMetrics::source_done(const std::string& name, const SourceTurn& turn,
                                std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto [it, fresh] = state_.sources.try_emplace(name);
    SourceMetrics& source = it->second;
    if (fresh) source.watched_since = now;
    source.events_stored += turn.events_stored;
    source.events_skipped += turn.events_skipped;
    source.malformed_events += turn.malformed_events;
    source.ransomware_events += turn.ransomware_events;
    source.read_bytes += turn.read_bytes;
    for (const auto& [key, count] : turn.findings) source.findings[key] += count;
    // The newest time never moves back: a turn without one, or with an older one, leaves it.
    if (turn.newest_event_micros && (!source.newest_event_micros || *turn.newest_event_micros > *source.newest_event_micros))
        source.newest_event_micros = turn.newest_event_micros;
    if (turn.events_stored > 0) source.last_new_event = now;
    source.mounted = turn.mounted;
    source.last_state = turn.state;
    source.last_error = turn.state == SourceTurn::State::Ok ? std::string() : turn.error;
}

// A source dropped here and reported again later starts from zero.
void DaemonMetrics::keep_only_sources(const std::vector<std::string>& names) {
    const std::lock_guard lock(mutex_);
    std::erase_if(state_.sources, [&](const auto& entry) {
        return std::find(names.begin(), names.end(), entry.first) == names.end();
    });
}

void DaemonMetrics::cycle_done(const CycleEnd& end, std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    ++state_.cycles_total;
    state_.cycle_duration.observe(end.duration_seconds);
    state_.last_cycle_end = now;
    state_.interval_seconds = end.interval_seconds;
    state_.database_up = end.database_up;
    state_.database_error = end.database_error;
    state_.patterns_loaded = end.patterns_loaded;
    state_.pattern_update_last_success = end.pattern_update_last_success;
    // These are already totals, so adding them would count alerts twice.
    state_.alerts = end.alerts;
    state_.alert_outbox_pending = end.alert_outbox_pending;
}

MetricsSnapshot DaemonMetrics::snapshot() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace veyra
