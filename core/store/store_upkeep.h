#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/config.h"
#include "core/base/logging.h"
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

// Keeps the time tables in shape off the cycle's thread: creates the day partitions of the next days
// ahead, reports rows that landed in a default partition once a day, and removes what is past retention.
// Each step runs in short transactions of its own on its own pooled connection.
class StoreUpkeep {
public:
    static constexpr int kDaysAhead = 3;
    static constexpr std::chrono::hours kInterval{1};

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
    // Ends the thread: a wait ends at once, a round in progress finishes first.
    void stop();

private:
    void upkeep();
    void retention();
    void loop();

    ConnectionFactory connection_factory_;
    const RetentionSettings settings_;
    std::shared_ptr<const Clock> clock_;
    std::function<void(std::chrono::milliseconds)> pause_;
    Logger& log_;
    std::optional<std::int64_t> default_warning_day_;  // the UTC day of the last default-partition warning

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::thread thread_;
};

}  // namespace veyra
