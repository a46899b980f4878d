// The executable on 1,000 generated inputs: random settings files, state
// files, key-files lists, profiles, watched trees, archive control files
// and argument lists, from a fixed seed. Every run ends within seconds with
// status 0 or 1, says nothing on stderr but the program's own diagnostics
// (a sanitizer report is none of those), changes no byte of the archive
// control file but the two it may, and leaves a whole state file when it
// succeeds.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FaultSupport.h"
#include "ProfileWriter.h"

namespace {

using Rng = std::mt19937;

// Takes the raw mt19937 output modulo n, giving 0 to n - 1; n must be at least 1, as 0 would
// divide by zero. Each call uses up one draw, so a draw added or dropped anywhere in the
// generators changes all that is generated after it.
int pick(Rng& r, int n) { return static_cast<int>(r() % static_cast<unsigned>(n)); }
bool chance(Rng& r, int inN) { return pick(r, inN) == 0; }

std::string bytes(Rng& r, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(r() & 0xFF);
    return s;
}

// The set has 64 characters, '_' and '-' among them; the 1 taken from sizeof leaves out its
// closing NUL. With n = 0 the result is empty, and some callers ask for that.
std::string alnum(Rng& r, std::size_t n) {
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += set[pick(r, sizeof set - 1)];
    return s;
}

// Printable junk and the bytes that matter to text input: CR, LF, 0x1A, NUL.
std::string junk(Rng& r, std::size_t n) {
    static const char special[] = {'\r', '\n', '\x1A', '\0', '=', ' ', '\t', '\xFF'};
    std::string s;
    // About one byte in six comes from special, which is an array and not a string, so its NUL can
    // be drawn too. The others run from 0x20 to 0x7E.
    for (std::size_t i = 0; i < n; ++i)
        s += chance(r, 6) ? special[pick(r, sizeof special)] : static_cast<char>(' ' + pick(r, 95));
    return s;
}

std::string lineEnd(Rng& r) {
    // Repeated entries are weights: CR LF comes up three times in seven, LF twice, the lone CR and
    // CR CR LF once each. The 7 below must stay equal to the number of entries.
    static const char* const ends[] = {"\r\n", "\r\n", "\r\n", "\n", "\n", "\r", "\r\r\n"};
    return ends[pick(r, 7)];
}

// Returns a reference into v, so v must outlive its use and must not be empty, since pick() would
// then divide by zero. An entry listed twice is drawn twice as often.
template <typename T>
const T& oneOf(Rng& r, const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(r, static_cast<int>(v.size())))];
}

// All that one run needs, decided before any program starts. Paths are relative to the run's
// temporary directory, where drive "C:" is simply a directory of that name.
struct Case {
    std::map<std::string, std::string> files;  // relative path: bytes
    std::vector<std::string> dirs;
    std::vector<std::string> fifos;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool archiveKnown = false;     // the settings name the archive control file and its offset
    std::uint64_t fileOffset = ts::kSwitchAt;
    // Empty means that runCase() does not look at the state file.
    std::string stateName;         // a state file the run must leave whole when it succeeds
    // Not only text for the failure message: generate() compares it with "settings" and "no
    // settings", so a changed wording changes what is generated.
    std::string kind;
};

struct Choice {
    const char* text;
    // The offset that the text stands for in 32 bits: "4294967503" is 2^32 + 207 and so means 207,
    // and "-1" means 0xFFFFFFFF. The field itself has 64 bits, so that adding 8 in runCase() gives
    // an offset past the file's end instead of wrapping round to 7.
    std::uint64_t value;
};

// FileOffset texts and where they put the switch byte.
const std::vector<Choice> kOffsets = {
    {"207", ts::kSwitchAt}, {"207", ts::kSwitchAt}, {"", ts::kSwitchAt}, {"", ts::kSwitchAt}, {"", ts::kSwitchAt},
    {"abc", ts::kSwitchAt}, {"0", 0}, {"505", 505}, {"511", 511}, {"512", 512}, {"-1", 0xFFFFFFFFu},
    {"4294967503", ts::kSwitchAt}, {" +300", 300}, {"99999999999999999999", 1661992959},
};

// One time in four any signed 32-bit value, otherwise a listed one: the limits of that range, a
// number beyond them, and texts that are no number or only begin as one.
std::string number(Rng& r) {
    static const std::vector<std::string> n = {"0", "1", "-1", "7", "12", "2147483647", "-2147483648",
                                                "99999999999", "abc", "", " 3", "+5x", "1e3"};
    return chance(r, 4) ? std::to_string(static_cast<std::int32_t>(r())) : oneOf(r, n);
}

std::string percent(Rng& r) {
    static const std::vector<std::string> p = {"0", "2.5", "-1", "1e10", "-1e10", "nan", "inf", "0x10", "",
                                                ".5", "5.", "1e-3", "21474836.48", "abc", "12abc", "1e99999"};
    return oneOf(r, p);
}

std::string date(Rng& r) {
    static const std::vector<std::string> d = {"01.01.1970", "31.12.2037", "29.02.1996", "00.00.0000",
                                                "99.99.9999", "abcdefghij", "", "1.1.2000", "15.11.1997x"};
    if (chance(r, 3)) return junk(r, static_cast<std::size_t>(pick(r, 60)));
    // Reached two times in three, so junk, a formatted date and a listed one are about equally
    // likely. The formatted ones have days 0 to 39 and months 0 to 14, so many fit the pattern yet
    // exist in no calendar.
    if (chance(r, 2)) {
        char t[16];
        std::snprintf(t, sizeof t, "%02d.%02d.%04d", pick(r, 40), pick(r, 15), 1960 + pick(r, 90));
        return t;
    }
    return oneOf(r, d);
}

// Settings whose paths all stay inside the case's directory: the program
// is run on its drive "C:", and what it writes and walks is there.
std::string settings(Rng& r, Case& c) {
    // The likely names come more often, so that many runs reach the file.
    static const std::vector<std::string> drives = {"C:", "C:", "C:", "c:", "C:\\", "C", "D:"};
    static const std::vector<std::string> bootDirs = {"\\OS2\\BOOT\\", "\\OS2\\BOOT\\", "\\os2\\boot\\",
                                                      "\\OS2\\", "", "\\NONE\\"};
    static const std::vector<std::string> archives = {"WPSARCH.DAT", "WPSARCH.DAT", "wpsarch.dat", "MISSING.DAT"};
    static const std::vector<std::string> checkDirs = {"\\DESKTOP", "C:\\DESKTOP", "C:\\DESKTOP\\", "\\NONE",
                                                       "C:", "C:\\OS2"};
    static const std::vector<std::string> keyFiles = {"\\OS2\\KEYFILES.LST", "C:\\OS2\\KEYFILES.LST", "",
                                                      "\\NONE.LST", "C:\\DESKTOP"};
    static const std::vector<std::string> logFiles = {"Tolvane.LOG", "state.txt", "STATE9", "",
                                                      "sub\\missing\\x.log"};
    // Drawn once, so the whole file has a single kind of line end. With a lone CR all the settings
    // run together into one line.
    const std::string end = lineEnd(r);
    std::string s;
    const std::string drive = oneOf(r, drives);
    const std::string bootDir = oneOf(r, bootDirs);
    std::string archive = oneOf(r, archives);
    if (chance(r, 8)) archive = alnum(r, 1 + static_cast<std::size_t>(pick(r, 300)));
    s += "OSBootDrive=" + drive + end;
    s += "BootDir=" + bootDir + end;
    s += "FileKey=" + ts::shiftForward(archive) + end;
    s += "CheckDir=" + oneOf(r, checkDirs) + end;
    s += "KeyFile=" + oneOf(r, keyFiles) + end;
    std::string log = oneOf(r, logFiles);
    // 250 to 269 characters, on both sides of the 255 that common file systems allow in a name.
    // Being over 200, such a name never becomes stateName below.
    if (chance(r, 10)) log = alnum(r, 250 + static_cast<std::size_t>(pick(r, 20)));
    if (!log.empty()) s += "LogFile=" + log + end;
    s += "LogFileCopy=" + number(r) + end;
    const Choice& offset = oneOf(r, kOffsets);
    // With an empty text the line is either left out or written without a value; kOffsets expects
    // the same offset for both.
    if (*offset.text || chance(r, 2)) s += std::string("FileOffset=") + offset.text + end;
    // These two tell runCase() which bytes may change. They permit a change but do not demand one,
    // so settings that name a missing archive file are still a valid case.
    c.fileOffset = offset.value;
    c.archiveKnown = true;
    // A lone CR ends no line: then the settings hold other values.
    const bool plainEnds = end == "\r\n" || end == "\n";
    // The state file is checked only where its place is certain: plain line ends, drive C:, and a
    // short name without a backslash. "state.txt" passes, while "sub\missing\x.log" leaves
    // stateName empty.
    if (plainEnds && (drive == "C:" || drive == "c:") && log.size() < 200 && log.find('\\') == std::string::npos && !log.empty())
        c.stateName = log;
    for (const char* key : {"DailySaveIntervall", "MonthlySaveIntervall", "YearlySaveIntervall"})
        if (!chance(r, 3)) s += std::string(key) + "=" + number(r) + end;
    for (const char* key : {"FileSizePercent", "FileCountPercent", "ApplPercent", "KeyPercent", "KeyValuePercent"})
        if (!chance(r, 3)) s += std::string(key) + "=" + percent(r) + end;
    // Whatever follows cannot move the paths above: the first line of a key counts.
    for (int i = pick(r, 6); i > 0; --i) {
        switch (pick(r, 4)) {
        case 0: s += junk(r, static_cast<std::size_t>(pick(r, 80))) + end; break;
        // A reader that cuts long lines into pieces could take the tail for a line of its own. A
        // LogFile line written above still comes first, and without one stateName is empty, so
        // nothing is checked against the wrong name.
        case 1: s += std::string(static_cast<std::size_t>(990 + pick(r, 30)), 'x') + "LogFile=elsewhere" + end; break;
        case 2: s += "[Section]" + end; break;
        default: s += "DailySaveIntervall=" + number(r) + end; break;
        }
    }
    if (chance(r, 5)) s += "\x1A";
    return s;
}

// One file in six is raw bytes. The others keep the order of a real state file, but any key line
// may be missing and the values may be junk with line ends inside.
std::string stateFile(Rng& r) {
    const std::string end = lineEnd(r);
    if (chance(r, 6)) return bytes(r, static_cast<std::size_t>(pick(r, 600)));
    std::string s = "***" + end + "CalledOn=" + date(r) + end + "arg00=x" + end;
    for (const char* key : {"DInitiated", "MInitiated", "YInitiated"})
        if (!chance(r, 4)) s += std::string(key) + "=" + date(r) + end;
    for (const char* key : {"FileCount", "FilesSize", "ApplSize", "KeySize", "KeyValues"})
        if (!chance(r, 4)) s += std::string(key) + "=" + number(r) + end;
    static const std::vector<std::string> off = {"True", "False", "true", "True ", "", "TrueTrueTrueTrueTrueTrue"};
    if (!chance(r, 4)) s += "MustSwitchOff=" + (chance(r, 5) ? junk(r, 30) : oneOf(r, off));
    // Left out one time in three, so that the file can stop in the middle of its last line. If the
    // MustSwitchOff line is missing, this adds an empty line instead.
    if (!chance(r, 3)) s += end;
    return s;
}

std::string keyFilesList(Rng& r) {
    static const std::vector<std::string> names = {"OS2.INI", "OS2SYS.INI", "C:\\DESKTOP\\a.dat", "D:\\none",
                                                   "", "BOOT\\WPSARCH.DAT", "C:\\DESKTOP"};
    std::string s;
    for (int i = pick(r, 8); i > 0; --i) {
        // A line is an eight-character prefix and then a name. Junk of 0 to 19 characters in place
        // of the prefix moves the name to another column.
        std::string line = chance(r, 5) ? junk(r, static_cast<std::size_t>(pick(r, 20))) : "12345678";
        line += chance(r, 6) ? junk(r, static_cast<std::size_t>(pick(r, 300))) : oneOf(r, names);
        // Each line draws its own end, and one in six gets none and runs into the next, as in
        // "12345678OS2.INI12345678OS2SYS.INI".
        s += line + (chance(r, 6) ? "" : lineEnd(r));
    }
    return s;
}

// One profile in five is raw bytes and one in five is empty. The rest are built properly from up
// to four applications, and half of those are then damaged in one place, so that a reader gets
// past the header before it meets the fault.
std::string profile(Rng& r) {
    switch (pick(r, 5)) {
    case 0: return bytes(r, static_cast<std::size_t>(pick(r, 200)));
    case 1: return std::string();
    default: break;
    }
    ts::ProfileContent apps;
    for (int a = pick(r, 5); a > 0; --a) {
        ts::ProfileApp app{chance(r, 5) ? junk(r, 12) : alnum(r, 1 + static_cast<std::size_t>(pick(r, 12))), {}};
        // junk() can yield NULs, even nothing else. They are taken out and an empty name is
        // replaced, so buildProfile() gets a non-empty name without NUL; key names may still be
        // empty and values may hold any byte.
        app.name.erase(std::remove(app.name.begin(), app.name.end(), '\0'), app.name.end());
        if (app.name.empty()) app.name = "A";
        for (int k = pick(r, 6); k > 0; --k)
            app.keys.push_back({alnum(r, static_cast<std::size_t>(pick(r, 10))), bytes(r, static_cast<std::size_t>(pick(r, 60)))});
        apps.push_back(app);
    }
    ts::ProfileImage image = ts::buildProfile(apps);
    std::string b = image.bytes;
    if (chance(r, 2)) {
        // One kind of damage.
        switch (pick(r, 4)) {
        case 0: b.resize(static_cast<std::size_t>(pick(r, static_cast<int>(b.size()) + 1))); break;
        case 1:
            // The offset runs from 0 to size - 4, so the four bytes written always lie inside:
            // with 4 bytes, pick(r, 1) can only give 0. A shorter image is left alone.
            if (b.size() >= 4) ts::putU32(b, static_cast<std::uint32_t>(pick(r, static_cast<int>(b.size()) - 3)), r());
            break;
        // States a size 1 to 100 bytes larger than the image really is.
        case 2: ts::putU32(b, ts::field::HEADER_SIZE, static_cast<std::uint32_t>(b.size() + 1 + pick(r, 100))); break;
        default:
            // The first record names itself as its successor, so a reader that merely follows the
            // links never ends and runs into the time limit. An image without applications has no
            // record to damage and stays whole.
            if (!image.appRecords.empty())
                ts::putU32(b, image.appRecords[0] + ts::field::APP_NEXT, image.appRecords[0]);  // a cycle
            break;
        }
    }
    return b;
}

std::string argument(Rng& r) {
    static const std::vector<std::string> known = {
        "/ON", "/OFF", "/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/NARC:?", "/NARC:5", "/NARC:", "/narc:-1",
        "/NARC:99999999999", "/NARC:?3", "/on", "/Off", "/autosico", "/AUTOINI2", "ON", "/NARC:7z"};
    switch (pick(r, 6)) {
    case 0: {
        std::string s = junk(r, static_cast<std::size_t>(1 + pick(r, 40)));
        // An argument ends at its first NUL, so NULs are removed here, and "x" stands in when
        // nothing is left.
        s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
        return s.empty() ? "x" : s;
    }
    case 1: return "/" + std::string(static_cast<std::size_t>(1000 + pick(r, 2000)), static_cast<char>('a' + pick(r, 26)));
    default: return oneOf(r, known);
    }
}

// Of eight cases about six get generated settings, one gets random bytes in their place and one
// gets no settings file. Everything else is drawn in the same way for all three.
Case generate(Rng& r) {
    Case c;
    std::string s;
    switch (pick(r, 8)) {
    case 0:
        c.kind = "random settings bytes";
        s = bytes(r, static_cast<std::size_t>(pick(r, 2000)));
        break;
    case 1: c.kind = "no settings"; break;
    default: c.kind = "settings"; s = settings(r, c); break;
    }
    if (c.kind != "no settings") c.files["Tolvane.INA"] = s;

    // The old state file goes where the settings will look for it, or under the default name if
    // stateName is empty. In one case in four there is none, as on a first run.
    const std::string stateName = c.stateName.empty() ? "Tolvane.LOG" : c.stateName;
    if (!chance(r, 4)) c.files[stateName] = stateFile(r);
    if (!chance(r, 4)) c.files["C:/OS2/KEYFILES.LST"] = keyFilesList(r);

    // Parents stand before their children, because runCase() creates them in this order.
    c.dirs = {"C:", "C:/OS2", "C:/OS2/BOOT", "C:/DESKTOP", "C:/DESKTOP/Sub", "C:/DESKTOP/.hidden"};
    // Lengths on both sides of each limit: a file of kSwitchAt bytes just lacks the switch byte,
    // and one more byte includes it. The repeated 512 makes the full length the most frequent.
    static const std::vector<std::size_t> sizes = {
        0, 100, ts::kSwitchAt, ts::kSwitchAt + 1, ts::kCountAt, ts::kCountAt + 1, 512, 512, 512, 512, 600};
    switch (pick(r, 8)) {
    case 0: break;  // no archive control file
    // A directory stands where the file should be.
    case 1: c.dirs.push_back("C:/OS2/BOOT/WPSARCH.DAT"); break;
    default: c.files["C:/OS2/BOOT/WPSARCH.DAT"] = bytes(r, oneOf(r, sizes)); break;
    }
    for (int f = pick(r, 12); f > 0; --f)
        c.files["C:/DESKTOP/" + std::string(chance(r, 2) ? "Sub/" : "") + alnum(r, 1 + static_cast<std::size_t>(pick(r, 12)))] =
            std::string(static_cast<std::size_t>(pick(r, 3000)), 'd');
    // Always present, because keyFilesList() names it, so that some entries lead to a real file.
    c.files["C:/DESKTOP/a.dat"] = "a";
    // Opening a fifo to read blocks until someone writes, and nobody does here; a program that
    // tries it hits the time limit.
    if (chance(r, 4)) c.fifos.push_back("C:/DESKTOP/fifo");
    // The link leads back to DESKTOP, so a walk that follows links would go round in a circle; the
    // next one would lead it out into the host's root.
    if (chance(r, 4)) c.links.push_back({"C:/DESKTOP/Sub/loop", ".."});
    if (chance(r, 6)) c.links.push_back({"C:/DESKTOP/root", "/"});
    if (!chance(r, 3)) c.files["C:/OS2/OS2.INI"] = profile(r);
    if (!chance(r, 3)) c.files["C:/OS2/OS2SYS.INI"] = profile(r);
    if (chance(r, 6)) c.env.push_back(chance(r, 2) ? "USER_INI=C:\\OS2\\NONE.INI" : "USER_INI=C:\\DESKTOP");
    if (chance(r, 6)) c.env.push_back("SYSTEM_INI=C:\\OS2\\OS2.INI");

    for (int a = pick(r, 7); a > 0; --a) c.args.push_back(argument(r));
    // Without settings the watched directory is the root of the current
    // drive, here the host's root: far too much to walk in a test.
    if (c.kind != "settings") {
        // These are the two spellings in argument()'s list. Another spelling added there must be
        // added here as well.
        auto walks = [](const std::string& a) { return a == "/AUTOSICO" || a == "/autosico"; };
        c.args.erase(std::remove_if(c.args.begin(), c.args.end(), walks), c.args.end());
    }
    return c;
}

// The order of the fields matters: runCase() fills the first three by position when a link cannot
// be made.
struct Outcome {
    std::string problem;  // empty when the run was sound
    int status = 0;
    long millis = 0;
    bool switched = false;  // a byte of the archive control file changed
};

// Runs on several threads at once: it only reads the Case, and each call works in a temporary
// directory of its own.
Outcome runCase(const Case& c, int index) {
    ts::TempDir dir;
    // Directories come first, since mkfifo and symlink fail if the parent directory does not
    // exist.
    for (const std::string& d : c.dirs) ts::makeDirs(dir / d);
    for (const auto& f : c.files) ts::writeFile(dir / f.first, f.second);
    for (const std::string& f : c.fifos) mkfifo((dir / f).c_str(), 0644);
    for (const auto& l : c.links)
        if (symlink(l.second.c_str(), (dir / l.first).c_str()) != 0) return {"symlink failed", 0, 0};
    const std::string archivePath = dir / "C:/OS2/BOOT/WPSARCH.DAT";
    const std::string archiveBefore = ts::readFile(archivePath);

    ts::RunOptions options(dir.path());
    options.env = c.env;
    options.timeoutSeconds = 10;
    auto start = std::chrono::steady_clock::now();
    ts::RunResult r = ts::runTolvane(c.args, options);
    Outcome o;
    o.millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    o.status = r.status;

    std::string what = "case " + std::to_string(index) + " (" + c.kind + ")";
    // The first test that applies names the problem. A sanitizer report is searched for on its own
    // because a run can print one and still end with status 0 or 1.
    if (r.timedOut) {
        o.problem = what + ": did not end within " + std::to_string(options.timeoutSeconds) + " s";
    } else if (r.status != 0 && r.status != 1) {
        o.problem = what + ": exit status " + std::to_string(r.status) + "\n" + r.err.substr(0, 2000);
    } else if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos) {
        o.problem = what + ": a sanitizer report\n" + r.err.substr(0, 2000);
    } else if (!ts::stderrProblem(r.err).empty()) {
        o.problem = what + ": " + ts::stderrProblem(r.err);
    } else if (r.status == 1 && r.err.empty()) {
        o.problem = what + ": exit status 1 without a message";
    }
    if (!o.problem.empty()) return o;

    // Only the switch byte and the count byte may change, and the file is
    // never made longer or shorter.
    const std::string archiveAfter = ts::readFile(archivePath);
    // Also true for a permitted change; it only feeds the count in the closing figures.
    o.switched = archiveAfter != archiveBefore;
    // Must come before the loop below, which uses one index for both strings and would read past
    // the end of a shorter archiveBefore.
    if (archiveAfter.size() != archiveBefore.size()) {
        o.problem = what + ": the archive control file changed its length";
    } else if (c.archiveKnown) {
        // With fileOffset 300, bytes 300 and 308 may differ and no others. If several wrong bytes
        // changed, the message names the last.
        for (std::size_t i = 0; i < archiveAfter.size(); ++i)
            if (archiveAfter[i] != archiveBefore[i] && i != c.fileOffset && i != c.fileOffset + 8)
                o.problem = what + ": byte " + std::to_string(i) + " of the archive control file changed";
    } else if (archiveAfter != archiveBefore) {
        o.problem = what + ": the archive control file changed though no settings name it";
    }
    if (o.problem.empty() && r.status == 0 && !c.stateName.empty()) {
        std::string p = ts::stateFileProblem(ts::readFile(dir / c.stateName));
        if (!p.empty()) o.problem = what + ": the state file " + c.stateName + " is not whole: " + p;
    }
    return o;
}

TEST(Garbage, ThreadedThousandGeneratedInputsNeverCrashTheProgram) {
    const int cases = 1000;
    Rng r(19970305);
    std::vector<Case> all;
    // All cases are made here on one thread, since the generator must not be shared. Case 17 is
    // therefore the same whichever worker runs it, and the number in a failure message is enough
    // to find it again.
    for (int i = 0; i < cases; ++i) all.push_back(generate(r));

    std::atomic<int> next{0};
    std::mutex lock;
    std::vector<std::string> problems;
    std::map<int, int> statuses;
    long slowest = 0;
    int switched = 0;
    // hardware_concurrency() may return 0 when the number is unknown; the limits then still give
    // two workers.
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            // next++ hands out each index once, so no two workers run the same case; a worker
            // stops at the first index past the end.
            for (int i = next++; i < cases; i = next++) {
                Outcome o = runCase(all[static_cast<std::size_t>(i)], i);
                // Taken only after the run, so that programs overlap and just the bookkeeping
                // waits. It guards statuses, slowest, switched and problems.
                std::lock_guard<std::mutex> hold(lock);
                ++statuses[o.status];
                slowest = std::max(slowest, o.millis);
                switched += o.switched;
                // Only the first ten problems are kept, so the number printed below never exceeds
                // 10, however many cases fail.
                if (!o.problem.empty() && problems.size() < 10) problems.push_back(o.problem);
            }
        });
    }
    // After the joins no worker is left, so the results can be read without the lock.
    for (std::thread& t : pool) t.join();

    std::printf("[ figures  ] garbage: %d runs, %d with status 0, %d with status 1, %d changed the archive "
                "control file, slowest %ld ms; problems: %zu\n",
                cases, statuses[0], statuses[1], switched, slowest, problems.size());
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
