// tests/skipped.sh, which `make test` runs after ctest: a real ctest run,
// in a test tree of its own, over one of this build's tests that skips and
// one that passes, and the reason the skipped one gave, as the script
// prints it from that run's log.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

const std::string kSource = TOLVANE_SOURCE_DIR;

TEST(SkippedTests, AreListedWithTheirReasons) {
    const std::string cpack = TOLVANE_CPACK;
    const std::string ctest = cpack.substr(0, cpack.rfind('/') + 1) + "ctest";
    if (!ts::exists(ctest)) GTEST_SKIP() << "no ctest beside " << cpack;
    const std::string exe = ts::tolvaneExe();
    const std::string suite = exe.substr(0, exe.rfind('/')) + "/tests/test_profile_reader";
    ASSERT_TRUE(ts::exists(suite)) << suite;

    ts::TempDir tree;
    const std::string skipping = "ProfileSamples.UserAndSystemProfileTogether";
    ts::writeFile(tree / "CTestTestfile.cmake",
                  "add_test(" + skipping + " \"" + suite + "\" \"--gtest_filter=" + skipping + "\")\n" +
                      "set_tests_properties(" + skipping +
                      " PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\" ENVIRONMENT \"TOLVANE_SAMPLES=" +
                      (tree / "no-samples") + "\")\n" + "add_test(Passes \"" + suite +
                      "\" \"--gtest_filter=NoSuchTest\")\n");
    ts::RunResult run = ts::runProgram(ctest, {"--test-dir", tree.path()}, ts::RunOptions(tree.path()));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("***Skipped"), std::string::npos) << run.out;

    ts::RunResult shown = ts::shell("sh \"$1\" \"$2\"", {kSource + "/tests/skipped.sh", tree.path()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "\nSkipped tests, and why:\n  " + skipping +
                             ": no sample profiles (set TOLVANE_SAMPLES or put shared/ beside the repository)\n");
    EXPECT_EQ(shown.err, "");

    // Before any test ran there is nothing to say.
    ts::TempDir fresh;
    ts::RunResult none = ts::shell("sh \"$1\" \"$2\"", {kSource + "/tests/skipped.sh", fresh.path()});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

}  // namespace
