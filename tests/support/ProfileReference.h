// The profile measures taken the plain way, as a reference for the layer's
// one-pass measure: each file read record by record with checks of its
// own, then the application list, each application's key list and each
// value asked for by name, as the queries answer them, and the lists
// walked name by name as the trigger walks them. Slow (every query is a
// search) and obvious; for tests and the fuzzer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform.h"

namespace ts {

// One application record of a file as read: its name and its keys (name,
// value) in link order, names without their closing NUL.
struct ReferenceApp {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Reads a profile file's bytes; false when they are damaged.
bool referenceRead(const std::string& bytes, std::vector<ReferenceApp>* apps);

// The measures of the pair, a missing profile given as null. False when
// the application list cannot be had (it would not fit its 32-bit size).
bool referenceMeasure(const std::vector<ReferenceApp>* user, const std::vector<ReferenceApp>* system,
                      ::ProfileMeasures* measures);

}  // namespace ts
