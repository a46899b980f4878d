// The user and system profiles: OS/2 binary profile files, each read,
// checked and indexed once per run, then answered from memory. A file is
// trusted in nothing: every offset, length and link is checked against its
// length before use, and one flaw makes the whole file unreadable.
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t HEADER_SIZE = 20;
constexpr std::uint32_t APP_RECORD_SIZE = 20;
constexpr std::uint32_t KEY_RECORD_SIZE = 24;
constexpr std::uint32_t SIGNATURE = 0xFFFFFFFFu;

struct App {
    std::uint32_t nameOff;
    std::uint16_t nameLen;  // with its NUL
    std::uint32_t firstKey; // index into Profile::keys
    std::uint32_t keyCount;
    std::uint64_t keyListSize;
};

struct Key {
    std::uint32_t app;
    std::uint32_t nameOff;
    std::uint16_t nameLen;
    std::uint16_t valueLen;
    std::uint32_t valueOff;
};

// Open addressing over indices + 1 (0 marks a free slot).
struct Table {
    std::vector<std::uint32_t> slots;
    std::size_t mask = 0;

    void init(std::size_t count) {
        std::size_t n = 16;
        while (n < 2 * count) n <<= 1;
        slots.assign(n, 0);
        mask = n - 1;
    }
};

std::uint64_t hashBytes(const char* p, std::size_t n, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

struct Profile {
    std::unique_ptr<char[]> bytes;
    std::uint32_t size = 0;
    bool readable = false;
    std::vector<App> apps;  // in link order
    std::vector<Key> keys;  // each application's keys together, in link order
    Table appTable;
    Table keyTable;

    const char* text(std::uint32_t off) const { return bytes.get() + off; }

    std::int64_t findApp(const char* name, std::size_t n) const {
        if (!readable) return -1;
        for (std::size_t i = hashBytes(name, n, 0) & appTable.mask;; i = (i + 1) & appTable.mask) {
            std::uint32_t s = appTable.slots[i];
            if (s == 0) return -1;
            const App& a = apps[s - 1];
            if (a.nameLen - 1u == n && std::memcmp(text(a.nameOff), name, n) == 0) return s - 1;
        }
    }

    std::int64_t findKey(std::uint32_t app, const char* name, std::size_t n) const {
        for (std::size_t i = hashBytes(name, n, app + 1) & keyTable.mask;; i = (i + 1) & keyTable.mask) {
            std::uint32_t s = keyTable.slots[i];
            if (s == 0) return -1;
            const Key& k = keys[s - 1];
            if (k.app == app && k.nameLen - 1u == n && std::memcmp(text(k.nameOff), name, n) == 0) return s - 1;
        }
    }

    void index() {
        appTable.init(apps.size());
        for (std::uint32_t a = 0; a < apps.size(); ++a) {
            const App& app = apps[a];
            if (findApp(text(app.nameOff), app.nameLen - 1u) >= 0) continue;  // the first of a name wins
            std::size_t i = hashBytes(text(app.nameOff), app.nameLen - 1u, 0) & appTable.mask;
            while (appTable.slots[i] != 0) i = (i + 1) & appTable.mask;
            appTable.slots[i] = a + 1;
        }
        keyTable.init(keys.size());
        for (std::uint32_t k = 0; k < keys.size(); ++k) {
            const Key& key = keys[k];
            if (findKey(key.app, text(key.nameOff), key.nameLen - 1u) >= 0) continue;
            std::size_t i = hashBytes(text(key.nameOff), key.nameLen - 1u, key.app + 1) & keyTable.mask;
            while (keyTable.slots[i] != 0) i = (i + 1) & keyTable.mask;
            keyTable.slots[i] = k + 1;
        }
    }
};

std::uint16_t u16(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t u32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Bit sets over the file's bytes: which bytes belong to a record, and where
// records start. Every record claims its bytes, so no record is read twice
// and the number of records stays below the file's length over 20.
struct Bits {
    std::vector<std::uint64_t> words;
    explicit Bits(std::uint32_t n) : words(n / 64 + 2, 0) {}

    bool test(std::uint32_t at) const { return (words[at >> 6] >> (at & 63)) & 1u; }

    // Sets bits [from, from + n), n at most 64; false when one was set.
    bool claim(std::uint32_t from, std::uint32_t n) {
        std::size_t w = from >> 6;
        unsigned s = from & 63u;
        unsigned first = n < 64u - s ? n : 64u - s;
        std::uint64_t m1 = (first == 64 ? ~0ull : ((1ull << first) - 1)) << s;
        unsigned rest = n - first;
        std::uint64_t m2 = rest ? (rest == 64 ? ~0ull : (1ull << rest) - 1) : 0;
        bool clear = (words[w] & m1) == 0 && (words[w + 1] & m2) == 0;
        words[w] |= m1;
        words[w + 1] |= m2;
        return clear;
    }
};

class Reader {
public:
    explicit Reader(Profile& p) : p_(p), used_(p.size), starts_(p.size) {}

    // True when the profile is sound; else why() says what is wrong.
    bool read() {
        used_.claim(0, HEADER_SIZE);
        for (std::uint32_t appOff = u32(p_.text(4)); appOff != 0;) {
            if (!record(appOff, APP_RECORD_SIZE, "application")) return false;
            const char* r = p_.text(appOff);
            if (!name(appOff, "application", u16(r + 12), u16(r + 14), u32(r + 16))) return false;
            const std::uint32_t appIndex = static_cast<std::uint32_t>(p_.apps.size());
            App app{u32(r + 16), u16(r + 12), static_cast<std::uint32_t>(p_.keys.size()), 0, 1};
            for (std::uint32_t keyOff = u32(r + 4); keyOff != 0;) {
                if (!record(keyOff, KEY_RECORD_SIZE, "key")) return false;
                const char* k = p_.text(keyOff);
                if (!name(keyOff, "key", u16(k + 8), u16(k + 10), u32(k + 12))) return false;
                std::uint16_t valueLen = u16(k + 16);
                std::uint32_t valueOff = u32(k + 20);
                const std::string at = "key record at offset " + num(keyOff);
                if (valueLen != u16(k + 18))
                    return bad("the two value lengths of the " + at + " differ (" + num(valueLen) + " and " +
                               num(u16(k + 18)) + ")");
                if (!inside(valueOff, valueLen))
                    return bad("the value of the " + at + " (" + num(valueLen) + " bytes at offset " +
                               num(valueOff) + ") lies outside the file (" + num(p_.size) + " bytes)");
                p_.keys.push_back(Key{appIndex, u32(k + 12), u16(k + 8), valueLen, valueOff});
                app.keyListSize += u16(k + 8);
                ++app.keyCount;
                keyOff = u32(k);
            }
            p_.apps.push_back(app);
            appOff = u32(r);
        }
        return true;
    }

    const std::string& why() const { return why_; }

private:
    static std::string num(std::uint64_t v) { return std::to_string(v); }

    bool bad(std::string why) {
        why_ = std::move(why);
        return false;
    }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= p_.size; }

    bool record(std::uint32_t off, std::uint32_t n, const char* kind) {
        const std::string at = std::string(kind) + " record at offset " + num(off);
        if (off < HEADER_SIZE) return bad("the " + at + " overlaps the header");
        if (!inside(off, n)) return bad("the " + at + " reaches past the end of the file (" + num(p_.size) + " bytes)");
        if (starts_.test(off)) return bad("the " + at + " is reached twice (the links loop)");
        if (!used_.claim(off, n)) return bad("the " + at + " overlaps another record");
        starts_.claim(off, 1);
        return true;
    }

    bool name(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off) {
        const std::string at = std::string(kind) + " record at offset " + num(recordOff);
        if (len != len2) return bad("the two name lengths of the " + at + " differ (" + num(len) + " and " + num(len2) + ")");
        if (len == 0) return bad("the " + at + " has a name of length 0");
        if (!inside(off, len))
            return bad("the name of the " + at + " (" + num(len) + " bytes at offset " + num(off) +
                       ") lies outside the file (" + num(p_.size) + " bytes)");
        if (p_.bytes[off + len - 1u] != '\0') return bad("the name of the " + at + " does not end in a NUL");
        return true;
    }

    Profile& p_;
    Bits used_;
    Bits starts_;
    std::string why_;
};

bool readFull(int fd, char* p, std::size_t n, std::size_t* got) {
    *got = 0;
    while (*got < n) {
        ssize_t r = ::read(fd, p + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        *got += static_cast<std::size_t>(r);
    }
    return true;
}

// Loads one profile. A file that does not exist leaves it unreadable and
// silent; any other failure is described in *problem.
void load(Profile& p, const char* role, const std::string& os2Path, std::string* problem) {
    const std::string what = std::string(role) + " profile " + os2Path;
    const std::string host = resolveHostPath(os2Path.c_str());
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) *problem = "cannot read " + what + ": " + std::strerror(errno);
        return;
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) {
        *problem = "cannot read " + what + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *problem = "cannot read " + what + ": " + std::strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "cannot read " + what + ": it is not a regular file";
    } else {
        char header[HEADER_SIZE];
        std::size_t got = 0;
        if (!readFull(fd, header, HEADER_SIZE, &got)) {
            *problem = "cannot read " + what + ": " + std::strerror(errno);
        } else if (got < HEADER_SIZE) {
            why = "it is " + std::to_string(got) + " bytes long, shorter than its 20-byte header";
        } else if (u32(header) != SIGNATURE) {
            why = "it does not start with the profile signature FF FF FF FF";
        } else {
            // Bytes after the size that the header gives are not part of the profile.
            std::uint32_t size = u32(header + 8);
            if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(st.st_size)) {
                why = "its header gives a size of " + std::to_string(size) + " bytes, but the file has " +
                      std::to_string(st.st_size);
            } else if (size < HEADER_SIZE) {
                why = "its header gives a size of " + std::to_string(size) + " bytes, less than the header itself";
            } else {
                p.bytes.reset(new (std::nothrow) char[size]);
                if (!p.bytes) {
                    *problem = "cannot read " + what + ": " + std::strerror(ENOMEM);
                } else {
                    std::memcpy(p.bytes.get(), header, HEADER_SIZE);
                    if (!readFull(fd, p.bytes.get() + HEADER_SIZE, size - HEADER_SIZE, &got)) {
                        *problem = "cannot read " + what + ": " + std::strerror(errno);
                    } else if (got < size - HEADER_SIZE) {
                        why = "it ends after " + std::to_string(got + HEADER_SIZE) + " of the " +
                              std::to_string(size) + " bytes its header gives";
                    } else {
                        p.size = size;
                        try {
                            Reader reader(p);
                            if (reader.read()) {
                                p.index();
                                p.readable = true;
                            } else {
                                why = reader.why();
                            }
                        } catch (const std::bad_alloc&) {
                            *problem = "cannot read " + what + ": " + std::strerror(ENOMEM);
                        }
                    }
                }
            }
        }
    }
    ::close(fd);
    if (!why.empty()) *problem = what + " is damaged: " + why + "; it is not read";
    if (!p.readable) {
        p.bytes.reset();
        p.size = 0;
        p.apps = std::vector<App>();
        p.keys = std::vector<Key>();
    }
}

// One application of the union: the user profile's where it has one, the
// system profile's keys added where the user profile lacks them.
struct UnionApp {
    std::int64_t user;
    std::int64_t system;
    std::uint64_t keyListSize;
};

struct Profiles {
    Profile user;
    Profile system;
    bool any = false;
    std::vector<UnionApp> apps;
    Table appTable;
    std::uint64_t appListSize = 1;
    std::vector<bool> shadowed;  // per system key: the user profile has it too
    std::vector<std::string> problems;
    std::size_t reported = 0;

    const Profile& owner(const UnionApp& u) const { return u.user >= 0 ? user : system; }
    const App& app(const UnionApp& u) const {
        return u.user >= 0 ? user.apps[static_cast<std::size_t>(u.user)]
                           : system.apps[static_cast<std::size_t>(u.system)];
    }

    std::int64_t find(const char* name) const {
        std::size_t n = std::strlen(name);
        for (std::size_t i = hashBytes(name, n, 0) & appTable.mask;; i = (i + 1) & appTable.mask) {
            std::uint32_t s = appTable.slots[i];
            if (s == 0) return -1;
            const App& a = app(apps[s - 1]);
            if (a.nameLen - 1u == n && std::memcmp(owner(apps[s - 1]).text(a.nameOff), name, n) == 0) return s - 1;
        }
    }

    void build() {
        for (std::size_t a = 0; a < user.apps.size(); ++a) {
            const App& app = user.apps[a];
            std::int64_t sys = system.findApp(user.text(app.nameOff), app.nameLen - 1u);
            apps.push_back(UnionApp{static_cast<std::int64_t>(a), sys, app.keyListSize});
        }
        shadowed.assign(system.keys.size(), false);
        for (std::size_t a = 0; a < system.apps.size(); ++a) {
            const App& app = system.apps[a];
            std::int64_t u = user.findApp(system.text(app.nameOff), app.nameLen - 1u);
            if (u < 0) apps.push_back(UnionApp{-1, static_cast<std::int64_t>(a), app.keyListSize});
        }
        for (UnionApp& u : apps) {
            if (u.user < 0 || u.system < 0) continue;
            const App& s = system.apps[static_cast<std::size_t>(u.system)];
            for (std::uint32_t k = s.firstKey; k < s.firstKey + s.keyCount; ++k) {
                const Key& key = system.keys[k];
                if (user.findKey(static_cast<std::uint32_t>(u.user), system.text(key.nameOff), key.nameLen - 1u) >= 0)
                    shadowed[k] = true;
                else
                    u.keyListSize += key.nameLen;
            }
        }
        appTable.init(apps.size());
        for (std::uint32_t i = 0; i < apps.size(); ++i) {
            const App& a = app(apps[i]);
            appListSize += a.nameLen;
            const char* name = owner(apps[i]).text(a.nameOff);
            std::size_t n = a.nameLen - 1u;
            bool seen = false;
            std::size_t slot = hashBytes(name, n, 0) & appTable.mask;
            for (; appTable.slots[slot] != 0; slot = (slot + 1) & appTable.mask) {
                const UnionApp& o = apps[appTable.slots[slot] - 1];
                const App& oa = app(o);
                if (oa.nameLen == a.nameLen && std::memcmp(owner(o).text(oa.nameOff), name, n) == 0) {
                    seen = true;
                    break;
                }
            }
            if (!seen) appTable.slots[slot] = i + 1;
        }
    }

    // A key of an application of the union, or null.
    const Key* key(const UnionApp& u, const char* name, const Profile** from) const {
        std::size_t n = std::strlen(name);
        if (u.user >= 0) {
            std::int64_t k = user.findKey(static_cast<std::uint32_t>(u.user), name, n);
            if (k >= 0) {
                *from = &user;
                return &user.keys[static_cast<std::size_t>(k)];
            }
        }
        if (u.system >= 0) {
            std::int64_t k = system.findKey(static_cast<std::uint32_t>(u.system), name, n);
            if (k >= 0) {
                *from = &system;
                return &system.keys[static_cast<std::size_t>(k)];
            }
        }
        return nullptr;
    }
};

std::string profilePath(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

std::mutex loadLock;
std::atomic<Profiles*> loaded{nullptr};

Profiles* loadProfiles() {
    Profiles* all = new Profiles;
    std::string problem;
    load(all->user, "user", profilePath("USER_INI", "C:\\OS2\\OS2.INI"), &problem);
    if (!problem.empty()) all->problems.push_back(problem);
    problem.clear();
    load(all->system, "system", profilePath("SYSTEM_INI", "C:\\OS2\\OS2SYS.INI"), &problem);
    if (!problem.empty()) all->problems.push_back(problem);
    all->any = all->user.readable || all->system.readable;
    try {
        all->build();
    } catch (const std::bad_alloc&) {
        all->any = false;
        all->apps.clear();
        all->problems.push_back(std::string("cannot index the profiles: ") + std::strerror(ENOMEM));
    }
    return all;
}

const Profiles& profiles() {
    Profiles* p = loaded.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> hold(loadLock);
    p = loaded.load(std::memory_order_relaxed);
    if (!p) {
        p = loadProfiles();
        loaded.store(p, std::memory_order_release);
    }
    return *p;
}

// Visits the names of a list in order: each name's bytes with its NUL.
template <typename Visit>
void forEachName(const Profiles& all, const char* app, Visit visit) {
    if (!app) {
        for (const UnionApp& u : all.apps) {
            const App& a = all.app(u);
            if (!visit(all.owner(u).text(a.nameOff), a.nameLen)) return;
        }
        return;
    }
    const UnionApp& u = all.apps[static_cast<std::size_t>(all.find(app))];
    if (u.user >= 0) {
        const App& a = all.user.apps[static_cast<std::size_t>(u.user)];
        for (std::uint32_t k = a.firstKey; k < a.firstKey + a.keyCount; ++k) {
            const Key& key = all.user.keys[k];
            if (!visit(all.user.text(key.nameOff), key.nameLen)) return;
        }
    }
    if (u.system >= 0) {
        const App& a = all.system.apps[static_cast<std::size_t>(u.system)];
        for (std::uint32_t k = a.firstKey; k < a.firstKey + a.keyCount; ++k) {
            if (all.shadowed[k]) continue;
            const Key& key = all.system.keys[k];
            if (!visit(all.system.text(key.nameOff), key.nameLen)) return;
        }
    }
}

// Copies a name list into the buffer: whole names only, and always the
// closing NUL, so that a list cut to a short buffer is still a list.
ULONG copyList(const Profiles& all, const char* app, char* out, ULONG max) {
    if (max == 0) return 0;
    ULONG used = 0;
    forEachName(all, app, [&](const char* name, std::uint16_t len) {
        if (len > max - 1 - used) return false;
        std::memcpy(out + used, name, len);
        used += len;
        return true;
    });
    out[used++] = '\0';
    return used;
}

bool listExists(const Profiles& all, const char* app) { return app ? all.find(app) >= 0 : all.any; }

std::uint64_t listSize(const Profiles& all, const char* app) {
    return app ? all.apps[static_cast<std::size_t>(all.find(app))].keyListSize : all.appListSize;
}

}  // namespace

BOOL PrfQueryProfileSize(HINI hini, PCSZ app, PCSZ key, ULONG* pulReqLen) {
    if (hini != HINI_PROFILE || !pulReqLen) return FALSE;
    const Profiles& all = profiles();
    if (!all.any) return FALSE;
    if (!key) {
        if (!listExists(all, app)) return FALSE;
        std::uint64_t size = listSize(all, app);
        if (size > 0xFFFFFFFFu) return FALSE;
        *pulReqLen = static_cast<ULONG>(size);
        return TRUE;
    }
    if (!app) return FALSE;
    std::int64_t u = all.find(app);
    if (u < 0) return FALSE;
    const Profile* from = nullptr;
    const Key* k = all.key(all.apps[static_cast<std::size_t>(u)], key, &from);
    if (!k) return FALSE;
    *pulReqLen = k->valueLen;
    return TRUE;
}

ULONG PrfQueryProfileString(HINI hini, PCSZ app, PCSZ key, PCSZ pszDefault, PVOID pBuffer, ULONG cchBufferMax) {
    if (hini != HINI_PROFILE || !pBuffer || cchBufferMax == 0) return 0;
    char* out = static_cast<char*>(pBuffer);
    const Profiles& all = profiles();
    const char* text = nullptr;
    std::size_t n = 0;
    if (all.any && !key) {
        if (listExists(all, app)) return copyList(all, app, out, cchBufferMax);
    } else if (all.any && app) {
        std::int64_t u = all.find(app);
        const Profile* from = nullptr;
        const Key* k = u >= 0 ? all.key(all.apps[static_cast<std::size_t>(u)], key, &from) : nullptr;
        if (k) {
            text = from->text(k->valueOff);
            const void* nul = std::memchr(text, '\0', k->valueLen);
            n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : k->valueLen;
        }
    }
    if (!text) {
        if (!pszDefault) return 0;
        text = pszDefault;
        n = std::strlen(pszDefault);
    }
    if (n > cchBufferMax - 1) n = cchBufferMax - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<ULONG>(n + 1);
}

BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID pBuffer, ULONG* pulBufferLength) {
    if (hini != HINI_PROFILE || !pulBufferLength || (!pBuffer && *pulBufferLength != 0)) return FALSE;
    char* out = static_cast<char*>(pBuffer);
    const Profiles& all = profiles();
    if (!all.any) return FALSE;
    if (!key) {
        if (!listExists(all, app)) return FALSE;
        *pulBufferLength = copyList(all, app, out, *pulBufferLength);
        return TRUE;
    }
    if (!app) return FALSE;
    std::int64_t u = all.find(app);
    if (u < 0) return FALSE;
    const Profile* from = nullptr;
    const Key* k = all.key(all.apps[static_cast<std::size_t>(u)], key, &from);
    if (!k) return FALSE;
    ULONG n = k->valueLen < *pulBufferLength ? k->valueLen : *pulBufferLength;
    if (n) std::memcpy(out, from->text(k->valueOff), n);
    *pulBufferLength = n;
    return TRUE;
}

bool PrfTakeProblem(std::string* text) {
    Profiles* p = loaded.load(std::memory_order_acquire);
    if (!p || !text) return false;
    std::lock_guard<std::mutex> hold(loadLock);
    if (p->reported >= p->problems.size()) return false;
    *text = p->problems[p->reported++];
    return true;
}

void PrfReset() {
    std::lock_guard<std::mutex> hold(loadLock);
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}
