/*
 * Controls which profiles the services read and turns their raw answers into C++ strings.
 * ProfileEnv changes the environment first and resets the services second, both on entry and on
 * exit, so nothing loaded under the other setting remains. The readers ask for a size, fetch into
 * a larger buffer, and accept the answer only if the two lengths agree.
 */
#include "ProfileSupport.h"

#include <cstdlib>
#include <sys/stat.h>

#include "Platform.h"
#include "PlatformTesting.h"

namespace ts {

namespace {

void setOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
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
    // The flags keep "unset" apart from "set to nothing". The values are copied before setenv,
    // which may invalidate the pointers from getenv.
    hadUser_ = u != nullptr;
    hadSystem_ = s != nullptr;
    if (u) user_ = u;
    if (s) system_ = s;
    setOrUnset("USER_INI", user);
    setOrUnset("SYSTEM_INI", system);
    testResetProfiles();
}

ProfileEnv::~ProfileEnv() {
    setOrUnset("USER_INI", hadUser_ ? user_.c_str() : nullptr);
    setOrUnset("SYSTEM_INI", hadSystem_ ? system_.c_str() : nullptr);
    testResetProfiles();
}

std::vector<std::string> profileList(const char* app, bool* ok) {
    std::vector<std::string> names;
    ULONG size = 0;
    *ok = false;
    if (!PrfQueryProfileSize(HINI_PROFILE, app, nullptr, &size) || size == 0) return names;
    // The filler is not NUL, so finding NUL at size - 1 shows that the call wrote the terminator.
    std::string buf(size + 10, '\x7f');
    ULONG got = PrfQueryProfileString(HINI_PROFILE, app, nullptr, "", &buf[0], size);
    if (got != size || buf[size - 1] != '\0') return names;
    // Stops before the closing NUL. For "A", NUL, NUL the size is 3: "A" is taken, at becomes 2,
    // and 2 + 1 < 3 fails.
    for (std::size_t at = 0; at + 1 < size;) {
        std::size_t end = buf.find('\0', at);
        names.push_back(buf.substr(at, end - at));
        at = end + 1;
    }
    *ok = true;
    return names;
}

std::string profileValue(const std::string& app, const std::string& key, bool* ok) {
    ULONG size = 0;
    *ok = false;
    if (!PrfQueryProfileSize(HINI_PROFILE, app.c_str(), key.c_str(), &size)) return std::string();
    std::string buf(size + 10, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes delivered.
    ULONG length = size + 10;
    if (!PrfQueryProfileData(HINI_PROFILE, app.c_str(), key.c_str(), &buf[0], &length) || length != size)
        return std::string();
    *ok = true;
    return buf.substr(0, length);
}

std::vector<std::string> takeProfileProblems() {
    std::vector<std::string> all;
    std::string text;
    while (PrfTakeProblem(&text)) all.push_back(text);
    return all;
}

}  // namespace ts
