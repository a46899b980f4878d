// The user and system profiles: OS/2 binary profile files, each read whole
// once per run, checked, then answered from memory as one union. What the
// bytes of a file must be is ProfileFormat.cpp's.
#include "Platform.h"
#include "Host_posix.h"
#include "PlatformTesting.h"
#include "ProfileFormat.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

std::mutex loadLock;
struct Profiles;
std::atomic<Profiles*> loaded{nullptr};

using profile::FileApp;
using profile::Key;

void (*beforeRead)() = nullptr;

// One profile file, as read.
struct ProfileFile {
    std::string what;  // "user profile C:\OS2\OS2.INI"
    std::unique_ptr<char[]> bytes;
    std::vector<Key> keys;  // each application's together, in link order
    std::vector<FileApp> apps;  // in link order
    bool readable = false;
};

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the whole file into p.bytes and checks it. Returns what is wrong
// with the file (empty when it is sound); *cannot says instead why it could
// not be read at all.
std::string readProfile(int fd, ProfileFile& p, std::string* cannot) {
    auto fails = [&](const char* reason) {
        *cannot = reason;
        return std::string();
    };
    struct stat opened;
    if (fstat(fd, &opened) != 0) return fails(std::strerror(errno));
    if (S_ISDIR(opened.st_mode)) return fails(std::strerror(EISDIR));
    if (!S_ISREG(opened.st_mode)) return fails("it is not a regular file");
    if (static_cast<std::uint64_t>(opened.st_size) > 0xFFFFFFFFu)
        return "it is " + std::to_string(opened.st_size) + " bytes long, more than a profile can be";

    if (beforeRead) beforeRead();
    const std::size_t length = static_cast<std::size_t>(opened.st_size);
    p.bytes.reset(new char[length]);
    std::size_t got = 0;
    while (got < length) {
        ssize_t r = ::read(fd, p.bytes.get() + got, length - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fails(std::strerror(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // What was read must be the file as it was opened: a profile that
    // another process cuts short or rewrites meanwhile is not measured.
    if (got < length)
        return "it was cut short while it was read (" + std::to_string(got) + " of the " + std::to_string(length) +
               " bytes it had)";
    struct stat after;
    if (fstat(fd, &after) != 0) return fails(std::strerror(errno));
    if (!sameStatus(opened, after)) return "it changed while it was read";

    std::string why = profile::check(std::string_view(p.bytes.get(), length), &p.apps, &p.keys);
    p.readable = why.empty();
    return why;
}

// Loads one profile. A file that does not exist leaves it unreadable and
// silent; any other failure is described in *problem.
void load(ProfileFile& p, const char* role, const std::string& os2Path, std::string* problem) {
    p.what = std::string(role) + " profile " + os2Path;
    int fd = openRegularFile(os2Path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        const int err = errno;
        std::string link, target;
        if (err == RT_EOFFDRIVE && rtLinkOffDrive(os2Path.c_str(), &link, &target))
            *problem = "cannot read " + p.what + ": the symbolic link " + link + " leads off drive " + link.substr(0, 2) +
                       " (to " + target + "); it is not read";
        else if (err == RT_ENOTREG)
            *problem = "cannot read " + p.what + ": it is not a regular file";
        else if (err != ENOENT && err != ENOTDIR)
            *problem = "cannot read " + p.what + ": " + std::strerror(err);
        return;
    }
    std::string cannot, why;
    try {
        why = readProfile(fd, p, &cannot);
    } catch (const std::bad_alloc&) {
        cannot = std::strerror(ENOMEM);
    }
    ::close(fd);
    if (!cannot.empty())
        *problem = "cannot read " + p.what + ": " + cannot;
    else if (!why.empty())
        *problem = p.what + " is damaged: " + why + "; it is not read";
    if (!p.readable) {
        p.bytes.reset();
        p.keys = std::vector<Key>();
        p.apps = std::vector<FileApp>();
    }
}

// An application of the union: the first of its name in either profile.
// The user profile's keys come first, and shadow the system profile's of
// the same name.
struct UnionApp {
    FileApp* user = nullptr;
    FileApp* system = nullptr;
    std::uint64_t listSize = 1;  // with the closing NUL

    const Key* find(std::string_view name) const {
        const Key* k = user ? user->find(name) : nullptr;
        return k ? k : system ? system->find(name) : nullptr;
    }

    // Visits the key list in order until visit returns false.
    template <typename Visit>
    void forEachKey(Visit visit) const {
        if (user)
            for (const Key& k : *user)
                if (!visit(k)) return;
        if (system)
            for (const Key& k : *system)
                if (!(user && user->find(k.name)) && !visit(k)) return;
    }
};

// The union of the two profiles.
struct Profiles {
    ProfileFile user;
    ProfileFile system;
    bool any = false;
    std::vector<std::string_view> names;  // the application list; a name held twice is listed twice
    std::uint64_t listSize = 1;
    std::unordered_map<std::string_view, UnionApp> byName;
    std::vector<std::string> problems;
    std::size_t reported = 0;

    void add(FileApp& a, bool fromUser) {
        auto [at, isNew] = byName.try_emplace(a.name);
        UnionApp& app = at->second;
        FileApp*& mine = fromUser ? app.user : app.system;
        // A profile that holds a name twice lists it twice, and the first
        // answers; the user profile's application takes in the first of
        // the system profile's.
        if (isNew || fromUser || !app.user) {
            names.push_back(a.name);
            listSize += a.name.size() + 1;
        }
        if (!mine) {
            mine = &a;
            a.index();
        }
    }

    void build() {
        for (FileApp& a : user.apps) add(a, true);
        for (FileApp& a : system.apps) add(a, false);
        for (auto& named : byName)
            named.second.forEachKey([&](const Key& k) {
                named.second.listSize += k.name.size() + 1;
                return true;
            });
    }

    const UnionApp* find(PCSZ name) const {
        auto at = byName.find(name);
        return at == byName.end() ? nullptr : &at->second;
    }

    const Key* key(PCSZ app, PCSZ name) const {
        const UnionApp* a = find(app);
        return a ? a->find(name) : nullptr;
    }
};

// The pair named by PrfUseProfiles, under loadLock.
bool pairNamed = false;
std::string userPath, systemPath;

std::string profilePath(const char* variable, const char* fallback) {
    if (pairNamed) return variable[0] == 'U' ? userPath : systemPath;
    const char* v = std::getenv(variable);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

Profiles* loadProfiles() {
    std::unique_ptr<Profiles> all(new Profiles);
    std::string userProblem, systemProblem;
    load(all->user, "user", profilePath("USER_INI", "C:\\OS2\\OS2.INI"), &userProblem);
    load(all->system, "system", profilePath("SYSTEM_INI", "C:\\OS2\\OS2SYS.INI"), &systemProblem);
    for (std::string* problem : {&userProblem, &systemProblem})
        if (!problem->empty()) all->problems.push_back(*problem);
    all->any = all->user.readable || all->system.readable;
    try {
        all->build();
    } catch (const std::bad_alloc&) {
        all->any = false;
        all->problems.push_back(std::string("cannot index the profiles: ") + std::strerror(ENOMEM));
    }
    return all.release();
}


// Loaded at the first query; from then on every query reads without a lock.
const Profiles& profiles() {
    if (const Profiles* p = loaded.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> hold(loadLock);
    Profiles* p = loaded.load(std::memory_order_relaxed);
    if (!p) {
        p = loadProfiles();
        loaded.store(p, std::memory_order_release);
    }
    return *p;
}

// The list that a query without a key names: the applications (app null)
// or one application's keys. False when there is no such list.
bool findList(const Profiles& all, PCSZ app, const UnionApp** which) {
    if (!all.any) return false;
    *which = app ? all.find(app) : nullptr;
    return !app || *which;
}

// Copies a name list into the buffer: whole names only, and always the
// closing NUL, so that a list cut to a short buffer is still a list.
ULONG copyList(const Profiles& all, const UnionApp* app, char* out, ULONG max) {
    if (max == 0) return 0;
    ULONG used = 0;
    auto copy = [&](std::string_view name) {
        if (name.size() + 1 > max - 1 - used) return false;
        std::memcpy(out + used, name.data(), name.size());
        used += static_cast<ULONG>(name.size());
        out[used++] = '\0';
        return true;
    };
    if (app) {
        app->forEachKey([&](const Key& k) { return copy(k.name); });
    } else {
        for (std::string_view name : all.names)
            if (!copy(name)) break;
    }
    out[used++] = '\0';
    return used;
}

BOOL querySize(HINI hini, PCSZ app, PCSZ key, ULONG* pulReqLen) {
    if (hini != HINI_PROFILE || !pulReqLen) return FALSE;
    const Profiles& all = profiles();
    if (!key) {
        const UnionApp* which;
        if (!findList(all, app, &which)) return FALSE;
        const std::uint64_t size = which ? which->listSize : all.listSize;
        if (size > 0xFFFFFFFFu) return FALSE;
        *pulReqLen = static_cast<ULONG>(size);
        return TRUE;
    }
    if (!all.any || !app) return FALSE;
    const Key* k = all.key(app, key);
    if (!k) return FALSE;
    *pulReqLen = static_cast<ULONG>(k->value.size());
    return TRUE;
}

ULONG queryString(HINI hini, PCSZ app, PCSZ key, PCSZ pszDefault, PVOID pBuffer, ULONG cchBufferMax) {
    if (hini != HINI_PROFILE || !pBuffer || cchBufferMax == 0) return 0;
    char* out = static_cast<char*>(pBuffer);
    const Profiles& all = profiles();
    std::string_view text;
    bool found = false;
    if (!key) {
        const UnionApp* which;
        if (findList(all, app, &which)) return copyList(all, which, out, cchBufferMax);
    } else if (all.any && app) {
        if (const Key* k = all.key(app, key)) {
            text = k->value.substr(0, k->value.find('\0'));  // a string ends at its first NUL
            found = true;
        }
    }
    if (!found) {
        if (!pszDefault) return 0;
        text = pszDefault;
    }
    const std::size_t n = text.size() < cchBufferMax - 1 ? text.size() : cchBufferMax - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<ULONG>(n + 1);
}

BOOL queryData(HINI hini, PCSZ app, PCSZ key, PVOID pBuffer, ULONG* pulBufferLength) {
    if (hini != HINI_PROFILE || !pulBufferLength || (!pBuffer && *pulBufferLength != 0)) return FALSE;
    char* out = static_cast<char*>(pBuffer);
    const Profiles& all = profiles();
    if (!key) {
        const UnionApp* which;
        if (!findList(all, app, &which)) return FALSE;
        *pulBufferLength = copyList(all, which, out, *pulBufferLength);
        return TRUE;
    }
    if (!all.any || !app) return FALSE;
    const Key* k = all.key(app, key);
    if (!k) return FALSE;
    const ULONG n = k->value.size() < *pulBufferLength ? static_cast<ULONG>(k->value.size()) : *pulBufferLength;
    if (n) std::memcpy(out, k->value.data(), n);
    *pulBufferLength = n;
    return TRUE;
}

bool takeProblem(std::string* text) {
    if (!text) return false;
    std::lock_guard<std::mutex> hold(loadLock);
    Profiles* p = loaded.load(std::memory_order_relaxed);
    if (!p || p->reported >= p->problems.size()) return false;
    *text = p->problems[p->reported++];
    return true;
}

bool anyProblem() {
    const Profiles& all = profiles();
    std::lock_guard<std::mutex> hold(loadLock);
    return !all.problems.empty();
}

}  // namespace

// Only the load allocates: a query that cannot have the memory for it fails
// like one for something that is not there.
BOOL PrfQueryProfileSize(HINI hini, PCSZ app, PCSZ key, ULONG* pulReqLen) {
    try {
        return querySize(hini, app, key, pulReqLen);
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

ULONG PrfQueryProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ pszDefault, PVOID pBuffer, ULONG cchBufferMax) {
    try {
        return queryString(hini, app, key, pszDefault, pBuffer, cchBufferMax);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID pBuffer, ULONG* pulBufferLength) {
    try {
        return queryData(hini, app, key, pBuffer, pulBufferLength);
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

bool PrfTakeProblem(std::string* text) {
    try {
        return takeProblem(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool PrfProfileFailed() {
    try {
        return anyProblem();
    } catch (const std::bad_alloc&) {
        return true;
    }
}

void PrfUseProfiles(const char* user, const char* system) {
    std::lock_guard<std::mutex> hold(loadLock);
    if (pairNamed && userPath == user && systemPath == system) return;
    pairNamed = true;
    userPath = user;
    systemPath = system;
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}

void testResetProfiles() {
    std::lock_guard<std::mutex> hold(loadLock);
    pairNamed = false;
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}

void testSetBeforeProfileRead(void (*hook)()) { beforeRead = hook; }
