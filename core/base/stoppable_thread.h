#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veyra {

// The stop request a background thread waits on, shared by the thread and its owner so that either
// may outlive the other.
class StopSignal {
public:
    void request_stop();
    bool stop_requested() const;
    // Waits until a stop is requested or the time has passed (waits beyond ten years are cut there);
    // true when a stop was requested.
    bool wait_for(std::chrono::duration<double> duration) const;
    // True once the owner stopped waiting for the thread: from then on the thread must start nothing
    // that reaches what the owner lent it, and end as soon as it can.
    bool left_behind() const;

private:
    friend class StoppableThread;
    void finish();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_requested_ = false;
    bool finished_ = false;
    bool left_behind_ = false;
};

// One background thread with a stop that waits a bounded time. The body must own (by shared pointer
// or by value) everything it touches: a thread still busy when a stop gives up on it is left behind
// to end on its own, and its owner may be destroyed meanwhile. The body must not throw.
class StoppableThread {
public:
    StoppableThread() = default;
    // Requests a stop and never waits: a thread that has ended is joined, a busy one left behind.
    ~StoppableThread();
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    // Starts the body on a new thread; false, starting nothing, while an earlier one still runs and
    // no stop was requested of it.
    bool start(std::function<void(const StopSignal&)> body);
    // A thread was ever started.
    bool started() const;
    // Started, and its body has not returned yet (also while a stop waits for it).
    bool running() const;
    // Requests a stop and waits until the body returns or `limit` has passed; true when it returned,
    // or when none was started. A thread still busy at the limit is left behind, and a later stop
    // or the destructor does not wait for it again (a later stop just says whether it has ended).
    bool stop(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<StopSignal> signal_;
    std::thread thread_;
};

// Threads of this process that were left behind and have not ended yet. An entry point that finds
// any ends with _Exit, so that no such thread meets the process's static objects being destroyed.
std::size_t threads_left_behind();

}  // namespace veyra
