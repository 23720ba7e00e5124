#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra {

// What one source's turn in a cycle came to, filled by the cycle as it goes.
struct SourceTurn {
    enum class State { Ok, Missing, Failed };
    State state = State::Ok;
    std::string error;  // the failure's message as the daemon logged it; never a secret
    std::int64_t events_stored = 0;
    std::int64_t events_skipped = 0;
    std::int64_t malformed_events = 0;
    std::int64_t ransomware_events = 0;
    std::int64_t read_bytes = 0;
    std::optional<std::int64_t> newest_event_micros;  // the newest time_created stored in this turn
    std::map<std::pair<std::string, std::string>, std::int64_t> findings;  // (rule, severity) → stored findings
    std::optional<bool> mounted;                                           // absent: no mount manager entry

    void fail(std::string message) {
        state = State::Failed;
        error = std::move(message);
    }
};

// The latest of each source, kept across cycles.
struct SourceMetrics {
    std::int64_t events_stored = 0;
    std::int64_t events_skipped = 0;
    std::int64_t malformed_events = 0;
    std::int64_t ransomware_events = 0;
    std::int64_t read_bytes = 0;
    std::map<std::pair<std::string, std::string>, std::int64_t> findings;
    std::optional<std::int64_t> newest_event_micros;
    std::optional<bool> mounted;
    std::optional<SourceTurn::State> last_state;  // absent until the source's first turn
    std::string last_error;
    std::optional<std::chrono::steady_clock::time_point> last_new_event;  // when this process last stored one
    std::chrono::steady_clock::time_point watched_since;                  // the first turn
};

// Cycle durations in the buckets of a Prometheus histogram.
struct DurationHistogram {
    static constexpr std::array<double, 11> kBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
    std::array<std::int64_t, kBounds.size()> counts{};  // per bucket, not cumulative
    std::int64_t count = 0;
    double sum = 0;

    void observe(double seconds);
};

// Everything the listener shows, copied whole for each request.
struct MetricsSnapshot {
    std::map<std::string, SourceMetrics> sources;  // the sources the daemon has watched, by name
    std::int64_t cycles_total = 0;
    DurationHistogram cycle_duration;
    std::optional<std::chrono::steady_clock::time_point> last_cycle_end;
    double interval_seconds = 10;
    bool database_up = false;
    std::string database_error;
    std::int64_t patterns_loaded = 0;
    std::optional<double> pattern_update_last_success;  // seconds since the epoch
    std::map<std::pair<std::string, std::string>, std::int64_t> alerts;  // (output, outcome) → count
    std::optional<std::int64_t> alert_outbox_pending;  // absent while the worker cannot count
};

// The one thing the main loop and the listener share: the loop publishes, the listener copies. The
// lock is held only to copy or to fold in one source's turn, never across I/O.
class DaemonMetrics {
public:
    // The source's turn ended; its counters grow by it and its state becomes the turn's.
    void source_done(const std::string& name, const SourceTurn& turn, std::chrono::steady_clock::time_point now);
    // A source no longer enabled after a reload is dropped from the metrics.
    void keep_only_sources(const std::vector<std::string>& names);

    struct CycleEnd {
        double duration_seconds = 0;
        double interval_seconds = 10;
        bool database_up = false;
        std::string database_error;
        std::int64_t patterns_loaded = 0;
        std::optional<double> pattern_update_last_success;
        std::map<std::pair<std::string, std::string>, std::int64_t> alerts;  // totals so far
        std::optional<std::int64_t> alert_outbox_pending;                   // as the delivery worker last counted
    };
    void cycle_done(const CycleEnd& end, std::chrono::steady_clock::time_point now);

    MetricsSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    MetricsSnapshot state_;
};

}  // namespace veyra
