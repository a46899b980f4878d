// The executable's entry: banner, usage, program directory and dispatch,
// through real runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DriveSupport.h"

namespace {

using std::string;
using Args = std::vector<string>;

using ts::kUsage;

TEST(Entry, NoArgumentInAnEmptyDirectoryPrintsBannerAndUsage) {
    ts::TempDir dir;
    ts::RunResult r = ts::runTolvane({}, {dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, string(ts::kBanner) + kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ts::listDir(dir.path()).empty()) << "without LogFile no state is kept";
}

TEST(Entry, UsageOnlyWithoutArguments) {
    ts::TempDir dir;
    ts::RunResult r = ts::runTolvane({"/HELP"}, {dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::kBanner);
    ASSERT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    // Searching backwards from position 0 can match at position 0 alone, so rfind means "starts
    // with" here.
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("/HELP"), string::npos) << r.err;
}

// ---- Program directory ------------------------------------------------------------

struct DirCase {
    const char* name;
    const char* argv0;
    const char* stateFile;  // relative to the current directory
    // Spelt as the state file must record it: the directory part of argv0 as typed, then
    // Tolvane.INA.
    const char* settingsPath;
    // The MustSwitchOff value of the state file that the run must have read. It is neither True
    // nor False, so the test also relies on an unknown value being carried into the new state as
    // it stands.
    const char* previousMark;
};

std::ostream& operator<<(std::ostream& os, const DirCase& c) { return os << c.name; }

class ProgramDirectory : public ::testing::TestWithParam<DirCase> {};

// Both directories hold settings and a state file, so a run that picks the wrong one still
// succeeds and is found out by what it recorded and by which file changed.
TEST_P(ProgramDirectory, SettingsAndStateLieThere) {
    const DirCase& c = GetParam();
    ts::TempDir dir;
    ts::makeDirs(dir / "SUB/DIR");
    ts::writeFile(dir / "Tolvane.INA", "LogFile=Here.LOG\r\n");
    ts::writeFile(dir / "Here.LOG", ts::stateText({"MustSwitchOff=FromHere"}));
    ts::writeFile(dir / "SUB/DIR/Tolvane.INA", "LogFile=Tolvane.LOG\r\n");
    ts::writeFile(dir / "SUB/DIR/Tolvane.LOG", ts::stateText({"MustSwitchOff=FromSub"}));
    const string other = string(c.stateFile) == "Here.LOG" ? "SUB/DIR/Tolvane.LOG" : "Here.LOG";
    const string otherBefore = ts::readFile(dir / other);

    ts::RunOptions options(dir.path());
    options.argv0 = c.argv0;
    ts::RunResult r = ts::runTolvane({}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    string state = ts::readFile(dir / c.stateFile);
    EXPECT_EQ(ts::stateValue(state, "arg00"), c.argv0);
    EXPECT_EQ(ts::stateValue(state, "InitialisationFile"), c.settingsPath);
    EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), c.previousMark) << "the previous state was read there";
    EXPECT_EQ(ts::readFile(dir / other), otherBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, ProgramDirectory,
    ::testing::Values(
        DirCase{"Backslashes", "SUB\\DIR\\tolvane.exe", "SUB/DIR/Tolvane.LOG", "SUB\\DIR\\Tolvane.INA", "FromSub"},
        DirCase{"OtherCase", "sub\\Dir\\TOLVANE.EXE", "SUB/DIR/Tolvane.LOG", "sub\\Dir\\Tolvane.INA", "FromSub"},
        DirCase{"BareName", "tolvane", "Here.LOG", "Tolvane.INA", "FromHere"},
        DirCase{"ForwardSlashesOnly", "SUB/DIR/tolvane", "Here.LOG", "Tolvane.INA", "FromHere"},
        DirCase{"DriveRelative", "D:tolvane", "Here.LOG", "Tolvane.INA", "FromHere"}),
    [](const ::testing::TestParamInfo<DirCase>& info) { return string(info.param.name); });

// The program directory and "Tolvane.INA" must fit 259 characters; a longer
// one is refused rather than cut, and nothing is read elsewhere instead.
TEST(Entry, ProgramDirectoryLongerThanItsBufferIsRefused) {
    // The limit from both sides: 247 + 1 backslash + 11 for Tolvane.INA is 259 and fits, 248 makes
    // 260 and does not.
    for (std::size_t length : {247u, 248u}) {
        SCOPED_TRACE("directory name of " + std::to_string(length) + " characters");
        const bool fits = length + 1 + 11 <= 259;
        ts::TempDir dir;
        const string name(length, 'A');
        ts::makeDirs(dir / name);
        ts::writeFile(dir / name + "/Tolvane.INA", "LogFile=Tolvane.LOG\r\n");
        ts::writeFile(dir / "Tolvane.INA", "LogFile=Here.LOG\r\n");

        ts::RunOptions options(dir.path());
        options.argv0 = name + "\\tolvane";
        ts::RunResult r = ts::runTolvane({}, options);
        // Expected in both runs, since a refused program directory does not stop the banner and
        // usage; the status and the message tell the two apart.
        EXPECT_EQ(r.out, string(ts::kBanner) + kUsage);
        EXPECT_FALSE(ts::exists(dir / "Here.LOG"));
        if (fits) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(ts::exists(dir / name + "/Tolvane.LOG"));
        } else {
            EXPECT_EQ(r.status, 1);
            ASSERT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
            EXPECT_FALSE(ts::exists(dir / name + "/Tolvane.LOG"));
        }
    }
}

// ---- Dispatch -----------------------------------------------------------------------

// Every byte of the archive control file holds this before the run, the
// switch and the count byte too.
constexpr char kUntouched = 0x55;
// A byte still equal to kUntouched after a run was not written. The value differs from every byte
// that the cases expect to be written, so a write cannot pass for none. Read as a count it is 85,
// which the /Narc:? case expects.
const string kUntouchedArchive(512, kUntouched);

struct SwitchCase {
    const char* name;
    Args args;
    char switchByte;
    char countByte;
    string out;  // after the banner
    Args ignored;
};

std::ostream& operator<<(std::ostream& os, const SwitchCase& c) { return os << c.name; }

class Dispatch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Dispatch, SwitchesIgnoringCase) {
    const SwitchCase& c = GetParam();
    ts::Drive drive;
    ts::writeFile(drive.archive(), kUntouchedArchive);
    ts::RunResult r = drive.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ts::kBanner + c.out);
    // Plain char may be signed, so the expected byte is cast to compare as 0 to 255.
    EXPECT_EQ(drive.switchByte(), static_cast<unsigned char>(c.switchByte));
    EXPECT_EQ(drive.countByte(), static_cast<unsigned char>(c.countByte));

    // One warning for each ignored argument, naming it.
    std::vector<string> warnings = ts::splitLines(r.err);
    // Fatal on a mismatch, because the loop below indexes c.ignored by the number of the warning.
    ASSERT_EQ(warnings.size(), c.ignored.size()) << r.err;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].rfind("Tolvane: ", 0), 0u) << warnings[i];
        EXPECT_NE(warnings[i].find(c.ignored[i]), string::npos) << warnings[i];
    }
    // Every argument reaches the state file as typed.
    string state = drive.state();
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        char key[32];
        // arg00 is the program name, so the first argument, index 0, is stored as arg01.
        std::snprintf(key, sizeof key, "arg%02zu", i + 1);
        EXPECT_EQ(ts::stateValue(state, key), c.args[i]) << key;
    }
}

using ts::kOn;
using ts::kOff;

INSTANTIATE_TEST_SUITE_P(
    Switches, Dispatch,
    ::testing::Values(
        SwitchCase{"OnLowerCase", {"/on"}, 1, kUntouched, kOn, {}},
        SwitchCase{"OffMixedCase", {"/Off"}, 0, kUntouched, kOff, {}},
        SwitchCase{"OnThenOff", {"/oN", "/OFF"}, 0, kUntouched, kOn + kOff, {}},
        SwitchCase{"OffThenOn", {"/OFF", "/ON"}, 1, kUntouched, kOff + kOn, {}},
        SwitchCase{"WithoutSlashIgnored", {"ON"}, kUntouched, kUntouched, "", {"ON"}},
        SwitchCase{"LongerIgnored", {"/ON2"}, kUntouched, kUntouched, "", {"/ON2"}},
        SwitchCase{"PrefixWithoutColonIgnored", {"/NARC"}, kUntouched, kUntouched, "", {"/NARC"}},
        SwitchCase{"NarcLowerCase", {"/narc:5"}, kUntouched, 5, "OS/2 will hold 5 backups of your WPS\n", {}},
        // A query alone records nothing; /on makes the run record its arguments.
        SwitchCase{"NarcQueryAsTyped", {"/Narc:?", "/on"}, 1, kUntouched,
                   "OS/2 will hold 85 backups of your WPS\n" + kOn, {}},
        // No count from 1 to 9: written as ever, and warned about.
        SwitchCase{"NarcPrefixAlone", {"/NARC:"}, kUntouched, 0, "OS/2 will hold 0 backups of your WPS\n", {"/NARC:"}},
        SwitchCase{"InCommandLineOrder",
                   {"/ON", "/bogus", "/NARC:2", "on"},
                   1,
                   2,
                   kOn + "OS/2 will hold 2 backups of your WPS\n",
                   {"/bogus", "on"}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return string(info.param.name); });

// Drive, BootDir and file name can together exceed a path buffer; such a
// path is refused, since a cut one would name another file.
TEST(Entry, ArchivePathLongerThanItsBufferIsRefused) {
    // 1 + 150 + 1 + 100 + 1 is 253 characters; with C: in front that is 255, so four letters of
    // the file name reach 259 and the rest would be cut off.
    const string bootDir = "\\" + string(150, 'b') + "\\" + string(100, 'c') + "\\";
    ts::Drive drive;
    std::vector<string> settings = ts::driveSettings();
    // Relies on BootDir being the second entry of driveSettings(). Adding another BootDir line at
    // the end would not do, as the first one counts.
    settings[1] = "BootDir=" + bootDir;  // in place of the standard one
    drive.settings(settings);
    ts::writeFile(drive.archive(), kUntouchedArchive);
    // What the path cut to 259 characters would name.
    const string cut = drive.path("C:/" + string(150, 'b') + "/" + string(100, 'c') + "/WPSA");
    // The shortened path is made to exist, so a run that cut the name would write here and be
    // noticed, instead of failing to open anything.
    ts::makeDirs(cut.substr(0, cut.rfind('/')));
    ts::writeFile(cut, kUntouchedArchive);
    ts::RunResult r = drive.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ts::kBanner);
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    EXPECT_EQ(drive.switchByte(), static_cast<unsigned char>(kUntouched));
    EXPECT_EQ(ts::readFile(cut), kUntouchedArchive);
}

}  // namespace
