// Times the profile worker alone, in-process: loading the profiles named by
// USER_INI and SYSTEM_INI, and the measuring and judging of checkIniFiles.
// Without the process start and the state file writer's wait for the
// worker, this is what the trigger itself costs. Prints the wall time in microseconds.
#include <chrono>
#include <cstdio>

#include "ProtoT.h"
#include "Tolvane.h"

int main() {
    allocPathBuffers();
    initProgramState();
    auto start = std::chrono::steady_clock::now();
    checkIniFiles(nullptr);
    auto end = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    std::fprintf(stderr, "ApplSize %u KeySize %u KeyValues %u\n", cApplSize, cKeySize, cKeyValues);
    releasePathBuffers();
    return 0;
}
