// However large the profiles and the watched tree, and whatever the
// switches, a run has at most three threads at once: the main thread and
// one worker of each kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DriveSupport.h"
#include "ProfileWriter.h"

namespace {

struct Count {
    int started = -1;
    int most = -1;
};

// Runs the program with the thread counter preloaded.
Count countThreads(const ts::Drive& drive, const std::vector<std::string>& args) {
    const std::string log = drive.path("threads.txt");
    ts::RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + TOLVANE_THREAD_COUNTER, "TOLVANE_THREAD_COUNT=" + log};
    options.asanOptions = "verify_asan_link_order=0";  // a sanitizer's runtime wants to be loaded first
    const ts::RunResult r = drive.run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    Count c;
    if (std::sscanf(ts::readFile(log).c_str(), "started %d most %d", &c.started, &c.most) != 2)
        ADD_FAILURE() << "the thread counter wrote nothing";
    return c;
}

TEST(Threads, AtMostThreeWithLargeProfilesAndALargeTree) {
    ts::Drive drive({"CheckDir=\\DESKTOP", "ApplPercent=1", "KeyPercent=1", "KeyValuePercent=1",
                     "FileCountPercent=1", "FileSizePercent=1", "DailySaveIntervall=1"});
    // Two profiles of about 5 MB each, and a tree of 3,000 files.
    for (const std::string& profile : {drive.userProfile(), drive.systemProfile()}) {
        ts::ProfileContent content;
        for (int a = 0; a < 400; ++a) {
            ts::ProfileApp app{profile.substr(profile.size() - 7) + std::to_string(a), {}};
            for (int k = 0; k < 20; ++k)
                app.keys.push_back({"key" + std::to_string(k), std::string(600, static_cast<char>('a' + k))});
            content.push_back(app);
        }
        ts::writeProfile(profile, content);
    }
    for (int d = 0; d < 30; ++d) {
        const std::string dir = drive.desk() + "/Folder" + std::to_string(d) + "/Inner";
        ts::makeDirs(dir);
        for (int f = 0; f < 100; ++f) ts::writeFile(dir + "/f" + std::to_string(f), std::string(10, 'x'));
    }

    const std::vector<std::vector<std::string>> runs = {
        {"/AUTOINI", "/AUTOSICO"},
        {"/AUTOSICO", "/AUTOINI", "/AUTOTIME", "/ON", "/NARC:5", "/AUTOINI", "/AUTOSICO"},
        {"/AUTOINI", "/AUTOINI", "/AUTOINI", "/AUTOSICO", "/AUTOSICO", "/AUTOSICO", "/OFF"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Count c = countThreads(drive, args);
        if (c.started == 0) GTEST_SKIP() << "the thread counter is not reached: a sanitizer's runtime takes pthread_create";
        EXPECT_GE(c.started, 2);
        EXPECT_LE(c.most, 3);
    }
}

}  // namespace
