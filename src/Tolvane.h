// Program-wide variables, buffer sizes and shared constants.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform.h"

constexpr std::size_t PATH_BUF = 260;      // a path: 259 characters and a NUL
constexpr std::size_t DATE_BUF = 50;       // a date text buffer
constexpr std::size_t DATE_WORK_BUF = 100; // where a date text is formatted
constexpr std::size_t SWITCH_BUF = 20;     // MustSwitchOff memory
constexpr std::size_t VALUE_BUF = 200;     // a looked-up value: 199 characters
constexpr std::size_t LINE_BUF = 1000;     // a line of the lookup: 999 characters
constexpr std::size_t WALK_BUF = 600;      // a path of the directory walk
constexpr std::size_t KEY_LINE_BUF = 260;  // a line of the key-files list

constexpr std::uint32_t DEFAULT_FILE_OFFSET = 207;
constexpr std::uint32_t ARCHIVE_COUNT_DISTANCE = 8;  // count byte after switch byte
constexpr std::uint32_t MAX_LOG_COPIES = 9;

// Stack of a worker thread. The walk recurses once per directory level, and
// the deepest tree that the walk's paths allow must fit with the host C
// library's own frames on top.
constexpr std::size_t WORKER_STACK = 8u << 20;

constexpr const char* SETTINGS_FILE_NAME = "Tolvane.INA";

// Who writes what. The main thread runs the loader, the switches the
// command line names (the time trigger among them) and the state file
// writer; /AUTOSICO and /AUTOINI each start one worker at most.
//
//   - The path buffers, the settings, bootDrive, rmustSwitchOff, explaining,
//     dryRun and the text copies (Lookup.cpp) are written by the main thread
//     before the first worker starts, which publishes them, and only read
//     after. main releases the path buffers once both ended flags read 1.
//   - The date texts belong to the main thread alone.
//   - cFileCount, cFileSizes, fileCount and fileSizes belong to the size and
//     count worker while it runs; cApplSize, cKeySize, cKeyValues, applSize,
//     keySize and keyValues to the profile worker. The loader sets the stored
//     ones before the worker starts; the main thread reads them again only
//     once the worker's ended flag reads 1.
//   - archiveLock (Archive.cpp) guards the archive control file, whose every
//     access is one unit under it from whichever thread, the switch-off
//     memory mustSwitchOff, and what this run switched (autoFired,
//     writeFailed). The writer reads mustSwitchOff once both workers ended.
//   - factLock (Explain.cpp) guards the explanation slots; they are printed
//     once both workers ended.
//   - The exit status and the first failed write to standard output are
//     atomics (Diag.cpp); lineLock lets one diagnostic line out at a time
//     and guards the failures already said.
//   - Between processes, one run per program directory holds its lock (main)
//     from before the state is read until it is written or kept.

// Paths, allocated by main at start and released at its end.
extern char* iniFile;
extern char* logFile;
extern char* logFileCpy;
extern char* keyFile;
extern char* bootDir;
extern char* checkDir;
extern char* archBaseFile;
extern char* archBaseFName;

extern char bootDrive[3];
extern char DInitiated[DATE_BUF];
extern char MInitiated[DATE_BUF];
extern char YInitiated[DATE_BUF];
extern char DLast[DATE_BUF];
extern char MLast[DATE_BUF];
extern char YLast[DATE_BUF];
extern char mustSwitchOff[SWITCH_BUF];
extern char rmustSwitchOff[SWITCH_BUF];

// Settings.
extern std::int32_t di;
extern std::int32_t mi;
extern std::int32_t yi;
extern std::int32_t FileSizePercent;
extern std::int32_t FileCountPercent;
extern std::int32_t ApplPercent;
extern std::int32_t KeyPercent;
extern std::int32_t KeyValuePercent;
extern std::uint32_t fileOffset;
extern std::uint32_t logCopy;

// Stored measurements and this run's.
extern std::int32_t fileCount;
extern std::int32_t fileSizes;
extern std::int32_t cFileCount;
extern std::int32_t cFileSizes;
extern std::uint32_t applSize;
extern std::uint32_t keySize;
extern std::uint32_t keyValues;
extern std::uint32_t cApplSize;
extern std::uint32_t cKeySize;
extern std::uint32_t cKeyValues;

// 1 while no worker of the kind runs. A worker stores 1 with release as its
// last step; whoever reads 1 with acquire sees all the worker's results.
extern std::atomic<std::int32_t> threadedDirSizeEnded;
extern std::atomic<std::int32_t> threadedIniCheckEnded;
