// The profile change trigger, /AUTOINI: the user and system profiles
// measured together (the application list, every key list, every value
// byte), each measure against its stored value. Measures on a worker of
// its own; decided once a run, at its first place.
#pragma once

#include <cstdint>

#include "Settings.h"
#include "StateFile.h"
#include "Verdict.h"

struct ProfileVerdict : Verdict {
    // The three measures of this run (cApplSize, cKeySize, cKeyValues), as
    // the layer takes them of the pair: the application list's size, the
    // key lists' sizes together, the byte sum of every value.
    ProfileMeasures measured;
    // What the state file stores: a measure that fired, or all three when
    // one of the first two was missing; otherwise the stored ones.
    std::uint32_t applSize = 0;
    std::uint32_t keySize = 0;
    std::uint32_t keyValues = 0;
};

ProfileVerdict checkIniFiles(const Settings& settings, const StoredState& stored);

// Measures the pair the settings name: false, with its failure in the
// messages and facts, when a profile that exists could not be measured or
// neither exists.
bool measureProfiles(const Settings& settings, ProfileMeasures* measures, Verdict& verdict);
