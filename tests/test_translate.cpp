// The one translation of OS/2 paths into host paths: drives, "." and "..",
// the working directory, and names found ignoring case.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"
#include "ProfileSupport.h"

namespace {

using std::string;

struct PathCase {
    const char* os2;
    const char* host;
};

// Nothing but the text: where the path leads, whatever exists.
TEST(Translate, DotsNeverClimbAboveADriveOrTheWorkingDirectory) {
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

class TranslateHere : public ::testing::Test {
protected:
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

// Where several names match ignoring case, the byte-wise smallest is taken,
// in whatever order they were made (and the host lists them).
TEST_F(TranslateHere, CaseCollisionsTakeTheSmallestName) {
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

TEST_F(TranslateHere, RepairedPathsStayWhereTheTextLeads) {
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
TEST_F(TranslateHere, NamesTheLayerMakesAfterAScanAreFound) {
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
TEST_F(TranslateHere, ThreadedLookupsAgree) {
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

}  // namespace
