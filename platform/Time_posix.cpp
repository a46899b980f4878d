// Clock, local time, threads and sleep.
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace {

std::atomic<std::int64_t> fixedTime{-1};

// Counts the worker threads that have ended; a sleeper waits on it.
pthread_mutex_t endLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ended;
std::uint64_t endCount = 0;  // under endLock

// What this thread had seen of endCount when its last pause ended (or 0,
// when the program started): an end after that is one it has not looked at.
thread_local std::uint64_t endsSeen = 0;

// The pause's deadline is on the monotonic clock: setting the date must
// neither stretch nor cut it.
struct EndedInit {
    EndedInit() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&ended, &attr);
        pthread_condattr_destroy(&attr);
    }
};

void initEnded() { static EndedInit once; }

struct ThreadStart {
    ThreadEntry entry;
    void* arg;
};

void* trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.entry(start.arg);
    pthread_mutex_lock(&endLock);
    ++endCount;
    pthread_cond_broadcast(&ended);
    pthread_mutex_unlock(&endLock);
    return nullptr;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::int64_t rtTime() {
    std::int64_t fixed = fixedTime.load();
    if (fixed >= 0) return fixed;
    return static_cast<std::int64_t>(time(nullptr));
}

void rtSetFixedTime(std::int64_t t) { fixedTime.store(t); }

void rtLocalTime(std::int64_t t, std::tm* out) {
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, out);
}

std::int64_t rtMkTime(std::tm* tm) { return static_cast<std::int64_t>(mktime(tm)); }

std::size_t rtStrftime(char* buffer, std::size_t size, const char* format, const std::tm* tm) {
    return strftime(buffer, size, format, tm);
}

int rtBeginThread(ThreadEntry entry, void* arg, std::size_t stackSize) {
    initEnded();  // before any thread can end
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, stackSize);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        ThreadStart* start = new ThreadStart{entry, arg};
        pthread_t tid;
        rc = pthread_create(&tid, &attr, trampoline, start);
        if (rc != 0) delete start;
    }
    pthread_attr_destroy(&attr);
    return rc;
}

APIRET DosSleep(ULONG msec) {
    initEnded();
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(msec / 1000);
    deadline.tv_nsec += static_cast<long>(msec % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    pthread_mutex_lock(&endLock);
    // The caller looked at what it waits for before it came here, and after
    // its last pause: an end since then is news, so no end slips through
    // between the look and the wait.
    while (endCount == endsSeen) {
        if (pthread_cond_timedwait(&ended, &endLock, &deadline) == ETIMEDOUT) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (!before(now, deadline)) break;
        }
    }
    endsSeen = endCount;
    pthread_mutex_unlock(&endLock);
    return NO_ERROR;
}
