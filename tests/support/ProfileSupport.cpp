#include "ProfileSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "ProfileReference.h"

bool operator==(const ProfileMeasures& a, const ProfileMeasures& b) {
    return a.applSize == b.applSize && a.keySize == b.keySize && a.keyValues == b.keyValues;
}

void PrintTo(const ProfileMeasures& m, std::ostream* os) {
    *os << "{applSize " << m.applSize << ", keySize " << m.keySize << ", keyValues " << m.keyValues << "}";
}

namespace ts {

namespace {

void setOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// False when there is no file; *sound false when it is damaged.
bool readReference(const std::string& path, std::vector<ReferenceApp>* apps, bool* sound) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *sound = referenceRead(bytes.str(), apps);
    return true;
}

}  // namespace

std::string sampleProfilesDir() {
    const char* env = std::getenv("TOLVANE_SAMPLES");
    // A variable that is set but empty counts as unset.
    std::string dir = (env && *env) ? env : std::string(TOLVANE_SOURCE_DIR) + "/../shared/samples/profiles";
    struct stat st;
    return (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? dir : std::string();
}

ProfileEnv::ProfileEnv(const char* user, const char* system) {
    const char* u = std::getenv("USER_INI");
    const char* s = std::getenv("SYSTEM_INI");
    hadUser_ = u != nullptr;
    hadSystem_ = s != nullptr;
    if (u) user_ = u;
    if (s) system_ = s;
    setOrUnset("USER_INI", user);
    setOrUnset("SYSTEM_INI", system);
}

ProfileEnv::~ProfileEnv() {
    setOrUnset("USER_INI", hadUser_ ? user_.c_str() : nullptr);
    setOrUnset("SYSTEM_INI", hadSystem_ ? system_.c_str() : nullptr);
}

Measured measurePair(const std::string& user, const std::string& system) {
    Measured m;
    ProfileFailure f[2];
    m.failures = rtMeasureProfiles(user.c_str(), system.c_str(), &m.measures, f);
    m.ok = m.failures == 0;
    if (m.failures > 0) m.failure = f[0];
    if (m.failures > 1) m.second = f[1];
    return m;
}

bool referencePair(const std::string& user, const std::string& system, ::ProfileMeasures* measures) {
    std::vector<ReferenceApp> u, s;
    bool uSound = true, sSound = true;
    const bool uThere = readReference(user, &u, &uSound), sThere = readReference(system, &s, &sSound);
    if (!uSound || !sSound || (!uThere && !sThere)) return false;
    return referenceMeasure(uThere ? &u : nullptr, sThere ? &s : nullptr, measures);
}

}  // namespace ts
