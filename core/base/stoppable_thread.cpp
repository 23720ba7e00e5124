/*
 * Runs a body on a thread that can be asked to stop, and detaches and counts it when it does not
 * end in time. The object and its thread share a StopSignal by shared pointer, so a detached
 * thread can still use it after the object is gone. Where both mutexes are held, the object's is
 * taken before the signal's. The finished and left-behind flags change under the signal's mutex,
 * which keeps the count exact.
 */
#include "core/base/stoppable_thread.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace veyra {
namespace {

constexpr double kLongestWaitSeconds = 10.0 * 365 * 24 * 3600;

std::atomic<std::size_t>& left_behind_count() {
    static std::atomic<std::size_t> count{0};
    return count;
}

}  // namespace

void StopSignal::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

bool StopSignal::wait_for(std::chrono::duration<double> duration) const {
    // Caps the wait at 315,360,000 s, so infinity or a huge value does not overflow the cast
    // below; NaN passes through min unchanged.
    const double seconds = std::min(duration.count(), kLongestWaitSeconds);
    std::unique_lock lock(mutex_);
    // NaN and non-positive waits do not wait.
    if (!(seconds > 0)) return stop_requested_;
    const auto bound =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return changed_.wait_for(lock, bound, [this] { return stop_requested_; });
}

bool StopSignal::left_behind() const {
    std::lock_guard lock(mutex_);
    return left_behind_;
}

void StopSignal::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        // Undoes the increment made when the thread was detached.
        if (left_behind_) --left_behind_count();
    }
    changed_.notify_all();
}

StoppableThread::~StoppableThread() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    signal_->request_stop();
    // Taken after request_stop, which locks this mutex itself. A finished thread has no more need
    // of it, so the join is short.
    std::lock_guard state(signal_->mutex_);
    if (signal_->finished_) {
        thread_.join();
    } else {
        signal_->left_behind_ = true;
        ++left_behind_count();
        thread_.detach();
    }
}

bool StoppableThread::start(std::function<void(const StopSignal&)> body) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        bool finished = false;
        {
            std::lock_guard state(signal_->mutex_);
            if (!signal_->finished_ && !signal_->stop_requested_) return false;
            finished = signal_->finished_;
            if (!finished) {
                // Asked to stop by a stop that is still waiting: that thread ends on its own.
                signal_->left_behind_ = true;
                ++left_behind_count();
            }
        }
        finished ? thread_.join() : thread_.detach();
    }
    // A fresh signal per run: an older thread still ending keeps its own stop request. An
    // exception leaving the body ends the process.
    auto signal = std::make_shared<StopSignal>();
    thread_ = std::thread([signal, body = std::move(body)]() mutable {
        {
            // Whatever the body holds goes before the end is reported, so nothing of it outlives a
            // count of zero.
            auto owned = std::move(body);
            owned(*signal);
        }
        signal->finish();
    });
    signal_ = std::move(signal);
    return true;
}

bool StoppableThread::started() const {
    std::lock_guard lock(mutex_);
    return signal_ != nullptr;
}

bool StoppableThread::running() const {
    std::lock_guard lock(mutex_);
    if (!signal_) return false;
    std::lock_guard state(signal_->mutex_);
    return !signal_->finished_;
}

bool StoppableThread::stop(std::chrono::milliseconds limit) {
    std::shared_ptr<StopSignal> signal;
    {
        std::lock_guard lock(mutex_);
        if (!signal_) return true;
        // A thread left behind earlier is not waited for again.
        if (!thread_.joinable()) {
            std::lock_guard state(signal_->mutex_);
            return signal_->finished_;
        }
        // Copied so that the wait runs without the object's mutex and others can call start or
        // running meanwhile.
        signal = signal_;
    }
    signal->request_stop();
    bool ended = false;
    {
        std::unique_lock state(signal->mutex_);
        ended = signal->changed_.wait_for(state, limit, [&] { return signal->finished_; });
    }
    std::lock_guard lock(mutex_);
    // Another stop or a new start may have dealt with this thread meanwhile.
    if (signal_ != signal || !thread_.joinable()) return ended;
    std::lock_guard state(signal->mutex_);
    // Looked at again, since the thread may have finished between the time-out and this lock.
    if (signal->finished_) {
        thread_.join();
        return true;
    }
    signal->left_behind_ = true;
    ++left_behind_count();
    thread_.detach();
    return false;
}

std::size_t threads_left_behind() { return left_behind_count().load(); }

}  // namespace veyra
