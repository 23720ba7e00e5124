#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veyra {

// A zone-aware instant with microsecond precision: event times and the stored time_created.
struct TimestampTz {
    std::int64_t utc_micros = 0;     // microseconds since the Unix epoch, UTC
    std::int32_t offset_seconds = 0; // the zone the value was written in, east of UTC

    // Two stamps are equal when they name the same instant, whatever their zones.
    friend bool operator==(const TimestampTz& a, const TimestampTz& b) { return a.utc_micros == b.utc_micros; }
    friend auto operator<=>(const TimestampTz& a, const TimestampTz& b) { return a.utc_micros <=> b.utc_micros; }
};

// A wall-clock date and time without zone (created_at, cache load time, alert stamps),
// kept as microseconds since 1970-01-01 00:00:00 on that same wall clock.
struct LocalDateTime {
    std::int64_t micros = 0;
    // clang-tidy 14 takes the defaulted comparison's zero for a null pointer.
    friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;  // NOLINT(modernize-use-nullptr)
};

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
CivilTime civil_from_micros(std::int64_t micros);
std::int64_t micros_from_civil(const CivilTime& civil);

// "2024-05-01T10:00:00.123456+02:00": six fraction digits only when not zero, the offset as written.
std::string iso_text(const TimestampTz& value);
// "2024-05-01T10:00:00" with the same fraction rule and no offset.
std::string iso_text(const LocalDateTime& value);

// strftime-style formatting of a wall-clock time (%Y %m %d %H %M %S and the like).
std::string format_local(const LocalDateTime& value, const char* format);

LocalDateTime to_local(std::chrono::system_clock::time_point time);
TimestampTz to_utc(std::chrono::system_clock::time_point time);

// A source of the current time, injected so tests need not wait.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;

    LocalDateTime local_now() const { return to_local(now()); }
    TimestampTz utc_now() const { return to_utc(now()); }
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now()) : now_(start) {}
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(std::chrono::system_clock::time_point time) {
        std::lock_guard lock(mutex_);
        now_ = time;
    }
    template <typename Rep, typename Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_;
};

// "0:04:07", "1 day, 2:03:04", "2 days, 3:00:15"; fractions of a second are dropped.
std::string uptime_text(double seconds);

// "1,234,567"
std::string group_thousands(std::int64_t value);

}  // namespace veyra
