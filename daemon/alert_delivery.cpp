/*
 * Delivers alerts to the configured outputs from two sources: a bounded in-memory queue for
 * operational alerts and a database outbox. One background thread takes turns: it adopts replaced
 * outputs, delivers what is due from memory, reads the outbox when a look is due, and then waits.
 * Failures are retried with growing delays, and alerts past the maximum age are given up. Callers
 * and the thread share a State whose mutex is not held during a delivery, so outputs may raise
 * alerts of their own meanwhile.
 */
#include "daemon/alert_delivery.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "core/base/config.h"
#include "core/base/logging.h"
#include "core/store/database.h"

namespace veyra {
namespace {

constexpr std::int64_t kMicrosPerMilli = 1'000;
constexpr std::int64_t kMicrosPerHour = 3'600'000'000;

// The result carries offset 0, whatever offset the given time had.
TimestampTz later(TimestampTz time, std::chrono::milliseconds delay) {
    return TimestampTz{time.utc_micros + delay.count() * kMicrosPerMilli, 0};
}

DeliveryState state_of(AlertOutcome outcome) {
    switch (outcome) {
        case AlertOutcome::Delivered: return DeliveryState::Delivered;
        case AlertOutcome::Suppressed: return DeliveryState::Suppressed;
        case AlertOutcome::GivenUp: return DeliveryState::GivenUp;
        case AlertOutcome::Failed: return DeliveryState::Failed;
    }
    // Reached for a value outside the enumeration, which then counts as failed and is retried.
    return DeliveryState::Failed;
}

Alert alert_of(const DueAlert& due) {
    const AlertRequest& r = due.request;
    return Alert{due.id, r.type, r.level, r.source, r.time, r.title, r.message, r.fields};
}

// Whole numbers lose their fraction: 24.0 gives "24", 1.5 gives "1.5".
std::string hours_text(double hours) {
    return std::floor(hours) == hours ? std::to_string(static_cast<long long>(hours)) : fmt::format("{}", hours);
}

}  // namespace

// Replaces the alert's id with one from a descending counter, by which note_memory_outcome finds
// the entry again. The alert is owed to the given outputs and due from its own time on.
void AlertMemoryQueue::push(Alert alert, const std::vector<std::string>& outputs) {
    alert.id = next_id_--;
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    // Makes room by dropping the oldest: with a capacity of 3 and 3 entries, one goes and the new
    // alert becomes the third.
    while (entries_.size() >= capacity_) {
        entries_.pop_front();
        ++dropped_;
    }
    // Copied first, because the alert is moved from in the next statement.
    const TimestampTz now = alert.time;
    entries_.push_back(Entry{std::move(alert), outputs, std::vector<int>(outputs.size(), 0),
                             std::vector<TimestampTz>(outputs.size(), now)});
}

// Moves what is still owed to the new set of outputs. With a and b before and b and c now, an
// alert owed to a and b is then owed to b and c, one owed to b also gains c, and one owed to a
// alone is done with.
void AlertMemoryQueue::outputs_changed(const std::vector<std::string>& before,
                                       const std::vector<std::string>& now_in_use, TimestampTz now) {
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (Entry& entry : entries_) {
        // An alert every output is done with stays done: a new output gets only what is still owed.
        if (entry.outputs.empty()) continue;
        // Walks backwards so an erase does not shift the indexes still to come. The three vectors
        // share their index and have to be erased together.
        for (std::size_t k = entry.outputs.size(); k-- > 0;) {
            if (listed(now_in_use, entry.outputs[k])) continue;
            const auto at = static_cast<std::ptrdiff_t>(k);
            entry.outputs.erase(entry.outputs.begin() + at);
            entry.attempts.erase(entry.attempts.begin() + at);
            entry.next_try.erase(entry.next_try.begin() + at);
        }
        if (entry.outputs.empty()) continue;
        for (const std::string& name : now_in_use) {
            // An output that was there before is not added again, since its absence from the entry
            // means it has already dealt with the alert.
            if (listed(before, name)) continue;
            entry.outputs.push_back(name);
            entry.attempts.push_back(0);
            entry.next_try.push_back(now);
        }
        // Owed deliveries become due at once, but the attempts stay, so another failure continues
        // with the longer delay.
        std::fill(entry.next_try.begin(), entry.next_try.end(), now);
    }
}

// Reading resets the count, so a dropped alert is reported once.
std::size_t AlertMemoryQueue::take_dropped() { return std::exchange(dropped_, 0); }

// Doubles per failed attempt up to the limit: with 30 s first and 600 s last, attempts 1, 2, 3
// wait 30, 60, 120 s and attempt 6 waits 600 s, not 960. The loop ends at the limit, so a large
// attempt count cannot overflow the delay.
std::chrono::milliseconds AlertDeliveryWorker::retry_delay(int attempts, const Timing& timing) {
    std::chrono::milliseconds delay = timing.first_retry;
    for (int i = 1; i < attempts && delay < timing.last_retry; ++i) delay *= 2;
    return std::min(delay, timing.last_retry);
}

// Shared by the worker object and its thread, so it outlives the object when stop() leaves the
// thread behind. The mutex guards the flags, the memory queue, the replacement and changes of
// names; outputs, settings and the retry and look times belong to the delivering thread once it
// runs.
struct AlertDeliveryWorker::State : std::enable_shared_from_this<AlertDeliveryWorker::State> {
    std::vector<std::unique_ptr<AlertOutput>> outputs;
    std::vector<std::string> names;
    ConnectionFactory outbox;
    DeliverySettings settings;
    std::shared_ptr<const Clock> clock;
    Timing timing;
    Logger& log = get_logger("AL");

    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    // Remembers a notification that arrives during a turn, when nobody is waiting on the condition
    // variable.
    bool woken = false;
    // Set as the thread's last act under the mutex; stop() waits for it.
    bool finished = false;
    AlertMemoryQueue memory;

    // Limits the log to one error per outage and one message on recovery.
    bool outbox_down = false;
    // The outbox is looked at when a commit or a change of outputs woke the worker (under the mutex),
    // when a failed delivery comes due, and otherwise at `outbox_look_every`.
    bool outbox_woken = true;
    // On the steady clock, so that a step of the wall clock neither stops the looks nor hurries them.
    std::chrono::steady_clock::time_point next_look{};
    // The earliest retry the outbox holds, as of the last look; it can bring next_look forward.
    std::optional<TimestampTz> next_retry;
    std::atomic<std::uint64_t> turns{0};
    std::atomic<std::uint64_t> outbox_reads{0};
    // Empty at the start, so the first outbox turn purges.
    std::optional<TimestampTz> last_purge;

    // Outputs handed over by replace_outputs, taken by the thread between two turns (under the mutex).
    struct Replacement {
        std::vector<std::unique_ptr<AlertOutput>> outputs;
        DeliverySettings settings;
    };
    // A second replacement that comes before the thread takes the first overwrites it, and the
    // first one's outputs are never used.
    std::optional<Replacement> replacement;
    // The outputs changed: rows owed only to one that went are settled, failed ones are due at once.
    bool resettle = false;
    std::atomic<std::int64_t> pending{-1};  // -1: not known
    // Emptied to force a fresh count in the next outbox turn.
    std::optional<std::chrono::steady_clock::time_point> last_count;

    // What an output raises goes to every output through the memory queue; the weak share lets a
    // thread left behind in a delivery after a stop raise into nothing rather than into freed state.
    void connect(const std::vector<std::unique_ptr<AlertOutput>>& some) {
        for (const auto& output : some)
            output->connect_alerts([weak = weak_from_this()](Alert alert) {
                if (const auto state = weak.lock()) state->push_operational(std::move(alert));
            });
    }

    // Takes the outputs handed over, if any. Only the delivering thread calls it (or the owner before
    // the thread starts), so no delivery is under way with the list it swaps.
    void take_replacement() {
        std::vector<std::unique_ptr<AlertOutput>> retired;
        {
            std::lock_guard lock(mutex);
            if (!replacement) return;
            // Has to run before the swap, while the old outputs are still in the list: an output
            // of the same name takes over from its predecessor.
            for (const auto& fresh : replacement->outputs)
                for (const auto& old : outputs)
                    if (old->name() == fresh->name()) fresh->carry_over(*old);
            retired = std::exchange(outputs, std::move(replacement->outputs));
            settings = replacement->settings;
            replacement.reset();
            // Names and outputs change under one lock and keep the same order, so index k means
            // the same output in both.
            std::vector<std::string> before = std::exchange(names, {});
            for (const auto& output : outputs) names.emplace_back(output->name());
            memory.outputs_changed(before, names, clock->utc_now());
            resettle = true;
            // Whatever woke the thread for the replacement may have been used up by a turn that still
            // had the old outputs.
            outbox_woken = true;
            last_count.reset();
        }
        // The outputs that went are closed outside the lock, so a raised alert never waits on them.
        retired.clear();
    }

    void push_operational(Alert alert) {
        {
            std::lock_guard lock(mutex);
            // Sets woken but not outbox_woken: an operational alert ends the wait without causing
            // a read of the outbox.
            memory.push(std::move(alert), names);
            woken = true;
        }
        changed.notify_all();
    }

    bool stopping() {
        std::lock_guard lock(mutex);
        return stop_requested;
    }

    // Fractions of an hour count: 1.5 hours are 5,400,000,000 microseconds.
    std::int64_t max_age_micros() const {
        return static_cast<std::int64_t>(settings.max_alert_age_hours * static_cast<double>(kMicrosPerHour));
    }

    void run() {
        while (!stopping()) {
            take_replacement();
            bool more = false;
            try {
                // Has its own handler, so a failure here does not keep the outbox from being
                // served in the same turn.
                deliver_memory();
            } catch (const std::exception& e) {
                log.error("❌ Delivering operational alerts failed: {}", e.what());
            }
            // Without a connection factory, the memory queue alone is served.
            if (outbox && outbox_due()) more = deliver_outbox_logged();
            ++turns;
            // Skips the wait while the outbox may hold more, so a backlog is worked off turn after
            // turn.
            if (more) continue;
            std::unique_lock lock(mutex);
            // A wake during the turn has already set woken, so the wait then returns at once.
            changed.wait_for(lock, timing.idle_wait, [&] { return stop_requested || woken; });
            woken = false;
        }
    }

    // Uses up the wake before the read starts; one that arrives during the read stays set and
    // leads to another look.
    bool outbox_due() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        if (!outbox_woken && now < next_look) return false;
        outbox_woken = false;
        return true;
    }

    bool deliver_outbox_logged() {
        try {
            const bool more = deliver_outbox();
            if (outbox_down) log.info("✅ Alert outbox reachable again");
            outbox_down = false;
            const auto now = std::chrono::steady_clock::now();
            next_look = now + timing.outbox_look_every;
            if (next_retry) {
                // Turns the wall-clock distance to the retry into a span on the steady clock, 0
                // when overdue. With a retry due in 40 s and a look every 60 s, the next look
                // comes in 40 s.
                const std::chrono::microseconds until(
                    std::max<std::int64_t>(0, next_retry->utc_micros - clock->utc_now().utc_micros));
                next_look = std::min(next_look, now + until);
            }
            if (more) {
                std::lock_guard lock(mutex);
                // Without this, outbox_due would hold back the next turn until next_look.
                outbox_woken = true;
            }
            return more;
        } catch (const std::exception& e) {
            // Once per outage: the memory queue goes on meanwhile.
            if (!outbox_down) log.error("❌ Alert outbox unavailable, retrying: {}", e.what());
            outbox_down = true;
            // The old count may no longer hold, so outbox_pending reports nothing until a turn
            // succeeds and counts again.
            pending = -1;
            last_count.reset();
            // During an outage the next try comes after the idle wait instead of the regular look
            // interval.
            next_look = std::chrono::steady_clock::now() + timing.idle_wait;
        }
        return false;
    }

    // One turn over the memory queue: every output gets the alerts due for it.
    void deliver_memory() {
        const TimestampTz now = clock->utc_now();
        // Holds copies per output, so the queue may take in or drop alerts while the lock is
        // released for a delivery.
        std::vector<std::vector<Alert>> due(outputs.size());
        {
            std::lock_guard lock(mutex);
            if (const std::size_t dropped = memory.take_dropped())
                log.warning("⚠️ Operational alert queue full: {} oldest alerts dropped (it holds {})", dropped,
                            AlertMemoryQueue::kCapacity);
            // Alerts that no output is owed any more leave first, so the age check below does not
            // report delivered ones as undelivered.
            std::erase_if(memory.entries(), [](const auto& entry) { return entry.outputs.empty(); });
            const std::int64_t cutoff = now.utc_micros - max_age_micros();
            if (const auto old = std::erase_if(memory.entries(),
                                               [&](const auto& entry) { return entry.alert.time.utc_micros < cutoff; }))
                log.warning("⚠️ {} alerts older than {} hours given up undelivered", old,
                            hours_text(settings.max_alert_age_hours));
            for (const auto& entry : memory.entries())
                for (std::size_t k = 0; k < entry.outputs.size(); ++k)
                    if (entry.next_try[k] <= now) {
                        // The name is found because push copies the names in use and
                        // outputs_changed removes those that went.
                        const auto at = std::find(names.begin(), names.end(), entry.outputs[k]) - names.begin();
                        due[static_cast<std::size_t>(at)].push_back(entry.alert);
                    }
        }
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            // With 25 alerts due and a batch size of 10, the batches hold 10, 10 and 5.
            for (std::size_t first = 0; first < due[k].size(); first += outputs[k]->batch_size()) {
                if (stopping()) return;
                const std::size_t count = std::min(outputs[k]->batch_size(), due[k].size() - first);
                const std::span<const Alert> batch(due[k].data() + first, count);
                // Called without the mutex, since an output may raise an alert meanwhile, which
                // locks it. The outcomes are read by index and need one entry per alert, in batch
                // order.
                const auto outcomes = outputs[k]->deliver(batch);
                std::lock_guard lock(mutex);
                for (std::size_t i = 0; i < count; ++i) note_memory_outcome(batch[i].id, names[k], outcomes[i], now);
            }
        }
    }

    // An alert pushed out of the full queue during its delivery is no longer found, and its
    // outcome is ignored.
    void note_memory_outcome(std::int64_t id, const std::string& output, AlertOutcome outcome, TimestampTz now) {
        for (auto& entry : memory.entries()) {
            if (entry.alert.id != id) continue;
            const auto k = static_cast<std::size_t>(std::find(entry.outputs.begin(), entry.outputs.end(), output) -
                                                    entry.outputs.begin());
            if (k == entry.outputs.size()) return;
            if (outcome == AlertOutcome::Failed) {
                // Counts the failure first, so the first one waits retry_delay(1), the shortest
                // delay.
                entry.next_try[k] = later(now, retry_delay(++entry.attempts[k], timing));
                return;
            }
            // Delivered, suppressed and given up alike end what is owed to this output;
            // deliver_memory removes the entry once its list is empty.
            entry.outputs.erase(entry.outputs.begin() + static_cast<std::ptrdiff_t>(k));
            entry.attempts.erase(entry.attempts.begin() + static_cast<std::ptrdiff_t>(k));
            entry.next_try.erase(entry.next_try.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
    }

    // One turn over the outbox; true when it may hold more due rows than one turn takes.
    bool deliver_outbox() {
        // Counted before the connection is taken, so reads that fail are included.
        ++outbox_reads;
        TimestampTz now = clock->utc_now();
        std::vector<DueAlert> due;
        {
            auto scope = outbox();
            const TimestampTz cutoff{now.utc_micros - max_age_micros(), 0};
            std::int64_t given_up = 0;
            // Works in limited statements: a full batch means there may be more, a smaller one
            // ends the loop.
            for (;;) {
                const auto some = alert_outbox::give_up_older_than(scope, names, cutoff, now);
                given_up += some;
                if (some < static_cast<std::int64_t>(alert_outbox::kGiveUpPerStatement)) break;
            }
            if (given_up > 0)
                log.warning("⚠️ {} alerts older than {} hours given up undelivered", given_up,
                            hours_text(settings.max_alert_age_hours));
            // Purges settled rows on the first turn and then at most about once an hour.
            if (!last_purge || now.utc_micros - last_purge->utc_micros > kMicrosPerHour) {
                const auto keep = std::chrono::duration_cast<std::chrono::microseconds>(timing.keep_settled).count();
                alert_outbox::purge_settled_before(scope, TimestampTz{now.utc_micros - keep, 0});
                last_purge = now;
            }
            if (resettle) {
                alert_outbox::settle_finished(scope, names, now);
                alert_outbox::retry_failed_now(scope, names, now);
            }
            const auto counted = std::chrono::steady_clock::now();
            const bool count_due = !last_count || counted - *last_count >= timing.count_every;
            const std::int64_t pending_now = count_due ? alert_outbox::count_pending(scope, names) : 0;
            scope.commit();
            // Cleared after the commit, so if anything before it throws, the next turn settles the
            // rows again.
            resettle = false;
            // When no count was due, pending_now is a mere 0 and must not replace the last known
            // number.
            if (count_due) {
                pending = pending_now;
                last_count = counted;
            }
            // Read and then let go: no pooled connection is held across a delivery.
            due = alert_outbox::fetch_due(scope, names, now, timing.rows_per_turn);
            if (due.empty()) {
                next_retry = alert_outbox::next_retry(scope, names);
                return false;
            }
        }

        std::vector<DeliveryRecord> records;
        records.reserve(due.size());
        // A stop is checked before each batch; rows not yet tried get no record and stay due.
        for (std::size_t k = 0; k < outputs.size() && !stopping(); ++k) {
            std::vector<const DueAlert*> mine;
            // Points into due, which therefore must not change until the records are built.
            for (const auto& row : due)
                if (row.output == names[k]) mine.push_back(&row);
            for (std::size_t first = 0; first < mine.size() && !stopping(); first += outputs[k]->batch_size()) {
                const std::size_t count = std::min(outputs[k]->batch_size(), mine.size() - first);
                std::vector<Alert> batch;
                batch.reserve(count);
                for (std::size_t i = 0; i < count; ++i) batch.push_back(alert_of(*mine[first + i]));
                const auto outcomes = outputs[k]->deliver(batch);
                // Read again after the delivery, which may have taken long, so the retry delay
                // runs from its end.
                now = clock->utc_now();
                for (std::size_t i = 0; i < count; ++i) {
                    const DueAlert& row = *mine[first + i];
                    const bool failed = outcomes[i] == AlertOutcome::Failed;
                    // Success leaves the attempts as they were. A row with 2 attempts that fails
                    // gets 3 and waits four times the first delay, up to the limit.
                    const int attempts = row.attempts + (failed ? 1 : 0);
                    records.push_back({row.id, row.output, state_of(outcomes[i]), attempts,
                                       failed ? std::optional(later(now, retry_delay(attempts, timing))) : std::nullopt,
                                       row.place});
                }
            }
        }
        // What was delivered is recorded even when a stop cut the turn short, so it is not sent twice.
        auto scope = outbox();
        now = clock->utc_now();
        alert_outbox::record(scope, records, names, now);
        next_retry = alert_outbox::next_retry(scope, names);
        scope.commit();
        // The limit counts (row, output) pairs; the alerts of one pair come together.
        std::size_t pairs = 0;
        // Counts a pair where it differs from the row before: (7,a), (7,a), (7,b), (8,a) are 4
        // rows but 3 pairs.
        for (std::size_t i = 0; i < due.size(); ++i)
            if (i == 0 || due[i].place.row_id != due[i - 1].place.row_id || due[i].output != due[i - 1].output) ++pairs;
        return pairs >= timing.rows_per_turn;
    }
};

// The state has to be owned by a shared_ptr before connect runs, because connect takes weak shares
// of it. A null clock is replaced by the system clock.
AlertDeliveryWorker::AlertDeliveryWorker(std::vector<std::unique_ptr<AlertOutput>> outputs, ConnectionFactory outbox,
                                         DeliverySettings settings, std::shared_ptr<const Clock> clock, Timing timing)
    : state_(std::make_shared<State>()) {
    state_->outputs = std::move(outputs);
    for (const auto& output : state_->outputs) state_->names.emplace_back(output->name());
    state_->connect(state_->outputs);
    state_->outbox = std::move(outbox);
    state_->settings = settings;
    state_->clock = clock ? std::move(clock) : system_clock();
    state_->timing = timing;
}

AlertDeliveryWorker::~AlertDeliveryWorker() { stop(); }

// Does nothing while a thread is attached. The thread captures its own share of the state, not the
// worker.
void AlertDeliveryWorker::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([state = state_] {
        // An exception that left the thread function would end the process. Caught here, it still
        // lets finished be set, so stop() does not wait out its limit.
        try {
            state->run();
        } catch (const std::exception& e) {
            state->log.error("❌ Alert delivery stopped: {}", e.what());
        } catch (...) {
            state->log.error("❌ Alert delivery stopped: {}", "unknown error");
        }
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->changed.notify_all();
    });
}

void AlertDeliveryWorker::wake() {
    {
        // Both flags are needed: woken ends the wait, outbox_woken makes the next turn read the
        // outbox before its regular time.
        std::lock_guard lock(state_->mutex);
        state_->woken = true;
        state_->outbox_woken = true;
    }
    state_->changed.notify_all();
}

void AlertDeliveryWorker::push_operational(Alert alert) { state_->push_operational(std::move(alert)); }

void AlertDeliveryWorker::replace_outputs(std::vector<std::unique_ptr<AlertOutput>> outputs,
                                          DeliverySettings settings) {
    // Connected before the handover, so the outputs can raise alerts from their first delivery on.
    state_->connect(outputs);
    {
        std::lock_guard lock(state_->mutex);
        state_->replacement = State::Replacement{std::move(outputs), settings};
        state_->woken = true;
        state_->outbox_woken = true;
    }
    state_->changed.notify_all();
    // With no thread to pick it up, the replacement takes effect at once on the caller's thread.
    if (!thread_.joinable()) state_->take_replacement();
}

// Names the outputs of a waiting replacement already before the thread has taken it.
std::vector<std::string> AlertDeliveryWorker::output_names() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->replacement) return state_->names;
    std::vector<std::string> names;
    for (const auto& output : state_->replacement->outputs) names.emplace_back(output->name());
    return names;
}

AlertDeliveryWorker::Turns AlertDeliveryWorker::turns() const {
    return {state_->turns.load(), state_->outbox_reads.load()};
}

std::optional<std::int64_t> AlertDeliveryWorker::outbox_pending() const {
    const std::int64_t pending = state_->pending.load();
    if (pending < 0) return std::nullopt;
    return pending;
}

// Waits up to the limit for the current work to end and returns whether it did. With no thread
// attached it returns true at once.
bool AlertDeliveryWorker::stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(state_->mutex);
    state_->stop_requested = true;
    state_->changed.notify_all();
    // The wait releases the mutex, which the thread needs to see the stop and to set finished.
    const bool ended = state_->changed.wait_for(lock, limit, [&] { return state_->finished; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();  // it holds its own share of the state and ends after its current delivery
    return ended;
}

}  // namespace veyra
