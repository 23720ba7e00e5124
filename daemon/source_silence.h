#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/base/logging.h"
#include "core/base/monotonic_clock.h"
#include "core/settings/settings.h"

namespace veyra {


// Notices an enabled source that yields no new audit event for processing.stale_source_minutes of
// the daemon's running time: usually auditing was switched off on the storage system or the log
// moved elsewhere, and neither shows up as an error. One warning per silent spell, not one per cycle.
class SourceSilence {
public:
    explicit SourceSilence(std::shared_ptr<const MonotonicClock> clock = monotonic_clock());

    // Takes processing.stale_source_minutes (0: off; fractions allowed); throws ConfigError when it is
    // wrong, keeping the setting it had. The sources of the start-up document count their silence from
    // the daemon's start; after a reload, sources no longer enabled are forgotten and sources new to the
    // watch count from their first turn.
    void configure(const Settings& settings);

    // The source yielded new events in this cycle.
    void events_arrived(const std::string& name);

    // After the source's turn in the cycle: the warning (log line and warning alert) once its silence has
    // lasted the set time, and the all-clear when events came after a warning.
    // Where the warning alert goes: message, source name, details. Empty: the line alone.
    using WarningAlert = std::function<void(const std::string&, const std::string&, const std::string&)>;
    void check(const std::string& name, const WarningAlert& alert);

    bool enabled() const { return minutes_ > 0; }

private:
    struct Watch {
        MonotonicClock::time_point since;  // the last new event, or the start of the watch
        bool heard = false;                // since is a new event's time
        bool warned = false;               // in a silent spell that has been reported
        bool resumed = false;              // events came after the warning
    };
    Watch& watch_of(const std::string& name);

    std::shared_ptr<const MonotonicClock> clock_;
    Logger& logger_;
    MonotonicClock::time_point started_;
    bool reloaded_ = false;
    bool configured_ = false;
    double minutes_ = 0;
    std::string minutes_text_;  // as the operator wrote it: 30, 0.5
    std::map<std::string, Watch> watches_;
};

}  // namespace veyra
