// The profile change trigger, /AUTOINI: the user and system profiles
// measured together (the application list, every key list, every value
// byte), each measure against its stored value. Measures on a worker of
// its own; decided once a run, at its first place.
#pragma once

#include <cstdint>

#include "Settings.h"
#include "StateFile.h"
#include "Verdict.h"

// The three measures of the profile pair.
struct ProfileMeasures {
    std::uint32_t cApplSize = 0;   // the application list's size
    std::uint32_t cKeySize = 0;    // the key lists' sizes together
    std::uint32_t cKeyValues = 0;  // the byte sum of every value
};

struct ProfileVerdict : Verdict {
    ProfileMeasures measured;
    // What the state file stores: a measure that fired, or all three when
    // one of the first two was missing; otherwise the stored ones.
    std::uint32_t applSize = 0;
    std::uint32_t keySize = 0;
    std::uint32_t keyValues = 0;
};

ProfileVerdict checkIniFiles(const Settings& settings, const StoredState& stored);

// Measures the pair the settings name: false, with its failure in the
// messages and facts, when a profile that exists could not be measured.
bool measureProfiles(const Settings& settings, ProfileMeasures* measures, Verdict& verdict);
