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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t HEADER_SIZE = 20;
constexpr std::uint32_t APP_RECORD_SIZE = 20;
constexpr std::uint32_t KEY_RECORD_SIZE = 24;
constexpr std::uint32_t SIGNATURE = 0xFFFFFFFFu;

std::uint16_t u16(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t u32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

std::uint64_t hashName(const char* p, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94d049bb133111ebull;
    }
    return mix(h);
}

// A key is found by its name's hash and its application.
std::uint64_t keyHash(std::uint64_t nameHash, std::uint32_t app) { return mix(nameHash + (app + 1ull) * 0x9E3779B97F4A7C15ull); }

// Open addressing. A slot holds the upper half of the hash and the index
// + 1, so that a probe compares names only where the hashes agree.
struct Table {
    std::vector<std::uint64_t> slots;
    std::size_t mask = 0;

    void init(std::size_t count) {
        std::size_t n = 16;
        while (n < 2 * count) n <<= 1;
        slots.assign(n, 0);
        mask = n - 1;
    }

    template <typename Same>
    std::int64_t find(std::uint64_t h, Same same) const {
        const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            std::uint64_t s = slots[i];
            if (s == 0) return -1;
            if ((s & 0xFFFFFFFF00000000ull) == tag && same(static_cast<std::uint32_t>(s) - 1u))
                return static_cast<std::uint32_t>(s) - 1;
        }
    }

    // Returns the index already there under an equal name (the first of a
    // name wins), or inserts this one and returns it.
    template <typename Same>
    std::uint32_t insert(std::uint64_t h, std::uint32_t index, Same same) {
        const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
        std::size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            std::uint64_t s = slots[i];
            if (s == 0) break;
            if ((s & 0xFFFFFFFF00000000ull) == tag && same(static_cast<std::uint32_t>(s) - 1u))
                return static_cast<std::uint32_t>(s) - 1;
        }
        slots[i] = tag | (index + 1ull);
        return index;
    }
};

// The bytes of one profile. Large ones get a mapping of their own, with
// huge pages where the host offers them: the file is read whole, once.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { release(); }

    bool allocate(std::size_t n) {
        release();
        if (n >= (4u << 20)) {
            void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (p != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
                madvise(p, n, MADV_HUGEPAGE);
#endif
                data_ = static_cast<char*>(p);
                mapped_ = n;
                return true;
            }
        }
        data_ = new (std::nothrow) char[n];
        return data_ != nullptr;
    }

    void release() {
        if (mapped_)
            munmap(data_, mapped_);
        else
            delete[] data_;
        data_ = nullptr;
        mapped_ = 0;
    }

    char* data() const { return data_; }

private:
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
};

struct App {
    std::uint32_t nameOff;
    std::uint16_t nameLen;   // with its NUL
    std::uint32_t firstKey;  // index into Profile::keys
    std::uint32_t keyCount;
    std::uint64_t keyListSize;
};

struct Key {
    std::uint32_t app : 31;
    std::uint32_t duplicate : 1;  // an earlier key of its application has its name
    std::uint32_t nameOff;
    std::uint16_t nameLen;
    std::uint16_t valueLen;
    std::uint32_t valueOff;
};

struct Profile {
    Bytes bytes;
    std::uint32_t size = 0;
    bool readable = false;
    std::vector<App> apps;  // in link order
    std::vector<Key> keys;  // each application's keys together, in link order
    Table appTable;
    Table keyTable;

    const char* text(std::uint32_t off) const { return bytes.data() + off; }

    bool appIs(std::uint32_t a, const char* name, std::size_t n) const {
        return apps[a].nameLen - 1u == n && std::memcmp(text(apps[a].nameOff), name, n) == 0;
    }
    bool keyIs(std::uint32_t k, std::uint32_t app, const char* name, std::size_t n) const {
        const Key& key = keys[k];
        return key.app == app && key.nameLen - 1u == n && std::memcmp(text(key.nameOff), name, n) == 0;
    }

    std::int64_t findApp(const char* name, std::size_t n, std::uint64_t h) const {
        if (!readable) return -1;
        return appTable.find(h, [&](std::uint32_t a) { return appIs(a, name, n); });
    }
    std::int64_t findKey(std::uint32_t app, const char* name, std::size_t n, std::uint64_t h) const {
        return keyTable.find(keyHash(h, app), [&](std::uint32_t k) { return keyIs(k, app, name, n); });
    }

    void index() {
        appTable.init(apps.size());
        for (std::uint32_t a = 0; a < apps.size(); ++a) {
            const char* name = text(apps[a].nameOff);
            const std::size_t n = apps[a].nameLen - 1u;
            appTable.insert(hashName(name, n), a, [&](std::uint32_t o) { return appIs(o, name, n); });
        }
        keyTable.init(keys.size());
        // The slots are met in no order: hash a batch and fetch its slots
        // ahead, so that the misses overlap instead of queueing.
        constexpr std::uint32_t BATCH = 16;
        std::uint64_t hashes[BATCH];
        for (std::uint32_t base = 0; base < keys.size(); base += BATCH) {
            const std::uint32_t end = keys.size() - base < BATCH ? static_cast<std::uint32_t>(keys.size()) : base + BATCH;
            for (std::uint32_t k = base; k < end; ++k) {
                hashes[k - base] = keyHash(hashName(text(keys[k].nameOff), keys[k].nameLen - 1u), keys[k].app);
                __builtin_prefetch(&keyTable.slots[hashes[k - base] & keyTable.mask], 1);
            }
            for (std::uint32_t k = base; k < end; ++k) {
                Key& key = keys[k];
                const char* name = text(key.nameOff);
                const std::size_t n = key.nameLen - 1u;
                key.duplicate = keyTable.insert(hashes[k - base], k,
                                                [&](std::uint32_t o) { return keyIs(o, key.app, name, n); }) != k;
            }
        }
    }
};

// Bit sets over the file's bytes: which bytes belong to a record, and where
// records start. Every record claims its bytes, so no record is read twice
// and there are fewer records than the file has bytes.
struct Bits {
    std::vector<std::uint64_t> used;
    std::vector<std::uint64_t> starts;
    explicit Bits(std::uint32_t n) : used(n / 64 + 2, 0), starts(n / 64 + 2, 0) {}

    bool started(std::uint32_t at) const { return (starts[at >> 6] >> (at & 63)) & 1u; }

    // Claims bytes [from, from + n), n at most 64, for a record starting
    // there; false when one of them was claimed before.
    bool claim(std::uint32_t from, std::uint32_t n) {
        const std::size_t w = from >> 6;
        const unsigned s = from & 63u;
        const unsigned first = n < 64u - s ? n : 64u - s;
        const std::uint64_t m1 = (first == 64 ? ~0ull : ((1ull << first) - 1)) << s;
        const unsigned rest = n - first;
        const std::uint64_t m2 = rest ? (1ull << rest) - 1 : 0;
        const bool clear = (used[w] & m1) == 0 && (used[w + 1] & m2) == 0;
        used[w] |= m1;
        used[w + 1] |= m2;
        starts[w] |= 1ull << s;
        return clear;
    }
};

class Reader {
public:
    explicit Reader(Profile& p) : p_(p) {}

    // True when the profile is sound; else why() says what is wrong.
    bool read() {
        // Never more keys than this; a reservation touches no memory.
        p_.keys.reserve(p_.size / (KEY_RECORD_SIZE + 1));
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
                const std::uint16_t valueLen = u16(k + 16);
                const std::uint32_t valueOff = u32(k + 20);
                if (valueLen != u16(k + 18))
                    return bad("the two value lengths of the key record at offset " + num(keyOff) + " differ (" +
                               num(valueLen) + " and " + num(u16(k + 18)) + ")");
                if (!inside(valueOff, valueLen))
                    return bad("the value of the key record at offset " + num(keyOff) + " (" + num(valueLen) +
                               " bytes at offset " + num(valueOff) + ") lies outside the file (" + num(p_.size) +
                               " bytes)");
                p_.keys.push_back(Key{appIndex, 0, u32(k + 12), u16(k + 8), valueLen, valueOff});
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
    static std::string at(const char* kind, std::uint32_t off) {
        return std::string(kind) + " record at offset " + num(off);
    }

    bool bad(std::string why) {
        why_ = std::move(why);
        return false;
    }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= p_.size; }

    // Records laid out in order, each after the one before, cannot share
    // bytes; only a link that points back needs the bit sets.
    bool record(std::uint32_t off, std::uint32_t n, const char* kind) {
        if (off < HEADER_SIZE) return bad("the " + at(kind, off) + " overlaps the header");
        if (!inside(off, n))
            return bad("the " + at(kind, off) + " reaches past the end of the file (" + num(p_.size) + " bytes)");
        if (!bits_) {
            if (off >= end_) {
                end_ = off + n;
                ++records_;
                return true;
            }
            claimSoFar();
        }
        if (bits_->started(off)) return bad("the " + at(kind, off) + " is reached twice (the links loop)");
        if (!bits_->claim(off, n)) return bad("the " + at(kind, off) + " overlaps another record");
        return true;
    }

    // Claims the header and the records read so far, in the order they were
    // read; all of them lie inside the file and in order.
    void claimSoFar() {
        bits_.reset(new Bits(p_.size));
        bits_->claim(0, HEADER_SIZE);
        std::size_t left = records_;
        for (std::uint32_t a = u32(p_.text(4)); a != 0 && left > 0; a = u32(p_.text(a))) {
            bits_->claim(a, APP_RECORD_SIZE);
            --left;
            for (std::uint32_t k = u32(p_.text(a + 4)); k != 0 && left > 0; k = u32(p_.text(k))) {
                bits_->claim(k, KEY_RECORD_SIZE);
                --left;
            }
        }
    }

    bool name(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off) {
        if (len != len2)
            return bad("the two name lengths of the " + at(kind, recordOff) + " differ (" + num(len) + " and " +
                       num(len2) + ")");
        if (len == 0) return bad("the " + at(kind, recordOff) + " has a name of length 0");
        if (!inside(off, len))
            return bad("the name of the " + at(kind, recordOff) + " (" + num(len) + " bytes at offset " + num(off) +
                       ") lies outside the file (" + num(p_.size) + " bytes)");
        if (p_.text(off)[len - 1u] != '\0')
            return bad("the name of the " + at(kind, recordOff) + " does not end in a NUL");
        return true;
    }

    Profile& p_;
    std::uint64_t end_ = HEADER_SIZE;  // where the records read so far end
    std::size_t records_ = 0;
    std::unique_ptr<Bits> bits_;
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

// Reads the profile's bytes and checks them. Returns what is wrong with
// the file (empty when it is sound); *cannot says instead why it could not
// be read at all.
std::string readProfile(int fd, Profile& p, std::string* cannot) {
    auto fails = [&](const char* reason) {
        *cannot = reason;
        return std::string();
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return fails(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fails(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fails("it is not a regular file");

    char header[HEADER_SIZE];
    std::size_t got = 0;
    if (!readFull(fd, header, HEADER_SIZE, &got)) return fails(std::strerror(errno));
    if (got < HEADER_SIZE) return "it is " + std::to_string(got) + " bytes long, shorter than its 20-byte header";
    if (u32(header) != SIGNATURE) return "it does not start with the profile signature FF FF FF FF";
    // Bytes after the size that the header gives are not part of the profile.
    const std::uint32_t size = u32(header + 8);
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(st.st_size))
        return "its header gives a size of " + std::to_string(size) + " bytes, but the file has " +
               std::to_string(st.st_size);
    if (size < HEADER_SIZE)
        return "its header gives a size of " + std::to_string(size) + " bytes, less than the header itself";

    if (!p.bytes.allocate(size)) return fails(std::strerror(ENOMEM));
    std::memcpy(p.bytes.data(), header, HEADER_SIZE);
    if (!readFull(fd, p.bytes.data() + HEADER_SIZE, size - HEADER_SIZE, &got)) return fails(std::strerror(errno));
    if (got < size - HEADER_SIZE)
        return "it ends after " + std::to_string(got + HEADER_SIZE) + " of the " + std::to_string(size) +
               " bytes its header gives";
    p.size = size;
    Reader reader(p);
    if (!reader.read()) return reader.why();
    p.index();
    p.readable = true;
    return std::string();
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
    std::string cannot, why;
    try {
        why = readProfile(fd, p, &cannot);
    } catch (const std::bad_alloc&) {
        cannot = std::strerror(ENOMEM);
    }
    ::close(fd);
    if (!cannot.empty())
        *problem = "cannot read " + what + ": " + cannot;
    else if (!why.empty())
        *problem = what + " is damaged: " + why + "; it is not read";
    if (!p.readable) {
        p.bytes.release();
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
    std::uint32_t first;  // the first application of the union with this name
};

// Where the last query of this thread ended. The trigger asks for the keys
// in the order of the lists it was given, so the next answer is nearly
// always here or one step on, and no hash is needed.
struct Cursor {
    std::uint64_t generation = 0;
    std::uint32_t app = 0;
    const void* profile = nullptr;
    std::uint32_t key = 0;
};
thread_local Cursor cursor;
std::atomic<std::uint64_t> generations{0};

struct Profiles {
    Profile user;
    Profile system;
    bool any = false;
    std::vector<UnionApp> apps;
    Table appTable;
    std::uint64_t appListSize = 1;
    std::vector<unsigned char> shadowed;  // per system key: the user profile has it too
    std::vector<std::string> problems;
    std::size_t reported = 0;
    std::uint64_t generation = ++generations;

    const Profile& owner(const UnionApp& u) const { return u.user >= 0 ? user : system; }
    const App& app(const UnionApp& u) const {
        return u.user >= 0 ? user.apps[static_cast<std::size_t>(u.user)]
                           : system.apps[static_cast<std::size_t>(u.system)];
    }
    bool appIs(std::uint32_t i, const char* name, std::size_t n) const {
        const App& a = app(apps[i]);
        return a.nameLen - 1u == n && std::memcmp(owner(apps[i]).text(a.nameOff), name, n) == 0;
    }

    void build() {
        apps.reserve(user.apps.size() + system.apps.size());
        for (std::size_t a = 0; a < user.apps.size(); ++a) {
            const App& app = user.apps[a];
            const char* name = user.text(app.nameOff);
            const std::size_t n = app.nameLen - 1u;
            std::int64_t sys = system.findApp(name, n, hashName(name, n));
            apps.push_back(UnionApp{static_cast<std::int64_t>(a), sys, app.keyListSize, 0});
        }
        shadowed.assign(system.keys.size(), 0);
        for (std::size_t a = 0; a < system.apps.size(); ++a) {
            const App& app = system.apps[a];
            const char* name = system.text(app.nameOff);
            const std::size_t n = app.nameLen - 1u;
            if (user.findApp(name, n, hashName(name, n)) < 0)
                apps.push_back(UnionApp{-1, static_cast<std::int64_t>(a), app.keyListSize, 0});
        }
        for (UnionApp& u : apps) {
            if (u.user < 0 || u.system < 0) continue;
            const App& s = system.apps[static_cast<std::size_t>(u.system)];
            for (std::uint32_t k = s.firstKey; k < s.firstKey + s.keyCount; ++k) {
                const Key& key = system.keys[k];
                const char* name = system.text(key.nameOff);
                const std::size_t n = key.nameLen - 1u;
                if (user.findKey(static_cast<std::uint32_t>(u.user), name, n, hashName(name, n)) >= 0)
                    shadowed[k] = 1;
                else
                    u.keyListSize += key.nameLen;
            }
        }
        appTable.init(apps.size());
        for (std::uint32_t i = 0; i < apps.size(); ++i) {
            const App& a = app(apps[i]);
            appListSize += a.nameLen;
            const char* name = owner(apps[i]).text(a.nameOff);
            const std::size_t n = a.nameLen - 1u;
            apps[i].first = appTable.insert(hashName(name, n), i, [&](std::uint32_t o) { return appIs(o, name, n); });
        }
    }

    // The application of the union with this name, or -1.
    std::int64_t find(const char* name) const {
        const std::size_t n = std::strlen(name);
        if (cursor.generation == generation) {
            for (std::uint32_t i = cursor.app; i < cursor.app + 2u && i < apps.size(); ++i) {
                if (appIs(i, name, n)) {
                    cursor.app = i;
                    return apps[i].first;
                }
            }
        }
        std::int64_t i = appTable.find(hashName(name, n), [&](std::uint32_t o) { return appIs(o, name, n); });
        if (i >= 0) {
            if (cursor.generation != generation) cursor = Cursor{generation, 0, nullptr, 0};
            cursor.app = static_cast<std::uint32_t>(i);
        }
        return i;
    }

    // Whether key k of profile p is the answer for the union application u.
    bool answers(const UnionApp& u, const Profile& p, std::uint32_t k, const char* name, std::size_t n) const {
        if (k >= p.keys.size()) return false;
        const Key& key = p.keys[k];
        if (key.duplicate || key.nameLen - 1u != n || std::memcmp(p.text(key.nameOff), name, n) != 0) return false;
        if (&p == &user) return u.user >= 0 && key.app == static_cast<std::uint32_t>(u.user);
        return u.system >= 0 && key.app == static_cast<std::uint32_t>(u.system) && !shadowed[k];
    }

    const Key* remember(const Profile& p, std::uint32_t k, const Profile** from) const {
        cursor.generation = generation;
        cursor.profile = &p;
        cursor.key = k;
        *from = &p;
        return &p.keys[k];
    }

    // A key of an application of the union, or null. A walk asks for the
    // size of the key after the last one, then for that key's value: ahead
    // says which of the two to try first.
    const Key* key(std::int64_t app, const char* name, bool ahead, const Profile** from) const {
        const UnionApp& u = apps[static_cast<std::size_t>(app)];
        const std::size_t n = std::strlen(name);
        if (cursor.generation == generation && cursor.profile) {
            const Profile& p = cursor.profile == &user ? user : system;
            const std::uint32_t first = ahead ? cursor.key + 1 : cursor.key;
            const std::uint32_t second = ahead ? cursor.key : cursor.key + 1;
            if (answers(u, p, first, name, n)) return remember(p, first, from);
            if (answers(u, p, second, name, n)) return remember(p, second, from);
        }
        if (u.user >= 0 && answers(u, user, user.apps[static_cast<std::size_t>(u.user)].firstKey, name, n))
            return remember(user, user.apps[static_cast<std::size_t>(u.user)].firstKey, from);
        const std::uint64_t h = hashName(name, n);
        if (u.user >= 0) {
            std::int64_t k = user.findKey(static_cast<std::uint32_t>(u.user), name, n, h);
            if (k >= 0) return remember(user, static_cast<std::uint32_t>(k), from);
        }
        if (u.system >= 0) {
            std::int64_t k = system.findKey(static_cast<std::uint32_t>(u.system), name, n, h);
            if (k >= 0) return remember(system, static_cast<std::uint32_t>(k), from);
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

// Visits the names of a list in order, each name's bytes with its NUL,
// until visit returns false.
template <typename Visit>
void forEachName(const Profiles& all, std::int64_t app, Visit visit) {
    if (app < 0) {
        for (const UnionApp& u : all.apps) {
            const App& a = all.app(u);
            if (!visit(all.owner(u).text(a.nameOff), a.nameLen)) return;
        }
        return;
    }
    const UnionApp& u = all.apps[static_cast<std::size_t>(app)];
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
ULONG copyList(const Profiles& all, std::int64_t app, char* out, ULONG max) {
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

std::uint64_t listSize(const Profiles& all, std::int64_t app) {
    return app < 0 ? all.appListSize : all.apps[static_cast<std::size_t>(app)].keyListSize;
}

// The list that a query without a key names: the applications (app null)
// or one application's keys. False when there is no such list.
bool findList(const Profiles& all, PCSZ app, std::int64_t* which) {
    if (!all.any) return false;
    *which = app ? all.find(app) : -1;
    return !app || *which >= 0;
}

const Key* findValue(const Profiles& all, PCSZ app, PCSZ key, bool ahead, const Profile** from) {
    if (!all.any || !app || !key) return nullptr;
    std::int64_t u = all.find(app);
    return u < 0 ? nullptr : all.key(u, key, ahead, from);
}

}  // namespace

BOOL PrfQueryProfileSize(HINI hini, PCSZ app, PCSZ key, ULONG* pulReqLen) {
    if (hini != HINI_PROFILE || !pulReqLen) return FALSE;
    const Profiles& all = profiles();
    if (!key) {
        std::int64_t which;
        if (!findList(all, app, &which)) return FALSE;
        const std::uint64_t size = listSize(all, which);
        if (size > 0xFFFFFFFFu) return FALSE;
        *pulReqLen = static_cast<ULONG>(size);
        return TRUE;
    }
    const Profile* from = nullptr;
    const Key* k = findValue(all, app, key, true, &from);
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
    if (!key) {
        std::int64_t which;
        if (findList(all, app, &which)) return copyList(all, which, out, cchBufferMax);
    } else {
        const Profile* from = nullptr;
        if (const Key* k = findValue(all, app, key, false, &from)) {
            text = from->text(k->valueOff);
            const void* end = std::memchr(text, '\0', k->valueLen);
            n = end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : k->valueLen;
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
    if (!key) {
        std::int64_t which;
        if (!findList(all, app, &which)) return FALSE;
        *pulBufferLength = copyList(all, which, out, *pulBufferLength);
        return TRUE;
    }
    const Profile* from = nullptr;
    const Key* k = findValue(all, app, key, false, &from);
    if (!k) return FALSE;
    const ULONG n = k->valueLen < *pulBufferLength ? k->valueLen : *pulBufferLength;
    if (n) std::memcpy(out, from->text(k->valueOff), n);
    *pulBufferLength = n;
    return TRUE;
}

bool PrfTakeProblem(std::string* text) {
    if (!text) return false;
    std::lock_guard<std::mutex> hold(loadLock);
    Profiles* p = loaded.load(std::memory_order_relaxed);
    if (!p || p->reported >= p->problems.size()) return false;
    *text = p->problems[p->reported++];
    return true;
}

void PrfReset() {
    std::lock_guard<std::mutex> hold(loadLock);
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}
