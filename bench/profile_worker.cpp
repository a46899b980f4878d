// Times the profile trigger alone, in-process: loading the profiles named by
// USER_INI and SYSTEM_INI, and the measuring and judging of checkIniFiles.
// Without the process start, this is what the trigger itself costs. Prints
// the wall time in microseconds.
#include <chrono>
#include <cstdio>

#include "ProfileTrigger.h"

int main() {
    Settings settings;
    chooseProfiles(settings);
    const StoredState stored;
    auto start = std::chrono::steady_clock::now();
    const ProfileVerdict v = checkIniFiles(settings, stored);
    auto end = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    std::fprintf(stderr, "ApplSize %u KeySize %u KeyValues %u\n", v.measured.cApplSize, v.measured.cKeySize,
                 v.measured.cKeyValues);
    return 0;
}
