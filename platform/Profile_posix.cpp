// The user and system profiles: OS/2 binary profile files, each read,
// checked and indexed once per run, then answered from memory. A file is
// trusted in nothing: every offset, length and link is checked against its
// length before use, and one flaw makes the whole file unreadable.
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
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
#include <utility>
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

// The fields of the two kinds of record, as they lie in the file.
struct AppRecord {
    std::uint32_t next, firstKey, nameOff;
    std::uint16_t nameLen, nameLen2;
};
struct KeyRecord {
    std::uint32_t next, nameOff, valueOff;
    std::uint16_t nameLen, nameLen2, valueLen, valueLen2;
};

AppRecord appRecord(const char* r) { return {u32(r), u32(r + 4), u32(r + 16), u16(r + 12), u16(r + 14)}; }
KeyRecord keyRecord(const char* k) {
    return {u32(k), u32(k + 12), u32(k + 20), u16(k + 8), u16(k + 10), u16(k + 16), u16(k + 18)};
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint32_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Names are short: two words that overlap in the middle cover most of them,
// and nothing is read outside the name.
std::uint64_t hashName(const char* p, std::size_t n) {
    std::uint64_t a, b;
    if (n > 16) {
        std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
        for (; n > 8; p += 8, n -= 8) h = mix(h ^ load64(p));
        return mix(h ^ load64(p + n - 8));
    }
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else {
        a = n > 0 ? static_cast<unsigned char>(p[0]) : 0;
        b = n > 1 ? static_cast<unsigned char>(p[1]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 8) : 0;
    }
    std::uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xbf58476d1ce4e5b9ull;
    h ^= (b + n) * 0x94d049bb133111ebull;
    h ^= h >> 29;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

// A key is found by its name's hash and its application.
std::uint64_t keyHash(std::uint64_t nameHash, std::uint32_t app) { return mix(nameHash + (app + 1ull) * 0x9E3779B97F4A7C15ull); }

// Names are short: two overlapping words compare most of them.
inline bool equalBytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether a name asked for is the stored name of len bytes with its NUL.
inline bool sameName(const char* asked, const char* stored, std::size_t len) {
    return std::strlen(asked) + 1 == len && equalBytes(asked, stored, len - 1);
}

// A name asked for, measured once.
struct Name {
    const char* text;
    std::size_t n;  // without its NUL
    explicit Name(const char* t) : text(t), n(std::strlen(t)) {}
    // Whether it is the stored name of len bytes with its NUL. The stored
    // bytes are compared only up to where the query ends.
    bool is(const char* stored, std::size_t len) const { return len == n + 1 && equalBytes(text, stored, n); }
    std::uint64_t hash() const { return hashName(text, n); }
};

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

// ---- Mapped profiles ------------------------------------------------------------
//
// A large profile is mapped from its file instead of copied: a copy costs a
// fresh page of memory for every 4 KiB, more than all the rest of the work.
// A mapping follows its file, though: should another process cut the file
// short while it is mapped, a read past its new end would raise SIGBUS.
// Zeros then take the place of what is gone, and the run goes on. Nothing
// about the profile's layout is read twice from a mapping, so changed bytes
// can change answers but never lead a read astray.

struct Mapping {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> cut{false};  // zeros stand in for part of it
};
Mapping mappings[4];
std::uintptr_t pageSize = 4096;
struct sigaction earlierBusAction;

void onBusError(int sig, siginfo_t* info, void* context) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Mapping& m : mappings) {
        const std::uintptr_t begin = m.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = m.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end) continue;
        // A file is cut from its end: every page from here on is gone too.
        const std::uintptr_t from = at & ~(pageSize - 1);
        if (mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            m.cut.store(true, std::memory_order_relaxed);
            return;
        }
    }
    if (earlierBusAction.sa_flags & SA_SIGINFO) {
        earlierBusAction.sa_sigaction(sig, info, context);
    } else if (earlierBusAction.sa_handler != SIG_DFL && earlierBusAction.sa_handler != SIG_IGN) {
        earlierBusAction.sa_handler(sig);
    } else {
        // Not ours: the access is made again and ends the process as it would have.
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGBUS, &dfl, nullptr);
    }
}

bool guardMappings() {
    static const bool installed = [] {
        const long page = sysconf(_SC_PAGESIZE);
        if (page > 0) pageSize = static_cast<std::uintptr_t>(page);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &earlierBusAction) == 0;
    }();
    return installed;
}

Mapping* track(const void* p, std::size_t n) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
    for (Mapping& m : mappings) {
        std::uintptr_t free = 0;
        if (m.begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) {
            m.cut.store(false, std::memory_order_relaxed);
            m.end.store(begin + n, std::memory_order_release);
            return &m;
        }
    }
    return nullptr;
}

void untrack(const void* p) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
    for (Mapping& m : mappings) {
        if (m.begin.load(std::memory_order_acquire) == begin) {
            m.end.store(0, std::memory_order_release);
            m.begin.store(0, std::memory_order_release);
            return;
        }
    }
}

// The bytes of one profile: a mapping of its file, or a copy on the heap
// (small ones, and where the file cannot be mapped). Only the heap copy
// lets a sanitizer see a read past the end, so the small profiles of the
// tests and the fuzzer take that way.
class Bytes {
public:
    static constexpr std::size_t MAP_FROM = 1u << 20;

    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { release(); }

    char* allocate(std::size_t n) {
        release();
        char* p = new (std::nothrow) char[n];
        data_ = p;
        return p;
    }

    bool map(int fd, std::size_t n) {
        release();
        if (n < MAP_FROM || !guardMappings()) return false;
        void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return false;
        mapping_ = track(p, n);
        if (!mapping_) {
            munmap(p, n);
            return false;
        }
        data_ = static_cast<const char*>(p);
        mapped_ = n;
        return true;
    }

    void release() {
        if (mapped_) {
            untrack(data_);
            munmap(const_cast<char*>(data_), mapped_);
        } else {
            delete[] data_;
        }
        data_ = nullptr;
        mapped_ = 0;
        mapping_ = nullptr;
    }

    const char* data() const { return data_; }

    // Whether another process has cut the file short since it was mapped.
    bool cut() const { return mapping_ && mapping_->cut.load(std::memory_order_relaxed); }

private:
    const char* data_ = nullptr;
    std::size_t mapped_ = 0;
    Mapping* mapping_ = nullptr;
};

struct App {
    std::uint32_t nameOff;
    std::uint16_t nameLen;   // with its NUL
    std::uint32_t firstKey;  // index into Profile::keys
    std::uint32_t keyCount;
    std::uint64_t keyListSize;
};

// Storage that is not cleared when it grows: every slot that is read has
// been written first, and slots that are never used cost no memory.
template <typename T>
struct Uncleared : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <typename U>
    Uncleared(const Uncleared<U>&) {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A key record as read and checked. Twelve bytes: for a large profile
// every byte of it costs time in fresh pages.
struct Key {
    std::uint32_t nameOff;
    std::uint32_t valueOff;
    std::uint16_t nameLen;  // with its NUL
    std::uint16_t valueLen;
};

// What a key is in the union, one byte a key beside the keys.
constexpr std::uint8_t REPEATED = 1;  // an earlier key of its application has its name
constexpr std::uint8_t SHADOWED = 2;  // a system key that the user profile has too

struct Profile {
    Bytes bytes;
    std::uint32_t size = 0;
    bool readable = false;
    std::string what;          // "user profile C:\OS2\OS2.INI"
    bool cutReported = false;
    std::vector<App> apps;              // in link order
    // Each application's keys together, in link order; between the keys of
    // two applications there may be slots that no key took.
    std::vector<Key, Uncleared<Key>> keys;
    // REPEATED and SHADOWED, by key. Repeats are marked as each
    // application is read; the keys that the user profile shadows when
    // the application is first asked for (Profiles::prepare).
    mutable std::vector<std::uint8_t, Uncleared<std::uint8_t>> marks;

    // All keys by application and name, made at the first query that asks
    // out of list order.
    mutable std::once_flag keyTableMade;
    mutable Table keyTable;

    const char* text(std::uint32_t off) const { return bytes.data() + off; }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= size; }

    // A name whose two lengths agree, that lies inside the file and ends in its NUL.
    bool soundName(std::uint16_t len, std::uint16_t len2, std::uint32_t off) const {
        return len == len2 && len != 0 && inside(off, len) && text(off)[len - 1u] == '\0';
    }

    bool keyIs(std::uint32_t k, const App& a, const Name& name) const {
        return k - a.firstKey < a.keyCount && name.is(text(keys[k].nameOff), keys[k].nameLen);
    }

    // The first key of the application with this name, or -1.
    std::int64_t findKey(std::uint32_t app, const Name& name) const {
        std::call_once(keyTableMade, [this] { makeKeyTable(); });
        const std::uint64_t h = keyHash(name.hash(), app);
        return keyTable.find(h, [&](std::uint32_t k) { return keyIs(k, apps[app], name); });
    }

    void makeKeyTable() const {
        std::size_t count = 0;
        for (const App& a : apps) count += a.keyCount;
        keyTable.init(count);
        // The slots are met in no order: hash a batch and fetch its slots
        // ahead, so that the misses overlap instead of queueing.
        constexpr std::uint32_t BATCH = 16;
        std::uint64_t hashes[BATCH];
        for (std::uint32_t app = 0; app < apps.size(); ++app) {
            const std::uint32_t first = apps[app].firstKey, last = first + apps[app].keyCount;
            for (std::uint32_t base = first; base < last; base += BATCH) {
                const std::uint32_t end = last - base < BATCH ? last : base + BATCH;
                for (std::uint32_t k = base; k < end; ++k) {
                    hashes[k - base] = keyHash(hashName(text(keys[k].nameOff), keys[k].nameLen - 1u), app);
                    __builtin_prefetch(&keyTable.slots[hashes[k - base] & keyTable.mask], 1);
                }
                // A repeated name finds the first of it there and is left out
                // (keys lie in the order of their applications: o >= first is
                // one of this one's).
                for (std::uint32_t k = base; k < end; ++k)
                    keyTable.insert(hashes[k - base], k, [&](std::uint32_t o) { return o >= first && sameKeyName(k, o); });
            }
        }
    }

    bool sameKeyName(std::uint32_t k, std::uint32_t o) const {
        return keys[k].nameLen == keys[o].nameLen &&
               std::memcmp(text(keys[k].nameOff), text(keys[o].nameOff), keys[k].nameLen) == 0;
    }

    // Marks each key of the application whose name an earlier key of it
    // has; a few keys are simply compared in pairs. The marks storage is
    // not cleared when it is had, so an application's are cleared here.
    void markRepeats(const App& a, Table& scratch) const {
        if (a.keyCount == 0) return;
        std::memset(marks.data() + a.firstKey, 0, a.keyCount);
        if (a.keyCount < 2) return;
        auto same = [&](std::uint32_t k, std::uint32_t o) { return sameKeyName(k, o); };
        if (a.keyCount <= 8) {
            for (std::uint32_t k = a.firstKey + 1; k < a.firstKey + a.keyCount; ++k)
                for (std::uint32_t o = a.firstKey; o < k; ++o)
                    if (same(k, o)) {
                        marks[k] = REPEATED;
                        break;
                    }
            return;
        }
        scratch.init(a.keyCount);
        for (std::uint32_t k = a.firstKey; k < a.firstKey + a.keyCount; ++k) {
            const std::uint32_t first = scratch.insert(hashName(text(keys[k].nameOff), keys[k].nameLen - 1u), k,
                                                       [&](std::uint32_t o) { return same(k, o); });
            if (first != k) marks[k] = REPEATED;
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

    // True when the profile is sound; else why() says what is wrong. Each
    // field is read once, checked, and kept: a mapped file may change.
    bool read() {
        // Never more keys than this; a reservation touches no memory.
        p_.keys.reserve(p_.size / (KEY_RECORD_SIZE + 1));
        for (std::uint32_t appOff = u32(p_.text(4)); appOff != 0;) {
            if (!record(appOff, APP_RECORD_SIZE, "application")) return false;
            const AppRecord r = appRecord(p_.text(appOff));
            if (!name(appOff, "application", r.nameLen, r.nameLen2, r.nameOff)) return false;
            App app{r.nameOff, r.nameLen, static_cast<std::uint32_t>(p_.keys.size()), 0, 1};
            for (std::uint32_t keyOff = r.firstKey; keyOff != 0;) {
                if (!record(keyOff, KEY_RECORD_SIZE, "key")) return false;
                const KeyRecord k = keyRecord(p_.text(keyOff));
                if (!name(keyOff, "key", k.nameLen, k.nameLen2, k.nameOff)) return false;
                if (k.valueLen != k.valueLen2)
                    return bad("the two value lengths of the key record at offset " + num(keyOff) + " differ (" +
                               num(k.valueLen) + " and " + num(k.valueLen2) + ")");
                if (!p_.inside(k.valueOff, k.valueLen))
                    return bad("the value of the key record at offset " + num(keyOff) + " (" + num(k.valueLen) +
                               " bytes at offset " + num(k.valueOff) + ") lies outside the file (" + num(p_.size) +
                               " bytes)");
                p_.keys.push_back(Key{k.nameOff, k.valueOff, k.nameLen, k.valueLen});
                app.keyListSize += k.nameLen;
                ++app.keyCount;
                keyOff = k.next;
            }
            p_.apps.push_back(app);
            appOff = r.next;
        }
        Table scratch;
        p_.marks.resize(p_.keys.size());
        for (const App& a : p_.apps) p_.markRepeats(a, scratch);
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

    // Records laid out in order, each after the one before, cannot share
    // bytes; only a link that points back needs the bit sets.
    bool record(std::uint32_t off, std::uint32_t n, const char* kind) {
        if (!bits_ && off >= end_ && p_.inside(off, n)) {
            end_ = off + n;
            ++records_;
            return true;
        }
        return claimRecord(off, n, kind);
    }

    bool claimRecord(std::uint32_t off, std::uint32_t n, const char* kind) {
        if (off < HEADER_SIZE) return bad("the " + at(kind, off) + " overlaps the header");
        if (!p_.inside(off, n))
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
    // read. They lay inside the file; the checks are for a mapped file that
    // changed meanwhile.
    void claimSoFar() {
        bits_.reset(new Bits(p_.size));
        bits_->claim(0, HEADER_SIZE);
        auto fits = [&](std::uint32_t off, std::uint32_t n) { return off >= HEADER_SIZE && p_.inside(off, n); };
        std::size_t left = records_;
        for (std::uint32_t a = u32(p_.text(4)); left > 0 && fits(a, APP_RECORD_SIZE); a = u32(p_.text(a))) {
            bits_->claim(a, APP_RECORD_SIZE);
            --left;
            for (std::uint32_t k = u32(p_.text(a + 4)); left > 0 && fits(k, KEY_RECORD_SIZE); k = u32(p_.text(k))) {
                bits_->claim(k, KEY_RECORD_SIZE);
                --left;
            }
        }
    }

    bool name(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off) {
        return p_.soundName(len, len2, off) || badName(recordOff, kind, len, len2, off);
    }

    bool badName(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off) {
        if (len != len2)
            return bad("the two name lengths of the " + at(kind, recordOff) + " differ (" + num(len) + " and " +
                       num(len2) + ")");
        if (len == 0) return bad("the " + at(kind, recordOff) + " has a name of length 0");
        if (!p_.inside(off, len))
            return bad("the name of the " + at(kind, recordOff) + " (" + num(len) + " bytes at offset " + num(off) +
                       ") lies outside the file (" + num(p_.size) + " bytes)");
        return bad("the name of the " + at(kind, recordOff) + " does not end in a NUL");
    }

    Profile& p_;
    std::uint64_t end_ = HEADER_SIZE;  // where the records read so far end
    std::size_t records_ = 0;
    std::unique_ptr<Bits> bits_;
    std::string why_;
};

// The usual layout, every record after the one before and each
// application's keys between its record and the next application's, is
// read in stretches by several threads at once: the keys of one stretch
// of applications cannot meet those of another, so each is checked on its
// own. Anything that does not fit that layout, and any flaw, leaves the
// profile to Reader, which finds what is wrong and says so.
class StretchReader {
public:
    explicit StretchReader(Profile& p) : p_(p) {}

    // True when the profile is sound and read; false when it is for Reader.
    bool read(unsigned threads) {
        if (!listApplications()) return false;
        const std::size_t n = p_.apps.size();
        if (n == 0) return true;
        if (threads > n) threads = static_cast<unsigned>(n);

        // Stretches of about equal bytes, and for each as many key slots
        // as its records could hold.
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += region(i);
        std::vector<Stretch> stretches;
        std::uint64_t slots = 0, bytes = 0;
        std::size_t from = 0;
        for (std::size_t i = 0; i < n; ++i) {
            bytes += region(i);
            slots += region(i) / KEY_RECORD_SIZE;
            if (i + 1 == n || bytes * threads >= total * (stretches.size() + 1)) {
                stretches.push_back(Stretch{from, i + 1, 0, slots});
                from = i + 1;
            }
        }
        for (std::size_t b = 1; b < stretches.size(); ++b) stretches[b].firstSlot = stretches[b - 1].endSlot;
        if (slots > 0xFFFFFFFFu) return false;
        p_.keys.resize(static_cast<std::size_t>(slots));
        p_.marks.resize(static_cast<std::size_t>(slots));

        Sharing sharing{this, &stretches};
        rtRunShared(static_cast<unsigned>(stretches.size()), readShare, &sharing);
        return !failed_.load(std::memory_order_relaxed);
    }

private:
    struct Stretch {
        std::size_t fromApp, toApp;
        std::uint64_t firstSlot, endSlot;
    };

    struct Sharing {
        StretchReader* reader;
        const std::vector<Stretch>* stretches;
    };

    // A shared task must not throw: a stretch whose marks cannot have their
    // memory leaves the profile to Reader, which reports what it cannot do.
    static void readShare(void* context, unsigned index) {
        Sharing& s = *static_cast<Sharing*>(context);
        try {
            s.reader->readStretch((*s.stretches)[index]);
        } catch (const std::bad_alloc&) {
            s.reader->fail();
        }
    }

    // Where the keys of application i must end: the next application's record.
    std::uint64_t limit(std::size_t i) const { return i + 1 < starts_.size() ? starts_[i + 1] : p_.size; }
    std::uint64_t region(std::size_t i) const { return limit(i) - (starts_[i] + std::uint64_t{APP_RECORD_SIZE}); }

    bool listApplications() {
        std::uint64_t end = HEADER_SIZE;
        for (std::uint32_t appOff = u32(p_.text(4)); appOff != 0;) {
            if (appOff < end || !p_.inside(appOff, APP_RECORD_SIZE)) return false;
            const AppRecord r = appRecord(p_.text(appOff));
            if (!p_.soundName(r.nameLen, r.nameLen2, r.nameOff)) return false;
            p_.apps.push_back(App{r.nameOff, r.nameLen, 0, 0, 1});
            starts_.push_back(appOff);
            firstKeys_.push_back(r.firstKey);
            end = static_cast<std::uint64_t>(appOff) + APP_RECORD_SIZE;
            appOff = r.next;
        }
        return true;
    }

    void readStretch(const Stretch& s) {
        Table scratch;
        std::uint64_t slot = s.firstSlot;
        for (std::size_t i = s.fromApp; i < s.toApp; ++i) {
            if (failed_.load(std::memory_order_relaxed)) return;
            App& app = p_.apps[i];
            app.firstKey = static_cast<std::uint32_t>(slot);
            std::uint64_t end = starts_[i] + std::uint64_t{APP_RECORD_SIZE};
            const std::uint64_t last = limit(i);
            for (std::uint32_t keyOff = firstKeys_[i]; keyOff != 0;) {
                if (keyOff < end || keyOff + std::uint64_t{KEY_RECORD_SIZE} > last || slot >= s.endSlot) return fail();
                const KeyRecord k = keyRecord(p_.text(keyOff));
                if (!p_.soundName(k.nameLen, k.nameLen2, k.nameOff) || k.valueLen != k.valueLen2 ||
                    !p_.inside(k.valueOff, k.valueLen))
                    return fail();
                p_.keys[static_cast<std::size_t>(slot++)] = Key{k.nameOff, k.valueOff, k.nameLen, k.valueLen};
                app.keyListSize += k.nameLen;
                ++app.keyCount;
                end = static_cast<std::uint64_t>(keyOff) + KEY_RECORD_SIZE;
                keyOff = k.next;
            }
            p_.markRepeats(app, scratch);  // while its names are still in the cache
        }
    }

    void fail() { failed_.store(true, std::memory_order_relaxed); }

    Profile& p_;
    std::vector<std::uint32_t> starts_;     // each application record's offset
    std::vector<std::uint32_t> firstKeys_;  // and the offset of its first key
    std::atomic<bool> failed_{false};
};

// The stretches of a profile of this many bytes: one for each 2 MiB, as
// many as there are threads to read them.
unsigned readers(std::uint32_t size) {
    const unsigned n = size / (2u << 20) + 1;
    return n < 1 + rtSharedThreads() ? n : 1 + rtSharedThreads();
}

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

    if (!p.bytes.map(fd, size)) {
        char* copy = p.bytes.allocate(size);
        if (!copy) return fails(std::strerror(ENOMEM));
        std::memcpy(copy, header, HEADER_SIZE);
        if (!readFull(fd, copy + HEADER_SIZE, size - HEADER_SIZE, &got)) return fails(std::strerror(errno));
        if (got < size - HEADER_SIZE)
            return "it ends after " + std::to_string(got + HEADER_SIZE) + " of the " + std::to_string(size) +
                   " bytes its header gives";
    }
    p.size = size;
    if (!StretchReader(p).read(readers(size))) {
        p.apps.clear();
        p.keys.clear();
        Reader reader(p);
        if (!reader.read()) return reader.why();
    }
    p.readable = true;
    return std::string();
}

// Opens one profile. A file that does not exist gives -1 and no problem;
// any other failure gives -1 and is described in *problem.
int openProfile(Profile& p, const char* role, const std::string& os2Path, std::string* problem) {
    p.what = std::string(role) + " profile " + os2Path;
    const std::string host = resolveHostPath(os2Path.c_str());
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno != ENOENT && errno != ENOTDIR)
        *problem = "cannot read " + p.what + ": " + std::strerror(errno);
    return fd;
}

// Reads and closes an opened profile (nothing when fd is -1); what keeps
// it from being read is described in *problem.
void readOpened(Profile& p, int fd, std::string* problem) {
    if (fd < 0) return;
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
        p.bytes.release();
        p.size = 0;
        p.apps = std::vector<App>();
        p.keys = decltype(p.keys)();
        p.marks = decltype(p.marks)();
    }
}

bool large(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(Bytes::MAP_FROM);
}

// One application of the union: the user profile's where it has one, the
// system profile's keys added where the user profile lacks them.
struct UnionApp {
    const char* name;  // its name, from whichever profile lists it
    std::uint16_t nameLen;
    std::int32_t user;    // the application in each profile, or -1
    std::int32_t system;
    std::uint32_t first;  // the first application of the union with this name
    mutable std::uint64_t keyListSize;  // complete once the application is prepared
};

// Where the last query of this thread ended. The trigger asks for the keys
// in the order of the lists it was given, so the next answer is nearly
// always here or one step on, and no hash is needed.
struct Cursor {
    std::uint64_t generation = 0;
    std::uint32_t app = 0;             // the application last asked for, in list order
    const void* profile = nullptr;     // where the last key answered lies; null before one
    std::uint32_t key = 0;
    std::uint32_t keyApp = 0;          // the application of the union it answered for
    std::uint32_t end = 0;             // the end of that application's keys in its profile
};
thread_local Cursor cursor;
std::atomic<std::uint64_t> generations{0};

struct Profiles {
    Profile user;
    Profile system;
    bool any = false;
    std::vector<UnionApp> apps;
    std::unique_ptr<std::once_flag[]> prepared;  // by application of the union
    Table appTable;
    std::uint64_t appListSize = 1;
    std::vector<std::string> problems;
    std::size_t reported = 0;
    std::uint64_t generation = ++generations;

    bool sameAppName(std::uint32_t i, const char* name, std::uint16_t n) const {
        return apps[i].nameLen == n && std::memcmp(apps[i].name, name, n) == 0;
    }

    void add(const Profile& p, std::size_t a, bool fromUser) {
        const App& app = p.apps[a];
        const std::uint32_t i = static_cast<std::uint32_t>(apps.size());
        apps.push_back(UnionApp{p.text(app.nameOff), app.nameLen, fromUser ? static_cast<std::int32_t>(a) : -1,
                                fromUser ? -1 : static_cast<std::int32_t>(a), i, app.keyListSize});
    }

    void build() {
        apps.reserve(user.apps.size() + system.apps.size());
        appTable.init(user.apps.size() + system.apps.size());
        for (std::size_t a = 0; a < user.apps.size(); ++a) {
            add(user, a, true);
            UnionApp& u = apps.back();
            const std::uint32_t i = static_cast<std::uint32_t>(apps.size() - 1);
            u.first = appTable.insert(hashName(u.name, u.nameLen - 1u), i,
                                      [&](std::uint32_t o) { return sameAppName(o, u.name, u.nameLen); });
        }
        for (std::size_t a = 0; a < system.apps.size(); ++a) {
            const App& app = system.apps[a];
            const char* name = system.text(app.nameOff);
            const std::uint64_t h = hashName(name, app.nameLen - 1u);
            auto same = [&](std::uint32_t o) { return sameAppName(o, name, app.nameLen); };
            const std::int64_t known = appTable.find(h, same);
            if (known >= 0 && apps[static_cast<std::size_t>(known)].user >= 0) {
                // The first of the user profile's applications of this name
                // takes the first of the system profile's.
                UnionApp& u = apps[static_cast<std::size_t>(known)];
                if (u.system < 0) u.system = static_cast<std::int32_t>(a);
                continue;
            }
            add(system, a, false);
            const std::uint32_t i = static_cast<std::uint32_t>(apps.size() - 1);
            apps.back().first = known >= 0 ? static_cast<std::uint32_t>(known) : appTable.insert(h, i, same);
        }
        for (const UnionApp& u : apps) appListSize += u.nameLen;
        prepared.reset(new std::once_flag[apps.size()]);
    }

    // Marks, once, the system keys that the user profile shadows in an
    // application of the union that both profiles hold, when it is first
    // asked for: the threads of a walk share this work instead of waiting
    // for all of it before the first answer.
    void prepare(std::int64_t app) const {
        std::call_once(prepared[static_cast<std::size_t>(app)], [&] {
            const UnionApp& u = apps[static_cast<std::size_t>(app)];
            if (u.user < 0 || u.system < 0) return;
            thread_local Table scratch;
            u.keyListSize = user.apps[static_cast<std::size_t>(u.user)].keyListSize + shadow(u, scratch);
        });
    }

    // The system keys of an application that the user profile has under
    // the same name are left out of it: marked, and not counted. Gives the
    // size that the system keys left in add to the list.
    std::uint64_t shadow(const UnionApp& u, Table& scratch) const {
        const App& ua = user.apps[static_cast<std::size_t>(u.user)];
        const App& sa = system.apps[static_cast<std::size_t>(u.system)];
        std::uint64_t added = 0;
        scratch.init(ua.keyCount);
        for (std::uint32_t k = ua.firstKey; k < ua.firstKey + ua.keyCount; ++k) {
            const Key& key = user.keys[k];
            if (user.marks[k] & REPEATED) continue;
            const char* name = user.text(key.nameOff);
            scratch.insert(hashName(name, key.nameLen - 1u), k, [](std::uint32_t) { return false; });
        }
        for (std::uint32_t k = sa.firstKey; k < sa.firstKey + sa.keyCount; ++k) {
            const Key& key = system.keys[k];
            const char* name = system.text(key.nameOff);
            const std::uint16_t n = key.nameLen;
            const bool shadowed = scratch.find(hashName(name, n - 1u), [&](std::uint32_t o) {
                                      return user.keys[o].nameLen == n &&
                                             std::memcmp(user.text(user.keys[o].nameOff), name, n) == 0;
                                  }) >= 0;
            if (shadowed)
                system.marks[k] |= SHADOWED;
            else
                added += n;
        }
        return added;
    }

    // The application of the union with this name, or -1.
    std::int64_t find(const Name& name) const {
        if (cursor.generation == generation) {
            const std::uint32_t i = cursor.app;
            if (i < apps.size() && name.is(apps[i].name, apps[i].nameLen)) return apps[i].first;
            if (i + 1 < apps.size() && name.is(apps[i + 1].name, apps[i + 1].nameLen)) {
                cursor.app = i + 1;
                return apps[i + 1].first;
            }
        }
        std::int64_t i = appTable.find(name.hash(), [&](std::uint32_t o) { return name.is(apps[o].name, apps[o].nameLen); });
        if (i >= 0) {
            if (cursor.generation != generation) cursor = Cursor{generation, 0, nullptr, 0, 0, 0};
            cursor.app = static_cast<std::uint32_t>(i);
        }
        return i;
    }

    // The answer when the query names the application last asked for and,
    // in it, the key after the last one answered (ahead) or that key again;
    // else null. This is how a walk over the lists asks: for the size of a
    // value, then for the value. It costs two name comparisons.
    const Key* quick(const char* app, const char* key, bool ahead, const Profile** from) const {
        const Cursor& c = cursor;
        if (c.generation != generation || !c.profile) return nullptr;
        const UnionApp& a = apps[c.app];
        if (a.first != c.keyApp || !sameName(app, a.name, a.nameLen)) return nullptr;
        const Profile& p = *static_cast<const Profile*>(c.profile);
        const std::uint32_t k = ahead ? c.key + 1 : c.key;
        if (k >= c.end || p.marks[k] != 0 || !sameName(key, p.text(p.keys[k].nameOff), p.keys[k].nameLen)) return nullptr;
        cursor.key = k;
        *from = &p;
        return &p.keys[k];
    }

    // Whether key k of profile p is the answer for the union application u.
    static bool answers(const Profile& p, std::int32_t app, std::uint32_t k, const Name& name) {
        return app >= 0 && p.keyIs(k, p.apps[static_cast<std::size_t>(app)], name) && p.marks[k] == 0;
    }

    const Key* remember(std::int64_t app, const Profile& p, std::int32_t in, std::uint32_t k, const Profile** from) const {
        const App& a = p.apps[static_cast<std::size_t>(in)];
        cursor.generation = generation;
        cursor.profile = &p;
        cursor.key = k;
        cursor.keyApp = static_cast<std::uint32_t>(app);
        cursor.end = a.firstKey + a.keyCount;
        *from = &p;
        return &p.keys[k];
    }

    // A key of an application of the union, or null. A walk asks for the
    // size of the key after the last one, then for that key's value: ahead
    // says which of the two to try first. A new list starts with the first
    // key of either profile's application.
    const Key* key(std::int64_t app, const Name& name, bool ahead, const Profile** from) const {
        const UnionApp& u = apps[static_cast<std::size_t>(app)];
        if (cursor.generation == generation && cursor.profile) {
            const Profile& p = cursor.profile == &user ? user : system;
            const std::int32_t in = &p == &user ? u.user : u.system;
            const std::uint32_t first = ahead ? cursor.key + 1 : cursor.key;
            const std::uint32_t second = ahead ? cursor.key : cursor.key + 1;
            if (answers(p, in, first, name)) return remember(app, p, in, first, from);
            if (answers(p, in, second, name)) return remember(app, p, in, second, from);
        }
        if (u.user >= 0) {
            const std::uint32_t k = user.apps[static_cast<std::size_t>(u.user)].firstKey;
            if (answers(user, u.user, k, name)) return remember(app, user, u.user, k, from);
        }
        if (u.system >= 0) {
            const std::uint32_t k = system.apps[static_cast<std::size_t>(u.system)].firstKey;
            if (answers(system, u.system, k, name)) return remember(app, system, u.system, k, from);
        }
        if (u.user >= 0) {
            std::int64_t k = user.findKey(static_cast<std::uint32_t>(u.user), name);
            if (k >= 0) return remember(app, user, u.user, static_cast<std::uint32_t>(k), from);
        }
        if (u.system >= 0) {
            std::int64_t k = system.findKey(static_cast<std::uint32_t>(u.system), name);
            if (k >= 0 && !(system.marks[static_cast<std::size_t>(k)] & SHADOWED))
                return remember(app, system, u.system, static_cast<std::uint32_t>(k), from);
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

// A profile opened, to be read by whichever thread takes it.
struct Opened {
    Profile* profile;
    int fd;
    std::string* problem;
};

void readShare(void* context, unsigned index) {
    Opened& o = static_cast<Opened*>(context)[index];
    readOpened(*o.profile, o.fd, o.problem);
}

// Two large profiles are read side by side: reading one waits mostly on
// memory, and the other thread's waits overlap with it. Small ones are
// read one after the other.
Profiles* loadProfiles() {
    Profiles* all = new Profiles;
    std::string userProblem, systemProblem;
    const int userFd = openProfile(all->user, "user", profilePath("USER_INI", "C:\\OS2\\OS2.INI"), &userProblem);
    const int systemFd =
        openProfile(all->system, "system", profilePath("SYSTEM_INI", "C:\\OS2\\OS2SYS.INI"), &systemProblem);
    Opened opened[2] = {{&all->user, userFd, &userProblem}, {&all->system, systemFd, &systemProblem}};
    const bool sideBySide = large(userFd) && large(systemFd);
    rtRunShared(sideBySide ? 2 : 1, readShare, opened);
    if (!sideBySide) readShare(opened, 1);
    for (std::string* problem : {&userProblem, &systemProblem})
        if (!problem->empty()) all->problems.push_back(*problem);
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

const Profiles& loadOnce() {
    std::lock_guard<std::mutex> hold(loadLock);
    Profiles* p = loaded.load(std::memory_order_relaxed);
    if (!p) {
        p = loadProfiles();
        loaded.store(p, std::memory_order_release);
    }
    return *p;
}

// Loaded once; from then on every query reads without a lock.
inline const Profiles& profiles() {
    const Profiles* p = loaded.load(std::memory_order_acquire);
    return p ? *p : loadOnce();
}

// Visits the names of a list in order, each name's bytes with its NUL,
// until visit returns false.
template <typename Visit>
void forEachName(const Profiles& all, std::int64_t app, Visit visit) {
    if (app < 0) {
        for (const UnionApp& u : all.apps)
            if (!visit(u.name, u.nameLen)) return;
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
            const Key& key = all.system.keys[k];
            if (all.system.marks[k] & SHADOWED) continue;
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
    *which = app ? all.find(Name(app)) : -1;
    if (*which >= 0) all.prepare(*which);
    return !app || *which >= 0;
}

// Any other question: by name, through the tables.
__attribute__((noinline)) const Key* findValueByName(const Profiles& all, PCSZ app, PCSZ key, bool ahead,
                                                     const Profile** from) {
    std::int64_t u = all.find(Name(app));
    if (u < 0) return nullptr;
    all.prepare(u);
    return all.key(u, Name(key), ahead, from);
}

inline const Key* findValue(const Profiles& all, PCSZ app, PCSZ key, bool ahead, const Profile** from) {
    if (!all.any || !app || !key) return nullptr;
    if (const Key* k = all.quick(app, key, ahead, from)) return k;
    return findValueByName(all, app, key, ahead, from);
}

BOOL querySize(HINI hini, PCSZ app, PCSZ key, ULONG* pulReqLen) {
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

ULONG queryString(HINI hini, PCSZ app, PCSZ key, PCSZ pszDefault, PVOID pBuffer, ULONG cchBufferMax) {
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

BOOL queryData(HINI hini, PCSZ app, PCSZ key, PVOID pBuffer, ULONG* pulBufferLength) {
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

bool takeProblem(std::string* text) {
    if (!text) return false;
    std::lock_guard<std::mutex> hold(loadLock);
    Profiles* p = loaded.load(std::memory_order_relaxed);
    if (!p) return false;
    for (Profile* profile : {&p->user, &p->system}) {
        if (profile->readable && !profile->cutReported && profile->bytes.cut()) {
            profile->cutReported = true;
            p->problems.push_back(profile->what +
                                  " was cut short by another process while it was read; what was cut off read as zeros");
        }
    }
    if (p->reported >= p->problems.size()) return false;
    *text = p->problems[p->reported++];
    return true;
}

}  // namespace

// A query that cannot have the memory it needs (the profiles' index, an
// application's marks) fails like one for something that is not there.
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

void PrfReset() {
    std::lock_guard<std::mutex> hold(loadLock);
    delete loaded.exchange(nullptr, std::memory_order_acq_rel);
}
