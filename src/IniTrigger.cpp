// The profile change trigger: measures the user and system profiles
// together (the application list, every key list, every value byte) and
// switches archiving when one of the measures has moved past its threshold.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// A work buffer 10 bytes larger than the content reported for it.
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

// The sum of the bytes, each taken as 0 to 255, modulo 2^32. Summed in
// blocks of 16, which the compiler turns into vector additions.
std::uint32_t byteSum(const unsigned char* p, ULONG n) {
    std::uint32_t sum = 0;
    for (; n >= 16; n -= 16, p += 16)
        for (int i = 0; i < 16; ++i) sum += p[i];
    for (; n > 0; --n) sum += *p++;
    return sum;
}

void measureValue(const char* app, const char* key) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, key, &size)) return;
    char* tmp = workBuffer(size);
    if (!tmp) return;
    ULONG length = size + 10;
    if (PrfQueryProfileData(HINI_PROFILE, app, key, tmp, &length)) {
        if (length > size + 10) length = size + 10;
        cKeyValues += byteSum(reinterpret_cast<const unsigned char*>(tmp), length);
    }
    std::free(tmp);
}

void measureApplication(const char* app) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, nullptr, &size)) return;
    cKeySize += size;
    char* key = readList(app, size);
    if (!key) return;
    const char* tmpKey = key;
    ULONG tmpKeySize = size;
    for (std::size_t n; (n = nextName(tmpKey, tmpKeySize)) != 0;) {
        measureValue(app, tmpKey);
        tmpKeySize -= static_cast<ULONG>(n + 1);
        tmpKey += n + 1;
    }
    std::free(key);
}

// A profile that exists but cannot be read fails the whole measurement:
// half of the pair measured as the pair would store half the desktop's
// measures, and the repaired profile would fire again.
bool profilesFailed() {
    std::string problem;
    while (PrfTakeProblem(&problem)) {
        fail("%s; nothing is decided and the stored profile measurements stay", problem.c_str());
        explain(Topic::profiles, "a profile failed: %s", problem.c_str());
    }
    if (!PrfProfileFailed()) return false;
    explain(Topic::profiles, "nothing decided: a profile that exists could not be measured");
    return true;
}

// USER_INI and SYSTEM_INI name OS/2 paths; a host path there names nothing.
void warnUnfoundProfile(const char* variable, const char* what, const char* usual) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    const int kind = rtKindOf(path);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK)
        warn("%s %s not found (host path %s), so it counts as missing; %s names an OS/2 path such as %s, which "
             "lies on the drive's link in the working directory",
             what, path, rtHostPath(path).c_str(), variable, usual);
}

// False when the measurement failed.
bool measureProfiles() {
    ULONG size = 0;
    BOOL listed = PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size);
    warnUnfoundProfile("USER_INI", "user profile", "C:\\OS2\\OS2.INI");
    warnUnfoundProfile("SYSTEM_INI", "system profile", "C:\\OS2\\OS2SYS.INI");
    if (profilesFailed()) return false;
    if (!listed) {
        explain(Topic::profiles, "nothing measured: the profiles list no application");
        return true;
    }
    cApplSize = size;

    char* appl = readList(nullptr, cApplSize);
    if (!appl) return true;
    cKeySize = 0;
    const char* tmpAppl = appl;
    ULONG tmpApplSize = cApplSize;
    for (std::size_t n; (n = nextName(tmpAppl, tmpApplSize)) != 0;) {
        measureApplication(tmpAppl);
        tmpApplSize -= static_cast<ULONG>(n + 1);
        tmpAppl += n + 1;
    }
    std::free(appl);
    return true;
}

void explainJudgement(const char* what, std::uint32_t current, std::uint32_t stored, std::int32_t threshold) {
    if (!explaining) return;
    const char* verdict = threshold == 0               ? "not judged (threshold 0)"
                          : current == 0               ? "not judged (nothing measured)"
                          : stored == 0   ? "not fired (nothing stored)"
                          : percentageChangeFires(current, stored, threshold) ? "fired"
                                                                               : "not fired";
    explain(Topic::profiles, "%s now %u, stored %u, %s, threshold %s: %s", what, static_cast<unsigned>(current),
            static_cast<unsigned>(stored), changeText(current, stored).c_str(), percentText(threshold).c_str(),
            verdict);
}

// One judgement: made only with a current value and a threshold; a stored
// 0 never fires. The stored value follows only its own firing test.
void judge(const char* what, std::uint32_t current, std::uint32_t& stored, std::int32_t threshold) {
    explainJudgement(what, current, stored, threshold);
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
    if (!measureProfiles()) {
        threadedIniCheckEnded.store(1, std::memory_order_release);
        return;
    }

    judge("application list", cApplSize, applSize, ApplPercent);
    judge("key lists", cKeySize, keySize, KeyPercent);
    if (keyValues < 2) keyValues = 2;
    judge("value bytes", cKeyValues, keyValues, KeyValuePercent);

    // A missing stored measure: take all three and archive now.
    if (applSize == 0 || keySize == 0) {
        applSize = cApplSize;
        keySize = cKeySize;
        keyValues = cKeyValues;
        explain(Topic::profiles, "no application list or key list size stored: %s",
                dryRun ? "would store all three measures and switch archiving on directly"
                       : "all three measures stored, archiving switched on directly");
        explainDirectSwitchOn();
        switchArchivingOn(TRUE);
    }

    threadedIniCheckEnded.store(1, std::memory_order_release);
}
