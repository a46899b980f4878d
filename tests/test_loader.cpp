// The settings and state loader, in process, against real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DriveSupport.h"
#include "Platform.h"
#include "ProfileSupport.h"
#include "Diag.h"
#include "ProgramTesting.h"
#include "Settings.h"
#include "StateFile.h"

namespace {

using std::string;

// Each test gets a fresh object with its own temporary directory, so no file or loaded value
// passes from one test to the next. A test calls load, which writes both files and goes on to
// loadFrom, or calls loadFrom alone when it has laid out the directory itself. loadFrom fills
// settings first and state second, and the test then reads those two members.
class Loader : public ::testing::Test {
protected:
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    // Host path with a closing slash. The slash must stay: the loader joins a file name straight
    // to the directory it is given, as the logFile checks below show.
    string programDir;

    // Filled by loadFrom and left in place until the next load, so a test that loads twice sees
    // the second result here.
    Settings settings;
    StoredState state;

    void SetUp() override {
        // The exit status outlives a single test object, so it is cleared on both sides of each
        // test: here against what ran before, in TearDown for what runs after.
        testResetExitStatus();
        programDir = dir.path() + "/";
    }
    void TearDown() override { testResetExitStatus(); }
    // A host directory as the program names it, from the root: relative,
    // with backslashes and the closing one.
    static string os2(const string& host) {
        // The leading slash goes, so host must be an absolute path: "/tmp/x/" becomes "tmp\x\",
        // which names the same directory only while the working directory is the root.
        string path = host.substr(1);
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    // Loads the settings and the state of a program in directory (a host path).
    void loadFrom(const string& directory) {
        // The settings must come first, because loadState learns from them which file to read. It
        // is expected to return true even when there is no state to read or the log path was
        // refused; such cases show in the values and the exit status instead.
        settings = loadSettings(os2(directory), false, false);
        EXPECT_TRUE(loadState(settings, &state));
    }
    // Writes both files (CR LF line ends, as the program writes them) and
    // loads them.
    void load(const string& settingsText, const string& stateText = string()) {
        ts::writeFile(dir / SETTINGS_FILE_NAME, settingsText);
        // A state file begins with its box: the loader replaces no other file.
        std::string box;
        for (const string& line : ts::stateHeader()) box += line + "\r\n";
        // An empty stateText gives an empty file without the box, so a case with no state still
        // has a log file on disk. The box is added here, and callers pass just the key lines.
        ts::writeFile(dir / "Tolvane.LOG", stateText.empty() ? stateText : box + stateText);
        loadFrom(programDir);
    }
};

// One row of a table: the texts to load, the one value to look at and what it must be. All values
// are compared as text, so numbers and strings share one row type.
struct LoadCase {
    // Becomes the last part of the test's name through the lambda that closes each table. It must
    // therefore be unique within its table and hold only letters, digits and underscores.
    // FileCount may stand in both Integers and Percentages because the table's own name comes
    // before it.
    const char* name;
    string settings;  // LogFile=Tolvane.LOG is added
    string state;
    // Picks the checked value after loading. It gets both structures, though a view uses just one,
    // so that settings and state cases fit the same pointer type.
    string (*view)(const Settings&, const StoredState&);
    string expected;
};

// GoogleTest finds this operator when it prints a parameter; without it the listing would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

// Joins the fixture with the table parameter, so the single Converts body runs for the rows of all
// three tables below.
class LoaderTable : public Loader, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoaderTable, Converts) {
    const LoadCase& c = GetParam();
    // The LogFile line is joined directly to the case's text, so a settings text that is not empty
    // must end with its own CR LF. Without it, "DailySaveIntervall=7" and the log name would form
    // one line and no state would be read.
    load(c.settings + "LogFile=Tolvane.LOG\r\n", c.state);
    EXPECT_EQ(c.view(settings, state), c.expected);
    // Malformed, clamped and cut values are no failure: the status stays 0 in every row.
    EXPECT_EQ(exitStatus(), 0);
}

// The 64-bit parameter holds signed and unsigned 32-bit values alike, so 4294967295 and -1 print
// as different texts and a row can tell which of the two a field holds.
string n(std::int64_t v) { return std::to_string(v); }

// The views share the signature of LoadCase::view and leave the structure they don't need unnamed.
// A new field needs a view of this shape before a row can check it.
string viewDi(const Settings& s, const StoredState&) { return n(s.di); }
string viewMi(const Settings& s, const StoredState&) { return n(s.mi); }
string viewYi(const Settings& s, const StoredState&) { return n(s.yi); }
string viewLogCopy(const Settings& s, const StoredState&) { return n(s.logCopy); }
string viewFileOffset(const Settings& s, const StoredState&) { return n(s.fileOffset); }
string viewFileSizePercent(const Settings& s, const StoredState&) { return n(s.FileSizePercent); }
string viewFileCountPercent(const Settings& s, const StoredState&) { return n(s.FileCountPercent); }
string viewApplPercent(const Settings& s, const StoredState&) { return n(s.ApplPercent); }
string viewKeyPercent(const Settings& s, const StoredState&) { return n(s.KeyPercent); }
string viewKeyValuePercent(const Settings& s, const StoredState&) { return n(s.KeyValuePercent); }
string viewFileCount(const Settings&, const StoredState& st) { return n(st.fileCount); }
string viewFileSizes(const Settings&, const StoredState& st) { return n(st.fileSizes); }
string viewApplSize(const Settings&, const StoredState& st) { return n(st.applSize); }
string viewKeySize(const Settings&, const StoredState& st) { return n(st.keySize); }
string viewKeyValues(const Settings&, const StoredState& st) { return n(st.keyValues); }
string viewBootDrive(const Settings& s, const StoredState&) { return s.bootDrive; }
string viewBootDir(const Settings& s, const StoredState&) { return s.bootDir; }
string viewCheckDir(const Settings& s, const StoredState&) { return s.checkDir; }
string viewKeyFile(const Settings& s, const StoredState&) { return s.keyFile; }
string viewArchBaseFile(const Settings& s, const StoredState&) { return s.archBaseFile; }
string viewDLast(const Settings&, const StoredState& st) { return st.DLast; }
string viewMLast(const Settings&, const StoredState& st) { return st.MLast; }
string viewYLast(const Settings&, const StoredState& st) { return st.YLast; }
string viewMustSwitchOff(const Settings&, const StoredState& st) { return st.mustSwitchOff; }

// Longer than the 49 characters that the date rows expect to remain, so the cut is certain to
// show.
const string kLongDate(60, 'd');
// Longer than the 19 characters that remain of a MustSwitchOff value.
const string kLongSwitch(30, 's');
const string kLongValue(250, 'v');  // cut to 199 characters by the lookup

// Blanks, a sign and then digits are read up to the first other character. Numbers wrap at 32
// bits: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 gives -2147483648 in a signed field.
// LogFileCopy wraps first and is then limited to 9 as an unsigned number, so -1 becomes 4294967295
// and ends at 9, while 4294967297 ends at 1. FileOffset tells "no number" from zero: empty, "abc"
// and "-" give the default 207, but "0" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Integers, LoaderTable,
    ::testing::Values(
        LoadCase{"Daily", "DailySaveIntervall=7\r\n", "", viewDi, "7"},
        LoadCase{"DailyAbsent", "", "", viewDi, "0"},
        LoadCase{"DailyBlanksAndSign", "DailySaveIntervall= \t-12days\r\n", "", viewDi, "-12"},
        LoadCase{"DailyPlus", "DailySaveIntervall=+5\r\n", "", viewDi, "5"},
        LoadCase{"DailyNoDigit", "DailySaveIntervall=x5\r\n", "", viewDi, "0"},
        LoadCase{"DailyBlankAfterSign", "DailySaveIntervall=- 5\r\n", "", viewDi, "0"},
        LoadCase{"MonthlyWraps", "MonthlySaveIntervall=4294967297\r\n", "", viewMi, "1"},
        LoadCase{"YearlyWrapsToNegative", "YearlySaveIntervall=2147483648\r\n", "", viewYi, "-2147483648"},
        LoadCase{"YearlyWrapsManyDigits", "YearlySaveIntervall=99999999999999999999\r\n", "", viewYi, "1661992959"},
        LoadCase{"FileCount", "", "FileCount=4294967295\r\n", viewFileCount, "-1"},
        LoadCase{"FilesSize", "", "FilesSize=-7\r\n", viewFileSizes, "-7"},
        LoadCase{"FilesSizeAbsent", "", "FileCount=3\r\n", viewFileSizes, "0"},
        LoadCase{"ApplSizeNegativeIsUnsigned", "", "ApplSize=-1\r\n", viewApplSize, "4294967295"},
        LoadCase{"KeySizeWraps", "", "KeySize=4294967296\r\n", viewKeySize, "0"},
        LoadCase{"KeyValues", "", "KeyValues=123\r\n", viewKeyValues, "123"},
        LoadCase{"LogFileCopy3", "LogFileCopy=3\r\n", "", viewLogCopy, "3"},
        LoadCase{"LogFileCopy9", "LogFileCopy=9\r\n", "", viewLogCopy, "9"},
        LoadCase{"LogFileCopy12", "LogFileCopy=12\r\n", "", viewLogCopy, "9"},
        LoadCase{"LogFileCopyNegative", "LogFileCopy=-1\r\n", "", viewLogCopy, "9"},
        LoadCase{"LogFileCopyWrapsThenClamps", "LogFileCopy=4294967297\r\n", "", viewLogCopy, "1"},
        LoadCase{"LogFileCopyAbsent", "", "", viewLogCopy, "0"},
        LoadCase{"FileOffset207", "FileOffset=207\r\n", "", viewFileOffset, "207"},
        LoadCase{"FileOffsetAbsent", "", "", viewFileOffset, "207"},
        LoadCase{"FileOffsetEmpty", "FileOffset=\r\n", "", viewFileOffset, "207"},
        LoadCase{"FileOffsetZero", "FileOffset=0\r\n", "", viewFileOffset, "0"},
        LoadCase{"FileOffsetLetters", "FileOffset=abc\r\n", "", viewFileOffset, "207"},
        LoadCase{"FileOffsetSignOnly", "FileOffset=-\r\n", "", viewFileOffset, "207"},
        LoadCase{"FileOffsetNegative", "FileOffset=-1\r\n", "", viewFileOffset, "4294967295"},
        LoadCase{"FileOffsetBlanksAndPlus", "FileOffset=  +300\r\n", "", viewFileOffset, "300"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return string(info.param.name); });

// A percentage is kept in hundredths, cut toward zero: 2.5 gives 250, and -0.019 gives -1.9 and so
// -1. Only plain decimal notation counts: inf and nan give 0, and "0x10" stops after its first 0.
// An exponent without digits is ignored, so "1e" is 1 and gives 100. Results beyond a signed
// 32-bit integer are held at its limits and do not wrap as the integers above do.
INSTANTIATE_TEST_SUITE_P(
    Percentages, LoaderTable,
    ::testing::Values(
        LoadCase{"Fraction", "FileSizePercent=2.5\r\n", "", viewFileSizePercent, "250"},
        LoadCase{"TrailingLetters", "FileSizePercent=12abc\r\n", "", viewFileSizePercent, "1200"},
        LoadCase{"Letters", "FileSizePercent=abc\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Absent", "", "", viewFileSizePercent, "0"},
        LoadCase{"Inf", "FileSizePercent=inf\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Infinity", "FileSizePercent=-Infinity\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Nan", "FileSizePercent=nan\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Hex", "FileSizePercent=0x10\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Exponent", "FileSizePercent=1e2\r\n", "", viewFileSizePercent, "10000"},
        LoadCase{"NegativeExponent", "FileSizePercent=1.5e-1\r\n", "", viewFileSizePercent, "15"},
        LoadCase{"ExponentWithoutDigits", "FileSizePercent=1e\r\n", "", viewFileSizePercent, "100"},
        LoadCase{"LeadingPoint", "FileSizePercent=.5\r\n", "", viewFileSizePercent, "50"},
        LoadCase{"TrailingPoint", "FileSizePercent=5.\r\n", "", viewFileSizePercent, "500"},
        LoadCase{"PointAlone", "FileSizePercent=.\r\n", "", viewFileSizePercent, "0"},
        LoadCase{"Negative", "FileSizePercent= -1\r\n", "", viewFileSizePercent, "-100"},
        LoadCase{"CutTowardZero", "FileSizePercent=-0.019\r\n", "", viewFileSizePercent, "-1"},
        LoadCase{"LargestFits", "FileSizePercent=21474836.47\r\n", "", viewFileSizePercent, "2147483647"},
        LoadCase{"TooLargeClamped", "FileSizePercent=30000000\r\n", "", viewFileSizePercent, "2147483647"},
        LoadCase{"TooSmallClamped", "FileSizePercent=-30000000\r\n", "", viewFileSizePercent, "-2147483648"},
        LoadCase{"HugeExponentClamped", "FileSizePercent=1e400\r\n", "", viewFileSizePercent, "2147483647"},
        LoadCase{"HugeNegativeClamped", "FileSizePercent=-1e400\r\n", "", viewFileSizePercent, "-2147483648"},
        LoadCase{"ManyDigitsClamped", "FileSizePercent=" + string(150, '9') + "\r\n", "", viewFileSizePercent,
                 "2147483647"},
        LoadCase{"FileCount", "FileCountPercent=0.5\r\n", "", viewFileCountPercent, "50"},
        LoadCase{"Appl", "ApplPercent=3\r\n", "", viewApplPercent, "300"},
        LoadCase{"Key", "KeyPercent=7.25\r\n", "", viewKeyPercent, "725"},
        LoadCase{"KeyValue", "KeyValuePercent=10\r\n", "", viewKeyValuePercent, "1000"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return string(info.param.name); });

// A path that names its own drive is kept; any other gets the boot drive in front, so "DATA"
// becomes "C:DATA" and an absent value leaves "C:" alone. FileKey is decoded by lowering each
// character by its position, counted from 1: "bdf" gives b-1, d-2, f-3, which is "abc". A
// character equal to its position becomes NUL and ends the name; \x01 in second place wraps to
// \xFF. The last two rows keep the files apart: a key counts only in the file it belongs to.
INSTANTIATE_TEST_SUITE_P(
    Texts, LoaderTable,
    ::testing::Values(
        LoadCase{"BootDriveWithBackslash", "OSBootDrive=D:\\\r\n", "", viewBootDrive, "D:"},
        LoadCase{"BootDriveLetterOnly", "OSBootDrive=D\r\n", "", viewBootDrive, "D"},
        LoadCase{"BootDriveAbsent", "", "", viewBootDrive, ""},
        LoadCase{"BootDir", "BootDir=\\OS2\\BOOT\\\r\n", "", viewBootDir, "\\OS2\\BOOT\\"},
        LoadCase{"CheckDirRooted", "OSBootDrive=C:\r\nCheckDir=\\DESKTOP\r\n", "", viewCheckDir, "C:\\DESKTOP"},
        LoadCase{"CheckDirOtherDrive", "OSBootDrive=C:\r\nCheckDir=E:\\DATA\r\n", "", viewCheckDir, "E:\\DATA"},
        LoadCase{"CheckDirRelative", "OSBootDrive=C:\r\nCheckDir=DATA\r\n", "", viewCheckDir, "C:DATA"},
        LoadCase{"CheckDirOneCharacter", "OSBootDrive=C:\r\nCheckDir=D\r\n", "", viewCheckDir, "C:D"},
        LoadCase{"CheckDirAbsent", "OSBootDrive=C:\r\n", "", viewCheckDir, "C:"},
        LoadCase{"CheckDirWithoutBootDrive", "CheckDir=\\DESKTOP\r\n", "", viewCheckDir, "\\DESKTOP"},
        LoadCase{"CheckDirAbsentWithoutBootDrive", "", "", viewCheckDir, ""},
        // The longest value a lookup gives still fits after the drive.
        LoadCase{"CheckDirLongestValue", "OSBootDrive=C:\r\nCheckDir=" + kLongValue + "\r\n", "", viewCheckDir,
                 "C:" + kLongValue.substr(0, 199)},
        LoadCase{"KeyFileRooted", "OSBootDrive=C:\r\nKeyFile=\\KEYS.LST\r\n", "", viewKeyFile, "C:\\KEYS.LST"},
        LoadCase{"KeyFileOtherDrive", "OSBootDrive=C:\r\nKeyFile=E:KEYS.LST\r\n", "", viewKeyFile, "E:KEYS.LST"},
        LoadCase{"KeyFileAbsent", "OSBootDrive=C:\r\n", "", viewKeyFile, "C:"},
        LoadCase{"FileKeyShiftedBack", "FileKey=bdf\r\n", "", viewArchBaseFile, "abc"},
        LoadCase{"FileKeyRealName", "FileKey=" + ts::shiftForward("WPSARCH.DAT") + "\r\n", "", viewArchBaseFile,
                 "WPSARCH.DAT"},
        LoadCase{"FileKeyCharacterAtItsPositionEnds", "FileKey=b\x02" "fg\r\n", "", viewArchBaseFile, "a"},
        LoadCase{"FileKeyWrapsBelowZero", "FileKey=b\x01\r\n", "", viewArchBaseFile, "a\xFF"},
        LoadCase{"FileKeyAbsent", "", "", viewArchBaseFile, ""},
        LoadCase{"DLast", "", "DInitiated=01.02.1997\r\n", viewDLast, "01.02.1997"},
        // This run's dates are no setting: a settings file's DInitiated is not the last date.
        LoadCase{"DInitiatedNotLoaded", "DInitiated=01.02.1997\r\n", "", viewDLast, ""},
        LoadCase{"DLastCut", "", "DInitiated=" + kLongDate + "\r\n", viewDLast, kLongDate.substr(0, 49)},
        LoadCase{"MLastCut", "", "MInitiated=" + kLongDate + "\r\n", viewMLast, kLongDate.substr(0, 49)},
        LoadCase{"YLastCut", "", "YInitiated=" + kLongDate + "\r\n", viewYLast, kLongDate.substr(0, 49)},
        LoadCase{"YLastAbsent", "", "DInitiated=01.02.1997\r\n", viewYLast, ""},
        LoadCase{"MustSwitchOff", "", "MustSwitchOff=True\r\n", viewMustSwitchOff, "True"},
        LoadCase{"RMustSwitchOffCopied", "", "MustSwitchOff=True\r\n", viewMustSwitchOff, "True"},
        LoadCase{"MustSwitchOffCut", "", "MustSwitchOff=" + kLongSwitch + "\r\n", viewMustSwitchOff,
                 kLongSwitch.substr(0, 19)},
        LoadCase{"RMustSwitchOffCut", "", "MustSwitchOff=" + kLongSwitch + "\r\n", viewMustSwitchOff,
                 kLongSwitch.substr(0, 19)},
        LoadCase{"MustSwitchOffAbsent", "", "", viewMustSwitchOff, ""},
        LoadCase{"StateKeysNotTakenFromSettings", "FileCount=5\r\nMustSwitchOff=True\r\n", "", viewMustSwitchOff, ""},
        LoadCase{"SettingsNotTakenFromState", "", "DailySaveIntervall=7\r\n", viewDi, "0"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return string(info.param.name); });

TEST_F(Loader, LogFileIsAppendedToTheProgramDirectory) {
    load("LogFile=Tolvane.LOG\r\n", "FileCount=5\r\n");
    EXPECT_EQ(string(settings.logFile), os2(programDir) + "Tolvane.LOG");
    EXPECT_EQ(state.fileCount, 5);
}

// The state file is there and holds FileCount=5, so the zero below shows that it was not opened
// under some default name.
TEST_F(Loader, WithoutLogFileNoStateIsRead) {
    load("OSBootDrive=C:\r\n", "FileCount=5\r\n");
    // With no name to append, logFile is the bare directory; that is how a missing LogFile looks
    // to loadState.
    EXPECT_EQ(string(settings.logFile), os2(programDir));
    EXPECT_EQ(state.fileCount, 0);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Loader, WithoutSettingsFileEverySettingTakesItsDefault) {
    // load is bypassed on purpose, since it would write a settings file. A directory without one
    // is no error, and the status stays 0.
    loadFrom(programDir);
    EXPECT_EQ(string(settings.bootDrive), "");
    EXPECT_EQ(string(settings.checkDir), "");
    EXPECT_EQ(string(settings.keyFile), "");
    EXPECT_EQ(string(settings.archBaseFile), "");
    EXPECT_EQ(string(settings.logFile), os2(programDir));
    // The same default that the Integers table gives for an absent or unreadable FileOffset.
    EXPECT_EQ(settings.fileOffset, ts::kSwitchAt);
    EXPECT_EQ(settings.logCopy, 0u);
    EXPECT_EQ(exitStatus(), 0);
}

// The state file path may not exceed 259 characters: one that does is
// refused, since a cut path would name another file.
TEST_F(Loader, StateFilePathOfMoreThan259CharactersIsRefused) {
    // The 120 characters take up much of the 259, so the file name made below stays within the 255
    // characters that common host file systems allow for one name.
    string deep = programDir + string(120, 'd') + "/";
    ts::makeDirs(deep);
    const std::size_t named = os2(deep).size();  // as the program names it
    // Guards the unsigned subtraction 259 - named, which would wrap to a huge length if the
    // temporary directory's path were too long. It also leaves more than ten characters for the
    // name.
    ASSERT_LT(named, 259u - 10);
    // The order counts: the accepted path comes first and leaves a 5 in state, which the refused
    // one must then clear.
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE("characters beyond 259: " + std::to_string(extra));
        testResetExitStatus();
        // If the directory takes 150 characters, the name has 109 in the first round and 110 in
        // the second, for full paths of 259 and 260.
        string name = string(259 - named + extra, 'L');
        ts::writeFile(deep + SETTINGS_FILE_NAME, "LogFile=" + name + "\r\n");
        // The path that fits, cut from the one that does not: never read.
        ts::writeFile(deep + string(259 - named, 'L'), ts::stateHeader()[0] + "\r\nFileCount=5\r\n");

        ::testing::internal::CaptureStderr();
        loadFrom(deep);
        string err = ::testing::internal::GetCapturedStderr();
        if (extra == 0) {
            EXPECT_EQ(string(settings.logFile), os2(deep) + name);
            // The file was written with just the first line of the box, so that line is enough for
            // the loader to take it as a state file.
            EXPECT_EQ(state.fileCount, 5);
            EXPECT_EQ(err, "");
            EXPECT_EQ(exitStatus(), 0);
        } else {
            // A refused name leaves logFile as it is without any LogFile setting, so nothing later
            // can open a shortened path.
            EXPECT_EQ(string(settings.logFile), os2(deep));
            // Zero proves two things: the file with the 259-character name, which holds 5, was not
            // read, and loadState resets what the round before left in the same object.
            EXPECT_EQ(state.fileCount, 0);
            // rfind with start 0 can match only at the beginning, so this checks that the message
            // starts with the program's name.
            EXPECT_EQ(err.rfind("Tolvane: ", 0), 0u) << err;
            EXPECT_EQ(exitStatus(), 1);
        }
    }
}

}  // namespace

namespace {

// The keys a .TP entry of the manual's SETTINGS section names, in order:
// ".B Key" or ".BR Key1 \", \" Key2 ...".
std::vector<string> manualSettings() {
    // Reads the manual page from the source tree, whose path the build must supply in
    // TOLVANE_SOURCE_DIR.
    const string page = ts::readFile(string(TOLVANE_SOURCE_DIR) + "/man/tolvane.1");
    // The search for the next heading starts one character on, or it would find the SETTINGS
    // heading again. If SETTINGS is the last section, to is npos and substr runs to the end of the
    // page. If the heading is gone, from is npos and substr throws, so the test fails.
    const std::size_t from = page.find("\n.SH SETTINGS\n"), to = page.find("\n.SH ", from + 1);
    std::vector<string> keys;
    const std::vector<string> lines = ts::splitLines(page.substr(from, to - from));
    // The bound i + 1 keeps lines[i + 1] valid for a .TP on the last line and, unlike size() - 1,
    // does not wrap for an empty list.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP") continue;
        const string& entry = lines[i + 1];
        // Drops the macro name, .B or .BR. For a line without a blank, npos + 1 is 0 and the whole
        // line is kept.
        const std::size_t space = entry.find(' ');
        string rest = entry.substr(space + 1);
        // Turns the quoted separator into a blank: Key1 ", " Key2 becomes the two keys with three
        // blanks between them. The empty pieces this leaves when splitting are skipped below.
        for (std::size_t at; (at = rest.find("\", \"")) != string::npos;) rest.replace(at, 4, " ");
        for (const string& key : ts::splitLines(rest, " "))
            if (!key.empty()) keys.push_back(key);
    }
    return keys;
}

}  // namespace

// One table says the settings: the loader takes its rows in order, the
// check of the file knows its keys, and the manual lists them in its order.
TEST(SettingsTable, TheManualListsEverySettingInTheTablesOrder) {
    std::vector<string> table;
    for (const SettingRow& row : settingRows()) table.push_back(row.key);
    // Comparing the vectors whole catches a missing, an extra, a repeated and a misplaced key
    // alike.
    EXPECT_EQ(manualSettings(), table);
}

TEST(SettingsTable, EveryKeyIsKnownToTheCheck) {
    for (const SettingRow& row : settingRows()) {
        SCOPED_TRACE(row.key);
        // Given twice, a setting is said once; given once, nothing.
        testing::internal::CaptureStderr();
        // The silence expected here is what shows the key is known; the value 1 must also pass
        // without remark for each row.
        checkSettingsText(string(row.key) + "=1\n", "T.INA");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        checkSettingsText(string(row.key) + "=1\n" + row.key + "=2\n", "T.INA");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is set again"), string::npos);
    }
    // These tests have no fixture to clean up after them, so a status raised by the messages is
    // cleared here.
    testResetExitStatus();
}

// The profile pair where OS/2 finds it: the environment's, else OS2\OS2.INI
// and OS2\OS2SYS.INI on the boot drive, C: when it is not set.
TEST(SettingsTable, ProfilesLieOnTheBootDrive) {
    // Neither profile is named by the environment in the loop below, so both paths must come from
    // the boot drive.
    ts::ProfileEnv none(nullptr, nullptr);
    struct Case {
        const char* drive;
        const char* user;
        const char* system;
    } cases[] = {{"", "C:\\OS2\\OS2.INI", "C:\\OS2\\OS2SYS.INI"},
                 {"E:", "E:\\OS2\\OS2.INI", "E:\\OS2\\OS2SYS.INI"}};
    for (const Case& c : cases) {
        Settings s;
        cutText(s.bootDrive, sizeof s.bootDrive, c.drive);
        // bootDrive has to be set before this call, since the default paths are built from it; an
        // empty one counts as C:.
        chooseProfiles(s);
        EXPECT_EQ(s.userIni.path, c.user);
        EXPECT_EQ(s.systemIni.path, c.system);
        // named tells a path given by the environment from a default one.
        EXPECT_FALSE(s.userIni.named || s.systemIni.named);
    }
    // Only the user profile is named now. The two are chosen independently, so the system profile
    // must still come from drive E:.
    ts::ProfileEnv named("D:\\U.INI", nullptr);
    Settings s;
    cutText(s.bootDrive, sizeof s.bootDrive, "E:");
    chooseProfiles(s);
    EXPECT_EQ(s.userIni.path, "D:\\U.INI");
    EXPECT_TRUE(s.userIni.named);
    EXPECT_EQ(s.systemIni.path, "E:\\OS2\\OS2SYS.INI");
}

// The layer's own codes have words of their own: strerror knows them not.
TEST(SettingsTable, LayerCodesHaveTheirOwnWords) {
    EXPECT_EQ(reasonText(RT_ENOTREG), "it is not a regular file");
    // "Unknown error" is how glibc's strerror begins its text for a number it does not know, so
    // finding it would mean the code fell through to strerror.
    EXPECT_EQ(reasonText(RT_EOFFDRIVE).find("Unknown error"), string::npos);
    // Ordinary errno values still get the system's own text.
    EXPECT_EQ(reasonText(ENOENT), std::strerror(ENOENT));
}
