// Settings and previous state, loaded once at start.
#include <cstdlib>
#include <cstring>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// Shared by toInt32 and hasNumber, so both agree on where the digits start. One sign at most is
// taken: in "--5" the second minus stays and no digit is found.
const char* skipBlanksAndSign(const char* p, bool* negative) {
    while (isBlank(*p)) ++p;
    *negative = false;
    if (*p == '+' || *p == '-') *negative = (*p++ == '-');
    return p;
}

std::string lookup(const char* file, const char* key) { return fnCheckSectionWithEqual(file, key); }

// A path that ends in its directory names no state file.
bool namesAFile(const char* path) {
    const std::size_t n = std::strlen(path);
    return n > 0 && path[n - 1] != '\\';
}

}  // namespace

// Stops at the first character that is no digit; without digits the result is 0. The sum is
// unsigned because overflow then wraps instead of being undefined: "4294967295" gives -1, and the
// caller's cast to uint32_t restores 4294967295, so large stored measures survive.
std::int32_t toInt32(const char* text) {
    bool negative;
    const char* p = skipBlanksAndSign(text, &negative);
    std::uint32_t v = 0;
    for (; isDigit(*p); ++p) v = v * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) v = 0u - v;
    return static_cast<std::int32_t>(v);
}

bool hasNumber(const char* text) {
    bool negative;
    return isDigit(*skipBlanksAndSign(text, &negative));
}

// Finds the end of the number by hand and gives strtod just that piece: "12.5 x" becomes 1250.
// Text without a number gives 0, which judge takes as a threshold that is switched off.
std::int32_t toHundredths(const char* text) {
    // Only a plain decimal number counts: no "inf", "nan" or hexadecimal.
    const char* start = text;
    while (isBlank(*start)) ++start;
    const char* p = start;
    if (*p == '+' || *p == '-') ++p;
    const char* mantissa = p;
    while (isDigit(*p)) ++p;
    bool digits = p > mantissa;
    if (*p == '.') {
        const char* frac = ++p;
        while (isDigit(*p)) ++p;
        // "5." and ".5" both count as numbers; a lone "." does not.
        digits = digits || p > frac;
    }
    if (!digits) return 0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        // An exponent is taken only with a digit in it, so "5e" reads as 5 and gives 500.
        if (isDigit(*q)) {
            while (isDigit(*q)) ++q;
            p = q;
        }
    }
    std::string number(start, static_cast<std::size_t>(p - start));
    double hundredths = std::strtod(number.c_str(), nullptr) * 100.0;
    // Clamped before the cast, because converting a double outside the int32 range is undefined:
    // "30000000" would be 3000000000 hundredths and becomes INT32_MAX.
    if (hundredths >= 2147483647.0) return INT32_MAX;
    if (hundredths <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(hundredths);
}

static_assert((sizeof bootDrive - 1) + (VALUE_BUF - 1) < PATH_BUF, "a drive and a looked-up value fit a path");

// With bootDrive "C:", "\A.DAT" becomes "C:\A.DAT", while "D:\A.DAT" stays as it is. An empty
// value leaves the bare drive.
void completeDrive(char* dst, const char* value) {
    const char* drive = value[0] != '\0' && value[1] == ':' ? "" : bootDrive;
    // Only a value longer than any lookup gives can miss; it is refused, not cut.
    if (!fitText(dst, PATH_BUF, drive, value)) dst[0] = '\0';
}

// Undoes a shift in place by subtracting from each byte its position, counted from 1 and taken
// modulo 256: "BDF" becomes "ABC". A byte that turns into 0 ends the text there.
void shiftBack(char* text) {
    for (std::size_t p = 1; text[p - 1] != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(text[p - 1]);
        c = static_cast<unsigned char>(c - static_cast<unsigned char>(p % 256));
        text[p - 1] = static_cast<char>(c);
        if (c == 0) break;
    }
}

// Needs the path buffers allocated, iniFile set and logFile holding the prefix for the LogFile
// value. The order matters: bootDrive is read before the paths completed with it, and logFile is
// final before the state is looked up in it.
void fnReadIniFile(void*) {
    std::string v;
    forgetTextCopies();
    if (iniFile[0] != '\0') checkSettingsText(loadTextCopy(iniFile).text, iniFile);

    v = lookup(iniFile, "OSBootDrive");
    cutText(bootDrive, sizeof bootDrive, v.c_str());

    v = lookup(iniFile, "BootDir");
    cutText(bootDir, PATH_BUF, v.c_str());

    v = lookup(iniFile, "CheckDir");
    completeDrive(checkDir, v.c_str());

    v = lookup(iniFile, "FileKey");
    cutText(archBaseFile, PATH_BUF, v.c_str());
    shiftBack(archBaseFile);

    v = lookup(iniFile, "KeyFile");
    completeDrive(keyFile, v.c_str());

    v = lookup(iniFile, "LogFile");
    // logFile is both the prefix and the destination. When the joined path does not fit, fitText
    // leaves the prefix standing.
    if (!fitText(logFile, PATH_BUF, logFile, v.c_str()))
        fail("state file path %s%s is longer than %zu characters; no state is kept", logFile, v.c_str(),
             PATH_BUF - 1);

    if (namesAFile(logFile)) loadTextCopy(logFile);

    logCopy = static_cast<std::uint32_t>(toInt32(lookup(iniFile, "LogFileCopy").c_str()));
    // A negative setting ends up here too: "-1" turns into 4294967295 and is capped.
    if (logCopy > MAX_LOG_COPIES) logCopy = MAX_LOG_COPIES;

    v = lookup(iniFile, "FileOffset");
    // hasNumber tells a given 0 from a missing or unreadable setting; toInt32 returns 0 for both.
    fileOffset = hasNumber(v.c_str()) ? static_cast<std::uint32_t>(toInt32(v.c_str())) : DEFAULT_FILE_OFFSET;

    di = toInt32(lookup(iniFile, "DailySaveIntervall").c_str());
    mi = toInt32(lookup(iniFile, "MonthlySaveIntervall").c_str());
    yi = toInt32(lookup(iniFile, "YearlySaveIntervall").c_str());

    FileSizePercent = toHundredths(lookup(iniFile, "FileSizePercent").c_str());
    FileCountPercent = toHundredths(lookup(iniFile, "FileCountPercent").c_str());
    ApplPercent = toHundredths(lookup(iniFile, "ApplPercent").c_str());
    KeyPercent = toHundredths(lookup(iniFile, "KeyPercent").c_str());
    KeyValuePercent = toHundredths(lookup(iniFile, "KeyValuePercent").c_str());

    // A key missing from the state file reads as 0, which the triggers treat as nothing stored.
    fileCount = toInt32(lookup(logFile, "FileCount").c_str());
    fileSizes = toInt32(lookup(logFile, "FilesSize").c_str());
    applSize = static_cast<std::uint32_t>(toInt32(lookup(logFile, "ApplSize").c_str()));
    keySize = static_cast<std::uint32_t>(toInt32(lookup(logFile, "KeySize").c_str()));
    keyValues = static_cast<std::uint32_t>(toInt32(lookup(logFile, "KeyValues").c_str()));

    cutText(DLast, sizeof DLast, lookup(logFile, "DInitiated").c_str());
    cutText(MLast, sizeof MLast, lookup(logFile, "MInitiated").c_str());
    cutText(YLast, sizeof YLast, lookup(logFile, "YInitiated").c_str());

    cutText(mustSwitchOff, sizeof mustSwitchOff, lookup(logFile, "MustSwitchOff").c_str());
    // Keeps the previous run's value apart, because mustSwitchOff is what gets recorded for the
    // next run; printExplanation needs both.
    cutText(rmustSwitchOff, sizeof rmustSwitchOff, mustSwitchOff);
}
