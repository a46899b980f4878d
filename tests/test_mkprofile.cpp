// mkprofile writes the file it is given as cp does: through a link, which
// stays a link, and never in place of something that is not a file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ProfileWriter.h"
#include "ToolSupport.h"

namespace {

// The smallest useful input, one application with one key: these tests are about where the output
// goes, not about its format.
const char* const kDescription = "[PM_Workplace]\nKey=value\n";

// Builds the expected file with the parser and writer from ProfileWriter.h, so a change of format
// needs no change here. A failed parse is recorded, and the comparison that follows still runs.
std::string expectedBytes() {
    ts::ProfileContent apps;
    std::string error;
    EXPECT_TRUE(ts::parseProfileDescription(kDescription, &apps, &error)) << error;
    return ts::profileBytes(apps);
}

TEST(Mkprofile, WritesThroughALinkGivenAsItsOutput) {
    ts::TempDir dir;
    ts::writeFile(dir / "desc", kDescription);
    ts::writeFile(dir / "target.ini", "old");
    ASSERT_EQ(symlink((dir / "target.ini").c_str(), (dir / "link.ini").c_str()), 0);
    ts::RunResult r = ts::runProgram(ts::mkprofileExe(), {dir / "desc", dir / "link.ini"}, ts::RunOptions());
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and could not tell whether it had been
    // replaced by a file.
    ASSERT_EQ(lstat((dir / "link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    // The old content must be gone entirely, not just overwritten at its start.
    EXPECT_EQ(ts::readFile(dir / "target.ini"), expectedBytes());
}

TEST(Mkprofile, WritesToStandardOutputThroughDevStdout) {
    ts::TempDir dir;
    ts::writeFile(dir / "desc", kDescription);
    ts::RunResult r = ts::runProgram(ts::mkprofileExe(), {dir / "desc", "/dev/stdout"}, ts::RunOptions());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expectedBytes());
}

TEST(Mkprofile, DirectoryAsOutputFailsAndStays) {
    ts::TempDir dir;
    ts::writeFile(dir / "desc", kDescription);
    ts::makeDirs(dir / "out.ini");
    ts::RunResult r = ts::runProgram(ts::mkprofileExe(), {dir / "desc", dir / "out.ini"}, ts::RunOptions());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mkprofile: cannot write"), std::string::npos) << r.err;
    // The directory is still there, and no partial or temporary file was left inside it.
    EXPECT_TRUE(ts::listDir(dir / "out.ini").empty());
}

}  // namespace
