// The archive control file path against what else it may name, and against
// a process that ignores the lock. Only a regular file is ever made
// writable or read-only, and no write of the program makes the file longer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

const std::vector<std::vector<std::string>> kEveryAccess = {{"/ON"}, {"/OFF"}, {"/NARC:5"}, {"/NARC:?"}};

struct PlaceCase {
    const char* name;
    std::vector<std::string> settings;  // nothing given: the drive's
    std::string make;                   // what stands at the archive path
    std::string watched;                // the host file whose mode must stay
};

// A settings file without FileKey names the boot directory; one with only
// OSBootDrive names the drive's root; a link on the drive may lead to a
// device. None of them is the archive control file, and none has its mode
// changed, also not as root. Tests stand in for a device with a FIFO.
TEST(ArchiveSafety, PathThatNamesNoRegularFileIsLeftAlone) {
    const PlaceCase cases[] = {
        {"no FileKey", {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\", "LogFile=Tolvane.LOG"}, "", "C:/OS2/BOOT"},
        {"only the drive", {"OSBootDrive=C:", "LogFile=Tolvane.LOG"}, "", "C:"},
        {"a directory", {}, "dir", "C:/OS2/BOOT/WPSARCH.DAT"},
        {"a FIFO", {}, "fifo", "C:/OS2/BOOT/WPSARCH.DAT"},
        {"a link to a FIFO", {}, "link to fifo", "C:/device"},
        {"a link to a directory", {}, "link to dir", "C:/elsewhere"},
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
            // Links that stay on the drive: the one leaving it is refused for that.
            if (c.make == "link to fifo") {
                ASSERT_EQ(mkfifo(d.path("C:/device").c_str(), 0666), 0);
                ASSERT_EQ(symlink("../../device", d.archive().c_str()), 0);
            }
            if (c.make == "link to dir") {
                ts::makeDirs(d.path("C:/elsewhere"));
                ASSERT_EQ(symlink(d.path("C:/elsewhere").c_str(), d.archive().c_str()), 0);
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

struct LinkCase {
    const char* name;
    const char* link;    // made a symbolic link, below the program directory
    std::string target;  // its text; "@" stands for the program directory
    const char* real;    // where the archive control file then lies
    const char* named;   // the link a refusal names; null: it stays on the drive
};

// A link on the volume is followed while it stays on the drive, as opening
// it does; one that leads off it is someone else's: a run as root must not
// switch a host file through it, nor change its mode, in any access.
TEST(ArchiveSafety, LinksAreFollowedOnlyWhileTheyStayOnTheDrive) {
    const LinkCase cases[] = {
        {"the file, to a file beside it", "C:/OS2/BOOT/WPSARCH.DAT", "REAL.DAT", "C:/OS2/BOOT/REAL.DAT", nullptr},
        {"the file, absolute, on the drive", "C:/OS2/BOOT/WPSARCH.DAT", "@/C:/REAL.DAT", "C:/REAL.DAT", nullptr},
        {"BOOT, to a directory on the drive", "C:/OS2/BOOT", "REALBOOT", "C:/OS2/REALBOOT/WPSARCH.DAT", nullptr},
        {"the file, to a host file", "C:/OS2/BOOT/WPSARCH.DAT", "@/host.dat", "host.dat", "C:\\OS2\\BOOT\\WPSARCH.DAT"},
        {"the file, above the drive's root", "C:/OS2/BOOT/WPSARCH.DAT", "../../../host.dat", "host.dat",
         "C:\\OS2\\BOOT\\WPSARCH.DAT"},
        {"OS2, to a host directory", "C:/OS2", "@/host", "host/BOOT/WPSARCH.DAT", "C:\\OS2"},
        {"BOOT, to a host directory", "C:/OS2/BOOT", "@/host", "host/WPSARCH.DAT", "C:\\OS2\\BOOT"},
        {"BOOT, through a link on the drive", "C:/OS2/BOOT", "hop", "host/WPSARCH.DAT", "C:\\OS2\\hop"},
    };
    for (const LinkCase& c : cases) {
        for (const auto& args : {std::vector<std::string>{"/ON"}, {"/OFF"}, {"/NARC:7"}, {"/NARC:?"}, {"/STATUS"}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
            ts::Drive d;
            const std::string real = d.path(c.real);
            ts::makeDirs(real.substr(0, real.rfind('/')));
            // What stood at the link's place moves to where it leads.
            const std::string image = ts::archiveImage(1, 3);
            ts::writeFile(real, image);
            ASSERT_EQ(chmod(real.c_str(), 0640), 0);
            ts::removeTree(d.path(c.link));
            std::string target = c.target;
            if (target[0] == '@') target = d.dir.path() + target.substr(1);
            ASSERT_EQ(symlink(target.c_str(), d.path(c.link).c_str()), 0);
            if (std::string(c.name).find("through a link") != std::string::npos) {
                ASSERT_EQ(symlink((d.dir.path() + "/host").c_str(), d.path("C:/OS2/hop").c_str()), 0);
            }

            ts::RunResult r = d.run(args);
            if (c.named) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(ts::readFile(real), image);
                EXPECT_EQ(ts::modeOf(real), 0640u);
                // One failure, and the state kept because of it.
                const std::string failure = ts::withoutStateKept(r.err);
                EXPECT_EQ(failure.find('\n'), failure.size() - 1) << r.err;
                EXPECT_NE(r.err.find(std::string("the symbolic link ") + c.named + " leads off drive C:"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                // The queries read only, the count's too: the mode stays.
                const bool writes = args[0] != "/STATUS" && args[0] != "/NARC:?";
                EXPECT_EQ(ts::modeOf(real), writes ? 0440u : 0640u);
                const std::string now = ts::readFile(real);
                EXPECT_EQ(static_cast<unsigned char>(now[ts::kSwitchAt]), args[0] == "/OFF" ? 0 : 1);
                EXPECT_EQ(static_cast<unsigned char>(now[ts::kCountAt]), args[0] == "/NARC:7" ? 7 : 3);
            }
        }
    }
}

// The run, traced; atWrite is called the moment the run is about to write
// its byte to the archive control file (a one-byte write to a descriptor
// other than the standard ones), after the run found the byte inside the
// file and made the file writable.
ts::TracedRun runTracedToTheWrite(const ts::Drive& d, const std::vector<std::string>& args,
                                  const std::function<void(pid_t)>& atWrite) {
    bool seen = false;
    ts::TracedRun t = ts::runTraced(d, args, [&](const ts::SystemCall& call) {
        if (!seen && call.number == SYS_write && call.args[0] > 2 && call.args[2] == 1) {
            atWrite(call.thread);
            seen = true;
        }
    });
    if (t.why.empty() && !seen) {
        t.why = "no write of one byte was seen";
        t.status = -1;
    }
    return t;
}

// A process that ignores the lock, standing in for one that rewrites the
// file: it cuts the file to `cut` bytes just before the run writes its byte.
ts::TracedRun runCuttingBeforeTheWrite(const ts::Drive& d, const std::vector<std::string>& args, off_t cut) {
    return runTracedToTheWrite(d, args, [&](pid_t) {
        if (truncate(d.archive().c_str(), cut) != 0) ADD_FAILURE() << "truncate: " << std::strerror(errno);
    });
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
        ts::TracedRun t = runCuttingBeforeTheWrite(d, c.args, c.cut);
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

// A run stopped while the archive control file is writable: the signal,
// sent the moment the byte is about to be written, takes effect once the
// file is read-only again, and the byte is written.
TEST(ArchiveSafety, StoppingSignalWhileWritableLeavesTheFileReadOnly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (const auto& args : {std::vector<std::string>{"/ON"}, {"/NARC:5"}}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", " + args[0]);
            ts::Drive d;
            ts::TracedRun t = runTracedToTheWrite(d, args, [sig](pid_t thread) { kill(thread, sig); });
            if (t.status < 0) GTEST_SKIP() << t.why << "\n" << t.err;
            EXPECT_EQ(t.status, 128 + sig) << t.err;
            EXPECT_EQ(ts::modeOf(d.archive()), 0444u);
            EXPECT_EQ(d.switchByte(), args[0] == "/ON" ? 1 : 0);
            EXPECT_EQ(d.countByte(), args[0] == "/ON" ? 3 : 5);
        }
    }
}

// A link swapped in for a directory on the path between the translation and
// the open, the moment the archive control file is opened: the open does
// not follow it, and the host file it leads to keeps its bytes.
TEST(ArchiveSafety, LinkSwappedInForADirectoryAtTheOpenIsNotFollowed) {
#ifndef SYS_openat2
    GTEST_SKIP() << "no openat2 on this host";
#else
    ts::Drive d;
    const std::string host = d.path("host");
    ts::makeDirs(host);
    const std::string image = ts::archiveImage(0, 3);
    ts::writeFile(host + "/WPSARCH.DAT", image);
    bool swapped = false;
    ts::TracedRun t = ts::runTraced(d, {"/ON"}, [&](const ts::SystemCall& call) {
        if (swapped || call.number != SYS_openat2) return;
        // The open beneath the drive, of the file's directory or of the file.
        const std::string path = ts::tracedText(call.thread, call.args[1]);
        if (path != "OS2/BOOT" && (path.size() < 11 || path.compare(path.size() - 11, 11, "WPSARCH.DAT") != 0)) return;
        swapped = rename(d.path("C:/OS2/BOOT").c_str(), d.path("C:/OS2/BOOT.was").c_str()) == 0 &&
                  symlink(host.c_str(), d.path("C:/OS2/BOOT").c_str()) == 0;
    });
    if (t.status < 0) GTEST_SKIP() << t.why;
    if (!swapped) GTEST_SKIP() << "the run opened the file without openat2 (an older kernel)";
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_EQ(ts::readFile(host + "/WPSARCH.DAT"), image);
    EXPECT_EQ(ts::modeOf(host + "/WPSARCH.DAT"), 0644u);
#endif
}

}  // namespace
