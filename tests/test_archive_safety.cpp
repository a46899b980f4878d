// The archive control file path against what else it may name, and against
// a process that ignores the lock. Only a regular file is ever made
// writable or read-only, and no write of the program makes the file longer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"

namespace {

const std::vector<std::vector<std::string>> kEveryAccess = {{"/ON"}, {"/OFF"}, {"/NARC:5"}, {"/NARC:?"}};

struct PlaceCase {
    const char* name;
    std::vector<std::string> settings;  // nothing given: the drive's
    std::string make;                   // what stands at the archive path
    std::string watched;                // the host file whose mode must stay
};

// A settings file without FileKey names the boot directory; one with only
// OSBootDrive names the drive's root; a link may lead to a device. None of
// them is the archive control file, and none has its mode changed, also
// not as root. Tests stand in for a device with a FIFO.
TEST(ArchiveSafety, PathThatNamesNoRegularFileIsLeftAlone) {
    const PlaceCase cases[] = {
        {"no FileKey", {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\", "LogFile=Tolvane.LOG"}, "", "C:/OS2/BOOT"},
        {"only the drive", {"OSBootDrive=C:", "LogFile=Tolvane.LOG"}, "", "C:"},
        {"a directory", {}, "dir", "C:/OS2/BOOT/WPSARCH.DAT"},
        {"a FIFO", {}, "fifo", "C:/OS2/BOOT/WPSARCH.DAT"},
        {"a link to a FIFO", {}, "link to fifo", "device"},
        {"a link to a directory", {}, "link to dir", "elsewhere"},
    };
    for (const PlaceCase& c : cases) {
        for (const auto& args : kEveryAccess) {
            SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
            ts::Drive d;
            if (!c.settings.empty()) d.settings(c.settings);
            if (!c.make.empty()) {
                ASSERT_EQ(unlink(d.archive().c_str()), 0);
            }
            if (c.make == "dir") {
                ASSERT_EQ(mkdir(d.archive().c_str(), 0755), 0);
            }
            if (c.make == "fifo") {
                ASSERT_EQ(mkfifo(d.archive().c_str(), 0644), 0);
            }
            if (c.make == "link to fifo") {
                ASSERT_EQ(mkfifo(d.path("device").c_str(), 0666), 0);
                ASSERT_EQ(symlink(d.path("device").c_str(), d.archive().c_str()), 0);
            }
            if (c.make == "link to dir") {
                ts::makeDirs(d.path("elsewhere"));
                ASSERT_EQ(symlink(d.path("elsewhere").c_str(), d.archive().c_str()), 0);
            }
            const std::string watched = d.path(c.watched);
            const mode_t before = ts::modeOf(watched);

            ts::RunResult r = d.run(args);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, ts::kBanner);
            // The failure, then (for a write) the line that the state was kept.
            const std::string err = ts::withoutStateKept(r.err);
            EXPECT_EQ(err.find('\n'), err.size() - 1) << r.err;
            if (c.make.empty()) {
                EXPECT_NE(r.err.find("FileKey is not set"), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
            }
            EXPECT_EQ(ts::modeOf(watched), before) << watched;
        }
    }
}

// A link to a regular file is followed, as opening it does.
TEST(ArchiveSafety, LinkToARegularFileIsSwitched) {
    ts::Drive d;
    ASSERT_EQ(rename(d.archive().c_str(), d.path("real.dat").c_str()), 0);
    ASSERT_EQ(symlink(d.path("real.dat").c_str(), d.archive().c_str()), 0);
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::readFile(d.path("real.dat")), ts::archiveImage(1, 3));
    EXPECT_EQ(ts::modeOf(d.path("real.dat")), 0444u);
}

// A process that ignores the lock, standing in for one that rewrites the
// file: the test, which traces the run and cuts the file to `cut` bytes the
// moment the run is about to write its byte, after the run found the byte
// inside the file. Returns the run's exit status and standard error, or
// status -1 where the host lets nobody trace the run.
struct Traced {
    int status = -1;
    std::string err;
    std::string why;  // why it could not be traced
};

Traced runCuttingBeforeTheWrite(const ts::Drive& d, const std::vector<std::string>& args, off_t cut) {
    Traced t;
    ts::RunOptions options = d.here(ts::RunOptions());
    options.traced = true;
    options.asanOptions = "detect_leaks=0";  // the leak check at exit would trace the process itself
    ts::Child child = ts::startProgram(ts::tolvaneExe(), args, options);
    const pid_t pid = child.pid;
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (!WIFSTOPPED(raw)) {
        t.why = "the run could not be traced";
        ts::killChild(child);
        return t;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool cutDone = false;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
        deliver = 0;
        if (waitpid(pid, &raw, 0) != pid || WIFEXITED(raw) || WIFSIGNALED(raw)) break;
        const int sig = WSTOPSIG(raw);
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                t.why = "the host does not tell the traced system calls";
                kill(pid, SIGKILL);
                break;
            }
            // The one-byte write to a file, not to a standard file.
            if (!cutDone && info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_write &&
                info.entry.args[0] > 2 && info.entry.args[2] == 1) {
                if (truncate(d.archive().c_str(), cut) != 0) ADD_FAILURE() << "truncate: " << std::strerror(errno);
                cutDone = true;
            }
        } else if (sig != SIGTRAP) {
            deliver = sig;  // the program's own signals go on to it
        }
    }
    while (waitpid(pid, &raw, 0) == pid && !WIFEXITED(raw) && !WIFSIGNALED(raw)) {
    }
    char buf[4096];
    for (ssize_t n; (n = read(child.err, buf, sizeof buf)) > 0;) t.err.append(buf, static_cast<std::size_t>(n));
    for (int fd : {child.out, child.err}) close(fd);
    if (!t.why.empty()) return t;
    if (!cutDone) t.why = "no write of one byte was seen";
    t.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return t;
}

struct CutCase {
    const char* name;
    std::vector<std::string> args;
    off_t cut;
    std::size_t size;  // the file's length afterwards
    int status;
};

TEST(ArchiveSafety, WriteIntoAFileCutShortMeanwhileDoesNotExtendIt) {
    const CutCase cases[] = {
        // Written past the new end: the byte is taken back.
        {"switch byte, cut below it", {"/ON"}, 100, ts::kSwitchAt, 1},
        {"count byte, cut below it", {"/NARC:5"}, 100, ts::kCountAt, 1},
        {"switch byte, cut to nothing", {"/ON"}, 0, ts::kSwitchAt, 1},
        // Still inside: the byte stays, in the shorter file.
        {"switch byte, cut above it", {"/ON"}, 300, 300, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        Traced t = runCuttingBeforeTheWrite(d, c.args, c.cut);
        if (t.status < 0) GTEST_SKIP() << t.why << "\n" << t.err;
        EXPECT_EQ(t.status, c.status) << t.err;
        const std::string after = d.archiveBytes();
        EXPECT_EQ(after.size(), c.size);
        const std::string image = ts::archiveImage(c.status == 0 ? 1 : 0, 3);
        const std::size_t kept = static_cast<std::size_t>(c.cut) < after.size() ? static_cast<std::size_t>(c.cut) : after.size();
        EXPECT_EQ(after.substr(0, kept), image.substr(0, kept)) << "bytes the cut left changed";
        EXPECT_EQ(ts::modeOf(d.archive()), 0444u);
        if (c.status == 1) {
            const std::string err = ts::withoutStateKept(t.err);  // the state kept: its own line
            EXPECT_EQ(err.find('\n'), err.size() - 1) << t.err;
            EXPECT_NE(t.err.find("cut short by another process"), std::string::npos) << t.err;
        } else {
            EXPECT_EQ(static_cast<unsigned char>(after[ts::kSwitchAt]), 1);
        }
    }
}

}  // namespace
