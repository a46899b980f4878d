// The archive control file through the real executable: the two bytes, the
// result lines, the read-only attribute, the failures, and the automatic
// switch with its memory from run to run.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProfileSupport.h"
#include "ProfileWriter.h"

namespace {

using ts::kCountAt;
using ts::kSwitchAt;

std::string out(const std::string& lines) { return std::string(ts::kBanner) + lines; }

bool writable(mode_t mode) { return (mode & 0222) != 0; }

struct SwitchCase {
    const char* name;
    std::vector<std::string> args;
    unsigned char before, after;
    const char* lines;
    mode_t modeBefore;
};

TEST(Archive, SwitchWritesOneByteAndLeavesTheFileReadOnly) {
    const SwitchCase cases[] = {
        {"on", {"/ON"}, 0, 1, "WPS Archiving activated\n", 0644},
        {"off", {"/OFF"}, 1, 0, "WPS Archiving deactivated\n", 0644},
        {"on, already read-only", {"/ON"}, 0, 1, "WPS Archiving activated\n", 0444},
        {"on when on", {"/ON"}, 1, 1, "WPS Archiving activated\n", 0444},
        {"on, then off", {"/ON", "/OFF"}, 0, 0, "WPS Archiving activated\nWPS Archiving deactivated\n", 0444},
        {"off, then on", {"/OFF", "/ON"}, 0, 1, "WPS Archiving deactivated\nWPS Archiving activated\n", 0444},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive p;
        ts::writeFile(p.archive(), ts::archiveImage(c.before, 3));
        chmod(p.archive().c_str(), c.modeBefore);
        ts::RunResult r = p.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out(c.lines));
        EXPECT_EQ(p.archiveBytes(), ts::archiveImage(c.after, 3));
        EXPECT_EQ(ts::modeOf(p.archive()), c.modeBefore & 0555);
    }
}

struct NarcCase {
    const char* value;
    unsigned char stored;  // the count byte afterwards
    int shown;
    bool warned;  // no count from 1 to 9: written as ever, and said
};

// The stored count is 200 before each run, so a query shows it unsigned.
// A query reads without changing the file's mode; a count leaves it
// read-only.
TEST(Archive, NarcValues) {
    const NarcCase cases[] = {
        {"5", 5, 5, false},     {"0", 0, 0, true},      {"9", 9, 9, false},   {"10", 3, 3, true},
        {"-1", 3, 3, true},     {"", 0, 0, true},       {"x", 0, 0, true},    {"7z", 7, 7, true},
        {" 4", 4, 4, false},    {"+6", 6, 6, true},     {"-0", 0, 0, true},   {"0005", 5, 5, false},
        {"99999999999", 3, 3, true},                    {"4294967301", 3, 3, true},
        {"3?", 3, 3, true},     {"?", 200, 200, false}, {"?3", 200, 200, false},
    };
    for (const NarcCase& c : cases) {
        const std::string arg = std::string("/NARC:") + c.value;
        SCOPED_TRACE(arg);
        ts::Drive p;
        ts::writeFile(p.archive(), ts::archiveImage(0, 200));
        const mode_t modeBefore = ts::modeOf(p.archive());
        ts::RunResult r = p.run({arg});
        EXPECT_EQ(r.status, 0);
        if (c.warned)
            EXPECT_EQ(r.err, "Tolvane: " + arg + ": \"" + c.value + "\" is no number from 1 to 9, so " +
                                 std::to_string(c.stored) + " is written as the number of archives\n");
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out("OS/2 will hold " + std::to_string(c.shown) + " backups of your WPS\n"));
        EXPECT_EQ(p.archiveBytes(), ts::archiveImage(0, c.stored));
        if (c.value[0] == '?') EXPECT_EQ(ts::modeOf(p.archive()), modeBefore);
        else EXPECT_FALSE(writable(ts::modeOf(p.archive())));
    }
}

TEST(Archive, NarcThenOnChangesBothBytes) {
    ts::Drive p;
    ts::RunResult r = p.run({"/narc:5", "/ON", "/NARC:?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out("OS/2 will hold 5 backups of your WPS\nWPS Archiving activated\n"
                         "OS/2 will hold 5 backups of your WPS\n"));
    EXPECT_EQ(p.archiveBytes(), ts::archiveImage(1, 5));
    EXPECT_FALSE(writable(ts::modeOf(p.archive())));
}

// Every failure: no result line, one message, exit status 1, and the file
// as it was (or still absent).
void expectFailure(const ts::RunResult& r, const std::string& lines = "") {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out(lines));
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    // A failed write adds the line that the state was kept.
    const std::string err = ts::withoutStateKept(r.err);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << r.err;
}

const std::vector<std::vector<std::string>> kEveryAccess = {{"/ON"}, {"/OFF"}, {"/NARC:5"}, {"/NARC:?"}};

TEST(Archive, MissingFileIsNotCreated) {
    for (const auto& args : kEveryAccess) {
        SCOPED_TRACE(args[0]);
        ts::Drive p;
        ts::removeTree(p.archive());
        expectFailure(p.run(args));
        EXPECT_FALSE(ts::exists(p.archive()));
        EXPECT_EQ(ts::listDir(p.dir / "C:/OS2/BOOT"), std::vector<std::string>{});
    }
}

TEST(Archive, MissingDirectoryIsNotCreated) {
    for (const auto& args : kEveryAccess) {
        SCOPED_TRACE(args[0]);
        ts::Drive p;
        ts::removeTree(p.dir / "C:/OS2");
        ts::removeTree(p.desk());
        expectFailure(p.run(args));
        EXPECT_EQ(ts::listDir(p.dir / "C:"), std::vector<std::string>{});
    }
}

struct ShortCase {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::string> args;
    std::size_t size;
    const char* lines;  // what still succeeds
};

// The file is never extended: a position at or past its end is a failure,
// and the count's position does not wrap round to the start.
TEST(Archive, PositionsPastTheEndFail) {
    const ShortCase cases[] = {
        {"query, count byte missing", {}, {"/NARC:?"}, kCountAt, ""},
        {"count, count byte missing", {}, {"/NARC:5"}, kCountAt, ""},
        {"switch at the end", {}, {"/ON"}, kSwitchAt, ""},
        {"switch there, count not", {}, {"/ON", "/NARC:5"}, kCountAt, "WPS Archiving activated\n"},
        {"FileOffset at the end", {"FileOffset=512"}, {"/ON"}, 512, ""},
        {"FileOffset past the end", {"FileOffset=100000"}, {"/OFF"}, 512, ""},
        {"count at the end", {"FileOffset=504"}, {"/NARC:5"}, 512, ""},
        {"FileOffset 2^32-1, count", {"FileOffset=4294967295"}, {"/NARC:5"}, 512, ""},
        {"FileOffset -1, query", {"FileOffset=-1"}, {"/NARC:?"}, 512, ""},
        {"FileOffset 2^32-1, switch", {"FileOffset=4294967295"}, {"/ON"}, 512, ""},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive p(c.settings);
        const std::string before = ts::archiveImage(0, 0, c.size);
        ts::writeFile(p.archive(), before);
        ts::RunResult r = p.run(c.args);
        expectFailure(r, c.lines);
        std::string after = before;
        if (std::string(c.lines).find("activated") != std::string::npos) after[kSwitchAt] = 1;
        EXPECT_EQ(p.archiveBytes(), after);
        // A query reads only: it leaves the mode as the drive made it.
        if (c.args.back() != "/NARC:?") {
            EXPECT_FALSE(writable(ts::modeOf(p.archive())));
        }
    }
}

// The last byte of the file is a position like any other.
TEST(Archive, LastBytesAreReachable) {
    ts::Drive p({"FileOffset=503"});
    ts::writeFile(p.archive(), ts::archiveImage(0, 0));
    ts::RunResult r = p.run({"/ON", "/NARC:6"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out("WPS Archiving activated\nOS/2 will hold 6 backups of your WPS\n"));
    std::string expected = ts::archiveImage(0, 0);
    expected[503] = 1;
    expected[511] = 6;
    EXPECT_EQ(p.archiveBytes(), expected);
}

// Another process holds the file open for writing, with its lock.
TEST(Archive, LockedFileIsLeftAlone) {
    for (const auto& args : kEveryAccess) {
        SCOPED_TRACE(args[0]);
        ts::Drive p;
        const std::string before = ts::archiveImage(0, 4);
        ts::writeFile(p.archive(), before);
        int fd = open(p.archive().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        ts::RunResult r = p.run(args);
        close(fd);
        expectFailure(r);
        EXPECT_EQ(p.archiveBytes(), before);
    }
}

// A file whose attribute cannot be changed (immutable) cannot be opened for
// writing either. Its owner can always make a file writable, so only root
// can produce one here.
TEST(Archive, FileThatCannotBeMadeWritable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for chattr +i";
    for (const auto& args : kEveryAccess) {
        SCOPED_TRACE(args[0]);
        ts::Drive p;
        const std::string before = ts::archiveImage(1, 4);
        ts::writeFile(p.archive(), before);
        chmod(p.archive().c_str(), 0444);
        ts::Unwritable locked(p.archive());
        if (!locked.ok()) GTEST_SKIP() << locked.why();
        const ts::RunResult r = p.run(args);
        if (args[0] == "/NARC:?") {
            // The query only reads, so it answers as on a read-only volume.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, out("OS/2 will hold 4 backups of your WPS\n"));
        } else {
            expectFailure(r);
        }
        EXPECT_EQ(p.archiveBytes(), before);
    }
}

struct AutoCase {
    const char* name;
    const char* previous;  // nullptr: no MustSwitchOff line
    std::vector<std::string> args;
    bool firing;           // the state's dates are missing, so /AUTOTIME fires
    unsigned char after;   // the switch byte starts at 1 when it was "True", else 0
    const char* lines;
    const char* recorded;
};

// With no interval set, /AUTOTIME fires exactly when a last date is not 10
// characters long, whatever the clock says.
TEST(Archive, AutomaticSwitchRemembersOnlyTrue) {
    const char* on = "WPS Archiving activated\n";
    const char* off = "WPS Archiving deactivated\n";
    const AutoCase cases[] = {
        {"True, fires", "True", {"/AUTOTIME"}, true, 1, on, "True"},
        {"True, does not fire", "True", {"/AUTOTIME"}, false, 0, off, "False"},
        {"true, fires", "true", {"/AUTOTIME"}, true, 1, on, "True"},
        {"true, does not fire", "true", {"/AUTOTIME"}, false, 0, "", "true"},
        {"False, does not fire", "False", {"/AUTOTIME"}, false, 0, "", "False"},
        {"True with a blank, does not fire", "True ", {"/AUTOTIME"}, false, 0, "", "True "},
        {"none, fires", nullptr, {"/AUTOTIME"}, true, 1, on, "True"},
        {"none, does not fire", nullptr, {"/AUTOTIME"}, false, 0, "", ""},
        // The second call finds the dates the first one set: not due. The
        // first call fired, and a call that fired wins its run: the second
        // leaves the byte and the memory alone.
        {"True, fires then not", "True", {"/AUTOTIME", "/AUTOTIME"}, true, 1, on, "True"},
        {"False, fires then not", "False", {"/AUTOTIME", "/AUTOTIME"}, true, 1, on, "True"},
        {"True, only /ON", "True", {"/ON"}, false, 1, on, "True"},
        {"none, only /OFF", nullptr, {"/OFF"}, false, 0, off, ""},
    };
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive p;
        const bool wasOn = c.previous && std::string(c.previous) == "True";
        ts::writeFile(p.archive(), ts::archiveImage(wasOn ? 1 : 0, 3));
        std::vector<std::string> state;
        if (!c.firing)
            for (const char* key : {"DInitiated", "MInitiated", "YInitiated"}) state.push_back(std::string(key) + "=01.02.1997");
        if (c.previous) state.push_back(std::string("MustSwitchOff=") + c.previous);
        p.previousState(state);

        ts::RunResult r = p.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out(c.lines));
        EXPECT_EQ(p.archiveBytes(), ts::archiveImage(c.after, 3));
        const std::string written = p.state();
        EXPECT_NE(written.find("\r\nMustSwitchOff=" + std::string(c.recorded) + "\r\n"), std::string::npos) << written;
    }
}

// A switch that could not be written is not recorded: the state stays as
// it was, so that the next run decides again (recording True, and the new
// dates, would switch off an archive that never happened).
TEST(Archive, AutomaticSwitchRecordsWithoutTheFile) {
    ts::Drive p;
    ts::removeTree(p.archive());
    ts::RunResult r = p.run({"/AUTOTIME"});
    expectFailure(r);
    EXPECT_NE(r.err.find("the next run decides again"), std::string::npos) << r.err;
    EXPECT_EQ(p.state(), "");
}

// The workers of a run measure and never touch the archive: every access
// comes from the main thread at its argument's place, so a run's accesses
// never meet each other at the file's lock (it is per open, so two
// overlapping accesses of one process would refuse each other).
TEST(ArchiveThreaded, AccessesOfARunTakeTurns) {
    ts::Drive p({"CheckDir=\\DESKTOP", "FileCountPercent=1", "ApplPercent=1"});
    ts::makeFiles(p.desk(), 50, 10);
    ts::writeProfile(p.userProfile(), {{"PM_Workplace", {{"k", "v"}}}});
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ts::RunResult r = p.run({"/AUTOSICO", "/ON", "/AUTOINI", "/OFF", "/NARC:4", "/ON", "/AUTOTIME", "/OFF"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(p.archiveBytes()[kSwitchAt], 0);
        EXPECT_FALSE(writable(ts::modeOf(p.archive())));
    }
}

}  // namespace
