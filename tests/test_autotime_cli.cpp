// /AUTOTIME through the real executable, on today's real date (in UTC).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TestSupport.h"

namespace {

constexpr std::size_t kSwitchAt = 207;

// The date text of today plus the given number of days, in UTC.
std::string dateText(int daysFromToday = 0) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(daysFromToday) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%d.%m.%Y", &tm);
    return text;
}

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// A program directory with its settings, an OS/2 drive C and a zeroed
// archive control file on it.
struct Drive {
    explicit Drive(const std::string& interval) {
        ts::makeDirs(dir / "C:/OS2/BOOT");
        ts::writeFile(archive(), std::string(512, '\0'));
        ts::writeFile(dir / "Tolvane.INA", crlf({"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\",
                                                 "FileKey=" + ts::shiftForward("WPSARCH.DAT"),
                                                 "LogFile=Tolvane.LOG", interval}));
    }
    std::string archive() const { return dir / "C:/OS2/BOOT/WPSARCH.DAT"; }
    std::string state() const { return ts::readFile(dir / "Tolvane.LOG"); }
    char switchByte() const { return ts::readFile(archive()).at(kSwitchAt); }
    ts::RunResult autotime() const {
        ts::RunOptions options(dir.path());
        options.argv0 = "tolvane";
        options.env = {"TZ=UTC"};
        return ts::runTolvane({"/AUTOTIME"}, options);
    }
    ts::TempDir dir;
};

// Runs a scenario until it runs within one day; a midnight in between would
// move "today" under it. The scenario must set up everything afresh.
template <class Scenario>
std::string onOneDay(Scenario scenario) {
    for (;;) {
        std::string today = dateText();
        scenario();
        if (dateText() == today) return today;
    }
}

struct Outcome {
    ts::RunResult result;
    std::string state;
    std::string archive;
};

// The first run switches on, the next one on the same day switches off
// again, and a third finds nothing to undo.
TEST(AutotimeCli, FirstRunThenNotDueTwice) {
    Outcome first, second, third;
    std::string archiveBeforeThird;
    const std::string today = onOneDay([&]() {
        Drive s("DailySaveIntervall=1");
        first = {s.autotime(), s.state(), ts::readFile(s.archive())};
        second = {s.autotime(), s.state(), ts::readFile(s.archive())};
        // Switched on by hand since: an idle run must not touch it.
        chmod(s.archive().c_str(), 0644);
        archiveBeforeThird = second.archive;
        archiveBeforeThird[kSwitchAt] = 1;
        ts::writeFile(s.archive(), archiveBeforeThird);
        third = {s.autotime(), s.state(), ts::readFile(s.archive())};
    });

    EXPECT_EQ(first.result.status, 0);
    EXPECT_EQ(first.result.err, "");
    EXPECT_EQ(first.result.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(first.archive.at(kSwitchAt), 1);
    for (const char* key : {"DInitiated", "MInitiated", "YInitiated"})
        EXPECT_EQ(ts::stateValue(first.state, key), today) << key;
    EXPECT_EQ(ts::stateValue(first.state, "MustSwitchOff"), "True");

    EXPECT_EQ(second.result.status, 0);
    EXPECT_EQ(second.result.err, "");
    EXPECT_EQ(second.result.out, std::string(ts::kBanner) + "WPS Archiving deactivated\n");
    EXPECT_EQ(second.archive.at(kSwitchAt), 0);
    EXPECT_EQ(ts::stateValue(second.state, "DInitiated"), today);
    EXPECT_EQ(ts::stateValue(second.state, "MustSwitchOff"), "False");

    EXPECT_EQ(third.result.status, 0);
    EXPECT_EQ(third.result.err, "");
    EXPECT_EQ(third.result.out, ts::kBanner);
    EXPECT_EQ(third.archive, archiveBeforeThird);
    EXPECT_EQ(ts::stateValue(third.state, "DInitiated"), today);
    EXPECT_EQ(ts::stateValue(third.state, "MustSwitchOff"), "False");
}

// A weekly period eight days old fires and restarts from today; the other
// periods, with no interval set, keep their dates.
TEST(AutotimeCli, OverdueWeeklyPeriodFires) {
    Outcome run;
    std::string monthly, yearly;
    const std::string today = onOneDay([&]() {
        Drive s("DailySaveIntervall=7");
        monthly = dateText(-40);
        yearly = dateText(-400);
        ts::writeFile(s.dir / "Tolvane.LOG", crlf({"DInitiated=" + dateText(-8), "MInitiated=" + monthly,
                                                   "YInitiated=" + yearly, "MustSwitchOff=False"}));
        run = {s.autotime(), s.state(), ts::readFile(s.archive())};
    });

    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
    EXPECT_EQ(run.archive.at(kSwitchAt), 1);
    EXPECT_EQ(ts::stateValue(run.state, "DInitiated"), today);
    EXPECT_EQ(ts::stateValue(run.state, "MInitiated"), monthly);
    EXPECT_EQ(ts::stateValue(run.state, "YInitiated"), yearly);
    EXPECT_EQ(ts::stateValue(run.state, "MustSwitchOff"), "True");
}

}  // namespace
