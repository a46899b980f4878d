// Work shared among a few threads that are kept for it.
#include "Platform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {

constexpr unsigned MOST_THREADS = 4;

// One call's tasks: handed out by number, counted as they end.
struct Batch {
    SharedTask task;
    void* context;
    unsigned count;
    std::atomic<unsigned> next{0};
    unsigned done = 0;  // under lock
    std::condition_variable finished;

    Batch(SharedTask t, void* c, unsigned n) : task(t), context(c), count(n) {}

    bool take(unsigned* index) {
        const unsigned i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return false;
        *index = i;
        return true;
    }
};

// The kept threads wait on it until the process ends, so it is never
// destroyed: destroying a condition variable waits for its waiters.
struct Pool {
    std::mutex lock;
    std::condition_variable work;  // kept threads wait here for a batch
    std::deque<Batch*> open;       // batches with tasks not yet taken
    unsigned kept = 0;             // threads started so far
};

Pool& pool() {
    static Pool* const p = new Pool;
    return *p;
}

void run(Batch& b, unsigned index) {
    b.task(b.context, index);
    std::lock_guard<std::mutex> hold(pool().lock);
    if (++b.done == b.count) b.finished.notify_all();  // under the lock: the batch may go once it is released
}

void keptThread() {
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.work.wait(hold, [&] { return !p.open.empty(); });
        Batch& b = *p.open.front();
        unsigned index;
        if (!b.take(&index)) {
            p.open.pop_front();  // every task of it is taken
            continue;
        }
        hold.unlock();
        run(b, index);
        hold.lock();
    }
}

// Starts kept threads up to want (under the lock); fewer when none can be had.
void keep(Pool& p, unsigned want) {
    want = std::min(want, rtSharedThreads());
    for (; p.kept < want; ++p.kept) {
        try {
            std::thread(keptThread).detach();
        } catch (const std::exception&) {  // no thread to be had, or no memory for one
            return;
        }
    }
}

}  // namespace

unsigned rtSharedThreads() {
    static const unsigned threads = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores < 2 ? 0u : std::min(cores - 1, MOST_THREADS);
    }();
    return threads;
}

void rtRunShared(unsigned count, SharedTask task, void* context) {
    if (count == 0) return;
    Batch b(task, context, count);
    Pool& p = pool();
    if (count > 1 && rtSharedThreads() > 0) {
        std::lock_guard<std::mutex> hold(p.lock);
        keep(p, count - 1);
        p.open.push_back(&b);
        p.work.notify_all();
    }
    unsigned index;
    while (b.take(&index)) run(b, index);
    std::unique_lock<std::mutex> hold(p.lock);
    b.finished.wait(hold, [&] { return b.done == b.count; });
    const auto at = std::find(p.open.begin(), p.open.end(), &b);
    if (at != p.open.end()) p.open.erase(at);
}
