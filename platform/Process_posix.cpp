// The process itself: its standard files and the signals of failed writes.
#include "Platform.h"

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <unistd.h>

int rtOpenClosedStandardFiles() {
    // An open takes the lowest free descriptor, so each fills the first gap
    // among 0, 1 and 2 until one lands beyond them.
    for (;;) {
        int fd = openat(AT_FDCWD, "/dev/null", O_RDWR);
        if (fd < 0) return -1;
        if (fd > 2) {
            close(fd);
            return 0;
        }
    }
}

void rtFailWritesInsteadOfStopping() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

namespace {

// The signals that stop a run, held back while a system file is writable.
// A handler that notes them, instead of a mask, holds them whichever thread
// the kernel picks to take one.
const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int STOP_SIGNALS = sizeof stopSignals / sizeof stopSignals[0];

volatile std::sig_atomic_t heldSignal = 0;
std::mutex holdLock;
int holds = 0;
struct sigaction before[STOP_SIGNALS];
bool installed[STOP_SIGNALS];

extern "C" void noteStopSignal(int sig) {
    if (heldSignal == 0) heldSignal = sig;
}

}  // namespace

void rtHoldStopSignals() {
    std::lock_guard<std::mutex> hold(holdLock);
    if (holds++ > 0) return;
    heldSignal = 0;
    struct sigaction note = {};
    note.sa_handler = noteStopSignal;
    note.sa_flags = SA_RESTART;
    sigfillset(&note.sa_mask);
    for (int i = 0; i < STOP_SIGNALS; ++i) {
        installed[i] = sigaction(stopSignals[i], &note, &before[i]) == 0;
        if (installed[i] && !(before[i].sa_flags & SA_SIGINFO) && before[i].sa_handler == SIG_IGN) {
            // nohup's stays ignored; one that came in between is ignored
            // too when it is sent again at the release.
            installed[i] = sigaction(stopSignals[i], &before[i], nullptr) != 0;
        }
    }
}

void rtReleaseStopSignals() {
    std::lock_guard<std::mutex> hold(holdLock);
    if (holds == 0 || --holds > 0) return;
    for (int i = 0; i < STOP_SIGNALS; ++i)
        if (installed[i]) sigaction(stopSignals[i], &before[i], nullptr);
    // What came meanwhile takes effect now, as it would have then.
    if (const int sig = heldSignal) {
        heldSignal = 0;
        kill(getpid(), sig);
    }
}
