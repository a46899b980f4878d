// DosSleep and the worker threads: a pause lasts its time, and ends as soon
// as a worker thread ends, also one that ended just before the pause began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longer than any test may run: a pause that misses a worker's end runs
// into the test's time limit instead of passing.
constexpr ULONG kForever = 600000;

// A worker that ends when told to, after it has set its flag.
struct Worker {
    std::atomic<int> go{0};
    std::atomic<int> ended{0};

    static void entry(void* p) {
        Worker* w = static_cast<Worker*>(p);
        while (w->go.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        w->ended.store(1, std::memory_order_release);
    }
    void start() { ASSERT_EQ(rtBeginThread(entry, this, 65536), 0); }
};

TEST(Sleep, PauseLastsItsTimeWhenNoWorkerEnds) {
    DosSleep(0);  // takes in the ends of earlier tests' workers
    for (ULONG ms : {1u, 10u, 25u}) {
        SCOPED_TRACE(ms);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(DosSleep(ms), NO_ERROR);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// The state file writer's loop: look at the flag, pause, look again.
TEST(Sleep, WaiterLooksAgainWhenTheWorkerEnds) {
    Worker w;
    w.start();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely, the waiter pauses by now
        w.go.store(1, std::memory_order_release);
    });
    int pauses = 0;
    while (w.ended.load(std::memory_order_acquire) == 0) {
        DosSleep(kForever);
        ++pauses;
    }
    release.join();
    EXPECT_GE(pauses, 1);
}

// The worker sets its flag and ends after the waiter has looked but before
// it pauses: the pause must not wait for an end that has already happened.
TEST(Sleep, EndBetweenTheLookAndThePauseIsNotMissed) {
    DosSleep(0);  // the waiter's last pause before its look
    Worker w;
    w.start();
    ASSERT_EQ(w.ended.load(std::memory_order_acquire), 0);  // the look

    // The worker ends now, wholly: a second sleeper wakes once its end is counted.
    std::atomic<int> ready{0};
    std::thread observer([&] {
        DosSleep(0);
        ready.store(1);
        DosSleep(kForever);
    });
    while (ready.load() == 0) std::this_thread::yield();
    w.go.store(1, std::memory_order_release);
    observer.join();

    DosSleep(kForever);  // the pause after the look
    while (w.ended.load(std::memory_order_acquire) == 0) DosSleep(kForever);
}

}  // namespace
