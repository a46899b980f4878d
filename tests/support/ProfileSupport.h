// Helpers of the profile tests: where the real sample profiles are, which
// profiles the program reads, and the pair measured by the layer and by
// the plain reference.
#pragma once

#include <ostream>
#include <string>

#include "Platform.h"
#include "TestSupport.h"  // InDirectory, which the profile tests use

bool operator==(const ProfileMeasures& a, const ProfileMeasures& b);
inline bool operator!=(const ProfileMeasures& a, const ProfileMeasures& b) { return !(a == b); }
void PrintTo(const ProfileMeasures& m, std::ostream* os);

namespace ts {

// The folder of real OS/2 sample profiles: $TOLVANE_SAMPLES, else
// shared/samples/profiles beside the repository. Empty when it is absent.
std::string sampleProfilesDir();

// Points USER_INI and SYSTEM_INI at the given paths (null: unset); the
// previous environment comes back at the end.
class ProfileEnv {
public:
    ProfileEnv(const char* user, const char* system);
    ~ProfileEnv();
    ProfileEnv(const ProfileEnv&) = delete;
    ProfileEnv& operator=(const ProfileEnv&) = delete;

private:
    bool hadUser_, hadSystem_;
    std::string user_, system_;
};

// The layer's measure of the pair at these OS/2 paths.
struct Measured {
    bool ok = false;
    ::ProfileMeasures measures;
    ProfileFailure failure{};  // the first
    int failures = 0;
    ProfileFailure second{};
};
Measured measurePair(const std::string& user, const std::string& system);

// The reference's measure of the files at these host paths, one that does
// not exist counted as missing. False when a file is damaged or neither
// exists.
bool referencePair(const std::string& user, const std::string& system, ::ProfileMeasures* measures);

}  // namespace ts
