#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/alerting/alert_output.h"
#include "core/base/time_text.h"
#include "core/store/alert_outbox.h"
#include "core/store/connection_factory.h"

namespace veyra {

// Alerts raised when the database may be down (a failed source or insert, a missing file, a silent
// source), kept in memory until every output is done with them. Holds at most `capacity`; a push
// past it drops the oldest, and the drops are counted until the worker reports them.
class AlertMemoryQueue {
public:
    static constexpr std::size_t kCapacity = 1000;

    struct Entry {
        Alert alert;
        std::vector<std::string> outputs;  // still owed an outcome
        std::vector<int> attempts;         // failed attempts per owed output
        std::vector<TimestampTz> next_try; // per owed output
    };

    explicit AlertMemoryQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Gives the alert a negative id of its own and keeps it for every output named.
    void push(Alert alert, const std::vector<std::string>& outputs);
    // The outputs changed from `before` to `now_in_use`: an alert still owed to some output is no
    // longer owed to one that went, is owed to each one that came, and is due at `now` for all of
    // them (each was built anew from its settings).
    void outputs_changed(const std::vector<std::string>& before, const std::vector<std::string>& now_in_use,
                         TimestampTz now);
    // The number of alerts dropped since the last call.
    std::size_t take_dropped();
    std::size_t size() const { return entries_.size(); }
    std::deque<Entry>& entries() { return entries_; }

private:
    std::size_t capacity_;
    std::deque<Entry> entries_;
    std::size_t dropped_ = 0;
    std::int64_t next_id_ = -1;
};

// The waits of the delivery worker.
struct DeliveryTiming {
    std::chrono::milliseconds first_retry{5'000};
    std::chrono::milliseconds last_retry{300'000};
    std::chrono::milliseconds idle_wait{1'000};  // between turns over the memory queue when nothing woke it
    // Between looks at the outbox when no commit woke the worker and no failed delivery is due: a
    // look walks the index entries of a transaction still being written, which in an attack are
    // millions, so it is not made every second.
    std::chrono::milliseconds outbox_look_every{30'000};
    std::chrono::hours keep_settled{24 * 7};     // delivered and given-up rows are kept this long
    std::size_t rows_per_turn = 500;
    // Between two counts of the pending outbox rows: a count walks every unsettled row.
    std::chrono::milliseconds count_every{10'000};
};

// The one thread that delivers alerts: the outbox rows in id order, and the operational alerts kept
// in memory, to every output, recording each outcome. A failed delivery is tried again after a
// back-off that doubles from `first_retry` up to `last_retry`; nothing here ever blocks the cycle.
class AlertDeliveryWorker {
public:
    using Timing = DeliveryTiming;

    // outbox: connections to the store, or empty when alerts come only from memory.
    AlertDeliveryWorker(std::vector<std::unique_ptr<AlertOutput>> outputs, ConnectionFactory outbox,
                        DeliverySettings settings, std::shared_ptr<const Clock> clock = system_clock(),
                        Timing timing = {});
    ~AlertDeliveryWorker();
    AlertDeliveryWorker(const AlertDeliveryWorker&) = delete;
    AlertDeliveryWorker& operator=(const AlertDeliveryWorker&) = delete;

    void start();
    // New outbox rows were committed: look now instead of at the next idle wake-up.
    void wake();
    // Keeps an operational alert in memory for the outputs and wakes the thread.
    void push_operational(Alert alert);
    // Delivers to these outputs from the next turn on, with these settings. The thread takes them
    // between two turns, so no delivery sees half of each; the alerts kept in memory and the outbox
    // rows stay and are owed to the new outputs (a row already settled is not sent again).
    void replace_outputs(std::vector<std::unique_ptr<AlertOutput>> outputs, DeliverySettings settings);
    // The outbox rows not yet delivered or given up for at least one of the outputs, as last counted;
    // absent before the first count and while the outbox cannot be read.
    std::optional<std::int64_t> outbox_pending() const;
    // How many turns the thread has taken, and in how many of them it read the outbox.
    struct Turns {
        std::uint64_t taken = 0;
        std::uint64_t outbox_reads = 0;
    };
    Turns turns() const;
    // The names of the outputs in use, or of those handed over and not yet taken.
    std::vector<std::string> output_names() const;
    // Asks the thread to end and waits at most `limit`; true when it ended. A thread still inside a
    // delivery then finishes on its own, touching only state it shares with no one else.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // The back-off after `attempts` failed attempts (1 for the first failure).
    static std::chrono::milliseconds retry_delay(int attempts, const Timing& timing);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace veyra
