// `cmake --install` into a fresh prefix: the programs and their manual
// pages, which render without a warning and name what they describe, the
// completion, the documents, the examples and the systemd units; and the
// example settings at work.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "DriveSupport.h"
#include "ProfileWriter.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

// TOLVANE_SOURCE_DIR must be a string literal defined by the build; installed files are compared
// with the originals below this directory.
const std::string kSource = TOLVANE_SOURCE_DIR;

TEST(Install, PutsTheProgramsAndTheirManualPages) {
    if (ts::onPath("cmake").empty()) GTEST_SKIP() << "cmake is not on PATH";
    const std::string exe = ts::tolvaneExe();
    const std::string build = exe.substr(0, exe.rfind('/'));
    ts::TempDir prefix;
    ts::RunResult r = ts::shell("cmake --install \"$1\" --prefix \"$2\"", {build, prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string program = prefix / "bin/tolvane";
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    ts::TempDir empty;
    ts::RunResult run = ts::runProgram(program, {}, ts::RunOptions(empty.path()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.compare(0, std::string(ts::kBanner).size(), ts::kBanner), 0);

    const std::string filekey = prefix / "bin/tolvane-filekey";
    ts::RunResult key = ts::runProgram(filekey, {"WPSARCH.DAT"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_EQ(key.out, "XRVEWIO6MK_\n");

    // The settings maker beside the program whose settings it writes.
    const std::string setup = prefix / "bin/tolvane-setup";
    ts::RunResult setupVersion = ts::runProgram(setup, {"--version"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(setupVersion.status, 0) << setupVersion.err;
    EXPECT_EQ(setupVersion.out, "Tolvane V1.4\n");

    // The disk-image runner is installed beside the program it runs.
    const std::string image = prefix / "bin/tolvane-image";
    EXPECT_EQ(access(image.c_str(), X_OK), 0) << image;
    EXPECT_EQ(ts::readFile(image), ts::readFile(kSource + "/tools/tolvane-image"));
    ts::RunResult help = ts::runProgram(image, {"--help"}, ts::RunOptions(empty.path()));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.compare(0, 20, "usage: tolvane-image"), 0) << help.out;

    for (const char* name : {"tolvane.1", "tolvane-filekey.1", "tolvane-setup.1", "tolvane-image.1"}) {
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
    // bash-completion loads tolvane-image's by its own name.
    EXPECT_EQ(ts::readFile(prefix / "share/bash-completion/completions/tolvane-image"),
              ts::readFile(kSource + "/completion/tolvane"));

    // The README and the examples beside the copyright, plain; the hook
    // ready to be copied into place.
    EXPECT_EQ(ts::readFile(prefix / "share/doc/tolvane/README.md"), ts::readFile(kSource + "/README.md"));
    for (const char* example : {"Tolvane.INA", "libvirt-hook.conf", "libvirt-qemu-hook"})
        EXPECT_EQ(ts::readFile(prefix / (std::string("share/doc/tolvane/examples/") + example)),
                  ts::readFile(kSource + "/packaging/examples/" + example))
            << example;
    EXPECT_EQ(access((prefix / "share/doc/tolvane/examples/libvirt-qemu-hook").c_str(), X_OK), 0);

    // The systemd units where systemd looks below the prefix, the service
    // naming the program this install put there.
    const std::string units = prefix / "lib/systemd/system";
    EXPECT_EQ(ts::readFile(units + "/tolvane@.timer"), ts::readFile(kSource + "/packaging/systemd/tolvane@.timer"));
    const std::string service = ts::readFile(units + "/tolvane@.service");
    EXPECT_NE(service.find("\nExecStart=" + program + " --quiet /AUTOTIME /AUTOSICO /AUTOINI\n"), std::string::npos)
        << service;
}

// The example settings, on a drive whose archive control file is the usual
// C:\OS2\BOOT\ARCHBASE.$$$ (which its FileKey names), with a desktop and
// both profiles: the first run of the three triggers switches on, the next
// off, and neither finds anything to warn about in the remarks.
TEST(Install, ExampleSettingsSwitchTheUsualArchiveControlFile) {
    ts::Drive d;
    ts::writeFile(d.path("Tolvane.INA"), ts::readFile(kSource + "/packaging/examples/Tolvane.INA"));
    ts::writeFile(d.path("C:/OS2/BOOT/ARCHBASE.$$$"), ts::archiveImage(0, 3));
    ts::makeFiles(d.desk(), 10, 100);
    ts::writeProfile(d.userProfile(), ts::ProfileContent{{"PM_Workplace", {{"Version", ts::profileString("4.52")}}}});
    ts::writeProfile(d.systemProfile(), ts::ProfileContent{{"PM_SystemFonts", {{"Default", ts::profileString("Helv")}}}});
    for (int expected : {1, 0}) {
        ts::RunResult r = d.run({"/AUTOTIME", "/AUTOSICO", "/AUTOINI"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ts::readFile(d.path("C:/OS2/BOOT/ARCHBASE.$$$")), ts::archiveImage(expected, 3)) << expected;
    }
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3)) << "the drive's other file";
    EXPECT_TRUE(ts::exists(d.path("Tolvane.LO1")));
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
    for (const char* program : {"bin/tolvane", "bin/tolvane-filekey", "bin/tolvane-setup"})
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
                  "sum of byte values", "/usr/bin/tolvane --quiet /AUTOTIME"}},
        PageCase{"FileKey", "tolvane-filekey.1",
                 {"FileKey", "modulo 256", "199", "line feed", "carriage return", "0x1A", "--help", "EXIT STATUS",
                  "XRVEWIO6MK_", "tolvane(1)", "--version"}},
        PageCase{"Setup", "tolvane-setup.1",
                 {"--drive", "OS2\\BOOT", "216 bytes", "never replaced", "USER_INI", "SYSTEM_INI", "CONFIG.SYS",
                  "FileKey", "EXIT STATUS", "tolvane(1)", "tolvane-filekey(1)", "--version"}},
        PageCase{"Image", "tolvane-image.1",
                 {"--partition", "--format", "backing file", "raw, qcow2, vdi or vmdk", "qemu-storage-daemon", "fusefat",
                  "sfdisk", "C:", "in use", "HPFS or JFS", "EXIT STATUS", "MTOOLS_SKIP_CHECK", "TMPDIR", "tolvane(1)"}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

}  // namespace
