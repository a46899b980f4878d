// The fuzz targets' work. Each entry resets the program-wide state it
// touches, so that inputs do not depend on one another.
#include "FuzzEntries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ProtoT.h"
#include "Tolvane.h"

namespace fz {

namespace {

void abortOnRule(const char* rule) {
    dprintf(2, "fuzz rule broken: %s\n", rule);
    std::abort();
}

#define CHECK(cond)                         \
    do {                                    \
        if (!(cond)) failure("" #cond "");  \
    } while (0)

// ---- Scratch directory, one per process -----------------------------------

void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    removeTree(path + "/" + e->d_name);
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string& scratchPath() {
    static std::string path;
    return path;
}

void removeScratch() {
    if (!scratchPath().empty()) removeTree(scratchPath());
}

const std::string& scratch() {
    std::string& path = scratchPath();
    if (path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abortOnRule("a scratch directory can be made");
        path = buf.data();
        std::atexit(removeScratch);
    }
    return path;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    chmod(path.c_str(), 0600);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abortOnRule("a scratch file can be written");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) abortOnRule("a scratch file can be written");
        done += static_cast<std::size_t>(w);
    }
    close(fd);
}

std::string readBytes(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    close(fd);
    return out;
}

// Path buffers for the whole process, zeroed with the rest for each input.
void freshProgramState() {
    if (!iniFile && !allocPathBuffers()) abortOnRule("the path buffers can be allocated");
    initProgramState();
    resetExitStatus();
}

bool terminatedWithin(const char* buffer, std::size_t size) { return std::memchr(buffer, '\0', size) != nullptr; }

std::string cut(const std::string& text, std::size_t size) {
    std::string c = text.substr(0, text.find('\0'));
    return c.size() < size ? c : c.substr(0, size - 1);
}

// ---- The keyed lookup, read from its rules --------------------------------

std::string textMode(const std::string& raw) {
    std::string t;
    t.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (raw[i] == '\x1A' && i + 1 == raw.size()) continue;
        t += raw[i];
    }
    return t;
}

// Lines of at most 999 characters with their LF; the first that begins with
// prefix gives the text after its first "=". A line that ends the file
// without LF is whole; any other loses its last character.
std::string referenceSection(const std::string& raw, const std::string& prefix) {
    const std::string t = textMode(raw);
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t end = pos;
        while (end < t.size() && end - pos < LINE_BUF - 1)
            if (t[end++] == '\n') break;
        std::string piece = t.substr(pos, end - pos);
        pos = end;
        if (piece.compare(0, prefix.size(), prefix) != 0 || piece.size() < prefix.size()) continue;
        if (piece.back() == '\n' || piece.size() == LINE_BUF - 1) piece.pop_back();
        piece = piece.substr(0, piece.find('\0'));
        std::size_t eq = piece.find('=');
        return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    }
    return std::string();
}

std::string referenceValue(const std::string& raw, const std::string& key) {
    return cut(referenceSection(raw, key + "="), VALUE_BUF);
}

const char* const settingsKeys[] = {"OSBootDrive", "BootDir", "CheckDir", "FileKey", "KeyFile", "LogFile",
                                    "LogFileCopy", "FileOffset", "DailySaveIntervall", "MonthlySaveIntervall",
                                    "YearlySaveIntervall", "FileSizePercent", "FileCountPercent", "ApplPercent",
                                    "KeyPercent", "KeyValuePercent"};
const char* const stateKeys[] = {"FileCount", "FilesSize", "ApplSize", "KeySize", "KeyValues",
                                 "DInitiated", "MInitiated", "YInitiated", "MustSwitchOff"};

struct Loaded {
    std::string dLast, mLast, yLast, mustOff;
    std::int32_t count, sizes;
    std::uint32_t appl, key, values;
};

Loaded loaded() {
    return Loaded{DLast, MLast, YLast, mustSwitchOff, fileCount, fileSizes, applSize, keySize, keyValues};
}

std::string blanked(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

void load(const std::string& dir) {
    freshProgramState();
    cutText(iniFile, PATH_BUF, (dir + "/Tolvane.INA").c_str());
    cutText(logFile, PATH_BUF, (dir + "/").c_str());
    fnReadIniFile(nullptr);
}

// Splits at the first 0x1E bytes: up to three parts.
std::vector<std::string> parts(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1E && out.size() < 3) out.emplace_back();
        else out.back() += static_cast<char>(data[i]);
    }
    out.resize(3);
    return out;
}

// ---- Conversions, read from their rules -----------------------------------

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::int32_t referenceInt32(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t v = 0;
    for (; i < text.size() && digit(text[i]); ++i) v = (v * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFFFFFu;
    std::uint32_t w = static_cast<std::uint32_t>(v);
    if (negative) w = 0u - w;
    return static_cast<std::int32_t>(w);
}

bool referenceHasNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i < text.size() && digit(text[i]);
}

// The /NARC value: 0 to 9 as written, no digits 0, anything else 3; a
// number is never wrapped into the range.
int referenceArchives(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && blank(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    bool digits = false, big = false;
    int v = 0;
    for (; i < value.size() && digit(value[i]); ++i) {
        digits = true;
        v = v * 10 + (value[i] - '0');
        if (v > 9) {
            big = true;
            v = 10;
        }
    }
    if (!digits) return 0;
    if (big || (negative && v != 0)) return 3;
    return v;
}

std::uint32_t word(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at + i < size ? data[at + i] : 0) << (8 * i);
    return v;
}

void fixTimeZone() {
    static bool done = false;
    if (done) return;
    // Central European rules, spelled out so that no zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    done = true;
}

void checkDates(const std::string& text, std::uint32_t n0, std::uint32_t n1, std::uint8_t flags) {
    fixTimeZone();
    std::tm base{};
    base.tm_hour = flags % 24;
    base.tm_min = (flags * 7) % 60;
    base.tm_sec = (flags * 13) % 60;
    base.tm_isdst = -1;

    std::tm t = base;
    strToTm(&t, cut(text, DATE_BUF).c_str());
    const int startMonth = t.tm_mon;
    addDaysToTm(&t, static_cast<std::int32_t>(n0));
    CHECK(t.tm_mon <= 11);
    if (startMonth >= 0 && startMonth <= 11 && t.tm_mday >= 1) CHECK(t.tm_mday <= 31);

    std::tm same = t;
    CHECK(checkTm(&t, &same) == 1);
    std::tm other = base;
    strToTm(&other, cut(text.size() > 10 ? text.substr(10) : text, DATE_BUF).c_str());
    std::int32_t r = checkTm(&t, &other);
    CHECK(r == 0 || r == 1);
    std::tm probe = t;
    std::int32_t seconds = calendarTime(&probe);
    CHECK(seconds == -1 || seconds >= 0);

    // A date text of a moment reads back as that moment.
    const std::int64_t moment = n1 & 0x7FFFFFFFu;
    std::tm local;
    rtLocalTime(moment, &local);
    char date[DATE_WORK_BUF];
    formatDate(date, sizeof date, &local);
    CHECK(std::strlen(date) == 10);
    std::tm back = local;
    back.tm_mday = back.tm_mon = back.tm_year = 0;
    strToTm(&back, date);
    if (local.tm_year + 1900 <= 2037) CHECK(calendarTime(&back) == moment);
}

struct Archive {
    std::string path;
    std::string content;
};

Archive& archive() {
    static Archive a;
    if (a.path.empty()) {
        a.path = scratch() + "/WPSARCH.DAT";
        for (int i = 0; i < 512; ++i) a.content += static_cast<char>((i * 7 + 3) & 0xFF);
        writeBytes(a.path, a.content);
    }
    return a;
}

void checkArchives(const std::string& text, std::uint32_t n2, std::uint8_t flags) {
    Archive& a = archive();
    freshProgramState();
    cutText(archBaseFName, PATH_BUF, a.path.c_str());
    switch (flags & 3) {
    case 0: fileOffset = n2 % 520; break;
    case 1: fileOffset = 0xFFFFFFFFu - (n2 % 16); break;
    default: fileOffset = n2; break;
    }
    const std::string value = cut(text, VALUE_BUF);
    setNumArchives(("/NARC:" + value).c_str());

    const std::string after = readBytes(a.path);
    CHECK(after.size() == a.content.size());
    CHECK(rtIsReadOnly(a.path.c_str()) == 1);
    const std::uint64_t position = static_cast<std::uint64_t>(fileOffset) + ARCHIVE_COUNT_DISTANCE;
    std::string expected = a.content;
    if (position < expected.size() && value[0] != '?')
        expected[position] = static_cast<char>(referenceArchives(value));
    CHECK(after == expected);
    a.content = after;
}

void checkPercentages(std::uint32_t n0, std::uint32_t n1, std::uint32_t n2, std::uint8_t flags) {
    // The size and count trigger passes signed values, the profile trigger unsigned ones.
    const bool unsignedValues = flags & 1;
    const std::int64_t c = unsignedValues ? static_cast<std::int64_t>(n0) : static_cast<std::int32_t>(n0);
    const std::int64_t s = unsignedValues ? static_cast<std::int64_t>(n1) : static_cast<std::int32_t>(n1);
    if (s == 0) return;
    const std::int64_t n = truncatedPercentage(c, s);
    CHECK(n == truncatedPercentageSoft(c, s));
    const std::int64_t m = n < 0 ? -n : n;
    const std::int32_t threshold = static_cast<std::int32_t>(n2);
    CHECK(percentageChangeFires(c, s, threshold) == (100 * m > static_cast<std::int64_t>(threshold)));
}

}  // namespace

void (*failure)(const char* rule) = abortOnRule;

int lookupAndLoader(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> p = parts(data, size);
    // The state file is always found where the loader looks for it; every
    // other line of the settings is the input's.
    const std::string settings = "LogFile=Tolvane.LOG\r\n" + p[0];
    const std::string& state = p[1];
    std::string key = p[2].substr(0, p[2].find('\0'));
    if (key.empty()) key = "OSBootDrive";

    const std::string& dir = scratch();
    const std::string iniPath = dir + "/Tolvane.INA";
    const std::string logPath = dir + "/Tolvane.LOG";
    writeBytes(iniPath, settings);
    writeBytes(logPath, state);

    CHECK(fnCheckSectionWithEqual(logPath.c_str(), key.c_str()) == referenceValue(state, key));
    CHECK(fnCheckSection(iniPath.c_str(), key.c_str()) == referenceSection(settings, key));
    for (const char* k : settingsKeys) CHECK(fnCheckSectionWithEqual(iniPath.c_str(), k) == referenceValue(settings, k));
    for (const char* k : stateKeys) CHECK(fnCheckSectionWithEqual(logPath.c_str(), k) == referenceValue(state, k));

    load(dir);
    for (const char* b : {iniFile, logFile, logFileCpy, keyFile, bootDir, checkDir, archBaseFile, archBaseFName})
        CHECK(terminatedWithin(b, PATH_BUF));
    for (const char* d : {DInitiated, MInitiated, YInitiated, DLast, MLast, YLast}) CHECK(terminatedWithin(d, DATE_BUF));
    CHECK(terminatedWithin(mustSwitchOff, SWITCH_BUF) && terminatedWithin(rmustSwitchOff, SWITCH_BUF));
    CHECK(std::strlen(bootDrive) <= 2);
    CHECK(logFile == logPath);
    CHECK(logCopy <= MAX_LOG_COPIES);
    CHECK(std::strcmp(mustSwitchOff, rmustSwitchOff) == 0);
    CHECK(DLast == cut(referenceValue(state, "DInitiated"), DATE_BUF));
    CHECK(mustSwitchOff == cut(referenceValue(state, "MustSwitchOff"), SWITCH_BUF));
    CHECK((fileOffset == DEFAULT_FILE_OFFSET) || hasNumber(referenceValue(settings, "FileOffset").c_str()));

    // Written back and read again, the state is what was loaded, with line
    // breaks blanked; no argument can add or change a key.
    const Loaded before = loaded();
    logCopy = 0;
    std::string program = "tolvane";
    std::string argument = p[2];
    char* argv[] = {&program[0], &argument[0], nullptr};
    CHECK(writeLogFile(2, argv) == 0);

    const std::string written = readBytes(logPath);
    std::size_t lines = 0, pos = 0;
    while (pos < written.size()) {
        std::size_t end = written.find("\r\n", pos);
        CHECK(end != std::string::npos);
        if (end == std::string::npos) break;
        CHECK(end - pos < LINE_BUF - 1);
        pos = end + 2;
        ++lines;
    }
    CHECK(lines == 18);

    load(dir);
    const Loaded after = loaded();
    CHECK(after.dLast == blanked(before.dLast) && after.mLast == blanked(before.mLast) &&
          after.yLast == blanked(before.yLast));
    CHECK(after.mustOff == blanked(before.mustOff));
    CHECK(after.count == before.count && after.sizes == before.sizes);
    CHECK(after.appl == before.appl && after.key == before.key && after.values == before.values);
    return 0;
}

int conversions(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t n0 = word(data, size, 0), n1 = word(data, size, 4), n2 = word(data, size, 8);
    const std::uint8_t f0 = size > 12 ? data[12] : 0, f1 = size > 13 ? data[13] : 0;
    const std::uint8_t f2 = size > 14 ? data[14] : 0, f3 = size > 15 ? data[15] : 0;
    std::string text = size > 16 ? std::string(reinterpret_cast<const char*>(data) + 16, size - 16) : std::string();
    text = text.substr(0, text.find('\0'));

    CHECK(toInt32(text.c_str()) == referenceInt32(text));
    CHECK(hasNumber(text.c_str()) == referenceHasNumber(text));
    if (!referenceHasNumber(text) && text.find('.') == std::string::npos) CHECK(toHundredths(text.c_str()) == 0);
    {
        // A whole number of at most seven digits is that many hundreds.
        std::size_t i = 0;
        while (i < text.size() && blank(text[i])) ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t d = i;
        while (d < text.size() && digit(text[d])) ++d;
        if (d > i && d - i <= 7 && d == text.size()) CHECK(toHundredths(text.c_str()) == toInt32(text.c_str()) * 100);
    }

    // The shift back undoes the settings file's shift up to the first
    // character that becomes 0, which ends the name.
    char name[PATH_BUF];
    cutText(name, sizeof name, text.c_str());
    const std::string original = name;
    shiftBack(name);
    const std::size_t kept = std::strlen(name);
    CHECK(kept <= original.size());
    for (std::size_t i = 0; i < kept; ++i)
        CHECK(static_cast<unsigned char>(name[i] + (i + 1)) == static_cast<unsigned char>(original[i]));
    if (kept < original.size()) CHECK(static_cast<unsigned char>(original[kept]) == ((kept + 1) & 0xFF));

    freshProgramState();
    const char drive[3] = {static_cast<char>(f0), static_cast<char>(f0 ? f1 : 0), '\0'};
    cutText(bootDrive, sizeof bootDrive, drive);
    const std::string value = cut(text, VALUE_BUF);
    completeDrive(checkDir, value.c_str());
    if (value.size() >= 2 && value[1] == ':') CHECK(checkDir == value);
    else CHECK(checkDir == std::string(bootDrive) + value);

    checkDates(text, n0, n1, f2);
    checkArchives(text, n2, f3);
    checkPercentages(n0, n1, n2, f3);
    return 0;
}

const NamedEntry entries[] = {
    {"loader", lookupAndLoader},
    {"conversions", conversions},
    {nullptr, nullptr},
};

void quietProgramOutput() {
    if (std::getenv("TOLVANE_FUZZ_VERBOSE")) return;
    if (FILE* null = std::fopen("/dev/null", "w")) stdout = null;
    if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
}

}  // namespace fz
