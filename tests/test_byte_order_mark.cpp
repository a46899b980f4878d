// A UTF-8 byte-order mark, which editors put at the start of a text file:
// skipped where it opens a file that the program reads, so that the first
// line's key or name is still found; anywhere else it is text like any other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveSupport.h"
#include "Platform.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct ReadCase {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // as read, each with its line end
};

TEST(ByteOrderMark, TextInputSkipsItAtTheVeryStartOnly) {
    const ReadCase cases[] = {
        {"at the start", kBom + "Key=1\r\nNext=2\r\n", {"Key=1\n", "Next=2\n"}},
        {"alone", kBom, {}},
        {"twice", kBom + kBom + "Key=1\n", {kBom + "Key=1\n"}},
        {"on the second line", "Key=1\n" + kBom + "Next=2\n", {"Key=1\n", kBom + "Next=2\n"}},
        {"cut short", "\xEF\xBB" "Key=1\n", {"\xEF\xBBKey=1\n"}},
        {"before the end-of-file mark", kBom + "\x1A", {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir dir;
        ts::writeFile(dir / "t.txt", c.content);
        ts::InDirectory here(dir.path());  // the layer's paths lie in the working directory
        RtTextFile* f = rtTextOpen("t.txt");
        ASSERT_NE(f, nullptr);
        char buf[100];
        std::vector<std::string> got;
        for (int n; (n = rtTextGets(buf, sizeof buf, f)) >= 0;) got.emplace_back(buf, static_cast<std::size_t>(n));
        rtTextClose(f);
        EXPECT_EQ(got, c.lines);
    }
}

// The settings: the first key names the boot drive, without which nothing
// is found.
TEST(ByteOrderMark, SettingsFileKeepsItsFirstKey) {
    ts::Drive d;
    ts::writeFile(d.path("Tolvane.INA"), kBom + ts::crlf(ts::driveSettings()));
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(1, 3));
}

// A state file saved by an editor: its first key says that the last run
// switched archiving on, so a trigger that does not fire switches it off.
TEST(ByteOrderMark, StateFileKeepsItsFirstKey) {
    ts::Drive d;
    ts::writeFile(d.archive(), ts::archiveImage(1, 3));
    ts::writeFile(d.statePath(), kBom + ts::stateText({"MustSwitchOff=True", "DInitiated=01.02.1997",
                                                  "MInitiated=01.02.1997", "YInitiated=01.02.1997"}));
    ts::RunResult r = d.run({"/AUTOTIME"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving deactivated\n");
    EXPECT_EQ(d.stored("MustSwitchOff"), "False");
}

// The key-files list: its first name is sized with the watched tree.
TEST(ByteOrderMark, KeyFilesListKeepsItsFirstName) {
    ts::Drive d({"CheckDir=\\DESKTOP", "KeyFile=\\OS2\\KEYS.LST"});
    ts::writeFile(d.path("C:/OS2/BIG.DAT"), std::string(5000, 'b'));
    ts::writeFile(d.path("C:/OS2/KEYS.LST"), kBom + "12345678BIG.DAT\r\n");
    ts::RunResult r = d.run({"/AUTOSICO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.stored("FileCount"), "2");  // . and ..
    EXPECT_EQ(d.stored("FilesSize"), "5000");
}

}  // namespace
