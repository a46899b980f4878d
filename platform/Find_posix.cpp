// The directory walk and file sizes.
//
// A directory hands out its entries as the host lists them, "." and ".."
// included, each with its kind and, for a regular file, its size: one status
// call an entry, none for a FIFO, a device or a socket, whose kind the
// listing tells (performance-critical; please benchmark bench/sico_bench.sh).
// On Linux the entries come from getdents64 into the directory's own
// buffer: a directory stream would cost two more calls a directory.
// Nothing is read from a file, so nothing but a directory is ever opened.
//
// A subdirectory is opened relative to its parent's descriptor, without
// following a link, and only while it is the directory that was listed, so
// nothing swapped in during a walk is walked. A symbolic link is sized by
// its OS/2 path, through the translation, which follows it only where it
// stays on its drive; a link to a directory is never entered.
#include "DirStream.h"
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

struct RtDirectory {
    int fd = -1;
    std::string os2Path;  // as the caller spelled it: a link below is sized by its path
#ifdef __linux__
    static constexpr std::size_t BUFFER = 32768;
    std::unique_ptr<char[]> buffer;
    std::size_t at = 0;  // the next entry in it
    std::size_t end = 0;
#else
    DirStream stream;
#endif
    ~RtDirectory() {
#ifdef __linux__
        close(fd);
#endif
    }
};

namespace {

bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Whether the kernel would let this process read the file, decided without
// a system call where the answer is certain: a process that may bypass read
// checks reads every regular file, and for the owner the owner's bits decide,
// ACL or not. Anyone else asks the kernel.
bool mayBypassReadChecks() {
#ifdef __linux__
    static const bool bypass = [] {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) return false;
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        return (data[0].effective & mask) != 0;
    }();
    return bypass;
#else
    return geteuid() == 0;
#endif
}

bool readable(int dirFd, const char* name, const struct stat& st, int flags = 0) {
    static const uid_t euid = geteuid();
    if (mayBypassReadChecks()) return true;
    if (euid == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
    return faccessat(dirFd, name, R_OK, AT_EACCESS | flags) == 0;
}

ULONG size32(const struct stat& st) { return static_cast<ULONG>(static_cast<std::uint64_t>(st.st_size)); }

// The status of the existing regular file at an OS/2 path that this process
// may read, a link followed where it stays on its drive. Once resolved, the
// file is looked at only relative to its directory's descriptor: below a
// drive a link found in its place was swapped in and sends the lookup back.
// keep as resolveEntry's keepDirectory.
APIRET regularFileAt(const char* os2Path, bool keep, struct stat* st) {
    const int r = onEntry(os2Path, keep, [st](HostEntry& entry) {
        if (statEntry(entry, st) != 0) return -1;
        // A closing separator names a directory: a file there is none, as
        // its open would say.
        if (!entry.host.empty() && entry.host.back() == '/' && !S_ISDIR(st->st_mode)) errno = ENOTDIR;
        else if (S_ISDIR(st->st_mode)) errno = EISDIR;
        else if (!S_ISREG(st->st_mode)) errno = RT_ENOTREG;
        else if (!readable(entry.dir, entry.name.c_str(), *st, entry.onDrive ? AT_SYMLINK_NOFOLLOW : 0)) errno = EACCES;
        else return 0;
        return -1;
    });
    return r == 0 ? NO_ERROR : hostError(errno);
}

// What a symbolic link in dir leads to. Only a shortage fails.
APIRET throughLink(const RtDirectory* dir, DirEntry* entry) {
    std::string path;
    try {
        path = dir->os2Path + "\\" + entry->name;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    struct stat st;
    // The walk's directories are not kept: it holds a descriptor a level.
    const APIRET rc = regularFileAt(path.c_str(), false, &st);
    if (rc == ERROR_TOO_MANY_OPEN_FILES || rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    if (rc == NO_ERROR) {
        entry->kind = EntryKind::file;
        entry->size = size32(st);
    } else {
        const bool other = rc == hostError(EISDIR) || rc == hostError(RT_ENOTREG);
        entry->kind = other ? EntryKind::other : EntryKind::unsized;
    }
    return NO_ERROR;
}

// The next entry as the host lists it: its name and the type the listing
// gives. False after the last (errno 0) or on a failure (errno set).
struct RawEntry {
    const char* name;
    unsigned char type;
};
bool nextRaw(RtDirectory* dir, RawEntry* raw) {
#ifdef __linux__
    if (dir->at >= dir->end) {
        errno = 0;
        const ssize_t n = getdents64(dir->fd, dir->buffer.get(), RtDirectory::BUFFER);
        if (n <= 0) return false;
        dir->at = 0;
        dir->end = static_cast<std::size_t>(n);
    }
    const auto* e = reinterpret_cast<const dirent64*>(dir->buffer.get() + dir->at);
    dir->at += e->d_reclen;
#else
    errno = 0;
    const dirent* e = readdir(dir->stream.get());
    if (!e) return false;
#endif
    raw->name = e->d_name;
    raw->type = e->d_type;
    return true;
}

// The directory of an open descriptor, which it takes over.
APIRET listing(int fd, std::string os2Path, RtDirectory** dir) {
    std::unique_ptr<RtDirectory> d(new (std::nothrow) RtDirectory);
    if (!d) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
#ifdef __linux__
    d->fd = fd;
    d->buffer.reset(new (std::nothrow) char[RtDirectory::BUFFER]);
    if (!d->buffer) return ERROR_NOT_ENOUGH_MEMORY;
#else
    d->stream.reset(fdopendir(fd));
    if (!d->stream) {
        const int err = errno;
        close(fd);
        return hostError(err);
    }
    d->fd = dirfd(d->stream.get());
#endif
    d->os2Path = std::move(os2Path);
    *dir = d.release();
    return NO_ERROR;
}

}  // namespace

APIRET rtOpenDirectory(const char* os2Path, RtDirectory** dir) {
    try {
        std::string path = os2Path;
        // What a search of path + "\*.*" lists: "" is the root "\".
        // Listed once: its parent is not kept, so the walk holds no more
        // descriptors than its depth.
        const int fd = openDirectory((path + "\\").c_str(), false);
        if (fd < 0) return hostError(errno);
        return listing(fd, std::move(path), dir);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

APIRET rtOpenSubdirectory(RtDirectory* parent, const DirEntry& entry, RtDirectory** dir) {
    if (entry.kind != EntryKind::directory || isDotOrDotDot(entry.name)) return ERROR_INVALID_PARAMETER;
    std::string path;
    try {
        path = parent->os2Path + "\\" + entry.name;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const int fd = openat(parent->fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return hostError(errno);  // a link swapped in gives ELOOP or ENOTDIR
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (static_cast<std::uint64_t>(st.st_dev) != entry.device || static_cast<std::uint64_t>(st.st_ino) != entry.inode)
        err = ENOENT;  // not the one listed
    if (err != 0) {
        close(fd);
        return hostError(err);
    }
    return listing(fd, std::move(path), dir);
}

APIRET rtReadDirectory(RtDirectory* dir, DirEntry* entry) {
    RawEntry e;
    if (!nextRaw(dir, &e)) return errno ? hostError(errno) : ERROR_NO_MORE_FILES;
    entry->name = e.name;
    entry->size = 0;
    entry->device = 0;
    entry->inode = 0;
    switch (e.type) {
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
        entry->kind = EntryKind::other;
        return NO_ERROR;
    default:
        break;
    }
    if (isDotOrDotDot(e.name)) {
        entry->kind = EntryKind::directory;  // listed, never entered
        return NO_ERROR;
    }
    struct stat st;
    if (fstatat(dir->fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (shortOfResources(errno)) return hostError(errno);
        entry->kind = EntryKind::unsized;  // gone meanwhile, or not to be looked at
        return NO_ERROR;
    }
    if (S_ISDIR(st.st_mode)) {
        entry->kind = EntryKind::directory;
        entry->device = static_cast<std::uint64_t>(st.st_dev);
        entry->inode = static_cast<std::uint64_t>(st.st_ino);
    } else if (S_ISREG(st.st_mode)) {
        const bool sized = readable(dir->fd, e.name, st);
        entry->kind = sized ? EntryKind::file : EntryKind::unsized;
        if (sized) entry->size = size32(st);
    } else if (S_ISLNK(st.st_mode)) {
        return throughLink(dir, entry);
    } else {
        entry->kind = EntryKind::other;
    }
    return NO_ERROR;
}

void rtCloseDirectory(RtDirectory* dir) { delete dir; }

APIRET rtFileSize(const char* os2Path, ULONG* size) {
    struct stat st;
    APIRET rc;
    try {
        rc = regularFileAt(os2Path, true, &st);  // key files: many in few directories
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc == NO_ERROR) *size = size32(st);
    return rc;
}
