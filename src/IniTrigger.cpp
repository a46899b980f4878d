// The profile change trigger: measures the user and system profiles
// together (the application list, every key list, every value byte) and
// switches archiving when one of the measures has moved past its threshold.
#include <cstring>
#include <new>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// A work buffer 10 bytes larger than the content reported for it. Lists
// are cleared first: a list shorter than reported must not leave old heap
// bytes for the walk to read as names.
char* workBuffer(ULONG reported, bool clear) {
    if (reported > 0xFFFFFFFFu - 10) return nullptr;  // its length would not fit a ULONG
    const std::size_t n = static_cast<std::size_t>(reported) + 10;
    return clear ? new (std::nothrow) char[n]() : new (std::nothrow) char[n];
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

// The sum of the bytes, each taken as 0 to 255, modulo 2^32. Eight bytes
// at a time: four 16-bit lanes of byte pairs, folded before they can carry.
std::uint32_t byteSum(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t pairs = 0x00FF00FF00FF00FFull;
    std::uint32_t sum = 0;
    while (n >= 8) {
        std::size_t words = n / 8 < 128 ? n / 8 : 128;  // 128 * 2 * 255 fits a lane
        std::uint64_t lanes = 0;
        for (std::size_t i = 0; i < words; ++i, p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            lanes += (w & pairs) + ((w >> 8) & pairs);
        }
        n -= words * 8;
        sum += static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                          (lanes >> 48));
    }
    for (; n > 0; --n) sum += *p++;
    return sum;
}

void measureValue(const char* app, const char* key) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, key, &size)) return;
    unsigned char* tmp = reinterpret_cast<unsigned char*>(workBuffer(size, false));
    if (!tmp) return;
    ULONG length = size + 10;
    if (PrfQueryProfileData(HINI_PROFILE, app, key, tmp, &length)) {
        if (length > size + 10) length = size + 10;
        cKeyValues += byteSum(tmp, length);
    }
    delete[] tmp;
}

void measureApplication(const char* app) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, nullptr, &size)) return;
    cKeySize += size;
    char* key = workBuffer(size, true);
    if (key && PrfQueryProfileString(HINI_PROFILE, app, nullptr, "", key, size) != 0) {
        const char* tmpKey = key;
        ULONG tmpKeySize = size;
        for (std::size_t n; (n = nextName(tmpKey, tmpKeySize)) != 0;) {
            measureValue(app, tmpKey);
            tmpKeySize -= static_cast<ULONG>(n + 1);
            tmpKey += n + 1;
        }
    }
    delete[] key;
}

void measureProfiles() {
    ULONG size = 0;
    BOOL listed = PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size);
    reportProfileProblems();
    if (!listed) return;
    cApplSize = size;

    char* appl = workBuffer(cApplSize, true);
    if (!appl || PrfQueryProfileString(HINI_PROFILE, nullptr, nullptr, "", appl, cApplSize) == 0) {
        delete[] appl;
        return;
    }
    cKeySize = 0;
    const char* tmpAppl = appl;
    ULONG tmpApplSize = cApplSize;
    for (std::size_t n; (n = nextName(tmpAppl, tmpApplSize)) != 0;) {
        measureApplication(tmpAppl);
        tmpApplSize -= static_cast<ULONG>(n + 1);
        tmpAppl += n + 1;
    }
    delete[] appl;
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
