// The directory walk and file sizes of the platform layer, on real trees.
// Paths are given the OS/2 way, from the test's working directory, where
// the drive C: is a directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Host_posix.h"
#include "Platform.h"
#include "ProcessSupport.h"
#include "TestSupport.h"

namespace {

using std::string;

const char* kindName(EntryKind k) {
    switch (k) {
    case EntryKind::directory: return "directory";
    case EntryKind::file: return "file";
    case EntryKind::other: return "other";
    case EntryKind::unsized: return "unsized";
    }
    return "?";
}

struct Listed {
    EntryKind kind;
    ULONG size;
    bool operator==(const Listed& o) const { return kind == o.kind && size == o.size; }
};
void PrintTo(const Listed& l, std::ostream* os) { *os << kindName(l.kind) << " " << l.size; }

// Every entry of a directory, each once; the code of the open when it failed.
struct Listing {
    APIRET rc = NO_ERROR;
    std::map<string, Listed> entries;
};

Listing list(const string& os2Dir) {
    Listing l;
    RtDirectory* dir = nullptr;
    l.rc = rtOpenDirectory(os2Dir.c_str(), &dir);
    if (l.rc != NO_ERROR) return l;
    DirEntry e;
    APIRET rc;
    while ((rc = rtReadDirectory(dir, &e)) == NO_ERROR)
        EXPECT_TRUE(l.entries.emplace(e.name, Listed{e.kind, e.size}).second) << "twice: " << e.name;
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    rtCloseDirectory(dir);
    return l;
}

// Reads dir up to the entry of that name; false when there is none.
bool readUpTo(RtDirectory* dir, const string& name, DirEntry* e) {
    while (rtReadDirectory(dir, e) == NO_ERROR)
        if (name == e->name) return true;
    return false;
}

// The entries and the total of the files' sizes of a whole tree, as a walk
// takes them, each subdirectory entered from its parent; the first code that
// stopped a directory from being entered or read, if any.
struct Walked {
    long count = 0;
    std::uint64_t total = 0;
    APIRET failed = NO_ERROR;
};

void walk(RtDirectory* dir, Walked& w) {
    DirEntry e;
    APIRET rc;
    while ((rc = rtReadDirectory(dir, &e)) == NO_ERROR) {
        ++w.count;
        if (e.kind == EntryKind::file) w.total += e.size;
        if (e.kind != EntryKind::directory || std::strcmp(e.name, ".") == 0 || std::strcmp(e.name, "..") == 0)
            continue;
        RtDirectory* sub = nullptr;
        const APIRET opened = rtOpenSubdirectory(dir, e, &sub);
        if (opened != NO_ERROR) {
            if (w.failed == NO_ERROR) w.failed = opened;
            continue;
        }
        walk(sub, w);
        rtCloseDirectory(sub);
    }
    if (rc != ERROR_NO_MORE_FILES && w.failed == NO_ERROR) w.failed = rc;
}

Walked walkTree(const string& os2Dir) {
    Walked w;
    RtDirectory* top = nullptr;
    w.failed = rtOpenDirectory(os2Dir.c_str(), &top);
    if (w.failed != NO_ERROR) return w;
    walk(top, w);
    rtCloseDirectory(top);
    return w;
}

// A socket bound at path, closed with its holder.
struct BoundSocket {
    explicit BoundSocket(const string& path) : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~BoundSocket() { close(fd); }
    int fd;
};

// The drive C: with C:\DESK, and beside the drive a file no path on it may
// reach.
class Find : public ::testing::Test {
protected:
    void SetUp() override {
        ts::makeDirs(dir / "C:/DESK/Sub");
        ts::writeFile(dir / "C:/DESK/Sub/inner", "123");
        ts::writeFile(dir / "C:/DESK/File.txt", "12345");
        ts::makeDirs(dir / "outside");
        ts::writeFile(dir / "outside/big", string(5000, 'o'));
    }
    string desk(const string& rel = "") const { return dir / ("C:/DESK/" + rel); }
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

// ---- What each entry is --------------------------------------------------------

struct KindCase {
    const char* name;
    std::function<bool(const string& at)> make;  // false: cannot be made here
    Listed expected;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

bool link(const char* to, const string& at) { return symlink(to, at.c_str()) == 0; }

const KindCase kKinds[] = {
    {"RegularFile", [](const string& at) { ts::writeFile(at, "1234567"); return true; }, {EntryKind::file, 7}},
    {"EmptyFile", [](const string& at) { ts::writeFile(at, ""); return true; }, {EntryKind::file, 0}},
    {"ReadOnlyFile",
     [](const string& at) {
         ts::writeFile(at, "1234");
         return chmod(at.c_str(), 0444) == 0;
     },
     {EntryKind::file, 4}},
    {"SparseFileSizedModulo2To32", [](const string& at) { ts::makeSparse(at, (4LL << 30) + 7); return true; },
     {EntryKind::file, 7}},
    {"Directory", [](const string& at) { ts::makeDirs(at); return true; }, {EntryKind::directory, 0}},
    {"Fifo", [](const string& at) { return mkfifo(at.c_str(), 0644) == 0; }, {EntryKind::other, 0}},
    {"Device", [](const string& at) { return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     {EntryKind::other, 0}},
    {"LinkToAFileIsSized", [](const string& at) { return link("File.txt", at); }, {EntryKind::file, 5}},
    {"LinkToADirectoryIsNoDirectory", [](const string& at) { return link("Sub", at); }, {EntryKind::other, 0}},
    {"LinkToItsOwnDirectory", [](const string& at) { return link(".", at); }, {EntryKind::other, 0}},
    {"LinkToAFifo",
     [](const string& at) { return mkfifo((at + ".fifo").c_str(), 0644) == 0 && link("x.fifo", at); },
     {EntryKind::other, 0}},
    {"DanglingLink", [](const string& at) { return link("nothing", at); }, {EntryKind::unsized, 0}},
    {"LinkLoop", [](const string& at) { return link("x", at); }, {EntryKind::unsized, 0}},
    {"LinkOffTheDrive", [](const string& at) { return link("../../outside/big", at); }, {EntryKind::unsized, 0}},
    {"LinkThatStaysOnTheDrive", [](const string& at) { return link("../DESK/./Sub/inner", at); },
     {EntryKind::file, 3}},
    // Listed as it is: only the walk knows that no OS/2 name holds one.
    {"NameWithABackslash", [](const string& at) { ts::writeFile(at + "\\y", "12"); return true; },
     {EntryKind::file, 2}},
};

class Kinds : public Find, public ::testing::WithParamInterface<KindCase> {};

// Each case's entry is "x" in C:\DESK (or "x\y").
TEST_P(Kinds, EachEntryIsListedOnceWithItsKindAndSize) {
    const KindCase& c = GetParam();
    if (!c.make("C:/DESK/x")) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);

    const Listing l = list("C:\\DESK");
    ASSERT_EQ(l.rc, NO_ERROR) << errorText(l.rc);
    const string name = std::strcmp(c.name, "NameWithABackslash") == 0 ? "x\\y" : "x";
    ASSERT_EQ(l.entries.count(name), 1u);
    EXPECT_EQ(l.entries.at(name), c.expected);
    EXPECT_EQ(l.entries.at("."), (Listed{EntryKind::directory, 0}));
    EXPECT_EQ(l.entries.at(".."), (Listed{EntryKind::directory, 0}));
    EXPECT_EQ(l.entries.at("File.txt"), (Listed{EntryKind::file, 5}));
    EXPECT_EQ(l.entries.at("Sub"), (Listed{EntryKind::directory, 0}));
}

INSTANTIATE_TEST_SUITE_P(Entries, Kinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return string(info.param.name); });

// Only a regular file that can be read has a size.
TEST_F(Find, AFileThatCannotBeReadIsUnsized) {
    ts::writeFile(desk("secret"), "12345678");
    ts::Unprivileged user;
    chmod(dir.path().c_str(), 0755);
    if (!user.canReach(dir.path())) GTEST_SKIP() << "user nobody cannot reach " << dir.path();
    user.ownTree(dir.path());
    ASSERT_EQ(chmod(desk("secret").c_str(), 0200), 0);
    // Listed as that user, in a child that takes its identity.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (user.asRoot && (setgid(static_cast<gid_t>(user.gid)) != 0 || setuid(static_cast<uid_t>(user.uid)) != 0))
            _exit(125);
        ULONG size = 0;
        const Listing l = list("C:\\DESK");
        const bool listed = l.rc == NO_ERROR && l.entries.count("secret") && l.entries.at("secret").kind == EntryKind::unsized &&
                            l.entries.at("File.txt") == (Listed{EntryKind::file, 5});
        const bool bySize = rtFileSize("C:\\DESK\\secret", &size) == hostError(EACCES);
        _exit(listed && bySize ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "cannot become user nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Waits until the process is blocked opening a FIFO that nobody reads: a
// reader's open would release it.
bool waitsForAReader(pid_t pid) {
    const string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    for (int tries = 0; tries < 10000; ++tries) {
        if (ts::readFile(wchan) == "wait_for_partner") return true;
        usleep(1000);
    }
    return false;
}

// Listing a FIFO, a device or a socket opens none of them: opening the FIFO
// would release its waiting writer, opening a device can act on it.
TEST_F(Find, ListingOpensNothingButTheDirectory) {
    ASSERT_EQ(mkfifo(desk("fifo").c_str(), 0644), 0);
    BoundSocket sock(desk("sock"));
    const bool device = mknod(desk("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!device) std::printf("no device node in the tree: mknod: %s\n", std::strerror(errno));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) _exit(open(desk("fifo").c_str(), O_WRONLY) >= 0 ? 0 : 1);
    const bool waiting = waitsForAReader(writer);
    ts::OpenWatch watch(desk());

    const Listing l = list("C:\\DESK");
    ULONG size = 0;
    for (const char* name : {"fifo", "sock", "null"})
        EXPECT_EQ(rtFileSize(("C:\\DESK\\" + string(name)).c_str(), &size), hostError(RT_ENOTREG)) << name;

    const std::vector<string> opened = watch.opened();
    const bool stillWaiting = waiting && waitsForAReader(writer);
    const int reader = open(desk("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    int status = 0;
    waitpid(writer, &status, 0);
    if (reader >= 0) close(reader);

    ASSERT_EQ(l.rc, NO_ERROR);
    EXPECT_EQ(l.entries.at("fifo"), (Listed{EntryKind::other, 0}));
    EXPECT_EQ(l.entries.at("sock"), (Listed{EntryKind::other, 0}));
    if (device) {
        EXPECT_EQ(l.entries.at("null"), (Listed{EntryKind::other, 0}));
    }
    EXPECT_EQ(opened, std::vector<string>{""}) << "only the directory itself";
    if (waiting) {
        EXPECT_TRUE(stillWaiting) << "the FIFO's writer was let go";
    } else {
        std::printf("the writer could not be seen waiting; the watch alone tells\n");
    }
}

// ---- Entering a directory ----------------------------------------------------------

TEST_F(Find, OnlyARealDirectoryJustListedIsEntered) {
    ASSERT_EQ(symlink("Sub", desk("toSub").c_str()), 0);
    RtDirectory* top = nullptr;
    ASSERT_EQ(rtOpenDirectory("C:\\DESK", &top), NO_ERROR);
    DirEntry e;
    RtDirectory* sub = nullptr;
    for (const char* name : {".", "..", "toSub", "File.txt"}) {
        RtDirectory* again = nullptr;
        ASSERT_EQ(rtOpenDirectory("C:\\DESK", &again), NO_ERROR);
        ASSERT_TRUE(readUpTo(again, name, &e)) << name;
        EXPECT_EQ(rtOpenSubdirectory(again, e, &sub), ERROR_INVALID_PARAMETER) << name;
        rtCloseDirectory(again);
    }
    ASSERT_TRUE(readUpTo(top, "Sub", &e));
    ASSERT_EQ(rtOpenSubdirectory(top, e, &sub), NO_ERROR);
    std::map<string, Listed> inner;
    for (DirEntry i; rtReadDirectory(sub, &i) == NO_ERROR;) inner.emplace(i.name, Listed{i.kind, i.size});
    rtCloseDirectory(sub);
    rtCloseDirectory(top);
    EXPECT_EQ(inner, (std::map<string, Listed>{{".", {EntryKind::directory, 0}},
                                               {"..", {EntryKind::directory, 0}},
                                               {"inner", {EntryKind::file, 3}}}));
}

// A directory given by its path is found as every path is (names ignoring
// case, links on the drive followed); what is not a directory fails.
TEST_F(Find, WhatCannotBeListedFailsTheOpen) {
    ASSERT_EQ(mkfifo(desk("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("File.txt", desk("toFile").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", desk("away").c_str()), 0);
    ASSERT_EQ(symlink("Sub", desk("toSub").c_str()), 0);
    for (const char* what : {"missing", "File.txt", "fifo", "toFile", "away", "File.txt\\deeper"}) {
        RtDirectory* d = nullptr;
        EXPECT_NE(rtOpenDirectory(("C:\\DESK\\" + string(what)).c_str(), &d), NO_ERROR) << what;
    }
    EXPECT_EQ(list("c:\\desk\\SUB").entries.count("inner"), 1u);
    EXPECT_EQ(list("C:\\DESK\\toSub").entries.count("inner"), 1u);
    EXPECT_EQ(list("C:\\DESK\\Sub\\..\\..\\..\\DESK").entries.count("File.txt"), 1u) << ".. stops at the drive";
}

// Permission bits do not stop root: the directory is listed as nobody.
TEST_F(Find, ADirectoryWithoutReadPermissionFailsTheOpen) {
    ts::Unprivileged user;
    chmod(dir.path().c_str(), 0755);
    if (!user.canReach(dir.path())) GTEST_SKIP() << "user nobody cannot reach " << dir.path();
    user.ownTree(dir.path());
    ASSERT_EQ(chmod(desk("Sub").c_str(), 0300), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (user.asRoot && (setgid(static_cast<gid_t>(user.gid)) != 0 || setuid(static_cast<uid_t>(user.uid)) != 0))
            _exit(125);
        RtDirectory* d = nullptr;
        const bool byPath = rtOpenDirectory("C:\\DESK\\Sub", &d) == hostError(EACCES);
        RtDirectory* top = nullptr;
        DirEntry e;
        const bool listed = rtOpenDirectory("C:\\DESK", &top) == NO_ERROR && readUpTo(top, "Sub", &e) &&
                            e.kind == EntryKind::directory;
        const bool entered = listed && rtOpenSubdirectory(top, e, &d) == hostError(EACCES);
        _exit(byPath && entered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "cannot become user nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The descriptors this process holds.
std::size_t openDescriptors() { return ts::listDir("/proc/self/fd").size(); }

// A directory holds its descriptor until it is closed, and only then, and a
// failed open holds none: a walk opens every directory of a tree, and one
// left behind would run it out of descriptors.
TEST_F(Find, EveryWayOutGivesTheDescriptorBack) {
    const std::size_t before = openDescriptors();
    list("C:\\DESK");
    EXPECT_EQ(openDescriptors(), before) << "listed and closed";
    RtDirectory* d = nullptr;
    EXPECT_NE(rtOpenDirectory("C:\\DESK\\missing", &d), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before) << "nothing to open";

    RtDirectory* top = nullptr;
    ASSERT_EQ(rtOpenDirectory("C:\\DESK", &top), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before + 1) << "open while it lists";
    DirEntry e;
    ASSERT_TRUE(readUpTo(top, "Sub", &e));
    ASSERT_EQ(rename(desk("Sub").c_str(), desk("old").c_str()), 0);
    ts::makeDirs(desk("Sub"));
    EXPECT_NE(rtOpenSubdirectory(top, e, &d), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before + 1) << "another directory in its place, refused";
    rtCloseDirectory(top);
    EXPECT_EQ(openDescriptors(), before) << "closed";
}

// ---- Whole trees ---------------------------------------------------------------

// The walk holds a descriptor for each level it is in; where the limit
// leaves none, the open says so as the lack of descriptors it is.
TEST_F(Find, RunningOutOfDescriptorsFailsTheWalk) {
    string path = desk("Sub");
    for (int i = 0; i < 12; ++i) {
        path += "/d";
        ts::makeDirs(path);
        ts::writeFile(path + "/f", "12345");
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);  // what the test itself holds
        const rlimit few = {8, 8};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(125);
        const Walked w = walkTree("C:\\DESK");
        _exit(w.failed == ERROR_TOO_MANY_OPEN_FILES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "cannot lower the descriptor limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Without the limit: DESK . .. File.txt Sub; Sub . .. inner d; eleven
    // times . .. f d; the last d . .. f.
    const Walked w = walkTree("C:\\DESK");
    EXPECT_EQ(w.failed, NO_ERROR) << errorText(w.failed);
    EXPECT_EQ(w.count, 4 + 4 + 11 * 4 + 3);
    EXPECT_EQ(w.total, 3u + 5u * 12 + 5u);
}

// Each directory is entered from its parent's descriptor, so a tree whose
// paths are longer than any the host takes whole is walked to the bottom.
TEST_F(Find, ATreeDeeperThanTheHostsPathLimitIsWalkedWhole) {
    const string name(250, 'n');
    // Made and removed level by level, relative to the one above: no path
    // to the bottom is short enough to name it.
    std::vector<int> levels = {open(desk("Sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(levels.back(), 0);
    for (std::size_t length = desk("Sub").size(); length <= PATH_MAX + 250u; length += 1 + name.size()) {
        ASSERT_EQ(mkdirat(levels.back(), name.c_str(), 0755), 0) << std::strerror(errno);
        levels.push_back(openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(levels.back(), 0);
    }
    const int z = openat(levels.back(), "z", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(z, 0);
    ASSERT_EQ(write(z, "12", 2), 2);
    close(z);

    const Walked w = walkTree("C:\\DESK");
    const long deep = static_cast<long>(levels.size()) - 1;

    unlinkat(levels.back(), "z", 0);
    for (std::size_t i = levels.size() - 1; i > 0; --i) {
        close(levels[i]);
        unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
    EXPECT_EQ(w.failed, NO_ERROR) << errorText(w.failed);
    // DESK . .. File.txt Sub; Sub . .. inner n; each n . .. and n or z.
    EXPECT_EQ(w.count, 4 + 4 + 3 * deep);
    EXPECT_EQ(w.total, 5u + 3u + 2u);
}

// Subdirectory entries one below the other on several threads at once, each
// over its own tree.
TEST(ThreadedFind, ConcurrentWalksKeepTheirDirectoriesApart) {
    ts::TempDir dir;
    ts::InDirectory here(dir.path());
    const int threads = 6;
    for (int t = 0; t < threads; ++t) {
        for (int d = 0; d <= t; ++d) ts::makeFiles(dir / ("t" + std::to_string(t) + "/d" + std::to_string(d)), 5, t + 1);
    }
    std::vector<long> totals(threads), counts(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const string root = "t" + std::to_string(t);
            for (int round = 0; round < 50; ++round) {
                const Walked w = walkTree(root);
                counts[t] += w.count;
                totals[t] += static_cast<long>(w.total);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        const int dirs = t + 1;
        EXPECT_EQ(counts[t], 50L * (2 + dirs + dirs * 7)) << t;
        EXPECT_EQ(totals[t], 50L * dirs * 5 * (t + 1)) << t;
    }
}

// ---- The size of a file by its path --------------------------------------------

TEST_F(Find, SizesByPathOnlyOfRegularFilesOnTheDrive) {
    ts::makeSparse(desk("huge"), (4LL << 30) + 7);
    ASSERT_EQ(mkfifo(desk("fifo").c_str(), 0644), 0);
    BoundSocket sock(desk("sock"));
    ASSERT_EQ(symlink("File.txt", desk("toFile").c_str()), 0);
    ASSERT_EQ(symlink("Sub", desk("toSub").c_str()), 0);
    ASSERT_EQ(symlink("..", desk("up").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/big", desk("away").c_str()), 0);
    const std::map<string, ULONG> sized = {
        {"File.txt", 5}, {"FILE.TXT", 5}, {"toFile", 5}, {"huge", 7}, {"Sub\\inner", 3}, {"Sub\\..\\File.txt", 5}};
    for (const auto& [name, expected] : sized) {
        ULONG size = 12345;
        EXPECT_EQ(rtFileSize(("C:\\DESK\\" + name).c_str(), &size), NO_ERROR) << name;
        EXPECT_EQ(size, expected) << name;
    }
    const std::map<string, APIRET> refused = {
        {"Sub", hostError(EISDIR)},        {"toSub", hostError(EISDIR)},     {"up", hostError(EISDIR)},
        {"fifo", hostError(RT_ENOTREG)},   {"sock", hostError(RT_ENOTREG)},  {"missing", hostError(ENOENT)},
        {"away", hostError(RT_EOFFDRIVE)}, {"File.txt\\x", hostError(ENOTDIR)},
    };
    for (const auto& [name, rc] : refused) {
        ULONG size = 12345;
        EXPECT_EQ(rtFileSize(("C:\\DESK\\" + name).c_str(), &size), rc) << name << ": " << errorText(rc);
        EXPECT_EQ(size, 12345u) << name;
    }
}

}  // namespace
