// The Debian package of `make package`, made by CPack from this build into a
// temporary directory: its fields, its files, and its programs at work when
// unpacked into a root of their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include "DriveSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

const std::string kSource = TOLVANE_SOURCE_DIR;

TEST(Package, HoldsBothProgramsAndTheirPagesAndTheyRunUnpacked) {
    const std::string dpkgDeb = ts::onPath("dpkg-deb");
    if (dpkgDeb.empty()) GTEST_SKIP() << "dpkg-deb is not on PATH: no Debian package to check";
    const std::string exe = ts::tolvaneExe();
    const std::string build = exe.substr(0, exe.rfind('/'));
    ts::TempDir out;
    ts::RunResult made = ts::runProgram(TOLVANE_CPACK, {"-G", "DEB", "-B", out.path()}, ts::RunOptions(build));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<std::string> debs;
    for (const std::string& name : ts::listDir(out.path()))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) debs.push_back(name);
    ASSERT_EQ(debs.size(), 1u) << made.out;
    EXPECT_EQ(debs[0].compare(0, 12, "tolvane_1.4_"), 0) << debs[0];
    const std::string deb = out / debs[0];

    ts::RunResult fields = ts::runProgram(dpkgDeb, {"-f", deb}, ts::RunOptions());
    ASSERT_EQ(fields.status, 0) << fields.err;
    for (const char* field : {"Package: tolvane\n", "Version: 1.4\n", "Section: utils\n", "Maintainer: ", "Description: "})
        EXPECT_NE(fields.out.find(field), std::string::npos) << field << " in\n" << fields.out;
    // A sanitizer build depends on its runtimes too.
    const std::size_t depends = fields.out.find("Depends: ");
    ASSERT_NE(depends, std::string::npos) << fields.out;
    EXPECT_NE(fields.out.substr(depends, fields.out.find('\n', depends) - depends).find("libc6"), std::string::npos)
        << fields.out;

    // Owned by root, whoever built it.
    ts::RunResult contents = ts::runProgram(dpkgDeb, {"-c", deb}, ts::RunOptions());
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const std::string& line : ts::splitLines(contents.out))
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;

    ts::TempDir root;
    ts::RunResult unpacked = ts::runProgram(dpkgDeb, {"-x", deb, root.path()}, ts::RunOptions());
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    for (const char* program : {"usr/bin/tolvane", "usr/bin/tolvane-filekey", "usr/bin/tolvane-image"})
        EXPECT_EQ(access((root / program).c_str(), X_OK), 0) << program;
    // A script, packaged as it is (nothing stripped from it).
    EXPECT_EQ(ts::readFile(root / "usr/bin/tolvane-image"), ts::readFile(kSource + "/tools/tolvane-image"));
    for (const std::string page : {"tolvane.1", "tolvane-filekey.1", "tolvane-image.1"}) {
        ts::RunResult text = ts::shell("gzip -dc \"$1\"", {root / ("usr/share/man/man1/" + page + ".gz")});
        EXPECT_EQ(text.status, 0) << page << ": " << text.err;
        EXPECT_EQ(text.out, ts::readFile(kSource + "/man/" + page)) << page;
    }

    // The packaged key maker names the drive's archive control file, and
    // the packaged program switches it.
    ts::RunResult key = ts::runProgram(root / "usr/bin/tolvane-filekey", {"WPSARCH.DAT"}, ts::RunOptions());
    ASSERT_EQ(key.status, 0) << key.err;
    ASSERT_EQ(key.out, "XRVEWIO6MK_\n");
    ts::Drive drive;
    drive.settings(ts::settingsWithFileKey(key.out.substr(0, key.out.size() - 1)));
    ts::RunOptions options(drive.dir.path());
    options.argv0 = "tolvane";
    options.env = {"TZ=UTC"};
    ts::RunResult on = ts::runProgram(root / "usr/bin/tolvane", {"/ON"}, options);
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("WPS Archiving activated"), std::string::npos) << on.out;
    EXPECT_EQ(drive.archiveBytes(), ts::archiveImage(1, 3));
}

}  // namespace
