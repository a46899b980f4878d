// tolvane-setup: the settings file it writes makes a boot-time run switch
// on and the next one not, on the demo drive and on a drive linked as E:;
// what it refuses leaves the directory as it was; two at once leave one
// whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "DriveSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

// The demo drive and the profile texts are read from the source tree. The drive is copied into a
// temporary directory before anything runs on it, so the tree itself stays as it was.
const std::string kSource = TOLVANE_SOURCE_DIR;
// The three triggers go into one run, as at boot. One of them firing is enough to switch archiving
// on, and the switch is taken back when a later run finds none of them firing.
const std::vector<std::string> kBootLine = {"/AUTOTIME", "/AUTOSICO", "/AUTOINI"};
// The runs see only the profiles the volume holds where OS/2 keeps them.
const std::vector<std::string> kEnv = {"TZ=UTC", "USER_INI=", "SYSTEM_INI="};

// Runs the settings maker with cwd as its working directory, which is where the drive link and
// Tolvane.INA are made. Arguments go through untouched, so a test may also pass faulty ones.
ts::RunResult setup(const std::string& cwd, const std::vector<std::string>& args) {
    ts::RunOptions options(cwd);
    options.env = kEnv;
    return ts::runProgram(ts::setupExe(), args, options);
}

// Runs the boot line in cwd and so reads the Tolvane.INA that setup() left there. The state file
// Tolvane.LOG lands in the same directory, which is how a second call sees what the first one
// recorded. The program's name is fixed to tolvane, whatever path it is started by.
ts::RunResult tolvane(const std::string& cwd) {
    ts::RunOptions options(cwd);
    options.env = kEnv;
    options.argv0 = "tolvane";
    return ts::runTolvane(kBootLine, options);
}

// The profiles of the demo, written as the demo writes them, into dir.
void demoProfiles(const std::string& dir, const std::string& user, const std::string& system) {
    // Both pairs must come out as the same type, a C string and a std::string, or the braced list
    // could not be looped over. The file names are relative to dir, and directories in them, such
    // as OS2, are made by the caller beforehand.
    for (const auto& [text, file] : {std::pair{"OS2.txt", user}, std::pair{"OS2SYS.txt", system}}) {
        ts::RunResult r = ts::runProgram(ts::mkprofileExe(), {kSource + "/demo/profiles/" + text, dir + "/" + file},
                                         ts::RunOptions());
        // ASSERT_EQ needs a function that returns void, and it ends just this function: the
        // calling test goes on after a failure here, which still counts against it.
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

// The target as the link stores it, not resolved. readlink writes no terminating zero, so the
// string is built from the length it returns. A path that is missing or no link gives an empty
// string, which equals no volume directory a test compares it with.
std::string linkTarget(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Compares whole lines: a line that merely contains the wanted text, or still ends in a carriage
// return, does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The settings maker's file, then the boot line twice: the first run finds
// everything new and switches archiving on, the second finds nothing
// changed, so nothing fires and the switch of the first is taken back.
void firstSwitchesSecondDoesNot(const std::string& work, const std::string& archive) {
    // Needs a Tolvane.INA in work and no state file yet, since a state left by an earlier run
    // would make this one the second. The archive is given by its host path, because its bytes are
    // read directly and not through the drive link.
    ts::RunResult first = tolvane(work);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");  // no comment line is taken for a misspelt setting
    EXPECT_TRUE(contains(ts::resultLines(first), ts::kOnLine)) << first.out;
    const std::string state = ts::readFile(work + "/Tolvane.LOG");
    EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), "True") << state;
    // Read between the two runs, as the second one changes it. What counts is that the byte
    // differs afterwards, not which value it has. at() throws if the file is too short to hold the
    // switch, and the test then fails instead of reading past the end.
    const int on = static_cast<unsigned char>(ts::readFile(archive).at(ts::kSwitchAt));

    ts::RunResult second = tolvane(work);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    // Both lines are checked, so a second run that said nothing at all about the switch would fail
    // too.
    EXPECT_FALSE(contains(ts::resultLines(second), ts::kOnLine)) << second.out;
    EXPECT_TRUE(contains(ts::resultLines(second), ts::kOffLine)) << second.out;
    EXPECT_EQ(ts::stateValue(ts::readFile(work + "/Tolvane.LOG"), "MustSwitchOff"), "False");
    EXPECT_NE(static_cast<unsigned char>(ts::readFile(archive).at(ts::kSwitchAt)), on);
}

TEST(Setup, OnTheDemoDriveTheBootLineSwitchesOnceThenNot) {
    ts::TempDir root;
    const std::string volume = root / "drive";
    // The target must not exist yet: cp -R then makes it the copy itself, while into an existing
    // directory it would put the tree one level deeper, as drive/drive. The profiles follow
    // afterwards because they go into the OS2 directory that comes with the copy.
    ASSERT_EQ(ts::shell("cp -R \"$1\" \"$2\"", {kSource + "/demo/drive", volume}).status, 0);
    demoProfiles(volume, "OS2/OS2.INI", "OS2/OS2SYS.INI");
    const std::string work = root / "work";
    ts::makeDirs(work);

    ts::RunResult made = setup(work, {volume});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");  // profiles and desktop where the settings expect them
    EXPECT_EQ(made.out, "Linked drive C: to " + volume +
                            "\nWrote Tolvane.INA for the archive control file C:\\OS2\\BOOT\\WPSARCH.DAT\n");
    EXPECT_EQ(linkTarget(work + "/C:"), volume);
    // Written beside and linked into place: nothing else is left.
    EXPECT_EQ(ts::listDir(work), (std::vector<std::string>{"C:", "Tolvane.INA"}));
    // The settings file ends its lines with a carriage return and a line feed. Splitting at both
    // leaves lines that compare equal to the plain texts below.
    const std::vector<std::string> lines = ts::splitLines(ts::readFile(work + "/Tolvane.INA"), "\r\n");
    for (const std::string line :
         {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\", "LogFile=Tolvane.LOG", "FileOffset=207"})
        EXPECT_TRUE(contains(lines, line)) << line;
    // The key holds the file's name in shifted form, so the expected value is made with the same
    // shift that the README test expects of tolvane-filekey.
    EXPECT_TRUE(contains(lines, "FileKey=" + ts::shiftForward("WPSARCH.DAT")));

    firstSwitchesSecondDoesNot(work, volume + "/OS2/BOOT/WPSARCH.DAT");
}

// Drive E:, the volume's names in another case than the settings spell
// them, the profiles named by CONFIG.SYS with OS/2's own drive letter.
TEST(Setup, OnADriveLinkedAsETheBootLineSwitchesOnceThenNot) {
    ts::TempDir root;
    const std::string volume = root / "os2vol";
    ts::makeDirs(volume + "/os2/boot");
    ts::makeDirs(volume + "/Desktop/Folder");
    ts::writeFile(volume + "/Desktop/Folder/notes.txt", std::string(1000, 'n'));
    ts::writeFile(volume + "/os2/boot/archbase.$$$", ts::archiveImage(0, 3));
    // A second file in the boot directory that must not be taken for a candidate: its 5 bytes are
    // far below the 216 that the maker asks for. Without that limit the choice between two files
    // would be refused.
    ts::writeFile(volume + "/os2/boot/small.cmd", "rem\r\n");
    demoProfiles(volume, "os2/os2.ini", "os2/os2sys.ini");
    const std::string work = root / "work";
    ts::makeDirs(work);

    // The letter is given in lower case, yet the link, the messages and OSBootDrive have it as E:.
    // The directories are reported as the settings spell them, OS2\BOOT, while the archive file
    // keeps the name it has on the volume.
    ts::RunResult made = setup(work, {"--drive", "e:", volume});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.out, "Linked drive E: to " + volume +
                            "\nWrote Tolvane.INA for the archive control file E:\\OS2\\BOOT\\archbase.$$$\n");
    EXPECT_EQ(linkTarget(work + "/E:"), volume);
    EXPECT_FALSE(ts::exists(work + "/C:"));
    const std::vector<std::string> lines = ts::splitLines(ts::readFile(work + "/Tolvane.INA"), "\r\n");
    EXPECT_TRUE(contains(lines, "OSBootDrive=E:"));
    EXPECT_TRUE(contains(lines, "FileKey=" + ts::shiftForward("archbase.$$$")));

    firstSwitchesSecondDoesNot(work, volume + "/os2/boot/archbase.$$$");
}

// Profiles elsewhere than OS2\OS2.INI: the maker says which variable to
// set, to the path CONFIG.SYS gives (its drive made the linked one) where
// the file is there, else to be found; the file is written all the same.
TEST(Setup, SaysWhichProfileVariableToSet) {
    ts::TempDir root;
    const std::string volume = root / "vol";
    ts::makeDirs(volume + "/OS2/BOOT");
    ts::makeDirs(volume + "/DESKTOP");
    ts::writeFile(volume + "/OS2/BOOT/ARCHBASE.$$$", ts::archiveImage(0, 3));
    ts::writeFile(volume + "/CONFIG.SYS", "SET USER_INI=C:\\PROFILES\\USER.INI\r\nSET SYSTEM_INI=C:\\GONE.INI\r\n");
    // Neither profile gets the place where the maker looks first. The user profile is moved below
    // to where CONFIG.SYS names it; the system profile becomes OS2SYS.X, while CONFIG.SYS names a
    // GONE.INI that does not exist. So one message can name a path and the other can only ask for
    // one.
    demoProfiles(volume, "user.ini", "OS2/OS2SYS.X");
    ts::makeDirs(volume + "/PROFILES");
    ASSERT_EQ(rename((volume + "/user.ini").c_str(), (volume + "/PROFILES/USER.INI").c_str()), 0);
    const std::string work = root / "work";
    ts::makeDirs(work);

    ts::RunResult made = setup(work, {"--drive=E:", volume});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> err = ts::splitLines(made.err);
    ASSERT_EQ(err.size(), 2u) << made.err;
    EXPECT_EQ(err[0], "tolvane-setup: no user profile at E:\\OS2\\OS2.INI; CONFIG.SYS names E:\\PROFILES\\USER.INI: "
                      "set USER_INI=E:\\PROFILES\\USER.INI in tolvane's environment for /AUTOINI");
    // The 59 characters end at the word host. The host path after it lies in a temporary directory
    // and differs from run to run.
    EXPECT_EQ(err[1].compare(0, 59, "tolvane-setup: no system profile at E:\\OS2\\OS2SYS.INI (host"), 0) << err[1];
    EXPECT_NE(err[1].find("; set SYSTEM_INI in tolvane's environment"), std::string::npos) << err[1];
    EXPECT_TRUE(ts::exists(work + "/Tolvane.INA"));

    // Set as it says, the profile is found.
    ts::RunOptions options(work);
    // USER_INI gets exactly the value that the first message advised, so the advice is tried out
    // and not just read.
    options.env = {"TZ=UTC", "USER_INI=E:\\PROFILES\\USER.INI", "SYSTEM_INI="};
    options.argv0 = "tolvane";
    ts::RunResult run = ts::runTolvane({"/AUTOINI"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

TEST(Setup, SaysWhereTheDesktopIsMissing) {
    ts::TempDir root;
    const std::string volume = root / "vol";
    ts::makeDirs(volume + "/OS2/BOOT");
    ts::writeFile(volume + "/OS2/BOOT/ARCHBASE.$$$", ts::archiveImage(0, 3));
    // Both profiles lie where they are expected, so the missing desktop is the first thing the
    // maker has to say. It is a warning and no refusal: the status is still 0.
    demoProfiles(volume, "OS2/OS2.INI", "OS2/OS2SYS.INI");
    const std::string work = root / "work";
    ts::makeDirs(work);
    ts::RunResult made = setup(work, {volume});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err.compare(0, 41, "tolvane-setup: no directory C:\\DESKTOP (h"), 0) << made.err;
    EXPECT_NE(made.err.find("set CheckDir in Tolvane.INA"), std::string::npos) << made.err;
}

// What is refused: the reason on standard error, exit 1, and the working
// directory as it was, no drive link made and no file written.
struct RefusedCase {
    // Becomes the end of the test's name, so it may hold letters, digits and underscores and must
    // differ from the other labels.
    const char* label;
    // Runs after the usual volume and the empty working directory are made, and before the
    // directory is listed. What it puts into work therefore belongs to the state that must
    // survive.
    std::function<void(const std::string& volume, const std::string& work)> prepare;
    std::vector<std::string> extraArgs;   // before the volume directory
    // Taken relative to the directory that holds vol and work, not to the volume: "absent" stands
    // for a sibling of vol that nobody makes, and "plain" for the file that its case writes
    // through vol/../plain.
    std::string volumeName;               // "" for the volume made
    std::vector<std::string> saying;      // each in the message
};

// GoogleTest finds this by the type's namespace, so it has to stay beside RefusedCase. Without it
// a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class Refuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refuses, LeavingTheDirectoryAsItWas) {
    const RefusedCase& c = GetParam();
    ts::TempDir root;
    const std::string volume = root / "vol";
    ts::makeDirs(volume + "/OS2/BOOT");
    ts::writeFile(volume + "/OS2/BOOT/ARCHBASE.$$$", ts::archiveImage(0, 3));
    const std::string work = root / "work";
    ts::makeDirs(work);
    c.prepare(volume, work);
    // Listed after prepare, so that a link or file the case itself made is expected to be there
    // afterwards as well.
    const std::vector<std::string> before = ts::listDir(work);
    // Covers the settings file under this exact spelling; for TOLVANE.INA the listing has to do.
    // An empty text means there is nothing to compare.
    const std::string settingsBefore = ts::exists(work + "/Tolvane.INA") ? ts::readFile(work + "/Tolvane.INA") : "";

    std::vector<std::string> args = c.extraArgs;
    args.push_back(c.volumeName.empty() ? volume : root / c.volumeName);
    ts::RunResult r = setup(work, args);
    EXPECT_EQ(r.status, 1);
    // A refusal must not announce a drive link either, even one that is taken back afterwards.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.compare(0, 15, "tolvane-setup: "), 0) << r.err;
    for (const std::string& words : c.saying) EXPECT_NE(r.err.find(words), std::string::npos) << words << "\n" << r.err;
    EXPECT_EQ(ts::listDir(work), before);
    if (!settingsBefore.empty()) {
        EXPECT_EQ(ts::readFile(work + "/Tolvane.INA"), settingsBefore);
    }
    // The listing shows names alone. Where a C: was there beforehand, its target tells whether it
    // was turned to the volume.
    if (ts::exists(work + "/C:")) {
        EXPECT_NE(linkTarget(work + "/C:"), volume);
    }
}

// For a case whose fault lies in the arguments alone and needs no change to the usual volume.
void nothing(const std::string&, const std::string&) {}

// A row gives the label, the change to the volume or working directory, the extra arguments, the
// volume's name and the words the message must hold. The first row runs as
// Setup/Refuses.LeavingTheDirectoryAsItWas/ExistingSettingsFile.
INSTANTIATE_TEST_SUITE_P(
    Setup, Refuses,
    ::testing::Values(
        RefusedCase{"ExistingSettingsFile",
                    [](const std::string&, const std::string& work) {
                        // Names drive D:, while the maker would write C: here, so a replaced file
                        // would show by its text.
                        ts::writeFile(work + "/Tolvane.INA", "OSBootDrive=D:\r\n");
                    },
                    {},
                    "",
                    {"Tolvane.INA (host path ", "is there already and is never replaced"}},
        RefusedCase{"ExistingSettingsFileInAnotherCase",
                    [](const std::string&, const std::string& work) { ts::writeFile(work + "/TOLVANE.INA", "x"); },
                    {},
                    "",
                    {"TOLVANE.INA", "is there already"}},
        RefusedCase{"ExistingDriveLink",
                    [](const std::string&, const std::string& work) {
                        // The target need not exist: the name C: being taken is enough for the
                        // refusal, and the message has to say where the link leads.
                        ASSERT_EQ(symlink("/mnt/elsewhere", (work + "/C:").c_str()), 0);
                    },
                    {},
                    "",
                    {"drive C: is in the working directory ", "a symbolic link C: to /mnt/elsewhere",
                     "never replaced"}},
        RefusedCase{"ExistingDriveDirectoryInLowerCase",
                    [](const std::string&, const std::string& work) { ts::makeDirs(work + "/c:"); },
                    {},
                    "",
                    {"drive C: is in", "a directory c:", "--drive"}},
        RefusedCase{"ExistingDriveNamed",
                    [](const std::string&, const std::string& work) { ts::writeFile(work + "/E:", ""); },
                    {"--drive", "E:"},
                    "",
                    {"drive E: is in", "a file E:"}},
        RefusedCase{"NoCandidate",
                    [](const std::string& volume, const std::string&) {
                        // One byte too short. The switch byte is at position 207 and the count
                        // byte at 215, so a file needs 216 bytes to hold both, and one of 215 ends
                        // at position 214. This replaces the valid image that the test wrote
                        // before.
                        ts::writeFile(volume + "/OS2/BOOT/ARCHBASE.$$$", std::string(215, 'a'));
                        ts::writeFile(volume + "/OS2/BOOT/OTHER.DAT", "12345");
                    },
                    {},
                    "",
                    {"no file in C:\\OS2\\BOOT (host path ", "216 bytes or more", "nothing is written",
                     "\n  ARCHBASE.$$$  215 bytes\n  OTHER.DAT  5 bytes\n"}},
        RefusedCase{"EmptyBootDirectory",
                    [](const std::string& volume, const std::string&) {
                        // The directory stays and is merely empty, which gets another message than
                        // a directory that is missing.
                        unlink((volume + "/OS2/BOOT/ARCHBASE.$$$").c_str());
                    },
                    {},
                    "",
                    {"no file in C:\\OS2\\BOOT", "it holds no file"}},
        RefusedCase{"SeveralCandidates",
                    [](const std::string& volume, const std::string&) {
                        // The third argument is the image's size: 300 bytes are enough for a
                        // candidate, beside the 512 of ARCHBASE.$$$. The file tiny, with its 1
                        // byte, is none.
                        ts::writeFile(volume + "/OS2/BOOT/COPY.$$$", ts::archiveImage(1, 3, 300));
                        ts::writeFile(volume + "/OS2/BOOT/tiny", "t");
                    },
                    {},
                    "",
                    {"several files in C:\\OS2\\BOOT", "cannot be told",
                     "They are:\n  ARCHBASE.$$$  512 bytes\n  COPY.$$$  300 bytes\n"}},
        // Neither names a file tolvane would find by the FileKey made of it.
        RefusedCase{"NameBeyondAscii",
                    [](const std::string& volume, const std::string&) {
                        // The two escaped bytes are one letter in UTF-8. The second escape ends at
                        // R because R is no hexadecimal digit; a name going on with A to F would
                        // need the literal split there. The message is expected to print the bytes
                        // as escapes, hence the doubled backslashes below.
                        ASSERT_EQ(rename((volume + "/OS2/BOOT/ARCHBASE.$$$").c_str(),
                                         (volume + "/OS2/BOOT/\xc3\x84RCH.$$$").c_str()),
                                  0);
                    },
                    {},
                    "",
                    {"\\xc3\\x84RCH.$$$ holds letters beyond ASCII", "tolvane-filekey", "nothing is written"}},
        RefusedCase{"NameWithBackslash",
                    [](const std::string& volume, const std::string&) {
                        // On the host a backslash is an ordinary character in a file name, but in
                        // an OS/2 path it separates directories: A\B.$$$ would be read as B.$$$ in
                        // a directory A.
                        ASSERT_EQ(rename((volume + "/OS2/BOOT/ARCHBASE.$$$").c_str(),
                                         (volume + "/OS2/BOOT/A\\B.$$$").c_str()),
                                  0);
                    },
                    {},
                    "",
                    {"A\\B.$$$ holds a backslash"}},
        RefusedCase{"NoBootDirectory",
                    [](const std::string& volume, const std::string&) { ts::removeTree(volume + "/OS2/BOOT"); },
                    {},
                    "",
                    {"no directory C:\\OS2\\BOOT (host path ", "nothing is written"}},
        RefusedCase{"NothingMounted",
                    [](const std::string& volume, const std::string&) { ts::removeTree(volume + "/OS2"); },
                    {},
                    "",
                    {"no directory C:\\OS2\\BOOT", "is empty: is the volume mounted there?"}},
        RefusedCase{"VolumeMissing", nothing, {}, "absent", {"volume directory ", "absent: No such file or directory"}},
        RefusedCase{"VolumeIsAFile",
                    [](const std::string& volume, const std::string&) { ts::writeFile(volume + "/../plain", ""); },
                    {},
                    "plain",
                    {"plain is no directory"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST(Setup, UsageHelpAndVersion) {
    ts::TempDir work;
    // A wrong command line exits with 2, unlike the 1 of a refused volume. The errStart text is a
    // beginning: the comparison covers just its own length, so an empty one asks nothing of
    // standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errStart;
    } cases[] = {
        {{}, 2, "", "tolvane-setup: no volume directory given\nusage: tolvane-setup [--drive X:] VOLUME_DIR\n"},
        {{"a", "b"}, 2, "", "tolvane-setup: one volume directory only\n"},
        {{"--drive", "EE:", "v"}, 2, "", "tolvane-setup: --drive EE: is no drive"},
        {{"--drive"}, 2, "", "tolvane-setup: --drive needs a drive"},
        {{"-x"}, 2, "", "tolvane-setup: unknown option -x"},
        {{"--version"}, 0, "Tolvane V1.4\n", ""},
    };
    for (const Case& c : cases) {
        ts::RunResult r = setup(work.path(), c.args);
        EXPECT_EQ(r.status, c.status) << c.errStart;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.compare(0, c.errStart.size(), c.errStart), 0) << r.err;
    }
    ts::RunResult help = setup(work.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    // Help that was asked for goes to standard output with status 0, while the same usage line
    // after a missing argument goes to standard error.
    EXPECT_EQ(help.out.compare(0, 45, "usage: tolvane-setup [--drive X:] VOLUME_DIR\n"), 0) << help.out;
    // The calls shared one directory, so this shows that none of them left a link or a file.
    EXPECT_EQ(ts::listDir(work.path()), std::vector<std::string>());
}

// Two makers at once in one directory, each for its own drive: however
// they meet, one writes the file and keeps its drive, the other refuses
// and takes its drive link back, and the file is the winner's, whole.
TEST(Setup, TwoAtOnceLeaveOneWholeFile) {
    ts::TempDir root;
    const std::string volume = root / "vol";
    ts::makeDirs(volume + "/OS2/BOOT");
    ts::makeDirs(volume + "/DESKTOP");
    ts::writeFile(volume + "/OS2/BOOT/ARCHBASE.$$$", ts::archiveImage(0, 3));
    demoProfiles(volume, "OS2/OS2.INI", "OS2/OS2SYS.INI");
    // How the two overlap differs from round to round, so one round would prove little. Each round
    // needs a new directory, because a settings file left from the last one would make both
    // refuse.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string work = root / ("work" + std::to_string(round));
        ts::makeDirs(work);
        ts::RunOptions options(work);
        options.env = kEnv;
        // Both are started before either is waited for. Their drives differ, so neither is refused
        // over the other's link and the contest is about Tolvane.INA alone.
        ts::Child d = ts::startProgram(ts::setupExe(), {"--drive", "D:", volume}, options);
        ts::Child e = ts::startProgram(ts::setupExe(), {"--drive", "E:", volume}, options);
        ts::RunResult rd = ts::finishChild(d, 60);
        ts::RunResult re = ts::finishChild(e, 60);
        // One success and one refusal add up to 0 + 1 = 1; two successes would give 0 and two
        // refusals 2. This stops the test on failure because the winner is worked out from it.
        ASSERT_EQ(rd.status + re.status, 1) << rd.err << re.err;
        const std::string winner = rd.status == 0 ? "D:" : "E:";
        const std::string loser = rd.status == 0 ? "E:" : "D:";
        EXPECT_NE((rd.status == 0 ? re : rd).err.find("Tolvane.INA"), std::string::npos);
        // The loser's link must be gone, and so must whatever it wrote on the way to the settings
        // file.
        EXPECT_EQ(ts::listDir(work), (std::vector<std::string>{winner, "Tolvane.INA"}));
        const std::string text = ts::readFile(work + "/Tolvane.INA");
        EXPECT_NE(text.find("\r\nOSBootDrive=" + winner + "\r\n"), std::string::npos);
        // The 19 characters are the last line with its line end: 17 for the setting and 2 for the
        // carriage return and line feed. A file cut short would not end in it.
        EXPECT_EQ(text.substr(text.size() - 19), "KeyValuePercent=2\r\n");
    }
}

}  // namespace
