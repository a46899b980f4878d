// OS/2 paths on the host, and text input with the OS/2 text-mode rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Platform.h"
#include "ProfileSupport.h"
#include "TestSupport.h"

namespace {

using std::string;

struct PathCase {
    const char* os2;
    const char* host;
};

TEST(HostPath, TranslatesDrivesAndBackslashes) {
    const PathCase cases[] = {
        {"C:\\OS2\\BOOT\\X.DAT", "C:/OS2/BOOT/X.DAT"},
        {"c:\\os2\\x.dat", "C:/os2/x.dat"},
        {"C:DATA", "C:/DATA"},
        {"d:DATA\\SUB", "D:/DATA/SUB"},
        {"C:", "C:/"},
        {"C:\\", "C:/"},
        {"C:/OS2", "C:/OS2"},
        {"OS2\\BOOT\\X.DAT", "OS2/BOOT/X.DAT"},
        {"Tolvane.INA", "Tolvane.INA"},
        {"\\tmp\\x", "tmp/x"},
        {"1:\\x", "1:/x"},
        {":x", ":x"},
        {"C", "C"},
        {"", ""},
    };
    for (const PathCase& c : cases) EXPECT_EQ(hostPath(c.os2), c.host) << "OS/2 path " << c.os2;
}

// Runs in the temporary directory, since drives lie in the current one.
class InTempDir : public ::testing::Test {
protected:
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

using ResolveHostPath = InTempDir;

TEST_F(ResolveHostPath, RepairsTheCaseOfMissingComponentsOnly) {
    ts::makeDirs("C:/OS2/Boot");
    ts::writeFile("C:/OS2/Boot/WpsArch.dat", "x");
    ts::writeFile("C:/Same.txt", "1");
    ts::writeFile("C:/SAME.TXT", "2");
    ts::writeFile("C:/\xC3\x84.txt", "3");  // an A with diaeresis, in UTF-8
    const PathCase cases[] = {
        {"C:\\OS2\\Boot\\WpsArch.dat", "C:/OS2/Boot/WpsArch.dat"},
        {"C:\\OS2\\BOOT\\WPSARCH.DAT", "C:/OS2/Boot/WpsArch.dat"},
        {"c:\\os2\\boot\\wpsarch.dat", "C:/OS2/Boot/WpsArch.dat"},
        // The exact spelling comes first, whatever else matches.
        {"C:\\SAME.TXT", "C:/SAME.TXT"},
        {"C:\\Same.txt", "C:/Same.txt"},
        // A new file keeps its spelling; its directories are found.
        {"c:\\os2\\boot\\New.TXT", "C:/OS2/Boot/New.TXT"},
        // Nothing found: the rest stays as given.
        {"C:\\os2\\MISSING\\boot", "C:/OS2/MISSING/boot"},
        {"C:\\OS2\\..\\os2\\boot", "C:/OS2/Boot"},
        {"C:\\OS2\\BOOT\\", "C:/OS2/Boot/"},
        // Only A to Z fold.
        {"C:\\\xC3\xA4.txt", "C:/\xC3\xA4.txt"},
        {"", ""},
    };
    for (const PathCase& c : cases) EXPECT_EQ(resolveHostPath(c.os2), c.host) << "OS/2 path " << c.os2;
}

TEST_F(ResolveHostPath, RepairsPathsFromTheWorkingDirectorysRoot) {
    ts::makeDirs("Volume/OS2");
    EXPECT_EQ(resolveHostPath("\\VOLUME\\os2\\x.dat"), "Volume/OS2/x.dat");
}

// ---- Text input ------------------------------------------------------------------

struct Read {
    string text;  // what one call stores
    bool eof;     // the indicator after it
};

struct TextCase {
    const char* name;
    string content;
    int count;
    std::vector<Read> reads;  // then a read that finds nothing and sets the indicator
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.name; }

class TextInput : public ::testing::TestWithParam<TextCase> {
protected:
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

TEST_P(TextInput, ReadsLines) {
    const TextCase& c = GetParam();
    string path = "t.txt";
    ts::writeFile(path, c.content);
    RtTextFile* f = rtTextOpen(path.c_str());
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(static_cast<std::size_t>(c.count) + 1, '#');
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        int n = rtTextGets(buf.data(), c.count, f);
        ASSERT_GE(n, 0);
        EXPECT_EQ(string(buf.data(), static_cast<std::size_t>(n)), c.reads[i].text);
        EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
        EXPECT_EQ(rtTextEof(f), c.reads[i].eof);
    }
    // Nothing more: the buffer stays as it was.
    buf[0] = '#';
    EXPECT_EQ(rtTextGets(buf.data(), c.count, f), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_TRUE(rtTextEof(f));
    EXPECT_FALSE(rtTextError(f));
    rtTextClose(f);
}

const string kBig(65535, 'x');  // a CR LF that straddles the first buffer fill

INSTANTIATE_TEST_SUITE_P(
    Rules, TextInput,
    ::testing::Values(
        TextCase{"CrLf", "a\r\nb\r\n", 100, {{"a\n", false}, {"b\n", false}}},
        TextCase{"Lf", "a\nb\n", 100, {{"a\n", false}, {"b\n", false}}},
        TextCase{"LoneCrKept", "a\rb\n", 100, {{"a\rb\n", false}}},
        TextCase{"CrAtEndKept", "a\r", 100, {{"a\r", true}}},
        TextCase{"CrCrLf", "a\r\r\n", 100, {{"a\r\n", false}}},
        TextCase{"LastLineWithoutLf", "a\nbc", 100, {{"a\n", false}, {"bc", true}}},
        TextCase{"EofMarkAtEndDropped", "a\n\x1A", 100, {{"a\n", false}}},
        TextCase{"EofMarkEndsLastLine", "a\x1A", 100, {{"a", true}}},
        TextCase{"EofMarkAloneIsEmpty", "\x1A", 100, {}},
        TextCase{"EofMarkInsideKept", "a\x1A\nb", 100, {{"a\x1A\n", false}, {"b", true}}},
        TextCase{"EofMarkTwice", "\x1A\x1A", 100, {{"\x1A", true}}},
        TextCase{"CrBeforeEofMarkKept", "a\r\x1A", 100, {{"a\r", true}}},
        TextCase{"NulKept", string("a\0b\n", 4), 100, {{string("a\0b\n", 4), false}}},
        TextCase{"Empty", "", 100, {}},
        TextCase{"CountMinusOneDoesNotSetEof", "abc", 4, {{"abc", false}}},
        TextCase{"LongLineInPieces", "abcdefg\n", 4, {{"abc", false}, {"def", false}, {"g\n", false}}},
        TextCase{"LfAfterFullPiece", "abc\n", 4, {{"abc", false}, {"\n", false}}},
        TextCase{"CrLfAfterFullPiece", "ab\r\n", 3, {{"ab", false}, {"\n", false}}},
        TextCase{"CrLfAcrossBufferFill", kBig + "\r\ny\x1A", 70000, {{kBig + "\n", false}, {"y", true}}},
        TextCase{"EofMarkAfterBufferFill", kBig + "z\x1A", 70000, {{kBig + "z", true}}}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return string(info.param.name); });

using TextOpen = InTempDir;

TEST_F(TextOpen, RefusesWhatIsNotARegularFile) {
    ts::makeDirs("DIR");
    ASSERT_EQ(mkfifo("FIFO", 0600), 0);
    // A FIFO without a writer would block a plain open and every read.
    for (const char* path : {"DIR", "FIFO", "missing.txt", ""}) {
        errno = 0;
        EXPECT_EQ(rtTextOpen(path), nullptr) << path;
        EXPECT_NE(errno, 0) << path;
    }
}

TEST_F(TextOpen, FindsTheFileIgnoringCase) {
    ts::makeDirs("C:/OS2");
    ts::writeFile("C:/OS2/Tolvane.INA", "A=1\n");
    RtTextFile* f = rtTextOpen("c:\\os2\\TOLVANE.ina");
    ASSERT_NE(f, nullptr);
    char line[16];
    EXPECT_EQ(rtTextGets(line, sizeof line, f), 4);
    EXPECT_STREQ(line, "A=1\n");
    rtTextClose(f);
}

}  // namespace
