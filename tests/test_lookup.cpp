// The keyed line lookup against real files.
#include <gtest/gtest.h>

#include <string>

#include "ProfileSupport.h"
#include "Lookup.h"
#include "TestSupport.h"

namespace {

using std::string;

// One file content, one key and the value the lookup must give. An absent key and an empty value
// both give the empty text, so expected cannot tell them apart.
struct LookupCase {
    const char* name;
    // A string and not a char pointer, because some rows hold NUL bytes inside the text.
    string content;
    const char* key;
    string expected;
};

std::ostream& operator<<(std::ostream& os, const LookupCase& c) { return os << c.name; }

class Lookup : public ::testing::Test {
protected:
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    // Every call overwrites the same file, so a test can have just one content at a time; a path
    // from an earlier call then leads to the new text.
    string file(const string& content) {
        string path = dir / "Tolvane.INA";
        ts::writeFile(path, content);
        return path;
    }
};

class LookupTable : public Lookup, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTable, FindsTheValue) {
    const LookupCase& c = GetParam();
    // The key is passed without its equal sign. A line matches only if it starts with the key in
    // the same case and "=" follows at once.
    EXPECT_EQ(fnCheckSectionWithEqual(file(c.content).c_str(), c.key), c.expected);
}

// Gives 1024 bytes that are the same on each run. As 37 is odd, b * 37 takes each of the 256 byte
// values once per round, so NUL, CR, LF and the 0x1A mark all occur. Round 0 starts 0, 37, 74 and
// round 1 starts 1, 38, 75.
string binaryBytes() {
    string s;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) s += static_cast<char>((b * 37 + round) & 0xFF);
    return s;
}

// The long rows turn on the reading limit of 999 characters. After 999 x the second piece starts
// exactly at "BootDir=" and matches like a line of its own; after 995 x the first piece ends in
// "Boot", the next starts with "Dir=", and neither matches. One 0x1A at the very end of the file
// is dropped, while an earlier one is text. The rows with NUL pass a length, since a string built
// from the bare literal would stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, LookupTable,
    ::testing::Values(
        LookupCase{"Plain", "OSBootDrive=D:\n", "OSBootDrive", "D:"},
        LookupCase{"KeyCaseDiffers", "osbootdrive=D:\n", "OSBootDrive", ""},
        LookupCase{"BlankBeforeEqual", "OSBootDrive =D:\n", "OSBootDrive", ""},
        LookupCase{"BlankBeforeKey", " OSBootDrive=D:\n", "OSBootDrive", ""},
        LookupCase{"BlankAfterEqualIsValue", "OSBootDrive= D: \n", "OSBootDrive", " D: "},
        LookupCase{"EmptyValue", "OSBootDrive=\nBootDir=\\OS2\n", "OSBootDrive", ""},
        LookupCase{"AbsentKey", "BootDir=\\OS2\n", "OSBootDrive", ""},
        LookupCase{"CrLf", "A=1\r\nOSBootDrive=D:\r\nB=2\r\n", "OSBootDrive", "D:"},
        LookupCase{"LoneCrStays", "OSBootDrive=D:\rX\n", "OSBootDrive", "D:\rX"},
        LookupCase{"CrBeforeCrLf", "OSBootDrive=D:\r\r\n", "OSBootDrive", "D:\r"},
        LookupCase{"FirstOfTwo", "OSBootDrive=D:\nOSBootDrive=E:\n", "OSBootDrive", "D:"},
        LookupCase{"LongerKeyDoesNotMatch", "LogFileCopy=3\nLogFile=Tolvane.LOG\n", "LogFile", "Tolvane.LOG"},
        LookupCase{"EqualInValue", "CheckDir=a=b\n", "CheckDir", "a=b"},
        LookupCase{"HeadingsAndRemarksPassed", "[Tolvane]\n; remark\n\nKeyFile=C:\\K.LST\n", "KeyFile", "C:\\K.LST"},
        LookupCase{"LastLineWithoutLineEnd", "A=1\nOSBootDrive=D:", "OSBootDrive", "D:"},
        LookupCase{"LastLineWithLineEnd", "A=1\nOSBootDrive=D:\n", "OSBootDrive", "D:"},
        LookupCase{"EofMarkAfterLastLine", "OSBootDrive=D:\r\n\x1A", "OSBootDrive", "D:"},
        LookupCase{"EofMarkEndsLastLine", "OSBootDrive=D:\x1A", "OSBootDrive", "D:"},
        LookupCase{"EofMarkInsideIsText", "OSBootDrive=D:\x1A\nX=1\n", "OSBootDrive", "D:\x1A"},
        LookupCase{"EofMarkTwiceAtEnd", "OSBootDrive=D:\x1A\x1A", "OSBootDrive", "D:\x1A"},
        LookupCase{"EmptyFile", "", "OSBootDrive", ""},
        LookupCase{"NulBeforeKeyHidesLine", string("\0OSBootDrive=D:\nOSBootDrive=E:\n", 32), "OSBootDrive", "E:"},
        LookupCase{"NulEndsValue", string("OSBootDrive=D:\0X\n", 17), "OSBootDrive", "D:"},
        LookupCase{"BinaryBeforeKey", binaryBytes() + "\nOSBootDrive=D:\n", "OSBootDrive", "D:"},
        LookupCase{"BinaryAfterKey", "OSBootDrive=D:\n" + binaryBytes(), "OSBootDrive", "D:"},
        LookupCase{"ValueCutTo199", "BootDir=" + string(250, 'v') + "\n", "BootDir", string(199, 'v')},
        LookupCase{"ValueOf199Whole", "BootDir=" + string(199, 'v') + "\n", "BootDir", string(199, 'v')},
        LookupCase{"SecondPieceOfLongLineMatches",
                   string(999, 'x') + "BootDir=" + string(193, 'v') + "\n", "BootDir", string(193, 'v')},
        LookupCase{"SecondPieceAtEndWithoutLineEnd",
                   string(999, 'x') + "BootDir=" + string(193, 'v'), "BootDir", string(193, 'v')},
        LookupCase{"KeySplitAcrossPiecesNotFound",
                   string(995, 'x') + "BootDir=v\nA=1\n", "BootDir", ""}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return string(info.param.name); });

TEST_F(Lookup, LineOf1200CharactersIsReadInPiecesOf999) {
    // The first piece loses its 999th character as a line loses its LF.
    string first = "Long=" + string(1195, 'a');
    string path = file(first + "\nB=2\n");
    string value = fnCheckSection(path.c_str(), "Long=");
    // Of the 999 characters in the first piece, 5 are "Long=" and one is lost at the end, which
    // leaves 993. fnCheckSection is not held to the 199 characters that cut the values in the
    // table above.
    EXPECT_EQ(value, string(999 - 5 - 1, 'a'));

    // The remaining 201 characters and the LF form a line of their own.
    path = file("Z" + string(998, 'z') + "Tail=" + string(196, 't') + "\n");
    // Z and 998 z fill the first piece exactly, so "Tail=" opens the second; 5 + 196 characters
    // make up the 201.
    EXPECT_EQ(fnCheckSection(path.c_str(), "Tail="), string(196, 't'));
    EXPECT_EQ(fnCheckSection(path.c_str(), "Z"), "");  // the first piece holds no "="
}

TEST_F(Lookup, PrefixSearchReturnsTextAfterTheFirstEqual) {
    string path = file("LogFileCopy=3\nLogFile=T.LOG\n");
    // Without "=" the key is a mere prefix, so the earlier LogFileCopy line answers for LogFile.
    // Callers that want the exact key must include the equal sign, as the next line does.
    EXPECT_EQ(fnCheckSection(path.c_str(), "LogFile"), "3");
    EXPECT_EQ(fnCheckSection(path.c_str(), "LogFile="), "T.LOG");
    // The first line that starts with the key decides. "Title" has no equal sign, so the result is
    // empty, and the search does not go on to "Title=x".
    EXPECT_EQ(fnCheckSection(file("Title\nTitle=x\n").c_str(), "Tit"), "");
}

// A missing file, a directory and an empty path look the same to the caller as an absent key: no
// error comes back, just the empty text.
TEST_F(Lookup, UnreadableFilesGiveTheEmptyText) {
    ts::makeDirs(dir / "sub");
    for (const string& path : {dir / "missing.INA", dir / "sub", string()})
        EXPECT_EQ(fnCheckSectionWithEqual(path.c_str(), "OSBootDrive"), "") << "path " << path;
}

}  // namespace
