// Directory search and file status.
//
// A search hands out one entry per call, "." and ".." included, in the order
// the host lists them. Only a real directory carries FILE_DIRECTORY: a
// symbolic link is a plain entry, so a walk never follows one into a loop.
// Nothing reads from an opened file, so DosOpen only takes the status of a
// readable regular file: a FIFO, a device or a socket is never opened.
//
// A walk asks next for the entry it was just handed. That entry is reached
// through the searched directory's descriptor instead of its path
// (performance- and safety-critical): a file is sized with one status call,
// and a directory is opened only while it is still the one listed, never
// through a link, so nothing swapped in during a walk is walked.
#include "DirStream.h"
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace {

constexpr ULONG FIRST_HANDLE = 0x100;  // clear of HDIR_CREATE and HDIR_SYSTEM

struct Search {
    DirStream dir;
    std::string prefix;  // the directory as the caller spelled it, no separator
    std::string pattern;
    bool all = true;
    ULONG attribute = 0;
    // The entry handed out last, and a directory's identity as listed.
    char name[CCHMAXPATHCOMP] = {};
    std::size_t nameLength = 0;
    bool directory = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct OpenFile {
    bool used = false;
    FILESTATUS3 status;
};

std::mutex tableLock;
std::vector<std::unique_ptr<Search>> searches;
std::vector<OpenFile> files;  // a walk has one open at a time

// The search that last handed out an entry on this thread.
thread_local HDIR lastSearch = HDIR_CREATE;

Search* findSearch(HDIR h) {
    if (h < FIRST_HANDLE || h - FIRST_HANDLE >= searches.size()) return nullptr;
    return searches[h - FIRST_HANDLE].get();
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// OS/2 wildcards, ignoring ASCII case: "*" any run, "?" one character.
bool matches(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && upperAscii(*pattern) == upperAscii(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Fills the record with the next entry that the search's pattern and
// attribute mask let through.
APIRET nextEntry(Search* s, FILEFINDBUF3* buf) {
    for (;;) {
        errno = 0;
        dirent* e = readdir(s->dir.get());
        if (!e) return errno ? hostError(errno) : ERROR_NO_MORE_FILES;
        const std::size_t length = std::strlen(e->d_name);
        if (length >= CCHMAXPATHCOMP) continue;  // cannot be named in the record
        if (!s->all && !matches(s->pattern.c_str(), e->d_name)) continue;

        struct stat st;
        bool directory = false;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            if (fstatat(dirfd(s->dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            directory = S_ISDIR(st.st_mode);
        }
        ULONG attr = directory ? FILE_DIRECTORY : FILE_NORMAL;
        if (e->d_name[0] == '.' && !isDotOrDotDot(e->d_name)) attr |= FILE_HIDDEN;
        // As on OS/2: hidden, system and directory entries only when asked for.
        if (attr & ~s->attribute & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY)) continue;

        std::memset(buf, 0, sizeof *buf);
        buf->attrFile = attr;
        buf->cchName = static_cast<UCHAR>(length);
        std::memcpy(buf->achName, e->d_name, length + 1);
        std::memcpy(s->name, e->d_name, length + 1);
        s->nameLength = length;
        s->directory = directory;
        s->dev = directory ? st.st_dev : 0;
        s->ino = directory ? st.st_ino : 0;
        return NO_ERROR;
    }
}

// The search of this thread when the first n characters of path are its
// directory as the caller spelled it, a separator, and the entry it handed
// out last; otherwise null. "." and "..", and a name that holds a separator,
// are left to the translation, which reads them differently.
Search* lastEntryIs(const char* path, std::size_t n) {
    Search* s = findSearch(lastSearch);
    if (!s || s->nameLength == 0 || isDotOrDotDot(s->name) || std::strpbrk(s->name, "\\/")) return nullptr;
    const std::size_t p = s->prefix.size();
    if (n != p + 1 + s->nameLength || !isSeparator(path[p])) return nullptr;
    if (std::memcmp(path, s->prefix.data(), p) != 0) return nullptr;
    return std::memcmp(path + p + 1, s->name, s->nameLength) == 0 ? s : nullptr;
}

// Opens the directory that the search listed last, if it still is that one.
int openListedDirectory(const Search* s) {
    int fd = openat(dirfd(s->dir.get()), s->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != s->dev || st.st_ino != s->ino)) {
        close(fd);
        errno = ENOENT;  // not what was listed
        fd = -1;
    }
    return fd;
}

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

bool readable(int dirFd, const char* name, const struct stat& st) {
    static const uid_t euid = geteuid();
    if (mayBypassReadChecks()) return true;
    if (euid == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
    return faccessat(dirFd, name, R_OK, AT_EACCESS) == 0;
}

constexpr APIRET BY_PATH = 0xFFFF;  // no code of the host

// The status of an existing regular file that this process may read. A
// link, met where flags do not follow one, gives BY_PATH: it is to be
// looked up by its path.
APIRET regularFileStatus(int dirFd, const char* name, struct stat* st, int flags) {
    if (fstatat(dirFd, name, st, flags) != 0) return hostError(errno);
    if (S_ISLNK(st->st_mode)) return BY_PATH;
    if (S_ISDIR(st->st_mode)) return hostError(EISDIR);
    if (!S_ISREG(st->st_mode)) return hostError(EINVAL);
    if (!readable(dirFd, name, *st)) return hostError(EACCES);
    return NO_ERROR;
}

APIRET startSearch(PCSZ fileSpec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf, ULONG* pcFileNames) {
    auto s = std::make_unique<Search>();
    const char* sep = nullptr;
    for (const char* p = fileSpec; *p; ++p)
        if (isSeparator(*p)) sep = p;
    std::string dir;  // the directory's OS/2 path; the root keeps its separator
    if (sep) {
        s->prefix.assign(fileSpec, static_cast<std::size_t>(sep - fileSpec));
        s->pattern = sep + 1;
        dir.assign(fileSpec, static_cast<std::size_t>(sep - fileSpec + 1));
    } else if (fileSpec[0] && fileSpec[1] == ':') {
        s->prefix.assign(fileSpec, 2);
        s->pattern = fileSpec + 2;
        dir = s->prefix;
    } else {
        s->pattern = fileSpec;
        dir = "\\";
    }
    s->all = s->pattern == "*.*" || s->pattern == "*";
    s->attribute = attribute;

    int fd;
    std::unique_lock<std::mutex> hold(tableLock);
    const Search* parent = sep ? lastEntryIs(fileSpec, s->prefix.size()) : nullptr;
    if (parent && parent->directory) {
        fd = openListedDirectory(parent);
        hold.unlock();
    } else {
        hold.unlock();
        const std::string host = resolveHostPath(dir.c_str());
        fd = host.empty() ? -1 : open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return hostError(errno);
    s->dir.reset(fdopendir(fd));
    if (!s->dir) {
        int err = errno;
        close(fd);
        return hostError(err);
    }

    APIRET rc = nextEntry(s.get(), buf);
    if (rc != NO_ERROR) return rc;

    hold.lock();
    HDIR h = *phdir;
    if (h != HDIR_CREATE && findSearch(h)) {
        searches[h - FIRST_HANDLE] = std::move(s);
    } else {
        std::size_t i = 0;
        while (i < searches.size() && searches[i]) ++i;
        if (i == searches.size()) {
            try {
                searches.emplace_back();
            } catch (const std::bad_alloc&) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        searches[i] = std::move(s);
        h = FIRST_HANDLE + static_cast<HDIR>(i);
    }
    *phdir = h;
    *pcFileNames = 1;
    lastSearch = h;
    return NO_ERROR;
}

}  // namespace

APIRET DosFindFirst(PCSZ fileSpec, HDIR* phdir, ULONG attribute, PVOID findBuf, ULONG findBufLen,
                    ULONG* pcFileNames, ULONG infoLevel) {
    if (!fileSpec || !phdir || !findBuf || !pcFileNames || infoLevel != FIL_STANDARD) return ERROR_INVALID_PARAMETER;
    *pcFileNames = 0;
    if (findBufLen < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    try {
        return startSearch(fileSpec, phdir, attribute, static_cast<FILEFINDBUF3*>(findBuf), pcFileNames);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

APIRET DosFindNext(HDIR hdir, PVOID findBuf, ULONG findBufLen, ULONG* pcFileNames) {
    if (!findBuf || !pcFileNames) return ERROR_INVALID_PARAMETER;
    if (findBufLen < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    std::lock_guard<std::mutex> hold(tableLock);
    Search* s = findSearch(hdir);
    if (!s) return ERROR_INVALID_HANDLE;
    APIRET rc = nextEntry(s, static_cast<FILEFINDBUF3*>(findBuf));
    *pcFileNames = rc == NO_ERROR ? 1 : 0;
    if (rc == NO_ERROR) {
        lastSearch = hdir;
    } else {
        s->nameLength = 0;
    }
    return rc;
}

APIRET DosFindClose(HDIR hdir) {
    std::lock_guard<std::mutex> hold(tableLock);
    Search* s = findSearch(hdir);
    if (!s) return ERROR_INVALID_HANDLE;
    searches[hdir - FIRST_HANDLE].reset();
    if (lastSearch == hdir) lastSearch = HDIR_CREATE;
    return NO_ERROR;
}

APIRET DosOpen(PCSZ fileName, HFILE* phf, ULONG* pulAction, ULONG, ULONG, ULONG fsOpenFlags, ULONG fsOpenMode,
               PVOID) {
    if (!fileName || !phf) return ERROR_INVALID_PARAMETER;
    // Only an existing file, for reading, is provided.
    if (fsOpenFlags != (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW) || (fsOpenMode & 0x7) != OPEN_ACCESS_READONLY)
        return ERROR_INVALID_PARAMETER;

    struct stat st;
    APIRET rc;
    std::unique_lock<std::mutex> hold(tableLock);
    // The entry just listed is sized through its directory. Any other path,
    // and a link, go through the translation, which follows a link only
    // where it stays on its drive.
    const Search* s = lastEntryIs(fileName, std::strlen(fileName));
    rc = s ? regularFileStatus(dirfd(s->dir.get()), s->name, &st, AT_SYMLINK_NOFOLLOW) : BY_PATH;
    if (rc == BY_PATH) {
        hold.unlock();
        const std::string host = resolveHostPath(fileName);
        rc = host.empty() ? hostError(errno) : regularFileStatus(AT_FDCWD, host.c_str(), &st, 0);
        hold.lock();
    }
    if (rc != NO_ERROR) return rc;

    std::size_t i = 0;
    while (i < files.size() && files[i].used) ++i;
    if (i == files.size()) {
        try {
            files.emplace_back();
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    OpenFile& f = files[i];
    f.used = true;
    std::memset(&f.status, 0, sizeof f.status);
    f.status.cbFile = static_cast<ULONG>(static_cast<std::uint64_t>(st.st_size));  // modulo 2^32
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    f.status.cbFileAlloc = static_cast<ULONG>(allocated);
    f.status.attrFile = (st.st_mode & 0222) ? FILE_NORMAL : FILE_READONLY;
    *phf = FIRST_HANDLE + static_cast<HFILE>(i);
    if (pulAction) *pulAction = 1;  // the file existed
    return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE hf, ULONG infoLevel, PVOID info, ULONG cbInfo) {
    if (infoLevel != FIL_STANDARD || !info) return ERROR_INVALID_PARAMETER;
    if (cbInfo < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    std::lock_guard<std::mutex> hold(tableLock);
    if (hf < FIRST_HANDLE || hf - FIRST_HANDLE >= files.size() || !files[hf - FIRST_HANDLE].used)
        return ERROR_INVALID_HANDLE;
    std::memcpy(info, &files[hf - FIRST_HANDLE].status, sizeof(FILESTATUS3));
    return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
    std::lock_guard<std::mutex> hold(tableLock);
    if (hf < FIRST_HANDLE || hf - FIRST_HANDLE >= files.size() || !files[hf - FIRST_HANDLE].used)
        return ERROR_INVALID_HANDLE;
    files[hf - FIRST_HANDLE].used = false;
    return NO_ERROR;
}
