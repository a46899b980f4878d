/*
 * Silences the program's output once, then passes each libFuzzer input to fz::paths.
 */
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quietProgramOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fz::paths(data, size);
}
