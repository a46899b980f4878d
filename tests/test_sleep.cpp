// DosSleep and the worker threads: a pause lasts its time, and a worker is
// joined: once the join returns, the worker has ended and all it wrote is
// seen.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Sleep, PauseLastsItsTime) {
    for (ULONG ms : {0u, 1u, 10u, 25u}) {
        SCOPED_TRACE(ms);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(DosSleep(ms), NO_ERROR);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// A worker that ends when told to, having written its result.
struct Worker {
    std::atomic<int> go{0};
    std::vector<int> result;  // plain memory: the join publishes it

    static void entry(void* p) {
        Worker* w = static_cast<Worker*>(p);
        while (w->go.load(std::memory_order_acquire) == 0) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) w->result.push_back(i);
    }
};

// The join waits for a worker that is still at work, also one released
// only after the join began.
TEST(Sleep, JoinWaitsForTheWorkerAndSeesItsResult) {
    Worker w;
    RtThread* thread = nullptr;
    ASSERT_EQ(rtBeginThread(Worker::entry, &w, 65536, &thread), 0);
    ASSERT_NE(thread, nullptr);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely, the join waits by now
        w.go.store(1, std::memory_order_release);
    });
    rtJoinThread(thread);
    release.join();
    ASSERT_EQ(w.result.size(), 1000u);
    EXPECT_EQ(w.result.back(), 999);
}

// A worker that ended before the join is joined at once.
TEST(Sleep, JoinOfAnEndedWorkerReturns) {
    Worker w;
    w.go.store(1);
    RtThread* thread = nullptr;
    ASSERT_EQ(rtBeginThread(Worker::entry, &w, 65536, &thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rtJoinThread(thread);
    EXPECT_EQ(w.result.size(), 1000u);
}

}  // namespace
