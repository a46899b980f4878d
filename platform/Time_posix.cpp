// Clock, local time and threads.
#include "Platform.h"

#include <atomic>
#include <pthread.h>
#include <time.h>

namespace {

std::atomic<std::int64_t> fixedTime{-1};

struct ThreadStart {
    ThreadEntry entry;
    void* arg;
};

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
