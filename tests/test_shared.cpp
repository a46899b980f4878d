// rtRunShared: every task runs once, on the caller or a kept thread, the
// call returns only when all have run, and calls from several threads and
// from inside tasks all come to an end.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Platform.h"

namespace {

struct Tally {
    std::vector<std::atomic<int>> runs;
    explicit Tally(unsigned n) : runs(n) {}

    static void task(void* context, unsigned index) {
        Tally& t = *static_cast<Tally*>(context);
        t.runs.at(index).fetch_add(1);
    }

    int wrong() const {
        int n = 0;
        for (const std::atomic<int>& r : runs) n += r.load() != 1;
        return n;
    }
};

TEST(ThreadedShared, EveryTaskRunsOnceBeforeTheCallReturns) {
    for (unsigned count : {0u, 1u, 2u, 5u, 64u, 1000u}) {
        SCOPED_TRACE(count);
        Tally t(count);
        rtRunShared(count, Tally::task, &t);
        EXPECT_EQ(t.wrong(), 0);
    }
}

// Tasks that take a while, so that the kept threads have their part: the
// work is spread when there is more than one processor, and stays on the
// caller when there is not.
TEST(ThreadedShared, KeptThreadsTakePartAndStayKept) {
    struct Where {
        std::atomic<int> left{0};
        std::vector<std::thread::id> ids;
        static void task(void* context, unsigned index) {
            Where& w = *static_cast<Where*>(context);
            w.ids[index] = std::this_thread::get_id();
            w.left.fetch_sub(1);
            // Holds its thread until every task has been taken, so that no
            // thread can run two.
            while (w.left.load() > 0) std::this_thread::yield();
        }
    };
    std::set<std::thread::id> seen;
    for (int round = 0; round < 3; ++round) {
        const unsigned count = 1 + rtSharedThreads();
        Where w;
        w.left = static_cast<int>(count);
        w.ids.resize(count);
        rtRunShared(count, Where::task, &w);
        const std::set<std::thread::id> used(w.ids.begin(), w.ids.end());
        EXPECT_EQ(used.size(), count) << "round " << round;
        EXPECT_EQ(used.count(std::this_thread::get_id()), 1u);
        seen.insert(used.begin(), used.end());
    }
    EXPECT_EQ(seen.size(), 1 + rtSharedThreads());  // the same threads each time
}

// Tasks that share work of their own, from several threads at once: with
// more tasks than kept threads, a call must not wait on a thread that is
// itself waiting.
TEST(ThreadedShared, NestedAndConcurrentCallsAllEnd) {
    struct Outer {
        std::vector<Tally>* inner;
        static void task(void* context, unsigned index) {
            Outer& o = *static_cast<Outer*>(context);
            Tally& t = (*o.inner)[index];
            rtRunShared(static_cast<unsigned>(t.runs.size()), Tally::task, &t);
        }
    };
    std::vector<std::thread> callers;
    std::vector<int> wrong(4, 0);
    for (std::size_t c = 0; c < wrong.size(); ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::vector<Tally> inner;
                inner.reserve(6);
                for (unsigned i = 0; i < 6; ++i) inner.emplace_back(3 + i);
                Outer o{&inner};
                rtRunShared(6, Outer::task, &o);
                for (const Tally& t : inner) wrong[c] += t.wrong();
            }
        });
    }
    for (std::thread& t : callers) t.join();
    for (std::size_t c = 0; c < wrong.size(); ++c) EXPECT_EQ(wrong[c], 0) << "caller " << c;
}

}  // namespace
