// Helpers of the profile tests: where the real sample profiles are, which
// profiles the services read, and the name lists they answer with.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"  // InDirectory, which the profile tests use

namespace ts {

// The folder of real OS/2 sample profiles: $TOLVANE_SAMPLES, else
// shared/samples/profiles beside the repository. Empty when it is absent.
std::string sampleProfilesDir();

// Points USER_INI and SYSTEM_INI at the given paths (null: unset) and makes
// the services load afresh; the previous environment comes back at the end.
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

// A list as the services deliver it, split into its names: every name up
// to the closing NUL, empty ones included. *ok is false when the size or
// the list could not be had or the list is not whole.
std::vector<std::string> profileList(const char* app, bool* ok);

// The value of a key, through PrfQueryProfileData; *ok as above.
std::string profileValue(const std::string& app, const std::string& key, bool* ok);

// Every problem the services have to report now.
std::vector<std::string> takeProfileProblems();

}  // namespace ts
