// Low-level files, the read-only attribute and copy.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"
#include "PlatformTesting.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs op on the host path of an OS/2 path; -1 with errno set when there is none.
template <typename Op>
int onHostPath(const char* os2Path, Op op) {
    // An empty result means the translation failed with errno set, so op never runs and the caller
    // sees the same -1 as from a failed system call.
    const std::string host = resolveHostPath(os2Path);
    return host.empty() ? -1 : op(host.c_str());
}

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

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    return true;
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

}  // namespace

int rtOpen(const char* path, int oflag, int pmode) {
    std::string host;
    int fd = openRegularFile(path, hostFlags(oflag), hostMode(pmode), &host);
    if (fd < 0) return -1;
    // Keeps the cached directory names current, so that a later lookup in another case finds the
    // file. A name already listed is not added twice.
    if (oflag & RT_O_CREAT) noteHostEntry(host, true);
    // The umask may have cut the mode given to open, so it is set again, but only with RT_O_EXCL,
    // where the file is surely new. If that fails the new file is removed, with errno saved
    // because the cleanup may change it.
    if ((oflag & RT_O_CREAT) && (oflag & RT_O_EXCL) && fchmod(fd, hostMode(pmode)) != 0 && !modeCallUnsupported(errno)) {
        int err = errno;
        close(fd);
        rtRemove(path);
        errno = err;
        return -1;
    }
    // The lock is advisory and is not waited for: a holder elsewhere makes the open fail at once
    // with EBUSY. It lasts until the open file is closed.
    if (oflag & RT_O_DENYWRITE) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = (errno == EWOULDBLOCK) ? EBUSY : errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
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

int rtChmod(const char* path, int pmode) {
    return onHostPath(path, [&](const char* p) {
        struct stat st;
        if (stat(p, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) {
            errno = RT_ENOTREG;
            return -1;
        }
        mode_t m = st.st_mode & 07777;
        // Making a file writable adds the owner's bit alone, while read-only clears all three
        // write bits: 0664 becomes 0444, and then 0644 when made writable again. RT_S_IREAD plays
        // no part.
        m = (pmode & RT_S_IWRITE) ? (m | S_IWUSR) : (m & ~static_cast<mode_t>(0222));
        return chmod(p, m);
    });
}

int rtIsReadOnly(const char* path) {
    return onHostPath(path, [&](const char* p) {
        struct stat st;
        if (stat(p, &st) != 0) return -1;
        // Tells the attribute, not what this process may do: a write bit for anyone makes the file
        // not read-only. -1 means that it could not be asked.
        return (st.st_mode & 0222) ? 0 : 1;
    });
}

int rtCouldWrite(const char* path, int how) {
    return onHostPath(path, [&](const char* p) {
        if (how == RT_COULD_CREATE_BESIDE) {
            const std::string host(p);
            const std::size_t slash = host.rfind('/');
            // A new name needs write and search permission on the directory, not on the file.
            // "C:/A/B" asks about "C:/A", and a bare "B" about ".".
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
            return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS);
        }
        const int wanted = how == RT_COULD_UPDATE ? (R_OK | W_OK) : W_OK;
        if (faccessat(AT_FDCWD, p, wanted, AT_EACCESS) == 0) return 0;
        const int err = errno;
        // Only the owner's bits count for the owner, and rtChmod adds its
        // write bit; the mount and the immutable flag answered above.
        struct stat st;
        // A file of mode 0444 owned by this process thus counts as updatable. A read-only mount
        // answers EROFS instead of EACCES and stays a failure.
        if (how == RT_COULD_UPDATE && err == EACCES && stat(p, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && (st.st_mode & S_IRUSR))
            return 0;
        errno = err;
        return -1;
    });
}

int rtCopyOwnerAndMode(const char* path, int handle) {
    return onHostPath(path, [&](const char* p) {
        struct stat st;
        if (stat(p, &st) != 0) return -1;
        // Owner first: changing it may clear the set-id bits. A process
        // that may not give the file away may still give it the group.
        if (fchown(handle, st.st_uid, st.st_gid) != 0) (void)fchown(handle, static_cast<uid_t>(-1), st.st_gid);
        // A failed change of owner is let pass, but a failed change of mode counts, unless the
        // file system has no permission bits.
        if (fchmod(handle, st.st_mode & 07777) != 0 && !modeCallUnsupported(errno)) return -1;
        return 0;
    });
}

// A FAT volume through FUSE gives each spelling of one file its own inode:
// the resolved paths, case ignored, decide as well.
int rtSameFile(const char* a, const char* b) {
    const std::string ha = resolveHostPath(a);
    const std::string hb = resolveHostPath(b);
    // Equal paths settle it without a status call, so two spellings of a file that does not exist
    // yet are the same too.
    if (!ha.empty() && !hb.empty() && sameIgnoringAsciiCase(ha, hb)) return 1;
    struct stat sa, sb;
    if (ha.empty() || hb.empty() || stat(ha.c_str(), &sa) != 0 || stat(hb.c_str(), &sb) != 0) return 0;
    // Inode numbers are unique only within one device, so both must agree. Two hard links to one
    // file count as the same.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int rtRename(const char* from, const char* to) {
    const std::string src = resolveHostPath(from);
    // When the source fails to resolve, the target is not tried, so errno still tells of the first
    // failure.
    const std::string dst = src.empty() ? src : resolveHostPath(to);
    if (dst.empty() || rename(src.c_str(), dst.c_str()) != 0) return -1;
    // The name cache changes only after the rename succeeded. Removing before adding keeps the
    // name listed when both paths are the same.
    noteHostEntry(src, false);
    noteHostEntry(dst, true);
    return 0;
}

int rtRemove(const char* path) {
    return onHostPath(path, [&](const char* p) {
        if (unlink(p) != 0) return -1;
        noteHostEntry(p, false);
        return 0;
    });
}

// The data goes to the handle of an RtBeside, which is committed only once all bytes and the mode
// are written, and rolled back on an error before that. Each failure path saves errno before its
// cleanup, which could overwrite it.
APIRET DosCopy(PCSZ source, PCSZ target, ULONG option) {
    // Only a regular file is copied; a FIFO or a device would block or
    // never end.
    int in = openRegularFile(source, O_RDONLY, 0);
    // RT_ENOTREG is this layer's own code, so the caller gets EINVAL in its place.
    if (in < 0) return hostError(errno == RT_ENOTREG ? EINVAL : errno);
    struct stat st;
    if (fstat(in, &st) != 0) {
        int err = errno;
        close(in);
        return hostError(err);
    }
    const std::string dst = resolveHostPath(target);
    if (dst.empty()) {
        int err = errno;
        close(in);
        return hostError(err);
    }
    struct stat dt;
    if (stat(dst.c_str(), &dt) == 0) {
        if (!(option & DCPY_EXISTING)) {
            close(in);
            return hostError(EEXIST);
        }
        // DCPY_EXISTING does not override the read-only attribute: a target without any write bit
        // is refused, even where the process could replace it.
        if (!(dt.st_mode & 0222)) {
            close(in);
            return hostError(EACCES);
        }
    }
    RtBeside out;
    // dst is already a host path, hence the variant that does not translate again.
    if (rtHoldBesideHost(dst, &out) != 0) {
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
