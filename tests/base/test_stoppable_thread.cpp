/*
 * Checks that a StoppableThread can be stopped or destroyed in bounded time even when its body
 * does not react. The body receives a StopSignal: if it waits on that, a stop wakes it and the
 * thread is joined; if it is blocked elsewhere, the thread is left behind and counted by
 * threads_left_behind() until it ends. The count is shared by the process, so a test that leaves a
 * thread behind opens its gate and waits for zero before it finishes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "core/base/stoppable_thread.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;

// A body that blocks until the test lets it go, as a thread inside a hanging network or database
// call would; shared with the body so it outlives whichever side ends first.
struct Gate {
    std::mutex mutex;
    // One condition variable serves both flags, so notify_all is used and each waiter checks its
    // own flag again.
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    // Atomic because the tests read it without taking the mutex.
    std::atomic<bool> saw_left_behind{false};

    // Ignores the stop request on purpose: only release() ends the wait. left_behind() is read
    // after that and so tells whether the owner had given the thread up by then.
    void pass(const StopSignal& stop) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        saw_left_behind = stop.left_behind();
    }
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Tells whether fn finished by the deadline; its result is dropped. The future waits for its task
// when destroyed, so references captured by fn stay valid, and a late fn is reported only after it
// has ended.
template <typename Fn>
bool returns_within(std::chrono::seconds deadline, Fn&& fn) {
    auto done = std::async(std::launch::async, std::forward<Fn>(fn));
    return done.wait_for(deadline) == std::future_status::ready;
}

// Polls every 5 ms for up to 20 s, then looks once more so that a change during the last sleep
// still counts.
bool eventually(const std::function<bool()>& condition) {
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms))
        if (condition()) return true;
    return condition();
}

TEST(StoppableThread, AStopWakesAWaitingBodyAtOnceAndJoinsIt) {
    StoppableThread thread;
    std::atomic<bool> woken_by_stop{false};
    // wait_for returns true only if the stop ended it; after the full hour it would return false.
    ASSERT_TRUE(thread.start([&](const StopSignal& stop) { woken_by_stop = stop.wait_for(1h); }));
    EXPECT_TRUE(thread.running());
    // The limit is far above any scheduling delay: only a wait the stop failed to end reaches it.
    EXPECT_TRUE(thread.stop(60s));
    EXPECT_TRUE(woken_by_stop);
    EXPECT_FALSE(thread.running());
    EXPECT_EQ(threads_left_behind(), 0U);
}

TEST(StoppableThread, ABusyThreadIsLeftBehindOnceAndNeverWaitedForAgain) {
    auto gate = std::make_shared<Gate>();
    {
        StoppableThread thread;
        // The body holds its own shared_ptr because it goes on using the gate after the
        // StoppableThread is destroyed.
        ASSERT_TRUE(thread.start([gate](const StopSignal& stop) { gate->pass(stop); }));
        ASSERT_TRUE(gate->wait_entered());
        // The gate is shut, so 20 ms cannot be enough: stop() gives up, returns false and counts
        // the thread while it runs on.
        EXPECT_FALSE(thread.stop(20ms));
        EXPECT_TRUE(thread.running());
        EXPECT_EQ(threads_left_behind(), 1U);
        // A second stop and the destructor return although the thread still hangs.
        EXPECT_TRUE(returns_within(20s, [&] { return thread.stop(1h); }));
        // Still false, since giving a thread up is not the same as having stopped it.
        EXPECT_FALSE(thread.stop(0ms));
    }
    gate->release();
    ASSERT_TRUE(eventually([] { return threads_left_behind() == 0; }));
    EXPECT_TRUE(gate->saw_left_behind);
}

TEST(StoppableThread, DestroyingTheOwnerNeverWaitsForABusyThread) {
    auto gate = std::make_shared<Gate>();
    auto thread = std::make_unique<StoppableThread>();
    ASSERT_TRUE(thread->start([gate](const StopSignal& stop) { gate->pass(stop); }));
    ASSERT_TRUE(gate->wait_entered());
    // No stop() comes first here, so the destructor itself has to give the thread up.
    EXPECT_TRUE(returns_within(20s, [&] { thread.reset(); }));
    EXPECT_EQ(threads_left_behind(), 1U);
    gate->release();
    ASSERT_TRUE(eventually([] { return threads_left_behind() == 0; }));
    EXPECT_TRUE(gate->saw_left_behind);
}

TEST(StoppableThread, StartsOnceWhileRunningAndAfreshAfterAStop) {
    StoppableThread thread;
    EXPECT_FALSE(thread.started());
    EXPECT_TRUE(thread.stop(0ms));  // nothing runs
    std::atomic<int> runs{0};
    const auto body = [&](const StopSignal& stop) {
        ++runs;
        stop.wait_for(1h);
    };
    ASSERT_TRUE(thread.start(body));
    // A refused start must not run the body either; the final count of 2 would be 3 otherwise.
    EXPECT_FALSE(thread.start(body));
    EXPECT_TRUE(thread.stop(60s));
    // started() stays true after the stop, whereas running() turns false.
    EXPECT_TRUE(thread.started());
    ASSERT_TRUE(thread.start(body));
    // A successful start does not show that the body has run yet, so the count is awaited before
    // the stop.
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    EXPECT_TRUE(thread.stop(60s));
    EXPECT_EQ(runs, 2);
}

TEST(StopSignal, WaitsEndOnTimeOrAtTheRequestAndNeverForNothing) {
    StopSignal signal;
    EXPECT_FALSE(signal.wait_for(std::chrono::duration<double>(0)));
    EXPECT_FALSE(signal.wait_for(std::chrono::duration<double>(-1)));
    // Ordered comparisons with NaN are false, so a plain test for "zero or less" would let it
    // through.
    EXPECT_FALSE(signal.wait_for(std::chrono::duration<double>(std::nan(""))));
    EXPECT_FALSE(signal.wait_for(1ms));
    signal.request_stop();
    EXPECT_TRUE(signal.stop_requested());
    // 1e30 seconds is far more than a 64-bit count of nanoseconds can hold, so the length needs a
    // limit before it is converted. The stop is already requested, which makes the wait return
    // true at once.
    EXPECT_TRUE(signal.wait_for(std::chrono::duration<double>(1e30)));
    EXPECT_FALSE(signal.left_behind());
}

}  // namespace
}  // namespace veyra
