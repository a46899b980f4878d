// Writing a file beside its target and renaming it over the target, and the
// lock that keeps a second run out of a program directory.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"
#include "DirStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool startsIgnoringAsciiCase(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (upperAscii(name[i]) != upperAscii(prefix[i])) return false;
    return true;
}

// The process id that a temporary of the target holds in its name:
// "<target>.~<pid>.new" or "<target>.~<pid>.<n>.new", the target's name
// ignoring ASCII case (a FAT volume does). -1 for any other name.
long runOf(const std::string& name, const std::string& prefix) {
    if (!startsIgnoringAsciiCase(name, prefix)) return -1;
    const char* p = name.c_str() + prefix.size();
    long pid = 0;
    int digits = 0;
    for (; isDigit(*p) && digits < 9; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0) return -1;
    if (*p == '.' && isDigit(p[1]))
        for (++p; isDigit(*p);) ++p;
    return std::strcmp(p, ".new") == 0 ? pid : -1;
}

bool processGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A run that was killed while it wrote left its temporary behind. Once its
// process has gone nobody finishes it; anything else stays.
void removeLeftoversOf(const std::string& target) {
    const int saved = errno;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".~";
    if (const DirStream d{opendir(dir.empty() ? "." : dir.c_str())}) {
        while (dirent* e = readdir(d.get())) {
            const std::string path = dir + e->d_name;
            struct stat st;
            const long pid = runOf(e->d_name, prefix);
            if (pid > 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && processGone(pid) &&
                unlink(path.c_str()) == 0)
                noteHostEntry(path, false);
        }
    }
    errno = saved;
}

}  // namespace

int rtHoldBesideHost(const std::string& target, RtBeside* beside) {
    beside->handle = -1;
    beside->target = target;
    beside->temp.clear();
    removeLeftoversOf(target);
    // A killed run with this process id may have left its temporary: the
    // next free name is taken.
    const std::string stem = target + ".~" + std::to_string(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = stem + (attempt ? "." + std::to_string(attempt) : std::string()) + ".new";
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        noteHostEntry(temp, true);
        beside->handle = fd;
        beside->temp = temp;
        // Owner read and write whatever the umask; a file system without
        // permission bits has none to set.
        if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 && !modeCallUnsupported(errno)) {
            rtRollbackBeside(beside);
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int rtHoldBeside(const char* path, RtBeside* beside) {
    const std::string target = resolveHostPath(path);
    if (target.empty()) {
        beside->handle = -1;
        return -1;
    }
    return rtHoldBesideHost(target, beside);
}

int rtCommitBeside(RtBeside* beside) {
    int err = 0;
    if (fsync(beside->handle) != 0) err = errno;
    if (close(beside->handle) != 0 && err == 0) err = errno;
    beside->handle = -1;
    if (err == 0 && rename(beside->temp.c_str(), beside->target.c_str()) != 0) err = errno;
    if (err != 0) {
        rtRollbackBeside(beside);
        errno = err;
        return -1;
    }
    noteHostEntry(beside->temp, false);
    noteHostEntry(beside->target, true);
    beside->temp.clear();
    return 0;
}

void rtRollbackBeside(RtBeside* beside) {
    const int saved = errno;
    if (beside->handle >= 0) close(beside->handle);
    beside->handle = -1;
    if (!beside->temp.empty() && unlink(beside->temp.c_str()) == 0) noteHostEntry(beside->temp, false);
    beside->temp.clear();
    errno = saved;
}

int rtLockDirectory(const char* path) {
    const std::string host = (path && *path) ? resolveHostPath(path) : std::string(".");
    if (host.empty()) return -1;
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void rtUnlockDirectory(int handle) {
    if (handle >= 0) close(handle);
}

long rtDirectoryLockHolder(const char* path) {
    const std::string host = (path && *path) ? resolveHostPath(path) : std::string(".");
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0) return -1;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return -1;
    long holder = -1;
    char line[256];
    while (holder < 0 && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:123456 0 EOF"; a waiter's
        // line has "->" after the number.
        char kind[16], mode[16], access[16];
        long pid;
        unsigned major, minor;
        unsigned long long inode;
        if (std::strstr(line, "->")) continue;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && major == major(st.st_dev) && minor == minor(st.st_dev) &&
            inode == static_cast<unsigned long long>(st.st_ino))
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}
