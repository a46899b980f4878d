// The user and system profiles: OS/2 binary profile files, each read whole
// once per run, checked, indexed, then answered from memory. A file is
// trusted in nothing: every offset, length and link is checked against its
// length before use, and one flaw makes the whole file unreadable.
#include "Platform.h"
#include "Host_posix.h"
#include "PlatformTesting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

constexpr std::uint32_t HEADER_SIZE = 20;
constexpr std::uint32_t APP_RECORD_SIZE = 20;
constexpr std::uint32_t KEY_RECORD_SIZE = 24;
constexpr std::uint32_t SIGNATURE = 0xFFFFFFFFu;

void (*beforeRead)() = nullptr;

// Little-endian fields.
std::uint16_t le16(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// A name without its NUL (it may hold other NULs), or a value.
struct Key {
    std::string_view name;
    std::string_view value;
};

struct App {
    std::string_view name;
    const Key* keys = nullptr;  // in link order
    std::size_t count = 0;
    std::vector<const Key*> byName;  // sorted by name; of one name, the first in link order first

    const Key* begin() const { return keys; }
    const Key* end() const { return keys + count; }

    void index() {
        byName.reserve(count);
        for (const Key& k : *this) byName.push_back(&k);
        std::stable_sort(byName.begin(), byName.end(), [](const Key* a, const Key* b) { return a->name < b->name; });
    }

    const Key* find(std::string_view name) const {
        auto at = std::lower_bound(byName.begin(), byName.end(), name,
                                   [](const Key* k, std::string_view n) { return k->name < n; });
        return at != byName.end() && (*at)->name == name ? *at : nullptr;
    }
};

struct Profile {
    std::string what;  // "user profile C:\OS2\OS2.INI"
    std::unique_ptr<char[]> bytes;
    std::vector<Key> keys;  // each application's together, in link order
    std::vector<App> apps;  // in link order
    bool readable = false;
};

std::string num(std::uint64_t v) { return std::to_string(v); }

// One bit for each byte of a file. A record is at most 24 bytes, so it
// spans at most two words.
class Bits {
public:
    explicit Bits(std::size_t n) : words_(n / 64 + 2) {}

    bool test(std::uint32_t from, std::uint32_t n = 1) const {
        return (words_[from / 64] & low(from, n)) != 0 || (words_[from / 64 + 1] & high(from, n)) != 0;
    }
    void set(std::uint32_t from, std::uint32_t n) {
        words_[from / 64] |= low(from, n);
        words_[from / 64 + 1] |= high(from, n);
    }

private:
    // The bits of [from, from + n) in the word of from, and in the next one.
    static std::uint64_t low(std::uint32_t from, std::uint32_t n) {
        const std::uint32_t s = from % 64, inFirst = n < 64 - s ? n : 64 - s;
        return (inFirst == 64 ? ~0ull : (1ull << inFirst) - 1) << s;
    }
    static std::uint64_t high(std::uint32_t from, std::uint32_t n) {
        const std::uint32_t s = from % 64, rest = n > 64 - s ? n - (64 - s) : 0;
        return rest == 0 ? 0 : (1ull << rest) - 1;
    }

    std::vector<std::uint64_t> words_;
};

// Walks the links of a profile's records, checks each record, name and
// value, and collects the applications and keys.
class Checker {
public:
    explicit Checker(std::string_view file) : file_(file), used_(file.size()), starts_(file.size()) {}

    // True when the profile is sound; else why() says what is wrong.
    bool read(std::vector<App>& apps, std::vector<Key>& keys) {
        // Records never overlap, so there are never more keys than this;
        // a reservation touches no memory.
        keys.reserve(file_.size() / KEY_RECORD_SIZE);
        std::vector<std::size_t> firstKeys;
        for (std::uint32_t appOff = u32(4); appOff != 0;) {
            if (!record(appOff, APP_RECORD_SIZE, "application")) return false;
            App app;
            if (!name(appOff, "application", u16(appOff + 12), u16(appOff + 14), u32(appOff + 16), &app.name))
                return false;
            for (std::uint32_t keyOff = u32(appOff + 4); keyOff != 0; keyOff = u32(keyOff)) {
                if (!record(keyOff, KEY_RECORD_SIZE, "key")) return false;
                Key key;
                if (!name(keyOff, "key", u16(keyOff + 8), u16(keyOff + 10), u32(keyOff + 12), &key.name)) return false;
                const std::uint16_t valueLen = u16(keyOff + 16), valueLen2 = u16(keyOff + 18);
                const std::uint32_t valueOff = u32(keyOff + 20);
                if (valueLen != valueLen2)
                    return bad("the two value lengths of the key record at offset " + num(keyOff) + " differ (" +
                               num(valueLen) + " and " + num(valueLen2) + ")");
                if (!inside(valueOff, valueLen))
                    return bad("the value of the key record at offset " + num(keyOff) + " (" + num(valueLen) +
                               " bytes at offset " + num(valueOff) + ") lies outside the file (" +
                               num(file_.size()) + " bytes)");
                key.value = file_.substr(valueOff, valueLen);
                keys.push_back(key);
                ++app.count;
            }
            firstKeys.push_back(keys.size() - app.count);
            apps.push_back(std::move(app));
            appOff = u32(appOff);
        }
        for (std::size_t a = 0; a < apps.size(); ++a) apps[a].keys = keys.data() + firstKeys[a];
        return true;
    }

    const std::string& why() const { return why_; }

private:
    std::uint16_t u16(std::uint32_t at) const { return le16(file_.data() + at); }
    std::uint32_t u32(std::uint32_t at) const { return le32(file_.data() + at); }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= file_.size(); }

    bool bad(std::string why) {
        why_ = std::move(why);
        return false;
    }

    static std::string at(const char* kind, std::uint32_t off) {
        return std::string(kind) + " record at offset " + num(off);
    }

    // Every record claims its bytes: a link that leads back is caught, and
    // there can be no more records than the file has room for.
    bool record(std::uint32_t off, std::uint32_t n, const char* kind) {
        if (off < HEADER_SIZE) return bad("the " + at(kind, off) + " overlaps the header");
        if (!inside(off, n))
            return bad("the " + at(kind, off) + " reaches past the end of the file (" + num(file_.size()) + " bytes)");
        if (starts_.test(off)) return bad("the " + at(kind, off) + " is reached twice (the links loop)");
        starts_.set(off, 1);
        if (used_.test(off, n)) return bad("the " + at(kind, off) + " overlaps another record");
        used_.set(off, n);
        return true;
    }

    bool name(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off,
              std::string_view* out) {
        if (len != len2)
            return bad("the two name lengths of the " + at(kind, recordOff) + " differ (" + num(len) + " and " +
                       num(len2) + ")");
        if (len == 0) return bad("the " + at(kind, recordOff) + " has a name of length 0");
        if (!inside(off, len))
            return bad("the name of the " + at(kind, recordOff) + " (" + num(len) + " bytes at offset " + num(off) +
                       ") lies outside the file (" + num(file_.size()) + " bytes)");
        if (file_[off + len - 1u] != '\0') return bad("the name of the " + at(kind, recordOff) + " does not end in a NUL");
        *out = file_.substr(off, len - 1u);
        return true;
    }

    std::string_view file_;
    Bits used_;    // bytes that belong to a record
    Bits starts_;  // where records start
    std::string why_;
};

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the whole file into p.bytes and checks it. Returns what is wrong
// with the file (empty when it is sound); *cannot says instead why it could
// not be read at all.
std::string readProfile(int fd, Profile& p, std::string* cannot) {
    auto fails = [&](const char* reason) {
        *cannot = reason;
        return std::string();
    };
    struct stat opened;
    if (fstat(fd, &opened) != 0) return fails(std::strerror(errno));
    if (S_ISDIR(opened.st_mode)) return fails(std::strerror(EISDIR));
    if (!S_ISREG(opened.st_mode)) return fails("it is not a regular file");
    if (static_cast<std::uint64_t>(opened.st_size) > 0xFFFFFFFFu)
        return "it is " + num(static_cast<std::uint64_t>(opened.st_size)) + " bytes long, more than a profile can be";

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
        return "it was cut short while it was read (" + num(got) + " of the " + num(length) + " bytes it had)";
    struct stat after;
    if (fstat(fd, &after) != 0) return fails(std::strerror(errno));
    if (!sameStatus(opened, after)) return "it changed while it was read";

    if (length < HEADER_SIZE) return "it is " + num(length) + " bytes long, shorter than its 20-byte header";
    const std::string_view file(p.bytes.get(), length);
    if (le32(file.data()) != SIGNATURE) return "it does not start with the profile signature FF FF FF FF";
    // Bytes after the size that the header gives are not part of the profile.
    const std::uint32_t size = le32(file.data() + 8);
    if (size > length) return "its header gives a size of " + num(size) + " bytes, but the file has " + num(length);
    if (size < HEADER_SIZE) return "its header gives a size of " + num(size) + " bytes, less than the header itself";

    Checker checker(file.substr(0, size));
    if (!checker.read(p.apps, p.keys)) return checker.why();
    p.readable = true;
    return std::string();
}

// Loads one profile. A file that does not exist leaves it unreadable and
// silent; any other failure is described in *problem.
void load(Profile& p, const char* role, const std::string& os2Path, std::string* problem) {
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
        p.apps = std::vector<App>();
    }
}

// An application of the union: the first of its name in either profile.
// The user profile's keys come first, and shadow the system profile's of
// the same name.
struct Application {
    App* user = nullptr;
    App* system = nullptr;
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

struct Profiles {
    Profile user;
    Profile system;
    bool any = false;
    std::vector<std::string_view> names;  // the application list; a name held twice is listed twice
    std::uint64_t listSize = 1;
    std::unordered_map<std::string_view, Application> apps;
    std::vector<std::string> problems;
    std::size_t reported = 0;
    std::uint64_t load = 0;  // which load of the profiles this is, from 1

    void add(App& a, bool fromUser) {
        auto [at, isNew] = apps.try_emplace(a.name);
        Application& app = at->second;
        App*& mine = fromUser ? app.user : app.system;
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
        for (App& a : user.apps) add(a, true);
        for (App& a : system.apps) add(a, false);
        for (auto& named : apps)
            named.second.forEachKey([&](const Key& k) {
                named.second.listSize += k.name.size() + 1;
                return true;
            });
    }

    const Application* find(PCSZ name) const {
        auto at = apps.find(name);
        return at == apps.end() ? nullptr : &at->second;
    }

    const Key* key(PCSZ app, PCSZ name) const;
};

// Callers ask for a value's size and then for the value: the key that this
// thread found last answers the second question without a search. It names
// the load it belongs to, since a reset may free the profiles it points into.
struct Found {
    std::uint64_t load = 0;
    std::string_view app;
    const Key* key = nullptr;
};
thread_local Found lastFound;
std::atomic<std::uint64_t> loads{0};

const Key* Profiles::key(PCSZ app, PCSZ name) const {
    const std::string_view a(app), n(name);
    Found& last = lastFound;
    if (last.load == load && last.key->name == n && last.app == a) return last.key;
    auto at = apps.find(a);
    const Key* k = at == apps.end() ? nullptr : at->second.find(n);
    if (k) last = Found{load, at->first, k};
    return k;
}

std::string profilePath(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

Profiles* loadProfiles() {
    std::unique_ptr<Profiles> all(new Profiles);
    all->load = ++loads;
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

std::mutex loadLock;
std::atomic<Profiles*> loaded{nullptr};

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
bool findList(const Profiles& all, PCSZ app, const Application** which) {
    if (!all.any) return false;
    *which = app ? all.find(app) : nullptr;
    return !app || *which;
}

// Copies a name list into the buffer: whole names only, and always the
// closing NUL, so that a list cut to a short buffer is still a list.
ULONG copyList(const Profiles& all, const Application* app, char* out, ULONG max) {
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
        const Application* which;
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
        const Application* which;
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
        const Application* which;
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

void testResetProfiles() {
    std::lock_guard<std::mutex> hold(loadLock);
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}

void testSetBeforeProfileRead(void (*hook)()) { beforeRead = hook; }
