#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/base/stoppable_thread.h"
#include "core/base/time_text.h"
#include "core/store/connection_factory.h"

namespace veyra {

// The `retention` section: days of events and of findings to keep; 0 keeps them for ever (the default).
struct RetentionSettings {
    std::int64_t events_days = 0;
    std::int64_t findings_days = 0;

    // A value that is not a whole number of 0 or more is a wrong key.
    static RetentionSettings read(const SectionReader& section);
    // The `retention` section of the document (absent or null: the defaults); throws ConfigError naming
    // every wrong key.
    static RetentionSettings from_json(const Json& document);
};

namespace detail {
class UpkeepState;
}

// Keeps the time tables in shape off the cycle's thread: creates the day partitions of the next days
// ahead, reports rows that landed in a default partition once a day, and removes what is past retention.
// Each step runs in short transactions of its own on its own pooled connection.
class StoreUpkeep {
public:
    static constexpr int kDaysAhead = 3;
    static constexpr std::chrono::hours kInterval{1};
    // How long stop() waits for a statement in progress before leaving the thread to end on its own.
    static constexpr std::chrono::milliseconds kStopWait{5000};

    StoreUpkeep(ConnectionFactory connection_factory, RetentionSettings settings,
                std::shared_ptr<const Clock> clock = system_clock(),
                std::function<void(std::chrono::milliseconds)> pause_between_batches = {});
    ~StoreUpkeep();
    StoreUpkeep(const StoreUpkeep&) = delete;
    StoreUpkeep& operator=(const StoreUpkeep&) = delete;

    // One round of upkeep and retention; logs its own failures and never throws.
    void run_once();
    // Runs a round now and then once an interval on a thread of its own, until stop().
    void start();
    // Ends the thread: a wait ends at once, a deletion between two of its batches, and a statement in
    // progress is waited for at most kStopWait.
    void stop();

private:
    std::shared_ptr<detail::UpkeepState> state_;
    std::mutex thread_mutex_;  // one start or stop at a time
    StoppableThread thread_;
};

}  // namespace veyra
