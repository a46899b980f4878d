// OS/2 paths on the host (the one translation: drives, "." and "..", the
// working directory, names found ignoring case), and text input with the
// OS/2 text-mode rules.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Host_posix.h"
#include "Platform.h"
#include "PlatformTesting.h"
#include "MessageSupport.h"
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

// Nothing but the text: where the path leads, whatever exists.
TEST(HostPath, DotsNeverClimbAboveADriveOrTheWorkingDirectory) {
    const PathCase cases[] = {
        {"C:\\..\\OS2", "C:/OS2"},
        {"C:\\OS2\\..\\..\\..\\etc\\passwd", "C:/etc/passwd"},
        {"C:..\\x", "C:/x"},
        {"C:\\OS2\\BOOT\\..", "C:/OS2"},
        {"C:\\OS2\\.\\BOOT\\.\\", "C:/OS2/BOOT/"},
        {"C:\\OS2\\BOOT\\..\\..", "C:/"},
        {"c:\\\\OS2\\\\\\x", "C:/OS2/x"},
        // Without a drive: the working directory, which a leading
        // backslash names too.
        {"\\", "."},
        {"\\*.*", "*.*"},
        {"\\tmp\\x", "tmp/x"},
        {"/etc/passwd", "etc/passwd"},
        {"\\\\server\\share", "server/share"},
        {"..", "."},
        {"..\\..\\x", "x"},
        {"a\\..\\..\\b", "b"},
        {"\\..\\.\\..\\", "."},
        {".", "."},
        // Only "." and ".." are special; a drive only at the start.
        {"...\\x", ".../x"},
        {"C:\\a\\D:\\..\\b", "C:/a/b"},
        {"a\\C:\\..\\..", "."},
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
        // Names are the code page's (850): these bytes are no a with
        // diaeresis but two other letters, found nowhere, a new file's
        // name in the host's spelling; spelt as the host has it, found.
        {"C:\\\xC3\xA4.txt", "C:/\xE2\x94\x9C\xC3\xB1.txt"},
        {"C:\\\xC3\x84.txt", "C:/\xC3\x84.txt"},
        {"", ""},
    };
    for (const PathCase& c : cases) EXPECT_EQ(resolveHostPath(c.os2), c.host) << "OS/2 path " << c.os2;
}

TEST_F(ResolveHostPath, RepairsPathsFromTheWorkingDirectorysRoot) {
    ts::makeDirs("Volume/OS2");
    EXPECT_EQ(resolveHostPath("\\VOLUME\\os2\\x.dat"), "Volume/OS2/x.dat");
}

struct LinkPathCase {
    const char* os2;
    const char* host;  // "" where the path leads off its drive
    const char* link;  // the link then named, OS/2 spelling
};

// Below a drive every link is followed by its text, so the result names no
// link there; one that leads off the drive, by an absolute target elsewhere
// or by ".." above the drive's root, gives nothing, and the link is named.
// The drive's own link is followed, and so are links in the working
// directory, which are the host's own.
TEST_F(ResolveHostPath, LinksBelowADriveStayOnIt) {
    ts::makeDirs("Volume/OS2/Boot");
    ts::makeDirs("Host/Dir");
    ts::writeFile("Host/file", "");
    ts::writeFile("Volume/OS2/Boot/real.dat", "");
    const string here = dir.path();
    ASSERT_EQ(symlink((here + "/Volume").c_str(), "C:"), 0);
    const std::vector<std::pair<string, string>> links = {
        {"Volume/OS2/Boot/rel.dat", "real.dat"},
        {"Volume/OS2/Boot/abs.dat", here + "/Volume/OS2/Boot/real.dat"},
        {"Volume/OS2/up", ".."},
        {"Volume/OS2/Boot/out.dat", here + "/Host/file"},
        {"Volume/OS2/Boot/climb.dat", "../../../Host/file"},
        {"Volume/OS2/Boot/hop.dat", "../hop"},
        {"Volume/OS2/hop", "../../Host/file"},
        {"Volume/OS2/hostdir", here + "/Host/Dir"},
        {"Volume/OS2/Boot/new.dat", "../../../Host/new.dat"},
        {"Volume/OS2/Boot/newhere.dat", "made.dat"},
        {"Volume/OS2/loop", "loop"},
        {"Volume/OS2/root", "/"},
        {"Work", "Host"},
    };
    for (const auto& l : links) ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0) << l.first;
    const LinkPathCase cases[] = {
        {"C:\\OS2\\Boot\\real.dat", "C:/OS2/Boot/real.dat", ""},
        {"C:\\OS2\\BOOT\\REL.DAT", "C:/OS2/Boot/real.dat", ""},
        {"C:\\OS2\\Boot\\abs.dat", "C:/OS2/Boot/real.dat", ""},
        {"C:\\OS2\\up\\OS2\\Boot\\real.dat", "C:/OS2/Boot/real.dat", ""},
        {"C:\\OS2\\Boot\\newhere.dat", "C:/OS2/Boot/made.dat", ""},
        {"C:\\OS2\\Boot\\out.dat", "", "C:\\OS2\\Boot\\out.dat"},
        {"C:\\OS2\\Boot\\climb.dat", "", "C:\\OS2\\Boot\\climb.dat"},
        {"C:\\OS2\\Boot\\hop.dat", "", "C:\\OS2\\hop"},
        {"C:\\OS2\\hostdir\\x", "", "C:\\OS2\\hostdir"},
        {"C:\\OS2\\Boot\\new.dat", "", "C:\\OS2\\Boot\\new.dat"},
        {"C:\\OS2\\root\\etc\\passwd", "", "C:\\OS2\\root"},
        {"Work\\file", "Work/file", ""},
    };
    for (const LinkPathCase& c : cases) {
        SCOPED_TRACE(c.os2);
        errno = 0;
        EXPECT_EQ(resolveHostPath(c.os2), c.host);
        string link, target;
        EXPECT_EQ(rtLinkOffDrive(c.os2, &link, &target), c.host[0] == '\0');
        if (c.host[0] == '\0') {
            EXPECT_EQ(resolveHostPath(c.os2), "");
            EXPECT_EQ(errno, RT_EOFFDRIVE);
            EXPECT_EQ(link, c.link);
        }
    }
    errno = 0;
    EXPECT_EQ(resolveHostPath("C:\\OS2\\loop\\x"), "");
    EXPECT_EQ(errno, ELOOP);
}

// The host path a message shows: absolute, without a closing slash, the
// names as every call finds them; where a link leads off the drive, where
// the text leads.
TEST_F(ResolveHostPath, ShownPathsAreAbsolute) {
    ts::makeDirs("Volume/OS2/Boot");
    ts::makeDirs("Host");
    const string here = ts::realPath(dir.path());
    ASSERT_EQ(symlink((here + "/Volume").c_str(), "C:"), 0);
    ASSERT_EQ(symlink((here + "/Host").c_str(), "Volume/OS2/out"), 0);
    const std::vector<std::pair<const char*, string>> cases = {
        {"", here},
        {"\\", here},
        {"..\\..", here},
        {"Tolvane.INA", here + "/Tolvane.INA"},
        {"..\\x", here + "/x"},
        {"C:", here + "/C:"},
        {"c:\\", here + "/C:"},
        {"c:\\os2\\boot\\", here + "/C:/OS2/Boot"},
        {"C:\\OS2\\Boot\\New.DAT", here + "/C:/OS2/Boot/New.DAT"},
        {"C:\\OS2\\out\\x", here + "/C:/OS2/out/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(rtHostPath(c.first), c.second) << "OS/2 path " << c.first;
    ts::InDirectory root("/");
    EXPECT_EQ(rtHostPath(""), "/");
    EXPECT_EQ(rtHostPath("\\tmp\\"), "/tmp");
}

// A message tells where a drive is made and how to make it there.
TEST_F(ResolveHostPath, DrivesAreMadeInTheWorkingDirectory) {
    const string here = ts::realPath(dir.path());
    for (const char* drive : {"C:", "c:", "c:\\"}) {
        string place, name;
        EXPECT_TRUE(rtDrivePlace(drive, &place, &name)) << drive;
        EXPECT_EQ(place, "the working directory " + here) << drive;
        EXPECT_EQ(name, "C:") << drive;
    }
    for (const char* text : {"", "C", "1:", "\\", "OS2\\BOOT"}) {
        string place = "kept", name = "kept";
        EXPECT_FALSE(rtDrivePlace(text, &place, &name)) << text;
        EXPECT_EQ(place + name, "keptkept") << text;
    }
    // A working directory removed while the run lasts has no name to give.
    ts::makeDirs("gone");
    ts::InDirectory gone("gone");
    ASSERT_EQ(rmdir((here + "/gone").c_str()), 0);
    string place, name;
    EXPECT_TRUE(rtDrivePlace("C:", &place, &name));
    EXPECT_EQ(place, "the working directory");
    EXPECT_EQ(rtHostPath("x.dat"), "x.dat");
}

// ---- Text input ------------------------------------------------------------------

// Where several names match ignoring case, the byte-wise smallest is taken,
// in whatever order they were made (and the host lists them).
TEST_F(ResolveHostPath, CaseCollisionsTakeTheSmallestName) {
    const std::vector<std::vector<string>> sets = {
        {"A.LOG", "a.log"},
        {"a.log", "A.LOG"},
        {"Same.txt", "SAME.TXT", "same.txt"},
        {"os2.ini", "Os2.ini", "OS2.INI"},
    };
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const string d = "set" + std::to_string(i);
        ts::makeDirs(d);
        for (const string& name : sets[i]) ts::writeFile(d + "/" + name, name);
    }
    ts::makeDirs("SUB/x");
    ts::makeDirs("Sub/x");
    ts::writeFile("Sub/x/f", "");
    const PathCase cases[] = {
        {"set0\\A.log", "set0/A.LOG"},
        {"set1\\A.log", "set1/A.LOG"},
        {"set2\\same.TXT", "set2/SAME.TXT"},
        {"set2\\same.txt", "set2/same.txt"},  // as spelled first
        {"set3\\OS2.ini", "set3/OS2.INI"},
        {"sub\\X\\f", "SUB/x/f"},  // the smallest directory, even where only another has the file
    };
    for (const PathCase& c : cases) EXPECT_EQ(resolveHostPath(c.os2), c.host) << "OS/2 path " << c.os2;
}

TEST_F(ResolveHostPath, RepairedPathsStayWhereTheTextLeads) {
    ts::makeDirs("C:/OS2/Boot");
    ts::makeDirs("Work/Sub");
    const PathCase cases[] = {
        {"c:\\os2\\..\\..\\OS2\\BOOT\\x", "C:/OS2/Boot/x"},
        {"\\..\\work\\SUB\\..\\sub", "Work/Sub"},
        {"work\\missing\\..\\SUB", "Work/Sub"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(resolveHostPath(c.os2), c.host) << "OS/2 path " << c.os2;
}

// A directory is read once for its names; what the layer itself makes or
// removes there afterwards is still answered for, by any spelling.
TEST_F(ResolveHostPath, NamesTheLayerMakesAfterAScanAreFound) {
    ts::makeDirs("DIR");
    ts::writeFile("DIR/Old.txt", "old");
    ASSERT_EQ(resolveHostPath("dir\\NEW.TXT"), "DIR/NEW.TXT");  // the directory has been read

    int fd = rtOpen("DIR\\New.Txt", RT_O_WRONLY | RT_O_CREAT | RT_O_EXCL, RT_S_IREAD | RT_S_IWRITE);
    ASSERT_GE(fd, 0);
    rtClose(fd);
    EXPECT_EQ(resolveHostPath("dir\\new.txt"), "DIR/New.Txt");

    ASSERT_EQ(DosCopy("DIR\\OLD.TXT", "DIR\\Copy.txt", DCPY_EXISTING), NO_ERROR);
    EXPECT_EQ(resolveHostPath("DIR\\COPY.TXT"), "DIR/Copy.txt");
    EXPECT_EQ(ts::readFile(dir / "DIR/Copy.txt"), "old");

    ASSERT_EQ(rtRename("DIR\\new.txt", "DIR\\Moved.txt"), 0);
    EXPECT_EQ(resolveHostPath("dir\\MOVED.TXT"), "DIR/Moved.txt");
    EXPECT_EQ(resolveHostPath("dir\\NEW.TXT"), "DIR/NEW.TXT");  // gone: as spelled again

    ASSERT_EQ(rtRemove("DIR\\moved.TXT"), 0);
    EXPECT_FALSE(ts::exists(dir / "DIR/Moved.txt"));
    EXPECT_EQ(resolveHostPath("dir\\moved.txt"), "DIR/moved.txt");
}

// Several threads look names up in the same large directories at once,
// each spelled otherwise than on disk, as the walk, the profile reader and
// the main thread do.
TEST_F(ResolveHostPath, ThreadedLookupsAgree) {
    const int names = 2000;
    for (const char* d : {"ONE", "TWO"}) {
        ts::makeDirs(d);
        for (int i = 0; i < names; ++i) ts::writeFile(string(d) + "/File" + std::to_string(i), "");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const string d = t % 2 ? "two" : "one";
            const string host = t % 2 ? "TWO" : "ONE";
            for (int i = t; i < names; i += 3) {
                const string n = std::to_string(i);
                if (resolveHostPath((d + "\\FILE" + n).c_str()) != host + "/File" + n) ++wrong;
                if (resolveHostPath((d + "\\NONE" + n).c_str()) != host + "/NONE" + n) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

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
