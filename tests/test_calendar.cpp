// The calendar helpers: reading a date text, the day carry with its fixed
// month length, the 32-bit conversion and the unsigned comparison.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Calendar.h"

namespace {

// The zone for every case but the one that asks for another.
class Calendar : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so a test that picks another zone must put
    // UTC back itself.
    static void SetUpTestSuite() { useZone("UTC"); }
    // TZ belongs to the whole process, and tzset makes the C library take up the changed value
    // before the next conversion.
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

// The month counts from 0 and the year is given in full, so date(5, 2, 1997) is 5 March 1997.
// Nothing is range-checked, which lets the tables ask for day 0 or month 13. The default hour is
// noon, so cases that expect whole-day seconds pass hour 0.
std::tm date(int mday, int mon, int year, int hour = 12, int min = 0, int sec = 0) {
    std::tm t{};
    t.tm_mday = mday;
    t.tm_mon = mon;
    t.tm_year = year - 1900;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = 0;
    return t;
}

// Prints the raw fields, month from 0 and year since 1900: 3 March 1997 gives "3.2.97".
std::string text(const std::tm& t) {
    return std::to_string(t.tm_mday) + "." + std::to_string(t.tm_mon) + "." + std::to_string(t.tm_year);
}

struct StrToTmCase {
    const char* input;
    int mday, mon, year;  // year since 1900
};

TEST_F(Calendar, StrToTmReadsTheThreeFields) {
    // The text's month is lowered by one and its year by 1900. Letters read as zero in all three
    // fields, hence day 0, month -1 and year -1900.
    const StrToTmCase cases[] = {
        {"31.12.1999", 31, 11, 99},
        {"01.01.2000", 1, 0, 100},
        {"29.02.2024", 29, 1, 124},
        {"45.13.2001", 45, 12, 101},  // nothing is validated
        {"00.00.1970", 0, -1, 70},
        {"31/12-1999", 31, 11, 99},   // the separators are not looked at
        {"abcdefghij", 0, -1, -1900},
    };
    for (const StrToTmCase& c : cases) {
        SCOPED_TRACE(c.input);
        std::tm t{};
        // Values that differ from the zeroed record, so that a write to any field besides the
        // three would show up below.
        t.tm_sec = 11;
        t.tm_min = 22;
        t.tm_hour = 7;
        t.tm_wday = 4;
        t.tm_yday = 321;
        t.tm_isdst = 1;
        strToTm(&t, c.input);
        EXPECT_EQ(t.tm_mday, c.mday);
        EXPECT_EQ(t.tm_mon, c.mon);
        EXPECT_EQ(t.tm_year, c.year);
        // Everything else is the caller's and stays.
        EXPECT_EQ(t.tm_sec, 11);
        EXPECT_EQ(t.tm_min, 22);
        EXPECT_EQ(t.tm_hour, 7);
        EXPECT_EQ(t.tm_wday, 4);
        EXPECT_EQ(t.tm_yday, 321);
        EXPECT_EQ(t.tm_isdst, 1);
    }
}

// Such a text leaves a date some two thousand years before 1970, which the conversion answers with
// -1.
TEST_F(Calendar, TenLettersDoNotConvert) {
    std::tm t = date(1, 0, 2000);
    strToTm(&t, "abcdefghij");
    EXPECT_EQ(calendarTime(&t), -1);
}

struct AddDaysCase {
    const char* name;
    std::tm start;
    std::int32_t days;
    int mday, mon, year;  // the fields afterwards, year in full
};

// The day is carried while it exceeds the length of the month it started in, and that length
// serves every carry. 25 January + 40 is day 65, then 34, then 3, which ends at 3 March, where the
// real calendar gives 6 March. February counts 28 days in leap years too.
TEST_F(Calendar, AddDaysCarriesByTheStartingMonth) {
    // A month outside 0 to 11 has no length to carry by, so the day stays: month 13 becomes month
    // 1 of the next year with day 31 kept. The last case takes 69273666 carries of 31, leaving day
    // 1; those months make 5772805 years and 6 months.
    const AddDaysCase cases[] = {
        {"28 Feb + 1", date(28, 1, 1997), 1, 1, 2, 1997},
        {"28 Feb + 1, leap year", date(28, 1, 2024), 1, 1, 2, 2024},
        {"25 Jan + 40: two carries of 31", date(25, 0, 1997), 40, 3, 2, 1997},
        {"30 Dec + 5", date(30, 11, 1997), 5, 4, 0, 1998},
        {"31 Feb + 0", date(31, 1, 1997), 0, 3, 2, 1997},
        {"day 31 of month 13 + 0: only the year", date(31, 13, 1997), 0, 31, 1, 1998},
        {"29 Feb + 0", date(29, 1, 1997), 0, 1, 2, 1997},
        {"29 Feb + 0, leap year", date(29, 1, 2024), 0, 1, 2, 2024},
        {"31 Jan + 0", date(31, 0, 1997), 0, 31, 0, 1997},
        {"30 Apr + 0", date(30, 3, 1997), 0, 30, 3, 1997},
        {"31 Dec + 0", date(31, 11, 1997), 0, 31, 11, 1997},
        {"31 Aug + 31: one carry, no second", date(31, 7, 1997), 31, 31, 8, 1997},
        {"month 25 + 0", date(10, 25, 1997), 0, 10, 1, 1999},
        {"10 Mar - 15: left to the conversion", date(10, 2, 1997), -15, -5, 2, 1997},
        {"day 40 of month -1: left alone", date(40, -1, 1997), 0, 40, -1, 1997},
        {"day 0 + INT32_MAX", date(0, 0, 2000), INT32_MAX, 1, 6, 2000 + 5772805},
    };
    for (const AddDaysCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::tm t = c.start;
        addDaysToTm(&t, c.days);
        // The table holds full years, while text prints tm_year as stored.
        EXPECT_EQ(text(t), std::to_string(c.mday) + "." + std::to_string(c.mon) + "." +
                               std::to_string(c.year - 1900));
    }
}

// Day and year counts at the limits of 32 bits wrap instead of overflowing;
// the moment then fails to convert, so such a period is never due.
TEST_F(Calendar, AddDaysAtThe32BitLimits) {
    // The first two sums wrap: 1 + INT32_MAX becomes INT32_MIN. The other two fit in 32 bits, but
    // lie far outside the convertible range.
    const struct {
        const char* name;
        std::tm start;
        std::int32_t days;
    } cases[] = {
        {"day 1 + INT32_MAX", date(1, 0, 2000), INT32_MAX},
        {"day 31 + INT32_MAX", date(31, 11, 2000), INT32_MAX},
        {"day 1 + INT32_MIN", date(1, 0, 2000), INT32_MIN},
        {"day 0 + INT32_MAX", date(0, 0, 2000), INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::tm t = c.start;
        addDaysToTm(&t, c.days);
        EXPECT_EQ(calendarTime(&t), -1);
    }
    std::tm t = date(1, 13, 2000);
    // Set directly, since date would need an argument beyond INT_MAX to arrive at this year. Month
    // 13 then carries one more year, past the limit.
    t.tm_year = INT_MAX;
    addDaysToTm(&t, 0);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(calendarTime(&t), -1);
}

struct CalendarTimeCase {
    const char* name;
    std::tm moment;
    std::int32_t seconds;
};

// Moments before 1970 all give -1, not their negative count: noon on 31 December 1969 would be
// -43200. The upper limit has two parts. A year after 2037, counted after the month carry, fails
// even where the seconds would still fit, as at noon on 1 January 2038. An overlong day does not
// count towards that year, so day 50 of December 2037 reaches 19 January 2038 and fails only past
// INT32_MAX.
TEST_F(Calendar, CalendarTimeKeepsTo32Bits) {
    const CalendarTimeCase cases[] = {
        {"the epoch", date(1, 0, 1970, 0), 0},
        {"a second before it", date(31, 11, 1969, 23, 59, 59), -1},
        {"month -1 of 1970 is December 1969", date(1, -1, 1970), -1},
        {"day 0 of January 1970 is 31 Dec 1969", date(0, 0, 1970), -1},
        {"31 Dec 2037, 23:59:59", date(31, 11, 2037, 23, 59, 59), 2145916799},
        {"month 12 of 2037 is January 2038", date(1, 12, 2037), -1},
        {"1 Jan 2038", date(1, 0, 2038), -1},
        {"the last second, reached by day 50 of Dec 2037", date(50, 11, 2037, 3, 14, 7), INT32_MAX},
        {"one second later", date(50, 11, 2037, 3, 14, 8), -1},
        {"month 12 of 1969 is January 1970", date(1, 12, 1969, 0), 0},
        {"5 Mar 1997", date(5, 2, 1997, 0), 857520000},
        {"29 Feb 2024 is a day", date(29, 1, 2024, 0), 1709164800},
        {"29 Feb 2023 is 1 Mar", date(29, 1, 2023, 0), 1677628800},
        {"31 Feb 1997 is 3 Mar", date(31, 1, 1997, 0), 857347200},
    };
    for (const CalendarTimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::tm t = c.moment;
        EXPECT_EQ(calendarTime(&t), c.seconds);
    }
}

// The comparison normalises the caller's own record, weekday and day of the year included, so code
// that reads tlast afterwards sees 3 March.
TEST_F(Calendar, ConversionRewritesTheRecord) {
    std::tm ti = date(20, 0, 2000);
    std::tm tlast = date(31, 1, 1997);  // 31 February
    EXPECT_EQ(checkTm(&ti, &tlast), 1);
    EXPECT_EQ(text(tlast), "3.2.97");
    EXPECT_EQ(tlast.tm_wday, 1);  // a Monday
    EXPECT_EQ(tlast.tm_yday, 61);
}

struct CheckCase {
    const char* name;
    std::tm ti, tlast;
    std::int32_t result;
};

// The result is 1 when ti is not before tlast. A failed conversion, -1, is the largest value once
// unsigned: a failing tlast lies after every valid ti and gives 0, a failing ti gives 1, and two
// failures are equal and give 1.
TEST_F(Calendar, CheckTmComparesUnsigned) {
    const CheckCase cases[] = {
        {"equal", date(5, 2, 1997), date(5, 2, 1997), 1},
        {"a second later", date(5, 2, 1997, 12, 0, 1), date(5, 2, 1997), 1},
        {"a second earlier", date(5, 2, 1997, 11, 59, 59), date(5, 2, 1997), 0},
        {"equal once normalised", date(3, 2, 1997), date(31, 1, 1997), 1},
        {"the first moment against the last", date(1, 0, 1970, 0), date(31, 11, 2037, 23, 59, 59), 0},
        {"only tlast after 2037", date(31, 11, 2037), date(1, 0, 2038), 0},
        {"only tlast before 1970", date(1, 0, 1970, 0), date(31, 11, 1969), 0},
        {"only ti fails", date(1, 0, 2038), date(5, 2, 1997), 1},
        {"only ti fails, before 1970", date(31, 11, 1969), date(31, 11, 2037), 1},
        {"both fail", date(1, 0, 1960), date(1, 0, 2040), 1},
        {"both fail, the other way", date(1, 0, 2040), date(1, 0, 1960), 1},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, because the table is const and checkTm may rewrite what it is given.
        std::tm ti = c.ti, tlast = c.tlast;
        EXPECT_EQ(checkTm(&ti, &tlast), c.result);
    }
}

// Day and month are padded to two digits, and the month is printed from 1, so tm_mon 2 appears as
// 03.
TEST_F(Calendar, FormatDateIsDayMonthCenturyYear) {
    const struct {
        std::tm moment;
        const char* expected;
    } cases[] = {
        {date(5, 2, 1997), "05.03.1997"},
        {date(1, 0, 2000), "01.01.2000"},
        {date(9, 8, 2009), "09.09.2009"},
        {date(31, 11, 2037), "31.12.2037"},
    };
    for (const auto& c : cases) {
        char buffer[100];
        formatDate(buffer, sizeof buffer, &c.moment);
        EXPECT_STREQ(buffer, c.expected);
    }
}

// The conversion takes the moment as local time: an hour east of UTC, the
// first half hour of 1970 lies before the epoch.
TEST_F(Calendar, LocalZoneApplies) {
    // In a POSIX zone text the sign is what must be added to reach UTC, so -1 means one hour ahead
    // of it. No summer time rule is given.
    useZone("CET-1");
    // 00:30 local time is 23:30 UTC on the day before, 1800 seconds before the epoch, and
    // therefore -1.
    std::tm early = date(1, 0, 1970, 0, 30);
    std::tm atEpoch = date(1, 0, 1970, 1, 0);
    // One o'clock here is midnight UTC, so the seconds match those of 5 March 1997 in the UTC
    // table.
    std::tm later = date(5, 2, 1997, 1, 0);
    const std::int32_t earlySeconds = calendarTime(&early);
    const std::int32_t epochSeconds = calendarTime(&atEpoch);
    const std::int32_t laterSeconds = calendarTime(&later);
    // All three conversions must be done before this point, as each reads the zone in force when
    // it runs.
    useZone("UTC");
    EXPECT_EQ(earlySeconds, -1);
    EXPECT_EQ(epochSeconds, 0);
    EXPECT_EQ(laterSeconds, 857520000);
}

}  // namespace
