// Low-level files, the read-only attribute and copy.
#include "Platform.h"
#include "Host_posix.h"
#include "PlatformTesting.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Read-write is tested before write-only, and neither bit means read-only. RT_O_DENYWRITE has no
// counterpart here: rtOpen turns it into a lock.
int hostFlags(int oflag) {
    int f = 0;
    if (oflag & RT_O_RDWR) f |= O_RDWR;
    else if (oflag & RT_O_WRONLY) f |= O_WRONLY;
    else f |= O_RDONLY;
    if (oflag & RT_O_CREAT) f |= O_CREAT;
    if (oflag & RT_O_EXCL) f |= O_EXCL;
    return f;
}

// Only the owner's bits can be set: read and write together give 0600.
mode_t hostMode(int pmode) {
    mode_t m = 0;
    if (pmode & RT_S_IREAD) m |= S_IRUSR;
    if (pmode & RT_S_IWRITE) m |= S_IWUSR;
    return m;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno is set and a part may already be written.
bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Keeps other writers out: an exclusive lock, taken without waiting. The
// descriptor is closed when it cannot be had.
int denyWrite(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int rtOpen(const char* path, int oflag, int pmode) {
    return onEntry(path, [&](HostEntry& entry) {
        const int fd = openEntry(entry, hostFlags(oflag), hostMode(pmode));
        if (fd < 0) return -1;
        if (oflag & RT_O_CREAT) noteHostEntry(entry.host, true);
        if ((oflag & RT_O_CREAT) && (oflag & RT_O_EXCL) && fchmod(fd, hostMode(pmode)) != 0 &&
            !modeCallUnsupported(errno)) {
            const int err = errno;
            close(fd);
            if (unlinkat(entry.dir, entry.name.c_str(), 0) == 0) noteHostEntry(entry.host, false);
            errno = err;
            return -1;
        }
        if ((oflag & RT_O_DENYWRITE) && denyWrite(fd) != 0) return -1;
        return fd;
    });
}

std::int64_t rtSeek(int handle, std::int64_t offset, int origin) {
    if (origin != RT_SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    return lseek(handle, static_cast<off_t>(offset), SEEK_SET);
}

std::int64_t rtFileLength(int handle) {
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    return st.st_size;
}

int rtSetFileLength(int handle, std::int64_t length) { return ftruncate(handle, static_cast<off_t>(length)); }

long rtRead(int handle, void* buffer, unsigned count) {
    // Only an interrupted read is repeated. The result may be less than count, and is 0 at the end
    // of the file.
    for (;;) {
        ssize_t r = read(handle, buffer, count);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

// Gives the full count or -1, never a short count.
long rtWrite(int handle, const void* buffer, unsigned count) {
    if (!writeAll(handle, static_cast<const char*>(buffer), count)) return -1;
    return static_cast<long>(count);
}

int rtFlush(int handle) { return fsync(handle); }

int rtClose(int handle) { return close(handle); }

namespace {

// Gives the file that look (an O_PATH descriptor) holds the mode m. No
// open of it is needed, so a file its owner may not read (mode 0200) is
// changed too, and nothing that stands at its name now is: where the kernel
// has no fchmodat2 for a descriptor, look's own name in /proc, as glibc's
// fchmodat does.
int setModeOf(int look, mode_t m) {
#ifdef __linux__
    constexpr long FCHMODAT2 = 452;  // the same number on every architecture
    if (syscall(FCHMODAT2, look, "", m, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS && errno != EPERM) return -1;  // EPERM: also a filter that forbids the call
#endif
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", look);
    return fchmodat(AT_FDCWD, name, m, 0);
}

// The entry itself, held without opening it (no driver acts), when it is a
// regular file; RT_ENOTREG for anything else, a directory too.
int holdRegular(const HostEntry& entry, struct stat* st) {
    const int look = openat(entry.dir, entry.name.c_str(), O_PATH | O_CLOEXEC | entry.noFollow());
    if (look < 0) return -1;
    int err = 0;
    if (fstat(look, st) != 0) err = errno;
    else if (S_ISLNK(st->st_mode)) err = SWAPPED;
    else if (!S_ISREG(st->st_mode)) err = RT_ENOTREG;
    if (err == 0) return look;
    close(look);
    errno = err;
    return -1;
}

mode_t writable(const struct stat& st) { return (st.st_mode & 07777) | S_IWUSR; }
mode_t readOnly(mode_t mode) { return mode & 07777 & ~static_cast<mode_t>(0222); }

}  // namespace

int rtOpenWritable(const char* path, int oflag) {
    return onEntry(path, [&](HostEntry& entry) {
        struct stat st;
        const int look = holdRegular(entry, &st);
        if (look < 0) return -1;
        // Where the mode cannot be changed (not the owner, no permission
        // bits) the open tells whether the file can be written anyway.
        setModeOf(look, writable(st));
        const int flags = hostFlags(oflag) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | entry.noFollow();
        int fd = openat(entry.dir, entry.name.c_str(), flags);
        struct stat now;
        int err = fd < 0 ? errno : fstat(fd, &now) != 0 ? errno : !sameInode(now, st) ? SWAPPED : 0;
        if (err == 0) {
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // F_SETFL takes only the status flags of these
            if ((oflag & RT_O_DENYWRITE) && denyWrite(fd) != 0) {
                err = errno;
                fd = -1;
            }
        } else if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        // A file that was not opened is read-only again at once.
        if (fd < 0) setModeOf(look, readOnly(st.st_mode));
        close(look);
        errno = err;
        return fd;
    });
}

int rtCloseReadOnly(int handle) {
    struct stat st;
    const int saved = errno;
    if (fstat(handle, &st) == 0) (void)fchmod(handle, readOnly(st.st_mode));
    errno = saved;
    return close(handle);
}

int rtIsReadOnly(const char* path) {
    return onEntry(path, [](HostEntry& entry) {
        struct stat st;
        if (statEntry(entry, &st) != 0) return -1;
        return (st.st_mode & 0222) ? 0 : 1;
    });
}

int rtCouldWrite(const char* path, int how) {
    return onEntry(path, [&](HostEntry& entry) {
        if (how == RT_COULD_CREATE_BESIDE) return faccessat(entry.dir, ".", W_OK | X_OK, AT_EACCESS);
        struct stat st;
        if (statEntry(entry, &st) != 0) return -1;
        const int wanted = how == RT_COULD_UPDATE ? (R_OK | W_OK) : W_OK;
        if (faccessat(entry.dir, entry.name.c_str(), wanted, AT_EACCESS) == 0) return 0;
        const int err = errno;
        // Only the owner's bits count for the owner, and rtOpenWritable adds its
        // write bit; the mount and the immutable flag answered above.
        if (how == RT_COULD_UPDATE && err == EACCES && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & S_IRUSR))
            return 0;
        errno = err;
        return -1;
    });
}

// A FAT volume through FUSE gives each spelling of one file its own inode:
// the resolved paths, case ignored, decide as well. Each path is resolved
// once, its status the lookup's.
int rtSameFile(const char* a, const char* b) {
    HostEntry ea, eb;
    if (resolveEntry(a, &ea) != 0 || resolveEntry(b, &eb) != 0) {
        // Where no directory holds them, the text of the paths alone.
        const std::string ha = resolveHostPath(a);
        const std::string hb = resolveHostPath(b);
        return !ha.empty() && !hb.empty() && sameIgnoringCase(ha, hb) ? 1 : 0;
    }
    if (sameIgnoringCase(ea.host, eb.host)) return 1;
    struct stat sa, sb;
    if (statEntry(ea, &sa) != 0 || statEntry(eb, &sb) != 0) return 0;
    return sameInode(sa, sb);
}

int rtRename(const char* from, const char* to) {
    HostEntry src, dst;
    if (resolveEntry(from, &src) != 0 || resolveEntry(to, &dst) != 0) return -1;
    if (renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()) != 0) return -1;
    noteHostEntry(src.host, false);
    noteHostEntry(dst.host, true);
    return 0;
}

int rtRemove(const char* path) {
    HostEntry entry;
    if (resolveEntry(path, &entry) != 0 || unlinkat(entry.dir, entry.name.c_str(), 0) != 0) return -1;
    noteHostEntry(entry.host, false);
    return 0;
}

APIRET DosCopy(PCSZ source, PCSZ target, ULONG option) {
    // Only a regular file is copied; a FIFO or a device would block or
    // never end.
    int in = openRegularFile(source, O_RDONLY, 0);
    if (in < 0) return hostError(errno == RT_ENOTREG ? EINVAL : errno);
    struct stat st;
    if (fstat(in, &st) != 0) {
        int err = errno;
        close(in);
        return hostError(err);
    }
    // The target is resolved once: its status and the new file beside it
    // are taken in the same directory.
    RtBeside out;
    const int held = onEntry(target, [&](HostEntry& entry) {
        struct stat dt;
        if (statEntry(entry, &dt) == 0) {
            errno = !(option & DCPY_EXISTING) ? EEXIST : !(dt.st_mode & 0222) ? EACCES : 0;
            if (errno != 0) return -1;
        } else if (errno == SWAPPED) {
            return -1;
        }
        return holdBesideEntry(entry, &out);
    });
    if (held != 0) {
        int err = errno;
        close(in);
        return hostError(err);
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        if (!writeAll(out.handle, buf, static_cast<std::size_t>(r))) {
            err = errno;
            break;
        }
    }
    close(in);
    // The copy takes the source's permission bits, where the file system
    // has any.
    if (!err && fchmod(out.handle, st.st_mode & 07777) != 0 && !modeCallUnsupported(errno)) err = errno;
    if (err) {
        rtRollbackBeside(&out);
        return hostError(err);
    }
    if (rtCommitBeside(&out) != 0) return hostError(errno);
    return NO_ERROR;
}
