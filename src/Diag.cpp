// Warnings and failures on standard error.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ProtoT.h"

namespace {

std::atomic<int> status{0};
std::atomic<int> outputError{0};  // the first failed write to standard output
std::mutex lineLock;              // one line at a time, whichever thread reports

void vreport(const char* format, va_list ap) {
    char line[2048];
    std::vsnprintf(line, sizeof line, format, ap);
    // One diagnostic is one line, whatever an argument or a name holds.
    for (char* p = line; *p; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
    std::lock_guard<std::mutex> hold(lineLock);
    flushOutput();
    std::fprintf(stderr, "Tolvane: %s\n", line);
    std::fflush(stderr);
}

}  // namespace

void warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreport(format, ap);
    va_end(ap);
}

void fail(const char* format, ...) {
    status.store(1);
    va_list ap;
    va_start(ap, format);
    vreport(format, ap);
    va_end(ap);
}

int exitStatus() { return status.load(); }

void resetExitStatus() { status.store(0); }

void flushOutput() {
    if (std::fflush(stdout) == 0) return;
    int none = 0;
    outputError.compare_exchange_strong(none, errno ? errno : EIO);
}

// As coreutils' close_stdout does: a lost result line is a failure, said
// once, at the end.
void reportOutput() {
    flushOutput();
    if (std::ferror(stdout)) {
        int none = 0;
        outputError.compare_exchange_strong(none, EIO);
    }
    const int err = outputError.load();
    if (err != 0) fail("standard output: %s", std::strerror(err));
}
