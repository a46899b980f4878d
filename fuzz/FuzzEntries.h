// What each fuzz target does with one input. The libFuzzer mains and the
// replay of the kept inputs in the tests call the same functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Called when an input breaks a rule. The default prints the rule and
// aborts, so that the fuzzer keeps the input; the replay test records a
// failure instead.
extern void (*failure)(const char* rule);

// Settings file, state file and a key, separated by the byte 0x1E: the
// keyed lookup against an independent reading of its rules, the loader,
// and a state file written from what was loaded and read back.
int lookupAndLoader(const std::uint8_t* data, std::size_t size);

// Sixteen bytes of numbers, then a text: integer and percentage
// conversion, drive completion, the shift back, the calendar helpers
// under a fixed time zone, the /NARC value on a scratch archive control
// file, and the two computations of the percentage change.
int conversions(const std::uint8_t* data, std::size_t size);

// A key-files list (after one byte that picks the boot drive), read
// against an independent reading of its rules over a small drive of known
// files.
int keyFiles(const std::uint8_t* data, std::size_t size);

// One byte of layout, two of a split position, then profile bytes: as the
// user profile, the system profile, or both. The layer's measure of each
// pair against the plain reference, which asks for every list and value by
// name over the bytes as it reads them itself.
int profiles(const std::uint8_t* data, std::size_t size);

// An OS/2 path, translated in a working directory that holds two drives
// and names in several cases: against an independent reading of the
// textual rules, and, once resolved, checked to differ only in the case of
// names that exist (the smallest of their matches) and to lead nowhere
// outside the drives and the working directory.
int paths(const std::uint8_t* data, std::size_t size);

struct NamedEntry {
    const char* name;  // also the directory of its inputs under fuzz/seeds and fuzz/regressions
    Entry entry;
};
// The targets, ended by an entry whose name is null.
extern const NamedEntry entries[];

// The program's own stdout and stderr go nowhere (it reports every
// failure it meets, and the fuzzer meets many); rule breaks still reach
// file descriptor 2.
void quietProgramOutput();

}  // namespace fz
