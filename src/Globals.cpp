// The program-wide variables. Their values before the loader runs are set
// in one place, initProgramState, for the program and the tests alike.
#include <cstring>
#include <new>

#include "ProtoT.h"
#include "Tolvane.h"

// Holds the run's shared state as plain globals that the loader fills and the triggers read and
// update. The eight paths live in heap buffers, so allocPathBuffers has to succeed before the
// loader runs; the rest is fixed storage. Measures come in pairs: applSize is what the state file
// stored, cApplSize what this run measured, and the triggers compare the two.
char* iniFile = nullptr;
char* logFile = nullptr;
char* logFileCpy = nullptr;
char* keyFile = nullptr;
char* bootDir = nullptr;
char* checkDir = nullptr;
char* archBaseFile = nullptr;
char* archBaseFName = nullptr;

char bootDrive[3];
char DInitiated[DATE_BUF];
char MInitiated[DATE_BUF];
char YInitiated[DATE_BUF];
char DLast[DATE_BUF];
char MLast[DATE_BUF];
char YLast[DATE_BUF];
char mustSwitchOff[SWITCH_BUF];
char rmustSwitchOff[SWITCH_BUF];

std::int32_t di;
std::int32_t mi;
std::int32_t yi;
std::int32_t FileSizePercent;
std::int32_t FileCountPercent;
std::int32_t ApplPercent;
std::int32_t KeyPercent;
std::int32_t KeyValuePercent;
std::uint32_t fileOffset;
std::uint32_t logCopy;

std::int32_t fileCount;
std::int32_t fileSizes;
std::int32_t cFileCount;
std::int32_t cFileSizes;
std::uint32_t applSize;
std::uint32_t keySize;
std::uint32_t keyValues;
std::uint32_t cApplSize;
std::uint32_t cKeySize;
std::uint32_t cKeyValues;

// 1 means no worker of that kind is running. checkIniFiles stores it last, with release order, so
// an acquiring reader that sees 1 also sees its measures.
std::atomic<std::int32_t> threadedDirSizeEnded;
std::atomic<std::int32_t> threadedIniCheckEnded;

namespace {

char** const pathBuffers[] = {&iniFile, &logFile, &logFileCpy, &keyFile,
                              &bootDir, &checkDir, &archBaseFile, &archBaseFName};

}  // namespace

// A buffer already there keeps its contents, so a repeated call is harmless. On failure all eight
// are released, including ones from an earlier call.
bool allocPathBuffers() {
    for (char** p : pathBuffers) {
        if (*p) continue;
        *p = new (std::nothrow) char[PATH_BUF];
        if (!*p) {
            releasePathBuffers();
            return false;
        }
        std::memset(*p, 0, PATH_BUF);
    }
    return true;
}

// Copes with a half-filled set, since delete[] ignores null.
void releasePathBuffers() {
    for (char** p : pathBuffers) {
        delete[] *p;
        *p = nullptr;
    }
}

void initProgramState() {
    for (char** p : pathBuffers)
        if (*p) std::memset(*p, 0, PATH_BUF);
    bootDrive[0] = '\0';
    for (char* t : {DInitiated, MInitiated, YInitiated, DLast, MLast, YLast}) std::memset(t, 0, DATE_BUF);
    std::memset(mustSwitchOff, 0, SWITCH_BUF);
    std::memset(rmustSwitchOff, 0, SWITCH_BUF);
    di = mi = yi = 0;
    FileSizePercent = FileCountPercent = ApplPercent = KeyPercent = KeyValuePercent = 0;
    fileOffset = DEFAULT_FILE_OFFSET;
    logCopy = 0;
    fileCount = fileSizes = cFileCount = cFileSizes = 0;
    applSize = keySize = keyValues = cApplSize = cKeySize = cKeyValues = 0;
    threadedDirSizeEnded.store(1);
    threadedIniCheckEnded.store(1);
    resetArchiveRun();
}
