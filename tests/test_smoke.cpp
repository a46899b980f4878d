// The executable's plainest run: no argument, no settings.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// Compared whole with what the program prints after its banner, so a changed space, line or final
// newline here or there fails the test.
const char* const kUsage =
    "Commandline:\n"
    "Tolvane [/ON] [/OFF] [/AUTOTIME] [/AUTOSICO] [/AUTOINI] [/NARC:x]\n"
    "/ON       = Switch directly on\n"
    "/OFF      = Switch directly off\n"
    "/AUTOTIME = Switch in dependency of time\n"
    "/AUTOSICO = Switch in dependency of files sizes and count\n"
    "/AUTOINI  = Switch in dependency of ini-file changes\n"
    "/NARC:x   = Set Number of Archives (with x from 1 to 9)\n"
    "              set x to ? to query current setting.\n";

TEST(Smoke, NoArgumentInEmptyDirectoryPrintsBannerAndUsage) {
    // A fresh directory for the run, so no settings or state file from another test can change
    // what it prints.
    ts::TempDir dir;
    ts::RunResult r = ts::runTolvane({}, {dir.path()});
    // Giving no argument is not an error: the status is 0, and the usage goes to standard output,
    // leaving standard error empty.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(ts::kBanner) + kUsage);
    EXPECT_EQ(r.err, "");
}

}  // namespace
