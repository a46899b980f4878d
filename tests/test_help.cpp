// The help and version switches: they print, exit 0, and touch no file,
// wherever they stand on the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

using Args = std::vector<std::string>;

const std::string kMore =
    "/STATUS   = Show whether archiving is active and the number of archives\n"
    "/EXPLAIN  = Also say what each trigger measured and why it decided so\n"
    "/DRYRUN   = Measure, decide and explain, but change nothing (also -n)\n"
    "--quiet   = No banner and no switch result lines; answers, warnings\n"
    "            and failures still print (also -q and /QUIET)\n"
    "/?        = Show this text (also -h and --help); --version: the version\n";
const std::string kHelp = std::string(ts::kBanner) + ts::kUsage + kMore;
const std::string kVersion = "Tolvane V1.4\n";

struct HelpCase {
    Args args;
    std::string out;
};

// A program directory that a run would change in every way it can: the
// settings switch on a first run, the state file and its copies rotate.
struct Busy {
    Busy() : drive({"LogFileCopy=3", "DailySaveIntervall=1"}) {
        drive.previousState({"MustSwitchOff=True"});
        ts::writeFile(drive.path("Tolvane.LO1"), "an older state\r\n");
        ts::writeFile(drive.path("Tolvane.LO2"), "an even older state\r\n");
    }
    ts::Drive drive;
};

long long atimeNs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec;
}

// An access time before the file's last change: a read moves it on every
// file system that records reads at all (relatime included).
void ageAccessTime(const std::string& path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[0].tv_sec -= 1000;
    times[1].tv_nsec = UTIME_OMIT;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Help, PrintsAndTouchesNoFile) {
    const HelpCase cases[] = {
        {{"/?"}, kHelp},
        {{"-h"}, kHelp},
        {{"--help"}, kHelp},
        {{"--HELP"}, kHelp},
        {{"--version"}, kVersion},
        // Anywhere on the command line, and nothing else is done.
        {{"/ON", "--help"}, kHelp},
        {{"/NARC:5", "-h", "/AUTOTIME", "/bogus"}, kHelp},
        {{"/AUTOSICO", "/AUTOINI", "--version"}, kVersion},
        // The first of them decides.
        {{"--version", "--help"}, kVersion},
        {{"/?", "--version"}, kHelp},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " ... " + c.args.back() : ""));
        Busy busy;
        const ts::Drive& d = busy.drive;
        const ts::Snapshot before = ts::snapshot(d.dir.path());  // reads every file: before the ageing
        const std::vector<std::string> readable = {d.path("Tolvane.INA"), d.statePath(), d.path("Tolvane.LO1")};
        for (const std::string& path : readable) ageAccessTime(path);
        std::vector<long long> aged;
        for (const std::string& path : readable) aged.push_back(atimeNs(path));

        ts::RunResult r = d.run(c.args);
        std::vector<long long> after;
        for (const std::string& path : readable) after.push_back(atimeNs(path));
        EXPECT_EQ(after, aged) << "a file was read";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(ts::snapshot(d.dir.path()) == before) << "a file was written, touched, added or removed";
    }
}

// The access times above say something only where a read moves them: a
// real run here does.
TEST(Help, AccessTimesShowARead) {
    Busy busy;
    const ts::Drive& d = busy.drive;
    ageAccessTime(d.path("Tolvane.INA"));
    const long long aged = atimeNs(d.path("Tolvane.INA"));
    ts::RunResult r = d.run({"/STATUS"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (atimeNs(d.path("Tolvane.INA")) == aged) GTEST_SKIP() << "this file system does not record reads";
    EXPECT_NE(atimeNs(d.path("Tolvane.INA")), aged);
}

// Near misses are no help switches: they are ignored like any unknown
// argument, and the run does its work.
TEST(Help, OnlyTheseFourAskForHelp) {
    for (const char* argument : {"/HELP", "/h", "-help", "--helpme", "/??", "--versions"}) {
        SCOPED_TRACE(argument);
        ts::Drive d;
        ts::RunResult r = d.run({argument, "/ON"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
        EXPECT_EQ(r.err, std::string("Tolvane: ignoring unknown argument ") + argument +
                             " (--help lists the switches)\n");
        EXPECT_EQ(d.stored("arg01"), argument);
    }
}

// Help that cannot be written fails the run, as any lost output does.
TEST(Help, FailedOutputIsReported) {
    for (const char* argument : {"--help", "--version"}) {
        SCOPED_TRACE(argument);
        ts::Drive d;
        const ts::Snapshot before = ts::snapshot(d.dir.path());
        ts::RunResult r = ts::runThroughShell(d, {argument}, "", ">/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Tolvane: standard output: No space left on device\n");
        EXPECT_TRUE(ts::snapshot(d.dir.path()) == before);
    }
}

}  // namespace
