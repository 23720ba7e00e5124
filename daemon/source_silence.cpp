#include "daemon/source_silence.h"

#include <cmath>
#include <set>

#include "core/base/config.h"
#include "daemon/source_entry.h"

namespace veyra {
namespace {

struct SilenceSetting {
    double minutes = 0;
    std::string text = "0";
};

SilenceSetting read_setting(const Json& config) {
    const Json* value = find_member(section(config, "processing"), "stale_source_minutes");
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_number() || !std::isfinite(value->get<double>()) || value->get<double>() < 0)
        throw ConfigError(
            fmt::format("'processing.stale_source_minutes' must be a number of minutes, 0 or above, not {} {}",
                        value->type_name(), value->dump(-1, ' ', false, Json::error_handler_t::replace)));
    return {value->get<double>(), value->dump()};
}

}  // namespace

SourceSilence::SourceSilence(std::shared_ptr<const MonotonicClock> clock)
    : clock_(std::move(clock)), logger_(get_logger("MA")), started_(clock_->now()) {}

void SourceSilence::configure(const Json& config) {
    SilenceSetting setting = read_setting(config);
    if (configured_) {
        // A source disabled by the reload and enabled again later starts a fresh watch then.
        std::set<std::string> enabled;
        for (const Json* entry : enabled_sources(config))
            if (const Json* name = find_member(*entry, "name"); name && name->is_string())
                enabled.insert(name->get<std::string>());
        std::erase_if(watches_, [&](const auto& watch) { return !enabled.contains(watch.first); });
        reloaded_ = true;
    }
    minutes_ = setting.minutes;
    minutes_text_ = std::move(setting.text);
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
    if (watch.warned) {
        if (!watch.resumed) return;
        watch.warned = watch.resumed = false;
        logger_.info("✅ Audit events from {} flowing again", name);
        return;
    }
    if (!enabled()) return;
    // Compared in seconds as a double, so that no setting, however large, overflows a duration.
    const double silent_minutes = std::chrono::duration<double>(clock_->now() - watch.since).count() / 60.0;
    if (silent_minutes < minutes_) return;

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
