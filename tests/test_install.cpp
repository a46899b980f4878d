// `cmake --install` into a fresh prefix: the program and its manual page,
// which renders without a warning and names every switch and setting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

// Runs a shell command line with the given arguments as $1, $2, ...
ts::RunResult shell(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return ts::runProgram("/bin/sh", all, ts::RunOptions());
}

bool onPath(const std::string& tool) { return shell("command -v \"$1\" >/dev/null", {tool}).status == 0; }

TEST(Install, PutsTheProgramAndItsManualPage) {
    if (!onPath("cmake")) GTEST_SKIP() << "cmake is not on PATH";
    const std::string exe = ts::tolvaneExe();
    const std::string build = exe.substr(0, exe.rfind('/'));
    ts::TempDir prefix;
    ts::RunResult r = shell("cmake --install \"$1\" --prefix \"$2\"", {build, prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string program = prefix / "bin/tolvane";
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    ts::TempDir empty;
    ts::RunResult run = ts::runProgram(program, {}, ts::RunOptions(empty.path()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.compare(0, std::string(ts::kBanner).size(), ts::kBanner), 0);

    const std::string page = prefix / "share/man/man1/tolvane.1";
    ASSERT_TRUE(ts::exists(page)) << page;
    EXPECT_EQ(ts::readFile(page), ts::readFile(std::string(TOLVANE_SOURCE_DIR) + "/man/tolvane.1"));
}

TEST(Install, ManualPageRendersWithoutWarnings) {
    if (!onPath("groff")) GTEST_SKIP() << "groff is not on PATH";
    const std::string page = std::string(TOLVANE_SOURCE_DIR) + "/man/tolvane.1";
    ts::RunResult r = shell("LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z \"$1\"", {page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // Every switch and every setting has its place in the manual.
    ts::RunResult text = shell("LC_ALL=C.UTF-8 groff -man -Tascii -P-cbou \"$1\"", {page});
    ASSERT_EQ(text.status, 0);
    for (const char* word :
         {"/ON", "/OFF", "/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/NARC:", "OSBootDrive", "BootDir", "FileKey",
          "CheckDir", "KeyFile", "LogFile", "LogFileCopy", "FileOffset", "DailySaveIntervall", "MonthlySaveIntervall",
          "YearlySaveIntervall", "FileSizePercent", "FileCountPercent", "ApplPercent", "KeyPercent", "KeyValuePercent",
          "USER_INI", "SYSTEM_INI", "MustSwitchOff", "EXIT STATUS", "ln -s"})
        EXPECT_NE(text.out.find(word), std::string::npos) << word;
}

}  // namespace
