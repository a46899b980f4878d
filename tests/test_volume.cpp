// What stands on a mounted OS/2 volume is not trusted: a FIFO or a device
// where a file is expected is never opened, so a writer waiting on a FIFO
// is not released and a device's driver never acts.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "ProcessSupport.h"
#include "ProfileWriter.h"

namespace {

// A process blocked in opening a FIFO for writing, until a reader opens it.
class WaitingWriter {
public:
    explicit WaitingWriter(const std::string& fifo) : fifo_(fifo) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd >= 0) (void)!write(fd, "x", 1);
            _exit(0);
        }
    }
    ~WaitingWriter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Waits until the writer sits in its open, so that a reader's open
    // would be what releases it.
    bool waitsInOpen() const {
        for (int i = 0; i < 5000; ++i) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
            long nr = -1;
            if (in >> nr && nr == SYS_openat) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool stillWaiting() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    std::string fifo_;
    pid_t pid_ = -1;
};

struct PlacedCase {
    const char* name;
    const char* path;               // below the program directory
    std::vector<std::string> args;  // the run that would read it
};

const PlacedCase kPlaces[] = {
    {"the key-files list", "C:/OS2/KEYFILES.LST", {"/AUTOSICO"}},
    {"the user profile", "C:/OS2/OS2.INI", {"/AUTOINI"}},
    {"the system profile", "C:/OS2/OS2SYS.INI", {"/AUTOINI"}},
    {"the state file", "Tolvane.LOG", {"/AUTOSICO"}},
    {"the settings file", "Tolvane.INA", {"/ON"}},
    {"the archive control file", "C:/OS2/BOOT/WPSARCH.DAT", {"/ON"}},
    {"the archive control file, read", "C:/OS2/BOOT/WPSARCH.DAT", {"/STATUS"}},
};

TEST(Volume, FifoWithAWriterWaitingIsNeverOpened) {
    for (const PlacedCase& c : kPlaces) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        d.sampleDesktop();
        const std::string fifo = d.path(c.path);
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        WaitingWriter writer(fifo);
        if (!writer.waitsInOpen()) GTEST_SKIP() << "cannot see the writer wait in its open (/proc/PID/syscall)";

        ts::RunResult r = d.run(c.args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(writer.stillWaiting()) << "the run released the writer\n" << r.err;
        if (std::string(c.path) != "C:/OS2/KEYFILES.LST") {  // a list that cannot be read is silent
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        }
    }
}

// The host paths a traced run opened.
std::vector<std::string> opened(const ts::Drive& d, const std::vector<std::string>& args, ts::TracedRun* run) {
    std::vector<std::string> paths;
    *run = ts::runTraced(d, args, [&](const ts::SystemCall& call) {
        if (call.number == SYS_openat) paths.push_back(ts::tracedText(call.thread, call.args[1]));
#ifdef SYS_openat2
        if (call.number == SYS_openat2) paths.push_back(ts::tracedText(call.thread, call.args[1]));
#endif
#ifdef SYS_open
        if (call.number == SYS_open) paths.push_back(ts::tracedText(call.thread, call.args[0]));
#endif
    });
    return paths;
}

// A device node where the user profile lies is refused for what it is, and
// never opened: its driver never acts. The run opens the system profile
// beside it, so what it opens is seen.
TEST(Volume, DeviceAsAProfileIsNeverOpened) {
    ts::Drive d;
    d.sampleDesktop();
    unlink(d.userProfile().c_str());
    if (mknod(d.userProfile().c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    ts::writeProfile(d.systemProfile(), ts::ProfileContent{{"PM_SystemFonts", {{"Default", ts::profileString("Helv")}}}});
    ts::TracedRun r;
    const std::vector<std::string> paths = opened(d, {"/AUTOINI"}, &r);
    if (r.status < 0) GTEST_SKIP() << r.why;
    EXPECT_NE(r.err.find("user profile C:\\OS2\\OS2.INI: it is not a regular file"), std::string::npos) << r.err;
    bool system = false;
    for (const std::string& p : paths) {
        EXPECT_EQ(p.find("OS2.INI"), std::string::npos) << p;
        system = system || p.find("OS2SYS.INI") != std::string::npos;
    }
    EXPECT_TRUE(system) << "the system profile's open was not seen";
}

struct OffDriveStateCase {
    const char* name;
    const char* logFile;  // the LogFile setting
    const char* link;     // made a link to the host file, below the program directory
};

// A state file kept on a drive, reached through a link that leads off it
// (to the file, or to its directory), or a new one through a dangling link:
// the host file is neither read, written nor made; the run stops before it
// switches.
TEST(Volume, StateFileThroughALinkOffTheDriveIsRefused) {
    const OffDriveStateCase cases[] = {
        {"the file", "LogFile=C:\\TOLVANE.LOG", "C:/TOLVANE.LOG"},
        {"its directory", "LogFile=C:\\STATE\\TOLVANE.LOG", "C:/STATE"},
        {"a new file", "LogFile=C:\\NEW.LOG", "C:/NEW.LOG"},
    };
    for (const OffDriveStateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        std::vector<std::string> settings = ts::driveSettings();
        settings.back() = c.logFile;
        d.settings(settings);
        const bool directory = std::string(c.name) == "its directory";
        const bool fresh = std::string(c.name) == "a new file";
        const std::string host = d.path(directory ? "host" : "host.log");
        if (directory) {
            ts::makeDirs(host);
            ts::writeFile(host + "/TOLVANE.LOG", "");
        } else if (!fresh) {
            ts::writeFile(host, "");
        }
        ASSERT_EQ(symlink(host.c_str(), d.path(c.link).c_str()), 0);

        ts::RunResult r = d.run({"/ON"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("leads off drive C:"), std::string::npos) << r.err;
        EXPECT_EQ(d.switchByte(), 0);
        if (directory) {
            EXPECT_EQ(ts::listDir(host), std::vector<std::string>{"TOLVANE.LOG"});
            EXPECT_EQ(ts::readFile(host + "/TOLVANE.LOG"), "");
        } else {
            EXPECT_EQ(ts::exists(host), !fresh);
            if (!fresh) {
                EXPECT_EQ(ts::readFile(host), "");
            }
        }
    }
}

// A profile reached through a link that leads off the drive is not read: a
// host file is no OS/2 profile of this volume.
TEST(Volume, ProfileThroughALinkOffTheDriveIsNotRead) {
    ts::Drive d;
    ts::writeProfile(d.path("host.ini"), ts::ProfileContent{{"PM_Workplace", {{"Version", ts::profileString("4.52")}}}});
    ASSERT_EQ(symlink(d.path("host.ini").c_str(), d.userProfile().c_str()), 0);
    ts::RunResult r = d.run({"/AUTOINI"});
    EXPECT_NE(r.err.find("cannot read user profile C:\\OS2\\OS2.INI: the symbolic link C:\\OS2\\OS2.INI leads off "
                         "drive C: (to " + d.path("host.ini") + "); it is not read"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(d.stored("ApplSize"), "0");
}

}  // namespace
