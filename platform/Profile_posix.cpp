// The user and system profiles: OS/2 binary profile files, each read whole
// into memory, checked and indexed once, then measured together in one
// pass over the indexes. What the bytes of a file must be is
// ProfileFormat.cpp's.
#include "Platform.h"
#include "Host_posix.h"
#include "PlatformTesting.h"
#include "ProfileFormat.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory_resource>
#include <unordered_map>
#include <vector>

namespace {

using profile::App;
using profile::Index;
using profile::Key;

// No OS/2 system writes a profile this large; a larger one is refused
// before a byte of it is read.
constexpr std::uint64_t LARGEST_PROFILE = 64u << 20;

void (*beforeRead)() = nullptr;
std::atomic<std::uint64_t> lastWork{0};

// Memory for a whole file. A fresh allocation that read fills is faulted
// in page by page; in huge pages, where the host has them, it takes a
// fault for every 2 MiB instead.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() {
        if (mapped_ > 0) munmap(map_, mapped_);
    }

    bool allocate(std::size_t n) {
        if (n == 0) return true;
        constexpr std::size_t HUGE_PAGE = 2u << 20;
        void* p = mmap(nullptr, n + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        map_ = p;
        mapped_ = n + HUGE_PAGE;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
        data_ = static_cast<char*>(p) + ((HUGE_PAGE - at % HUGE_PAGE) % HUGE_PAGE);
#ifdef MADV_HUGEPAGE
        // Only whole huge pages: each is cleared whole when first touched.
        if (n >= HUGE_PAGE) madvise(data_, n / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);  // only a hint
#endif
        return true;
    }
    char* data() { return data_; }

private:
    void* map_ = nullptr;
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
};

// One profile file, as read.
struct ProfileFile {
    bool exists = false;
    Bytes bytes;
    Index index;
};

bool sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct Failed {
    int reason, err, record;
    std::uint64_t offset, length;
};

// Reads the open file whole and checks it; false with *f when that fails.
bool readOpen(int fd, ProfileFile& p, Failed* f, std::uint64_t* work) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        *f = Failed{PRF_UNREADABLE, errno, 0, 0, 0};
        return false;
    }
    if (static_cast<std::uint64_t>(opened.st_size) > LARGEST_PROFILE) {
        *f = Failed{PRF_DAMAGED, PRF_TOO_LARGE, 0, 0, static_cast<std::uint64_t>(opened.st_size)};
        return false;
    }
    if (beforeRead) beforeRead();
    const std::size_t length = static_cast<std::size_t>(opened.st_size);
    if (!p.bytes.allocate(length)) {
        *f = Failed{PRF_UNREADABLE, ENOMEM, 0, 0, 0};
        return false;
    }
    // Read in pieces that stay in the cache while their sums are taken.
    constexpr std::size_t PIECE = 256u << 10;
    profile::ByteSums sums(length);
    std::size_t got = 0;
    while (got < length) {  // a short read is continued: only the end of the file counts
        const ssize_t r = ::read(fd, p.bytes.data() + got, length - got < PIECE ? length - got : PIECE);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *f = Failed{PRF_UNREADABLE, errno, 0, 0, 0};
            return false;
        }
        if (r == 0) break;
        sums.add(p.bytes.data() + got, static_cast<std::size_t>(r));
        *work += static_cast<std::size_t>(r);
        got += static_cast<std::size_t>(r);
    }
    // What was read must be the file as it was opened: a profile that
    // another process cuts short or rewrites meanwhile is not measured.
    if (got < length) {
        *f = Failed{PRF_DAMAGED, PRF_CUT_SHORT, 0, got, length};
        return false;
    }
    struct stat after;
    if (fstat(fd, &after) != 0) {
        *f = Failed{PRF_UNREADABLE, errno, 0, 0, 0};
        return false;
    }
    if (!sameStatus(opened, after)) {
        *f = Failed{PRF_DAMAGED, PRF_CHANGED, 0, 0, length};
        return false;
    }
    profile::Damage d;
    if (!profile::check(std::string_view(p.bytes.data(), length), sums, &p.index, &d, work)) {
        *f = Failed{PRF_DAMAGED, d.kind, d.record, d.offset, d.length};
        return false;
    }
    return true;
}

// Loads one profile; a file that does not exist leaves it empty. False
// with *f when it exists and cannot be had.
bool load(const char* os2Path, ProfileFile& p, Failed* f, std::uint64_t* work) {
    const int fd = openRegularFile(os2Path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        if (missing(err)) return true;
        *f = err == RT_EOFFDRIVE ? Failed{PRF_OFF_DRIVE, err, 0, 0, 0}
             : err == RT_ENOTREG ? Failed{PRF_NOT_REGULAR, err, 0, 0, 0}
                                 : Failed{PRF_UNREADABLE, err, 0, 0, 0};
        return false;
    }
    p.exists = true;
    bool ok;
    try {
        ok = readOpen(fd, p, f, work);
    } catch (const std::bad_alloc&) {
        *f = Failed{PRF_UNREADABLE, ENOMEM, 0, 0, 0};
        ok = false;
    }
    ::close(fd);
    return ok;
}

// An application name of the pair: its first record in each profile, and
// what its key list answers, taken once however often it is listed.
struct Application {
    const App* user = nullptr;
    const App* system = nullptr;
    bool measured = false;
    bool listed = false;  // its key list's size fits a ULONG
    std::uint32_t listSize = 0;
    std::uint32_t valueSum = 0;
};

// Calls visit for each piece of a listed name as the list's walk meets it:
// the list holds the name and its NUL, and the walk reads up to each NUL.
// False when a piece is empty, where the walk of the whole list ends.
template <typename Visit>
bool pieces(std::string_view name, std::uint64_t* work, Visit visit) {
    *work += name.size() + 1;
    for (;;) {
        const std::size_t nul = name.find('\0');
        const std::string_view piece = name.substr(0, nul);
        if (piece.empty()) return false;
        visit(piece);
        if (nul == std::string_view::npos) return true;
        name.remove_prefix(nul + 1);
    }
}

// Where a long name's bytes lie. Records may share a name's bytes, a
// thousand applications one 64 KB name; a name longer than this is read
// once for all the records that share its bytes, so the names read stay
// within a small multiple of the file whatever the records share.
constexpr std::size_t SHORT_NAME = 64;

struct Place {
    const char* at;
    std::size_t size;
    bool operator==(const Place& o) const { return at == o.at && size == o.size; }
};

struct PlaceHash {
    std::size_t operator()(const Place& p) const {
        return std::hash<const void*>()(p.at) ^ (p.size * 0x9E3779B97F4A7C15ull);
    }
};

Place placeOf(std::string_view name) { return Place{name.data(), name.size()}; }

// What a listed name adds to the walk of its list, up to the first empty
// piece (whole false there).
struct Walked {
    std::uint32_t keySize = 0;
    std::uint32_t valueSum = 0;
    bool whole = true;
};

// The key list of one application, and the value bytes of each key it
// lists: the user profile's keys, then the system profile's that the user
// profile lacks. A key's value is that of the first key of its name, the
// user profile's before the system profile's.
struct First {
    std::uint32_t valueSum;
    bool fromUser;
};

// A key of an application's list, and the value sum of the first key of
// its name.
struct Listed {
    std::string_view name;
    std::uint32_t valueSum;
};

// The lookup of one application's keys by name; its nodes come from
// memory that is reused for the next application.
struct KeyLookup {
    std::pmr::monotonic_buffer_resource memory;
    std::vector<Listed> listed;
};

void measureApplication(const ProfileFile& user, const ProfileFile& system, Application& a, KeyLookup& lookup,
                        std::uint64_t* work) {
    a.measured = true;
    lookup.memory.release();
    std::pmr::unordered_map<std::string_view, First> first(&lookup.memory);
    std::pmr::unordered_map<Place, First*, PlaceHash> firstAt(&lookup.memory);
    std::pmr::unordered_map<Place, Walked, PlaceHash> walkedAt(&lookup.memory);
    std::vector<Listed>& listed = lookup.listed;
    listed.clear();
    std::uint64_t size = 1;
    auto take = [&](const ProfileFile& file, const App* app, bool fromUser) {
        if (!app) return;
        for (std::size_t k = app->first; k < app->first + app->count; ++k) {
            const Key& key = file.index.keys[k];
            *work += 1;
            First** known = nullptr;
            if (key.name.size() > SHORT_NAME) {
                known = &firstAt.try_emplace(placeOf(key.name), nullptr).first->second;
            }
            First* f;
            bool newName;
            if (known && *known) {
                f = *known;
                newName = false;
            } else {
                auto [at, isNew] = first.try_emplace(key.name, First{key.valueSum, fromUser});
                f = &at->second;
                newName = isNew;
                if (known) *known = f;
            }
            if (!newName && f->fromUser && !fromUser) continue;  // the user profile's shadows it
            listed.push_back(Listed{key.name, f->valueSum});
            size += key.name.size() + 1;
        }
    };
    first.reserve((a.user ? a.user->count : 0) + (a.system ? a.system->count : 0));
    take(user, a.user, true);
    take(system, a.system, false);
    if (size > 0xFFFFFFFFu) return;
    a.listed = true;
    a.listSize = static_cast<std::uint32_t>(size);
    auto walk = [&](const Listed& key) {
        Walked w;
        // A name without a NUL inside is one piece, already looked up.
        if (!key.name.empty() && key.name.find('\0') == std::string_view::npos) {
            *work += key.name.size() + 1;
            w.valueSum = key.valueSum;
            return w;
        }
        w.whole = pieces(key.name, work, [&](std::string_view piece) {
            auto at = first.find(piece);
            if (at != first.end()) w.valueSum += at->second.valueSum;
        });
        return w;
    };
    for (const Listed& key : listed) {
        Walked w;
        if (key.name.size() <= SHORT_NAME) {
            w = walk(key);
        } else {
            auto [at, isNew] = walkedAt.try_emplace(placeOf(key.name));
            if (isNew) at->second = walk(key);
            w = at->second;
        }
        a.valueSum += w.valueSum;
        if (!w.whole) break;
    }
}

void measure(const ProfileFile& user, const ProfileFile& system, ProfileMeasures* m, std::uint64_t* work) {
    *m = ProfileMeasures{0, 0, 0};
    std::unordered_map<std::string_view, Application> byName;
    KeyLookup lookup;
    byName.reserve(user.index.apps.size() + system.index.apps.size());
    // The application list: every record of the user profile, then those of
    // the system profile whose name the user profile lacks.
    std::unordered_map<Place, Application*, PlaceHash> appAt;
    auto named = [&](std::string_view name) -> Application& {
        if (name.size() <= SHORT_NAME) return byName[name];
        auto [at, isNew] = appAt.try_emplace(placeOf(name), nullptr);
        if (isNew) at->second = &byName[name];
        return *at->second;
    };
    std::vector<const App*> list;
    std::uint64_t size = 1;
    for (const App& app : user.index.apps) {
        Application& a = named(app.name);
        if (!a.user) a.user = &app;
        list.push_back(&app);
        size += app.name.size() + 1;
        *work += 1;
    }
    for (const App& app : system.index.apps) {
        Application& a = named(app.name);
        if (!a.system) a.system = &app;
        if (!a.user) {
            list.push_back(&app);
            size += app.name.size() + 1;
        }
        *work += 1;
    }
    // A list whose size a ULONG cannot hold is not reported: nothing is
    // measured.
    if (size > 0xFFFFFFFFu) return;
    m->applSize = static_cast<ULONG>(size);

    auto walk = [&](std::string_view name) {
        Walked w;
        w.whole = pieces(name, work, [&](std::string_view piece) {
            auto at = byName.find(piece);
            if (at == byName.end()) return;
            Application& a = at->second;
            if (!a.measured) measureApplication(user, system, a, lookup, work);
            if (!a.listed) return;
            w.keySize += a.listSize;
            w.valueSum += a.valueSum;
        });
        return w;
    };
    std::unordered_map<Place, Walked, PlaceHash> walkedAt;
    for (const App* app : list) {
        Walked w;
        if (app->name.size() <= SHORT_NAME) {
            w = walk(app->name);
        } else {
            auto [at, isNew] = walkedAt.try_emplace(placeOf(app->name));
            if (isNew) at->second = walk(app->name);
            w = at->second;
        }
        m->keySize += w.keySize;
        m->keyValues += w.valueSum;
        if (!w.whole) break;
    }
}

int measurePair(const char* userIni, const char* systemIni, ProfileMeasures* measures, ProfileFailure failures[2]) {
    std::uint64_t work = 0;
    ProfileFile user, system;
    int failed = 0;
    // Both are read, so that each one that fails is told.
    const char* paths[] = {userIni, systemIni};
    ProfileFile* files[] = {&user, &system};
    for (int which : {PRF_USER, PRF_SYSTEM}) {
        Failed f{};
        if (!load(paths[which], *files[which], &f, &work))
            failures[failed++] = ProfileFailure{which, f.reason, f.err, f.record, f.offset, f.length};
    }
    if (failed == 0 && !user.exists && !system.exists)
        failures[failed++] = ProfileFailure{PRF_USER, PRF_NOT_FOUND, ENOENT, 0, 0, 0};
    if (failed == 0) measure(user, system, measures, &work);
    lastWork.store(work, std::memory_order_relaxed);
    return failed;
}

}  // namespace

int rtMeasureProfiles(const char* userIni, const char* systemIni, ProfileMeasures* measures,
                      ProfileFailure failures[2]) {
    try {
        return measurePair(userIni, systemIni, measures, failures);
    } catch (const std::bad_alloc&) {  // indexing the pair
        failures[0] = ProfileFailure{PRF_USER, PRF_UNREADABLE, ENOMEM, 0, 0, 0};
        return 1;
    }
}

std::uint64_t testProfileWork() { return lastWork.load(std::memory_order_relaxed); }

void testSetBeforeProfileRead(void (*hook)()) { beforeRead = hook; }
