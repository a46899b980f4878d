// OS/2 paths to host paths, in one place.
//
// The text alone decides where a path leads: a drive is the directory "X:"
// in the working directory, any other path lies inside the working
// directory, and ".." never climbs above either. Then, as Wine does, each
// component that does not exist as spelled is looked up ignoring ASCII
// case; a directory's names are read once per run for that.
//
// What that lookup finds is only a spelling. resolveEntry then opens the
// directory that holds the file beneath the drive's directory without
// following any link (openat2, or component by component), and every call
// after it acts on that descriptor, so that nothing swapped in since the
// lookup is followed; a swap it meets sends it back to the lookup.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"
#include "DirStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDrive(const char* p) { return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':'; }

bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Names ordered by their upper-case form, then byte-wise: of the names that
// equal one another ignoring case, the smallest comes first.
int compareFolded(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(upperAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(upperAscii(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool listedBefore(const std::string& a, const std::string& b) {
    const int c = compareFolded(a, b);
    return c != 0 ? c < 0 : a < b;
}

// The names of each directory read so far, sorted as above, by the
// directory's path from the root (a run never changes its working
// directory, but a test does). Shared by every thread.
std::mutex namesLock;
std::unordered_map<std::string, std::vector<std::string>> namesOf;

// dir is a host path ending in "/", or "" for the working directory.
// Returns "" where the working directory cannot be named: nothing is kept.
std::string keyOf(const std::string& dir) {
    const std::string cwd = currentDirectory();
    return cwd.empty() ? cwd : cwd + "/" + dir;
}

// 0, or the errno of a shortage; a directory that cannot be read has no names.
int readNames(const std::string& dir, std::vector<std::string>* names) {
    const int fd = openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DirStream d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
        const int err = errno;
        if (fd >= 0) close(fd);
        return shortOfResources(err) ? err : 0;
    }
    try {
        while (dirent* e = readdir(d.get()))
            if (!isDotOrDotDot(e->d_name)) names->push_back(e->d_name);
        std::sort(names->begin(), names->end(), listedBefore);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

// The smallest name in dir that equals name ignoring case, or "" (errno
// set when that is for a shortage).
std::string matchIgnoringCase(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> hold(namesLock);
    const std::string key = keyOf(dir);
    auto it = key.empty() ? namesOf.end() : namesOf.find(key);
    std::vector<std::string> scanned;
    if (it == namesOf.end()) {
        if (int err = readNames(dir, &scanned)) {
            errno = err;
            return std::string();
        }
        if (!key.empty()) it = namesOf.emplace(key, std::move(scanned)).first;
    }
    const std::vector<std::string>& names = it != namesOf.end() ? it->second : scanned;
    auto at = std::lower_bound(names.begin(), names.end(), name,
                               [](const std::string& a, const std::string& b) { return compareFolded(a, b) < 0; });
    errno = 0;
    return at != names.end() && compareFolded(*at, name) == 0 ? *at : std::string();
}

}  // namespace

bool namesADrive(const std::string& host) {
    return host.size() >= 2 && isDrive(host.c_str()) && (host.size() == 2 || host[2] == '/');
}

APIRET hostError(int err) {
    if (err == 0) return NO_ERROR;
    if (err == EMFILE || err == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
    if (err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return HOST_ERROR_BASE + static_cast<APIRET>(err);
}

std::string errorText(APIRET rc) {
    if (rc == HOST_ERROR_BASE + RT_ENOTREG) return "not a regular file";
    if (rc == HOST_ERROR_BASE + RT_EOFFDRIVE) return "a symbolic link leads off its drive";
    if (rc >= HOST_ERROR_BASE) return std::strerror(static_cast<int>(rc - HOST_ERROR_BASE));
    switch (rc) {
    case NO_ERROR: return "no error";
    case ERROR_TOO_MANY_OPEN_FILES: return std::strerror(EMFILE);
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY: return std::strerror(ENOMEM);
    case ERROR_NO_MORE_FILES: return "no more files";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_BUFFER_OVERFLOW: return "buffer too small";
    default: return "error " + std::to_string(rc);
    }
}

std::string hostPath(const char* os2Path) {
    std::string out;
    if (!os2Path || !*os2Path) return out;
    const char* p = os2Path;
    if (isDrive(p)) {
        out = {upperAscii(p[0]), ':', '/'};
        p += 2;
    }
    const std::size_t root = out.size();
    while (*p) {
        const char* name = p;
        while (*p && !isSeparator(*p)) ++p;
        const std::size_t n = static_cast<std::size_t>(p - name);
        if (n == 2 && name[0] == '.' && name[1] == '.') {
            const std::size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos || cut < root ? root : cut);
        } else if (n > 0 && !(n == 1 && name[0] == '.')) {
            if (out.size() > root) out += '/';
            out.append(name, n);
        }
        if (*p) ++p;
    }
    if (out.size() > root && isSeparator(p[-1])) out += '/';
    if (out.empty()) out = ".";
    return out;
}

namespace {

// The rest of a path, component by component; a link's text is put in
// front of what remains.
struct Pending {
    std::vector<std::string> names;  // the next one last
    void push(const std::string& path) {
        std::vector<std::string> parts;
        std::size_t pos = 0;
        while (pos <= path.size()) {
            std::size_t slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
            pos = slash + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    }
};

std::string joined(const std::string& drive, const std::vector<std::string>& names) {
    std::string out = drive + "/";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + names[i];
    return out;
}

constexpr int MAX_LINKS = 40;  // as the kernel allows

// The lookup looks at each component by its text; what it finds is opened
// by resolveEntry without following a link, so nothing it saw is trusted.
int lstatText(const std::string& path, struct stat* st) {
    return fstatat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

// Resolves the host path of a drive ("X:/...") beneath the drive's
// directory: every link below the drive is followed by its text, and one
// that leads off the drive (an absolute target elsewhere, or ".." above the
// drive's root) fails with RT_EOFFDRIVE, *offLink naming it and *target its
// text. The drive's own link is followed. A component that does not exist
// as spelled is looked up ignoring case; once one matches nothing, the rest
// is kept as given (a new file's name). The result names no link below the
// drive. "" with errno set on failure.
std::string resolveOnDrive(const std::string& exact, std::string* offLink, std::string* target) {
    const std::size_t slash = std::min(exact.find('/'), exact.size());
    std::string drive = exact.substr(0, slash);
    struct stat st;
    if (lstatText(drive, &st) != 0) {
        if (errno != ENOENT) return exact;
        const std::string found = matchIgnoringCase(std::string(), drive);
        if (found.empty()) return errno != 0 ? std::string() : exact;
        drive = found;
    }
    const std::string given = slash < exact.size() ? exact.substr(slash + 1) : std::string();
    // Where the drive leads, for links with an absolute target; asked only
    // when one is met.
    std::string root;

    Pending rest;
    rest.push(given);
    std::vector<std::string> done;
    int links = 0;
    const auto offDrive = [&](const std::string& at, const std::string& text) {
        if (offLink) *offLink = at;
        if (target) *target = text;
        errno = RT_EOFFDRIVE;
        return std::string();
    };
    while (!rest.names.empty()) {
        std::string name = rest.names.back();
        rest.names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        std::string here = joined(drive, done);
        std::string path = here + (done.empty() ? "" : "/") + name;
        if (lstatText(path, &st) != 0) {
            if (errno != ENOENT) {
                // Not reached (a file on the way, no permission): the
                // operation itself fails on it.
                done.push_back(name);
                break;
            }
            const std::string found = matchIgnoringCase(done.empty() ? drive + "/" : here + "/", name);
            if (found.empty()) {
                if (errno != 0) return std::string();  // a shortage
                done.push_back(name);
                break;
            }
            name = found;
            path = here + (done.empty() ? "" : "/") + name;
            if (lstatText(path, &st) != 0) {
                done.push_back(name);
                break;
            }
        }
        if (!S_ISLNK(st.st_mode)) {
            done.push_back(name);
            continue;
        }
        if (++links > MAX_LINKS) {
            errno = ELOOP;
            return std::string();
        }
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = readlinkat(AT_FDCWD, path.c_str(), text.data(), PATH_MAX);
        if (n < 0) return std::string();
        const std::string to(text.data(), static_cast<std::size_t>(n));
        if (to.empty()) {
            errno = ENOENT;
            return std::string();
        }
        if (to[0] == '/') {
            if (root.empty()) {
                char* real = realpath(drive.c_str(), nullptr);
                if (!real) return std::string();
                root = real;
                std::free(real);
            }
            if (to.compare(0, root.size(), root) != 0 || (to.size() > root.size() && to[root.size()] != '/'))
                return offDrive(path, to);
            done.clear();
            rest.push(to.substr(root.size()));
        } else {
            // ".." above the drive's root in a link's text leaves the drive.
            Pending check;
            check.push(to);
            std::size_t depth = done.size();
            for (auto it = check.names.rbegin(); it != check.names.rend(); ++it) {
                if (*it == "..") {
                    if (depth == 0) return offDrive(path, to);
                    --depth;
                } else if (*it != ".") {
                    ++depth;
                }
            }
            rest.push(to);
        }
    }
    // What is kept as given is joined as the text leads.
    while (!rest.names.empty()) {
        const std::string name = rest.names.back();
        rest.names.pop_back();
        if (name == "..") {
            if (!done.empty()) done.pop_back();
        } else if (name != ".") {
            done.push_back(name);
        }
    }
    std::string out = slash < exact.size() ? joined(drive, done) : drive;
    if (exact.back() == '/' && out.back() != '/') out += '/';
    return out;
}

std::string resolve(const char* os2Path, std::string* offLink, std::string* target) {
    const std::string exact = hostPath(os2Path);
    if (exact.empty()) {
        errno = ENOENT;
        return exact;
    }
    // A drive's directory is reached below it however the path was spelt
    // ("\\C:\\X" names the working directory's C: too).
    if (namesADrive(exact)) return resolveOnDrive(exact, offLink, target);

    // In the working directory links are the host's own and are followed.
    struct stat st;
    if (lstatText(exact, &st) == 0 || !missing(errno)) return exact;
    // Each component that misses is looked up in its directory. Once one
    // matches nothing, the rest is kept as given (a new file's name).
    std::size_t pos = 0;
    std::string done;
    while (pos < exact.size()) {
        std::size_t slash = exact.find('/', pos);
        if (slash == std::string::npos) slash = exact.size();
        const std::string name = exact.substr(pos, slash - pos);
        if (lstatText(done + name, &st) == 0) {
            done += name;
        } else {
            const bool absent = errno == ENOENT;
            const std::string found = absent ? matchIgnoringCase(done, name) : std::string();
            if (found.empty()) {
                if (absent && errno != 0) return std::string();  // a shortage
                return done + exact.substr(pos);
            }
            done += found;
        }
        if (slash < exact.size()) done += '/';
        pos = slash + 1;
    }
    return done;
}

}  // namespace

std::string resolveHostPath(const char* os2Path) {
    try {
        return resolve(os2Path, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return std::string();
    }
}

bool rtLinkOffDrive(const char* os2Path, std::string* link, std::string* target) {
    try {
        std::string at, to;
        const int saved = errno;
        const bool off = resolve(os2Path, &at, &to).empty() && errno == RT_EOFFDRIVE;
        errno = saved;
        if (!off) return false;
        for (char& c : at)
            if (c == '/') c = '\\';
        if (link) *link = at;
        if (target) *target = to;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void noteHostEntry(const std::string& host, bool present) {
    std::lock_guard<std::mutex> hold(namesLock);
    auto it = namesOf.end();
    try {
        const std::size_t slash = host.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
        const std::string name = host.substr(dir.size());
        if (name.empty() || name == "." || name == "..") return;
        it = namesOf.find(keyOf(dir));
        if (it == namesOf.end()) return;  // not read yet: it is read as it is then
        std::vector<std::string>& names = it->second;
        auto at = std::lower_bound(names.begin(), names.end(), name, listedBefore);
        const bool listed = at != names.end() && *at == name;
        if (present && !listed) names.insert(at, name);
        if (!present && listed) names.erase(at);
    } catch (const std::bad_alloc&) {
        if (it != namesOf.end()) namesOf.erase(it);  // read again when next needed
    }
}

HostEntry::~HostEntry() {
    if (dir >= 0) close(dir);
}

int HostEntry::releaseDir() {
    const int fd = dir;
    dir = -1;
    return fd;
}

int HostEntry::noFollow() const { return onDrive ? O_NOFOLLOW : 0; }

namespace {

constexpr int DIRECTORY_ONLY = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens rel (a relative path that names no link, with no "." or "..")
// beneath root, refusing any link on the way with ELOOP: where the kernel
// can, in one call; elsewhere component by component.
int openBeneath(int root, const std::string& rel) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how = {};
    how.flags = static_cast<std::uint64_t>(DIRECTORY_ONLY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;  // EPERM: a filter that forbids the call
#endif
    int at = root;
    std::size_t pos = 0;
    while (pos < rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        const std::string name = rel.substr(pos, slash - pos);
        pos = slash + 1;
        int next = openat(at, name.c_str(), DIRECTORY_ONLY | O_NOFOLLOW);
        struct stat st;
        if (next < 0 && errno == ENOTDIR && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            errno = SWAPPED;
        if (next >= 0 && fstat(next, &st) == 0 && !S_ISDIR(st.st_mode)) {
            close(next);
            next = -1;
            errno = S_ISLNK(st.st_mode) ? SWAPPED : ENOTDIR;
        }
        const int err = errno;
        if (at != root) close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        at = next;
    }
    return at == root ? openat(root, ".", DIRECTORY_ONLY) : at;
}

// The directory of a resolved host path and the entry's name in it.
int entryOf(const std::string& resolved, HostEntry* entry) {
    std::string path = resolved;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    entry->host = resolved;
    entry->name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!namesADrive(parent)) {
        // The working directory's own links are followed; a drive alone is
        // an entry of it, its link followed too.
        entry->onDrive = false;
        entry->dir = openat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), DIRECTORY_ONLY);
        return entry->dir >= 0 ? 0 : -1;
    }
    entry->onDrive = true;
    const std::size_t driveEnd = std::min(parent.find('/'), parent.size());
    const int root = openat(AT_FDCWD, parent.substr(0, driveEnd).c_str(), DIRECTORY_ONLY);
    if (root < 0) return -1;
    entry->dir = driveEnd < parent.size() ? openBeneath(root, parent.substr(driveEnd + 1)) : root;
    const int err = errno;
    if (entry->dir != root) close(root);
    errno = err;
    return entry->dir >= 0 ? 0 : -1;
}

}  // namespace

int resolveEntry(const char* os2Path, HostEntry* entry) {
    try {
        for (int attempt = 0;; ++attempt) {
            const std::string resolved = resolveHostPath(os2Path);
            if (resolved.empty()) return -1;
            if (entryOf(resolved, entry) == 0) return 0;
            // A directory on the way swapped for a link since the lookup:
            // looked up again, so that the link is named or avoided.
            if (errno != SWAPPED || attempt == 2) return -1;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int statEntry(const HostEntry& entry, struct stat* st) {
    if (fstatat(entry.dir, entry.name.c_str(), st, entry.onDrive ? AT_SYMLINK_NOFOLLOW : 0) != 0) return -1;
    if (entry.onDrive && S_ISLNK(st->st_mode)) {
        errno = SWAPPED;
        return -1;
    }
    return 0;
}

namespace {

int notRegular(const struct stat& st) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : RT_ENOTREG;
    return -1;
}

int closeFailing(int fd, int err) {
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int openEntry(const HostEntry& entry, int flags, mode_t mode) {
    struct stat st;
    if (statEntry(entry, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return notRegular(st);
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return -1;
    }
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC | entry.noFollow();
    const int fd = openat(entry.dir, entry.name.c_str(), flags, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) return closeFailing(fd, errno);
    if (!S_ISREG(st.st_mode)) {
        notRegular(st);  // swapped in since the first look
        return closeFailing(fd, errno);
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int openRegularFile(const char* os2Path, int flags, mode_t mode, std::string* host) {
    return onEntry(os2Path, [&](HostEntry& entry) {
        const int fd = openEntry(entry, flags, mode);
        if (fd >= 0 && host) *host = entry.host;
        return fd;
    });
}

int openDirectory(const char* os2Path) {
    return onEntry(os2Path, [](HostEntry& entry) {
        return openat(entry.dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | entry.noFollow());
    });
}

bool modeCallUnsupported(int err) { return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }
