// The profile change trigger: measures the user and system profiles
// together (the application list, every key list, every value byte) and
// switches archiving when one of the measures has moved past its threshold.
#include <cstdlib>
#include <cstring>
#include <string>

#include "PercentChange.h"
#include "ProfileTrigger.h"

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

void measureValue(ProfileMeasures& m, const char* app, const char* key) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, key, &size)) return;
    char* tmp = workBuffer(size);
    if (!tmp) return;
    ULONG length = size + 10;
    if (PrfQueryProfileData(HINI_PROFILE, app, key, tmp, &length)) {
        if (length > size + 10) length = size + 10;
        m.cKeyValues += byteSum(reinterpret_cast<const unsigned char*>(tmp), length);
    }
    std::free(tmp);
}

void measureApplication(ProfileMeasures& m, const char* app) {
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, nullptr, &size)) return;
    m.cKeySize += size;
    char* key = readList(app, size);
    if (!key) return;
    const char* tmpKey = key;
    ULONG tmpKeySize = size;
    for (std::size_t n; (n = nextName(tmpKey, tmpKeySize)) != 0;) {
        measureValue(m, app, tmpKey);
        tmpKeySize -= static_cast<ULONG>(n + 1);
        tmpKey += n + 1;
    }
    std::free(key);
}

// A profile that exists but cannot be read fails the whole measurement:
// half of the pair measured as the pair would store half the desktop's
// measures, and the repaired profile would fire again.
bool profilesFailed(Verdict& v) {
    std::string problem;
    while (PrfTakeProblem(&problem)) {
        v.messages.fail("%s; nothing is decided and the stored profile measurements stay", problem.c_str());
        v.facts.add("a profile failed: %s", problem.c_str());
    }
    if (!PrfProfileFailed()) return false;
    v.facts.add("nothing decided: a profile that exists could not be measured");
    return true;
}

// USER_INI and SYSTEM_INI name OS/2 paths; a host path there names nothing.
void warnUnfoundProfile(const ProfilePath& profile, const char* what, const char* usual, Messages& messages) {
    if (!profile.named) return;
    const char* path = profile.path.c_str();
    const int kind = rtKindOf(path);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK)
        messages.warn("%s %s not found (host path %s), so it counts as missing; %s names an OS/2 path such as %s, "
                      "which lies on the drive's link in the working directory",
                      what, path, rtHostPath(path).c_str(), profile.variable, usual);
}

void explainJudgement(Facts& facts, const char* what, std::uint32_t current, std::uint32_t stored,
                      std::int32_t threshold) {
    if (!facts.kept) return;
    const char* verdict = threshold == 0               ? "not judged (threshold 0)"
                          : current == 0               ? "not judged (nothing measured)"
                          : stored == 0   ? "not fired (nothing stored)"
                          : percentageChangeFires(current, stored, threshold) ? "fired"
                                                                               : "not fired";
    facts.add("%s now %u, stored %u, %s, threshold %s: %s", what, static_cast<unsigned>(current),
              static_cast<unsigned>(stored), changeText(current, stored).c_str(), percentText(threshold).c_str(),
              verdict);
}

// One judgement: made only with a current value and a threshold; a stored
// 0 never fires. The stored value follows only its own firing test.
void judge(ProfileVerdict& v, const char* what, std::uint32_t current, std::uint32_t& stored, std::int32_t threshold) {
    explainJudgement(v.facts, what, current, stored, threshold);
    if (current == 0 || threshold == 0) return;
    const bool fires = stored != 0 && percentageChangeFires(current, stored, threshold);
    if (fires) stored = current;
    v.calls.push_back(fires ? TRUE : FALSE);
}

}  // namespace

bool measureProfiles(const Settings& settings, ProfileMeasures* measures, Verdict& v) {
    ProfileMeasures& m = *measures;
    m = ProfileMeasures();
    PrfUseProfiles(settings.userIni.path.c_str(), settings.systemIni.path.c_str());
    ULONG size = 0;
    BOOL listed = PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size);
    warnUnfoundProfile(settings.userIni, "user profile", "C:\\OS2\\OS2.INI", v.messages);
    warnUnfoundProfile(settings.systemIni, "system profile", "C:\\OS2\\OS2SYS.INI", v.messages);
    if (profilesFailed(v)) return false;
    if (!listed) {
        v.facts.add("nothing measured: the profiles list no application");
        return true;
    }
    m.cApplSize = size;

    char* appl = readList(nullptr, m.cApplSize);
    if (!appl) return true;
    const char* tmpAppl = appl;
    ULONG tmpApplSize = m.cApplSize;
    for (std::size_t n; (n = nextName(tmpAppl, tmpApplSize)) != 0;) {
        measureApplication(m, tmpAppl);
        tmpApplSize -= static_cast<ULONG>(n + 1);
        tmpAppl += n + 1;
    }
    std::free(appl);
    return true;
}

ProfileVerdict checkIniFiles(const Settings& settings, const StoredState& stored) {
    ProfileVerdict v;
    v.facts.kept = settings.explaining;
    v.applSize = stored.applSize;
    v.keySize = stored.keySize;
    v.keyValues = stored.keyValues;
    if (!measureProfiles(settings, &v.measured, v)) return v;
    const ProfileMeasures& m = v.measured;

    judge(v, "application list", m.cApplSize, v.applSize, settings.ApplPercent);
    judge(v, "key lists", m.cKeySize, v.keySize, settings.KeyPercent);
    if (v.keyValues < 2) v.keyValues = 2;
    judge(v, "value bytes", m.cKeyValues, v.keyValues, settings.KeyValuePercent);

    // A missing stored measure: take all three and archive now.
    if (v.applSize == 0 || v.keySize == 0) {
        v.applSize = m.cApplSize;
        v.keySize = m.cKeySize;
        v.keyValues = m.cKeyValues;
        v.facts.add("no application list or key list size stored: %s",
                    settings.dryRun ? "would store all three measures and switch archiving on directly"
                                    : "all three measures stored, archiving switched on directly");
        v.switchOnDirectly = true;
    }
    return v;
}
