// Starting the worker triggers.
#include <cstring>

#include "ProtoT.h"
#include "Tolvane.h"

void startWorker(std::atomic<std::int32_t>& ended, ThreadEntry entry, const char* what) {
    if (ended.load(std::memory_order_acquire) == 0) return;  // one is running: ignored
    // Cleared before the start, so the state file writer never finds 1
    // while the worker still has work to do.
    ended.store(0, std::memory_order_relaxed);
    int rc = rtBeginThread(entry, nullptr, WORKER_STACK);
    if (rc != 0) {
        ended.store(1, std::memory_order_release);
        fail("cannot start the %s worker: %s", what, std::strerror(rc));
    }
}
