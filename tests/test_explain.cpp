// /EXPLAIN and /DRYRUN through the executable: the facts behind each
// decision, printed after the result lines without changing them or the
// state; and a dry run that decides as a real run would and changes nothing.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"
#include "ProfileWriter.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A topic counts only at the very start of a line and with its colon and blank, so "would switch
// archiving on" is a result line while "switch: switched on: ..." is an explanation. Comparing
// from position 0 is fine for a line shorter than the topic, even an empty one: it just differs. A
// new topic in the program's output must be added here, or its lines would be taken for results.
bool isExplanation(const std::string& line) {
    for (const char* topic : {"time: ", "size and count: ", "profiles: ", "switch: "})
        if (line.compare(0, std::strlen(topic), topic) == 0) return true;
    return false;
}

// Picks the explanation lines out of a run's output in the order they were printed. Together with
// results() it splits the output in two: each line lands in exactly one of them, because both ask
// isExplanation().
Lines explanation(const ts::RunResult& r) {
    Lines lines;
    for (const std::string& line : ts::resultLines(r))
        if (isExplanation(line)) lines.push_back(line);
    return lines;
}

// The complement of explanation(): what is left must be equal between a run with /EXPLAIN and one
// without, which is how the tests show that explaining adds lines and alters none.
Lines results(const ts::RunResult& r) {
    Lines lines;
    for (const std::string& line : ts::resultLines(r))
        if (!isExplanation(line)) lines.push_back(line);
    return lines;
}

// The state file without its argument lines, which record each argument.
std::string withoutArguments(const std::string& state) {
    // An additional /EXPLAIN is itself recorded, and it moves the arguments after it to higher
    // numbers, so two otherwise equal states would differ in these lines. Whatever starts with
    // "arg" is dropped, whichever number follows.
    std::string kept;
    for (const std::string& line : ts::splitLines(state, "\r\n"))
        if (line.compare(0, 3, "arg") != 0) kept += line + "\n";
    return kept;
}

// A message with the program directory, which differs from run to run,
// as "{dir}".
std::string neutral(std::string text, const ts::Drive& d) {
    // The resolved path goes first because it can contain the other one: with /private/tmp/x and
    // /tmp/x, replacing the shorter first would leave "/private{dir}". When both are the same, the
    // second pass finds nothing. The search restarts from the beginning after each replacement and
    // ends because "{dir}" does not contain the path.
    for (const std::string& dir : {ts::realPath(d.dir.path()), d.dir.path()})
        for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "{dir}");
    return text;
}

// "{d-7}" is the date seven days before today, "{d+5}" five days after.
std::string dated(std::string text) {
    // Replaces one placeholder a round until none is left. Every "{d" in the text has to be a day
    // offset closed by "}": a text with "{dir}" must not come through here, since std::stoi would
    // throw on "ir".
    for (std::size_t at; (at = text.find("{d")) != std::string::npos;) {
        // For "{d-7}" at position 0 the brace is found at 4, so two characters from position 2 are
        // read, "-7", and all five are replaced. "{d0}" gives 0, and std::stoi takes the plus sign
        // of "{d+5}" as well.
        const std::size_t end = text.find('}', at);
        text.replace(at, end - at + 1, ts::dateUtc(std::stoi(text.substr(at + 2, end - at - 2))));
    }
    return text;
}

// A profile whose byte sum is even, so that half of it is a round change.
const ts::ProfileContent kProfile = {
    {"PM_Colors", {{"Background", ts::profileString("0 0 0")}, {"Foreground", ts::profileString("0 0 0")}}},
    {"PM_Fonts", {{"Menu", ts::profileString("9.WarpSans")}, {"Title", ts::profileString("9.WarpSans")}}},
};
// Initialized after kProfile because it stands below it: within one source file, namespace-scope
// objects are initialized in the order of their definitions. The strings that follow depend on
// this one in the same way, so the order of these lines matters.
const ts::ProfileMeasures kMeasured = ts::measure(kProfile);
const std::string kAppl = std::to_string(kMeasured.applSize);
const std::string kKeys = std::to_string(kMeasured.keySize);
const std::string kValues = std::to_string(kMeasured.keyValues);
// Stored as the previous value, this makes the present one a change of exactly +100.00 %, for
// example 40 against 20. The division drops a remainder, so that holds only for an even sum, which
// the first test asserts before it uses the cases.
const std::string kHalfValues = std::to_string(kMeasured.keyValues / 2);

// Three files of 100 bytes: with "." and ".." five entries.
void desk(const ts::Drive& d) { ts::makeFiles(d.desk(), 3, 100); }

// One run and the explanation it must give. prepare() turns the first part into files on a drive,
// and the test runs args with and without /EXPLAIN on two drives prepared alike. Status is the
// exit status expected of both runs; it defaults to 0, so only the failing cases name it.
struct DecisionCase {
    const char* name;
    Lines settings;  // beyond the drive's own
    Lines previous;  // the previous run's state file, none when empty
    // May be null, which means that settings and previous state are all the case needs. It runs
    // after both have been written and may therefore change or lock them.
    std::function<void(const ts::Drive&)> setup;
    Args args;
    Lines explained;  // dated()
    int status = 0;
};

// Month and year dates of today, so that the daily date a case adds is the one under test. The
// placeholders are resolved in prepare(), not here: a date computed when the program starts could
// be yesterday's by the time a case runs.
const Lines kToday = {"MInitiated={d0}", "YInitiated={d0}"};

// The first list is taken by value and extended, so the caller's list stays as it was. The order
// is kept, a's lines before b's, and the tests that expect a warning with a line number or result
// lines in sequence depend on that.
Lines with(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The drive's settings with its LogFile line replaced.
Lines loggingTo(const std::string& path) {
    // The line is replaced rather than added at the end because a setting given twice counts by
    // its first occurrence: an appended LogFile would only bring a warning and leave the drive's
    // own in force.
    Lines lines = ts::driveSettings();
    for (std::string& line : lines)
        if (line.compare(0, 8, "LogFile=") == 0) line = "LogFile=" + path;
    return lines;
}

// Whole lines, compared to the last character by matches(). A change of wording in the program is
// followed here once and not in each case.
const std::string kSwitchedOn = "switch: switched on: a trigger fired";
const std::string kSwitchedOff = "switch: switched off: the previous run had switched on and nothing fired";
const std::string kLeftAlone = "switch: left alone: nothing fired, and the previous run had not switched on";
const std::string kRecordTrue = "switch: recorded for the next run: MustSwitchOff=True";
const std::string kRecordFalse = "switch: recorded for the next run: MustSwitchOff=False";

// Two rules for a threshold of 0 show in the expected lines: the size and count trigger still
// judges the measure and prints "not fired", while the profile trigger prints "not judged
// (threshold 0)". "No change computed" goes with a stored 0, which cannot be divided by; a missing
// KeyValues reads as 2, not 0, so a change is printed for it.
const std::vector<DecisionCase>& decisionCases() {
    // A date seven days back with an interval of 7 is due today and counts as elapsed; two days
    // back is due in five days and does not. For the entries, 5 now against 4 stored is 1/4, so
    // +25.00 %, which exceeds the 20.00 % threshold, while 300 bytes against 300 is no change. The
    // table is built at the first call and kept, so days such as {d-7} stay placeholders until a
    // case runs.
    static const std::vector<DecisionCase> cases = {
        {"time fired",
         {"DailySaveIntervall=7"},
         with(kToday, {"DInitiated={d-7}", "MustSwitchOff=False"}),
         nullptr,
         {"/AUTOTIME"},
         {"time: daily interval 7 days: last {d-7}, due {d0}: elapsed", "time: fired", kSwitchedOn, kRecordTrue}},
        {"time not fired after a previous True",
         {"DailySaveIntervall=7", "MonthlySaveIntervall=1"},
         with(kToday, {"DInitiated={d-2}", "MustSwitchOff=True"}),
         nullptr,
         {"/AUTOTIME"},
         {"time: daily interval 7 days: last {d-2}, due {d+5}: not elapsed",
          "time: monthly interval 1 month: last {d0}, due " + ts::dateUtc(0).substr(0, 3) + "__", "time: not fired",
          kSwitchedOff, kRecordFalse}},
        {"time not fired, no previous True",
         {"YearlySaveIntervall=2"},
         with(kToday, {"DInitiated={d0}", "MustSwitchOff=False"}),
         nullptr,
         {"/AUTOTIME"},
         {"time: yearly interval 2 years: last {d0}, due __", "time: not fired", kLeftAlone, kRecordFalse}},
        {"time with no interval set",
         {"DailySaveInterval=7"},
         with(kToday, {"DInitiated={d-9}", "MustSwitchOff=False"}),
         nullptr,
         {"/AUTOTIME"},
         {"time: no interval is set (DailySaveIntervall, MonthlySaveIntervall, YearlySaveIntervall)",
          "time: not fired", kLeftAlone, kRecordFalse}},
        {"time with a last date that is no date",
         {"DailySaveIntervall=7"},
         with(kToday, {"DInitiated=xx.12.2026", "MustSwitchOff=False"}),
         nullptr,
         {"/AUTOTIME"},
         {"time: last daily date \"xx.12.2026\" is no date: taken as today, {d0}", "time: fired", kSwitchedOn,
          kRecordTrue}},
        {"size and count fired",
         ts::watchingDesk({"FileCountPercent=20"}),
         {"FileCount=4", "FilesSize=300", "MustSwitchOff=False"},
         desk,
         {"/AUTOSICO"},
         {"size and count: directory C:\\DESKTOP: 5 entries, 300 bytes in its files",
          "size and count: no key file list (KeyFile is not set)",
          "size and count: entries now 5, stored 4, change +25.00 % (25 % counts), threshold 20.00 %: fired",
          "size and count: bytes (key files included) now 300, stored 300, change +0.00 % (0 % counts), threshold "
          "0.00 %: not fired",
          "size and count: fired", kSwitchedOn, kRecordTrue}},
        {"size and count not fired after a previous True, key files listed",
         ts::watchingDesk({"FileCountPercent=20", "FileSizePercent=20", "KeyFile=\\OS2\\KEYS.LST"}),
         {"FileCount=5", "FilesSize=350", "MustSwitchOff=True"},
         [](const ts::Drive& d) {
             desk(d);
             // The key file's 50 bytes are added to the 300 on the desk, which gives the stored
             // 350 and hence no change. The number of entries stays 5: key files count in the
             // bytes but not in the entries.
             ts::writeFile(d.path("C:/OS2/CONFIG.SYS"), std::string(50, 'c'));
             // The first eight characters of a list line are not part of the name.
             // "12345678CONFIG.SYS" gives CONFIG.SYS, and "C:\CONFIG.SYS" loses "C:\CONFI" and
             // gives G.SYS, looked for in C:\OS2. That file does not exist: it is reported as not
             // found, adds no bytes, and the trigger still decides.
             ts::writeFile(d.path("C:/OS2/KEYS.LST"), ts::crlf({"12345678CONFIG.SYS", "C:\\CONFIG.SYS"}));
         },
         {"/AUTOSICO"},
         {"size and count: directory C:\\DESKTOP: 5 entries, 300 bytes in its files",
          "size and count: key file C:\\OS2\\CONFIG.SYS: 50 bytes (list line 1: \"12345678CONFIG.SYS\")",
          "size and count: key file C:\\OS2\\G.SYS: not found (list line 2: \"C:\\CONFIG.SYS\")",
          "size and count: entries now 5, stored 5, change +0.00 % (0 % counts), threshold 20.00 %: not fired",
          "size and count: bytes (key files included) now 350, stored 350, change +0.00 % (0 % counts), threshold "
          "20.00 %: not fired",
          "size and count: not fired", kSwitchedOff, kRecordFalse}},
        {"size and count not judged",
         {"CheckDir=\\NOSUCH"},
         {"FileCount=5", "FilesSize=350", "MustSwitchOff=True"},
         nullptr,
         {"/AUTOSICO"},
         {"size and count: directory C:\\NOSUCH: cannot be searched",
          "size and count: no key file list (KeyFile is not set)",
          "size and count: not judged: the directory could not be searched",
          "switch: left alone: no trigger decided"}},
        {"profiles fired",
         {"ApplPercent=1", "KeyValuePercent=50"},
         {"ApplSize=" + kAppl, "KeySize=" + kKeys, "KeyValues=" + kHalfValues, "MustSwitchOff=False"},
         [](const ts::Drive& d) { ts::writeProfile(d.userProfile(), kProfile); },
         {"/AUTOINI"},
         {"profiles: application list now " + kAppl + ", stored " + kAppl +
              ", change +0.00 % (0 % counts), threshold 1.00 %: not fired",
          "profiles: key lists now " + kKeys + ", stored " + kKeys +
              ", change +0.00 % (0 % counts), threshold 0.00 %: not judged (threshold 0)",
          "profiles: value bytes now " + kValues + ", stored " + kHalfValues +
              ", change +100.00 % (100 % counts), threshold 50.00 %: fired",
          kSwitchedOn, kRecordTrue}},
        {"profiles not fired after a previous True",
         {"ApplPercent=1", "KeyPercent=1"},
         {"ApplSize=" + kAppl, "KeySize=" + kKeys, "KeyValues=" + kValues, "MustSwitchOff=True"},
         [](const ts::Drive& d) { ts::writeProfile(d.userProfile(), kProfile); },
         {"/AUTOINI"},
         {"profiles: application list now " + kAppl + ", stored " + kAppl +
              ", change +0.00 % (0 % counts), threshold 1.00 %: not fired",
          "profiles: key lists now " + kKeys + ", stored " + kKeys +
              ", change +0.00 % (0 % counts), threshold 1.00 %: not fired",
          "profiles: value bytes now " + kValues + ", stored " + kValues +
              ", change +0.00 % (0 % counts), threshold 0.00 %: not judged (threshold 0)",
          kSwitchedOff, kRecordFalse}},
        {"profiles: nothing stored yet",
         {"ApplPercent=1"},
         {"MustSwitchOff=False"},
         [](const ts::Drive& d) { ts::writeProfile(d.userProfile(), kProfile); },
         {"/AUTOINI"},
         {"profiles: application list now " + kAppl +
              ", stored 0, no change computed (nothing stored), threshold 1.00 %: not fired (nothing stored)",
          "profiles: key lists now " + kKeys +
              ", stored 0, no change computed (nothing stored), threshold 0.00 %: not judged (threshold 0)",
          "profiles: value bytes now " + kValues +
              ", stored 2, change __, threshold 0.00 %: not judged (threshold 0)",
          "profiles: no application list or key list size stored: all three measures stored, archiving switched on "
          "directly",
          // The direct switch is a call that fired: True is recorded, so
          // that the next run switches off again.
          "switch: switched on directly by the profile trigger, which had nothing stored", kRecordTrue}},
        {"profiles: a profile that failed",
         {"ApplPercent=1", "KeyPercent=1"},
         {"ApplSize=10", "KeySize=10", "KeyValues=10", "MustSwitchOff=True"},
         [](const ts::Drive& d) { ts::writeFile(d.userProfile(), "no profile"); },
         {"/AUTOINI"},
         // Half of the pair is not the pair: nothing is judged, and the run
         // fails.
         {"profiles: a profile failed: user profile C:\\OS2\\OS2.INI is damaged: __",
          "profiles: nothing decided: a profile that exists could not be measured",
          "switch: left alone: no trigger decided"},
         1},
        {"time fired, but the archive control file is missing",
         {"DailySaveIntervall=7"},
         with(kToday, {"DInitiated={d-8}", "MustSwitchOff=False"}),
         [](const ts::Drive& d) { unlink(d.archive().c_str()); },
         {"/AUTOTIME"},
         {"time: daily interval 7 days: last {d-8}, due {d-1}: elapsed", "time: fired",
          "switch: not switched on: a trigger fired, but the switch byte could not be written (the failure is "
          "reported above)"},
         1},
        {"time fired, but the state file is read-only",
         {"DailySaveIntervall=7"},
         with(kToday, {"DInitiated={d-7}", "MustSwitchOff=False"}),
         [](const ts::Drive& d) { chmod(d.statePath().c_str(), 0444); },
         {"/AUTOTIME"},
         {"time: daily interval 7 days: last {d-7}, due {d0}: elapsed", "time: fired", kSwitchedOn},
         1},
        // All three, in a fixed order whichever worker ends first.
        {"all three triggers",
         ts::watchingDesk({"DailySaveIntervall=7", "FileCountPercent=20", "FileSizePercent=20", "ApplPercent=1"}),
         with(kToday, {"DInitiated={d-1}", "FileCount=5", "FilesSize=300", "ApplSize=" + kAppl, "KeySize=" + kKeys,
                       "KeyValues=" + kValues, "MustSwitchOff=False"}),
         [](const ts::Drive& d) {
             // Desk and profile match the stored numbers exactly, 5 entries, 300 bytes and the
             // three profile measures, and a last date of yesterday is due in six days. So nothing
             // fires, and the case is about the order: the arguments are given as profiles, size,
             // time and explained as time, size, profiles.
             desk(d);
             ts::writeProfile(d.userProfile(), kProfile);
         },
         {"/AUTOINI", "/AUTOSICO", "/AUTOTIME"},
         {"time: daily interval 7 days: last {d-1}, due {d+6}: not elapsed", "time: not fired",
          "size and count: directory C:\\DESKTOP: 5 entries, 300 bytes in its files",
          "size and count: no key file list (KeyFile is not set)",
          "size and count: entries now 5, stored 5, change +0.00 % (0 % counts), threshold 20.00 %: not fired",
          "size and count: bytes (key files included) now 300, stored 300, change +0.00 % (0 % counts), threshold "
          "20.00 %: not fired",
          "size and count: not fired",
          "profiles: application list now " + kAppl + ", stored " + kAppl +
              ", change +0.00 % (0 % counts), threshold 1.00 %: not fired",
          "profiles: key lists now " + kKeys + ", stored " + kKeys +
              ", change +0.00 % (0 % counts), threshold 0.00 %: not judged (threshold 0)",
          "profiles: value bytes now " + kValues + ", stored " + kValues +
              ", change +0.00 % (0 % counts), threshold 0.00 %: not judged (threshold 0)",
          kLeftAlone, kRecordFalse}},
    };
    return cases;
}

// "__" at the end of an expected line stands for any rest: a due date a
// month or years ahead, a change against 2, the platform's own reason.
bool matches(const std::string& expected, const std::string& actual) {
    // Only what stands before the first "__" is compared, and text behind it in an expected line
    // would be ignored. An actual line shorter than that part does not match, because compare()
    // then sees two strings of different length.
    const std::size_t wild = expected.find("__");
    if (wild == std::string::npos) return expected == actual;
    return actual.compare(0, wild, expected, 0, wild) == 0;
}

void expectLines(const Lines& expected, const Lines& actual) {
    // The sizes have to agree before the loop indexes both lists. A failed ASSERT leaves only this
    // function, so the calling test goes on with its other checks; the whole actual list is
    // printed because the first missing line is hard to find otherwise.
    ASSERT_EQ(expected.size(), actual.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matches(expected[i], actual[i])) << "expected " << expected[i] << "\n  actual " << actual[i];
}

// Brings a drive to the state a case starts from. The test calls it twice with the same case, so
// it must depend on nothing but the case and the day.
void prepare(const ts::Drive& d, const DecisionCase& c) {
    d.settings(with(ts::driveSettings(), c.settings));
    Lines previous;
    for (const std::string& line : c.previous) previous.push_back(dated(line));
    // An empty list writes no state at all, which is different from writing an empty one: the
    // drive then stays as it was constructed.
    if (!previous.empty()) d.previousState(previous);
    // Last, because some cases take away what the steps before need: one makes the state file
    // read-only, which has to come after that file was written, and one removes the archive
    // control file.
    if (c.setup) c.setup(d);
}

TEST(Explain, EachDecisionWithItsFactsAndNothingElseChanged) {
    // With an odd sum, say 7, half is stored as 3 and the change would be +133.33 % instead of the
    // +100.00 % that the "profiles fired" case expects. Asserting it here names the cause if
    // kProfile is ever edited.
    ASSERT_EQ(kMeasured.keyValues % 2, 0u);
    for (const DecisionCase& c : decisionCases()) {
        SCOPED_TRACE(c.name);
        // Dates are computed several times here: for the stored state, by the program in each run,
        // and for the expected lines. They agree only if no midnight falls in between. The drives
        // are made inside the lambda, so nothing of one call is left for another.
        ts::onOneDay([&] {
            // A run writes the state that the next one compares with, so the two runs cannot share
            // a drive: the second would judge against what the first stored.
            ts::Drive plain, explained;
            prepare(plain, c);
            prepare(explained, c);
            ts::RunResult p = plain.run(c.args);
            Args args = c.args;
            // The option goes behind the first argument, so {"/AUTOTIME"} becomes {"/AUTOTIME",
            // "/EXPLAIN"} and with three triggers it stands in the middle of them. For an empty
            // list it goes to the front, since begin() + 1 would lie past the end.
            args.insert(args.begin() + (args.empty() ? 0 : 1), "/EXPLAIN");
            ts::RunResult e = explained.run(args);

            Lines expected;
            for (const std::string& line : c.explained) expected.push_back(dated(line));
            expectLines(expected, explanation(e));
            // Without the option no line may start with one of the topics. This also keeps the
            // next comparison honest, as results() would silently drop such lines from the plain
            // run.
            EXPECT_TRUE(explanation(p).empty());
            // The run itself is the same: result lines, messages, status,
            // the state (but for the recorded argument) and the bytes.
            EXPECT_EQ(results(e), results(p));
            // Each drive has a directory of its own, so messages that name a host path can be
            // equal only after both paths are made "{dir}".
            EXPECT_EQ(neutral(e.err, explained), neutral(p.err, plain));
            EXPECT_EQ(e.status, p.status);
            EXPECT_EQ(e.status, c.status) << e.err;
            EXPECT_EQ(withoutArguments(explained.state()), withoutArguments(plain.state()));
            EXPECT_EQ(explained.archiveBytes(), plain.archiveBytes());
            // The explanation comes after every result line.
            const Lines all = ts::resultLines(e);
            // explanation() keeps the printed order, so if the last facts.size() lines of the
            // output equal it, no result line can stand between or after them. The ASSERT on the
            // sizes keeps the iterator arithmetic within the list.
            const Lines facts = explanation(e);
            ASSERT_GE(all.size(), facts.size());
            EXPECT_EQ(Lines(all.end() - static_cast<long>(facts.size()), all.end()), facts);
        });
    }
}

// A walk that runs out of descriptors: the measurement failed, and the
// explanation says why nothing was decided.
TEST(Explain, AMeasurementThatFailedDecidesNothing) {
    ts::Drive plain({"CheckDir=\\DESKTOP"}), explained({"CheckDir=\\DESKTOP"});
    for (const ts::Drive* d : {&plain, &explained}) {
        std::string path = d->desk();
        // The path grows with each round, so this makes one chain of twelve nested directories,
        // d0/d1/.../d11, and not twelve side by side. Depth is what matters: a walk that keeps the
        // parents open uses up descriptors level by level.
        for (int i = 0; i < 12; ++i) ts::makeDirs(path += "/d" + std::to_string(i));
        // The stored numbers are far from anything on this desk, so a partial count taken for a
        // result would show up as a large change. The stored True is there to be lost: a run that
        // wrongly decided "not fired" would switch off and record False.
        d->previousState({"FileCount=1000", "FilesSize=1000", "MustSwitchOff=True"});
    }
    // With a limit of 8, of which standard input, output and error normally take three, the walk
    // fails below d0 with "Too many open files". Both drives run under the same limit, so the
    // failure itself is compared too.
    const ts::RunResult p = ts::runThroughShell(plain, {"/AUTOSICO"}, "ulimit -n 8", "");
    const ts::RunResult e = ts::runThroughShell(explained, {"/AUTOSICO", "/EXPLAIN"}, "ulimit -n 8", "");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(p.status, 1);
    expectLines({"size and count: directory C:\\DESKTOP: __",
                 "size and count: not judged: the measurement failed (Too many open files at C:\\DESKTOP\\d0\\__",
                 "switch: left alone: no trigger decided"},
                explanation(e));
    EXPECT_EQ(results(e), results(p));
    EXPECT_EQ(withoutArguments(explained.state()), withoutArguments(plain.state()));
    // A trigger that could not decide must leave this value alone. Otherwise the next run would no
    // longer know that archiving was switched on and has to be switched off again.
    EXPECT_EQ(explained.stored("MustSwitchOff"), "True");
}

TEST(Explain, AnySpellingAnywhereAndRecordedAsAnArgument) {
    // The option is given once before and once after the trigger, in two spellings and in small
    // letters. Its place must not matter, because the explanation depends on the whole run.
    for (const Args& args : {Args{"--explain", "/AUTOTIME"}, Args{"/AUTOTIME", "/explain"}}) {
        SCOPED_TRACE(args[0]);
        ts::Drive d({"DailySaveIntervall=7"});
        ts::RunResult r = d.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(explanation(r).empty());
        // The argument is recorded as it was typed, "--explain" and not a normal form of it, and
        // numbered from 01 by its place on the command line. These are the lines that
        // withoutArguments() leaves out elsewhere.
        EXPECT_EQ(d.stored("arg01"), args[0]);
        EXPECT_EQ(d.stored("arg02"), args[1]);
    }
}

// A name, a key or a list line holding ESC, CR or bytes that are no UTF-8
// is shown as \xHH, as in every diagnostic.
TEST(Explain, OddBytesAreEscaped) {
    ts::Drive d(ts::watchingDesk({"KeyFile=\\OS2\\KEYS.LST", "FileCountPercent=1"}));
    // After the eight leading characters the name is "A", ESC, "[2J", CR, "B", two bytes that
    // occur in no UTF-8 text, and ".SYS". The CR in the middle is not followed by LF, so it ends
    // no line and must come out as part of the name, \x0d.
    ts::writeFile(d.path("C:/OS2/KEYS.LST"), "12345678A\x1b[2J\rB\xff\xfe.SYS\r\n");
    d.settings(with(ts::driveSettings(), {"CheckDir=\\DE\x1bSK\xc3", "KeyFile=\\OS2\\KEYS.LST", "Log\x1b" "File=x"}));
    ts::makeDirs(d.path("C:/DE\x1bSK\xc3"));
    ts::RunResult r = d.run({"/AUTOSICO", "/EXPLAIN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ts::printable(r.out)) << r.out;
    EXPECT_TRUE(ts::printable(r.err)) << r.err;
    const Lines facts = explanation(r);
    ASSERT_GE(facts.size(), 2u);
    // The directory was created empty, so its two entries are "." and "..". In the expected text
    // the doubled backslashes stand for one each: the program prints the four characters \x1b, not
    // the byte.
    EXPECT_EQ(facts[0], "size and count: directory C:\\DE\\x1bSK\\xc3: 2 entries, 0 bytes in its files");
    EXPECT_EQ(facts[1], "size and count: key file C:\\OS2\\A\\x1b[2J\\x0dB\\xff\\xfe.SYS: not found (list line 1: "
                        "\"12345678A\\x1b[2J\\x0dB\\xff\\xfe.SYS\")");
    EXPECT_NE(r.err.find("line 7: \"Log\\x1bFile\" is no setting and is ignored; did you mean LogFile?"),
              std::string::npos)
        << r.err;
}

// ---- /DRYRUN -----------------------------------------------------------------

// A drive that a real run would change in every way: every trigger fires,
// the state file and its copies rotate, the archive control file is made
// writable and read-only again.
struct Busy {
    // Each stored value is far from what the drive holds, so no trigger stays below its threshold
    // of 1 %: five entries against 1 stored, for instance, are +400 %. The dates of 2001 make the
    // daily interval of 1 elapse long ago.
    Busy()
        : drive(ts::watchingDesk({"LogFileCopy=3", "DailySaveIntervall=1", "FileCountPercent=1", "ApplPercent=1",
                                  "KeyFile=\\OS2\\KEYS.LST"})) {
        drive.previousState({"DInitiated=01.01.2001", "MInitiated=01.01.2001", "YInitiated=01.01.2001",
                             "FileCount=1", "FilesSize=1", "ApplSize=1", "KeySize=1", "KeyValues=3",
                             "MustSwitchOff=True"});
        // With LogFileCopy=3 and two copies present, all three copy steps have something to do:
        // LO2 to LO3, LO1 to LO2, and the state file to LO1. With fewer files the expected lines
        // of the dry run would be fewer.
        ts::writeFile(drive.path("Tolvane.LO1"), "old copy\r\n");
        ts::writeFile(drive.path("Tolvane.LO2"), "older copy\r\n");
        desk(drive);
        ts::writeFile(drive.path("C:/OS2/KEYS.LST"), ts::crlf({"12345678KEYS.LST"}));
        ts::writeProfile(drive.userProfile(), kProfile);
        // Read-only at the end, so that a real run has to change the file's mode to write the
        // switch byte. A dry run that did the same and restored it would have touched the file,
        // and that is what the snapshots look for.
        chmod(drive.archive().c_str(), 0444);
    }
    ts::Drive drive;
};

// One command line and what its dry run must print. The text may hold "{dir}" for the drive's
// directory, which the test fills in when the drive exists; the lines are compared in the order
// given.
struct DryCase {
    Args args;
    Lines out;  // the result lines but the explanation, any order for workers
};

TEST(DryRun, ChangesNothingAndSaysWhatItWouldDo) {
    const std::string state = "would write state file Tolvane.LOG (host path {dir}/Tolvane.LOG)";
    const std::string room =
        "cannot tell whether the disk and the directory have room for the new state: only writing shows that";
    // The highest copy comes first. In the other order Tolvane.LOG would overwrite Tolvane.LO1
    // before that was copied on, and the old copies would be lost.
    const Lines copies = {"would copy Tolvane.LO2 to Tolvane.LO3", "would copy Tolvane.LO1 to Tolvane.LO2",
                          "would copy Tolvane.LOG to Tolvane.LO1"};
    // A command that changes something announces its action first, then the copies, then the state
    // file, and last what a rehearsal cannot find out. The options come in several spellings and
    // on either side of the command.
    const DryCase cases[] = {
        {{"/DRYRUN", "/AUTOTIME"}, with({"would switch archiving on"}, with(copies, {state, room}))},
        {{"/AUTOSICO", "-n"}, with({"would switch archiving on"}, with(copies, {state, room}))},
        {{"--dry-run", "/AUTOINI"}, with({"would switch archiving on"}, with(copies, {state, room}))},
        {{"-N", "/ON"}, with({"would switch archiving on"}, with(copies, {state, room}))},
        {{"/OFF", "/dryrun"}, with({"would switch archiving off"}, with(copies, {state, room}))},
        {{"/NARC:6", "/DRYRUN"}, with({"would write 6 as the number of archives"}, with(copies, {state, room}))},
        // A query records no state, rehearsed or not; the count's too.
        {{"/NARC:?", "/DRYRUN"}, {"OS/2 will hold 3 backups of your WPS"}},
        {{"/STATUS", "/DRYRUN"}, {"WPS Archiving is inactive", "OS/2 will hold 3 backups of your WPS"}},
    };
    for (const DryCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A new drive for each case, so a write that slips through in one case cannot spoil the
        // starting point of the next.
        Busy busy;
        const ts::Drive& d = busy.drive;
        // Taken after Busy has finished its setup and directly before the run, so that any
        // difference found afterwards was made by the run. It covers the whole program directory,
        // not just the files the program is known to write.
        const ts::Snapshot before = ts::snapshot(d.dir.path());
        ts::RunResult r = d.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Lines expected;
        for (const std::string& line : c.out) {
            std::string l = line;
            const std::size_t at = l.find("{dir}");
            // The program prints the resolved path, so that is what goes in, not the path the
            // drive was created with; the two differ when a directory above is a symbolic link. 5
            // is the length of "{dir}".
            if (at != std::string::npos) l.replace(at, 5, ts::realPath(d.dir.path()));
            expected.push_back(l);
        }
        EXPECT_EQ(results(r), expected);
        EXPECT_TRUE(ts::snapshot(d.dir.path()) == before) << "a file was written, touched, added or removed";
    }
}

// All three triggers at once: it decides as the real run decides, and
// explains it in the same words but for what it would do.
TEST(DryRun, DecidesAsTheRealRun) {
    ts::onOneDay([] {
        Busy rehearsed, real;
        const ts::Snapshot before = ts::snapshot(rehearsed.drive.dir.path());
        ts::RunResult dry = rehearsed.drive.run({"/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/DRYRUN"});
        // Only the real run asks for /EXPLAIN. The dry run gives its explanation without being
        // asked, as the comparison of the two at the end shows.
        ts::RunResult run = real.drive.run({"/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/EXPLAIN"});
        EXPECT_EQ(dry.status, run.status);
        // Compared without neutral(), so this also holds only as long as neither run names its own
        // directory in a message.
        EXPECT_EQ(dry.err, run.err);
        EXPECT_TRUE(ts::snapshot(rehearsed.drive.dir.path()) == before);
        Lines said = explanation(run);
        // Turns the real run's wording into the dry run's, so that all other text, numbers and
        // dates included, must be equal. "switch: recorded for the next run: MustSwitchOff=True"
        // becomes "switch: would record for the next run: MustSwitchOff=True"; a line with none of
        // the phrases stays as it is.
        for (std::string& line : said) {
            for (const auto& verb : {std::make_pair(std::string("switch: switched on"),
                                                    std::string("switch: would switch archiving on")),
                                     std::make_pair(std::string("switch: recorded"), std::string("switch: would record")),
                                     std::make_pair(std::string("all three measures stored, archiving switched on "
                                                                "directly"),
                                                    std::string("would store all three measures and switch archiving "
                                                                "on directly"))}) {
                const std::size_t at = line.find(verb.first);
                if (at != std::string::npos) line.replace(at, verb.first.size(), verb.second);
            }
        }
        EXPECT_EQ(explanation(dry), said);
        // Two empty lists would be equal as well. This line is there only if the real run switched
        // on because of a trigger and the rewording above took hold.
        EXPECT_NE(std::find(said.begin(), said.end(), "switch: would switch archiving on: a trigger fired"), said.end());
    });
}

// Where the real run would fail, the dry run fails with the real run's
// line and status, and still changes nothing.
struct FailingCase {
    const char* name;
    // The returned pointer keeps a guard, such as a held lock, alive for as long as the caller
    // holds it. shared_ptr<void> lets cases with different guard types share one signature and
    // still runs the right destructor. Null means that the change needs no guard.
    std::function<std::shared_ptr<void>(const ts::Drive&)> setup;
    Args args;
};

TEST(DryRun, FailsAsTheRealRunWould) {
    const FailingCase cases[] = {
        {"no settings file",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             unlink(d.path("Tolvane.INA").c_str());
             return nullptr;
         },
         {"/AUTOTIME", "/ON", "/NARC:6"}},
        {"no archive control file",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             unlink(d.archive().c_str());
             return nullptr;
         },
         {"/ON", "/NARC:?"}},
        {"archive control file that cannot be written",
         [](const ts::Drive& d) { return std::make_shared<ts::Unwritable>(d.archive()); },
         {"/ON", "/NARC:6", "/NARC:?"}},
        {"archive control file locked by another process",
         [](const ts::Drive& d) { return std::make_shared<ts::HeldLock>(d.archive()); },
         {"/OFF"}},
        {"switch byte past the end",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // The settings are written anew, with an offset beyond the end of the archive control
             // file. /NARC:6 follows /ON, so a second command runs after the first has failed.
             d.settings(with(ts::driveSettings(), {"FileOffset=600"}));
             return nullptr;
         },
         {"/ON", "/NARC:6"}},
        {"state file that cannot be read",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // A FIFO exists under the state file's name but is no regular file. An ordinary open
             // for reading would wait for a writer that never comes, so both runs must give up on
             // it rather than hang.
             mkfifo(d.statePath().c_str(), 0644);
             return nullptr;
         },
         {"/ON"}},
        {"read-only state file",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // The state is written before its mode is changed. The other way round, the setup
             // itself would be refused by the read-only file.
             d.previousState({"MustSwitchOff=False"});
             chmod(d.statePath().c_str(), 0444);
             return nullptr;
         },
         {"/ON"}},
        {"state file in a directory that takes no file",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // The state file moves to a directory of its own, so that making this directory
             // unwritable affects nothing else: settings and archive control file stay reachable.
             // The directory has to exist before the guard is put on it.
             d.settings(loggingTo("C:\\LOGS\\Tolvane.LOG"));
             ts::makeDirs(d.path("C:/LOGS"));
             return std::make_shared<ts::Unwritable>(d.path("C:/LOGS"));
         },
         {"/ON"}},
    };
    for (const FailingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive rehearsed, real;
        // Both guards must live until the runs are over, so they are kept in variables though
        // nothing reads them. Declared after the drives, they are destroyed first, while the
        // directories they refer to still exist.
        auto keepRehearsed = c.setup(rehearsed);
        auto keepReal = c.setup(real);
        Args dryArgs = c.args;
        dryArgs.push_back("/DRYRUN");
        const ts::Snapshot before = ts::snapshot(rehearsed.dir.path());
        ts::RunResult dry = rehearsed.run(dryArgs);
        ts::RunResult run = real.run(c.args);
        EXPECT_EQ(dry.status, run.status);
        EXPECT_EQ(neutral(dry.err, rehearsed), neutral(run.err, real));
        // If a setup had no effect, both runs would succeed alike and the comparisons above would
        // pass without testing anything. A message on standard error shows that the obstacle was
        // real.
        EXPECT_NE(dry.err, "") << "the case fails nothing";
        EXPECT_TRUE(ts::snapshot(rehearsed.dir.path()) == before);
    }
}

// The OS/2 volume mounted read-only: what would write fails as the real
// run fails, /STATUS still reads, and nothing changes.
TEST(DryRun, OnAReadOnlyVolume) {
    for (const Args& args : {Args{"/ON"}, Args{"/NARC:?"}, Args{"/AUTOTIME", "/NARC:6"}, Args{"/STATUS"}}) {
        SCOPED_TRACE(args[0]);
        ts::Drive rehearsed({"DailySaveIntervall=1"}), real({"DailySaveIntervall=1"});
        // Only C: is mounted read-only. Settings and state file lie beside it in the program
        // directory and stay writable, so a failure comes from the archive control file. The
        // mounts are declared after the drives and are therefore undone before the drives go.
        ts::ReadOnlyMount roRehearsed(rehearsed.path("C:")), roReal(real.path("C:"));
        // The skip returns from the whole test, not just from this round, so without the rights to
        // mount none of the later argument lists is tried either.
        if (!roRehearsed.ok() || !roReal.ok()) GTEST_SKIP() << "a read-only binding needs root";
        Args dryArgs = args;
        dryArgs.push_back("-n");
        const ts::Snapshot before = ts::snapshot(rehearsed.dir.path());
        const ts::RunResult dry = rehearsed.run(dryArgs);
        const ts::RunResult run = real.run(args);
        EXPECT_EQ(dry.status, run.status);
        EXPECT_EQ(neutral(dry.err, rehearsed), neutral(run.err, real));
        // The queries read only, /NARC:? too, and answer.
        const std::size_t answers = args[0] == "/STATUS" ? 2 : args[0] == "/NARC:?" ? 1 : 0;
        if (answers == 0) {
            EXPECT_NE(dry.err.find("Read-only file system"), std::string::npos) << dry.err;
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            // The answers have to stand at the front of the dry run's result lines, and what may
            // follow them is not looked at. The real run is compared whole, so it must print the
            // answers and nothing else.
            const Lines said = results(dry);
            ASSERT_GE(said.size(), answers);
            EXPECT_EQ(Lines(said.begin(), said.begin() + static_cast<long>(answers)), results(run));
        }
        EXPECT_TRUE(ts::snapshot(rehearsed.dir.path()) == before);
    }
}

// Where no file can be added beside the state file, the writer rewrites it
// in place; the dry run says so, and the real run then succeeds.
TEST(DryRun, SaysAStateFileWouldBeRewrittenInPlace) {
    ts::Drive rehearsed, real;
    for (const ts::Drive* d : {&rehearsed, &real}) {
        d->settings(loggingTo("C:\\LOGS\\Tolvane.LOG"));
        ts::makeDirs(d->path("C:/LOGS"));
        // The file has to be there before the directory is closed: a rewrite in place needs an
        // existing file, and without one this would be the failing case of a directory that takes
        // no file.
        ts::writeFile(d->path("C:/LOGS/Tolvane.LOG"), ts::stateText({"MustSwitchOff=False"}));
    }
    ts::Unwritable keepRehearsed(rehearsed.path("C:/LOGS")), keepReal(real.path("C:/LOGS"));
    if (!keepRehearsed.ok() || !keepReal.ok()) GTEST_SKIP() << keepRehearsed.why();
    const ts::Snapshot before = ts::snapshot(rehearsed.dir.path());
    // The rehearsal names its way of writing, and the real run on the other drive then shows by
    // its status that this way works. Neither may come from the drive of the other, as /ON leaves
    // a new state behind.
    ts::RunResult dry = rehearsed.run({"/ON", "-n"});
    ts::RunResult run = real.run({"/ON"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dry.status, 0) << dry.err;
    // No copy steps are listed, since these settings ask for no copies. The "C:" in the host path
    // is an ordinary directory name below the program directory. The line about room comes here
    // too, although no file would be added.
    EXPECT_EQ(results(dry), (Lines{"would switch archiving on", "would rewrite state file C:\\LOGS\\Tolvane.LOG (host path " +
                                                                  ts::realPath(rehearsed.dir.path()) +
                                                                  "/C:/LOGS/Tolvane.LOG) in place",
                                 "cannot tell whether the disk and the directory have room for the new state: only "
                                 "writing shows that"}));
    EXPECT_TRUE(ts::snapshot(rehearsed.dir.path()) == before);
}

// ---- Settings that are nearly right -------------------------------------------

struct NearCase {
    const char* name;
    Lines lines;          // after the drive's own four
    std::string warnings;  // on standard error, "" for none
};

TEST(Settings, NearlyRightKeysAndTwiceGivenOnesAreWarnedAbout) {
    const NearCase cases[] = {
        {"one letter short", {"DailySaveInterval=7"},
         "Tolvane: settings file Tolvane.INA, line 5: \"DailySaveInterval\" is no setting and is ignored; did you mean "
         "DailySaveIntervall?\n"},
        {"another letter case", {"Checkdir=\\"},
         "Tolvane: settings file Tolvane.INA, line 5: \"Checkdir\" is no setting and is ignored; did you mean CheckDir?\n"},
        {"a blank before =", {"KeyFile =\\OS2\\KEYS.LST"},
         "Tolvane: settings file Tolvane.INA, line 5: \"KeyFile \" is no setting and is ignored; did you mean KeyFile?\n"},
        {"two letters off", {"FileCuontPercent=5"},
         "Tolvane: settings file Tolvane.INA, line 5: \"FileCuontPercent\" is no setting and is ignored; did you mean "
         "FileCountPercent?\n"},
        {"given twice", {"ApplPercent=5", "", "ApplPercent=7"},
         "Tolvane: settings file Tolvane.INA, line 7: ApplPercent is set again; line 5 set it first, and the first "
         "counts\n"},
        {"the state file named twice", {"LogFile=Other.LOG"},
         "Tolvane: settings file Tolvane.INA, line 5: LogFile is set again; line 4 set it first, and the first "
         "counts\n"},
        {"a blank at the end of a name", {"CheckDir=\\DESKTOP "},
         "Tolvane: settings file Tolvane.INA: CheckDir=\"\\DESKTOP \" ends in a blank, which is part of the name; "
         "remove it unless the name really ends so\n"},
        {"no setting and not nearly one", {"Comment=made by hand", "Key=1", "Colour=blue", "no equals sign", "=7"}, ""},
        {"a setting that is spelt right", {"LogFileCopy=2", "FileOffset=207"}, ""},
    };
    for (const NearCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d(c.lines);
        // /STATUS reads the settings but changes nothing, so the warnings are the only thing that
        // differs between cases. The two result lines must be the same each time: a warning is no
        // failure.
        ts::RunResult r = d.run({"/STATUS"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warnings);
        EXPECT_EQ(ts::resultLines(r), (Lines{"WPS Archiving is inactive", "OS/2 will hold 3 backups of your WPS"}));
    }
}

// Lines are counted as an editor counts them: LF ends one, CR LF too, and
// a last line without a line end is a line.
TEST(Settings, LineNumbersAreAnEditors) {
    ts::Drive d;
    ts::writeFile(d.path("Tolvane.INA"), "OSBootDrive=C:\nBootDir=\\OS2\\BOOT\\\r\n\n\nFileKey=" +
                                             ts::shiftForward("WPSARCH.DAT") + "\r\nbootdir=x\n\nLogfile=y");
    ts::RunResult r = d.run({"/STATUS"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Tolvane: settings file Tolvane.INA, line 6: \"bootdir\" is no setting and is ignored; did you mean "
              "BootDir?\n"
              "Tolvane: settings file Tolvane.INA, line 8: \"Logfile\" is no setting and is ignored; did you mean "
              "LogFile?\n");
}

// The same failure met again in one run is said once; the status stays 1.
TEST(Diagnostics, TheSameFailureIsSaidOnce) {
    ts::Drive d({"DailySaveIntervall=1", "ApplPercent=1"});
    unlink(d.archive().c_str());
    // All four commands need the archive control file that was just removed: switching on,
    // switching off, the trigger, whose daily interval is set, and writing the number of archives.
    // Printed each time, the same message would appear several times.
    ts::RunResult r = d.run({"/ON", "/OFF", "/AUTOTIME", "/NARC:5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ts::oneLineProblem(r.err), "") << r.err;
}

// A key-files list of any length explains in bounded lines: the first
// hundred key files one a line, then one line with how many more and their
// bytes. What the trigger measures is every one of them.
TEST(Explain, KeyFilesBeyondTheFirstHundredInOneLine) {
    ts::Drive d(ts::watchingDesk({"KeyFile=\\OS2\\KEYS.LST"}));
    std::string list;
    for (int i = 0; i < 130; ++i) {
        const std::string name = "K" + std::to_string(i);
        if (i % 2 == 0) ts::writeFile(d.path("C:/OS2/" + name), std::string(10, 'k'));  // the odd ones missing
        // The eight blanks fill the columns that are not part of the name, so the name starts at
        // the ninth character.
        list += "        " + name + "\r\n";
    }
    ts::writeFile(d.path("C:/OS2/KEYS.LST"), list);
    const ts::RunResult r = d.run({"/AUTOSICO", "/EXPLAIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    int named = 0;
    std::vector<std::string> rest;
    for (const std::string& line : ts::splitLines(r.out)) {
        // Found and missing key files start alike, so both count here, and the hundred is a limit
        // on list lines and not on files found. The summing line starts with a number after the
        // topic and is collected apart.
        if (line.rfind("size and count: key file ", 0) == 0) ++named;
        if (line.find("more key file") != std::string::npos) rest.push_back(line);
    }
    EXPECT_EQ(named, 100);
    // 30 more, of which 15 are there: 150 bytes.
    EXPECT_EQ(rest, std::vector<std::string>{"size and count: 30 more key files after the first 100: 150 bytes"});
    // 65 of the 130 files exist with 10 bytes each and the desk adds none, so 650 is the full sum.
    // Were measuring cut off with the printing, only the 50 files among the first hundred would
    // count and 500 would be stored.
    EXPECT_EQ(d.stored("FilesSize"), "650");
}

}  // namespace
