/*
 * Keeps one watch per source name and turns a long gap between new events into a single warning,
 * then a single all-clear. events_arrived moves the start of the gap forward, and check measures
 * it against the configured minutes. For a source with news, events_arrived has to run before
 * check in the same cycle, or the gap is judged by the old time.
 */
#include "daemon/source_silence.h"

#include <set>

#include "daemon/source_entry.h"

namespace veyra {
SourceSilence::SourceSilence(std::shared_ptr<const MonotonicClock> clock)
    : clock_(std::move(clock)), logger_(get_logger("MA")), started_(clock_->now()) {}

void SourceSilence::configure(const Settings& settings) {
    const WrittenNumber& minutes = settings.stale_source_minutes.get();
    // Skipped on the first call, so reloaded_ stays false and start-up sources are measured from
    // started_.
    if (configured_) {
        // A source disabled by the reload and enabled again later starts a fresh watch then.
        std::set<std::string> enabled;
        for (const AuditSource* source : enabled_sources(settings.audit_sources.get()))
            if (source->name) enabled.insert(*source->name);
        std::erase_if(watches_, [&](const auto& watch) { return !enabled.contains(watch.first); });
        reloaded_ = true;
    }
    minutes_ = minutes.value;
    minutes_text_ = minutes.text;
    configured_ = true;
}

SourceSilence::Watch& SourceSilence::watch_of(const std::string& name) {
    auto it = watches_.find(name);
    if (it == watches_.end()) it = watches_.emplace(name, Watch{reloaded_ ? clock_->now() : started_}).first;
    return it->second;
}

void SourceSilence::events_arrived(const std::string& name) {
    Watch& watch = watch_of(name);
    watch.since = clock_->now();
    watch.heard = true;
    if (watch.warned) watch.resumed = true;
}

void SourceSilence::check(const std::string& name, const WarningAlert& alert) {
    Watch& watch = watch_of(name);
    // Stands before the enabled() test, so a spell already warned about still gets its all-clear
    // after the setting drops to 0.
    if (watch.warned) {
        if (!watch.resumed) return;
        watch.warned = watch.resumed = false;
        logger_.info("✅ Audit events from {} flowing again", name);
        return;
    }
    if (!enabled()) return;
    // Compared in seconds as a double, so that no setting, however large, overflows a duration.
    const double silent_minutes = std::chrono::duration<double>(clock_->now() - watch.since).count() / 60.0;
    // With the setting 1.5, a gap of 90 seconds gives 90 / 60 = 1.5, which is not below the limit,
    // so the warning goes out.
    if (silent_minutes < minutes_) return;

    // Set before the alert is tried, so a missing alert target does not repeat the log line each
    // cycle.
    watch.warned = true;
    const std::string message = fmt::format("No new audit events from {} for {} minutes", name, minutes_text_);
    logger_.warning("⏳ {}", message);
    if (!alert) return;
    const std::string cause = "auditing may have been switched off on the storage system, or the log moved elsewhere";
    const std::string details =
        watch.heard ? fmt::format("Last new event {:.1f} minutes ago; {}", silent_minutes, cause)
                    : fmt::format("No new event in {:.1f} minutes of watching; {}", silent_minutes, cause);
    alert(message, name, details);
}

}  // namespace veyra
