// Directory search and file status.
//
// A search hands out one entry per call, "." and ".." included, in the order
// the host lists them. Only a real directory carries FILE_DIRECTORY: a
// symbolic link is a plain entry, so a walk never follows one into a loop.
//
// Opening a file here only takes its status: nothing reads from the handle,
// so DosOpen, DosQueryFileInfo and DosClose need no host descriptor. Nothing
// but a regular file is ever looked at beyond its status, so a FIFO, a device
// or a socket is never opened. When the path is the entry that a search of
// this thread handed out last, the status is taken relative to the searched
// directory: one system call per file, and no path translation.
#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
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
    DIR* dir = nullptr;
    std::string prefix;  // the directory as the caller spelled it, no separator
    std::string pattern;
    bool all = true;
    ULONG attribute = 0;
    // The entry handed out last.
    char name[CCHMAXPATHCOMP] = {};
    std::size_t nameLength = 0;
    bool statKnown = false;  // st holds that entry's status (it is no link)
    struct stat st;
};

struct OpenFile {
    bool used = false;
    FILESTATUS3 status;
};

std::mutex tableLock;
std::vector<std::unique_ptr<Search>> searches;
std::vector<OpenFile> files;
std::vector<ULONG> freeFiles;

// The search that last handed out an entry on this thread.
thread_local HDIR lastSearch = HDIR_CREATE;

Search* findSearch(HDIR h) {
    if (h < FIRST_HANDLE || h - FIRST_HANDLE >= searches.size()) return nullptr;
    return searches[h - FIRST_HANDLE].get();
}

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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

bool isDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

int openDirectory(const char* host) { return open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Fills the record with the next entry that the search's pattern and
// attribute mask let through.
APIRET nextEntry(Search* s, FILEFINDBUF3* buf) {
    const int fd = dirfd(s->dir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(s->dir);
        if (!e) return errno ? hostError(errno) : ERROR_NO_MORE_FILES;
        const std::size_t length = std::strlen(e->d_name);
        if (length >= CCHMAXPATHCOMP) continue;  // cannot be named in the record
        if (!s->all && !matches(s->pattern.c_str(), e->d_name)) continue;

        bool directory = e->d_type == DT_DIR;
        bool statKnown = false;
        struct stat st;
        if (e->d_type == DT_UNKNOWN) {
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            directory = S_ISDIR(st.st_mode);
            statKnown = !S_ISLNK(st.st_mode);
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
        s->statKnown = statKnown;
        if (statKnown) s->st = st;
        return NO_ERROR;
    }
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

// The status of an existing regular file that this process may read.
APIRET regularFileStatus(int dirFd, const char* name, const struct stat* known, struct stat* st) {
    if (known) {
        *st = *known;
    } else if (fstatat(dirFd, name, st, 0) != 0) {
        return hostError(errno);
    }
    if (S_ISDIR(st->st_mode)) return hostError(EISDIR);
    if (!S_ISREG(st->st_mode)) return hostError(EINVAL);
    if (!readable(dirFd, name, *st)) return hostError(EACCES);
    return NO_ERROR;
}

// The entry that a search of this thread handed out last, when path names it.
Search* lastEntryNamed(const char* path) {
    Search* s = findSearch(lastSearch);
    if (!s || s->nameLength == 0) return nullptr;
    const std::size_t n = s->prefix.size();
    if (std::strncmp(path, s->prefix.data(), n) != 0) return nullptr;
    if (path[n] != '\\' && path[n] != '/') return nullptr;
    return std::strcmp(path + n + 1, s->name) == 0 ? s : nullptr;
}

}  // namespace

APIRET DosFindFirst(PCSZ fileSpec, HDIR* phdir, ULONG attribute, PVOID findBuf, ULONG findBufLen,
                    ULONG* pcFileNames, ULONG infoLevel) {
    if (!fileSpec || !phdir || !findBuf || !pcFileNames || infoLevel != FIL_STANDARD) return ERROR_INVALID_PARAMETER;
    *pcFileNames = 0;
    if (findBufLen < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;

    auto s = std::make_unique<Search>();
    const char* sep = nullptr;
    for (const char* p = fileSpec; *p; ++p)
        if (*p == '\\' || *p == '/') sep = p;
    std::string host;
    if (sep) {
        s->prefix.assign(fileSpec, static_cast<std::size_t>(sep - fileSpec));
        s->pattern = sep + 1;
        // The root keeps its separator: "\*.*" searches "\", "C:\*.*" "C:\".
        host = hostPath(std::string(fileSpec, static_cast<std::size_t>(sep - fileSpec + 1)).c_str());
    } else if (fileSpec[0] && fileSpec[1] == ':') {
        s->prefix.assign(fileSpec, 2);
        s->pattern = fileSpec + 2;
        host = hostPath(s->prefix.c_str());
    } else {
        s->pattern = fileSpec;
        host = ".";
    }
    s->all = s->pattern == "*.*" || s->pattern == "*";
    s->attribute = attribute;

    int fd = openDirectory(host.c_str());
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && sep) {
        int saved = errno;
        std::string resolved = resolveHostPath(std::string(fileSpec, static_cast<std::size_t>(sep - fileSpec + 1)).c_str());
        fd = resolved != host ? openDirectory(resolved.c_str()) : -1;
        if (fd < 0 && resolved == host) errno = saved;
    }
    if (fd < 0) return hostError(errno);
    s->dir = fdopendir(fd);
    if (!s->dir) {
        int err = errno;
        close(fd);
        return hostError(err);
    }

    APIRET rc = nextEntry(s.get(), static_cast<FILEFINDBUF3*>(findBuf));
    if (rc != NO_ERROR) {
        closedir(s->dir);
        return rc;
    }
    *pcFileNames = 1;

    std::lock_guard<std::mutex> hold(tableLock);
    HDIR h = *phdir;
    if (h != HDIR_CREATE && findSearch(h)) {
        closedir(searches[h - FIRST_HANDLE]->dir);
        searches[h - FIRST_HANDLE] = std::move(s);
    } else {
        std::size_t i = 0;
        while (i < searches.size() && searches[i]) ++i;
        if (i == searches.size()) searches.emplace_back();
        searches[i] = std::move(s);
        h = FIRST_HANDLE + static_cast<HDIR>(i);
    }
    *phdir = h;
    lastSearch = h;
    return NO_ERROR;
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
    closedir(s->dir);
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
    if (Search* s = lastEntryNamed(fileName)) {
        rc = regularFileStatus(dirfd(s->dir), s->name, s->statKnown ? &s->st : nullptr, &st);
    } else {
        hold.unlock();
        if (!fileName[0]) return hostError(ENOENT);
        std::string host = hostPath(fileName);
        rc = regularFileStatus(AT_FDCWD, host.c_str(), nullptr, &st);
        if (rc == hostError(ENOENT) || rc == hostError(ENOTDIR)) {
            std::string resolved = resolveHostPath(fileName);
            if (resolved != host) rc = regularFileStatus(AT_FDCWD, resolved.c_str(), nullptr, &st);
        }
        hold.lock();
    }
    if (rc != NO_ERROR) return rc;

    ULONG i;
    if (!freeFiles.empty()) {
        i = freeFiles.back();
        freeFiles.pop_back();
    } else {
        i = static_cast<ULONG>(files.size());
        files.emplace_back();
    }
    OpenFile& f = files[i];
    f.used = true;
    std::memset(&f.status, 0, sizeof f.status);
    f.status.cbFile = static_cast<ULONG>(static_cast<std::uint64_t>(st.st_size));  // modulo 2^32
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    f.status.cbFileAlloc = static_cast<ULONG>(allocated);
    f.status.attrFile = (st.st_mode & 0222) ? FILE_NORMAL : FILE_READONLY;
    *phf = FIRST_HANDLE + i;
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
    freeFiles.push_back(hf - FIRST_HANDLE);
    return NO_ERROR;
}
