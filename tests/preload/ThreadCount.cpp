// Counts the threads of a process. Loaded with LD_PRELOAD, it stands in for
// pthread_create, and when the process ends it writes to the file named by
// TOLVANE_THREAD_COUNT how many threads were started and the most that ran
// at once, the main thread included: "started 2 most 3".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<int> running{1};
std::atomic<int> most{1};
std::atomic<int> started{0};

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* counted(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    void* result = s.routine(s.arg);
    running.fetch_sub(1);
    return result;
}

__attribute__((destructor)) void report() {
    const char* path = std::getenv("TOLVANE_THREAD_COUNT");
    if (!path) return;
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "started %d most %d\n", started.load(), most.load());
        std::fclose(f);
    }
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int now = running.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    started.fetch_add(1);
    Start* start = new Start{routine, arg};
    const int rc = real(thread, attr, counted, start);
    if (rc != 0) {
        delete start;
        running.fetch_sub(1);
    }
    return rc;
}
