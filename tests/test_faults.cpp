// Faults and load, on the real executable and real files: many runs at
// once on one drive, runs killed while they write their state, and a disk
// that fills up. After each, nothing may be lost or half-written. Each test
// prints what it did (runs, faults injected, what was lost) on one line.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "FaultSupport.h"
#include "ProfileWriter.h"

namespace {

void figures(const std::string& line) {
    std::printf("[ figures  ] %s\n", line.c_str());
    std::fflush(stdout);
}

// The sample desktop, beside an archive control file that is read-only as
// OS/2 leaves it.
void prepare(const ts::Drive& d) {
    d.sampleDesktop();
    chmod(d.archive().c_str(), 0444);
}

// The numbered copy k of the state file, as it is named.
std::string stateCopy(const ts::Drive& d, int k) {
    const std::string state = d.statePath();
    return state.substr(0, state.size() - 1) + std::to_string(k);
}

// The state file and its numbered copies.
std::vector<std::string> stateFiles(const ts::Drive& d, int copies) {
    std::vector<std::string> files{d.statePath()};
    for (int k = 1; k <= copies; ++k) files.push_back(stateCopy(d, k));
    return files;
}

// Left behind by a write that did not finish: nothing of the program's
// own is ever half there under its real name, but these are.
std::vector<std::string> strayTemporaries(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& name : ts::listDir(dir))
        if (name.find(".~") != std::string::npos) stray.push_back(name);
    return stray;
}

class Problems {
public:
    void add(const std::string& p) {
        std::lock_guard<std::mutex> hold(lock_);
        if (list_.size() < 20) list_.push_back(p);
        ++count_;
    }
    long count() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    std::string text() {
        std::lock_guard<std::mutex> hold(lock_);
        std::string t;
        for (const std::string& p : list_) t += "\n  " + p;
        return t;
    }

private:
    std::mutex lock_;
    std::vector<std::string> list_;
    long count_ = 0;
};

// original: the archive control file as the test made it.
void checkWhole(const ts::Drive& d, const std::string& original, int copies, Problems& problems) {
    std::string p = ts::archiveProblem(original, d.archiveBytes());
    if (!p.empty()) problems.add(p);
    for (const std::string& f : stateFiles(d, copies)) {
        p = ts::stateFileProblem(ts::readFile(f));
        if (!p.empty()) problems.add(f.substr(d.dir.path().size() + 1) + ": " + p);
    }
}

void checkRun(const ts::RunResult& r, const std::string& what, Problems& problems) {
    if (r.timedOut) problems.add(what + ": did not end");
    if (r.status != 0 && r.status != 1) problems.add(what + ": exit status " + std::to_string(r.status));
    if (r.status == 1 && r.err.empty()) problems.add(what + ": exit status 1 without a message");
    std::string p = ts::stderrProblem(r.err);
    if (!p.empty()) problems.add(what + ": " + p);
}

void writeSampleProfiles(const ts::Drive& d) {
    ts::writeProfile(d.userProfile(),
                     ts::ProfileContent{{"PM_Workplace", {{"Version", ts::profileString("1.4")}, {"Blob", "\x01\x02"}}},
                                        {"Tolvane", {{"Runs", ts::profileString("many")}}}});
    ts::writeProfile(d.systemProfile(),
                     ts::ProfileContent{{"PM_SystemFonts", {{"Default", ts::profileString("Helv")}}}});
}

// Every switch, alone and mixed; the archive control file is locked by
// whichever run holds it, so some runs find it busy and say so.
const std::vector<std::vector<std::string>> kMixes = {
    {"/ON"},
    {"/OFF"},
    {"/NARC:5"},
    {"/NARC:?"},
    {"/AUTOTIME"},
    {"/AUTOSICO"},
    {"/AUTOINI"},
    {"/NARC:12", "/ON", "/AUTOTIME"},
    {"/AUTOSICO", "/OFF", "/NARC:1"},
    {"/AUTOTIME", "/AUTOSICO", "/AUTOINI", "/NARC:9", "/OFF"},
    {"/AUTOSICO", "/AUTOSICO", "/ON"},
};

TEST(Faults, ThreadedConcurrentRunsLeaveEveryFileWhole) {
    const int copies = 3;
    const ts::Drive d({"LogFileCopy=3", "DailySaveIntervall=1", "FileCountPercent=1", "FileSizePercent=1",
                       "ApplPercent=1", "KeyPercent=1", "KeyValuePercent=1"});
    prepare(d);
    const std::string original = d.archiveBytes();
    writeSampleProfiles(d);
    // Enough to walk and to write that the runs overlap.
    for (int i = 0; i < 300; ++i) ts::writeFile(d.desk() + "/Folder/f" + std::to_string(i), std::string(i, 'f'));
    std::vector<std::string> padding;
    for (int i = 0; i < 100; ++i) padding.push_back("/PAD-" + std::to_string(i));
    // The state file and all its copies exist before the load starts (a
    // count is recorded; its query alone would not be).
    for (int i = 0; i <= copies; ++i) {
        ts::RunResult r = d.run({"/NARC:3"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Problems problems;
    std::atomic<bool> loading{true};
    std::atomic<long> looks{0};
    std::thread watcher([&] {
        while (loading.load()) {
            checkWhole(d, original, copies, problems);
            ++looks;
        }
    });

    const int rounds = 4, processes = 32;
    std::atomic<long> runs{0}, busy{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> group;
        for (int i = 0; i < processes; ++i) {
            group.emplace_back([&, i, round] {
                std::vector<std::string> args = kMixes[(i + round * 5) % kMixes.size()];
                args.insert(args.end(), padding.begin(), padding.end());
                ts::RunOptions options;
                options.timeoutSeconds = 120;
                ts::RunResult r = d.run(args, options);
                ++runs;
                if (r.status == 1) ++busy;
                checkRun(r, "run " + std::to_string(round * processes + i), problems);
                checkWhole(d, original, copies, problems);
            });
        }
        for (std::thread& t : group) t.join();
    }
    loading.store(false);
    watcher.join();
    checkWhole(d, original, copies, problems);

    figures("concurrent: " + std::to_string(runs.load()) + " runs, " + std::to_string(processes) +
            " at a time; " + std::to_string(busy.load()) + " found the archive control file busy; " +
            std::to_string(looks.load()) + " looks at every file while they ran; lost: " +
            std::to_string(problems.count()));
    EXPECT_EQ(problems.count(), 0) << problems.text();
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
}

TEST(Faults, RunKilledWhileWritingLeavesTheOldOrTheNewState) {
    const int copies = 2;
    const ts::Drive d({"LogFileCopy=2"});
    prepare(d);
    const std::string original = d.archiveBytes();
    std::vector<std::string> args;
    for (int i = 0; i < 5000; ++i) {
        char a[80];
        std::snprintf(a, sizeof a, "/KEEP-%04d-%s", i, std::string(48, static_cast<char>('a' + i % 26)).c_str());
        args.push_back(a);
    }

    // Complete runs: the new state they write, and how long one takes.
    long longest = 0;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        ts::Child c = d.start(args, ts::RunOptions(), false);
        ts::RunResult r = ts::finishChild(c, 120);
        ASSERT_EQ(r.status, 0);
        longest = std::max<long>(longest, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                               std::chrono::steady_clock::now() - start)
                                                               .count()));
    }
    ts::StateFile whole;
    ASSERT_EQ(ts::stateFileProblem(d.state(), &whole), "");
    ASSERT_EQ(whole.args.size(), args.size() + 1);

    std::mt19937 random(20261220);
    std::uniform_int_distribution<long> delay(0, longest + longest / 5);
    Problems problems;
    int killed = 0, midWrite = 0, keptOld = 0, gotNew = 0;
    const int attempts = 50;
    for (int k = 0; k < attempts; ++k) {
        // Each attempt's state is told from the one before by its first argument.
        args[0] = "/ATTEMPT-" + std::to_string(k);
        const std::string before = d.state();
        ts::RunOptions killable;
        killable.asanOptions = "detect_leaks=0";
        ts::Child c = d.start(args, killable, false);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        if (ts::killChild(c)) ++killed;
        const std::vector<std::string> stray = strayTemporaries(d.dir.path());
        if (!stray.empty()) ++midWrite;
        for (const std::string& s : stray) ts::removeTree(d.path(s));

        const std::string after = d.state();
        ts::StateFile now;
        std::string p = ts::stateFileProblem(after, &now);
        if (after == before) {
            ++keptOld;
        } else if (p.empty() && now.args.size() == whole.args.size() && now.args[1] == args[0] &&
                   std::equal(args.begin() + 1, args.end(), now.args.begin() + 2)) {
            ++gotNew;
        } else {
            problems.add("attempt " + std::to_string(k) + ": " + (p.empty() ? "other arguments" : p));
        }
        checkWhole(d, original, copies, problems);
    }
    figures("killed: " + std::to_string(attempts) + " runs with 5000 arguments, " + std::to_string(killed) +
            " killed before they ended (" + std::to_string(midWrite) + " while the new state was being written), " +
            "delays up to " + std::to_string(longest + longest / 5) + " us; afterwards " + std::to_string(keptOld) +
            " old and " + std::to_string(gotNew) + " new state files; lost: " + std::to_string(problems.count()));
    EXPECT_EQ(problems.count(), 0) << problems.text();
    EXPECT_GT(killed, 0);
}

// A run that was killed leaves its unfinished temporary file behind, named
// for its process id. A later run that gets the same id still writes its
// state.
TEST(Faults, StaleTemporaryOfAKilledRunWithTheSameProcessIdIsNoObstacle) {
    const ts::Drive d({"LogFileCopy=1"});
    prepare(d);
    ASSERT_EQ(d.run({"first"}).status, 0);

    ts::RunOptions held;
    held.held = true;
    ts::Child child = d.start({"second"}, held, false);
    // What a killed run with this process id would have left: its state file
    // and its copy, both cut short.
    const std::string pidText = std::to_string(child.pid);
    ts::writeFile(d.statePath() + ".~" + pidText + ".new", "*****");
    ts::writeFile(stateCopy(d, 1) + ".~" + pidText + ".0", "*****");
    ts::releaseChild(child);
    EXPECT_EQ(ts::finishChild(child, 60).status, 0);

    ts::StateFile st;
    ASSERT_EQ(ts::stateFileProblem(d.state(), &st), "");
    EXPECT_EQ(st.args.at(1), "second");
    ts::StateFile copy;
    ASSERT_EQ(ts::stateFileProblem(ts::readFile(stateCopy(d, 1)), &copy), "");
    EXPECT_EQ(copy.args.at(1), "first");
    // The leftovers are not this run's to remove.
    EXPECT_EQ(strayTemporaries(d.dir.path()).size(), 2u);
}

// A disk that fills up: the state file write runs into a file-size limit,
// at several sizes, with and without copies, which are written too.
enum class Limit { Nothing, HeaderOnly, BelowOld, Old, BelowNew };

struct DiskCase {
    const char* name;
    Limit limit;
    int copies;
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, PreviousStateStaysByteForByte) {
    const DiskCase c = GetParam();
    const std::string settings = "LogFileCopy=" + std::to_string(c.copies);
    std::vector<std::string> args{"/NARC:?"};
    for (int i = 0; i < 40; ++i) args.push_back("/LONGER-THAN-BEFORE-" + std::to_string(i) + std::string(30, 'x'));

    // A twin drive, without the limit, tells how long the new state is.
    const ts::Drive twin({settings}), d({settings});
    prepare(twin);
    prepare(d);
    const std::string original = d.archiveBytes();
    for (const ts::Drive* drive : {&twin, &d})
        for (int i = 0; i <= c.copies; ++i) ASSERT_EQ(drive->run({"/NARC:?", "run" + std::to_string(i)}).status, 0);
    ASSERT_EQ(twin.run(args).status, 0);
    const long newSize = static_cast<long>(twin.state().size());

    const std::vector<std::string> files = stateFiles(d, c.copies);
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(ts::readFile(f));
    const long oldSize = static_cast<long>(before[0].size());
    ASSERT_LT(oldSize, newSize);

    ts::RunOptions options;
    switch (c.limit) {
    case Limit::Nothing: options.fileSizeLimit = 0; break;
    case Limit::HeaderOnly: options.fileSizeLimit = 400; break;
    case Limit::BelowOld: options.fileSizeLimit = oldSize - 1; break;
    case Limit::Old: options.fileSizeLimit = oldSize; break;
    case Limit::BelowNew: options.fileSizeLimit = newSize - 1; break;
    }
    ts::RunResult r = d.run(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Tolvane: cannot write state file"), std::string::npos) << r.err;
    EXPECT_EQ(ts::stderrProblem(r.err), "");

    EXPECT_EQ(d.state(), before[0]) << "the previous state changed";
    // A copy is either untouched (the limit stopped it) or the whole file
    // the rotation moved into it.
    for (std::size_t k = 1; k < files.size(); ++k) {
        const std::string now = ts::readFile(files[k]);
        EXPECT_TRUE(now == before[k] || now == before[k - 1]) << "copy " << k << " is neither its old nor its new self";
        EXPECT_EQ(ts::stateFileProblem(now), "") << "copy " << k;
    }
    EXPECT_EQ(strayTemporaries(d.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(d.archiveBytes(), original);
    figures(std::string("full disk ") + c.name + ": limit " + std::to_string(options.fileSizeLimit) +
            " bytes, old state " + std::to_string(oldSize) + ", new " + std::to_string(newSize) + "; lost: " +
            (d.state() == before[0] ? "0" : "the state"));
}

INSTANTIATE_TEST_SUITE_P(Limits, FullDisk,
                         ::testing::Values(DiskCase{"NothingFits", Limit::Nothing, 0},
                                           DiskCase{"NothingFitsWithCopies", Limit::Nothing, 3},
                                           DiskCase{"HeaderOnly", Limit::HeaderOnly, 0},
                                           DiskCase{"HeaderOnlyWithCopies", Limit::HeaderOnly, 3},
                                           DiskCase{"BelowOldSizeWithCopies", Limit::BelowOld, 3},
                                           DiskCase{"OldSizeWithCopies", Limit::Old, 3},
                                           DiskCase{"OneByteShort", Limit::BelowNew, 0},
                                           DiskCase{"OneByteShortWithCopies", Limit::BelowNew, 3}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace
