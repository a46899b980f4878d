// Clock, local time, threads and sleep.
#include "Platform.h"
#include "PlatformTesting.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>
#include <time.h>

namespace {

// Negative means no fixed time, so 0 is a fixed time like any other; atomic, so one thread may set
// it while others read it.
std::atomic<std::int64_t> fixedTime{-1};

struct ThreadStart {
    ThreadEntry entry;
    void* arg;
};

// Copies the start block and frees it before the entry runs, so nothing leaks even if the entry
// ends the thread without returning.
void* trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.arg);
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

// mktime also normalizes *tm in place; -1 means the time cannot be represented.
std::int64_t rtMkTime(std::tm* tm) { return static_cast<std::int64_t>(mktime(tm)); }

std::size_t rtStrftime(char* buffer, std::size_t size, const char* format, const std::tm* tm) {
    return strftime(buffer, size, format, tm);
}

struct RtThread {
    pthread_t id;
};

int rtBeginThread(ThreadEntry entry, void* arg, std::size_t stackSize, RtThread** thread) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    // pthread_attr_setstacksize refuses less than this minimum with EINVAL, so a small or zero
    // request is raised.
    if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, stackSize);
    if (rc == 0) {
        ThreadStart* start = new (std::nothrow) ThreadStart{entry, arg};
        RtThread* started = new (std::nothrow) RtThread;
        // The new thread owns start only once pthread_create succeeds; on failure both blocks are
        // freed here, and *thread is left untouched.
        rc = start && started ? pthread_create(&started->id, &attr, trampoline, start) : ENOMEM;
        if (rc == 0) {
            *thread = started;
        } else {
            delete start;
            delete started;
        }
    }
    pthread_attr_destroy(&attr);
    return rc;
}

// Frees the handle too, so each is joined at most once.
void rtJoinThread(RtThread* thread) {
    if (!thread) return;
    pthread_join(thread->id, nullptr);
    delete thread;
}

APIRET DosSleep(ULONG msec) {
    // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one second.
    struct timespec left = {static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    // A signal leaves the unslept time in left, so the next round sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}
