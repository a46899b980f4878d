// The state file's numbered copies moved up by rename and copy 1 made a
// hard link of the old state file, each in the directory its path was
// resolved to, by descriptor; and what can be told beforehand of whether
// the state file may be replaced there.
#include "Platform.h"
#include "Host_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The immutable and append-only flags of an entry that is a regular file;
// a file system without such flags has neither.
bool fixedByFlags(const HostEntry& entry) {
    const int fd = openEntry(entry, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return false;
    int flags = 0;
    const bool got = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// What killed runs left of the copy at this entry goes before it is made.
void clearLeftovers(const HostEntry& entry) {
    const std::size_t length = entry.host.size() >= entry.name.size() ? entry.host.size() - entry.name.size() : 0;
    removeLeftoversIn(entry.dir, entry.host.substr(0, length), entry.name);
}

// The file at src made the file at dst in one step: linked under a
// temporary name beside dst and renamed over it, so that dst is the old
// file or the new one at every moment, and src stays. 0, or -1 and errno.
int linkOver(const HostEntry& src, const HostEntry& dst) {
    // Two names of one file already (a run killed between two steps left
    // them so): a rename between them would do nothing and leave the
    // temporary.
    struct stat a, b;
    if (lstatEntry(src, &a) == 0 && lstatEntry(dst, &b) == 0 && sameInode(a, b)) return 0;
    const std::string temp = dst.name + ".~" + std::to_string(getpid()) + ".new";
    if (linkat(src.dir, src.name.c_str(), dst.dir, temp.c_str(), 0) != 0) return -1;
    if (renameat(dst.dir, temp.c_str(), dst.dir, dst.name.c_str()) != 0) {
        const int err = errno;
        (void)unlinkat(dst.dir, temp.c_str(), 0);
        errno = err;
        return -1;
    }
    noteHostEntry(dst.host, true);
    return 0;
}

// What linkat says where the file system has no hard links.
bool noLinks(int err) {
    return err == EPERM || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == EXDEV;
}

}  // namespace

int rtCouldReplace(const char* path) {
    return onEntry(path, [](HostEntry& entry) {
        struct statvfs vfs;
        const int got = entry.dir == AT_FDCWD ? statvfs(".", &vfs) : fstatvfs(entry.dir, &vfs);
        if (got == 0 && (vfs.f_flag & ST_RDONLY)) {
            errno = EROFS;
            return -1;
        }
        if (faccessat(entry.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return -1;
        struct stat st;
        if (lstatEntry(entry, &st) != 0) return missing(errno) ? 0 : -1;
        // In a sticky directory only the owners of the file or of the
        // directory may rename over it.
        struct stat dir;
        const uid_t me = geteuid();
        if (me != 0 && fstat(entry.dir, &dir) == 0 && (dir.st_mode & S_ISVTX) && st.st_uid != me &&
            dir.st_uid != me) {
            errno = EPERM;
            return -1;
        }
        if (S_ISREG(st.st_mode) && fixedByFlags(entry)) {
            errno = EPERM;
            return -1;
        }
        return 0;
    });
}

int rtMoveCopy(const char* from, const char* to) {
    HostEntry src, dst;
    if (resolveEntry(from, &src) != 0) return missing(errno) ? RT_MOVE_NOTHING : -1;
    struct stat st;
    if (lstatEntry(src, &st) != 0) return missing(errno) ? RT_MOVE_NOTHING : -1;
    // A link, or a file the user made read-only, stays where it is: copied.
    if (!S_ISREG(st.st_mode) || !(st.st_mode & 0222)) return RT_MOVE_BY_COPY;
    if (resolveEntry(to, &dst) != 0) return -1;
    clearLeftovers(dst);
    struct stat dt;
    if (lstatEntry(dst, &dt) == 0) {
        // A copy never replaces what is read-only, nor what is no file.
        if (S_ISREG(dt.st_mode) && !(dt.st_mode & 0222)) {
            errno = EACCES;
            return -1;
        }
        if (!S_ISREG(dt.st_mode)) return RT_MOVE_BY_COPY;
    } else if (!missing(errno)) {
        return -1;
    }
    if (linkOver(src, dst) == 0) return RT_MOVED;
    return noLinks(errno) ? RT_MOVE_BY_COPY : -1;
}

int rtLinkCopy(const char* from, const char* to) {
    HostEntry src, dst;
    if (resolveEntry(from, &src) != 0 || resolveEntry(to, &dst) != 0) return -1;
    clearLeftovers(dst);
    struct stat st, dt;
    if (lstatEntry(src, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = RT_ENOTREG;
        return -1;
    }
    if (lstatEntry(dst, &dt) == 0 && (!S_ISREG(dt.st_mode) || !(dt.st_mode & 0222))) {
        errno = S_ISREG(dt.st_mode) ? EACCES : RT_ENOTREG;
        return -1;
    }
    return linkOver(src, dst);
}
