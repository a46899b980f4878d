// Clock, local time, threads and sleep.
#include "Platform.h"
#include "PlatformTesting.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <time.h>
#include <vector>

namespace {

std::atomic<std::int64_t> fixedTime{-1};

// A pause ends early when a worker thread ends: the state file writer looks
// at a worker's flag between pauses, and so writes as soon as the worker is
// done instead of up to 10 ms later. An end since the calling thread's last
// pause counts too, so none slips in between its look and its pause. Never
// destroyed: a worker may still signal it while the process ends, before
// the worker is joined.
struct Ends {
    std::mutex lock;
    std::condition_variable ended;
    std::uint64_t count = 0;  // worker threads ended so far
};
Ends& ends() {
    static Ends* const e = new Ends;
    return *e;
}
thread_local std::uint64_t endsSeen = 0;

// The worker threads started, joined when the process ends. By then each
// has told its waiter that it is done, but it may still be on its way out,
// and the end of a process must not meet a thread halfway: a leak check at
// exit, for one, stops every thread to look at it.
struct Started {
    std::mutex lock;
    std::vector<pthread_t> threads;
};
Started& started() {
    static Started* const s = new Started;
    return *s;
}

void joinStarted() {
    Started& s = started();
    std::lock_guard<std::mutex> hold(s.lock);
    for (pthread_t t : s.threads) pthread_join(t, nullptr);
    s.threads.clear();
}

struct ThreadStart {
    ThreadEntry entry;
    void* arg;
};

void* trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.arg);
    Ends& e = ends();
    std::lock_guard<std::mutex> hold(e.lock);
    ++e.count;
    e.ended.notify_all();
    return nullptr;
}

}  // namespace

std::int64_t rtTime() {
    std::int64_t fixed = fixedTime.load();
    if (fixed >= 0) return fixed;
    return static_cast<std::int64_t>(time(nullptr));
}

void testSetFixedTime(std::int64_t t) { fixedTime.store(t); }

void rtLocalTime(std::int64_t t, std::tm* out) {
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, out);
}

std::int64_t rtMkTime(std::tm* tm) { return static_cast<std::int64_t>(mktime(tm)); }

std::size_t rtStrftime(char* buffer, std::size_t size, const char* format, const std::tm* tm) {
    return strftime(buffer, size, format, tm);
}

int rtBeginThread(ThreadEntry entry, void* arg, std::size_t stackSize) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, stackSize);
    if (rc == 0) {
        static const int joinAtExit = std::atexit(joinStarted);
        (void)joinAtExit;
        Started& s = started();
        std::lock_guard<std::mutex> hold(s.lock);
        ThreadStart* start = new (std::nothrow) ThreadStart{entry, arg};
        try {
            s.threads.reserve(s.threads.size() + 1);
        } catch (const std::bad_alloc&) {
            delete start;
            start = nullptr;
        }
        pthread_t tid;
        rc = start ? pthread_create(&tid, &attr, trampoline, start) : ENOMEM;
        if (rc == 0)
            s.threads.push_back(tid);
        else
            delete start;
    }
    pthread_attr_destroy(&attr);
    return rc;
}

APIRET DosSleep(ULONG msec) {
    Ends& e = ends();
    std::unique_lock<std::mutex> hold(e.lock);
    e.ended.wait_for(hold, std::chrono::milliseconds(msec), [&] { return e.count != endsSeen; });
    endsSeen = e.count;
    return NO_ERROR;
}
