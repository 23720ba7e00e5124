/*
 * Runs the periodic maintenance of the event and finding tables on a background thread. A round
 * first creates day partitions and checks the default partitions, then removes rows past their
 * retention, and the thread sleeps for an interval before the next one. The mutex guards the stop
 * flag, which both the sleep between rounds and the pause between deletion batches watch. A
 * failure in one table is logged and leaves the other table's work to go on.
 */
#include "core/store/store_upkeep.h"

#include <fmt/format.h>

#include "core/store/database.h"
#include "core/store/partitions.h"

namespace veyra {
namespace {

constexpr std::chrono::milliseconds kPauseBetweenBatches{200};

// Thrown from a pause when a stop was asked for, so a long deletion ends between two batches.
struct UpkeepStopped {};

// A wrong value is reported to the section and read as 0, so reading goes on and further wrong
// keys are found in the same pass.
std::int64_t days_setting(const SectionReader& section, std::string_view key) {
    const Json* value = section.member(key);
    if (value == nullptr) return 0;
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::int64_t>();
    section.wrong(key, "a whole number of days, 0 or more", *value);
    return 0;
}

// Rounds down for times before 1970 as well: -1 microsecond is day -1, where plain division would
// give day 0.
std::int64_t utc_day(const TimestampTz& time) {
    const std::int64_t micros = time.utc_micros;
    return micros >= 0 ? micros / kMicrosPerDay : -((-micros + kMicrosPerDay - 1) / kMicrosPerDay);
}

std::string utc_date_text(std::int64_t micros) {
    const CivilTime c = civil_from_micros(micros);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

}  // namespace

RetentionSettings RetentionSettings::read(const SectionReader& section) {
    RetentionSettings settings;
    settings.events_days = days_setting(section, "events_days");
    settings.findings_days = days_setting(section, "findings_days");
    return settings;
}

RetentionSettings RetentionSettings::from_json(const Json& document) {
    return read_section<RetentionSettings>(find_member(document, "retention"), "retention");
}

StoreUpkeep::StoreUpkeep(ConnectionFactory connection_factory, RetentionSettings settings,
                         std::shared_ptr<const Clock> clock, std::function<void(std::chrono::milliseconds)> pause)
    : connection_factory_(std::move(connection_factory)),
      settings_(settings),
      clock_(std::move(clock)),
      pause_(std::move(pause)),
      log_(get_logger("DB")) {}

// The thread uses the members, so it has to be joined before they are destroyed.
StoreUpkeep::~StoreUpkeep() { stop(); }

void StoreUpkeep::upkeep() {
    const std::int64_t today = utc_day(clock_->utc_now());
    // Taken before the loop, so both tables are judged alike and share one warning.
    const bool warned_today = default_warning_day_ && *default_warning_day_ == today;
    std::string outside;  // "{n} rows of {table}" for each table with rows in its default partition
    for (const TimeTable& table : {kEventTable, kFindingTable}) {
        try {
            ScopedConnection scope = connection_factory_();
            const bool partitioned = is_partitioned(scope, table);
            // Ends the transaction of the check before partitions are created.
            scope.commit();
            if (!partitioned) continue;
            // The count is 3 + 1 = 4: today and the three days ahead.
            const int created = create_day_partitions(scope, table, today, kDaysAhead + 1);
            if (created > 0) log_.info("🗂️ Created {} day partitions of {}", created, table.table);
            // After a warning the rows are not counted again until the UTC day changes; while none
            // are found, every round counts.
            if (warned_today) continue;
            if (const std::int64_t rows = default_partition_rows(scope, table); rows > 0)
                outside += fmt::format("{}{} rows of {}", outside.empty() ? "" : ", ", rows, table.table);
        } catch (const std::exception& error) {
            log_.error("❌ Partition upkeep of {} failed: {}", table.table, error.what());
        }
    }
    if (outside.empty()) return;
    log_.warning("⚠️ Default partitions hold {}: times outside the day partitions", outside);
    default_warning_day_ = today;
}

void StoreUpkeep::retention() {
    const std::pair<TimeTable, std::int64_t> tables[] = {{kEventTable, settings_.events_days},
                                                          {kFindingTable, settings_.findings_days}};
    for (const auto& [table, days] : tables) {
        if (days <= 0) continue;
        try {
            TimestampTz cutoff = clock_->utc_now();
            // Counted back from this moment, not from midnight: with 30 days, a round at 14:00 has
            // a cutoff at 14:00 thirty days earlier.
            cutoff.utc_micros -= days * kMicrosPerDay;
            ScopedConnection scope = connection_factory_();
            const RetentionOutcome outcome = remove_older_than(scope, table, cutoff, [this] {
                std::unique_lock lock(mutex_);
                if (pause_) {
                    // An injected pause runs without the lock, or stop() would block for its whole
                    // length.
                    lock.unlock();
                    pause_(kPauseBetweenBatches);
                    lock.lock();
                } else {
                    wake_.wait_for(lock, kPauseBetweenBatches, [this] { return stop_requested_; });
                }
                // Not derived from std::exception, so the general handler below does not log a
                // stop as a failure.
                if (stop_requested_) throw UpkeepStopped{};
            });
            log_.info("🧹 Retention: dropped {} partitions / deleted {} rows older than {}",
                      outcome.dropped_partitions, outcome.deleted_rows, utc_date_text(cutoff.utc_micros));
        } catch (const UpkeepStopped&) {
            return;  // the rows deleted so far stay deleted; the rest waits for the next start
        } catch (const std::exception& error) {
            log_.error("❌ Retention of {} failed: {}", table.table, error.what());
        }
    }
}

void StoreUpkeep::run_once() {
    try {
        upkeep();
        retention();
    } catch (const std::exception& error) {
        log_.error("❌ Store upkeep failed: {}", error.what());
    }
}

// The lock is let go during a round because the pause in retention() takes the same, non-recursive
// mutex.
void StoreUpkeep::loop() {
    std::unique_lock lock(mutex_);
    while (!stop_requested_) {
        lock.unlock();
        run_once();
        lock.lock();
        // The interval starts when the round ends, so a long round pushes the next one back.
        wake_.wait_for(lock, kInterval, [this] { return stop_requested_; });
    }
}

// A second call while the thread exists does nothing; after stop() has joined it, a new thread can
// be started.
void StoreUpkeep::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stop_requested_ = false;
    thread_ = std::thread([this] { loop(); });
}

void StoreUpkeep::stop() {
    {
        // Set under the mutex, so a waiter that has just checked the flag cannot miss the
        // notification. The join comes after the lock is released, since the thread needs the
        // mutex to finish.
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace veyra
