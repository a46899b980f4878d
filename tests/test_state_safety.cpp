// The state file against what it may meet: a file that cannot be read, a
// LogFile that names another file of the program, files left by killed
// runs, a umask, another owner, a directory that takes no new file. Nothing
// that was there before may be lost.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FaultSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

std::vector<std::string> strayTemporaries(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& name : ts::listDir(dir))
        if (name.find(".~") != std::string::npos) stray.push_back(name);
    return stray;
}

// One line on standard error, the banner alone on standard output, exit 1.
void expectStopped(const ts::RunResult& r, const std::string& says) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ts::kBanner);
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

const std::vector<std::string> kSwitchingArgs = {"/ON", "/NARC:7", "/AUTOTIME"};

// Taken for a first run, an unreadable state file would be replaced, and
// the dates and measures it holds lost.
TEST(StateSafety, UnreadableStateFileStopsTheRunBeforeItsFirstArgument) {
    ts::Drive d({"DailySaveIntervall=1"});
    ts::Unprivileged user;
    if (!user.canReach(d.dir.path())) GTEST_SKIP() << "user nobody cannot reach " << d.dir.path();
    const std::string before = ts::crlf({"DInitiated=01.02.1997", "FileCount=1234", "MustSwitchOff=True"});
    ts::writeFile(d.statePath(), before);
    user.ownTree(d.dir.path());
    ASSERT_EQ(chmod(d.statePath().c_str(), 0200), 0);
    const std::vector<std::string> files = ts::listDir(d.dir.path());

    ts::RunResult r = d.run(kSwitchingArgs, user.options());
    if (ts::notRun(r)) GTEST_SKIP() << "cannot run the program as an unprivileged user (status " << r.status << ")";
    expectStopped(r, "cannot read state file Tolvane.LOG (host path " + ts::realPath(d.statePath()) + "): Permission denied");
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3));
    EXPECT_EQ(ts::modeOf(d.archive()), 0644u);
    EXPECT_EQ(ts::modeOf(d.statePath()), 0200u);
    EXPECT_EQ(ts::readFile(d.statePath()), before);
    EXPECT_EQ(ts::listDir(d.dir.path()), files);
}

// A state file that is a FIFO, a device or a directory is never opened
// for writing, and the run says what it is.
TEST(StateSafety, StateFileThatIsNoRegularFileStopsTheRun) {
    const struct {
        const char* name;
        void (*make)(const std::string& path);
        const char* says;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
        {"a link to a device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
         "it is not a regular file"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        c.make(d.statePath());
        ts::RunResult r = d.run({"/ON"});
        expectStopped(r, "cannot read state file Tolvane.LOG (host path " + ts::realPath(d.dir.path()) +
                             "/Tolvane.LOG): " + c.says);
        EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3));
    }
}

struct NameCase {
    const char* name;
    const char* logFile;
    const char* says;
};

// A LogFile that names the settings file or the archive control file, in
// any spelling or through a link, would overwrite it.
TEST(StateSafety, LogFileNamingAnotherFileOfTheProgramStopsTheRun) {
    const NameCase cases[] = {
        {"the settings file", "Tolvane.INA", "the settings file"},
        {"the settings file in capitals", "TOLVANE.INA", "the settings file"},
        {"the settings file through a link", "settings.lnk", "the settings file"},
        {"the archive control file", "C:\\OS2\\BOOT\\WPSARCH.DAT", "the archive control file"},
        {"the archive control file in small letters", "c:\\os2\\boot\\wpsarch.dat", "the archive control file"},
        {"the missing archive control file", "C:\\OS2\\BOOT\\WPSARCH.DAT", "the archive control file"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        std::vector<std::string> settings = ts::driveSettings();
        settings.back() = std::string("LogFile=") + c.logFile;
        settings.push_back("LogFileCopy=2");
        d.settings(settings);
        ASSERT_EQ(symlink("Tolvane.INA", d.path("settings.lnk").c_str()), 0);
        const bool missing = std::string(c.name).find("missing") != std::string::npos;
        if (missing) {
            ASSERT_EQ(unlink(d.archive().c_str()), 0);
        }
        const std::string settingsBefore = ts::readFile(d.path("Tolvane.INA"));
        const std::vector<std::string> files = ts::listDir(d.path("C:/OS2/BOOT"));

        ts::RunResult r = d.run(kSwitchingArgs);
        expectStopped(r, c.says);
        EXPECT_EQ(ts::readFile(d.path("Tolvane.INA")), settingsBefore);
        EXPECT_EQ(ts::listDir(d.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA", "settings.lnk"}));
        EXPECT_EQ(ts::listDir(d.path("C:/OS2/BOOT")), files);
        if (!missing) {
            EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3));
            EXPECT_EQ(ts::modeOf(d.archive()), 0644u);
        }
    }
}

// A process id that no process has: that of a child that has been reaped.
long goneProcessId() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return static_cast<long>(pid);
}

// What killed runs left, removed by the next run; what is anybody else's
// stays: a live process's files, other names, what is no regular file. The
// state file and its copies are written beside their targets alike, so
// their temporaries share one name: "<target>.~<pid>.new", or with ".<n>"
// before ".new" (the copies' old "<copy>.~<pid>.<n>" is no longer made, and
// is now somebody else's).
TEST(StateSafety, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
    ts::Drive d({"LogFileCopy=2"});
    ASSERT_EQ(d.run({"first"}).status, 0);
    ASSERT_EQ(d.run({"second"}).status, 0);
    const std::string gone = std::to_string(goneProcessId());
    const std::string live = std::to_string(getpid());
    const std::vector<std::string> removed = {
        "Tolvane.LOG.~" + gone + ".new",    "Tolvane.LOG.~" + gone + ".3.new",
        "tolvane.log.~" + gone + ".new",    "Tolvane.LO1.~" + gone + ".new",
        "Tolvane.LO2.~" + gone + ".17.new", "Tolvane.LO1.~" + gone + ".0.new",
    };
    const std::vector<std::string> kept = {
        "Tolvane.LOG.~" + live + ".new",     "Tolvane.LO1.~" + live + ".new",
        "Tolvane.LOG.~" + gone + ".new.bak", "Tolvane.LOG.~" + gone + ".old",
        "Tolvane.LOG.~x" + gone + ".new",    "Tolvane.LOG.~.new",
        "Other.LOG.~" + gone + ".new",       "Tolvane.LO1.~" + gone + ".0",
        "Tolvane.LO3.~" + gone + ".new",     "Tolvane.LOG." + gone + ".new",
        "Tolvane.LO2.~" + gone + ".17",
    };
    for (const std::string& name : removed) ts::writeFile(d.path(name), "*****");
    for (const std::string& name : kept) ts::writeFile(d.path(name), "*****");
    // Named like a leftover, but no regular file.
    const std::string asDir = "Tolvane.LOG.~" + gone + ".1.new", asLink = "Tolvane.LO1.~" + gone + ".1.new";
    ts::makeDirs(d.path(asDir));
    ASSERT_EQ(symlink("Tolvane.INA", d.path(asLink).c_str()), 0);

    ts::RunResult r = d.run({"third"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : removed) EXPECT_FALSE(ts::exists(d.path(name))) << name;
    for (const std::string& name : kept) EXPECT_EQ(ts::readFile(d.path(name)), "*****") << name;
    EXPECT_TRUE(ts::exists(d.path(asDir)));
    EXPECT_EQ(ts::readFile(d.path(asLink)), ts::readFile(d.path("Tolvane.INA")));
    EXPECT_EQ(d.stored("arg01"), "third");
    EXPECT_EQ(ts::stateValue(ts::readFile(d.path("Tolvane.LO1")), "arg01"), "second");
}

// A real run, killed while its worker is held at a warning by a standard
// error that nobody reads and the main thread waits for it. The new state
// is only built once the workers have ended, so the killed run has begun
// none: nothing is left behind, the old state stands whole, and the next
// run writes its own.
TEST(StateSafety, ThreadedStateBegunByAKilledRunIsRemovedByTheNext) {
    ts::Drive d({"CheckDir=\\NOWHERE", "LogFileCopy=2"});
    for (const char* run : {"first", "second", "third"}) ASSERT_EQ(d.run({run}).status, 0);
    const std::string before = d.state();
    const std::string copy1 = ts::readFile(d.path("Tolvane.LO1")), copy2 = ts::readFile(d.path("Tolvane.LO2"));

    ts::RunOptions options;
    options.errorPipeFull = true;  // the worker's first warning holds it up
    ts::Child child = d.start({"/AUTOSICO", "/NARC:7"}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.countByte() != 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(d.countByte(), 7) << "the run never took its arguments";
    EXPECT_TRUE(ts::killChild(child));
    EXPECT_EQ(d.state(), before);
    // Killed before its end, it rotated nothing either.
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO1")), copy1);
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO2")), copy2);
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});

    ts::RunResult r = d.run({"after"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(d.stored("arg01"), "after");
}

// A umask may take any permission away from a new file; a state file
// without the owner's write bit would be read-only for every later run.
TEST(StateSafety, NewStateFileAndCopyAreTheOwnersWhateverTheUmask) {
    for (const char* umask : {"0200", "0777", "0066"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        ts::Drive d({"LogFileCopy=1"});
        const std::string setup = std::string("umask ") + umask;
        ts::RunResult first = ts::runThroughShell(d, {"first"}, setup, "");
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(ts::modeOf(d.statePath()), 0600u);
        ts::RunResult second = ts::runThroughShell(d, {"second"}, setup, "");
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(d.stored("arg01"), "second");
        EXPECT_EQ(ts::modeOf(d.statePath()), 0600u);
        EXPECT_EQ(ts::modeOf(d.path("Tolvane.LO1")), 0600u);
        EXPECT_EQ(ts::stateValue(ts::readFile(d.path("Tolvane.LO1")), "arg01"), "first");
    }
}

// The new state replaces the old file; it takes the old one's owner and
// group with its permissions, as a rewrite in place would keep them. Only
// root may give a file away.
TEST(StateSafety, ReplacedStateFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file of another owner";
    ts::Drive d;
    d.previousState({"MustSwitchOff=False"});
    ASSERT_EQ(chown(d.statePath().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(d.statePath().c_str(), 0660), 0);
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(d.statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(d.stored("arg01"), "/ON");
}

struct InPlaceCase {
    const char* name;
    bool stateThere;
    mode_t mode;
    int status;
    bool cutRefused = false;  // as fusefat refuses it in a full directory
};

// A directory that takes no new file (its write bits gone; for root, made
// immutable): a state file that may be written is rewritten in place, to
// its new length; a read-only or missing one cannot be. Where the file
// system refuses the cut, the rest of the old text is blanked: the run
// still succeeds, and the new state reads whole.
TEST(StateSafety, StateFileInADirectoryThatTakesNoNewFile) {
    const InPlaceCase cases[] = {
        {"writable, longer before", true, 0644, 0},
        {"writable, longer before, the cut refused", true, 0644, 0, true},
        {"read-only", true, 0444, 1},
        {"missing", false, 0, 1},
    };
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        std::vector<std::string> settings = ts::driveSettings();
        settings.back() = "LogFile=ro\\Tolvane.LOG";
        d.settings(settings);
        ts::makeDirs(d.path("ro"));
        std::vector<std::string> old = {"MustSwitchOff=True"};
        for (int i = 0; i < 100; ++i) old.push_back("Padding" + std::to_string(i) + "=" + std::string(40, 'p'));
        const std::string before = ts::stateText(old);
        if (c.stateThere) {
            ts::writeFile(d.path("ro/Tolvane.LOG"), before);
            ASSERT_EQ(chmod(d.path("ro/Tolvane.LOG").c_str(), c.mode), 0);
        }
        ts::Unwritable locked(d.path("ro"));
        if (!locked.ok()) GTEST_SKIP() << locked.why();

        ts::RunOptions o;
        if (c.cutRefused) {
            o.env = {std::string("LD_PRELOAD=") + TOLVANE_FAIL_READ_LIB, "TOLVANE_REFUSE_CUT=Tolvane.LOG"};
            o.asanOptions = "verify_asan_link_order=0";  // a sanitizer's runtime wants to be loaded first
        }
        ts::RunResult r = d.run({"/AUTOTIME"}, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(strayTemporaries(d.path("ro")), std::vector<std::string>{});
        std::string after = ts::readFile(d.path("ro/Tolvane.LOG"));
        if (c.cutRefused && r.status == 0) {
            // The old length, the new state first and blanks after it.
            EXPECT_EQ(after.size(), before.size());
            const std::size_t end = after.find_last_not_of(" \r\n") + 3;
            ASSERT_LE(end + 2, after.size());
            EXPECT_EQ(after.substr(end), std::string(after.size() - end - 2, ' ') + "\r\n");
            after.resize(end);
        }
        if (c.status == 0) {
            ts::StateFile st;
            EXPECT_EQ(ts::stateFileProblem(after, &st), "");
            EXPECT_EQ(st.values["DInitiated"], ts::todayUtc());
            EXPECT_EQ(st.values["MustSwitchOff"], "True");
            EXPECT_EQ(ts::modeOf(d.path("ro/Tolvane.LOG")), c.mode);
        } else {
            EXPECT_NE(r.err.find("state file ro\\Tolvane.LOG"), std::string::npos) << r.err;
            EXPECT_EQ(after, c.stateThere ? before : "");
        }
    }
}

}  // namespace
