// The settings and state loader, in process, against real files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "DriveSupport.h"
#include "ProgramTesting.h"
#include "ProtoT.h"
#include "Tolvane.h"

namespace {

using std::string;

// Each test gets a temporary directory as its program directory and drives fnReadIniFile through
// global state: SetUp points iniFile and logFile at that directory, load writes the two files and
// calls the loader, and the test then reads the globals the loader has set. The globals outlive a
// test, so SetUp resets the program state before each one.
class Loader : public ::testing::Test {
protected:
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    // Ends with a slash, because setPaths and the expected paths join a file name straight onto
    // it.
    string programDir;

    // setPaths comes last because it copies into the buffers allocated in the first step. A failed
    // allocation is a fatal failure, on which GoogleTest skips the test body but still runs
    // TearDown.
    void SetUp() override {
        ASSERT_TRUE(allocPathBuffers());
        initProgramState();
        testResetExitStatus();
        programDir = dir.path() + "/";
        setPaths(programDir);
    }
    // Resetting the exit status here keeps a test that makes the loader fail, as the refused path
    // does, from leaving its status behind.
    void TearDown() override {
        releasePathBuffers();
        testResetExitStatus();
    }
    void setPaths(const string& directory) {
        // The strict comparison leaves one byte for the terminating NUL, so the longer of the two
        // paths still fits whole.
        ASSERT_LT(directory.size() + std::strlen(SETTINGS_FILE_NAME), PATH_BUF);
        cutText(iniFile, PATH_BUF, (directory + SETTINGS_FILE_NAME).c_str());
        // Only the directory goes in here; the loader appends the value of LogFile to it.
        cutText(logFile, PATH_BUF, directory.c_str());
    }
    // Writes both files (CR LF line ends, as the program writes them) and
    // loads them.
    void load(const string& settings, const string& state = string()) {
        ts::writeFile(dir / SETTINGS_FILE_NAME, settings);
        // The state file gets this name whatever the settings say, so the loader finds it only
        // when they hold LogFile=Tolvane.LOG.
        ts::writeFile(dir / "Tolvane.LOG", state);
        fnReadIniFile(nullptr);
    }
};

struct LoadCase {
    const char* name;
    string settings;  // LogFile=Tolvane.LOG is added
    string state;
    // A function and not a value: the table is built before the loader has run, and the global may
    // be read only afterwards.
    string (*view)();
    string expected;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the raw bytes
// of the structure.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

class LoaderTable : public Loader, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoaderTable, Converts) {
    const LoadCase& c = GetParam();
    // The LogFile line goes last, so the settings of a case must be empty or end in a line end;
    // otherwise the two lines would run together and the state file would not be found.
    load(c.settings + "LogFile=Tolvane.LOG\r\n", c.state);
    EXPECT_EQ(c.view(), c.expected);
    // Malformed, overlong and absent values are converted, cut or replaced by a default; none of
    // them counts as an error.
    EXPECT_EQ(exitStatus(), 0);
}

// The 64-bit parameter takes signed and unsigned 32-bit values unchanged, so the two stay distinct
// in the text: FileCount=4294967295 shows as -1, ApplSize=-1 as 4294967295.
string n(std::int64_t v) { return std::to_string(v); }

string viewDi() { return n(di); }
string viewMi() { return n(mi); }
string viewYi() { return n(yi); }
string viewLogCopy() { return n(logCopy); }
string viewFileOffset() { return n(fileOffset); }
string viewFileSizePercent() { return n(FileSizePercent); }
string viewFileCountPercent() { return n(FileCountPercent); }
string viewApplPercent() { return n(ApplPercent); }
string viewKeyPercent() { return n(KeyPercent); }
string viewKeyValuePercent() { return n(KeyValuePercent); }
string viewFileCount() { return n(fileCount); }
string viewFileSizes() { return n(fileSizes); }
string viewApplSize() { return n(applSize); }
string viewKeySize() { return n(keySize); }
string viewKeyValues() { return n(keyValues); }
string viewBootDrive() { return bootDrive; }
string viewBootDir() { return bootDir; }
string viewCheckDir() { return checkDir; }
string viewKeyFile() { return keyFile; }
string viewArchBaseFile() { return archBaseFile; }
// Filled from the DInitiated key of the state file, as MLast and YLast are from MInitiated and
// YInitiated.
string viewDLast() { return DLast; }
string viewMLast() { return MLast; }
string viewYLast() { return YLast; }
// Lets a case show that the loader leaves the variable DInitiated empty even when both files hold
// a key of that name.
string viewDInitiated() { return DInitiated; }
string viewMustSwitchOff() { return mustSwitchOff; }
// The state key MustSwitchOff is stored twice; this is the second copy, which has the same limit
// of 19 characters.
string viewRMustSwitchOff() { return rmustSwitchOff; }

// Longer than the 49 characters that are kept of a date.
const string kLongDate(60, 'd');
// Longer than the 19 characters that are kept of the switch.
const string kLongSwitch(30, 's');
const string kLongValue(250, 'v');  // cut to 199 characters by the lookup

// Blanks and tabs are skipped, then one sign is taken, then digits up to the first other
// character: " \t-12days" gives -12, while "- 5" has no digit after its sign and gives 0. Too many
// digits wrap modulo 2^32 and do not clamp, so 4294967297 becomes 1. LogFileCopy is limited to 9
// after the wrap: -1 becomes 4294967295 and then 9, but 4294967297 is already 1 and stays.
// FileOffset falls back to 207 when it has no digits; an explicit 0 is kept.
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

// OSBootDrive keeps two characters. CheckDir and KeyFile get the boot drive in front unless their
// second character is a colon: "E:\DATA" stays, "D" becomes "C:D". FileKey is decoded by
// subtracting from each character its position, counted from 1: b-1, d-2, f-3 gives "abc". A
// character equal to its position becomes NUL and ends the name; a smaller one wraps, so \x01 in
// second place gives \xFF. The literal "b\x02" "fg" is split because the hex escape would
// otherwise take in the f.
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
        LoadCase{"DInitiatedNotLoaded", "DInitiated=01.02.1997\r\n", "DInitiated=01.02.1997\r\n", viewDInitiated, ""},
        LoadCase{"DLastCut", "", "DInitiated=" + kLongDate + "\r\n", viewDLast, kLongDate.substr(0, 49)},
        LoadCase{"MLastCut", "", "MInitiated=" + kLongDate + "\r\n", viewMLast, kLongDate.substr(0, 49)},
        LoadCase{"YLastCut", "", "YInitiated=" + kLongDate + "\r\n", viewYLast, kLongDate.substr(0, 49)},
        LoadCase{"YLastAbsent", "", "DInitiated=01.02.1997\r\n", viewYLast, ""},
        LoadCase{"MustSwitchOff", "", "MustSwitchOff=True\r\n", viewMustSwitchOff, "True"},
        LoadCase{"RMustSwitchOffCopied", "", "MustSwitchOff=True\r\n", viewRMustSwitchOff, "True"},
        LoadCase{"MustSwitchOffCut", "", "MustSwitchOff=" + kLongSwitch + "\r\n", viewMustSwitchOff,
                 kLongSwitch.substr(0, 19)},
        LoadCase{"RMustSwitchOffCut", "", "MustSwitchOff=" + kLongSwitch + "\r\n", viewRMustSwitchOff,
                 kLongSwitch.substr(0, 19)},
        LoadCase{"MustSwitchOffAbsent", "", "", viewRMustSwitchOff, ""},
        LoadCase{"StateKeysNotTakenFromSettings", "FileCount=5\r\nMustSwitchOff=True\r\n", "", viewMustSwitchOff, ""},
        LoadCase{"SettingsNotTakenFromState", "", "DailySaveIntervall=7\r\n", viewDi, "0"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return string(info.param.name); });

TEST_F(Loader, LogFileIsAppendedToTheProgramDirectory) {
    load("LogFile=Tolvane.LOG\r\n", "FileCount=5\r\n");
    // The file name is added without a separator, so the slash at the end of programDir is what
    // keeps the path right.
    EXPECT_EQ(string(logFile), programDir + "Tolvane.LOG");
    EXPECT_EQ(fileCount, 5);
}

// The state file exists here and holds a count, so a fileCount of 0 shows that it was not opened.
// A missing LogFile is no error.
TEST_F(Loader, WithoutLogFileNoStateIsRead) {
    load("OSBootDrive=C:\r\n", "FileCount=5\r\n");
    EXPECT_EQ(string(logFile), programDir);
    EXPECT_EQ(fileCount, 0);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Loader, WithoutSettingsFileEverySettingTakesItsDefault) {
    // Called directly and not through load, so iniFile names a file that does not exist in the new
    // directory.
    fnReadIniFile(nullptr);
    EXPECT_EQ(string(bootDrive), "");
    EXPECT_EQ(string(checkDir), "");
    EXPECT_EQ(string(keyFile), "");
    EXPECT_EQ(string(archBaseFile), "");
    EXPECT_EQ(string(logFile), programDir);
    // The one default here that is neither 0 nor empty.
    EXPECT_EQ(fileOffset, ts::kSwitchAt);
    EXPECT_EQ(logCopy, 0u);
    EXPECT_EQ(exitStatus(), 0);
}

// The state file path may not exceed 259 characters: one that does is
// refused, since a cut path would name another file.
TEST_F(Loader, StateFilePathOfMoreThan259CharactersIsRefused) {
    // A long directory name brings the path near the limit, so that a log file name of moderate
    // length can reach it and is not itself cut by the 199 characters a lookup returns.
    string deep = programDir + string(120, 'd') + "/";
    ts::makeDirs(deep);
    // Leaves at least 11 characters for the log file name and keeps the unsigned subtractions
    // below from wrapping.
    ASSERT_LT(deep.size(), 259u - 10);
    // The first pass builds a path of exactly 259 characters, the second one of 260.
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE("characters beyond 259: " + std::to_string(extra));
        // The first pass leaves fileCount at 5; without a reset the second could not show that
        // nothing was read.
        initProgramState();
        testResetExitStatus();
        setPaths(deep);
        string name = string(259 - deep.size() + extra, 'L');
        ts::writeFile(deep + SETTINGS_FILE_NAME, "LogFile=" + name + "\r\n");
        // The path that fits, cut from the one that does not: never read.
        ts::writeFile(deep + string(259 - deep.size(), 'L'), "FileCount=5\r\n");

        ::testing::internal::CaptureStderr();
        fnReadIniFile(nullptr);
        string err = ::testing::internal::GetCapturedStderr();
        if (extra == 0) {
            EXPECT_EQ(string(logFile), deep + name);
            EXPECT_EQ(fileCount, 5);
            EXPECT_EQ(err, "");
            EXPECT_EQ(exitStatus(), 0);
        } else {
            // After a refusal logFile still holds the directory alone, with no part of the name
            // appended.
            EXPECT_EQ(string(logFile), deep);
            EXPECT_EQ(fileCount, 0);
            // Searching backward from position 0 can only match at the start, so this tests that
            // the message begins with the program name.
            EXPECT_EQ(err.rfind("Tolvane: ", 0), 0u) << err;
            EXPECT_EQ(exitStatus(), 1);
        }
    }
}

}  // namespace
