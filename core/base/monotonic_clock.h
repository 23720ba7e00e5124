#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace veyra {

// A source of time for measuring durations (quiet periods, ages, time-outs). Unlike the wall clock it
// never moves back, so a clock set back by hand, by time sync or by a zone's offset change cannot
// stretch or shrink a measured interval. Its readings mean nothing outside the process.
class MonotonicClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual time_point now() const = 0;
};

class HostMonotonicClock final : public MonotonicClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The host's monotonic clock, shared.
std::shared_ptr<const MonotonicClock> monotonic_clock();

// A monotonic clock that moves only when told to, and only forward.
class ManualMonotonicClock final : public MonotonicClock {
public:
    explicit ManualMonotonicClock(time_point start = time_point{}) : now_(start) {}
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // A negative step is refused: a monotonic reading never goes back.
    template <typename Rep, typename Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        const auto step = std::chrono::duration_cast<duration>(by);
        if (step < duration::zero()) throw std::invalid_argument("a monotonic clock cannot go back");
        std::lock_guard lock(mutex_);
        now_ += step;
    }

private:
    mutable std::mutex mutex_;
    time_point now_;
};

}  // namespace veyra
