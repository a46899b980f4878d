// OS/2 names in the system's code page on a host that spells names in
// UTF-8: a name is converted before it is looked up, the case of the code
// page's letters is ignored, and a byte that does not convert is compared
// as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "DriveSupport.h"
#include "FatSupport.h"
#include "Host_posix.h"
#include "MessageSupport.h"
#include "Platform.h"
#include "TestSupport.h"

namespace {

using std::string;

// TOLVANE_CODEPAGE for a while; unset for nullptr.
class CodePageSetting {
public:
    explicit CodePageSetting(const char* value) {
        const char* before = std::getenv("TOLVANE_CODEPAGE");
        had_ = before != nullptr;
        if (had_) previous_ = before;
        if (value) setenv("TOLVANE_CODEPAGE", value, 1);
        else unsetenv("TOLVANE_CODEPAGE");
    }
    ~CodePageSetting() {
        if (had_) setenv("TOLVANE_CODEPAGE", previous_.c_str(), 1);
        else unsetenv("TOLVANE_CODEPAGE");
    }
    CodePageSetting(const CodePageSetting&) = delete;
    CodePageSetting& operator=(const CodePageSetting&) = delete;

private:
    bool had_ = false;
    string previous_;
};

struct NameCase {
    const char* codePage;  // TOLVANE_CODEPAGE, nullptr: not set (850)
    const char* os2;       // in that code page
    const char* host;      // what every call finds, in UTF-8
};

class CodePages : public ::testing::Test {
protected:
    ts::TempDir dir;
    ts::InDirectory here{dir.path()};
};

TEST_F(CodePages, NamesAreConvertedAndTheirLettersFoldEitherWay) {
    ts::makeDirs("C:/Arbeitsoberfl\xC3\xA4" "che");
    for (const char* name : {"C:/\xC3\x84rger.txt", "C:/stra\xC3\x9F" "e.txt", "C:/plain.TXT", "C:/\xC3\x98.txt",
                             "C:/\xCE\xA3x", "C:/\xE4latin1.txt", "C:/\xFC.txt"})
        ts::writeFile(name, name);
    const NameCase cases[] = {
        // Code page 850 unless another is named.
        {nullptr, "C:\\ARBEITSOBERFL\x8E" "CHE", "C:/Arbeitsoberfl\xC3\xA4" "che"},
        {"850", "c:\\arbeitsoberfl\x84" "che\\Neu.dat", "C:/Arbeitsoberfl\xC3\xA4" "che/Neu.dat"},
        {"850", "C:\\\x8ERGER.TXT", "C:/\xC3\x84rger.txt"},
        {"850", "C:\\\x84rger.txt", "C:/\xC3\x84rger.txt"},
        {"850", "C:\\STRA\xE1" "E.TXT", "C:/stra\xC3\x9F" "e.txt"},  // a sharp s has no upper case
        {"850", "C:\\\x9B.TXT", "C:/\xC3\x98.txt"},                   // o with stroke: 0x9B in 850
        {"850", "C:\\PLAIN.txt", "C:/plain.TXT"},
        {"850", "C:\\plain.TXT", "C:/plain.TXT"},
        // A new file takes the host's spelling.
        {"850", "C:\\Neu\x94.txt", "C:/Neu\xC3\xB6.txt"},
        {"850", "C:\\\xE5X", "C:/\xC3\x95X"},  // O with tilde in 850
        // Another code page: 0xE5 is a small sigma in 437, 0x9B a cent.
        {"437", "C:\\\xE5X", "C:/\xCE\xA3x"},
        {"437,850", "C:\\\xE5X", "C:/\xCE\xA3x"},
        {"437", "C:\\\x9B.TXT", "C:/\xC2\xA2.TXT"},
        {"437", "C:\\\x8ERGER.TXT", "C:/\xC3\x84rger.txt"},
        // Bytes that do not convert: a host name that is no UTF-8 is found
        // as spelled; an OS/2 byte that the code page lacks (0xFC in 874)
        // is compared as it is, the letters around it ignoring case.
        {"850", "C:\\\xE4latin1.txt", "C:/\xE4latin1.txt"},
        {"850", "C:\\\xE4LATIN1.TXT", "C:/\xC3\xB5LATIN1.TXT"},
        {"874", "C:\\\xFC.TXT", "C:/\xFC.txt"},
        // A name given in UTF-8 is found as spelled.
        {"850", "C:\\\xC3\x84rger.txt", "C:/\xC3\x84rger.txt"},
        // No code page by that number: bytes as they are, ASCII folded.
        {"x850", "C:\\\x8ERGER.TXT", "C:/\x8ERGER.TXT"},
        {"x850", "C:\\PLAIN.txt", "C:/plain.TXT"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(string(c.codePage ? c.codePage : "(unset)") + " " + c.os2);
        const CodePageSetting setting(c.codePage);
        EXPECT_EQ(resolveHostPath(c.os2), c.host);
    }
}

// The conversion is the one translation's: a file is read, its status
// taken, and a message names it, by the code page's name.
TEST_F(CodePages, EveryCallThatTakesAPathConverts) {
    const CodePageSetting setting("850");
    ts::makeDirs("C:/Arbeitsoberfl\xC3\xA4" "che");
    ts::writeFile("C:/Arbeitsoberfl\xC3\xA4" "che/\xC3\x84nderung.txt", "A=1\n");
    const char* os2 = "C:\\ARBEITSOBERFL\x8E" "CHE\\\x84NDERUNG.TXT";
    RtTextFile* f = rtTextOpen(os2);
    ASSERT_NE(f, nullptr);
    char line[16];
    EXPECT_EQ(rtTextGets(line, sizeof line, f), 4);
    rtTextClose(f);
    EXPECT_EQ(rtKindOf(os2), RT_KIND_REGULAR_FILE);
    EXPECT_EQ(rtIsReadOnly(os2), 0);
    EXPECT_EQ(rtHostPath(os2), ts::realPath(dir.path()) + "/C:/Arbeitsoberfl\xC3\xA4" "che/\xC3\x84nderung.txt");
    EXPECT_EQ(rtSameFile(os2, "C:\\arbeitsoberfl\x84" "che\\\xC3\x84nderung.txt"), 1);
}

// A German desktop on a FAT volume through FUSE, whose long names fusefat
// gives in UTF-8, watched by its name in code page 850: the run counts the
// files under it as it counts those of the same tree by an ASCII name.
TEST(CodePagesOnFat, CheckDirWithAnUmlautIsWalked) {
    const std::string why = ts::FatVolume::unavailable();
    if (!why.empty()) GTEST_SKIP() << "no FAT file system through FUSE: " << why;
    struct Tree {
        const char* onVolume;  // UTF-8
        const char* checkDir;  // code page 850
    };
    const Tree trees[] = {
        {"Desktop", "\\DESKTOP"},
        {"Arbeitsoberfl\xC3\xA4" "che", "\\ARBEITSOBERFL\x8E" "CHE"},
    };
    std::vector<std::string> measured;
    for (const Tree& t : trees) {
        SCOPED_TRACE(t.onVolume);
        ts::FatVolume fat;
        ASSERT_TRUE(fat.ok()) << fat.why();
        const std::string top = t.onVolume;
        ASSERT_TRUE(fat.makeDirs("OS2/BOOT") && fat.makeDirs(top + "/Ordner/Innen")) << fat.why();
        ASSERT_TRUE(fat.put("OS2/BOOT/WPSARCH.DAT", ts::archiveImage(0, 3))) << fat.why();
        ASSERT_TRUE(fat.put(top + "/liesmich.txt", std::string(1234, 'r'))) << fat.why();
        ASSERT_TRUE(fat.put(top + "/Ordner/\xC3\xA4nderung.dat", std::string(77, 'a'))) << fat.why();
        ASSERT_TRUE(fat.put(top + "/Ordner/Innen/b.dat", std::string(5000, 'b'))) << fat.why();
        if (!fat.mount()) GTEST_SKIP() << fat.why();
        ts::Drive d;
        ts::removeTree(d.path("C:"));
        ASSERT_EQ(symlink(fat.mountPoint().c_str(), d.path("C:").c_str()), 0);
        std::vector<std::string> settings = ts::driveSettings();
        settings.push_back(std::string("CheckDir=") + t.checkDir);
        d.settings(settings);
        const ts::RunResult r = d.run({"/AUTOSICO"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        measured.push_back(d.stored("FileCount") + "/" + d.stored("FilesSize"));
        EXPECT_TRUE(fat.unmount()) << fat.why();
    }
    EXPECT_NE(measured.at(0), "0/0");
    EXPECT_EQ(measured.at(1), measured.at(0));
}

}  // namespace
