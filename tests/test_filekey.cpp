// tolvane-filekey: the FileKey value it prints for a name, the names it
// refuses and why, its usage, and the value at work: put in Tolvane.INA, it
// makes tolvane switch the file of that name.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

ts::RunResult filekey(const std::vector<std::string>& args) {
    return ts::runProgram(ts::filekeyExe(), args, ts::RunOptions());
}

// Each character is stored raised by its position, counted from 1, modulo 256: abc becomes bdf,
// since a + 1 is b, b + 2 is d and c + 3 is f.
struct KeyCase {
    const char* label;
    std::vector<std::string> args;
    std::string key;
};

// GoogleTest finds this overload through the namespace of the type, so it must stay beside
// KeyCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.label; }

class Prints : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Prints, TheValueOnOneLine) {
    ts::RunResult r = filekey(GetParam().args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().key + "\n");
    EXPECT_EQ(r.err, "");
}

// In the lower-case sample the t (0x74) stands in place 11 and gives 0x7F. The byte 0xFF in place
// 2 gives 0x101, kept as 0x01. A carriage return or 0x1A is accepted here because another
// character follows it; as the last character it is refused, as the Refuses cases show. A lone
// dash is a name, not an option.
INSTANTIATE_TEST_SUITE_P(
    FileKey, Prints,
    ::testing::Values(KeyCase{"Sample", {"WPSARCH.DAT"}, "XRVEWIO6MK_"},
                      KeyCase{"Letters", {"abc"}, "bdf"},
                      KeyCase{"LowerCaseReachesDelete", {"wpsarch.dat"}, "xrvewio6mk\x7f"},
                      KeyCase{"HighestWithoutWrapping", {"\xfe"}, "\xff"},
                      KeyCase{"WrapsPast255", {"a\xff"}, "b\x01"},
                      KeyCase{"CarriageReturnInside", {"\x0cX"}, "\x0dZ"},
                      KeyCase{"EndOfFileMarkInside", {"\x19X"}, "\x1aZ"},
                      KeyCase{"Dash", {"-"}, "."},
                      KeyCase{"OptionLikeNameAfterDoubleDash", {"--", "--help"}, "./kiqv"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.label); });

struct RefusedCase {
    const char* label;
    std::string name;
    std::string reason;  // the message after "tolvane-filekey: "
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class Refuses : public ::testing::TestWithParam<RefusedCase> {};

// A refused name must leave standard output empty, so that redirected output never holds part of a
// value. Status 1 keeps a refusal apart from wrong usage, which gives 2.
TEST_P(Refuses, TheNameWithItsReason) {
    ts::RunResult r = filekey({GetParam().name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvane-filekey: " + GetParam().reason + "\n");
    // The names hold bytes such as 0x08 and 0xFF, which the message has to show escaped and not
    // raw.
    EXPECT_TRUE(ts::printable(r.err)) << r.err;
}

// The sums behind the reasons: 0xFF + 1 is 256, stored as 0; 0x08 + 2 is 10, a line feed; 0xFF +
// 11 is 266, which wraps to 10 as well; 0x0B + 2 is 13, a carriage return; 0x18 + 2 is 0x1A. The
// 200 zeros reach no more than 48 + 200 = 248, so their length alone refuses them.
INSTANTIATE_TEST_SUITE_P(
    FileKey, Refuses,
    ::testing::Values(
        RefusedCase{"NulFirst", "\xff", "character 1 of the name (\\xff) would be stored as a NUL byte, which ends the value"},
        // 0x41 + 190 is 0xFF, the last that fits; 0x41 + 191 wraps to 0.
        RefusedCase{"NulByWrapping", std::string(191, 'A'),
                    "character 191 of the name (A) would be stored as a NUL byte, which ends the value"},
        RefusedCase{"LineFeed", "A\x08Z", "character 2 of the name (\\x08) would be stored as a line feed, which ends the line"},
        RefusedCase{"LineFeedByWrapping", std::string(10, 'A') + "\xff",
                    "character 11 of the name (\\xff) would be stored as a line feed, which ends the line"},
        RefusedCase{"CarriageReturnLast", "A\x0b",
                    "character 2 of the name (\\x0b) would be stored as a carriage return, which is dropped when it ends "
                    "the value"},
        RefusedCase{"EndOfFileMarkLast", "A\x18",
                    "character 2 of the name (\\x18) would be stored as \\x1a, which is dropped when it ends the value "
                    "and the file"},
        RefusedCase{"LongerThanAValue", std::string(200, '0'),
                    "the name has 200 characters; a FileKey value keeps at most 199"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    std::string reason;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, GoesToStandardErrorWithStatus2) {
    ts::RunResult r = filekey(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvane-filekey: " + GetParam().reason + "\nusage: tolvane-filekey NAME\n");
    EXPECT_TRUE(ts::printable(r.err)) << r.err;
}

// An argument list that holds only -- counts as empty, while an empty string is an argument and
// gets a reason of its own.
INSTANTIATE_TEST_SUITE_P(
    FileKey, Usage,
    ::testing::Values(UsageCase{"NoArgument", {}, "no file name given"},
                      UsageCase{"OnlyDoubleDash", {"--"}, "no file name given"},
                      UsageCase{"TwoNames", {"WPSARCH.DAT", "OTHER.DAT"}, "one file name only"},
                      UsageCase{"EmptyName", {""}, "the file name is empty"},
                      UsageCase{"UnknownOption", {"-\x15"}, "unknown option -\\x15 (a name that begins with - follows --)"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

TEST(FileKey, HelpGoesToStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        ts::RunResult r = filekey({option});
        EXPECT_EQ(r.status, 0) << option;
        // rfind with start 0 can match only at the beginning, so more help text may follow the
        // usage line.
        EXPECT_EQ(r.out.rfind("usage: tolvane-filekey NAME\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// As the program's own --version: its version line, and nothing else.
TEST(FileKey, VersionIsTheProgramsVersionLine) {
    // The program runs from a fresh directory, so that no settings or state file lying about can
    // play a part.
    ts::TempDir empty;
    ts::RunResult program = ts::runTolvane({"--version"}, ts::RunOptions(empty.path()));
    ASSERT_EQ(program.status, 0) << program.err;
    ts::RunResult r = filekey({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, program.out);
    EXPECT_EQ(r.out, "Tolvane V1.4\n");
    EXPECT_EQ(r.err, "");
}

TEST(FileKey, FailedWriteOfTheValueIsReported) {
    // Every write to /dev/full fails with ENOSPC. A short value may sit in a buffer until it is
    // flushed, so the tool has to notice a failure that shows up only then.
    ts::RunResult r = ts::shell("\"$1\" WPSARCH.DAT >/dev/full", {ts::filekeyExe()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolvane-filekey: standard output: No space left on device\n");
}

// Where the FileKey line stands in Tolvane.INA.
enum class Layout { CrLf, Lf, LastLineWithoutEnd };

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The last enumerator leaves by break, which gives every path a return.
std::string layoutName(Layout layout) {
    switch (layout) {
    case Layout::CrLf: return "CrLf";
    case Layout::Lf: return "Lf";
    case Layout::LastLineWithoutEnd: break;
    }
    return "LastLineWithoutEnd";
}

void PrintTo(Layout layout, std::ostream* os) { *os << layoutName(layout); }

// The lines are taken by value because they may be reordered. They must include one that starts
// with FileKey=, or the rotation below would step past the end.
std::string settingsText(std::vector<std::string> lines, Layout layout) {
    if (layout == Layout::LastLineWithoutEnd) {
        auto key = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.compare(0, 8, "FileKey=") == 0; });
        // Moves the FileKey line to the end and keeps the others in their order.
        std::rotate(key, key + 1, lines.end());
    }
    const std::string end = layout == Layout::Lf ? "\n" : "\r\n";
    std::string text;
    for (const std::string& line : lines) text += line + end;
    // Cuts the two bytes of the final CR LF, so that the value's last character is also the last
    // byte of the file.
    if (layout == Layout::LastLineWithoutEnd) text.resize(text.size() - end.size());
    return text;
}

struct NameCase {
    const char* label;
    std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class RoundTrip : public ::testing::TestWithParam<std::tuple<NameCase, Layout>> {};

// The value goes from filekey into the settings unchanged, and tolvane has to undo the shift to
// find the file.
TEST_P(RoundTrip, TheValueSwitchesTheFileOfThatName) {
    const std::string name = std::get<0>(GetParam()).name;
    ts::RunResult key = filekey({name});
    ASSERT_EQ(key.status, 0) << key.err;
    ASSERT_EQ(key.out.back(), '\n');

    ts::Drive drive;
    const std::string file = drive.path("C:/OS2/BOOT/" + name);
    // The drive brings its own WPSARCH.DAT; a file of another name has to be created first, with
    // its switch at 0.
    if (name != "WPSARCH.DAT") ts::writeFile(file, ts::archiveImage(0, 3));
    // Only the tool's line feed is cut off; control bytes inside the value stay.
    std::vector<std::string> lines = ts::settingsWithFileKey(key.out.substr(0, key.out.size() - 1));
    ts::writeFile(drive.path("Tolvane.INA"), settingsText(lines, std::get<1>(GetParam())));

    ts::RunResult r = drive.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::readFile(file), ts::archiveImage(1, 3));
    // In the wpsarch.dat case the two files differ in letter case only, so this shows that the
    // exact spelling wins.
    if (name != "WPSARCH.DAT") {
        EXPECT_EQ(drive.switchByte(), 0) << "the drive's own WPSARCH.DAT was switched";
    }
}

// Nine names in three layouts make 27 tests. In HighestLast the last A gives 65 + 190 = 255. In
// WrapsLast the two Bs give 66 + 191 = 257 and 66 + 192 = 258, stored as 1 and 2. Longest has the
// 199 characters that a value can keep.
INSTANTIATE_TEST_SUITE_P(
    FileKey, RoundTrip,
    ::testing::Combine(::testing::Values(NameCase{"Sample", "WPSARCH.DAT"}, NameCase{"Letters", "abc"},
                                         NameCase{"LowerCaseReachesDelete", "wpsarch.dat"},
                                         NameCase{"WrapsPast255", "a\xff"},
                                         NameCase{"CarriageReturnInside", "\x0cX"},
                                         NameCase{"EndOfFileMarkInside", "\x19X"},
                                         NameCase{"HighestLast", std::string(190, 'A')},
                                         NameCase{"WrapsLast", std::string(190, 'A') + "BB"},
                                         NameCase{"Longest", std::string(199, '0')}),
                       ::testing::Values(Layout::CrLf, Layout::Lf, Layout::LastLineWithoutEnd)),
    [](const ::testing::TestParamInfo<std::tuple<NameCase, Layout>>& info) {
        return std::string(std::get<0>(info.param).label) + layoutName(std::get<1>(info.param));
    });

}  // namespace
