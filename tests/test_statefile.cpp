// The state file through the real executable: its exact bytes, the numbered
// copies, and the failures that must keep the previous state whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DriveSupport.h"

namespace {

const std::vector<std::string> kHeader = {
    "********************************************************************************",
    "* This file was created by Tolvane                                             *",
    "* Do not modify. Any changes to this file will be overwritten the next time    *",
    "* Tolvane runs.                                                                *",
    "********************************************************************************",
};

// Runs a scenario until it runs within one UTC day, so that CalledOn is the
// date that the test computed.
template <class Scenario>
std::string onOneDay(Scenario scenario) {
    for (;;) {
        const std::string today = ts::todayUtc();
        scenario();
        if (ts::todayUtc() == today) return today;
    }
}

void expectFailure(const ts::RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(StateFile, HeaderLinesAre80Columns) {
    for (const std::string& line : kHeader) EXPECT_EQ(line.size(), 80u) << line;
}

// Every key in its place, the unsigned numbers written as signed ones, and
// read back unchanged by the next run.
TEST(StateFile, GoldenFile) {
    const std::vector<std::string> args = {"/ON",  "/OFF", "/NARC:4", "/NARC:?", "/on",  "/off",
                                           "/Narc:5", "/NARC:?", "/ON", "/OFF", "/NARC:?"};
    auto golden = [&](const std::string& today, const std::vector<std::string>& given) {
        std::vector<std::string> lines = kHeader;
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
    const std::string today = onOneDay([&]() {
        ts::ProgramDir p;
        ts::writeFile(p.archive(), ts::archiveImage(0, 3));
        ts::writeFile(p.state(), ts::crlf({"DInitiated=01.02.1997", "MInitiated=15.11.1997", "FileCount=1234",
                                           "FilesSize=-5", "ApplSize=4294967295", "KeySize=2147483648",
                                           "KeyValues=7", "MustSwitchOff=True"}));
        first = p.run(args);
        afterFirst = ts::readFile(p.state());
        second = p.run({"again"});
        afterSecond = ts::readFile(p.state());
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
        ts::ProgramDir p({"LogFileCopy=" + std::to_string(c.copies)});
        std::vector<std::string> states;
        for (const char* run : {"first", "second", "third", "fourth"}) {
            EXPECT_EQ(p.run({run}).status, 0);
            states.push_back(ts::readFile(p.state()));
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
    ts::ProgramDir p({"LogFileCopy=3"});
    ts::writeFile(p.state(), "state 0\r\n");
    for (int n = 1; n <= 5; ++n) ts::writeFile(p.dir / ("Tolvane.LO" + std::to_string(n)), "old " + std::to_string(n));
    ASSERT_EQ(p.run({"first"}).status, 0);
    const std::string first = ts::readFile(p.state());
    ASSERT_EQ(p.run({"second"}).status, 0);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO1"), first);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO2"), "state 0\r\n");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO3"), "old 1");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO4"), "old 4");
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO5"), "old 5");
}

struct DigitCase {
    const char* name;
    const char* logFile;
    unsigned copies;
    std::vector<std::pair<std::string, std::string>> before, after;
};

// A state file whose name ends in a digit is one of its own copies: it is
// never copied onto, so a write that fails still leaves it whole.
TEST(StateFile, NameEndingInADigit) {
    const std::string s = "MustSwitchOff=True\r\n";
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
            ts::ProgramDir p;
            std::vector<std::string> settings = ts::driveSettings();
            settings.back() = std::string("LogFile=") + c.logFile;
            settings.push_back("LogFileCopy=" + std::to_string(c.copies));
            p.settings(settings);
            for (const auto& f : c.before) ts::writeFile(p.dir / f.first, f.second);

            // The copies are small enough to be made under the limit; the new
            // state file is not.
            ts::RunResult r = p.run({}, writeFails ? 300 : -1);
            std::vector<std::string> expectedNames = {"C:", "Tolvane.INA"};
            for (const auto& f : c.after) {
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
                EXPECT_EQ(state.rfind(ts::crlf(kHeader), 0), 0u);
                EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), "True");
            }
        }
    }
}

// The state file cannot be written, but everything else of the run happens.
TEST(StateFile, MissingStateDirectory) {
    ts::ProgramDir p;
    std::vector<std::string> settings = ts::driveSettings();
    settings.back() = "LogFile=nodir\\Tolvane.LOG";
    settings.push_back("LogFileCopy=3");
    p.settings(settings);
    ts::writeFile(p.archive(), ts::archiveImage(0, 3));
    ts::RunResult r = p.run({"/ON"});
    expectFailure(r);
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(ts::readFile(p.archive()), ts::archiveImage(1, 3));
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA"}));
}

TEST(StateFile, ReadOnlyStateDirectory) {
    ts::ProgramDir p;
    std::vector<std::string> settings = ts::driveSettings();
    settings.back() = "LogFile=ro\\Tolvane.LOG";
    settings.push_back("LogFileCopy=2");
    p.settings(settings);
    ts::writeFile(p.archive(), ts::archiveImage(0, 3));
    ts::makeDirs(p.dir / "ro");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Tolvane.LOG", "MustSwitchOff=True\r\n"}, {"Tolvane.LO1", "copy 1"}, {"Tolvane.LO2", "copy 2"}};
    for (const auto& f : files) ts::writeFile(p.dir / ("ro/" + f.first), f.second);
    ts::Unwritable locked(p.dir / "ro");
    if (!locked.ok()) GTEST_SKIP() << locked.why();

    // The copies cannot be replaced there; the state file, which may be
    // written, is rewritten in place.
    ts::RunResult r = p.run({"/ON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(ts::readFile(p.archive()), ts::archiveImage(1, 3));
    EXPECT_EQ(ts::listDir(p.dir / "ro"), (std::vector<std::string>{"Tolvane.LO1", "Tolvane.LO2", "Tolvane.LOG"}));
    for (const auto& f : files) {
        if (f.first == "Tolvane.LOG") continue;
        EXPECT_EQ(ts::readFile(p.dir / ("ro/" + f.first)), f.second) << f.first;
    }
    EXPECT_EQ(ts::stateValue(ts::readFile(p.dir / "ro/Tolvane.LOG"), "arg01"), "/ON");
}

// Left alone, but the rotation before it has already happened.
TEST(StateFile, ReadOnlyStateFile) {
    ts::ProgramDir p({"LogFileCopy=1"});
    const std::string before = ts::crlf({"DInitiated=01.02.1997", "MustSwitchOff=True"});
    ts::writeFile(p.state(), before);
    chmod(p.state().c_str(), 0444);
    ts::RunResult r = p.run({});
    expectFailure(r);
    EXPECT_EQ(ts::readFile(p.state()), before);
    EXPECT_EQ(ts::modeOf(p.state()), 0444u);
    EXPECT_EQ(ts::readFile(p.dir / "Tolvane.LO1"), before);
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA", "Tolvane.LO1", "Tolvane.LOG"}));
}

// The disk fills up while the new state is written.
TEST(StateFile, FailedWriteKeepsThePreviousState) {
    ts::ProgramDir p;
    ASSERT_EQ(p.run({}).status, 0);
    const std::string before = ts::readFile(p.state());
    ASSERT_GT(before.size(), 300u);
    ts::RunResult r = p.run({}, 300);
    expectFailure(r);
    EXPECT_EQ(ts::readFile(p.state()), before);
    EXPECT_EQ(ts::listDir(p.dir.path()), (std::vector<std::string>{"C:", "Tolvane.INA", "Tolvane.LOG"}));
}

// A new state file is private; one that is there keeps its permissions,
// as a rewrite in place would.
TEST(StateFile, PermissionsOfTheStateFile) {
    ts::ProgramDir p;
    ASSERT_EQ(p.run({}).status, 0);
    EXPECT_EQ(ts::modeOf(p.state()), 0600u);
    chmod(p.state().c_str(), 0644);
    ASSERT_EQ(p.run({}).status, 0);
    EXPECT_EQ(ts::modeOf(p.state()), 0644u);
}

TEST(StateFile, NoLogFileKeepsNoState) {
    ts::ProgramDir p;
    std::vector<std::string> settings = ts::driveSettings();
    settings.back() = "LogFileCopy=3";
    p.settings(settings);
    ts::writeFile(p.archive(), ts::archiveImage(0, 3));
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
        ts::ProgramDir p;
        ts::writeFile(p.archive(), ts::archiveImage(1, 3));
        ts::writeFile(p.state(), ts::crlf({"DInitiated=01.02.1997", "MInitiated=01.02.1997", "YInitiated=01.02.1997"}));
        ASSERT_EQ(p.run({c.argument}).status, 0);
        const std::string written = ts::readFile(p.state());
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
        EXPECT_EQ(ts::readFile(p.archive()), ts::archiveImage(1, 3));
        EXPECT_EQ(ts::stateValue(ts::readFile(p.state()), "MustSwitchOff"), "");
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
        ts::ProgramDir p;
        std::vector<std::string> settings = ts::driveSettings();
        settings.pop_back();
        if (c.logFile) settings.push_back(std::string("LogFile=") + c.logFile);
        settings.push_back("CheckDir=\\DATA");
        p.settings(settings);
        ts::makeDirs(p.dir / "C:/DATA");
        ts::writeFile(p.dir / "C:/DATA/one", std::string(100, 'x'));
        ts::writeFile(p.archive(), ts::archiveImage(0, 3));
        if (c.readOnlyState) {
            ts::writeFile(p.state(), "");
            chmod(p.state().c_str(), 0444);
        }
        ts::RunResult r = p.run({"/AUTOSICO"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
        EXPECT_EQ(ts::readFile(p.archive()), ts::archiveImage(1, 3));
    }
}

}  // namespace
