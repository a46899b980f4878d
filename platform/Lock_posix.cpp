// One run at a time per program directory: one lock whatever spelling or
// alias reaches the directory, and the wait for it.
//
// The lock is flock on the directory reopened by the name its parent lists
// for it: a bind mount or a link reaches the same inode, and on a FAT volume
// through FUSE, where every spelling of a name has an inode of its own, the
// listed spelling is the one all runs meet. Where that cannot be had (the
// parent cannot be listed, the file system takes no flock), a lock file
// under /run/lock (or $XDG_RUNTIME_DIR) named by the directory's device and
// its path with case folded, holding the holder's process id.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"
#include "DirStream.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The name dir lists for name: itself when listed, else the byte-wise
// smallest of those that equal it ignoring case. False when none does.
bool listedName(int dir, const std::string& name, std::string* listed) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DirStream d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    bool found = false;
    while (dirent* e = readdir(d.get())) {
        if (isDotOrDotDot(e->d_name) || !sameIgnoringCase(name, e->d_name)) continue;
        if (name == e->d_name) {
            *listed = name;
            return true;
        }
        if (!found || std::strcmp(e->d_name, listed->c_str()) < 0) *listed = e->d_name;
        found = true;
    }
    return found;
}

constexpr int LOCK_OPEN = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// The directory that reached names, opened by the name parent lists for it;
// -1 where that cannot be had or leads elsewhere than reached's device.
int openAsListed(int parent, const std::string& name, int noFollow, int reached) {
    std::string listed;
    struct stat there, here;
    if (fstat(reached, &here) != 0 || !listedName(parent, name, &listed)) return -1;
    const int fd = openat(parent, listed.c_str(), LOCK_OPEN | noFollow);
    if (fd >= 0 && (fstat(fd, &there) != 0 || there.st_dev != here.st_dev)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The directory's absolute path as the kernel knows it for the descriptor;
// the working directory's and the resolved text where /proc is missing.
std::string absolutePathOf(int dir, const std::string& fallback) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
    char text[PATH_MAX];
    const ssize_t n = readlinkat(AT_FDCWD, proc, text, sizeof text);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof text && text[0] == '/')
        return std::string(text, static_cast<std::size_t>(n));
    return currentDirectory() + "/" + fallback;
}

// The lock file of the directory dir (any descriptor of it): a name made of
// its device and its path, case folded, so that every spelling meets it.
int openLockFile(int dir, const std::string& host) {
    struct stat st;
    if (fstat(dir, &st) != 0) return -1;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char32_t c : caseKey(absolutePathOf(dir, host))) {
        for (; c >= 0x100; c >>= 8) {  // a character beyond a byte: each of its bytes
            hash ^= c & 0xFF;
            hash *= 1099511628211ull;
        }
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[80];
    std::snprintf(name, sizeof name, "tolvane.%x.%x.%016llx.lock", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(hash));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* where = faccessat(AT_FDCWD, "/run/lock", W_OK | X_OK, AT_EACCESS) == 0 ? "/run/lock"
                        : runtime && runtime[0] == '/'                                ? runtime
                                                                                      : nullptr;
    if (!where) {
        errno = ENOLCK;
        return -1;
    }
    const int place = openat(AT_FDCWD, where, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place < 0) return -1;
    // Made without O_CREAT where it is there: a sticky directory refuses
    // that for another user's file. Another user's lock file, that may not
    // be written, still locks.
    constexpr int LOCK_FILE = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = openat(place, name, LOCK_FILE | O_RDWR);
    if (fd < 0 && errno == ENOENT) fd = openat(place, name, LOCK_FILE | O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = openat(place, name, LOCK_FILE | O_RDWR);  // made meanwhile
    if (fd < 0 && errno == EACCES) fd = openat(place, name, LOCK_FILE | O_RDONLY);
    const int err = errno;
    close(place);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = ENOLCK;
        return -1;
    }
    errno = err;
    return fd;
}

// The handle becomes the lock file's descriptor, keeping its number.
int moveToLockFile(int handle) {
    const int file = openLockFile(handle, std::string());
    if (file < 0) return -1;
    const int rc = dup3(file, handle, O_CLOEXEC);
    const int err = errno;
    close(file);
    errno = err;
    return rc < 0 ? -1 : 0;
}

// A process id text of at most ten digits.
long pidIn(const char* text) {
    long pid = 0;
    int digits = 0;
    for (; isDigit(*text) && digits < 10; ++text, ++digits) pid = pid * 10 + (*text - '0');
    return digits > 0 && pid > 0 ? pid : -1;
}

// A lock file names its holder.
void noteHolder(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(handle, 0) == 0 && pwrite(handle, text, static_cast<std::size_t>(n), 0) != n)
        (void)ftruncate(handle, 0);
}

extern "C" void wakeUp(int) {}

// Interrupts this thread's blocking call once msec have passed, and every
// tenth of a second after it, in case the first came just before the call
// began. Where no timer can be made, expired() says so at once and the
// waiter looks again after a short pause.
class Alarm {
public:
    explicit Alarm(unsigned msec) {
        clock_gettime(CLOCK_MONOTONIC, &deadline_);
        deadline_.tv_sec += static_cast<time_t>(msec / 1000);
        deadline_.tv_nsec += static_cast<long>(msec % 1000) * 1000000L;
        if (deadline_.tv_nsec >= 1000000000L) {
            ++deadline_.tv_sec;
            deadline_.tv_nsec -= 1000000000L;
        }
        struct sigaction wake = {};
        wake.sa_handler = wakeUp;  // no SA_RESTART: the wait ends with EINTR
        sigemptyset(&wake.sa_mask);
        sigaction(SIGALRM, &wake, &before_);
        sigevent ev = {};
        ev.sigev_signo = SIGALRM;
#ifdef SIGEV_THREAD_ID
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev._sigev_un._tid = gettid();
#else
        ev.sigev_notify = SIGEV_SIGNAL;
#endif
        armed_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
        itimerspec when = {};
        when.it_value.tv_sec = static_cast<time_t>(msec / 1000);
        when.it_value.tv_nsec = static_cast<long>(msec % 1000) * 1000000L + 1;
        when.it_interval.tv_nsec = 100000000L;
        if (armed_ && timer_settime(timer_, 0, &when, nullptr) != 0) {
            timer_delete(timer_);
            armed_ = false;
        }
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarm, &mask_);
    }
    ~Alarm() {
        // A tick already sent is taken here, before the handler goes.
        const int saved = errno;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        if (armed_) timer_delete(timer_);
        const timespec none = {};
        while (sigtimedwait(&alarm, nullptr, &none) > 0) {
        }
        sigaction(SIGALRM, &before_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        errno = saved;
    }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    bool armed() const { return armed_; }
    bool expired() const {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > deadline_.tv_sec || (now.tv_sec == deadline_.tv_sec && now.tv_nsec >= deadline_.tv_nsec);
    }

private:
    timespec deadline_ = {};
    struct sigaction before_ = {};
    sigset_t mask_;
    timer_t timer_ = {};
    bool armed_ = false;
};

// flock, moving to the lock file where the file system takes none.
int lockOnce(int handle, int how) {
    if (flock(handle, how) == 0) return 0;
    if (errno == EWOULDBLOCK || errno == EINTR) return -1;
    if (moveToLockFile(handle) != 0) return -1;
    return flock(handle, how);
}

}  // namespace

int rtOpenDirectoryLock(const char* path) {
    // The directory as the path reaches it, and the one that lists it.
    int parent = -1, reached = -1, noFollow = 0;
    std::string name, host;
    if (!path || !*path || hostPath(path) == ".") {
        const std::string here = currentDirectory();
        const std::size_t slash = here.rfind('/');
        name = slash == std::string::npos ? std::string() : here.substr(slash + 1);
        reached = openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (reached < 0) return -1;
        if (!name.empty()) parent = openat(AT_FDCWD, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        reached = onEntry(path, [&](HostEntry& entry) {
            const int fd = openat(entry.dir, entry.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | entry.noFollow());
            if (fd < 0) return -1;
            name = entry.name;
            host = entry.host;
            noFollow = entry.noFollow();
            parent = entry.releaseDir();
            return fd;
        });
        if (reached < 0) return -1;
    }
    int handle = parent >= 0 ? openAsListed(parent, name, noFollow, reached) : -1;
    if (handle < 0) {
        handle = openLockFile(reached, host);
        if (handle < 0) handle = openat(reached, ".", LOCK_OPEN);  // the lock as it is reached, at least
    }
    const int err = errno;
    if (parent >= 0) close(parent);
    close(reached);
    errno = err;
    return handle;
}

int rtTakeLock(int handle, unsigned msec) {
    if (lockOnce(handle, LOCK_EX | LOCK_NB) == 0) {
        noteHolder(handle);
        return 0;
    }
    if (errno != EWOULDBLOCK) return -1;
    if (msec == 0) {
        errno = EBUSY;
        return -1;
    }
    const Alarm alarm(msec);
    for (;;) {
        if (lockOnce(handle, alarm.armed() ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
            noteHolder(handle);
            return 0;
        }
        if (errno != EINTR && errno != EWOULDBLOCK) return -1;
        if (alarm.expired()) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (!alarm.armed()) {
            const timespec pause = {0, 50000000L};
            nanosleep(&pause, nullptr);
        }
    }
}

void rtUnlockDirectory(int handle) {
    if (handle >= 0) close(handle);
}

long rtLockHolder(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    long holder = -1;
    if (FILE* locks = std::fopen("/proc/locks", "re")) {
        char line[256];
        while (holder < 0 && std::fgets(line, sizeof line, locks)) {
            // "1: FLOCK  ADVISORY  WRITE 4711 08:01:123456 0 EOF"; a waiter's
            // line has "->" after the number.
            char kind[16], mode[16], access[16];
            long pid;
            unsigned ma, mi;
            unsigned long long inode;
            if (std::strstr(line, "->")) continue;
            if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &ma, &mi, &inode) ==
                    7 &&
                std::strcmp(kind, "FLOCK") == 0 && ma == major(st.st_dev) && mi == minor(st.st_dev) &&
                inode == static_cast<unsigned long long>(st.st_ino))
                holder = pid;
        }
        std::fclose(locks);
    }
    if (holder < 0 && S_ISREG(st.st_mode)) {
        char text[24] = {};
        if (pread(handle, text, sizeof text - 1, 0) > 0) holder = pidIn(text);
    }
    return holder;
}
