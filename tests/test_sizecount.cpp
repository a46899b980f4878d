// /AUTOSICO through the real executable, on real trees: the measurements as
// the state file records them, the decision, the key-files list and the
// trees that could trap a walk.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "ProcessSupport.h"

namespace {

const char* const kActivated = "WPS Archiving activated";
const char* const kDeactivated = "WPS Archiving deactivated";

std::string measured(const ts::Drive& s) { return s.stored("FileCount") + "/" + s.stored("FilesSize"); }
std::string pair(long long count, long long size) { return std::to_string(count) + "/" + std::to_string(size); }

// A previous state file: the stored measurements, MustSwitchOff and further
// lines.
std::vector<std::string> storedState(std::int32_t count, std::int32_t size, const std::string& mustSwitchOff = "",
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {"FileCount=" + std::to_string(count), "FilesSize=" + std::to_string(size),
                                      "MustSwitchOff=" + mustSwitchOff};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// ---- What the walk measures ---------------------------------------------------

// A first run fires and stores what it measured, so the state file shows
// the walk's count and total exactly.
struct TreeCase {
    const char* name;
    std::function<void(const ts::Drive&)> build;
    long long count;
    long long size;  // as the state file writes it: 32 bits, signed
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

const TreeCase kTrees[] = {
    {"FilesAndSubdirectoriesWithDotEntries",
     [](const ts::Drive& s) {
         ts::writeFile(s.desk() + "/a.txt", "hello");
         ts::makeDirs(s.desk() + "/sub/deeper");
         ts::writeFile(s.desk() + "/sub/b", std::string(1000, 'b'));
         ts::writeFile(s.desk() + "/sub/deeper/c", "");
     },
     // DESKTOP: . .. a.txt sub; sub: . .. b deeper; deeper: . .. c
     11, 1005},
    {"HiddenAndReadOnlyFilesCountAndHiddenDirectoriesAreWalked",
     [](const ts::Drive& s) {
         ts::writeFile(s.desk() + "/.hidden", "12");
         ts::writeFile(s.desk() + "/readonly", "1234");
         chmod((s.desk() + "/readonly").c_str(), 0444);
         ts::makeDirs(s.desk() + "/.config");
         ts::writeFile(s.desk() + "/.config/.rc", "12345678");
     },
     8, 14},
    {"SymbolicLinksAreEntriesAndOnlyLinksToFilesAreSized",
     [](const ts::Drive& s) {
         ts::writeFile(s.desk() + "/target", "0123456789");
         ts::makeDirs(s.dir / "elsewhere");
         ts::writeFile(s.dir / "elsewhere/big", std::string(5000, 'e'));
         ASSERT_EQ(symlink("..", (s.desk() + "/up").c_str()), 0);          // a loop
         ASSERT_EQ(symlink(".", (s.desk() + "/self").c_str()), 0);         // a loop
         ASSERT_EQ(symlink("target", (s.desk() + "/tolink").c_str()), 0);  // sized again
         ASSERT_EQ(symlink("nothing", (s.desk() + "/dangling").c_str()), 0);
         ASSERT_EQ(symlink("../../elsewhere", (s.desk() + "/away").c_str()), 0);  // not walked
     },
     8, 20},
    {"SparseFileOfFiveGibibytesIsSizedModulo2To32",
     [](const ts::Drive& s) {
         ts::makeSparse(s.desk() + "/huge", 5LL << 30);
         ts::writeFile(s.desk() + "/small", "abc");
     },
     4, (1LL << 30) + 3},
    {"TotalsWrapWithin32Bits",
     [](const ts::Drive& s) {
         ts::makeSparse(s.desk() + "/a", 0x7FFFFFFFLL);
         ts::makeSparse(s.desk() + "/b", 0x7FFFFFFFLL);
         ts::makeSparse(s.desk() + "/c", 5);
     },
     // 2^32 - 2 + 5 wraps to 3.
     5, 3},
};

class Measures : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Measures, FirstRunFiresAndStoresWhatTheWalkMet) {
    ts::Drive s(ts::watchingDesk());
    GetParam().build(s);
    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ts::resultLines(r), std::vector<std::string>{kActivated});
    EXPECT_EQ(measured(s), pair(GetParam().count, static_cast<std::int32_t>(GetParam().size)));
    EXPECT_EQ(s.stored("MustSwitchOff"), "True");
    EXPECT_EQ(s.switchByte(), 1);
}

INSTANTIATE_TEST_SUITE_P(Trees, Measures, ::testing::ValuesIn(kTrees),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// A FIFO, a socket and a device node are counted and add nothing. None of
// them is opened: opening a FIFO would block or release a waiting writer,
// opening a device can act on it.
TEST(SizeCount, SpecialFilesAreCountedNeverOpenedAndAddNothing) {
    ts::Drive s(ts::watchingDesk());
    ts::writeFile(s.desk() + "/plain", "1234567");
    ASSERT_EQ(mkfifo((s.desk() + "/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = s.desk() + "/sock";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The null device's numbers: reading it would add nothing either, so
    // only the watch below can tell that it was not opened.
    const bool device = mknod((s.desk() + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!device) std::printf("no device node in the tree: mknod: %s\n", std::strerror(errno));

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, s.desk().c_str(), IN_OPEN), 0);

    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(measured(s), pair(device ? 6 : 5, 7));

    // The watch works: opening the FIFO here is seen.
    int self = open((s.desk() + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(self, 0);
    close(self);
    std::vector<std::string> opened;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            opened.push_back(e->len ? e->name : "");
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    close(sock);
    ASSERT_FALSE(opened.empty()) << "inotify saw no open at all";
    EXPECT_EQ(opened.back(), "fifo");
    opened.pop_back();
    for (const std::string& name : opened) {
        EXPECT_NE(name, "fifo");
        EXPECT_NE(name, "sock");
        EXPECT_NE(name, "null");
    }
}

// ---- The decision -------------------------------------------------------------

// Stored values against a tree of the current count and size. A run that
// does not fire after a run that switched on switches off again, so both
// outcomes show on standard output and in the archive control file.
struct DecisionCase {
    const char* name;
    const char* setting;  // the threshold, in percent
    std::int32_t storedCount, storedSize;
    int currentFiles;         // files of 1 byte in the watched directory,
    long long extraBytes;     // plus one sparse file of this size if not 0
    bool fires;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

const DecisionCase kDecisions[] = {
    // A change of 5 % is not above a threshold of 5 %; 6 % is.
    {"CountUpFivePercentAtFive", "FileCountPercent=5", 100, 103, 103, 0, false},
    {"CountUpSixPercentAtFive", "FileCountPercent=5", 100, 104, 104, 0, true},
    // A decrease counts as an increase does.
    {"CountDownTenPercentAtNine", "FileCountPercent=9", 200, 178, 178, 0, true},
    // 0.9 % is cut to 0, which is not above 0.
    {"CountUpLessThanOnePercentAtZero", "FileCountPercent=0", 1000, 1007, 1007, 0, false},
    // 53 % in extended precision is 52.99...: cut to 52, not above 52.
    {"CountUpFiftyThreePercentAtFiftyTwo", "FileCountPercent=52", 100, 151, 151, 0, false},
    // Unchanged count; the size grows from 10 to 300,000,000 bytes: the
    // percentage lies beyond 32 bits and fires.
    {"SizeBeyondThirtyTwoBitPercent", "FileSizePercent=1000", 3, 10, 0, 300000000, true},
    // Small changes against the stored values: nothing fires.
    {"SizeChangeBelowItsThreshold", "FileSizePercent=50", 12, 8, 10, 0, false},
    // No stored size: the stored values are missing, and the trigger fires.
    {"StoredSizeMissing", "FileCountPercent=5", 12, 0, 10, 0, true},
    {"StoredCountMissing", "FileSizePercent=5", 0, 10, 10, 0, true},
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FiresOnlyBeyondTheThreshold) {
    const DecisionCase& c = GetParam();
    ts::Drive s(ts::watchingDesk({c.setting}));
    ts::makeFiles(s.desk(), c.currentFiles, 1);
    if (c.extraBytes) ts::makeSparse(s.desk() + "/sparse", c.extraBytes);
    const long long count = c.currentFiles + 2 + (c.extraBytes ? 1 : 0);
    const long long size = c.currentFiles + c.extraBytes;
    s.previousState(storedState(c.storedCount, c.storedSize, "True"));

    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.fires) {
        EXPECT_EQ(ts::resultLines(r), std::vector<std::string>{kActivated});
        EXPECT_EQ(measured(s), pair(count, size));  // both replaced together
        EXPECT_EQ(s.stored("MustSwitchOff"), "True");
        EXPECT_EQ(s.switchByte(), 1);
    } else {
        EXPECT_EQ(ts::resultLines(r), std::vector<std::string>{kDeactivated});
        EXPECT_EQ(measured(s), pair(c.storedCount, c.storedSize));
        EXPECT_EQ(s.stored("MustSwitchOff"), "False");
        EXPECT_EQ(s.switchByte(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, Decision, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// Only the count passes its threshold: the size is replaced too, so that
// later size changes are measured from this run.
TEST(SizeCount, CountFiringReplacesTheStoredSizeToo) {
    ts::Drive s(ts::watchingDesk({"FileCountPercent=5", "FileSizePercent=50"}));
    ts::makeFiles(s.desk(), 20, 3);
    s.previousState(storedState(10, 55));
    s.run({"/AUTOSICO"});
    EXPECT_EQ(measured(s), pair(22, 60));
}

// Small changes add up: the stored values stay those of the last firing.
TEST(SizeCount, ChangesAddUpFromTheLastFiring) {
    ts::Drive s(ts::watchingDesk({"FileCountPercent=10", "FileSizePercent=1000"}));
    ts::makeFiles(s.desk(), 98, 1);
    EXPECT_EQ(ts::resultLines(s.run({"/AUTOSICO"})), std::vector<std::string>{kActivated});
    EXPECT_EQ(measured(s), pair(100, 98));
    ts::writeFile(s.desk() + "/more0", "x");
    ts::writeFile(s.desk() + "/more1", "x");
    ts::writeFile(s.desk() + "/more2", "x");
    ts::writeFile(s.desk() + "/more3", "x");
    ts::writeFile(s.desk() + "/more4", "x");
    ts::writeFile(s.desk() + "/more5", "x");
    EXPECT_EQ(ts::resultLines(s.run({"/AUTOSICO"})), std::vector<std::string>{kDeactivated});
    EXPECT_EQ(measured(s), pair(100, 98));
    for (int i = 0; i < 5; ++i) ts::writeFile(s.desk() + "/later" + std::to_string(i), "x");
    EXPECT_EQ(ts::resultLines(s.run({"/AUTOSICO"})), std::vector<std::string>{kActivated});
    EXPECT_EQ(measured(s), pair(111, 109));
}

// Nothing is decided on a zero measurement: the stored values, the switch
// byte and MustSwitchOff all stay.
TEST(SizeCount, OnlyDotEntriesDecideNothing) {
    ts::Drive s(ts::watchingDesk({"FileCountPercent=5"}));
    s.previousState(storedState(50, 500, "True"));
    ts::writeFile(s.archive(), ts::archiveImage(1, 3));
    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ts::resultLines(r).empty()) << r.out;
    EXPECT_EQ(measured(s), pair(50, 500));
    EXPECT_EQ(s.stored("MustSwitchOff"), "True");
    EXPECT_EQ(s.switchByte(), 1);
}

// A watched directory that cannot be searched is reported; whatever the key
// files add, nothing is decided.
TEST(SizeCount, MissingWatchedDirectoryWarnsAndDecidesNothing) {
    ts::Drive s(ts::watchingDesk({"KeyFile=\\OS2\\KEYS.LST"}));
    ts::removeTree(s.desk());
    ts::writeFile(s.dir / "C:/OS2/OS2.INI", "1234");
    ts::writeFile(s.dir / "C:/OS2/KEYS.LST", "12345678OS2.INI\n");
    s.previousState(storedState(7, 70, "True"));
    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Tolvane: cannot search watched directory C:\\DESKTOP: No such file or directory\n");
    EXPECT_TRUE(ts::resultLines(r).empty()) << r.out;
    EXPECT_EQ(measured(s), pair(7, 70));
}

// ---- The key-files list ---------------------------------------------------------

// Files of sizes that are powers of two, so that the total tells which
// were added. The watched directory holds one file of 1024 bytes.
struct KeyCase {
    const char* name;
    std::string list;
    long long added;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const std::string kLong251(251, 'L');  // the longest name a line piece can carry

const KeyCase kKeyLists[] = {
    {"NameUnderBootDriveOs2", "12345678OS2.INI\n", 1},
    {"CarriageReturnBeforeLineEndIsNotPartOfTheName", "12345678OS2.INI\r\n", 1},
    {"ColonAsTenthCharacterMakesAFullPath", "12345678D:\\DATA\\LIST.DAT\n", 2},
    {"ColonElsewhereIsPartOfANameUnderOs2", "1234567:OS2.INI\n", 1},
    {"FirstEightCharactersAreSkippedWhateverTheyAre", "C:\\OS2\\\\OS2.INI\n", 1},
    {"LastLineWithoutLineEnd", "12345678OS2.INI\n12345678D:\\DATA\\LIST.DAT", 3},
    {"EmptyAndShortLinesAddNothing", "\n\nshort\n12345678\n12345678OS2.INI\n\n", 1},
    {"MissingFilesAddNothing", "12345678NOPE.INI\n12345678Z:\\NOPE\n12345678OS2.INI\n", 1},
    {"SpacesBelongToTheName", "12345678A B \n12345678 OS2.INI\n12345678A B\n", 4},
    {"NamesIgnoreLetterCase", "12345678os2.ini\n", 1},
    {"FileNamedTwiceIsAddedTwice", "12345678OS2.INI\nabcdefghOS2.INI\n", 2},
    {"DirectoryAddsNothing", "12345678SUBDIR\n", 0},
    // 259 characters fill the line buffer: the name of 251 characters fits;
    // the line end comes as a piece of its own and names C:\OS2\ itself.
    {"LongestNameThatFitsOnePiece", "12345678" + kLong251 + "\n", 8},
    // A longer line is read in pieces of 259 characters, each taken as a
    // line: the second piece here names OS2.INI.
    {"LongLineIsReadInPieces", "12345678" + std::string(251, 'x') + "abcdefghOS2.INI\n", 1},
};

class KeyFiles : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFiles, SizesAreAddedToTheWalksTotal) {
    ts::Drive s(ts::watchingDesk({"KeyFile=\\OS2\\KEYS.LST"}));
    ts::writeFile(s.desk() + "/base", std::string(1024, 'b'));
    ts::writeFile(s.dir / "C:/OS2/OS2.INI", "1");
    ts::makeDirs(s.dir / "D:/DATA");
    ts::writeFile(s.dir / "D:/DATA/LIST.DAT", "22");
    ts::writeFile(s.dir / "C:/OS2/A B ", "4444");
    ts::writeFile(s.dir / ("C:/OS2/" + kLong251), "88888888");
    ts::makeDirs(s.dir / "C:/OS2/SUBDIR");
    ts::writeFile(s.dir / "C:/OS2/KEYS.LST", GetParam().list);
    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(measured(s), pair(3, 1024 + GetParam().added));
}

INSTANTIATE_TEST_SUITE_P(Lists, KeyFiles, ::testing::ValuesIn(kKeyLists),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(SizeCount, MissingKeyFilesListLeavesTheWalksMeasurement) {
    ts::Drive s(ts::watchingDesk({"KeyFile=\\OS2\\NOSUCH.LST"}));
    ts::writeFile(s.desk() + "/base", "12345");
    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(measured(s), pair(3, 5));
}

// ---- Paths at the limit of the walk's buffers --------------------------------------

// C:\DESKTOP (10 characters) and two directories of 250: a directory path
// of 512. An entry's path holds at most 599 characters, and a directory is
// walked only when its search pattern (path and "\*.*") fits as well.
TEST(SizeCount, PathsTooLongForTheWalkAreCountedNotWalkedNorSizedAndReportedOnce) {
    ts::Drive s(ts::watchingDesk());
    const std::string d1(250, 'a'), d2(250, 'b');
    const std::string base = s.desk() + "/" + d1 + "/" + d2;
    ts::makeDirs(base);
    ts::writeFile(base + "/" + std::string(86, 'f'), "1234567");  // 599: sized
    ts::writeFile(base + "/" + std::string(87, 'g'), std::string(1000, 'g'));  // 600: counted only
    ts::makeDirs(base + "/" + std::string(84, 'h'));  // 597, pattern 601: not walked
    ts::writeFile(base + "/" + std::string(84, 'h') + "/unseen", "unseen");
    ts::makeDirs(base + "/" + std::string(82, 'k'));  // 595, pattern 599: walked
    ts::writeFile(base + "/" + std::string(82, 'k') + "/x", "12345");  // 597: sized

    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0);
    // DESKTOP 3, d1 3, d2 . .. f g h k, k . .. x
    EXPECT_EQ(measured(s), pair(15, 12));
    const std::string prefix = "C:\\DESKTOP\\" + d1 + "\\" + d2 + "\\";
    const std::string head = "Tolvane: 2 entries under C:\\DESKTOP did not fit the 600-byte path buffers of the walk "
                             "and were counted but neither walked nor sized; the first: ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string first = r.err.substr(head.size());
    EXPECT_TRUE(first == prefix + std::string(87, 'g') + "\n" || first == prefix + std::string(84, 'h') + "\n")
        << first;
}

// The deepest tree that the paths allow: one-letter directories down to
// where the search pattern no longer fits. The walk recurses once per level
// on the worker's own stack.
TEST(SizeCount, DeepestTreeTheBuffersAllowFitsTheWorkersStack) {
    ts::Drive s(ts::watchingDesk());
    // C:\DESKTOP and 292 times "\a" is 594 characters; its pattern 598.
    const int levels = 292;
    std::string path = s.desk();
    ts::writeFile(path + "/top", "123");
    for (int i = 0; i < levels; ++i) path += "/a";
    ts::makeDirs(path + "/a");                // 596: counted, pattern too long
    ts::writeFile(path + "/f", "1234");        // 596: sized
    ts::writeFile(path + "/a/unseen", "12");  // never met

    ts::RunResult r = s.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Every walked level holds . .. a; the top one also top, the last f.
    EXPECT_EQ(measured(s), pair(3 * (levels + 1) + 2, 7));
    EXPECT_NE(r.err.find("Tolvane: 1 entry under C:\\DESKTOP did not fit"), std::string::npos) << r.err;
}

// ---- Directories that cannot be listed ----------------------------------------------

TEST(SizeCount, UnreadableEntriesAreCountedButNotListedOrSized) {
    ts::Drive s(ts::watchingDesk());
    ts::Unprivileged user;
    if (!user.canReach(s.dir.path())) GTEST_SKIP() << "user nobody cannot reach " << s.dir.path();
    ts::writeFile(s.desk() + "/readable", "12345");
    ts::writeFile(s.desk() + "/unreadable", std::string(100, 'u'));
    ts::makeDirs(s.desk() + "/locked");
    ts::writeFile(s.desk() + "/locked/inside", "never");
    ts::writeFile(s.desk() + "/othersfile", std::string(200, 'o'));
    user.ownTree(s.dir.path());
    chmod((s.desk() + "/unreadable").c_str(), 0200);
    chmod((s.desk() + "/locked").c_str(), 0);
    // Another owner's file that only its owner may read.
    if (user.asRoot) lchown((s.desk() + "/othersfile").c_str(), 0, 0);
    chmod((s.desk() + "/othersfile").c_str(), user.asRoot ? 0600 : 0);

    ts::RunResult r = s.run({"/AUTOSICO"}, user.options());
    if (ts::notRun(r))
        GTEST_SKIP() << "cannot run the program as an unprivileged user (status " << r.status << ")";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // . .. readable unreadable locked othersfile
    EXPECT_EQ(measured(s), pair(6, 5));
}

TEST(SizeCount, UnreadableWatchedDirectoryWarnsAndDecidesNothing) {
    ts::Drive s(ts::watchingDesk());
    ts::Unprivileged user;
    if (!user.canReach(s.dir.path())) GTEST_SKIP() << "user nobody cannot reach " << s.dir.path();
    ts::writeFile(s.desk() + "/file", "12345");
    s.previousState(storedState(3, 3, "True"));
    user.ownTree(s.dir.path());
    chmod(s.desk().c_str(), 0);
    ts::RunResult r = s.run({"/AUTOSICO"}, user.options());
    if (ts::notRun(r))
        GTEST_SKIP() << "cannot run the program as an unprivileged user (status " << r.status << ")";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Tolvane: cannot search watched directory C:\\DESKTOP: Permission denied\n");
    EXPECT_TRUE(ts::resultLines(r).empty()) << r.out;
    EXPECT_EQ(measured(s), pair(3, 3));
}

// ---- A worker that cannot be started ---------------------------------------------------

// An address space just large enough for a run without a worker leaves no
// room for the worker's stack: the start fails, is reported, and the state
// file is still written with the stored values, without waiting for ever.
TEST(SizeCount, WorkerThatCannotStartIsReportedAndNothingWaitsForIt) {
#ifdef TOLVANE_SANITIZED
    GTEST_SKIP() << "sanitizers reserve far more address space than a limit here would allow";
#else
    ts::Drive s(ts::watchingDesk());
    ts::writeFile(s.desk() + "/file", "12345");
    s.previousState(storedState(9, 99, "True"));
    const long limit = ts::addressSpaceThatRuns(s, {});
    if (limit < 0) GTEST_SKIP() << "no address space limit up to 256 MiB lets the program run";
    ts::RunOptions o;
    o.addressSpaceLimit = limit;
    o.timeoutSeconds = 20;
    ts::RunResult r = s.run({"/AUTOSICO"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Tolvane: cannot start the size and count worker: ", 0), 0u) << r.err;
    EXPECT_TRUE(ts::resultLines(r).empty()) << r.out;
    EXPECT_EQ(measured(s), pair(9, 99));
    EXPECT_EQ(s.stored("MustSwitchOff"), "True");
#endif
}

// ---- Beside the main thread ----------------------------------------------------------

// /AUTOSICO named twice is decided once, at its first place: one worker, one
// walk (a second would add to the totals and double the count), one line.
// Its lines come at its place, before those of the later /NARC:7. (It once
// was a worker started at its place and ignored while it ran, so whether a
// second one ran hung on the timing.)
TEST(ThreadedSizeCount, GivenTwiceWhileRunningStartsOneWorker) {
    ts::Drive s(ts::watchingDesk());
    ts::writeFile(s.desk() + "/file", "12345");
    ts::writeFile(s.desk() + "/" + std::string(250, 'a'), "");
    ts::makeDirs(s.desk() + "/" + std::string(250, 'b') + "/" + std::string(250, 'c'));
    ts::writeFile(s.desk() + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" + std::string(90, 'd'),
                  "too long");
    ts::RunResult r = s.run({"/AUTOSICO", "/AUTOSICO", "/NARC:7"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    // DESKTOP . .. file a b; b . .. c; c . .. d
    EXPECT_EQ(measured(s), pair(11, 5));
    EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{kActivated, "OS/2 will hold 7 backups of your WPS"}));
    EXPECT_NE(r.err.find("Tolvane: 1 entry under C:\\DESKTOP"), std::string::npos) << r.err;
    EXPECT_EQ(s.stored("arg02"), "/AUTOSICO");
}

// /AUTOSICO beside /AUTOTIME, /ON and /NARC:4: every line comes in
// command-line order, the worker's at its place, whenever its walk ends;
// the switch byte and MustSwitchOff agree with them.
TEST(ThreadedSizeCount, BesideMainThreadSwitchesTheResultsAgree) {
    const std::string on = kActivated, count = "OS/2 will hold 4 backups of your WPS";
    for (int round = 0; round < 8; ++round) {
        // The previous run switched on. The time trigger has no interval
        // and switches off again; the size trigger fires and switches on.
        ts::Drive s(ts::watchingDesk());
        ts::makeFiles(s.desk(), 30, 10);
        s.previousState(
            storedState(0, 0, "True", {"DInitiated=01.01.2020", "MInitiated=01.01.2020", "YInitiated=01.01.2020"}));
        ts::RunResult r = s.run({"/AUTOSICO", "/AUTOTIME", "/ON", "/NARC:4"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
        EXPECT_EQ(measured(s), pair(32, 300));
        EXPECT_EQ(s.countByte(), 4);

        // A call that fired wins its run: after the worker's, /AUTOTIME's
        // does not switch off. (Its line once came wherever the walk
        // ended: before, between or after the main thread's.)
        EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{on, on, count})) << r.out;
        // Whatever the order, archiving ends on, and the run remembers that
        // it switched on (once the last call decided, and the worker's
        // change was then never archived).
        EXPECT_EQ(s.switchByte(), 1);
        EXPECT_EQ(s.stored("MustSwitchOff"), "True") << r.out;
    }
}

}  // namespace
