// The time trigger with a fixed today, against a real archive control file.
// The previous run is taken to have left "True", so that every call of the
// automatic switch shows: a firing one writes 1, a silent one writes 0, and
// each prints its own line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include "DriveSupport.h"
#include "ProgramTesting.h"
#include "PlatformTesting.h"
#include "RunSupport.h"
#include "TimeTrigger.h"

namespace {

using ts::kSwitchAt;
static_assert(kSwitchAt == DEFAULT_FILE_OFFSET, "the tests' switch position is the program's default");
constexpr char kUntouched = 0x55;  // switch byte before any call

using ts::kOn;
using ts::kOff;

// "dd.mm.yyyy hh:mm:ss" in UTC as calendar time.
std::int64_t at(const char* moment) {
    std::tm t{};
    if (std::sscanf(moment, "%d.%d.%d %d:%d:%d", &t.tm_mday, &t.tm_mon, &t.tm_year, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        ADD_FAILURE() << "bad moment " << moment;
    t.tm_mon -= 1;
    t.tm_year -= 1900;
    return static_cast<std::int64_t>(std::mktime(&t));  // TZ is UTC
}

class TimeTrigger : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();

        testResetExitStatus();
        archive_ = dir_ / "WPSARCH.DAT";
        std::string content(512, '\0');
        content[kSwitchAt] = kUntouched;
        ts::writeFile(archive_, content);
        ASSERT_LT(archive_.size(), PATH_BUF);
        cutText(settings_.archBaseFName, PATH_BUF, archive_.c_str());
        remember("True");
    }

    void TearDown() override {
        testSetFixedTime(-1);
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // What the previous run left under MustSwitchOff, as the loader sets it.
    void remember(const char* value) { cutText(previous_.mustSwitchOff, SWITCH_BUF, value); }

    void setLast(const char* d, const char* m, const char* y) {
        cutText(previous_.DLast, DATE_BUF, d);
        cutText(previous_.MLast, DATE_BUF, m);
        cutText(previous_.YLast, DATE_BUF, y);
    }

    // A run of /AUTOTIME, named times times, at the given moment; returns
    // what it printed. outcome_ is what it left.
    std::string autotimeAt(const char* moment, int times = 1) {
        testSetFixedTime(at(moment));
        testing::internal::CaptureStdout();
        outcome_ = ts::runInProcess(settings_, previous_, std::vector<std::string>(times, "/AUTOTIME"));
        return testing::internal::GetCapturedStdout();
    }

    // The next run starts from the dates this one left; the previous run is
    // still taken to have left MustSwitchOff as remembered.
    void nextRun() {
        for (auto last : {&StoredState::DLast, &StoredState::MLast, &StoredState::YLast})
            cutText(previous_.*last, DATE_BUF, outcome_.state.*last);
    }

    char switchByte() const { return ts::readFile(archive_).at(kSwitchAt); }

    ts::TempDir dir_;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot_{"/"};
    std::string archive_;
    bool hadTz_ = false;
    std::string oldTz_;
    Settings settings_;
    StoredState previous_;
    Outcome outcome_;
};

// Stands for today's date text in an expected last date.
const char* const T = "<today>";

struct Case {
    const char* name;
    const char* now;  // "dd.mm.yyyy hh:mm:ss"; its first ten characters are today's date text
    std::int32_t di, mi, yi;
    const char *dLast, *mLast, *yLast;
    bool fires;
    const char *dAfter, *mAfter, *yAfter;
};

const Case kCases[] = {
    // No state yet: every date is replaced and no interval is looked at.
    {"FirstRun", "10.06.1998 12:00:00", 1, 1, 1, "", "", "", true, T, T, T},
    {"FirstRunNoIntervals", "10.06.1998 12:00:00", 0, 0, 0, "", "", "", true, T, T, T},

    {"DailyYesterday", "10.06.1998 12:00:00", 1, 0, 0, "09.06.1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"DailyToday", "10.06.1998 12:00:00", 1, 0, 0, "10.06.1998", "01.01.1990", "01.01.1990", false, "10.06.1998",
     "01.01.1990", "01.01.1990"},
    // The limit takes the current time of day, so the due day is due at
    // any hour and the day before at none.
    {"DailyDueAtMidnight", "10.06.1998 00:00:00", 1, 0, 0, "09.06.1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"DailyTodayLastSecond", "10.06.1998 23:59:59", 1, 0, 0, "10.06.1998", "10.06.1998", "10.06.1998", false,
     "10.06.1998", "10.06.1998", "10.06.1998"},
    {"WeeklyEightDaysBack", "10.06.1998 08:30:00", 7, 0, 0, "02.06.1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"WeeklySevenDaysBack", "10.06.1998 08:30:00", 7, 0, 0, "03.06.1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"WeeklySixDaysBack", "10.06.1998 08:30:00", 7, 0, 0, "04.06.1998", "10.06.1998", "10.06.1998", false,
     "04.06.1998", "10.06.1998", "10.06.1998"},
    {"DailyIntoTheYear2000", "01.01.2000 06:00:00", 1, 0, 0, "31.12.1999", "01.01.2000", "01.01.2000", true, T,
     "01.01.2000", "01.01.2000"},

    // 31 January plus a month is 31 February, carried by 28 days: 3 March.
    {"MonthlyFromJan31DayBefore", "02.03.1997 23:59:59", 0, 1, 0, "02.03.1997", "31.01.1997", "02.03.1997", false,
     "02.03.1997", "31.01.1997", "02.03.1997"},
    {"MonthlyFromJan31Due", "03.03.1997 00:00:00", 0, 1, 0, "03.03.1997", "31.01.1997", "03.03.1997", true,
     "03.03.1997", T, "03.03.1997"},
    // The carry counts February as 28 days in a leap year too, one day
    // later than the calendar would.
    {"MonthlyFromJan31LeapYearDayBefore", "02.03.2000 12:00:00", 0, 1, 0, "02.03.2000", "31.01.2000", "02.03.2000",
     false, "02.03.2000", "31.01.2000", "02.03.2000"},
    {"MonthlyFromJan31LeapYearDue", "03.03.2000 12:00:00", 0, 1, 0, "03.03.2000", "31.01.2000", "03.03.2000", true,
     "03.03.2000", T, "03.03.2000"},
    // November plus three months carries into the next year.
    {"QuarterlyFromNov15DayBefore", "14.02.1998 12:00:00", 0, 3, 0, "14.02.1998", "15.11.1997", "14.02.1998",
     false, "14.02.1998", "15.11.1997", "14.02.1998"},
    {"QuarterlyFromNov15Due", "15.02.1998 12:00:00", 0, 3, 0, "15.02.1998", "15.11.1997", "15.02.1998", true,
     "15.02.1998", T, "15.02.1998"},
    // 29 February of a common year is 1 March.
    {"YearlyFromLeapDayDayBefore", "28.02.1997 12:00:00", 0, 0, 1, "28.02.1997", "28.02.1997", "29.02.1996", false,
     "28.02.1997", "28.02.1997", "29.02.1996"},
    {"YearlyFromLeapDayDue", "01.03.1997 12:00:00", 0, 0, 1, "01.03.1997", "01.03.1997", "29.02.1996", true,
     "01.03.1997", "01.03.1997", T},

    // The yearly step has no day carry: into a leap year, 29 February stays.
    {"YearlyFromLeapDayIntoLeapYear", "29.02.2000 12:00:00", 0, 0, 4, "29.02.2000", "29.02.2000", "29.02.1996", true,
     "29.02.2000", "29.02.2000", T},

    {"AllIntervalsOff", "10.06.1998 12:00:00", 0, 0, 0, "01.01.1990", "01.01.1990", "01.01.1990", false,
     "01.01.1990", "01.01.1990", "01.01.1990"},
    // A missing date fires on its own; the overdue daily date is not even
    // tested, so it keeps its value.
    {"EmptyMonthlyBesideOverdueDaily", "10.06.1998 12:00:00", 1, 1, 0, "01.01.1998", "", "10.06.1998", true,
     "01.01.1998", T, "10.06.1998"},
    {"DamagedLengthYearly", "10.06.1998 12:00:00", 1, 0, 1, "01.01.1998", "10.06.1998", "10.6.1998", true,
     "01.01.1998", "10.06.1998", T},
    {"TwoDue", "10.06.1998 12:00:00", 1, 1, 1, "09.06.1998", "10.05.1998", "10.06.1998", true, T, T,
     "10.06.1998"},
    {"AllDue", "10.06.1998 12:00:00", 1, 1, 1, "09.06.1998", "10.05.1998", "10.06.1997", true, T, T, T},
    {"NoneDue", "10.06.1998 12:00:00", 1, 1, 1, "10.06.1998", "10.06.1998", "10.06.1998", false, "10.06.1998",
     "10.06.1998", "10.06.1998"},

    // Ten characters that are no date count as damaged: replaced, and the
    // trigger fires even with every interval off.
    {"LettersAsDate", "10.06.1998 12:00:00", 0, 0, 0, "ab.cd.efgh", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"TenLetters", "10.06.1998 12:00:00", 0, 0, 0, "10.06.1998", "abcdefghij", "10.06.1998", true, "10.06.1998", T,
     "10.06.1998"},
    {"DigitsPartly", "10.06.1998 12:00:00", 0, 0, 0, "10.06.1998", "10.06.1998", "1.6.1998xx", true, "10.06.1998",
     "10.06.1998", T},
    {"LeadingBlank", "10.06.1998 12:00:00", 0, 0, 0, " 9.06.1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"SignedDay", "10.06.1998 12:00:00", 0, 0, 0, "+9.06.1998", "10.06.1998", "10.06.1998", true, T, "10.06.1998",
     "10.06.1998"},
    // Month 13 of 2099 is January 2100, beyond what converts.
    {"MonthAndYearOutOfRange", "10.06.1998 12:00:00", 0, 0, 0, "32.13.2099", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    {"BeforeTheEpoch", "10.06.1998 12:00:00", 0, 0, 0, "10.06.1998", "31.12.1969", "10.06.1998", true, "10.06.1998",
     T, "10.06.1998"},
    {"YearZero", "10.06.1998 12:00:00", 0, 0, 0, "10.06.1998", "10.06.1998", "00.00.0000", true, "10.06.1998",
     "10.06.1998", T},
    // Day 32 of month 13 of 2036 converts (1 February 2037): a date, read
    // as such, not damaged.
    {"OutOfRangeFieldsThatConvert", "10.06.1998 12:00:00", 1, 0, 0, "32.13.2036", "10.06.1998", "10.06.1998", false,
     "32.13.2036", "10.06.1998", "10.06.1998"},
    // The full stops are not looked at.
    {"OtherSeparators", "10.06.1998 12:00:00", 1, 0, 0, "09/06/1998", "10.06.1998", "10.06.1998", true, T,
     "10.06.1998", "10.06.1998"},
    // A date that converts but whose limit lies beyond 2037 is never due.
    {"LimitBeyond2037", "10.06.2036 12:00:00", 0, 0, 5, "10.06.2036", "10.06.2036", "01.01.2037", false,
     "10.06.2036", "10.06.2036", "01.01.2037"},
    {"MonthlyLimitBeyond2037", "31.12.2037 12:00:00", 0, 12, 0, "31.12.2037", "31.12.2037", "31.12.2037", false,
     "31.12.2037", "31.12.2037", "31.12.2037"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TimeTriggerCase : public TimeTrigger, public ::testing::WithParamInterface<Case> {};

TEST_P(TimeTriggerCase, FiresAndKeepsItsDates) {
    const Case& c = GetParam();
    const std::string today(c.now, 10);
    settings_.di = c.di;
    settings_.mi = c.mi;
    settings_.yi = c.yi;
    setLast(c.dLast, c.mLast, c.yLast);

    EXPECT_EQ(autotimeAt(c.now), c.fires ? kOn : kOff);
    EXPECT_EQ(switchByte(), c.fires ? 1 : 0);
    EXPECT_STREQ(outcome_.state.mustSwitchOff, c.fires ? "True" : "False");
    EXPECT_STREQ(previous_.mustSwitchOff, "True");

    auto expected = [&](const char* e) { return e == T ? today : std::string(e); };
    EXPECT_EQ(outcome_.state.DLast, expected(c.dAfter));
    EXPECT_EQ(outcome_.state.MLast, expected(c.mAfter));
    EXPECT_EQ(outcome_.state.YLast, expected(c.yAfter));
    // The trigger's own verdict: exactly one call, and this run's dates.
    const TimeVerdict v = checkAutoTimeSwitch(settings_, previous_);
    EXPECT_EQ(v.calls, std::vector<BOOL>{c.fires ? TRUE : FALSE});
    EXPECT_EQ(v.DInitiated, today);
    EXPECT_EQ(v.MInitiated, today);
    EXPECT_EQ(v.YInitiated, today);
    EXPECT_EQ(exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Periods, TimeTriggerCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A second /AUTOTIME in the same run works on the dates that the first left.
struct TwiceCase {
    const char* previous;  // MustSwitchOff of the previous run
    const char* printed;
    char byte;
    const char* recorded;
};

void PrintTo(const TwiceCase& c, std::ostream* os) { *os << "previous run left \"" << c.previous << '"'; }

class TimeTriggerTwice : public TimeTrigger, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(TimeTriggerTwice, SecondCallIsNotDue) {
    const TwiceCase& c = GetParam();
    remember(c.previous);
    settings_.di = 1;
    settings_.mi = 1;
    setLast("09.06.1998", "10.05.1998", "10.06.1998");

    const std::string printed = autotimeAt("10.06.1998 12:00:00", 2);

    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(switchByte(), c.byte);
    EXPECT_STREQ(outcome_.state.mustSwitchOff, c.recorded);
    EXPECT_STREQ(outcome_.state.DLast, "10.06.1998");
    EXPECT_STREQ(outcome_.state.MLast, "10.06.1998");
    EXPECT_STREQ(outcome_.state.YLast, "10.06.1998");
}

INSTANTIATE_TEST_SUITE_P(Runs, TimeTriggerTwice,
                         // The first call fires, and a call that fired wins its
                         // run: the second, not due, changes nothing.
                         ::testing::Values(TwiceCase{"True", "WPS Archiving activated\n", 1, "True"},
                                           TwiceCase{"False", "WPS Archiving activated\n", 1, "True"},
                                           TwiceCase{"", "WPS Archiving activated\n", 1, "True"}));

// A period that fires restarts from the day of that run, not from the day
// it was due.
TEST_F(TimeTrigger, LateRunMovesTheSchedule) {
    settings_.di = 7;
    setLast("02.06.1998", "10.06.1998", "10.06.1998");

    // Each call stands for a run of its own, after one that switched on.
    EXPECT_EQ(autotimeAt("10.06.1998 12:00:00"), kOn);
    EXPECT_STREQ(outcome_.state.DLast, "10.06.1998");
    nextRun();
    EXPECT_EQ(autotimeAt("16.06.1998 23:00:00"), kOff);
    EXPECT_STREQ(outcome_.state.DLast, "10.06.1998");
    nextRun();
    EXPECT_EQ(autotimeAt("17.06.1998 01:00:00"), kOn);
    EXPECT_STREQ(outcome_.state.DLast, "17.06.1998");
}

// A silent call after a run that did not switch on changes nothing.
TEST_F(TimeTrigger, NotDueAfterFalseLeavesEverything) {
    remember("False");
    settings_.di = 1;
    setLast("10.06.1998", "10.06.1998", "10.06.1998");

    EXPECT_EQ(autotimeAt("10.06.1998 12:00:00"), "");
    EXPECT_EQ(switchByte(), kUntouched);
    EXPECT_STREQ(outcome_.state.mustSwitchOff, "False");
}

}  // namespace
