// The numbered copies of the state file as they rotate: without their bytes
// copied where the file system has links, in place where the directory
// takes no new file, not at all where the state file cannot be replaced,
// and the dry run saying each of these beforehand. A run killed at any step
// of the rotation leaves every file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FaultSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

const char* const kRoom =
    "cannot tell whether the disk and the directory have room for the new state: only writing shows that";

ino_t inodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> strayTemporaries(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& name : ts::listDir(dir))
        if (name.find(".~") != std::string::npos) stray.push_back(name);
    return stray;
}

// Copy 1 is the old state file itself, the higher copies the files that
// were one place lower: the same inodes, each under one name only.
TEST(Rotation, CopiesMoveWithoutTheirBytesCopied) {
    ts::Drive d({"LogFileCopy=3"});
    for (const char* run : {"first", "second", "third", "fourth"}) ASSERT_EQ(d.run({run}).status, 0);
    const ino_t state = inodeOf(d.statePath()), one = inodeOf(d.path("Tolvane.LO1")),
                two = inodeOf(d.path("Tolvane.LO2"));
    const std::string before = d.state();
    ts::RunResult r = d.run({"fifth"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inodeOf(d.path("Tolvane.LO1")), state);
    EXPECT_EQ(inodeOf(d.path("Tolvane.LO2")), one);
    EXPECT_EQ(inodeOf(d.path("Tolvane.LO3")), two);
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO1")), before);
    for (const char* name : {"Tolvane.LOG", "Tolvane.LO1", "Tolvane.LO2", "Tolvane.LO3"}) {
        struct stat st;
        ASSERT_EQ(lstat(d.path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    EXPECT_EQ(d.stored("arg01"), "fifth");
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
}

// The directory takes no new file (its mode forbids it to the user who
// runs), while the state file and two copies may be written: all three are
// rewritten in place with what they are to hold, the third copy cannot be
// made and one line says so, and the dry run says exactly that beforehand.
TEST(Rotation, CopiesRotateInPlaceWhereTheDirectoryTakesNoNewFile) {
    ts::Unprivileged user;
    ts::Drive rehearsed({"LogFileCopy=3"}), real({"LogFileCopy=3"});
    if (!user.canReach(real.dir.path())) GTEST_SKIP() << "user nobody cannot reach " << real.dir.path();
    const std::string state = ts::stateText({"arg01=zero", "MustSwitchOff=True"});
    const std::string one = ts::stateText({"arg01=minus one"}), two = ts::stateText({"arg01=minus two"});
    for (const ts::Drive* d : {&rehearsed, &real}) {
        ts::writeFile(d->statePath(), state);
        ts::writeFile(d->path("Tolvane.LO1"), one);
        ts::writeFile(d->path("Tolvane.LO2"), two);
        user.ownTree(d->dir.path());
        ASSERT_EQ(chmod(d->dir.path().c_str(), 0555), 0);
    }
    auto notMade = [](const ts::Drive& d) {
        return "Tolvane: copy Tolvane.LO3 of state file Tolvane.LOG (host path " + ts::realPath(d.statePath()) +
               ") was not made: its directory takes no new file (Permission denied)\n";
    };

    const ts::Snapshot before = ts::snapshot(rehearsed.dir.path());
    ts::RunResult dry = rehearsed.run({"/ON", "/DRYRUN"}, user.options());
    if (ts::notRun(dry)) GTEST_SKIP() << "cannot run the program as an unprivileged user (status " << dry.status << ")";
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, notMade(rehearsed));
    const std::string host = ts::realPath(rehearsed.dir.path());
    EXPECT_EQ(ts::resultLines(dry),
              (std::vector<std::string>{"would switch archiving on", "would copy Tolvane.LO1 to Tolvane.LO2 in place",
                                        "would copy Tolvane.LOG to Tolvane.LO1 in place",
                                        "would rewrite state file Tolvane.LOG (host path " + host +
                                            "/Tolvane.LOG) in place",
                                        kRoom}));
    EXPECT_TRUE(ts::snapshot(rehearsed.dir.path()) == before);

    ts::RunResult r = real.run({"/ON"}, user.options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, notMade(real));
    EXPECT_EQ(ts::listDir(real.dir.path()),
              (std::vector<std::string>{"C:", "Tolvane.INA", "Tolvane.LO1", "Tolvane.LO2", "Tolvane.LOG"}));
    EXPECT_EQ(ts::readFile(real.path("Tolvane.LO1")), state);
    EXPECT_EQ(ts::readFile(real.path("Tolvane.LO2")), one);
    EXPECT_EQ(real.stored("arg01"), "/ON");
    for (const ts::Drive* d : {&rehearsed, &real}) chmod(d->dir.path().c_str(), 0755);
}

// Several copies that cannot be made in place are named in the one line,
// each with its reason; those that can are still rewritten.
TEST(Rotation, CopiesNotMadeInPlaceAreNamedInOneLine) {
    ts::Drive d({"LogFileCopy=4"});
    const std::string state = ts::stateText({"arg01=zero"});
    ts::writeFile(d.statePath(), state);
    ts::writeFile(d.path("Tolvane.LO1"), "one");
    ts::writeFile(d.path("Tolvane.LO2"), "two");
    ASSERT_EQ(chmod(d.path("Tolvane.LO2").c_str(), 0444), 0);
    ts::writeFile(d.path("Tolvane.LO3"), "three");
    ts::Unwritable locked(d.dir.path());
    if (!locked.ok()) GTEST_SKIP() << locked.why();
    ts::RunResult r = d.run({"/NARC:3"});  // recorded; the count's query alone would not be
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("Tolvane: copies of state file Tolvane.LOG (host path " + ts::realPath(d.statePath()) +
                              ") were not made: Tolvane.LO4: its directory takes no new file (",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("; Tolvane.LO2: it is read-only\n"), std::string::npos) << r.err;
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO3")), "two");
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO2")), "two");
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO1")), state);
    EXPECT_EQ(d.stored("arg01"), "/NARC:3");
}

// An immutable state file cannot be replaced: the dry run says the write
// would fail, and the real run fails before any copy moves, so the oldest
// copy is not lost for nothing.
TEST(Rotation, ImmutableStateFileIsPredictedAndRotatesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file immutable";
    ts::Drive d({"LogFileCopy=2"});
    for (const char* run : {"first", "second", "third"}) ASSERT_EQ(d.run({run}).status, 0);
    const std::string state = d.state(), one = ts::readFile(d.path("Tolvane.LO1")),
                      two = ts::readFile(d.path("Tolvane.LO2"));
    ts::Unwritable fixed(d.statePath());
    if (!fixed.ok()) GTEST_SKIP() << fixed.why();
    const std::string says = "Tolvane: cannot write state file Tolvane.LOG (host path " + ts::realPath(d.statePath()) +
                             "): Operation not permitted; the previous state was kept\n";
    for (const char* dry : {"/DRYRUN", ""}) {
        SCOPED_TRACE(dry);
        std::vector<std::string> args = {"/ON"};
        if (*dry) args.push_back(dry);
        ts::RunResult r = d.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, says);
        EXPECT_EQ(d.state(), state);
        EXPECT_EQ(ts::readFile(d.path("Tolvane.LO1")), one);
        EXPECT_EQ(ts::readFile(d.path("Tolvane.LO2")), two);
        EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
    }
}

// A run killed at each step of the rotation in turn (strace delivers the
// kill as the step's call is entered): the state file is the old or the
// new, every copy is a whole state file, and no state of before is lost
// but the oldest copy's, which the rotation drops. The next run removes
// what the killed one left and rotates as ever.
TEST(Rotation, RunKilledAtEachStepOfTheRotationLeavesEveryFileWhole) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const int copies = 3;
    for (const char* call : {"linkat", "rename,renameat,renameat2"}) {
        for (int step = 1; step <= copies + 1; ++step) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(step));
            ts::Drive d({"LogFileCopy=3"});
            for (const char* run : {"first", "second", "third", "fourth"}) ASSERT_EQ(d.run({run}).status, 0);
            std::vector<std::string> files = {d.statePath(), d.path("Tolvane.LO1"), d.path("Tolvane.LO2"),
                                              d.path("Tolvane.LO3")};
            std::vector<std::string> before;
            for (const std::string& f : files) before.push_back(ts::readFile(f));

            ts::RunOptions o = d.here(ts::RunOptions());
            o.argv0 = "strace";
            o.asanOptions = "detect_leaks=0";
            const std::string inject = std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(step);
            ts::RunResult r = ts::runProgram("/usr/bin/strace",
                                             {"-f", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e", inject,
                                              ts::tolvaneExe(), "killed"},
                                             o);
            // There are three links; the fourth rename is the state file's.
            if (std::string(call) == "linkat" && step > copies) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            EXPECT_NE(r.status, 0);
            std::vector<std::string> after;
            for (const std::string& f : files) {
                after.push_back(ts::readFile(f));
                ts::StateFile st;
                EXPECT_EQ(ts::stateFileProblem(after.back(), &st), "") << f;
            }
            const std::string arg = ts::stateValue(after[0], "arg01");
            EXPECT_TRUE(after[0] == before[0] || arg == "killed") << arg;
            for (std::size_t i = 0; i + 1 < before.size(); ++i)
                EXPECT_NE(std::find(after.begin(), after.end(), before[i]), after.end()) << "lost: " << files[i];

            ts::RunResult next = d.run({"next"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
            EXPECT_EQ(d.stored("arg01"), "next");
        }
    }
}

// A copy that is immutable stays as it is and is said, by the dry run as
// by the real run, which still moves the others.
TEST(Rotation, ImmutableCopyIsPredictedAndKept) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file immutable";
    ts::Drive d({"LogFileCopy=3"});
    for (const char* run : {"first", "second", "third", "fourth"}) ASSERT_EQ(d.run({run}).status, 0);
    const std::string state = d.state(), two = ts::readFile(d.path("Tolvane.LO2"));
    ts::Unwritable fixed(d.path("Tolvane.LO2"));
    if (!fixed.ok()) GTEST_SKIP() << fixed.why();
    const std::string says = "Tolvane: copy Tolvane.LO2 of state file Tolvane.LOG (host path " +
                             ts::realPath(d.statePath()) + ") was not made: Operation not permitted\n";
    // A count is recorded; the count's query alone would not be.
    ts::RunResult dry = d.run({"/NARC:3", "/DRYRUN"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, says);
    const std::vector<std::string> lines = ts::resultLines(dry);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "would copy Tolvane.LO2 to Tolvane.LO3"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "would copy Tolvane.LO1 to Tolvane.LO2"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "would copy Tolvane.LOG to Tolvane.LO1"), 1);

    ts::RunResult r = d.run({"/NARC:3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, says);
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO3")), two);
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO2")), two);
    EXPECT_EQ(ts::readFile(d.path("Tolvane.LO1")), state);
    EXPECT_EQ(d.stored("arg01"), "/NARC:3");
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
}

}  // namespace
