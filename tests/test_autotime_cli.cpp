// /AUTOTIME through the real executable, on today's real date (in UTC).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "DriveSupport.h"

namespace {

using ts::kSwitchAt;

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
    const std::string today = ts::onOneDay([&]() {
        ts::Drive s({"DailySaveIntervall=1"});
        first = {s.run({"/AUTOTIME"}), s.state(), s.archiveBytes()};
        second = {s.run({"/AUTOTIME"}), s.state(), s.archiveBytes()};
        // Switched on by hand since: an idle run must not touch it.
        chmod(s.archive().c_str(), 0644);
        archiveBeforeThird = second.archive;
        archiveBeforeThird[kSwitchAt] = 1;
        ts::writeFile(s.archive(), archiveBeforeThird);
        third = {s.run({"/AUTOTIME"}), s.state(), s.archiveBytes()};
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
    const std::string today = ts::onOneDay([&]() {
        ts::Drive s({"DailySaveIntervall=7"});
        monthly = ts::dateUtc(-40);
        yearly = ts::dateUtc(-400);
        s.previousState({"DInitiated=" + ts::dateUtc(-8), "MInitiated=" + monthly, "YInitiated=" + yearly,
                         "MustSwitchOff=False"});
        run = {s.run({"/AUTOTIME"}), s.state(), s.archiveBytes()};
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
