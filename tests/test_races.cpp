// Races against the volume's owner, who swaps a file or a directory of the
// drive for a link off it, in a tight loop beside the runs; and overlapping
// runs that reach one program directory by different spellings. Whatever
// the order of the threads: nothing outside the drive and the program
// directory changes, and a second run waits for the first.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "FatSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"
#include "TestSupport.h"

namespace {

// Exchanges two names of one directory (renameat2 RENAME_EXCHANGE) as fast
// as it can, until it is destroyed. After the first exchange and every
// 64th after it, with a at b's place (the link), the names stand still for
// five milliseconds, so that runs also find the link through their whole
// lookup, on a loaded machine and under a sanitizer too, where the
// exchanges alone may always fall between the looks of a run.
class Swapper {
public:
    Swapper(const std::string& dir, const std::string& a, const std::string& b)
        : dir_(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), a_(a), b_(b) {
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                if (syscall(SYS_renameat2, dir_, a_.c_str(), dir_, b_.c_str(), 2 /* RENAME_EXCHANGE */) == 0 &&
                    swaps_.fetch_add(1, std::memory_order_relaxed) % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    ~Swapper() { stop(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    // Ends the loop; the names stand as the last swap left them.
    long stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (dir_ >= 0) close(dir_);
        dir_ = -1;
        return swaps_.load();
    }

private:
    int dir_;
    std::string a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

// Runs args again and again beside the swap: a few hundred runs, and on
// past them until one has met the link, bounded in count and time. How
// many of them met the link, by its message; each run's result goes to
// each, when given.
struct RaceOutcome {
    int runs = 0;
    int metTheLink = 0;
    int failed = 0;  // runs that ended with another status than 0
    std::string lastErr;
};
RaceOutcome raceRuns(const ts::Drive& d, const std::vector<std::string>& args, const ts::RunOptions& options,
                     const std::function<void(const ts::RunResult&)>& each = nullptr) {
    constexpr int RUNS = 300;
    constexpr int MOST_RUNS = 3000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    RaceOutcome o;
    while ((o.runs < RUNS || o.metTheLink == 0) && o.runs < MOST_RUNS && std::chrono::steady_clock::now() < until) {
        const ts::RunResult r = d.run(args, options);
        ++o.runs;
        if (r.err.find("leads off drive") != std::string::npos || r.err.find("leads off its drive") != std::string::npos)
            ++o.metTheLink;
        if (!r.err.empty()) o.lastErr = r.err;
        if (r.status != 0) ++o.failed;
        if (each) each(r);
    }
    return o;
}

// Where the kernel has no openat2, the directory is opened beneath the
// drive component by component: both ways are raced.
struct Way {
    const char* name;
    bool withoutOpenat2;
};
const Way kWays[] = {{"openat2", false}, {"component by component", true}};

ts::RunOptions optionsFor(const Way& way) {
    ts::RunOptions o;
    if (way.withoutOpenat2) {
        o.env = {std::string("LD_PRELOAD=") + TOLVANE_FAIL_READ_LIB, "TOLVANE_NO_OPENAT2=1"};
        o.asanOptions = "verify_asan_link_order=0";  // a sanitizer's runtime wants to be loaded first
    }
    return o;
}

// The regular file that the swap left at one of two names.
std::string regularOf(const std::string& a, const std::string& b) {
    struct stat st;
    return lstat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? a : b;
}

// The archive control file swapped with a link to a host file while runs
// switch: the host file keeps its bytes and its mode (a mode change that
// took the name again after the lookup would make it read-only), and the
// archive control file ends read-only wherever the swap left it.
TEST(Races, ArchiveControlFileSwappedForALinkOffTheDrive) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        ts::Drive d;
        ts::TempDir outside;
        const std::string victim = outside / "victim";
        ts::writeFile(victim, ts::archiveImage(0, 3));
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ASSERT_EQ(symlink(victim.c_str(), d.path("C:/OS2/BOOT/link").c_str()), 0);
        const ts::Snapshot before = ts::snapshot(outside.path());

        Swapper swap(d.path("C:/OS2/BOOT"), "WPSARCH.DAT", "link");
        const RaceOutcome o = raceRuns(d, {"/ON", "/OFF"}, optionsFor(way));
        const long swaps = swap.stop();

        EXPECT_EQ(ts::snapshot(outside.path()), before) << "a file outside the drive changed";
        EXPECT_GT(o.metTheLink, 0) << "no run met the link in " << o.runs << " runs (" << o.failed << " failed) and " << swaps << " swaps: "
                                   << o.lastErr;
        // Read-only again, or never opened by a run: as it was.
        const std::string archive = regularOf(d.archive(), d.path("C:/OS2/BOOT/link"));
        const mode_t mode = ts::modeOf(archive);
        EXPECT_TRUE(mode == 0444u || (mode == 0644u && ts::readFile(archive) == ts::archiveImage(0, 3)))
            << std::oct << mode;
    }
}

// The directory of the state file swapped with a link to a host directory
// that holds a file of that name which is no state file: it is never
// replaced or copied, no temporary is made beside it, and the drive's state
// file is whole, with nothing beside it but its copies.
TEST(Races, StateFileDirectorySwappedForALinkOffTheDrive) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        ts::Drive d;
        std::vector<std::string> settings = ts::driveSettings();
        settings.back() = "LogFile=C:\\LOGS\\STATE.LOG";
        settings.push_back("LogFileCopy=2");
        d.settings(settings);
        ts::makeDirs(d.path("C:/LOGS"));
        ASSERT_EQ(d.run({"first"}).status, 0);
        ts::TempDir outside;
        ts::makeDirs(outside / "rootonly");
        ASSERT_EQ(chmod((outside / "rootonly").c_str(), 0700), 0);
        ts::writeFile(outside / "rootonly/STATE.LOG", "this is no state file\n");
        ASSERT_EQ(symlink((outside / "rootonly").c_str(), d.path("C:/LOGSLINK").c_str()), 0);
        const ts::Snapshot before = ts::snapshot(outside.path());

        Swapper swap(d.path("C:"), "LOGS", "LOGSLINK");
        const RaceOutcome o = raceRuns(d, {"/ON"}, optionsFor(way));
        const long swaps = swap.stop();

        EXPECT_EQ(ts::snapshot(outside.path()), before) << "a file outside the drive changed or appeared";
        EXPECT_GT(o.metTheLink, 0) << "no run met the link in " << o.runs << " runs (" << o.failed << " failed) and " << swaps << " swaps: "
                                   << o.lastErr;
        struct stat st;
        const bool stands = lstat(d.path("C:/LOGS").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const std::string logs = d.path(stands ? "C:/LOGS" : "C:/LOGSLINK");
        // The copies are there once a run got through between the swaps.
        for (const std::string& name : ts::listDir(logs))
            EXPECT_TRUE(name == "STATE.LOG" || name == "STATE.LO1" || name == "STATE.LO2") << name;
        EXPECT_EQ(ts::splitLines(ts::readFile(logs + "/STATE.LOG"), "\r\n").at(0), ts::stateHeader().at(0));
    }
}

// The directory that holds the walk's start and a key file swapped with a
// link to a host directory laid out alike but with sizes of its own, so
// that the swap falls between the lookup and the use of each path: what a
// run measures is the drive's or nothing (each size shows in /EXPLAIN's
// lines), never the host's.
TEST(Races, WalkStartAndKeyFileSwappedForALinkOffTheDrive) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        ts::Drive d;
        std::vector<std::string> settings = ts::driveSettings();
        settings.push_back("CheckDir=\\DESKTOP\\SUB");
        settings.push_back("KeyFile=\\OS2\\KEYS.LST");
        d.settings(settings);
        ts::writeFile(d.path("C:/OS2/KEYS.LST"), ts::crlf({"12345678C:\\DESKTOP\\KEY.DAT"}));
        ts::makeDirs(d.desk() + "/SUB");
        ts::writeFile(d.desk() + "/SUB/inner", std::string(11, 'i'));
        ts::writeFile(d.desk() + "/KEY.DAT", std::string(7, 'k'));
        ts::TempDir outside;
        ts::makeDirs(outside / "SUB");
        ts::writeFile(outside / "SUB/inner", std::string(4321, 'o'));
        ts::writeFile(outside / "KEY.DAT", std::string(5432, 'o'));
        ASSERT_EQ(symlink(outside.path().c_str(), d.path("C:/DESKLINK").c_str()), 0);

        const std::string start = "size and count: directory C:\\DESKTOP\\SUB: ";
        const std::string key = "size and count: key file C:\\DESKTOP\\KEY.DAT: ";
        int walked = 0, sized = 0;
        Swapper swap(d.path("C:"), "DESKTOP", "DESKLINK");
        const RaceOutcome o = raceRuns(d, {"/AUTOSICO", "/EXPLAIN"}, optionsFor(way), [&](const ts::RunResult& r) {
            // A link swapped back to a directory under the lookup is looked at again.
            EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;
            for (const std::string& line : ts::splitLines(r.out)) {
                if (line.rfind(start, 0) == 0) {
                    const std::string what = line.substr(start.size());
                    EXPECT_TRUE(what == "3 entries, 11 bytes in its files" || what == "cannot be searched") << line;
                    walked += what != "cannot be searched";
                } else if (line.rfind(key, 0) == 0) {
                    const std::string what = line.substr(key.size(), line.find(" (list line") - key.size());
                    EXPECT_TRUE(what == "7 bytes" || what == "not found") << line;
                    sized += what == "7 bytes";
                }
            }
        });
        const long swaps = swap.stop();

        EXPECT_GT(o.metTheLink, 0) << "no run met the link in " << o.runs << " runs (" << o.failed << " failed) and " << swaps << " swaps: "
                                   << o.lastErr;
        EXPECT_GT(walked, 0) << "no run walked the drive's directory in " << o.runs << " runs";
        EXPECT_GT(sized, 0) << "no run sized the drive's key file in " << o.runs << " runs";
    }
}

#define SKIP_WITHOUT_FAT()                                                              \
    do {                                                                                \
        const std::string why = ts::FatVolume::unavailable();                          \
        if (!why.empty()) GTEST_SKIP() << "no FAT file system through FUSE: " << why; \
    } while (0)

// The name a directory lists that equals name ignoring case.
std::string listedAs(const std::string& dir, const std::string& name) {
    for (const std::string& entry : ts::listDir(dir))
        if (strcasecmp(entry.c_str(), name.c_str()) == 0) return entry;
    return std::string();
}

// The other case of every letter: a spelling the directory does not list.
std::string otherCase(std::string name) {
    for (char& c : name) c = static_cast<char>(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
    return name;
}

// A run waits, blocked on the lock in the kernel, while the test holds it
// as another run would; once the test lets go it takes the lock and ends
// well, having named the test's process as the holder. On a FAT volume
// through FUSE every spelling of a name has an inode of its own: a run
// started by another spelling of the program directory than the one the
// holder used still meets its lock, and so does one that names it in code
// page 850 with its letters beyond ASCII in the other case.
TEST(Races, ASecondRunWaitsForTheLockOfTheProgramDirectory) {
    struct Case {
        const char* name;
        bool onFat;
        const char* volumeName;  // UTF-8
        const char* spelt;       // code page 850; nullptr: the listed name in the other case
    };
    for (const Case& c : {Case{"the directory itself", false, "", nullptr},
                          Case{"another spelling on FAT", true, "PROG", nullptr},
                          Case{"another spelling beyond ASCII on FAT", true, "Pr\xC3\xBC" "fung", "PR\x9A" "FUNG"}}) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        std::unique_ptr<ts::FatVolume> fat;
        std::string held = d.dir.path(), argv0 = "tolvane";
        if (c.onFat) {
            SKIP_WITHOUT_FAT();
            fat = std::make_unique<ts::FatVolume>();
            ASSERT_TRUE(fat->ok()) << fat->why();
            const std::string prog = c.volumeName;
            ASSERT_TRUE(fat->makeDirs(prog)) << fat->why();
            ASSERT_TRUE(fat->put(prog + "/TOLVANE.INA", ts::readFile(d.path("Tolvane.INA")))) << fat->why();
            if (!fat->mount()) GTEST_SKIP() << fat->why();
            ASSERT_EQ(symlink(fat->mountPoint().c_str(), d.path("F:").c_str()), 0);
            const std::string listed = listedAs(fat->mountPoint(), prog);
            ASSERT_FALSE(listed.empty());
            held = fat->mountPoint() + "/" + listed;
            argv0 = "F:\\" + (c.spelt ? std::string(c.spelt) : otherCase(listed)) + "\\tolvane.exe";
        }
        auto other = std::make_unique<ts::HeldLock>(held);
        ASSERT_TRUE(other->ok());

        ts::RunOptions options;
        options.argv0 = argv0;
        ts::Child child = d.start({"/STATUS"}, options);
        std::string err;
        ASSERT_TRUE(ts::errorShows(child, "\n", &err)) << err;
        EXPECT_NE(err.find("waiting for the run of tolvane (pid " + std::to_string(getpid()) + ") in "),
                  std::string::npos)
            << err;
        // It waits in the kernel: free, the lock is its at once.
        bool blocked = false;
        for (int i = 0; i < 6000 && !(blocked = ts::blockedOnLock(child.pid)); ++i) usleep(10000);
        EXPECT_TRUE(blocked) << "the waiting run is not blocked on the lock";
        other.reset();

        const ts::RunResult r = ts::finishChild(child, 60);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << err << r.err;
        if (fat) {
            EXPECT_TRUE(fat->unmount()) << fat->why();
        }
    }
}

// Where the program directory's parent cannot be listed, the lock is a
// file under /run/lock: a second run waits for the first all the same, and
// names it as the holder. The first holds the lock while its standard error
// is full; the test lets it go once the second has said it waits.
TEST(Races, ASecondRunWaitsAtTheLockFileWhereTheParentCannotBeListed) {
    const ts::Unprivileged u;
    ts::TempDir base;
    const std::string prog = base / "prog";
    ts::makeDirs(prog);
    ts::writeFile(prog + "/Tolvane.INA", "LogFile=Tolvane.LOG\r\n");
    u.ownTree(prog);
    // Passed, not listed: by nobody as root, by the owner as anyone else.
    ASSERT_EQ(chmod(base.path().c_str(), u.asRoot ? 0711 : 0311), 0);
    struct Restore {
        std::string dir;
        ~Restore() { chmod(dir.c_str(), 0700); }
    } restore{base.path()};
    if (!u.canReach(prog)) GTEST_SKIP() << "the user nobody cannot reach " << prog;

    std::atomic<bool> letGo{false};
    ts::RunOptions first = u.options(ts::RunOptions(prog));
    first.errorPipeFull = true;
    first.errorDrainedWhen = [&letGo] { return letGo.load(); };
    ts::Child holder = ts::startProgram(ts::tolvaneExe(), {"unknown"}, first);
    bool held = false;
    for (int i = 0; i < 6000 && !(held = ts::holdsLock(holder.pid)); ++i) usleep(10000);
    ASSERT_TRUE(held) << "the first run took no lock";

    ts::Child waiter = ts::startProgram(ts::tolvaneExe(), {"unknown"}, u.options(ts::RunOptions(prog)));
    std::string err;
    const bool said = ts::errorShows(waiter, "\n", &err);
    bool blocked = false;
    for (int i = 0; i < 6000 && said && !(blocked = ts::blockedOnLock(waiter.pid)); ++i) usleep(10000);
    letGo = true;
    const std::string holderPid = std::to_string(holder.pid), waiterPid = std::to_string(waiter.pid);
    const ts::RunResult one = ts::finishChild(holder, 60);
    const ts::RunResult two = ts::finishChild(waiter, 60);
    if (ts::notRun(one)) GTEST_SKIP() << "cannot run as nobody: " << one.err;

    EXPECT_TRUE(said) << err << two.err;
    EXPECT_NE(err.find("waiting for the run of tolvane (pid " + holderPid + ") in "), std::string::npos) << err;
    EXPECT_TRUE(blocked) << "the waiting run is not blocked on the lock";
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(two.status, 0) << err << two.err;
    // The lock files of these runs hold the process that took them last.
    for (const std::string& name : ts::listDir("/run/lock")) {
        const std::string path = "/run/lock/" + name;
        const std::string pid = ts::readFile(path);
        if (name.compare(0, 8, "tolvane.") == 0 &&
            (pid == holderPid + "\n" || pid == waiterPid + "\n"))
            unlink(path.c_str());
    }
}

}  // namespace
