// For the tests only: handles on the platform layer that no program asks
// for. Nothing in the program includes this.
#pragma once

#ifdef TOLVANE_PROGRAM
#error "a header of the tests: the program calls the layer through Platform.h"
#endif

#include <cstdint>

// The records and bytes that the last rtMeasureProfiles visited, each
// record and byte counted once for each time it was looked at: how the
// work grows with what a profile holds, whatever the machine's speed.
std::uint64_t testProfileWork();

// Calls hook between opening a profile and reading it, where another
// process might cut it short or rewrite it; null removes it.
void testSetBeforeProfileRead(void (*hook)());

// Fixes "now" for rtTime; a negative value returns to the host clock.
void testSetFixedTime(std::int64_t t);

// rtOpen making the file itself. One that it creates with RT_O_EXCL gets
// exactly the permissions of pmode, whatever the process's umask, as OS/2
// gives them (none where the file system has no permission bits).
constexpr int RT_O_CREAT = 0x0100;
constexpr int RT_O_EXCL = 0x0400;

// Renaming and removing through the layer, as the program's own writes do,
// so that a test sees the lookup of names kept up with them. Like the C
// runtime's calls: -1 and errno on failure.
int rtRename(const char* from, const char* to);
int rtRemove(const char* path);
