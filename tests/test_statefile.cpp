// The state file through the real executable: its exact bytes, the numbered
// copies, and the failures that must keep the previous state whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DriveSupport.h"

namespace {

// Gives the drive its settings with this LogFile (none when null), then the
// extra lines.
void logTo(const ts::Drive& p, const char* logFile, const std::vector<std::string>& extra) {
    std::vector<std::string> settings = ts::driveSettings();
    settings.pop_back();  // its LogFile
    if (logFile) settings.push_back(std::string("LogFile=") + logFile);
    settings.insert(settings.end(), extra.begin(), extra.end());
    p.settings(settings);
}

void expectFailure(const ts::RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(StateFile, HeaderLinesAre80Columns) {
    for (const std::string& line : ts::stateHeader()) EXPECT_EQ(line.size(), 80u) << line;
}

// Every key in its place, the unsigned numbers written as signed ones, and
// read back unchanged by the next run.
TEST(StateFile, GoldenFile) {
    const std::vector<std::string> args = {"/ON",  "/OFF", "/NARC:4", "/NARC:?", "/on",  "/off",
                                           "/Narc:5", "/NARC:?", "/ON", "/OFF", "/NARC:?"};
    auto golden = [&](const std::string& today, const std::vector<std::string>& given) {
        std::vector<std::string> lines = ts::stateHeader();
        lines.push_back("CalledOn=" + today);
        lines.push_back("arg00=tolvane");
        for (std::size_t i = 0; i < given.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            lines.push_back("arg" + std::string(n.size() < 2 ? "0" : "") + n + "=" + given[i]);
        }
        for (const char* line : {"InitialisationFile=Tolvane.INA", "DInitiated=01.02.1997", "MInitiated=15.11.1997",
                                 "YInitiated=", "FileCount=1234", "FilesSize=-5", "ApplSize=-1",
                                 "KeySize=-2147483648", "KeyValues=7", "MustSwitchOff=True"})
            lines.push_back(line);
        return ts::crlf(lines);
    };

    ts::RunResult first, second;
    std::string afterFirst, afterSecond;
    const std::string today = ts::onOneDay([&]() {
        ts::Drive p;
        p.previousState({"DInitiated=01.02.1997", "MInitiated=15.11.1997", "FileCount=1234", "FilesSize=-5",
                         "ApplSize=4294967295", "KeySize=2147483648", "KeyValues=7", "MustSwitchOff=True"});
        first = p.run(args);
        afterFirst = p.state();
        second = p.run({"again"});
        afterSecond = p.state();
    });
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(afterFirst, golden(today, args));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(afterSecond, golden(today, {"again"}));
}

struct RotationCase {
    unsigned copies;
    std::vector<std::string> files;  // besides the settings, state and drive
};

// Four runs, each with its own argument; copy n holds the state of n runs ago.
TEST(StateFile, RotationKeepsTheLastStates) {
    const RotationCase cases[] = {
        {0, {}},
        {1, {"Tolvane.LO1"}},
        {3, {"Tolvane.LO1", "Tolvane.LO2", "Tolvane.LO3"}},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.copies);
        ts::Drive p({"LogFileCopy=" + std::to_string(c.copies)});
        std::vector<std::string> states;
        for (const char* run : {"first", "second", "third", "fourth"}) {
            EXPECT_EQ(p.run({run}).status, 0);
            states.push_back(p.state());
            EXPECT_EQ(ts::stateValue(states.back(), "arg01"), run);
        }
        std::vector<std::string> expected = {"C:", "Tolvane.INA", "Tolvane.LOG"};
        expected.insert(expected.end(), c.files.begin(), c.files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ts::listDir(p.dir.path()), expected);
        for (unsigned n = 1; n <= c.copies; ++n)
            EXPECT_EQ(ts::readFile(p.dir / ("Tolvane.LO" + std::to_string(n))), states[3 - n]) << n;
    }
}

TEST(StateFile, LoweredCopyCountLeavesOlderCopies) {
    ts::Drive p({"LogFileCopy=3"});
    const std::string state0 = ts::stateText({"arg01=zero"});
    ts::writeFile(p.statePath(), state0);
    for (int n = 1; n <= 5; ++n) ts::writeFile(p.dir / ("Tolvane.LO" + std::to_string(n)), "old " + std::to_string(n));
    ASSERT_EQ(p.run({"first"}).status, 0);
    const std::string first = p.state();
    ASSERT_EQ(p.run({"second"}).status, 0);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO1"), first);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO2"), state0);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO3"), "old 1");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO4"), "old 4");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO5"), "old 5");
}

// A copy that cannot be made is said, and the rotation goes on with the
// others; the state file is written. (A failed copy once went unsaid.)
TEST(StateFile, CopyThatCannotBeMadeIsSaid) {
    ts::Drive p({"LogFileCopy=3"});
    ts::writeFile(p.statePath(), ts::stateText({"arg01=zero"}));
    ts::writeFile(p.dir / "Tolvane.LO1", "old 1");
    ts::writeFile(p.dir / "Tolvane.LO2", "old 2");
    ts::writeFile(p.dir / "Tolvane.LO3", "old 3");
    chmod((p.dir / "Tolvane.LO2").c_str(), 0444);  // read-only: a copy never replaces it
    const ts::RunResult r = p.run({"/NARC:4"});  // recorded; its query alone is not
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("Tolvane: copy Tolvane.LO2 of state file Tolvane.LOG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("was not made: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO3"), "old 2");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO2"), "old 2");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO1"), ts::stateText({"arg01=zero"}));
    EXPECT_EQ(p.stored("arg01"), "/NARC:4");
}

struct DigitCase {
    const char* name;
    const char* logFile;
    unsigned copies;
    std::vector<std::pair<std::string, std::string>> before, after;
};

// A state file whose name ends in a digit is one of its own copies: it is
// never copied onto, so a write that fails still leaves it whole. The
// copies rotate only once the new state is written beside the old, so a
// write that fails rotates none of them.
TEST(StateFile, NameEndingInADigit) {
    const std::string s = ts::stateText({"MustSwitchOff=True"});
    const DigitCase cases[] = {
        {"state3 of five",
         "state3",
         5,
         {{"state1", "s1"}, {"state2", "s2"}, {"state3", s}, {"state4", "s4"}, {"state5", "s5"}},
         {{"state1", s}, {"state2", "s1"}, {"state3", s}, {"state4", s}, {"state5", "s4"}}},
        {"state1 of one", "state1", 1, {{"state1", s}}, {{"state1", s}}},
        {"state1 of three",
         "state1",
         3,
         {{"state1", s}, {"state2", "s2"}, {"state3", "s3"}},
         {{"state1", s}, {"state2", s}, {"state3", "s2"}}},
    };
    for (const DigitCase& c : cases) {
        for (bool writeFails : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (writeFails ? ", write fails" : ""));
            ts::Drive p;
            logTo(p, c.logFile, {"LogFileCopy=" + std::to_string(c.copies)});
            for (const auto& f : c.before) ts::writeFile(p.dir / f.first, f.second);

            // The copies are small enough to be made under the limit; the new
            // state file is not.
            ts::RunOptions limited;
            if (writeFails) limited.fileSizeLimit = 300;
            ts::RunResult r = p.run({}, limited);
            std::vector<std::string> expectedNames = {"C:", "Tolvane.INA"};
            for (const auto& f : writeFails ? c.before : c.after) {
                expectedNames.push_back(f.first);
                if (f.first == c.logFile && !writeFails) continue;
                EXPECT_EQ(ts::readFile(p.dir / f.first), f.second) << f.first;
            }
            std::sort(expectedNames.begin(), expectedNames.end());
            EXPECT_EQ(ts::listDir(p.dir.path()), expectedNames);
            if (writeFails) {
                expectFailure(r);
            } else {
                EXPECT_EQ(r.status, 0);
                const std::string state = ts::readFile(p.dir / c.logFile);
                EXPECT_EQ(state.rfind(ts::crlf(ts::stateHeader()), 0), 0u);
                EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), "True");
            }
        }
    }
}

// The state file cannot be written, but everything else of the run happens.
TEST(StateFile, MissingStateDirectory) {
    ts::Drive p;
    logTo(p, "nodir\\Tolvane.LOG", {"LogFileCopy=3"});
    ts::RunResult r = p.run({"/ON"});
    expectFailure(r);
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(p.archiveBytes(), ts::archiveImage(1, 3));
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA"}));
}

TEST(StateFile, ReadOnlyStateDirectory) {
    ts::Drive p;
    logTo(p, "ro\\Tolvane.LOG", {"LogFileCopy=2"});
    ts::makeDirs(p.dir / "ro");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Tolvane.LOG", ts::stateText({"MustSwitchOff=True"})}, {"Tolvane.LO1", "copy 1"}, {"Tolvane.LO2", "copy 2"}};
    for (const auto& f : files) ts::writeFile(p.dir / ("ro/" + f.first), f.second);
    ts::Unwritable locked(p.dir / "ro");
    if (!locked.ok()) GTEST_SKIP() << locked.why();

    // No file can be added there; the state file and its copies, which may
    // be written, are rewritten in place, each with what it is to hold.
    // (The copies were once left as they were, without a word.)
    ts::RunResult r = p.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(p.archiveBytes(), ts::archiveImage(1, 3));
    EXPECT_EQ(ts::listDir(p.dir / "ro"), (std::vector<std::string>{"Tolvane.LO1", "Tolvane.LO2", "Tolvane.LOG"}));
    EXPECT_EQ(ts::readFile(p.dir / "ro/Tolvane.LO1"), files[0].second);
    EXPECT_EQ(ts::readFile(p.dir / "ro/Tolvane.LO2"), files[1].second);
    EXPECT_EQ(ts::stateValue(ts::readFile(p.dir / "ro/Tolvane.LOG"), "arg01"), "/ON");
}

// Left alone, and its copies with it: the copies rotate only once the new
// state is ready to replace the old, which a read-only state never is (the
// rotation came first once, and pushed the history out for nothing).
TEST(StateFile, ReadOnlyStateFile) {
    ts::Drive p({"LogFileCopy=1"});
    const std::string before = ts::stateText({"DInitiated=01.02.1997", "MustSwitchOff=True"});
    ts::writeFile(p.statePath(), before);
    chmod(p.statePath().c_str(), 0444);
    ts::RunResult r = p.run({});
    expectFailure(r);
    EXPECT_EQ(p.state(), before);
    EXPECT_EQ(ts::modeOf(p.statePath()), 0444u);
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA", "Tolvane.LOG"}));
}

// The disk fills up while the new state is written.
TEST(StateFile, FailedWriteKeepsThePreviousState) {
    ts::Drive p;
    ASSERT_EQ(p.run({}).status, 0);
    const std::string before = p.state();
    ASSERT_GT(before.size(), 300u);
    ts::RunOptions limited;
    limited.fileSizeLimit = 300;
    ts::RunResult r = p.run({}, limited);
    expectFailure(r);
    EXPECT_EQ(p.state(), before);
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA", "Tolvane.LOG"}));
}

// A new state file is private; one that is there keeps its permissions,
// as a rewrite in place would.
TEST(StateFile, PermissionsOfTheStateFile) {
    ts::Drive p;
    ASSERT_EQ(p.run({}).status, 0);
    EXPECT_EQ(ts::modeOf(p.statePath()), 0600u);
    chmod(p.statePath().c_str(), 0644);
    ASSERT_EQ(p.run({}).status, 0);
    EXPECT_EQ(ts::modeOf(p.statePath()), 0644u);
}

TEST(StateFile, NoLogFileKeepsNoState) {
    ts::Drive p;
    logTo(p, nullptr, {"LogFileCopy=3"});
    ts::RunResult r = p.run({"/ON"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA"}));
}

struct InjectionCase {
    std::string argument;
    std::string line;  // the argument's line as written
};

// Neither a line end inside an argument nor a line too long to be read as
// one can bring a key of its own into the state file: the next run, which
// would switch off after a "True", finds no MustSwitchOff.
TEST(StateFile, ArgumentsCannotAddKeys) {
    const std::string inject = "MustSwitchOff=True";
    const InjectionCase cases[] = {
        {"x\r\n" + inject, "arg01=x  " + inject},
        {"x\n" + inject, "arg01=x " + inject},
        {"x\r" + inject, "arg01=x " + inject},
        {"\r\n\r\n", "arg01=    "},
        // Read in pieces of 999 characters, the second or third piece would
        // be a line of its own.
        {std::string(993, 'y') + inject, "arg01=" + std::string(992, 'y')},
        {std::string(1992, 'y') + inject, "arg01=" + std::string(992, 'y')},
    };
    for (const InjectionCase& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        ts::Drive p;
        ts::writeFile(p.archive(), ts::archiveImage(1, 3));
        p.previousState({"DInitiated=01.02.1997", "MInitiated=01.02.1997", "YInitiated=01.02.1997"});
        ASSERT_EQ(p.run({c.argument}).status, 0);
        const std::string written = p.state();
        const std::vector<std::string> lines = ts::splitLines(written, "\r\n");
        ASSERT_GT(lines.size(), 7u);
        EXPECT_EQ(lines[7], c.line);
        EXPECT_EQ(lines[8], "InitialisationFile=Tolvane.INA");
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), 998u);
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        }

        // Not due, and nothing to undo.
        ts::RunResult next = p.run({"/AUTOTIME"});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.out, ts::kBanner);
        EXPECT_EQ(p.archiveBytes(), ts::archiveImage(1, 3));
        EXPECT_EQ(p.stored("MustSwitchOff"), "");
    }
}

// A worker still measuring when no state can be written is waited for all
// the same: its switch happens before the program ends.
TEST(StateFile, WorkersFinishWhenNoStateIsWritten) {
    const struct {
        const char* name;
        const char* logFile;  // nullptr: no LogFile setting
        bool readOnlyState;
        int status;
    } cases[] = {
        {"no LogFile", nullptr, false, 0},
        {"read-only state file", "Tolvane.LOG", true, 1},
        {"missing directory", "nodir\\Tolvane.LOG", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive p;
        logTo(p, c.logFile, {"CheckDir=\\DATA"});
        ts::makeDirs(p.dir / "C:/DATA");
        ts::writeFile(p.dir / "C:/DATA/one", std::string(100, 'x'));
        if (c.readOnlyState) {
            ts::writeFile(p.statePath(), "");
            chmod(p.statePath().c_str(), 0444);
        }
        ts::RunResult r = p.run({"/AUTOSICO"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
        EXPECT_EQ(p.archiveBytes(), ts::archiveImage(1, 3));
    }
}

}  // namespace
