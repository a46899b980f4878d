// The size and count trigger, /AUTOSICO: the number of entries and the
// total size of the files under the watched directory, and the sizes of the
// key files, against the values stored when it last fired. Measures on a
// worker of its own; decided once a run, at its first place.
#pragma once

#include <cstdint>

#include "Settings.h"
#include "StateFile.h"
#include "Verdict.h"

struct SizeCountVerdict : Verdict {
    std::int32_t cFileCount = 0;  // entries measured in this run
    std::int32_t cFileSizes = 0;  // bytes measured in this run, key files included
    // What the state file stores: the measures when the trigger fired,
    // otherwise the stored ones.
    std::int32_t fileCount = 0;
    std::int32_t fileSizes = 0;
};

SizeCountVerdict checkAutoSizeCountSwitch(const Settings& settings, const StoredState& stored);
