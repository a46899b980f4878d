// The walk of /AUTOSICO and the paths it is given, through the real
// executable: names and settings that would lead it out of the watched
// tree or out of the drives, and a walk that runs out of descriptors. Then
// the layer under the walk, against a directory swapped while it is walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "Platform.h"
#include "ProfileSupport.h"
#include "ProcessSupport.h"

namespace {

using std::string;
using Lines = std::vector<string>;

const char* const kActivated = "WPS Archiving activated";

string lastComponent(const string& path) { return path.substr(path.rfind('/') + 1); }

// ---- Host names with backslashes ------------------------------------------------

// The watched directory holds the file "a" of 7 bytes and the entries of
// the case, whose names hold backslashes; beside the drive lies "outside"
// with a file of 5,000 bytes. Joined into the walk's paths, such a name
// would be read as several components.
struct BackslashCase {
    const char* name;
    Lines dirs;
    Lines files;  // of 1,000 bytes each
};
void PrintTo(const BackslashCase& c, std::ostream* os) { *os << c.name; }

const BackslashCase kBackslashes[] = {
    {"DirectoryNamedToClimbOutOfTheTree", {"..\\..\\outside"}, {}},
    {"DirectoryNamedAsItsOwnDirectory", {".\\"}, {}},
    // Each would hold the whole tree again: a walk that never ends.
    {"TwoSuchDirectories", {".\\", ".\\."}, {}},
    {"FileNamedToLieOutsideTheTree", {}, {"..\\..\\outside\\big"}},
};

class Backslashes : public ::testing::TestWithParam<BackslashCase> {};

TEST_P(Backslashes, AreCountedNeitherWalkedNorSizedAndReportedOnce) {
    const BackslashCase& c = GetParam();
    ts::Drive d({"CheckDir=\\DESKTOP"});
    ts::writeFile(d.desk() + "/a", "1234567");
    ts::makeDirs(d.path("outside"));
    ts::writeFile(d.path("outside/big"), string(5000, 'o'));
    for (const string& name : c.dirs) ts::makeDirs(d.desk() + "/" + name);
    for (const string& name : c.files) ts::writeFile(d.desk() + "/" + name, string(1000, 'f'));

    ts::RunOptions options;
    options.timeoutSeconds = 20;
    const ts::RunResult r = d.run({"/AUTOSICO"}, options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::resultLines(r), Lines{kActivated});
    const std::size_t n = c.dirs.size() + c.files.size();
    EXPECT_EQ(d.stored("FileCount"), std::to_string(3 + n));
    EXPECT_EQ(d.stored("FilesSize"), "7");

    const string head = "Tolvane: " + std::to_string(n) + (n == 1 ? " entry" : " entries") +
                        " under C:\\DESKTOP held a backslash in the name, which no OS/2 name can, and " +
                        (n == 1 ? "was" : "were") + " counted but neither walked nor sized; the first: C:\\DESKTOP\\";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const string first = r.err.substr(head.size());
    Lines names = c.dirs;
    names.insert(names.end(), c.files.begin(), c.files.end());
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const string& name) { return first == name + "\n"; }))
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Names, Backslashes, ::testing::ValuesIn(kBackslashes),
                         [](const ::testing::TestParamInfo<BackslashCase>& info) { return string(info.param.name); });

// ---- A walk that cannot go on ---------------------------------------------------------

// d.desk() gets `levels` nested directories, each with a file of 5 bytes.
void nest(const ts::Drive& d, int levels) {
    string path = d.desk();
    for (int i = 0; i < levels; ++i) {
        path += "/d" + std::to_string(i);
        ts::makeDirs(path);
        ts::writeFile(path + "/f", "12345");
    }
}

// The walk holds a descriptor for each level it is in: eight in all cannot
// hold twelve levels. What it met up to there is no measurement of the
// tree, so nothing is decided on it and the stored values stay.
TEST(WalkShortOfResources, RunningOutOfDescriptorsFailsTheMeasurement) {
    ts::Drive d({"CheckDir=\\DESKTOP"});
    nest(d, 12);
    d.previousState({"FileCount=1000", "FilesSize=1000", "MustSwitchOff=False"});
    const ts::RunResult r = ts::runThroughShell(d, {"/AUTOSICO"}, "ulimit -n 8", "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(ts::resultLines(r), Lines{});
    // Each problem is one line; the state file may have wanted a descriptor too.
    const Lines errors = ts::splitLines(r.err);
    for (const string& line : errors) EXPECT_EQ(line.rfind("Tolvane: ", 0), 0u) << line;
    const string failure = "Tolvane: cannot measure C:\\DESKTOP: Too many open files at C:\\DESKTOP\\d0\\";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const string& line) {
        return line.rfind(failure, 0) == 0 &&
               line.find("; nothing is decided and the stored measurements stay") != string::npos;
    })) << r.err;
    EXPECT_EQ(d.stored("FileCount"), "1000");
    EXPECT_EQ(d.stored("FilesSize"), "1000");
    EXPECT_EQ(d.stored("MustSwitchOff"), "False");
    EXPECT_EQ(d.switchByte(), 0);
}

TEST(WalkShortOfResources, AShallowTreeIsMeasuredUnderTheSameLimit) {
    ts::Drive d({"CheckDir=\\DESKTOP"});
    nest(d, 1);
    const ts::RunResult r = ts::runThroughShell(d, {"/AUTOSICO"}, "ulimit -n 8", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ts::resultLines(r), Lines{kActivated});
    EXPECT_EQ(d.stored("FileCount"), "6");  // DESKTOP: . .. d0; d0: . .. f
    EXPECT_EQ(d.stored("FilesSize"), "5");
}

// ---- Paths that would leave the drives -----------------------------------------------

// With no drive at all, CheckDir is "\": the working directory, which holds
// the drives. The settings and the state file lie on drive D:, a link to a
// directory outside it, so that the walk meets only what the test made.
TEST(WalkPaths, WithoutADriveTheWalkStaysInTheWorkingDirectory) {
    ts::Drive d;
    ts::TempDir volume;
    ASSERT_EQ(symlink(volume.path().c_str(), d.path("D:").c_str()), 0);
    ts::writeFile(volume / "Tolvane.INA", ts::crlf({"BootDir=\\OS2\\BOOT\\",
                                                     "FileKey=" + ts::shiftForward("WPSARCH.DAT"),
                                                     "LogFile=Tolvane.LOG"}));
    ts::makeDirs(d.path("OS2/BOOT"));
    ts::writeFile(d.path("OS2/BOOT/WPSARCH.DAT"), ts::archiveImage(0, 3));

    ts::RunOptions options;
    options.argv0 = "D:\\tolvane";
    options.timeoutSeconds = 20;
    const ts::RunResult r = d.run({"/AUTOSICO"}, options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ts::resultLines(r), Lines{kActivated});
    const string state = ts::readFile(volume / "Tolvane.LOG");
    // Here: . .. Tolvane.INA C: D: OS2; C: 4; C:\OS2 3; C:\OS2\BOOT 3;
    // C:\DESKTOP 2; OS2 3; OS2\BOOT 3.
    EXPECT_EQ(ts::stateValue(state, "FileCount"), "24");
    EXPECT_EQ(ts::stateValue(state, "FilesSize"), std::to_string(ts::readFile(d.path("Tolvane.INA")).size() + 1024));
    EXPECT_EQ(static_cast<unsigned char>(ts::readFile(d.path("OS2/BOOT/WPSARCH.DAT"))[ts::kSwitchAt]), 1);
    EXPECT_EQ(d.switchByte(), 0);
}

// An archive control file beside the program directory, named by a path
// that climbs out of the drive: OS/2 stops ".." at the drive's root, so
// the path names a file on the drive, which does not exist.
struct ClimbCase {
    const char* name;
    std::function<Lines(const string& victim)> settings;
};
void PrintTo(const ClimbCase& c, std::ostream* os) { *os << c.name; }

const ClimbCase kClimbs[] = {
    {"BootDir", [](const string& v) {
         return Lines{"OSBootDrive=C:", "BootDir=\\..\\..\\" + v + "\\", "FileKey=" + ts::shiftForward("WPSARCH.DAT")};
     }},
    {"FileKey", [](const string& v) {
         return Lines{"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\",
                      "FileKey=" + ts::shiftForward("..\\..\\..\\..\\" + v + "\\WPSARCH.DAT")};
     }},
    {"BootDirWithoutADrive", [](const string& v) {
         return Lines{"BootDir=..\\" + v + "\\", "FileKey=" + ts::shiftForward("WPSARCH.DAT")};
     }},
};

class ArchivePathClimbing : public ::testing::TestWithParam<ClimbCase> {};

TEST_P(ArchivePathClimbing, NeverReachesAFileOutsideTheDrives) {
    ts::Drive d;
    ts::TempDir outside;
    const string victim = outside / "WPSARCH.DAT";
    ts::writeFile(victim, ts::archiveImage(0, 3));
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    Lines settings = GetParam().settings(lastComponent(outside.path()));
    settings.push_back("LogFile=Tolvane.LOG");
    d.settings(settings);

    const ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ts::resultLines(r), Lines{});
    EXPECT_EQ(r.err.rfind("Tolvane: cannot open archive control file ", 0), 0u) << r.err;
    EXPECT_EQ(ts::readFile(victim), ts::archiveImage(0, 3));
    EXPECT_EQ(ts::modeOf(victim), 0644u);
}

INSTANTIATE_TEST_SUITE_P(Settings, ArchivePathClimbing, ::testing::ValuesIn(kClimbs),
                         [](const ::testing::TestParamInfo<ClimbCase>& info) { return string(info.param.name); });

// Key files named through "..": within the drive they are found, beyond
// its root they are not.
TEST(WalkPaths, KeyFilesNamedThroughDotDotStayOnTheDrive) {
    ts::Drive d({"CheckDir=\\DESKTOP", "KeyFile=\\OS2\\KEYS.LST"});
    ts::TempDir outside;
    const string v = lastComponent(outside.path());
    ts::writeFile(outside / "big", string(5000, 'o'));
    ts::writeFile(d.desk() + "/a", "1234567");
    ts::writeFile(d.path("C:/OS2/K.DAT"), string(100, 'k'));
    ts::writeFile(d.path("C:/OS2/KEYS.LST"), "12345678C:\\..\\OS2\\K.DAT\n"
                                             "12345678C:\\..\\..\\" + v + "\\big\n"
                                             "12345678..\\..\\..\\" + v + "\\big\n");
    const ts::RunResult r = d.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.stored("FileCount"), "3");
    EXPECT_EQ(d.stored("FilesSize"), "107");
}

// Of several files whose names match ignoring case, the smallest name is
// taken, whichever was made first.
TEST(WalkPaths, KeyFileSpelledOtherwiseIsTheSmallestOfItsMatches) {
    for (const bool upperFirst : {true, false}) {
        SCOPED_TRACE(upperFirst ? "A.LOG made first" : "a.log made first");
        ts::Drive d({"CheckDir=\\DESKTOP", "KeyFile=\\OS2\\KEYS.LST"});
        ts::writeFile(d.desk() + "/a", "1234567");
        const std::pair<string, string> made[] = {{"A.LOG", string(100, 'A')}, {"a.log", string(20, 'a')}};
        for (int i = 0; i < 2; ++i) {
            const auto& file = made[upperFirst ? i : 1 - i];
            ts::writeFile(d.path("C:/OS2/" + file.first), file.second);
        }
        ts::writeFile(d.path("C:/OS2/KEYS.LST"), "12345678A.log\n");
        const ts::RunResult r = d.run({"/AUTOSICO"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(d.stored("FilesSize"), "107");
    }
}

// ---- The layer under the walk: a directory swapped while it is walked ---------------

struct SwapCase {
    const char* name;
    std::function<void()> swap;  // done in the working directory
    bool entered;                // Desk\sub after it
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

const SwapCase kSwaps[] = {
    {"NothingSwapped", [] {}, true},
    {"SwappedForALink",
     [] {
         ASSERT_EQ(rename("Desk/sub", "Desk/old"), 0);
         ASSERT_EQ(symlink("../elsewhere", "Desk/sub"), 0);
     },
     false},
    {"SwappedForAnotherDirectory",
     [] {
         ASSERT_EQ(rename("Desk/sub", "Desk/old"), 0);
         ASSERT_EQ(rename("elsewhere", "Desk/sub"), 0);
     },
     false},
};

class SwappedDirectory : public ::testing::TestWithParam<SwapCase> {
protected:
    void SetUp() override {
        ts::makeDirs("Desk/sub");
        ts::writeFile("Desk/sub/inner", "");
        ts::makeDirs("elsewhere");
        for (const char* name : {"e1", "e2", "e3"}) ts::writeFile(string("elsewhere/") + name, "");
    }
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

// Desk lists "sub" as a directory; then it is swapped, and then entered,
// as the walk enters it next.
TEST_P(SwappedDirectory, IsNotEntered) {
    RtDirectory* outer = nullptr;
    ASSERT_EQ(rtOpenDirectory("Desk", &outer), NO_ERROR);
    DirEntry entry;
    APIRET rc;
    while ((rc = rtReadDirectory(outer, &entry)) == NO_ERROR && std::strcmp(entry.name, "sub") != 0) {
    }
    ASSERT_EQ(rc, NO_ERROR);
    ASSERT_EQ(entry.kind, EntryKind::directory);
    GetParam().swap();

    RtDirectory* inner = nullptr;
    rc = rtOpenSubdirectory(outer, entry, &inner);
    EXPECT_EQ(rc == NO_ERROR, GetParam().entered) << errorText(rc);
    if (rc == NO_ERROR) {
        Lines names;
        for (DirEntry e; rtReadDirectory(inner, &e) == NO_ERROR;) names.push_back(e.name);
        rtCloseDirectory(inner);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Lines{".", "..", "inner"}));
    }
    rtCloseDirectory(outer);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedDirectory, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return string(info.param.name); });

// A path opened on its own follows its links, as a drive's link is
// followed; only an entry just listed is taken as listed.
TEST(SwappedDirectoryByPath, IsListedWhereItsLinkLeads) {
    ts::TempDir dir;
    ts::InDirectory here(dir.path());
    ts::makeDirs("elsewhere");
    ts::writeFile("elsewhere/e1", "");
    ts::makeDirs("Desk");
    ASSERT_EQ(symlink("../elsewhere", "Desk/sub"), 0);
    RtDirectory* d = nullptr;
    ASSERT_EQ(rtOpenDirectory("Desk\\sub", &d), NO_ERROR);
    rtCloseDirectory(d);
}

}  // namespace
