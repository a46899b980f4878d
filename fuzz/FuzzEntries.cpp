// The fuzz targets' work. Each entry works on settings and a state of its
// own, so that inputs do not depend on one another.
#include "FuzzEntries.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Host_posix.h"
#include "PlatformTesting.h"
#include "ProgramTesting.h"
#include "Archive.h"
#include "Calendar.h"
#include "Numbers.h"
#include "PercentChange.h"
#include "ProfileReference.h"
#include "Settings.h"
#include "SizeCountTrigger.h"
#include "StateFile.h"
#include "RemoveTree.h"

namespace fz {

namespace {

// Writes to descriptor 2 directly, so the message still appears after quietProgramOutput has
// pointed stderr elsewhere. It does not return, and helpers such as writeBytes rely on that: they
// go on as if the failed call had succeeded. abort runs no atexit handlers, so the scratch
// directory stays behind.
void abortOnRule(const char* rule) {
    dprintf(2, "fuzz rule broken: %s\n", rule);
    std::abort();
}

// Reports through the failure pointer, which may be replaced by a handler that returns; code after
// a CHECK must therefore still be sound when the condition was false. The do/while makes it one
// statement, so it can be the body of an if or a for without braces.
#define CHECK(cond)                         \
    do {                                    \
        if (!(cond)) failure("" #cond "");  \
    } while (0)

// ---- Scratch directory, one per process -----------------------------------

std::string& scratchPath() {
    static std::string path;
    return path;
}

void removeScratch() {
    if (!scratchPath().empty()) ts::removeTree(scratchPath());
}

// Made at first use and kept for the life of the process. The call to scratchPath comes before
// std::atexit, so the static string is constructed before the handler is registered and is still
// alive when removeScratch reads it at exit.
const std::string& scratch() {
    std::string& path = scratchPath();
    if (path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-fuzz-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
        // terminating NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abortOnRule("a scratch directory can be made");
        path = buf.data();
        std::atexit(removeScratch);
    }
    return path;
}

// The program is given paths from the scratch directory, where it runs:
// a path without a drive lies in the working directory.
// Back in the directory it was, also when a rule breaks.
class InDirectory {
public:
    // The old directory is held as an open descriptor, taken before chdir; a relative name such as
    // "." would mean the new directory afterwards.
    explicit InDirectory(const std::string& dir) : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (previous_ < 0 || chdir(dir.c_str()) != 0) abortOnRule("the scratch directory can be entered");
    }
    ~InDirectory() {
        if (fchdir(previous_) != 0) abortOnRule("the previous directory can be entered again");
        close(previous_);
    }

private:
    int previous_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
    // A file left read-only could not be opened for writing. The result is ignored because the
    // file may not exist yet.
    chmod(path.c_str(), 0600);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abortOnRule("a scratch file can be written");
    // write may take fewer bytes than it is given, so the loop carries on from what was accepted.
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
    // A file that cannot be opened reads as empty, so the caller cannot tell the two apart from
    // the result.
    if (fd < 0) return out;
    char buf[65536];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    close(fd);
    return out;
}

void freshProgramState() { testResetExitStatus(); }

// memchr stops at size, so a buffer without a NUL is reported and not read past its end, as strlen
// would do.
bool terminatedWithin(const char* buffer, std::size_t size) { return std::memchr(buffer, '\0', size) != nullptr; }

// What a C string copy into a buffer of size bytes keeps: the text up to its first NUL, and at
// most size - 1 characters of it. With size 3, "C:\OS2" becomes "C:". size must be at least 1.
std::string cut(const std::string& text, std::size_t size) {
    std::string c = text.substr(0, text.find('\0'));
    return c.size() < size ? c : c.substr(0, size - 1);
}

// ---- The keyed lookup, read from its rules --------------------------------

std::string textMode(const std::string& raw) {
    // Drops a CR only directly before an LF, and 0x1A only as the very last byte. "A\r\r\nB\x1A"
    // becomes "A\r\nB": the first CR is followed by another CR and stays.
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
        // A line longer than LINE_BUF - 1 is not skipped to its end: the rest becomes a piece of
        // its own and can match prefix at its beginning. A key standing 999 characters into a line
        // is thus found.
        while (end < t.size() && end - pos < LINE_BUF - 1)
            if (t[end++] == '\n') break;
        std::string piece = t.substr(pos, end - pos);
        pos = end;
        if (piece.compare(0, prefix.size(), prefix) != 0 || piece.size() < prefix.size()) continue;
        // A full piece loses its last character whether or not it is an LF, and also when it ends
        // the file.
        if (piece.back() == '\n' || piece.size() == LINE_BUF - 1) piece.pop_back();
        // The cut at NUL comes after the prefix was compared and before "=" is looked for, so an
        // "=" behind a NUL does not count.
        piece = piece.substr(0, piece.find('\0'));
        std::size_t eq = piece.find('=');
        // The first matching piece decides, even if it has no "=" and gives an empty result; later
        // matches are not tried.
        return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    }
    return std::string();
}

// The "=" belongs to the prefix, so that "LogFile" does not stop at a line "LogFileCopy=2".
// referenceSection called with the bare key would take that line if it came first.
std::string referenceValue(const std::string& raw, const std::string& key) {
    return cut(referenceSection(raw, key + "="), VALUE_BUF);
}

// These names go to the program's lookup and to the reference alike. A name misspelled here would
// as a rule be found by neither, and the two empty results would agree without testing anything.
const char* const settingsKeys[] = {"OSBootDrive", "BootDir", "CheckDir", "FileKey", "KeyFile", "LogFile",
                                    "LogFileCopy", "FileOffset", "DailySaveIntervall", "MonthlySaveIntervall",
                                    "YearlySaveIntervall", "FileSizePercent", "FileCountPercent", "ApplPercent",
                                    "KeyPercent", "KeyValuePercent"};
const char* const stateKeys[] = {"FileCount", "FilesSize", "ApplSize", "KeySize", "KeyValues",
                                 "DInitiated", "MInitiated", "YInitiated", "MustSwitchOff"};

// Holds the texts as strings of its own, so the state before writing can still be compared after
// the second load has overwritten the StoredState.
struct Loaded {
    std::string dLast, mLast, yLast, mustOff;
    std::int32_t count, sizes;
    std::uint32_t appl, key, values;
};

Loaded loaded(const StoredState& s) {
    return Loaded{s.DLast, s.MLast, s.YLast, s.mustSwitchOff, s.fileCount, s.fileSizes, s.applSize, s.keySize,
                  s.keyValues};
}

// The form in which a value is expected back from the state file: each CR or LF becomes one space
// and the length stays the same, so "a\r\nb" becomes "a", two spaces, "b".
std::string blanked(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// The settings and the state in the working directory.
void load(Settings* settings, StoredState* state) {
    // Both files are found relative to the working directory, so an InDirectory must be in force.
    // The settings are loaded first because loadState is given them.
    freshProgramState();
    *settings = loadSettings("", false, false);
    loadState(*settings, state);
}

// Splits at the first 0x1E bytes: up to three parts.
std::vector<std::string> parts(const std::uint8_t* data, std::size_t size) {
    // Only the first two separators split; further ones are data of the third part. "a", "b", "c",
    // "d" joined by 0x1E give "a", "b" and "c\x1Ed". The final resize adds empty parts, so callers
    // may index 0 to 2 for any input.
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
// Compared by range instead of with isdigit, so the locale plays no part and a negative char is
// simply not a digit.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The number modulo 2^32, read as signed: "4294967297" gives 1, and "-2147483649" gives
// 2147483647. Text without digits gives 0, and whatever follows the digits is ignored.
std::int32_t referenceInt32(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t v = 0;
    // Masking after each digit keeps v below 2^32, so the 64-bit product cannot overflow however
    // long the text is.
    for (; i < text.size() && digit(text[i]); ++i) v = (v * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFFFFFu;
    std::uint32_t w = static_cast<std::uint32_t>(v);
    // The negation is done unsigned, where wrapping is defined; as a signed value, the negation of
    // -2147483648 would overflow.
    if (negative) w = 0u - w;
    return static_cast<std::int32_t>(w);
}

// At most one sign may stand before the first digit: "-5x" has a number, "-" and "+-5" have none.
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
        // Once the value passes 9 it is pinned to 10, so every further digit lands here again and
        // v never overflows. "4294967297" therefore gives 3 and not a wrapped 1, while "007" still
        // gives 7.
        if (v > 9) {
            big = true;
            v = 10;
        }
    }
    if (!digits) return 0;
    // A minus sign matters only before a value other than zero: "-0" gives 0, "-5" gives 3.
    if (big || (negative && v != 0)) return 3;
    return v;
}

// Little-endian, with bytes beyond the input taken as 0, so short inputs work too: the two bytes
// 34 12 (hex) give 0x1234.
std::uint32_t word(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at + i < size ? data[at + i] : 0) << (8 * i);
    return v;
}

void fixTimeZone() {
    // The results must not depend on the host's own zone. The zone is set once per process, and
    // tzset makes the changed variable take effect.
    static bool done = false;
    if (done) return;
    // Central European rules, spelled out so that no zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    done = true;
}

// Runs the date functions on dates from the input text, where only bounds can be stated, and then
// on the moment n1, whose text must lead back to exactly that moment.
void checkDates(const std::string& text, std::uint32_t n0, std::uint32_t n1, std::uint8_t flags) {
    fixTimeZone();
    std::tm base{};
    // One byte gives a time of day that is in range: 200 gives 08:20:20. tm_isdst of -1 leaves it
    // open whether summer time holds.
    base.tm_hour = flags % 24;
    base.tm_min = (flags * 7) % 60;
    base.tm_sec = (flags * 13) % 60;
    base.tm_isdst = -1;

    std::tm t = base;
    strToTm(&t, cut(text, DATE_BUF).c_str());
    // Kept because addDaysToTm changes t. The month bound below holds for whatever text came in;
    // the day bound is asked only when the text gave a real month and the resulting day is at
    // least 1.
    const int startMonth = t.tm_mon;
    addDaysToTm(&t, static_cast<std::int32_t>(n0));
    CHECK(t.tm_mon <= 11);
    if (startMonth >= 0 && startMonth <= 11 && t.tm_mday >= 1) CHECK(t.tm_mday <= 31);

    std::tm same = t;
    CHECK(checkTm(&t, &same) == 1);
    std::tm other = base;
    // A date text has 10 characters, so what follows them serves as the second date and one input
    // can hold two different ones.
    strToTm(&other, cut(text.size() > 10 ? text.substr(10) : text, DATE_BUF).c_str());
    std::int32_t r = checkTm(&t, &other);
    CHECK(r == 0 || r == 1);
    std::tm probe = t;
    std::int32_t seconds = calendarTime(&probe);
    CHECK(seconds == -1 || seconds >= 0);

    // A date text of a moment reads back as that moment.
    const std::int64_t moment = n1 & 0x7FFFFFFFu;
    // With the top bit masked off, moment lies between 0 and 2^31 - 1, which ends in January 2038.
    std::tm local;
    rtLocalTime(moment, &local);
    char date[DATE_WORK_BUF];
    formatDate(date, sizeof date, &local);
    CHECK(std::strlen(date) == 10);
    std::tm back = local;
    // The three date fields are cleared so that they can come only from the text. The time of day
    // and the summer time flag stay as in local, because the date text holds neither.
    back.tm_mday = back.tm_mon = back.tm_year = 0;
    strToTm(&back, date);
    // The last days of the 31-bit range fall in 2038 and are left out of the comparison.
    if (local.tm_year + 1900 <= 2037) CHECK(calendarTime(&back) == moment);
}

struct Archive {
    std::string path;
    std::string content;
};

// One archive file serves all inputs of the process, and content is the model of what it should
// hold; checkArchives brings the model up to date after each change.
Archive& archive() {
    static Archive a;
    if (a.path.empty()) {
        a.path = scratch() + "/WPSARCH.DAT";
        // Any 256 bytes in a row are all different, so a byte written at the wrong place is very
        // likely to show.
        for (int i = 0; i < 512; ++i) a.content += static_cast<char>((i * 7 + 3) & 0xFF);
        writeBytes(a.path, a.content);
    }
    return a;
}

void checkArchives(const std::string& text, std::uint32_t n2, std::uint8_t flags) {
    Archive& a = archive();
    InDirectory here(scratch());
    freshProgramState();
    Settings s;
    cutText(s.archBaseFName, PATH_BUF, "WPSARCH.DAT");
    // The first case stays around the end of the 512-byte file, with positions inside and beyond
    // it. The second puts the offset within 16 of the 32-bit limit, where a 32-bit addition of the
    // distance could wrap round to the start of the file. The others take any offset.
    switch (flags & 3) {
    case 0: s.fileOffset = n2 % 520; break;
    case 1: s.fileOffset = 0xFFFFFFFFu - (n2 % 16); break;
    default: s.fileOffset = n2; break;
    }
    // Copied before the call, so the expected position does not follow anything the call might do
    // to s.
    const std::uint32_t fileOffset = s.fileOffset;
    const std::string value = cut(text, VALUE_BUF);
    SwitchLog log;
    setNumArchives(s, ("/NARC:" + value).c_str(), log);

    const std::string after = readBytes(a.path);
    CHECK(after.size() == a.content.size());
    CHECK(rtIsReadOnly("WPSARCH.DAT") == 1);
    // Added in 64 bits: an offset near 0xFFFFFFFF gives a position far behind the file, and the
    // file is then expected to stay unchanged.
    const std::uint64_t position = static_cast<std::uint64_t>(fileOffset) + ARCHIVE_COUNT_DISTANCE;
    std::string expected = a.content;
    // A value beginning with "?" must leave the bytes alone. An empty value is allowed here, since
    // value[0] is then NUL; it counts as 0 archives.
    if (position < expected.size() && value[0] != '?')
        expected[position] = static_cast<char>(referenceArchives(value));
    CHECK(after == expected);
    // The file is carried over to the next input, so the model takes what is really there, even
    // when a check above failed and its handler returned.
    a.content = after;
}

void checkPercentages(std::uint32_t n0, std::uint32_t n1, std::uint32_t n2, std::uint8_t flags) {
    // The size and count trigger passes signed values, the profile trigger unsigned ones.
    const bool unsignedValues = flags & 1;
    // The same 32 bits are two different numbers: 0xFFFFFFFF is 4294967295 for the profile trigger
    // and -1 for the size and count trigger.
    const std::int64_t c = unsignedValues ? static_cast<std::int64_t>(n0) : static_cast<std::int32_t>(n0);
    const std::int64_t s = unsignedValues ? static_cast<std::int64_t>(n1) : static_cast<std::int32_t>(n1);
    // There is no percentage of a base of zero, so that case is not put to the functions.
    if (s == 0) return;
    const std::int64_t n = truncatedPercentage(c, s);
    CHECK(n == truncatedPercentageSoft(c, s));
    const std::int64_t m = n < 0 ? -n : n;
    const std::int32_t threshold = static_cast<std::int32_t>(n2);
    // The threshold counts hundredths of a percent and must be exceeded, not just reached: with n
    // = -3 the trigger fires at 299 but not at 300.
    CHECK(percentageChangeFires(c, s, threshold) == (100 * m > static_cast<std::int64_t>(threshold)));
}

// ---- Key files ------------------------------------------------------------

const std::string& keyDrive() {
    // Drives are plain directories named "C:" and "D:" below the working directory. Parents come
    // before children in the list because mkdir makes one level. The file sizes all differ, so a
    // wrong total hints at which file was missed or counted twice.
    static std::string dir;
    if (dir.empty()) {
        dir = scratch() + "/keys";
        for (const char* d : {"", "/C:", "/C:/OS2", "/C:/OS2/sub", "/D:", "/D:/DATA"}) mkdir((dir + d).c_str(), 0755);
        writeBytes(dir + "/C:/OS2/OS2.INI", std::string(1000, 'u'));
        writeBytes(dir + "/C:/OS2/OS2SYS.INI", std::string(20000, 's'));
        writeBytes(dir + "/C:/OS2/A", "a");
        writeBytes(dir + "/C:/OS2/sub/x.dat", "xxxxx");
        writeBytes(dir + "/D:/DATA/LIST.DAT", std::string(77, 'l'));
    }
    return dir;
}

// An empty name, a missing file and anything that is not a regular file count as 0. The name is
// resolved by the program's own resolveHostPath, so a mistake in that would not show here; the
// paths entry tests it.
std::uint32_t referenceSize(const std::string& os2Name) {
    struct stat st;
    const std::string host = resolveHostPath(os2Name.c_str());
    if (os2Name.empty() || stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size));
}

// Pieces of at most 259 characters with their LF; from each, the name from
// character 9 on (to a NUL or the LF), under bootDrive\OS2\ unless
// character 10 is ":". Sizes add modulo 2^32.
std::uint32_t referenceKeyFiles(const std::string& raw, const char* bootDrive) {
    const std::string t = textMode(raw);
    std::uint32_t total = 0;
    for (std::size_t pos = 0; pos < t.size();) {
        std::size_t end = pos;
        // A longer line goes on as a new piece, and the first eight characters of that piece are
        // skipped as well.
        while (end < t.size() && end - pos < KEY_LINE_BUF - 1)
            if (t[end++] == '\n') break;
        const std::string piece = t.substr(pos, end - pos);
        pos = end;
        // "FileKey=" has eight characters, so the name begins at index 8 and a drive's colon
        // stands at index 9. "FileKey=D:\DATA\LIST.DAT" is taken as written and adds 77;
        // "FileKey=OS2.INI" with boot drive C: becomes C:\OS2\OS2.INI and adds 1000.
        std::string name = piece.size() > 9 && piece[9] == ':' ? std::string() : std::string(bootDrive) + "\\OS2\\";
        // A piece of eight characters or fewer adds no name, which leaves the bare directory and a
        // size of 0.
        if (piece.size() > 8) name += piece.substr(8).substr(0, piece.substr(8).find('\0'));
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // There is no check for repeats: a file listed twice is added twice.
        total += referenceSize(name);
    }
    return total;
}

// ---- Paths ----------------------------------------------------------------

// The textual rules, read another way: the components after the drive on a
// stack, "." dropped, ".." popping what there is.
std::string referenceHostPath(const std::string& os2) {
    // For example, "c:\os2\.\sub\..\X\" becomes "C:/os2/X/". Leading separators only produce empty
    // names, which are dropped, so "\OS2" becomes the relative "OS2" and no result is absolute.
    if (os2.empty()) return std::string();
    std::string root;
    std::size_t at = 0;
    const char first = os2[0];
    if (os2.size() >= 2 && os2[1] == ':' && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        // Clearing bit 0x20 turns an ASCII letter into its upper case; the condition above has
        // made sure that it is a letter.
        root = std::string(1, static_cast<char>(first & ~0x20)) + ":/";
        at = 2;
    }
    std::vector<std::string> stack;
    std::string name;
    // The loop runs one step past the last character, so the end acts as a separator and the last
    // name is handled too.
    for (std::size_t i = at; i <= os2.size(); ++i) {
        if (i < os2.size() && os2[i] != '\\' && os2[i] != '/') {
            name += os2[i];
            continue;
        }
        if (name == "..") {
            // A ".." with nothing left on the stack is dropped, so a path cannot climb above its
            // drive or the working directory.
            if (!stack.empty()) stack.pop_back();
        } else if (!name.empty() && name != ".") {
            stack.push_back(name);
        }
        name.clear();
    }
    std::string out = root;
    for (std::size_t i = 0; i < stack.size(); ++i) out += (i ? "/" : "") + stack[i];
    const char last = os2.back();
    // A closing separator is kept only behind a component. Without one, "\" becomes "." and "C:\"
    // is just the root "C:/".
    if (!stack.empty() && (last == '\\' || last == '/')) out += '/';
    return out.empty() ? "." : out;
}

// Empty components are kept, so "C:/" gives "C:" and "" and an empty path gives one empty
// component. The paths entry relies on this when it compares two paths piece by piece.
std::vector<std::string> components(const std::string& host) {
    std::vector<std::string> out(1);
    for (char c : host) {
        if (c == '/') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Folds ASCII letters only and ignores the locale; bytes beyond ASCII must be identical.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// An empty result means that the path could not be resolved.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The working directory "work" holds drive C: (a link to "volume" beside
// it), drive D: and names in several cases; "outside" lies beside both.
struct PathsDrive {
    std::string work, volume;
};

const PathsDrive& pathsDrive() {
    static PathsDrive d;
    if (d.work.empty()) {
        const std::string base = scratch() + "/paths";
        for (const char* dir : {"", "/outside", "/volume", "/volume/OS2", "/volume/OS2/BOOT", "/volume/os2",
                                "/volume/Desk", "/volume/DESK", "/work", "/work/D:", "/work/D:/DATA", "/work/Sub",
                                "/work/Sub/Deeper", "/work/SUB"})
            mkdir((base + dir).c_str(), 0755);
        for (const char* file : {"/outside/secret", "/volume/OS2/BOOT/WPSARCH.DAT", "/volume/OS2/OS2.INI",
                                 "/volume/OS2/os2.ini", "/volume/Desk/A.LOG", "/volume/Desk/a.log",
                                 "/volume/DESK/a.Log", "/work/D:/DATA/x", "/work/Tolvane.INA", "/work/Sub/Deeper/f"})
            writeBytes(base + file, file);
        // A relative link target is read from the directory that holds the link, so "../volume" is
        // the directory beside "work". A link that is already there is accepted.
        if (symlink("../volume", (base + "/work/C:").c_str()) != 0 && errno != EEXIST)
            abortOnRule("the drive link can be made");
        // Stored with links resolved, because the paths entry compares them with realpath results;
        // a temporary directory that is itself reached through a link would otherwise never match.
        d.work = realPath(base + "/work");
        d.volume = realPath(base + "/volume");
    }
    return d;
}

// The longest leading part of a relative host path that exists, "" for none.
std::string existingPart(const std::string& host) {
    std::string part, probe;
    struct stat st;
    for (const std::string& c : components(host)) {
        // An empty component is the trailing slash, so nothing more follows. With lstat a link
        // counts as existing by itself, wherever it leads.
        if (c.empty()) break;
        probe += (probe.empty() ? "" : "/") + c;
        if (lstat(probe.c_str(), &st) != 0) break;
        part = probe;
    }
    return part;
}

// The character behind dir must be a slash: "/a/work2" is not under "/a/work", though it begins
// with the same text.
bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.compare(0, dir.size(), dir) == 0 && path.size() > dir.size() && path[dir.size()] == '/');
}

// Every entry of dir that equals name ignoring case, byte-wise ordered.
std::vector<std::string> matchesIn(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    // An empty dir means the working directory, and one that cannot be opened gives no matches.
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
        while (dirent* e = readdir(d))
            if (equalIgnoringCase(e->d_name, name)) found.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns entries in no fixed order. Sorted by bytes, "SUB" comes before "Sub", and
    // the paths entry expects the first to be chosen.
    std::sort(found.begin(), found.end());
    return found;
}

// ---- Profiles -------------------------------------------------------------

// A profile as the reference reads it; missing when it has no bytes file.
struct ReferenceFile {
    // sound is also false for a profile that is not there, so damage has to be asked as exists and
    // not sound.
    bool exists = false;
    bool sound = false;
    std::vector<ts::ReferenceApp> apps;
};

ReferenceFile referenceOf(const std::string* bytes) {
    ReferenceFile r;
    if (!bytes) return r;
    r.exists = true;
    r.sound = ts::referenceRead(*bytes, &r.apps);
    return r;
}

// The layer's measure of the pair against the reference's: the same
// failure (the first damaged profile, or neither there) or the same
// measures.
void measureAgainstReference(const std::string& userPath, const std::string* user, const std::string& systemPath,
                             const std::string* system) {
    ProfileMeasures m;
    ProfileFailure f[2];
    const int failed = rtMeasureProfiles(userPath.c_str(), systemPath.c_str(), &m, f);
    const bool ok = failed == 0;
    const ReferenceFile u = referenceOf(user), s = referenceOf(system);
    const bool uDamaged = u.exists && !u.sound, sDamaged = s.exists && !s.sound;
    if (uDamaged || sDamaged) {
        // Each damaged profile counts as one failure, and a missing one beside it adds none. If
        // both are damaged, f[0] is the user's and f[1] the system's; if only the system's is, it
        // stands in f[0].
        CHECK(failed == (uDamaged ? 1 : 0) + (sDamaged ? 1 : 0));
        for (int i = 0; i < failed && i < 2; ++i) {
            CHECK(f[i].reason == PRF_DAMAGED);
            CHECK(f[i].which == (i == 0 && uDamaged ? PRF_USER : PRF_SYSTEM));
        }
        return;
    }
    if (!u.exists && !s.exists) {
        CHECK(failed == 1 && f[0].reason == PRF_NOT_FOUND);
        return;
    }
    CHECK(ok);
    ProfileMeasures expected;
    // Where the reference gives no measure there is nothing to compare. A single missing profile
    // is no failure: it is passed as a null pointer and the other is measured alone.
    if (!ts::referenceMeasure(u.exists ? &u.apps : nullptr, s.exists ? &s.apps : nullptr, &expected)) return;
    CHECK(m.applSize == expected.applSize);
    CHECK(m.keySize == expected.keySize);
    CHECK(m.keyValues == expected.keyValues);
}

}  // namespace

// Can be pointed at another handler. If that handler returns, the entry goes on after the broken
// rule, which is why some checks are followed by their own break or return.
void (*failure)(const char* rule) = abortOnRule;

// The input's three parts are the settings, the state and a text used both as lookup key and as
// program argument. The lookups are compared with the reference first; then the state is loaded,
// written back and loaded again, and both loads must agree. The LogFile line stands before the
// input's settings because the first match wins, so the input cannot name another state file.
int lookupAndLoader(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> p = parts(data, size);
    // The state file is always found where the loader looks for it; every
    // other line of the settings is the input's.
    const std::string settings = "LogFile=Tolvane.LOG\r\n" + p[0];
    // The state file begins with its box, as the loader wants it.
    const std::string state = "********************************************************************************\r\n" + p[1];
    std::string key = p[2].substr(0, p[2].find('\0'));
    // An empty key would be a prefix of every line, so a real one takes its place.
    if (key.empty()) key = "OSBootDrive";

    InDirectory here(scratch());
    const std::string iniPath = "Tolvane.INA";
    const std::string logPath = "Tolvane.LOG";
    writeBytes(iniPath, settings);
    writeBytes(logPath, state);

    CHECK(fnCheckSectionWithEqual(logPath.c_str(), key.c_str()) == referenceValue(state, key));
    CHECK(fnCheckSection(iniPath.c_str(), key.c_str()) == referenceSection(settings, key));
    for (const char* k : settingsKeys) CHECK(fnCheckSectionWithEqual(iniPath.c_str(), k) == referenceValue(settings, k));
    for (const char* k : stateKeys) CHECK(fnCheckSectionWithEqual(logPath.c_str(), k) == referenceValue(state, k));

    Settings s;
    StoredState st;
    load(&s, &st);
    for (const char* b : {s.iniFile, s.logFile, s.keyFile, s.bootDir, s.checkDir, s.archBaseFile, s.archBaseFName})
        CHECK(terminatedWithin(b, PATH_BUF));
    for (const char* d : {st.DLast, st.MLast, st.YLast}) CHECK(terminatedWithin(d, DATE_BUF));
    CHECK(terminatedWithin(st.mustSwitchOff, SWITCH_BUF));
    CHECK(std::strlen(s.bootDrive) <= 2);
    CHECK(s.logFile == logPath);
    CHECK(s.logCopy <= MAX_LOG_COPIES);
    CHECK(st.DLast == cut(referenceValue(state, "DInitiated"), DATE_BUF));
    CHECK(st.mustSwitchOff == cut(referenceValue(state, "MustSwitchOff"), SWITCH_BUF));
    // The offset may differ from its default only if the settings held a number for it.
    CHECK((s.fileOffset == DEFAULT_FILE_OFFSET) || hasNumber(referenceValue(settings, "FileOffset").c_str()));

    // Written back and read again, the state is what was loaded, with line
    // breaks blanked; no argument can add or change a key.
    const Loaded before = loaded(st);
    s.logCopy = 0;
    // argv needs writable characters, so the arguments are strings of their own. The program sees
    // the argument up to its first NUL.
    std::string program = "tolvane";
    std::string argument = p[2];
    char* argv[] = {&program[0], &argument[0], nullptr};
    CHECK(writeStateFile(s, st, false, 2, argv));

    const std::string written = readBytes(logPath);
    std::size_t lines = 0, pos = 0;
    while (pos < written.size()) {
        std::size_t end = written.find("\r\n", pos);
        CHECK(end != std::string::npos);
        // Needed if the failure handler returns: npos + 2 wraps round to 1, and the loop would
        // start over without end.
        if (end == std::string::npos) break;
        // At most 998 characters, so with its LF the line still fits one piece of 999 and is not
        // split when it is read again.
        CHECK(end - pos < LINE_BUF - 1);
        pos = end + 2;
        ++lines;
    }
    // The number of lines is the same for every input; a value or argument that brought in a line
    // break of its own would raise it.
    CHECK(lines == 18);

    load(&s, &st);
    const Loaded after = loaded(st);
    CHECK(after.dLast == blanked(before.dLast) && after.mLast == blanked(before.mLast) &&
          after.yLast == blanked(before.yLast));
    CHECK(after.mustOff == blanked(before.mustOff));
    CHECK(after.count == before.count && after.sizes == before.sizes);
    CHECK(after.appl == before.appl && after.key == before.key && after.values == before.values);
    return 0;
}

// The input begins with 16 bytes of numbers, three 32-bit words and four single bytes, and the
// rest up to a NUL is the text. Missing bytes count as 0, so every input reaches all the checks.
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
        // Seven digits are the limit because 9,999,999 times 100 still fits 32 signed bits, while
        // 99,999,999 times 100 does not.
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
    // The character at index i was raised by i + 1, modulo 256: "BD" comes back as "AB".
    for (std::size_t i = 0; i < kept; ++i)
        CHECK(static_cast<unsigned char>(name[i] + (i + 1)) == static_cast<unsigned char>(original[i]));
    // If the name became shorter, the character at the cut must equal its own shift, since only
    // that becomes 0.
    if (kept < original.size()) CHECK(static_cast<unsigned char>(original[kept]) == ((kept + 1) & 0xFF));

    freshProgramState();
    // A first byte of 0 also clears the second, so the drive is then empty and has nothing behind
    // its NUL.
    const char drive[3] = {static_cast<char>(f0), static_cast<char>(f0 ? f1 : 0), '\0'};
    char checkDir[PATH_BUF];
    const std::string value = cut(text, VALUE_BUF);
    completeDrive(checkDir, drive, value.c_str());
    // A value with its own drive stays as it is; any other gets the drive put in front, so "\OS2"
    // with "C:" becomes "C:\OS2".
    if (value.size() >= 2 && value[1] == ':') CHECK(checkDir == value);
    else CHECK(checkDir == std::string(drive) + value);

    checkDates(text, n0, n1, f2);
    checkArchives(text, n2, f3);
    checkPercentages(n0, n1, n2, f3);
    return 0;
}

// The references follow the ASCII rules of names: a code page would make
// bytes beyond ASCII other names (tests/test_codepage.cpp holds those).
void namesAsTheyStand() { setenv("TOLVANE_CODEPAGE", "none", 1); }

int keyFiles(const std::uint8_t* data, std::size_t size) {
    namesAsTheyStand();
    static const char* const drives[] = {"C:", "c:", "D:", "", "C"};
    // The first byte chooses the boot drive, also a lower-case, an empty and a colon-less one; the
    // rest of the input is the key file list.
    const char* drive = drives[size > 0 ? data[0] % 5 : 0];
    const std::string list(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

    const std::string& dir = keyDrive();
    InDirectory here(dir);
    writeBytes(dir + "/KEYFILES.LST", list);
    freshProgramState();
    // No tree to walk: what the trigger measures is the key files alone.
    Settings s;
    cutText(s.bootDrive, sizeof s.bootDrive, drive);
    cutText(s.keyFile, PATH_BUF, "KEYFILES.LST");
    cutText(s.checkDir, PATH_BUF, "NO SUCH DIRECTORY");
    const SizeCountVerdict v = checkAutoSizeCountSwitch(s, StoredState());
    // The directory to check does not exist, so no walked file can add to the sizes compared next.
    CHECK(v.cFileCount == 0);
    CHECK(static_cast<std::uint32_t>(v.cFileSizes) == referenceKeyFiles(list, s.bootDrive));
    return 0;
}

int paths(const std::uint8_t* data, std::size_t size) {
    namesAsTheyStand();
    std::string os2(reinterpret_cast<const char*>(data), size);
    // Cut at the first NUL or after 300 characters, whichever comes first; find gives npos without
    // a NUL, and min then takes 300.
    os2 = os2.substr(0, std::min<std::size_t>(os2.find('\0'), 300));
    const PathsDrive& d = pathsDrive();
    InDirectory here(d.work);

    // hostPath is held against the textual rules alone. resolveHostPath may then change the case
    // of names to fit what is on disk, but not the number of components, and what it finds must
    // not lie outside the two drives.
    const std::string text = hostPath(os2.c_str());
    CHECK(text == referenceHostPath(os2));
    const std::vector<std::string> parts = components(text);
    CHECK(text.empty() == os2.empty());
    CHECK(text.empty() || text[0] != '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        CHECK(parts[i] != ".." && (parts[i] != "." || text == "."));
        // An empty component is allowed only at the end, as the mark of a trailing slash, or when
        // the whole path is empty.
        CHECK(!parts[i].empty() || (i + 1 == parts.size() && i > 0) || text.empty());
    }

    const std::string host = resolveHostPath(os2.c_str());
    CHECK(host.empty() == os2.empty());
    CHECK(resolveHostPath(os2.c_str()) == host);  // once read, a directory answers alike
    const std::vector<std::string> resolved = components(host);
    CHECK(resolved.size() == parts.size());
    // The loop below indexes both lists together, so it must not run when their lengths differ.
    if (resolved.size() != parts.size()) return 0;
    struct stat st;
    // A spelling that already exists is kept, even if another case would sort before it.
    if (lstat(text.c_str(), &st) == 0) CHECK(host == text);
    std::string dir;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        CHECK(equalIgnoringCase(resolved[i], parts[i]));
        if (resolved[i] != parts[i]) {
            // A repaired name exists and is the smallest of its matches.
            const std::vector<std::string> found = matchesIn(dir, parts[i]);
            CHECK(!found.empty() && found.front() == resolved[i]);
        }
        // The next name is looked up in the directory as resolved, not as written, because only
        // that one exists on disk.
        dir += resolved[i] + "/";
    }

    // Whatever of it exists lies in the working directory or on the drive.
    const std::string part = existingPart(host);
    if (!part.empty()) {
        const std::string real = realPath(part);
        // Drive C: is a link out of the working directory to "volume", so either place is right;
        // "outside" is not.
        CHECK(under(real, d.work) || under(real, d.volume));
    }
    return 0;
}

int profiles(const std::uint8_t* data, std::size_t size) {
    // The first byte sets how far the entry goes: 0 measures the user profile alone, 1 also the
    // system profile alone, 2 also the pair with equal bytes. 3 does the same with the input
    // divided at the 16-bit position in bytes 1 and 2, cut to the length there is.
    const unsigned layout = size > 0 ? data[0] % 4 : 0;
    const std::size_t split = size > 2 ? (data[1] | (data[2] << 8)) : 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + (size > 3 ? 3 : size), size > 3 ? size - 3 : 0);
    std::string user = bytes, system = bytes;
    if (layout == 3) {
        user = bytes.substr(0, std::min(split, bytes.size()));
        system = bytes.substr(user.size());
    }

    InDirectory here(scratch());
    const std::string userPath = "OS2.INI", systemPath = "OS2SYS.INI", missing = "NONE.INI";
    writeBytes(userPath, user);
    writeBytes(systemPath, system);

    // Each alone, then the pair, each way round.
    measureAgainstReference(userPath, &user, missing, nullptr);
    if (layout == 0) return 0;
    measureAgainstReference(missing, nullptr, systemPath, &system);
    if (layout == 1) return 0;
    measureAgainstReference(userPath, &user, systemPath, &system);
    // The swapped pair makes sure that a failure is reported by the place of the profile in the
    // call and not by its content.
    measureAgainstReference(systemPath, &system, userPath, &user);
    return 0;
}

// The pair of null pointers ends the table, so it can be walked without a count.
const NamedEntry entries[] = {
    {"loader", lookupAndLoader},
    {"conversions", conversions},
    {"keyfiles", keyFiles},
    {"profile", profiles},
    {"paths", paths},
    {nullptr, nullptr},
};

void quietProgramOutput() {
    // Any value of the variable, even an empty one, leaves the output on.
    if (std::getenv("TOLVANE_FUZZ_VERBOSE")) return;
    // Replaces the stream pointers, which glibc allows, and leaves descriptors 1 and 2 alone, so
    // abortOnRule can still be heard. If /dev/null cannot be opened, the stream stays as it was.
    if (FILE* null = std::fopen("/dev/null", "w")) stdout = null;
    if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
}

}  // namespace fz
