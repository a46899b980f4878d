// The process itself: its standard files and the signals of failed writes.
#include "Platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

int rtOpenClosedStandardFiles() {
    // An open takes the lowest free descriptor, so each fills the first gap
    // among 0, 1 and 2 until one lands beyond them.
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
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
