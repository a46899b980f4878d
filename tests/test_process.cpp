// The process as a hostile caller may start it: standard files closed, a
// standard output that nobody reads or that is full, a file-size limit. No
// file the program opens may stand in for a standard file, and no failed
// write may end the run halfway.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "FaultSupport.h"
#include "Platform.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

std::vector<std::string> strayTemporaries(const ts::Drive& d) {
    std::vector<std::string> stray;
    for (const std::string& name : ts::listDir(d.dir.path()))
        if (name.find(".~") != std::string::npos) stray.push_back(name);
    return stray;
}

// A stop signal that comes while signals are held takes effect at the
// release, as it would have then: one that nohup made the run ignore is
// still ignored, the others end the run there and no sooner.
TEST(Process, HeldStopSignalsTakeEffectAtTheRelease) {
    struct Case {
        int sig;
        bool ignored;  // before the hold
    };
    for (const Case c : {Case{SIGHUP, true}, Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGQUIT, true}}) {
        SCOPED_TRACE(c.sig);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(c.sig, c.ignored ? SIG_IGN : SIG_DFL);
            rtHoldStopSignals();
            raise(c.sig);
            struct sigaction now = {};
            if (sigaction(c.sig, nullptr, &now) != 0 || c.ignored != (now.sa_handler == SIG_IGN)) _exit(3);
            rtReleaseStopSignals();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.ignored) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
        else EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << std::hex << status;
    }
}

struct ClosedCase {
    const char* name;
    std::vector<std::string> settings;  // besides the drive's
    std::vector<std::string> args;
    const char* redirections;
    int status;
    unsigned char switchByte, countByte;  // the archive control file afterwards
};

// Whatever the program opens takes the lowest free descriptor: with one of
// the standard files closed, the archive control file or the state file
// would become it, and receive the banner, the result lines or a message.
TEST(Process, ClosedStandardFilesReceiveNothingOfTheFiles) {
    const ClosedCase cases[] = {
        {"output closed, query", {}, {"/NARC:?"}, ">&-", 0, 0, 3},
        {"output closed, switch", {}, {"/ON"}, ">&-", 0, 1, 3},
        // The message comes while the archive control file is open.
        {"error closed, switch past the end", {"FileOffset=100000"}, {"/ON"}, "2>&-", 1, 0, 3},
        {"input closed", {}, {"/ON", "/NARC:5"}, "<&-", 0, 1, 5},
        {"all three closed", {}, {"/NARC:?", "/OFF", "/NARC:7"}, "<&- >&- 2>&-", 0, 0, 7},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d(c.settings);
        ts::RunResult r = ts::runThroughShell(d, c.args, "", c.redirections);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(d.archiveBytes(), ts::archiveImage(c.switchByte, c.countByte));
        // A switch that was not written keeps the state as it was: here,
        // none, so that the next run decides again.
        // A query alone records nothing either.
        const bool queryOnly = c.args == std::vector<std::string>{"/NARC:?"};
        if (c.status == 0 && !queryOnly) EXPECT_EQ(ts::stateFileProblem(d.state()), "") << d.state();
        else EXPECT_EQ(d.state(), "");
    }
}

struct OutputCase {
    const char* name;
    const char* reason;
};

// A standard output that fails (its reader has gone, its disk is full) does
// not stop the run: every switch and the state are done, and the failure is
// reported once, at the end.
TEST(Process, FailingStandardOutputIsReportedOnceAtTheEnd) {
    const OutputCase cases[] = {
        {"pipe without a reader", "Broken pipe"},
        {"full device", "No space left on device"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d({"CheckDir=\\DESKTOP"});
        ts::writeFile(d.desk() + "/note.txt", std::string(300, 'n'));
        int out = -1;
        if (std::string(c.name) == "full device") {
            out = open("/dev/full", O_WRONLY);
            if (out < 0) GTEST_SKIP() << "no /dev/full";
        } else {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            close(p[0]);
            out = p[1];
        }
        ts::RunResult r = ts::runThroughShell(d, {"/AUTOTIME", "/AUTOSICO"}, "", ">&" + std::to_string(out));
        close(out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Tolvane: standard output: ") + c.reason + "\n");
        // Both triggers fired: no dates, no measures yet.
        EXPECT_EQ(d.archiveBytes(), ts::archiveImage(1, 3));
        EXPECT_EQ(ts::modeOf(d.archive()) & 0222, 0u) << "the archive control file was left writable";
        ts::StateFile st;
        ASSERT_EQ(ts::stateFileProblem(d.state(), &st), "");
        EXPECT_EQ(st.values["MustSwitchOff"], "True");
        EXPECT_EQ(st.values["DInitiated"], ts::todayUtc());
        EXPECT_EQ(st.values["FilesSize"], "300");
        EXPECT_EQ(strayTemporaries(d), std::vector<std::string>{});
    }
}

// The limit is met at the first byte written: the switch byte. That write
// fails like any other; the file is read-only again, and the previous state
// is kept as it was, untouched, since the switch it would record was not
// made.
TEST(Process, FileSizeLimitFailsTheWritesAndTheRunEndsProperly) {
    ts::Drive d;
    const std::vector<std::string> lines = {"DInitiated=01.02.1997", "MustSwitchOff=False"};
    d.previousState(lines);
    const std::string before = ts::stateText(lines);
    // A sanitizer's runtime may write a file of its own under TMPDIR before
    // the program starts; where it cannot make one, it does without.
    ts::RunOptions options;
    options.env = {"TMPDIR=" + d.path("nowhere")};
    ts::RunResult r = ts::runThroughShell(d, {"/ON"}, "ulimit -f 0", "", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ts::kBanner);
    EXPECT_EQ(ts::stderrProblem(r.err), "");
    EXPECT_NE(r.err.find("cannot write archive control file C:\\OS2\\BOOT\\WPSARCH.DAT (host path "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/C:/OS2/BOOT/WPSARCH.DAT): File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("state file Tolvane.LOG (host path " + ts::realPath(d.statePath()) +
                         ") was left as it was, since a switch of this run was not written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3));
    EXPECT_EQ(ts::modeOf(d.archive()), 0444u);
    EXPECT_EQ(d.state(), before);
    EXPECT_EQ(strayTemporaries(d), std::vector<std::string>{});
}

}  // namespace
