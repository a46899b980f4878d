// Decisions that never lose an archive: a call that fired wins its run, a
// switch that was not written is not remembered, a profile pair with a bad
// half decides nothing, one run at a time per program directory, and the
// state file is read once and replaced whole or not at all.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FatSupport.h"
#include "FaultSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"
#include "ProfileWriter.h"
#include "Archive.h"
#include "ProfileTrigger.h"
#include "ProgramTesting.h"
#include "RunSupport.h"
#include "SizeCountTrigger.h"
#include "TimeTrigger.h"
#include "TestSupport.h"

namespace {

using Lines = std::vector<std::string>;

using ts::kOn;
using ts::kOff;

std::string printed(const std::string& lines) { return std::string(ts::kBanner) + lines; }

// ---- A call that fired wins its run -------------------------------------------

// The program's own switch and triggers, called in this process in a given
// order over an archive control file whose previous run switched on.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        testResetExitStatus();
        archive_ = dir_ / "WPSARCH.DAT";
        ts::writeFile(archive_, ts::archiveImage(1, 3));
        ASSERT_LT(archive_.size(), PATH_BUF);
        cutText(settings_.archBaseFName, PATH_BUF, archive_.c_str());
        cutText(previous_.mustSwitchOff, SWITCH_BUF, "True");
    }

    Outcome run(std::vector<std::string> args) { return ts::runInProcess(settings_, previous_, args); }

    int switchByte() const { return static_cast<unsigned char>(ts::readFile(archive_).at(ts::kSwitchAt)); }

    ts::TempDir dir_;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot_{"/"};
    std::string archive_;
    Settings settings_;
    StoredState previous_;
};

struct CallsCase {
    const char* name;
    std::vector<BOOL> calls;  // what each call of the automatic switch decided
    std::string lines;
    int byte;
    const char* recorded;
};
void PrintTo(const CallsCase& c, std::ostream* os) { *os << c.name; }

class AutomaticCalls : public InProcess, public ::testing::WithParamInterface<CallsCase> {};

TEST_P(AutomaticCalls, AFiringCallWinsItsRun) {
    const CallsCase& c = GetParam();
    char mustSwitchOff[SWITCH_BUF] = "True";
    SwitchLog log;
    testing::internal::CaptureStdout();
    for (BOOL fired : c.calls) switchArchivingAutoOn(settings_, fired, "True", mustSwitchOff, log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(switchByte(), c.byte);
    EXPECT_STREQ(mustSwitchOff, c.recorded);
    EXPECT_EQ(exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AutomaticCalls,
    ::testing::Values(CallsCase{"fires, then not", {TRUE, FALSE}, kOn, 1, "True"},
                      CallsCase{"not, then fires", {FALSE, TRUE}, std::string(kOff) + kOn, 1, "True"},
                      CallsCase{"fires, then not twice", {TRUE, FALSE, FALSE}, kOn, 1, "True"},
                      CallsCase{"not, fires, not", {FALSE, TRUE, FALSE}, std::string(kOff) + kOn, 1, "True"},
                      // As specified: after True, nothing that fired switches off.
                      CallsCase{"none fires", {FALSE, FALSE}, std::string(kOff) + kOff, 0, "False"},
                      CallsCase{"one call, not firing", {FALSE}, kOff, 0, "False"}));

// The cron line's triggers through their own entries, in both orders: the
// time trigger does not fire (no interval), the size trigger does (nothing
// stored). The byte, the memory and the stored measures do not depend on
// the order.
TEST_F(InProcess, TimeAndSizeTriggersInEitherOrder) {
    const std::string desk = dir_ / "DESKTOP";
    ts::makeDirs(desk);
    ts::writeFile(desk + "/file", "12345");
    for (const bool timeFirst : {true, false}) {
        SCOPED_TRACE(timeFirst ? "time first" : "size first");
        ts::writeFile(archive_, ts::archiveImage(1, 3));
        cutText(settings_.checkDir, PATH_BUF, desk.c_str());
        for (char* last : {previous_.DLast, previous_.MLast, previous_.YLast}) cutText(last, DATE_BUF, "01.02.1997");

        testing::internal::CaptureStdout();
        const Outcome o = timeFirst ? run({"/AUTOTIME", "/AUTOSICO"}) : run({"/AUTOSICO", "/AUTOTIME"});
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(out, timeFirst ? std::string(kOff) + kOn : std::string(kOn));
        EXPECT_EQ(switchByte(), 1);
        EXPECT_STREQ(o.state.mustSwitchOff, "True");
        EXPECT_EQ(o.state.fileCount, 3);  // . .. file
        EXPECT_EQ(o.state.fileSizes, 5);
        EXPECT_EQ(previous_.fileCount, 0);  // the loaded state stays as it was
    }
}

// Each trigger is a function of the settings and the stored state it is
// given: called twice in one process with others, each call gives its own
// verdict, and neither call changes what it was given.
TEST_F(InProcess, EachTriggerGivesEachCallItsOwnVerdict) {
    const std::string small = dir_ / "SMALL", large = dir_ / "LARGE";
    ts::makeFiles(small, 2, 10);
    ts::makeFiles(large, 40, 100);
    ts::TempDir profiles;
    const ts::ProfileContent one = {{"App", {{"k", "v"}}}};
    const ts::ProfileContent two = {{"App", {{"k", "v"}}}, {"Other", {{"key", std::string(500, 'x')}}}};
    ts::writeProfile(profiles / "ONE.INI", one);
    ts::writeProfile(profiles / "TWO.INI", two);

    Settings a = settings_, b = settings_;
    cutText(a.checkDir, PATH_BUF, small.c_str());
    cutText(b.checkDir, PATH_BUF, large.c_str());
    a.FileCountPercent = 100;  // stored 4 entries against 4: not fired
    b.FileCountPercent = 100;  // stored 4 against 42: fired
    a.di = 1;
    b.di = 0;
    a.ApplPercent = a.KeyPercent = a.KeyValuePercent = 1;
    b.ApplPercent = b.KeyPercent = b.KeyValuePercent = 1;
    a.userIni.path = profiles / "ONE.INI";
    b.userIni.path = profiles / "TWO.INI";
    a.systemIni.path = b.systemIni.path = profiles / "NONE.INI";
    StoredState sa, sb;
    sa.fileCount = sb.fileCount = 4;
    sa.fileSizes = sb.fileSizes = 20;
    const ts::ProfileMeasures m = ts::measure(one);
    sa.applSize = sb.applSize = m.applSize;
    sa.keySize = sb.keySize = m.keySize;
    sa.keyValues = sb.keyValues = m.keyValues;
    cutText(sa.DLast, DATE_BUF, ts::todayUtc().c_str());
    cutText(sa.MLast, DATE_BUF, ts::todayUtc().c_str());
    cutText(sa.YLast, DATE_BUF, ts::todayUtc().c_str());
    const StoredState saBefore = sa, sbBefore = sb;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const SizeCountVerdict ca = checkAutoSizeCountSwitch(a, sa), cb = checkAutoSizeCountSwitch(b, sb);
        EXPECT_EQ(ca.cFileCount, 4);  // . .. f0 f1
        EXPECT_EQ(cb.cFileCount, 42);
        EXPECT_EQ(ca.calls, std::vector<BOOL>{FALSE});
        EXPECT_EQ(cb.calls, std::vector<BOOL>{TRUE});
        EXPECT_EQ(ca.fileCount, 4);
        EXPECT_EQ(cb.fileCount, 42);

        const TimeVerdict ta = checkAutoTimeSwitch(a, sa), tb = checkAutoTimeSwitch(b, sb);
        EXPECT_EQ(ta.calls, std::vector<BOOL>{FALSE});  // today's dates, daily: not due
        EXPECT_EQ(tb.calls, std::vector<BOOL>{TRUE});   // no dates: taken as today
        EXPECT_STREQ(tb.DLast, ts::todayUtc().c_str());

        const ProfileVerdict pa = checkIniFiles(a, sa), pb = checkIniFiles(b, sb);
        EXPECT_EQ(pa.measured.applSize, m.applSize);
        EXPECT_EQ(pb.measured.applSize, ts::measure(two).applSize);
        EXPECT_EQ(pa.calls, std::vector<BOOL>(3, FALSE));
        EXPECT_EQ(pb.calls, std::vector<BOOL>(3, TRUE));
        EXPECT_EQ(pb.applSize, ts::measure(two).applSize);
        EXPECT_FALSE(pa.switchOnDirectly || pb.switchOnDirectly);
    }
    EXPECT_EQ(std::memcmp(&sa, &saBefore, sizeof sa), 0);
    EXPECT_EQ(std::memcmp(&sb, &sbBefore, sizeof sb), 0);
    EXPECT_EQ(switchByte(), 1);  // a trigger decides; only the run switches
}

// ---- Every effect in its argument's place ---------------------------------------

// After True, with a changed tree: /AUTOSICO switches on, then /OFF switches
// off, however long the walk takes (it once ended on when the walk outlasted
// the /OFF).
TEST(ArgumentOrder, SizeTriggerThenOffEndsOffWhateverTheTree) {
    for (const int files : {3, 20000}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        ts::Drive d(ts::watchingDesk({"FileCountPercent=1"}));
        ts::makeFiles(d.desk(), files, 1);
        d.previousState({"FileCount=1", "FilesSize=1", "MustSwitchOff=True"});
        ts::writeFile(d.archive(), ts::archiveImage(1, 3));
        const ts::RunResult r = d.run({"/AUTOSICO", "/OFF"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, printed(kOn + kOff));
        EXPECT_EQ(d.switchByte(), 0);
        EXPECT_EQ(d.stored("FileCount"), std::to_string(files + 2));
    }
}

// The profile trigger's reset step (no ApplSize stored) switches on directly:
// a call that fired. The size and count trigger after it, not firing over a
// tree large enough that its walk ends last, leaves archiving on, and True
// is recorded, so that the new measures are archived (they once were
// stored, switched off again, and never archived).
TEST(ArgumentOrder, ResetStepBesideAQuietSizeTriggerEndsOnWithTrue) {
    const ts::ProfileContent profile = {{"PM_Workplace", {{"k", "value"}}}};
    const ts::ProfileMeasures m = ts::measure(profile);
    ts::Drive d(ts::watchingDesk({"FileCountPercent=50", "FileSizePercent=50", "ApplPercent=1", "KeyPercent=1",
                                  "KeyValuePercent=1"}));
    ts::writeProfile(d.userProfile(), profile);
    ts::makeFiles(d.desk(), 20000, 1);
    d.previousState({"FileCount=20002", "FilesSize=20000", "ApplSize=0", "KeySize=" + std::to_string(m.keySize),
                     "KeyValues=" + std::to_string(m.keyValues), "MustSwitchOff=True"});
    ts::writeFile(d.archive(), ts::archiveImage(1, 3));
    const ts::RunResult r = d.run({"/AUTOINI", "/AUTOSICO", "/EXPLAIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.switchByte(), 1);
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
    EXPECT_EQ(d.stored("ApplSize"), std::to_string(m.applSize));
    // The three judgements find nothing stored or nothing changed and
    // switch off after True, then the reset step switches on; the size and
    // count trigger after it changes nothing.
    Lines switched;
    for (const std::string& line : ts::resultLines(r))
        if (line.rfind("WPS Archiving", 0) == 0) switched.push_back(line);
    EXPECT_EQ(switched, (Lines{ts::kOffLine, ts::kOffLine, ts::kOffLine, ts::kOnLine})) << r.out;
    EXPECT_NE(r.out.find("switch: switched on directly by the profile trigger"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("switch: recorded for the next run: MustSwitchOff=True"), std::string::npos) << r.out;
}

// A worker trigger named twice is decided once, at its first place, and
// says so once; /AUTOTIME named twice runs twice.
TEST(ArgumentOrder, AWorkerTriggerNamedTwicePrintsOneLine) {
    const ts::ProfileContent profile = {{"PM_Workplace", {{"k", "value"}}}};
    ts::Drive d(ts::watchingDesk({"ApplPercent=1", "FileCountPercent=1"}));
    ts::writeProfile(d.userProfile(), profile);
    ts::makeFiles(d.desk(), 3, 1);
    for (const char* trigger : {"/AUTOINI", "/AUTOSICO"}) {
        SCOPED_TRACE(trigger);
        d.previousState({"MustSwitchOff=False"});
        const ts::RunResult r = d.run({trigger, "/NARC:5", trigger});
        EXPECT_EQ(r.status, 0) << r.err;
        // The profile trigger's first run: the reset step alone (the
        // application list is judged against nothing stored).
        EXPECT_EQ(r.out, printed(kOn + "OS/2 will hold 5 backups of your WPS\n"));
    }
    d.previousState({"MustSwitchOff=False"});
    const ts::RunResult r = d.run({"/AUTOTIME", "/AUTOTIME", "/EXPLAIN"});
    const Lines lines = ts::splitLines(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "time: fired"), 1) << r.out;      // no dates: the first fires
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "time: not fired"), 1) << r.out;  // the second finds today's
}

// ---- A switch that failed is not remembered -----------------------------------

// The state file and its copies, as they are.
std::vector<std::string> stateAndCopies(const ts::Drive& d) {
    std::vector<std::string> files = {ts::readFile(d.statePath())};
    for (int k = 1; k <= 3; ++k) {
        const std::string copy = d.path("Tolvane.LO" + std::to_string(k));
        files.push_back(ts::exists(copy) ? ts::readFile(copy) : "<none>");
    }
    return files;
}

// The weekly run finds the volume unmounted: the drive's link leads
// nowhere. It fails, and keeps the state and its copies byte for byte, so
// that the next run, with the volume back, still finds the week due and
// switches on (it once recorded True and today, and the next run switched
// off an archive that never happened).
TEST(FailedSwitch, DanglingDriveAtADueRunKeepsTheStateAndTheNextRunSwitchesOn) {
    ts::Drive d({"DailySaveIntervall=7", "LogFileCopy=3"});
    const std::string lastWeek = ts::dateUtc(-8);
    d.previousState({"DInitiated=" + lastWeek, "MInitiated=" + lastWeek, "YInitiated=" + lastWeek,
                     "MustSwitchOff=False"});
    // A history: the state and copies (a count is recorded, its query alone not).
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.run({"/NARC:3"}).status, 0);
    const std::vector<std::string> before = stateAndCopies(d);

    ASSERT_EQ(rename(d.path("C:").c_str(), d.path("volume").c_str()), 0);
    ASSERT_EQ(symlink(d.path("unmounted").c_str(), d.path("C:").c_str()), 0);
    ts::RunResult r = d.run({"/AUTOTIME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, printed(""));
    const Lines err = ts::splitLines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_NE(err[0].find("leads to nothing (is the OS/2 volume mounted?)"), std::string::npos) << r.err;
    EXPECT_NE(err[1].find("state file Tolvane.LOG"), std::string::npos) << r.err;
    EXPECT_NE(err[1].find("the next run decides again"), std::string::npos) << r.err;
    EXPECT_EQ(stateAndCopies(d), before);

    ASSERT_EQ(unlink(d.path("C:").c_str()), 0);
    ASSERT_EQ(symlink(d.path("volume").c_str(), d.path("C:").c_str()), 0);
    r = d.run({"/AUTOTIME"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, printed(kOn));
    EXPECT_EQ(d.switchByte(), 1);
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
    EXPECT_EQ(d.stored("DInitiated"), ts::todayUtc());
}

// A read-only volume does the same for the size trigger: its new count is
// not stored while the switch is not written.
TEST(FailedSwitch, UnwritableArchiveKeepsTheMeasuresOfTheSizeTrigger) {
    ts::Drive d(ts::watchingDesk());
    ts::makeFiles(d.desk(), 10, 10);
    d.previousState({"FileCount=3", "FilesSize=10", "MustSwitchOff=False"});
    const std::string before = d.state();
    ts::HeldLock other(d.archive());  // another process writes it: the open fails
    ASSERT_TRUE(other.ok());
    ts::RunResult r = d.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked by another process"), std::string::npos) << r.err;
    EXPECT_EQ(d.state(), before);
}

// ---- A profile pair with a bad half decides nothing ---------------------------

enum class Damage { FirstByteZeroed, CutShort, Fifo, Directory };
struct DamageCase {
    const char* name;
    Damage damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class BadUserProfile : public ::testing::TestWithParam<DamageCase> {};

// The previous run stored the pair's measures and switched on; the user
// profile is now damaged, or is no file at all, beside a good system
// profile. Nothing is judged, nothing stored, nothing switched.
TEST_P(BadUserProfile, ChangesNoStoredValue) {
    const DamageCase& c = GetParam();
    ts::Drive d({"ApplPercent=5", "KeyPercent=5", "KeyValuePercent=5"});
    d.previousState({"ApplSize=483", "KeySize=300", "KeyValues=9000", "MustSwitchOff=True"});
    ts::writeFile(d.archive(), ts::archiveImage(1, 3));
    ts::writeProfile(d.systemProfile(), ts::ProfileContent{{"SystemOnly", {{"y", ts::profileString("22")}}}});
    std::string user = ts::profileBytes({{"PM_Workplace", {{"Version", ts::profileString("1.4")}}}});
    switch (c.damage) {
    case Damage::FirstByteZeroed: user[0] = '\0'; ts::writeFile(d.userProfile(), user); break;
    case Damage::CutShort: ts::writeFile(d.userProfile(), user.substr(0, user.size() / 2)); break;
    case Damage::Fifo: ASSERT_EQ(mkfifo(d.userProfile().c_str(), 0644), 0); break;
    case Damage::Directory: ts::makeDirs(d.userProfile()); break;
    }
    const std::string before = d.state();

    ts::RunResult r = d.run({"/AUTOINI"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, printed(""));
    EXPECT_EQ(ts::oneLineProblem(r.err), "");
    EXPECT_NE(r.err.find("user profile C:\\OS2\\OS2.INI"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing is decided and the stored profile measurements stay"), std::string::npos) << r.err;
    for (const char* key : {"ApplSize", "KeySize", "KeyValues", "MustSwitchOff"})
        EXPECT_EQ(d.stored(key), ts::stateValue(before, key)) << key;
    EXPECT_EQ(d.switchByte(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadUserProfile,
                         ::testing::Values(DamageCase{"FirstByteZeroed", Damage::FirstByteZeroed},
                                           DamageCase{"CutShort", Damage::CutShort},
                                           DamageCase{"Fifo", Damage::Fifo},
                                           DamageCase{"Directory", Damage::Directory}));

// A profile that does not exist still counts as empty beside one that does.
TEST(ProfilePair, MissingUserProfileCountsAsEmpty) {
    const ts::ProfileContent system = {{"SystemOnly", {{"y", ts::profileString("22")}}}};
    const ts::ProfileMeasures m = ts::measure(system);
    ts::Drive d({"ApplPercent=5", "KeyPercent=5", "KeyValuePercent=5"});
    ts::writeProfile(d.systemProfile(), system);
    ts::RunResult r = d.run({"/AUTOINI"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.stored("ApplSize"), std::to_string(m.applSize));
    EXPECT_EQ(d.stored("KeyValues"), std::to_string(m.keyValues));
}

// USER_INI and SYSTEM_INI name OS/2 paths; a host path there names nothing,
// and the run says so (and goes on as for a missing profile).
TEST(ProfilePair, HostPathInUserIniIsExplained) {
    ts::Drive d({"ApplPercent=5", "KeyPercent=5", "KeyValuePercent=5"});
    ts::writeProfile(d.systemProfile(), ts::ProfileContent{{"SystemOnly", {{"y", ts::profileString("22")}}}});
    ts::RunOptions o;
    o.env = {"USER_INI=/home/me/OS2.INI"};
    ts::RunResult r = d.run({"/AUTOINI"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::oneLineProblem(r.err), "");
    EXPECT_NE(r.err.find("user profile /home/me/OS2.INI not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("USER_INI names an OS/2 path"), std::string::npos) << r.err;
}

// ---- One run at a time per program directory -----------------------------------

// The test holds the program directory as another run would, and updates
// the state meanwhile. The run waits for it, says so, and then reads the
// state that the other left: both updates survive.
TEST(OneRunAtATime, ARunWaitsForTheOneThatHoldsTheDirectory) {
    ts::Drive d;
    d.previousState({"FileCount=1", "MustSwitchOff=False"});
    auto other = std::make_unique<ts::HeldLock>(d.dir.path());
    ASSERT_TRUE(other->ok());

    ts::Child child = d.start({"/AUTOTIME"});
    std::string err;
    ASSERT_TRUE(ts::errorShows(child, "\n", &err)) << err;
    EXPECT_EQ(err, "Tolvane: waiting for the run of tolvane (pid " + std::to_string(getpid()) + ") in " +
                       ts::realPath(d.dir.path()) + "\n");
    // What the other run records before it ends.
    d.previousState({"FileCount=777", "FilesSize=5", "MustSwitchOff=False"});
    EXPECT_EQ(d.switchByte(), 0) << "the run went on while the directory was held";
    other.reset();

    ts::RunResult r = ts::finishChild(child, 60);
    EXPECT_EQ(r.status, 0) << err << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, printed(kOn));
    EXPECT_EQ(d.stored("FileCount"), "777");
    EXPECT_EQ(d.stored("FilesSize"), "5");
    EXPECT_EQ(d.stored("DInitiated"), ts::todayUtc());
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
}

// The directory locked is the program directory: the invocation path up to
// its last backslash, else the current directory. A run started elsewhere
// does not wait.
TEST(OneRunAtATime, TheLockIsThatOfTheProgramDirectory) {
    struct Case {
        const char* argv0;
        const char* held;  // relative to the current directory; "" for itself
        bool waits;
    };
    const Case cases[] = {
        {"SUB\\DIR\\tolvane.exe", "SUB/DIR", true},
        {"SUB\\DIR\\tolvane.exe", "", false},
        {"tolvane", "SUB/DIR", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argv0) + " with " + (*c.held ? c.held : ".") + " held");
        ts::TempDir dir;
        ts::makeDirs(dir / "SUB/DIR");
        ts::writeFile(dir / "SUB/DIR/Tolvane.INA", "LogFile=Tolvane.LOG\r\n");
        ts::writeFile(dir / "Tolvane.INA", "LogFile=Tolvane.LOG\r\n");
        auto other = std::make_unique<ts::HeldLock>(*c.held ? dir / c.held : dir.path());
        ASSERT_TRUE(other->ok());
        ts::RunOptions options(dir.path());
        options.argv0 = c.argv0;
        ts::Child child = ts::startProgram(ts::tolvaneExe(), {}, options);
        std::string err;
        if (c.waits) {
            ASSERT_TRUE(ts::errorShows(child, "\n", &err)) << err;
            EXPECT_NE(err.find("waiting for the run of tolvane (pid " + std::to_string(getpid()) + ") in SUB\\DIR\\"),
                      std::string::npos)
                << err;
        }
        // A run that does not wait ends while the other directory is held.
        if (c.waits) other.reset();
        ts::RunResult r = ts::finishChild(child, 60);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << err << r.err;
        EXPECT_EQ(r.err, "");
        // The state lies in the program directory too.
        const std::string written = std::string(c.argv0) == "tolvane" ? "Tolvane.LOG" : "SUB/DIR/Tolvane.LOG";
        EXPECT_EQ(ts::stateValue(ts::readFile(dir / written), "arg00"), c.argv0) << written;
    }
}

// Help and version read and write no file, and take no lock either.
TEST(OneRunAtATime, HelpAndVersionDoNotWait) {
    ts::Drive d;
    ts::HeldLock other(d.dir.path());
    ASSERT_TRUE(other.ok());
    for (const char* option : {"--help", "--version", "/?"}) {
        SCOPED_TRACE(option);
        ts::RunResult r = d.run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// ---- The state file: read once, a read error stops the run -------------------

// A disk whose read of the state file fails (EIO): the run stops before its
// first argument, as for one it may not read; nothing is switched, and the
// state file is neither taken for a first run nor replaced.
TEST(StateRead, ReadErrorStopsTheRun) {
    ts::Drive d({"LogFileCopy=2"});
    d.previousState({"DInitiated=01.02.1997", "MustSwitchOff=True"});
    const ts::Snapshot before = ts::snapshot(d.dir.path());
    ts::RunOptions o;
    o.env = {std::string("LD_PRELOAD=") + TOLVANE_FAIL_READ_LIB, "TOLVANE_FAIL_READ=Tolvane.LOG"};
    o.asanOptions = "verify_asan_link_order=0";  // a sanitizer's runtime wants to be loaded first
    ts::RunResult r = d.run({"/ON", "/AUTOTIME"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, printed(""));
    EXPECT_EQ(ts::oneLineProblem(r.err), "");
    EXPECT_NE(r.err.find("cannot read state file Tolvane.LOG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_TRUE(ts::snapshot(d.dir.path()) == before) << "a file changed";
}

// ---- Only a state file is replaced ---------------------------------------------

// LogFile may name any file; one that is neither empty nor a state file of
// this program is never replaced or rotated, and the run stops before its
// first argument.
TEST(StateWrite, ConfigSysAsLogFileIsUntouched) {
    ts::Drive d({"LogFileCopy=3"});
    Lines settings = ts::driveSettings();
    settings.back() = "LogFile=C:\\CONFIG.SYS";
    settings.push_back("LogFileCopy=3");
    d.settings(settings);
    ts::writeFile(d.path("C:/CONFIG.SYS"), "IFS=C:\\OS2\\HPFS.IFS /CACHE:2048\r\nLIBPATH=.;C:\\OS2\\DLL;\r\n");
    const ts::Snapshot before = ts::snapshot(d.dir.path());
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, printed(""));
    EXPECT_EQ(ts::oneLineProblem(r.err), "");
    EXPECT_NE(r.err.find("LogFile names C:\\CONFIG.SYS"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no state file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("name another LogFile in Tolvane.INA, or remove the file if it is an old state file"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ts::snapshot(d.dir.path()) == before) << "a file changed";
}

// An empty file is taken as a state file that holds nothing yet.
TEST(StateWrite, EmptyLogFileIsWritten) {
    ts::Drive d;
    ts::writeFile(d.statePath(), "");
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::stateFileProblem(d.state()), "");
}

// A run of nothing but queries writes no state file and rotates no copy.
// Each list is such a run.
TEST(StateWrite, QueriesAloneRecordNothing) {
    // /NARC:? is a query like /STATUS, and so is a quiet one.
    const std::vector<Lines> queriesOnly = {{"/STATUS"},         {"/status", "/STATUS"}, {"/STATUS", "/EXPLAIN"},
                                            {"--explain", "/Status"}, {"/STATUS", "-n"},  {"/NARC:?"},
                                            {"/narc:?", "/DRYRUN"},   {"/STATUS", "/NARC:?", "--quiet"},
                                            {"-q", "/STATUS"},        {"/QUIET", "/NARC:?", "/EXPLAIN"}};
    for (const Lines& args : queriesOnly) {
        SCOPED_TRACE(args[0]);
        ts::Drive d({"LogFileCopy=3"});
        ASSERT_EQ(d.run({"first"}).status, 0);
        ASSERT_EQ(d.run({"second"}).status, 0);
        const ts::Snapshot before = ts::snapshot(d.dir.path());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(d.run(args).status, 0);
        EXPECT_TRUE(ts::snapshot(d.dir.path()) == before) << "a file changed";
    }
    // With anything else the run is recorded; --quiet alone asks nothing.
    ts::Drive d({"LogFileCopy=3"});
    ASSERT_EQ(d.run({"/STATUS", "/NARC:4"}).status, 0);
    EXPECT_EQ(d.stored("arg02"), "/NARC:4");
    ts::Drive quiet({"LogFileCopy=3"});
    ASSERT_EQ(quiet.run({"--quiet"}).status, 0);
    EXPECT_EQ(quiet.stored("arg01"), "--quiet");
}

// A directory that takes no new file: the state file is rewritten in
// place. Killed at any moment, the run leaves the old state or the new one
// at the start of the file, never one that reads as a first run.
TEST(StateWrite, KilledInPlaceRewriteNeverLooksLikeAFirstRun) {
    ts::Drive d;
    Lines settings = ts::driveSettings();
    settings.back() = "LogFile=ro\\Tolvane.LOG";
    d.settings(settings);
    ts::makeDirs(d.path("ro"));
    Lines old = {"DInitiated=01.02.1997", "MInitiated=01.02.1997", "YInitiated=01.02.1997", "MustSwitchOff=True"};
    for (int i = 0; i < 200; ++i) old.push_back("Padding" + std::to_string(i) + "=" + std::string(60, 'p'));
    ts::writeFile(d.path("ro/Tolvane.LOG"), ts::stateText(old));
    ts::Unwritable locked(d.path("ro"));
    if (!locked.ok()) GTEST_SKIP() << locked.why();
    Lines args;
    for (int i = 0; i < 300; ++i) args.push_back("/ARG-" + std::to_string(i));

    long longest = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ts::RunOptions quiet;
        ts::Child c = d.start(args, quiet, false);
        ASSERT_EQ(ts::finishChild(c, 60).status, 0);
        longest = std::max<long>(longest, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::steady_clock::now() - start)
                                                                .count()));
        ts::writeFile(d.path("ro/Tolvane.LOG"), ts::stateText(old));  // in place: the directory takes no file
    }
    std::mt19937 random(20261220);
    std::uniform_int_distribution<long> delay(0, longest + longest / 5);
    const std::string oldText = ts::stateText(old);
    int killed = 0, keptOld = 0, gotNew = 0;
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        ts::writeFile(d.path("ro/Tolvane.LOG"), oldText);  // longer than the new state
        ts::RunOptions killable;
        killable.asanOptions = "detect_leaks=0";
        ts::Child c = d.start(args, killable, false);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        if (ts::killChild(c)) ++killed;
        const std::string text = ts::readFile(d.path("ro/Tolvane.LOG"));
        // What the next run reads: the previous run's memory and dates.
        EXPECT_EQ(ts::stateValue(text, "MustSwitchOff"), "True");
        EXPECT_EQ(ts::stateValue(text, "DInitiated"), "01.02.1997");
        if (text == oldText) {
            ++keptOld;
            continue;
        }
        // Else the new state, whole, as the lookup reads it: from the start
        // to its last key (the old one's end may still follow it).
        ++gotNew;
        const std::size_t last = text.find("\r\nMustSwitchOff=");
        ASSERT_NE(last, std::string::npos) << text.substr(0, 2000);
        const std::size_t end = text.find("\r\n", last + 2);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(ts::stateFileProblem(text.substr(0, end + 2)), "");
    }
    std::printf("[ figures  ] killed %d of 100 in-place rewrites (delays up to %ld us): %d kept the old state, %d "
                "hold the new\n",
                killed, longest + longest / 5, keptOld, gotNew);
}

// As the user nobody in a directory it may not write, with no state file
// there yet: the message names the real reason.
TEST(StateWrite, FailedWriteNamesItsRealReason) {
    ts::Drive d;
    Lines settings = ts::driveSettings();
    settings.back() = "LogFile=ro\\Tolvane.LOG";
    d.settings(settings);
    ts::makeDirs(d.path("ro"));
    ts::Unprivileged nobody;
    nobody.ownTree(d.dir.path());
    ASSERT_EQ(chmod(d.path("ro").c_str(), 0555), 0);
    if (!nobody.canReach(d.dir.path())) GTEST_SKIP() << "the user nobody cannot reach " << d.dir.path();
    ts::RunResult r = d.run({"/ON"}, nobody.options());
    if (ts::notRun(r)) GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write state file ro\\Tolvane.LOG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
}

// A composed path refused as too long is said once; no second line claims
// that the settings set none of the keys that they do set.
TEST(Messages, RefusedArchivePathIsSaidOnce) {
    ts::Drive d;
    ts::writeFile(d.path("Tolvane.INA"),
                  ts::crlf({"OSBootDrive=C:", "BootDir=\\" + std::string(190, 'B') + "\\",
                            "FileKey=" + ts::shiftForward(std::string(100, 'F')), "LogFile=Tolvane.LOG"}));
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ts::oneLineProblem(r.err), "");
    EXPECT_NE(r.err.find("is longer than 259 characters"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sets none of"), std::string::npos) << r.err;
}

// ---- Write beside and rename ---------------------------------------------------

class Beside : public ::testing::Test {
protected:
    ts::TempDir dir_;
    ts::InDirectory fromRoot_{"/"};
};

// The temporary is the owner's to read and write whatever the umask; a
// commit puts it in place whole, a rollback leaves the target as it was.
TEST_F(Beside, HoldCommitAndRollback) {
    const std::string target = dir_ / "TARGET.DAT";
    ts::writeFile(target, "old");
    const mode_t mask = umask(0277);
    RtBeside b;
    const int held = rtHoldBeside(target.c_str(), &b);
    umask(mask);
    ASSERT_EQ(held, 0) << std::strerror(errno);
    EXPECT_EQ(ts::modeOf(dir_ / b.temp), 0600u);  // a name in the target's directory
    EXPECT_EQ(b.temp, "TARGET.DAT.~" + std::to_string(getpid()) + ".new");
    ASSERT_EQ(rtWrite(b.handle, "new", 3), 3);
    ASSERT_EQ(rtCommitBeside(&b), 0);
    EXPECT_EQ(ts::readFile(target), "new");
    EXPECT_EQ(ts::listDir(dir_.path()), Lines{"TARGET.DAT"});

    ASSERT_EQ(rtHoldBeside(target.c_str(), &b), 0);
    ASSERT_EQ(rtWrite(b.handle, "half", 4), 4);
    rtRollbackBeside(&b);
    EXPECT_EQ(ts::readFile(target), "new");
    EXPECT_EQ(ts::listDir(dir_.path()), Lines{"TARGET.DAT"});
}

// A rename that fails tells its own reason, and leaves nothing behind.
TEST_F(Beside, FailedRenameKeepsItsReason) {
    const std::string target = dir_ / "FULL";
    ts::makeDirs(target + "/inside");
    RtBeside b;
    ASSERT_EQ(rtHoldBeside(target.c_str(), &b), 0);
    errno = 0;
    EXPECT_EQ(rtCommitBeside(&b), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ts::listDir(dir_.path()), Lines{"FULL"});
}

// A copy is written beside its target the same way: a copy that cannot be
// made leaves the old target whole and no temporary.
TEST_F(Beside, CopyReplacesItsTargetWhole) {
    const std::string source = dir_ / "SOURCE", target = dir_ / "COPY";
    ts::writeFile(source, std::string(100000, 's'));
    chmod(source.c_str(), 0640);
    ts::writeFile(target, "old copy");
    ASSERT_EQ(DosCopy(source.c_str(), target.c_str(), DCPY_EXISTING), NO_ERROR);
    EXPECT_EQ(ts::readFile(target), std::string(100000, 's'));
    EXPECT_EQ(ts::modeOf(target), 0640u);
    EXPECT_EQ(ts::listDir(dir_.path()), (Lines{"COPY", "SOURCE"}));
}

// A FAT volume has no permission bits: fusefat answers a mode change with
// ENOSYS. That is no failure of a write: the state file and its copies are
// written there, run after run.
TEST(StateWrite, StateFileAndCopiesOnAFatVolume) {
    const std::string unavailable = ts::FatVolume::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ts::Drive d;
    ts::FatVolume fat;
    ASSERT_TRUE(fat.ok()) << fat.why();
    ASSERT_TRUE(fat.makeDirs("OS2/BOOT")) << fat.why();
    ASSERT_TRUE(fat.put("OS2/BOOT/WPSARCH.DAT", ts::archiveImage(0, 3))) << fat.why();
    if (!fat.mount()) GTEST_SKIP() << fat.why();
    const std::string root = fat.mountPoint();
    ts::removeTree(d.path("C:"));
    ASSERT_EQ(symlink(root.c_str(), d.path("C:").c_str()), 0);
    Lines settings = ts::driveSettings();
    settings.back() = "LogFile=C:\\TOLVANE.LOG";
    settings.push_back("LogFileCopy=2");
    d.settings(settings);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        ts::RunResult r = d.run({"/NARC:" + std::to_string(run), "/ON"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ts::stateFileProblem(ts::readFile(root + "/TOLVANE.LOG")), "");
    }
    EXPECT_EQ(ts::stateValue(ts::readFile(root + "/TOLVANE.LOG"), "arg01"), "/NARC:3");
    EXPECT_EQ(ts::stateValue(ts::readFile(root + "/TOLVANE.LO1"), "arg01"), "/NARC:2");
    EXPECT_EQ(ts::stateValue(ts::readFile(root + "/TOLVANE.LO2"), "arg01"), "/NARC:1");
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(1, 3));
    ASSERT_EQ(unlink(d.path("C:").c_str()), 0);
}

}  // namespace
