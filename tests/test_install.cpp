// `cmake --install` into a fresh prefix: the program, the FileKey maker and
// their manual pages, which render without a warning and name what they
// describe.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

// TOLVANE_SOURCE_DIR must be a string literal defined by the build; installed files are compared
// with the originals below this directory.
const std::string kSource = TOLVANE_SOURCE_DIR;

// Installs into a temporary prefix, then checks two kinds of result: programs are run from there,
// while files that are installed as they are must equal their source byte for byte.
TEST(Install, PutsTheProgramsAndTheirManualPages) {
    if (ts::onPath("cmake").empty()) GTEST_SKIP() << "cmake is not on PATH";
    const std::string exe = ts::tolvaneExe();
    // The build directory is taken to be the one holding the executable: "/b/tolvane" gives "/b".
    // cmake --install needs that directory, so moving the executable into a subdirectory of the
    // build would break this.
    const std::string build = exe.substr(0, exe.rfind('/'));
    ts::TempDir prefix;
    ts::RunResult r = ts::shell("cmake --install \"$1\" --prefix \"$2\"", {build, prefix.path()});
    // Everything below reads from the prefix, so a failed install ends the test here with cmake's
    // own output.
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string program = prefix / "bin/tolvane";
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    ts::TempDir empty;
    ts::RunResult run = ts::runProgram(program, {}, ts::RunOptions(empty.path()));
    EXPECT_EQ(run.status, 0);
    // Only the start of the output is compared, so whatever follows the banner is free to change.
    // Output shorter than the banner compares unequal and fails.
    EXPECT_EQ(run.out.compare(0, std::string(ts::kBanner).size(), ts::kBanner), 0);

    const std::string filekey = prefix / "bin/tolvane-filekey";
    ts::RunResult key = ts::runProgram(filekey, {"WPSARCH.DAT"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(key.status, 0) << key.err;
    // The same key stands in the FileKey page case below, so a change to how keys are made must
    // reach the manual page too.
    EXPECT_EQ(key.out, "XRVEWIO6MK_\n");

    // The disk-image runner is installed beside the program it runs.
    const std::string image = prefix / "bin/tolvane-image";
    EXPECT_EQ(access(image.c_str(), X_OK), 0) << image;
    EXPECT_EQ(ts::readFile(image), ts::readFile(kSource + "/tools/tolvane-image"));
    ts::RunResult help = ts::runProgram(image, {"--help"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(help.status, 0) << help.err;
    // 20 is the length of "usage: tolvane-image" (7 + 13) and must change with that text.
    EXPECT_EQ(help.out.compare(0, 20, "usage: tolvane-image"), 0) << help.out;

    for (const char* name : {"tolvane.1", "tolvane-filekey.1", "tolvane-image.1"}) {
        const std::string page = prefix / (std::string("share/man/man1/") + name);
        ASSERT_TRUE(ts::exists(page)) << page;
        EXPECT_EQ(ts::readFile(page), ts::readFile(kSource + "/man/" + name)) << name;
    }

    // Where bash-completion looks for a command's completion, and the
    // copyright beside the documentation.
    const std::string completion = prefix / "share/bash-completion/completions/tolvane";
    ASSERT_TRUE(ts::exists(completion));
    EXPECT_EQ(ts::readFile(completion), ts::readFile(kSource + "/completion/tolvane"));
    const std::string copyright = prefix / "share/doc/tolvane/copyright";
    ASSERT_TRUE(ts::exists(copyright));
    EXPECT_EQ(ts::readFile(copyright), ts::readFile(kSource + "/packaging/copyright"));
}

// `cmake --install --strip`, as the README gives it, installs the programs
// without their symbols and debugging information, and they still run.
TEST(Install, StripLeavesProgramsWithoutSymbols) {
    if (ts::onPath("cmake").empty()) GTEST_SKIP() << "cmake is not on PATH";
    const std::string exe = ts::tolvaneExe();
    const std::string build = exe.substr(0, exe.rfind('/'));
    ts::TempDir prefix;
    ts::RunResult r = ts::shell("cmake --install \"$1\" --prefix \"$2\" --strip", {build, prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // tolvane-image is not in this list: the test above requires it to be identical to its source
    // file, so there is nothing to strip.
    for (const char* program : {"bin/tolvane", "bin/tolvane-filekey"})
        EXPECT_EQ(ts::unstrippedSections(prefix / program), std::vector<std::string>()) << program;
    ts::TempDir empty;
    ts::RunResult key = ts::runProgram(prefix / "bin/tolvane-filekey", {"WPSARCH.DAT"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(key.out, "XRVEWIO6MK_\n") << key.err;
}

// The name becomes the last part of the test's name, so it must be unique and hold only letters,
// digits and underscores; page is a file name below man/.
struct PageCase {
    const char* name;
    const char* page;
    std::vector<const char*> words;  // each has its place in the page
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PageCase's namespace.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.page; }

class ManualPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ManualPage, RendersWithoutWarnings) {
    if (ts::onPath("groff").empty()) GTEST_SKIP() << "groff is not on PATH";
    const std::string page = kSource + "/man/" + GetParam().page;
    // -ww turns on all of groff's warnings and -z drops the formatted page, so stderr alone
    // carries the result.
    ts::RunResult r = ts::shell("LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z \"$1\"", {page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // The -P options keep grotty from marking bold and underlined text with escapes or
    // overstrikes, which would split the words searched for. A phrase of several words is found
    // only if the page's line filling keeps it on one line.
    ts::RunResult text = ts::shell("LC_ALL=C.UTF-8 groff -man -Tascii -P-cbou \"$1\"", {page});
    ASSERT_EQ(text.status, 0);
    for (const char* word : GetParam().words) EXPECT_NE(text.out.find(word), std::string::npos) << word;
}

INSTANTIATE_TEST_SUITE_P(
    Install, ManualPage,
    ::testing::Values(
        PageCase{"Tolvane", "tolvane.1",
                 {"/ON", "/OFF", "/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/NARC:", "OSBootDrive", "BootDir", "FileKey",
                  "CheckDir", "KeyFile", "LogFile", "LogFileCopy", "FileOffset", "DailySaveIntervall",
                  "MonthlySaveIntervall", "YearlySaveIntervall", "FileSizePercent", "FileCountPercent", "ApplPercent",
                  "KeyPercent", "KeyValuePercent", "USER_INI", "SYSTEM_INI", "MustSwitchOff", "EXIT STATUS", "ln -s",
                  "tolvane-filekey(1)", "tolvane-image(1)", "SEE ALSO",
                  // where the file usually is, what it must hold, the shell's
                  // patterns quoted, the installed path for cron
                  "C:\\OS2\\BOOT\\ARCHBASE.$$$", "'ARCHBASE.$$$'", "at 215", "'/NARC:?'", "'/?'",
                  "sum of byte values", "/usr/bin/tolvane /AUTOTIME"}},
        PageCase{"FileKey", "tolvane-filekey.1",
                 {"FileKey", "modulo 256", "199", "line feed", "carriage return", "0x1A", "--help", "EXIT STATUS",
                  "XRVEWIO6MK_", "tolvane(1)", "--version"}},
        PageCase{"Image", "tolvane-image.1",
                 {"--partition", "--format", "backing file", "raw, qcow2, vdi or vmdk", "qemu-storage-daemon", "fusefat",
                  "sfdisk", "C:", "in use", "HPFS or JFS", "EXIT STATUS", "MTOOLS_SKIP_CHECK", "TMPDIR", "tolvane(1)"}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

}  // namespace
