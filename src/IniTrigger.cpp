// The profile change trigger: measures the user and system profiles
// together (the application list, every key list, every value byte) and
// switches archiving when one of the measures has moved past its threshold.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// A work buffer 10 bytes larger than the content reported for it, straight
// from malloc: there is one for every key.
char* workBuffer(ULONG reported) {
    if (reported > 0xFFFFFFFFu - 10) return nullptr;  // its length would not fit a ULONG
    return static_cast<char*>(std::malloc(static_cast<std::size_t>(reported) + 10));
}

// A name list read into its work buffer, or null when the buffer cannot be
// had or the read gives nothing. What the read leaves is cleared: a list
// shorter than reported must not leave old heap bytes for the walk to read
// as names.
char* readList(const char* app, ULONG reported) {
    char* list = workBuffer(reported);
    if (!list) return nullptr;
    ULONG got = PrfQueryProfileString(HINI_PROFILE, app, nullptr, "", list, reported);
    if (got == 0) {
        std::free(list);
        return nullptr;
    }
    if (got > reported) got = reported;
    std::memset(list + got, 0, static_cast<std::size_t>(reported) + 10 - got);
    return list;
}

// The length of the next name of a list, or 0 when the walk ends there:
// nothing left, the closing NUL, or a name whose NUL lies past what is left.
std::size_t nextName(const char* name, ULONG left) {
    if (left == 0 || name[0] == '\0') return 0;
    const void* nul = std::memchr(name, '\0', left);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : 0;
}

void reportProfileProblems() {
    std::string problem;
    while (PrfTakeProblem(&problem)) warn("%s", problem.c_str());
}

// The sum of the bytes, each taken as 0 to 255, modulo 2^32. Where SSE2 is
// there, one instruction adds sixteen bytes into two 64-bit halves.
std::uint32_t byteSum(const unsigned char* p, std::size_t n) {
    std::uint64_t sum = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; n >= 16; n -= 16, p += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
    if (n >= 8) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero));
        p += 8;
        n -= 8;
    }
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    for (; n > 0; --n) sum += *p++;
    return static_cast<std::uint32_t>(sum);
}

// What applications add to the measures: their key-list sizes and their
// value bytes, both modulo 2^32.
struct Measures {
    std::uint32_t keySize = 0;
    std::uint32_t keyValues = 0;
};

void measureValue(const char* app, const char* key, Measures& m) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, key, &size)) return;
    unsigned char* tmp = reinterpret_cast<unsigned char*>(workBuffer(size));
    if (!tmp) return;
    ULONG length = size + 10;
    if (PrfQueryProfileData(HINI_PROFILE, app, key, tmp, &length)) {
        if (length > size + 10) length = size + 10;
        m.keyValues += byteSum(tmp, length);
    }
    std::free(tmp);
}

void measureApplication(const char* app, Measures& m) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, nullptr, &size)) return;
    m.keySize += size;
    if (char* key = readList(app, size)) {
        const char* tmpKey = key;
        ULONG tmpKeySize = size;
        for (std::size_t n; (n = nextName(tmpKey, tmpKeySize)) != 0;) {
            measureValue(app, tmpKey, m);
            tmpKeySize -= static_cast<ULONG>(n + 1);
            tmpKey += n + 1;
        }
        std::free(key);
    }
}

// The walk over the application list, handing out one name at a time to
// whichever thread asks: every name once, in list order.
class ApplicationWalk {
public:
    ApplicationWalk(const char* list, ULONG size) : tmpAppl_(list), tmpApplSize_(size) {}

    const char* next() {
        std::lock_guard<std::mutex> hold(lock_);
        const std::size_t n = nextName(tmpAppl_, tmpApplSize_);
        if (n == 0) return nullptr;
        const char* name = tmpAppl_;
        tmpApplSize_ -= static_cast<ULONG>(n + 1);
        tmpAppl_ += n + 1;
        return name;
    }

    // Summed apart and handed over once: sums of several threads side by
    // side would share a cache line.
    Measures measure() {
        Measures m;
        while (const char* app = next()) measureApplication(app, m);
        return m;
    }

private:
    std::mutex lock_;
    const char* tmpAppl_;
    ULONG tmpApplSize_;
};

// The applications are measured independently of each other and the sums
// do not depend on their order, so a long list is shared out among the
// threads kept for such work. Below this list size, sharing it costs more
// than it saves.
constexpr ULONG SHARED_FROM = 4096;
constexpr unsigned MOST_SHARES = 8;

struct Sharing {
    ApplicationWalk* walk;
    Measures* shares;
};

void measureShare(void* context, unsigned index) {
    Sharing& s = *static_cast<Sharing*>(context);
    s.shares[index] = s.walk->measure();
}

Measures measureApplications(const char* list, ULONG size) {
    ApplicationWalk walk(list, size);
    unsigned count = size < SHARED_FROM ? 1 : 1 + rtSharedThreads();
    if (count > MOST_SHARES) count = MOST_SHARES;
    Measures shares[MOST_SHARES];
    Sharing sharing{&walk, shares};
    rtRunShared(count, measureShare, &sharing);
    Measures sum;
    for (unsigned i = 0; i < count; ++i) {
        sum.keySize += shares[i].keySize;
        sum.keyValues += shares[i].keyValues;
    }
    return sum;
}

void measureProfiles() {
    ULONG size = 0;
    BOOL listed = PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size);
    reportProfileProblems();
    if (!listed) return;
    cApplSize = size;

    char* appl = readList(nullptr, cApplSize);
    if (!appl) return;
    cKeySize = 0;
    const Measures m = measureApplications(appl, cApplSize);
    cKeySize += m.keySize;
    cKeyValues += m.keyValues;
    std::free(appl);
}

// One judgement: made only with a current value and a threshold; a stored
// 0 never fires. The stored value follows only its own firing test.
void judge(std::uint32_t current, std::uint32_t& stored, std::int32_t threshold) {
    if (current == 0 || threshold == 0) return;
    if (stored != 0 && percentageChangeFires(current, stored, threshold)) {
        stored = current;
        switchArchivingAutoOn(TRUE);
    } else {
        switchArchivingAutoOn(FALSE);
    }
}

}  // namespace

void checkIniFiles(void*) {
    measureProfiles();
    reportProfileProblems();  // a profile cut short during the walk is known only now

    judge(cApplSize, applSize, ApplPercent);
    judge(cKeySize, keySize, KeyPercent);
    if (keyValues < 2) keyValues = 2;
    judge(cKeyValues, keyValues, KeyValuePercent);

    // A missing stored measure: take all three and archive now.
    if (applSize == 0 || keySize == 0) {
        applSize = cApplSize;
        keySize = cKeySize;
        keyValues = cKeyValues;
        switchArchivingOn(TRUE);
    }

    threadedIniCheckEnded.store(1, std::memory_order_release);
}
