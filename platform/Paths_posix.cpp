// OS/2 paths to host paths, in one place.
//
// The text alone decides where a path leads: a drive is the directory "X:"
// in the working directory, any other path lies inside the working
// directory, and ".." never climbs above either. Then, as Wine does, each
// component that does not exist as spelled is looked up ignoring ASCII
// case; a directory's names are read once per run for that.
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDrive(const char* p) { return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':'; }

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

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
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return std::string();
    return std::string(cwd) + "/" + dir;
}

// 0, or the errno of a shortage; a directory that cannot be read has no names.
int readNames(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return shortOfResources(errno) ? errno : 0;
    int err = 0;
    try {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
        std::sort(names->begin(), names->end(), listedBefore);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    closedir(d);
    return err;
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

APIRET hostError(int err) {
    if (err == 0) return NO_ERROR;
    if (err == EMFILE || err == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
    if (err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return HOST_ERROR_BASE + static_cast<APIRET>(err);
}

std::string errorText(APIRET rc) {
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

std::string resolveHostPath(const char* os2Path) {
    try {
        const std::string exact = hostPath(os2Path);
        struct stat st;
        if (exact.empty()) errno = ENOENT;
        if (exact.empty() || lstat(exact.c_str(), &st) == 0 || !missing(errno)) return exact;

        // Each component that misses, the drive's too, is looked up in its
        // directory. Once one matches nothing, the rest is kept as given (a
        // new file's name).
        std::size_t pos = 0;
        std::string done;
        while (pos < exact.size()) {
            std::size_t slash = exact.find('/', pos);
            if (slash == std::string::npos) slash = exact.size();
            const std::string name = exact.substr(pos, slash - pos);
            if (lstat((done + name).c_str(), &st) == 0) {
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
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return std::string();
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
