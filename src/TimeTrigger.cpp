// /AUTOTIME: daily, monthly and yearly periods since the last archive.
#include <cstring>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// A last date worth testing: ten characters, digits where a date has them,
// and a moment that converts. Anything else is replaced by today's date.
bool usableDate(const char* date, const std::tm& now) {
    // The length test comes first because the loop reads fixed positions up to 9. The separators
    // at 2 and 5 may be any character.
    if (std::strlen(date) != 10) return false;
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9})
        if (!isDigit(date[i])) return false;
    // Starting from now gives every field that strToTm does not set a defined value.
    std::tm t = now;
    strToTm(&t, date);
    return calendarTime(&t) != -1;
}

// The date that tlast, the limit that checkTm has just compared, names.
std::string dueText(const std::tm& tlast) {
    std::tm t = tlast;
    if (calendarTime(&t) == -1) return "a date the calendar does not hold (after 2037)";
    char text[DATE_WORK_BUF];
    formatDate(text, sizeof text, &t);
    return text;
}

// Only reports: the caller has already decided elapsed, and must call this before it overwrites
// last, or the message would show today's date instead of the old one.
void explainPeriod(const char* period, std::int32_t interval, const char* unit, const char* last,
                   const std::tm& tlast, bool elapsed) {
    explain(Topic::time, "%s interval %d %s%s: last %s, due %s: %s", period, static_cast<int>(interval), unit,
            interval == 1 || interval == -1 ? "" : "s", last, dueText(tlast).c_str(),
            elapsed ? "elapsed" : "not elapsed");
}

}  // namespace

// The return value is always 0; the outcome goes to switchArchivingAutoOn and into DLast, MLast
// and YLast, which the state file writer stores for the next run.
std::int32_t checkAutoTimeSwitch() {
    int mustSwitch = 0;
    std::int64_t ltime = rtTime();
    std::tm ti;
    rtLocalTime(ltime, &ti);
    char timeString[DATE_WORK_BUF];
    formatDate(timeString, sizeof timeString, &ti);
    cutText(DInitiated, sizeof DInitiated, timeString);
    cutText(MInitiated, sizeof MInitiated, timeString);
    cutText(YInitiated, sizeof YInitiated, timeString);

    struct Period {
        char* last;
        const char* today;
    } periods[] = {{DLast, DInitiated}, {MLast, MInitiated}, {YLast, YInitiated}};
    for (Period& p : periods) {
        if (!usableDate(p.last, ti)) {
            explain(Topic::time, "last %s date \"%s\" is no date: taken as today, %s", p.last == DLast ? "daily"
                    : p.last == MLast ? "monthly" : "yearly", p.last, p.today);
            // The size is DATE_BUF because p.last is a pointer here, and sizeof would give the
            // pointer's size.
            cutText(p.last, DATE_BUF, p.today);
            // One unusable date fires the trigger and skips all interval tests below. The loop
            // still goes on, so that each unusable date is replaced in the same run, while usable
            // ones stay.
            mustSwitch = 1;
        }
    }

    if (!mustSwitch) {
        std::tm tlast;
        // An interval of 0 turns its period off. The three tests are independent, so several
        // periods can elapse in one run, and only those that did get today's date.
        if (di != 0) {
            tlast = ti;
            strToTm(&tlast, DLast);
            addDaysToTm(&tlast, di);
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            explainPeriod("daily", di, "day", DLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(DLast, sizeof DLast, DInitiated);
            }
        }
        if (mi != 0) {
            tlast = ti;
            strToTm(&tlast, MLast);
            // Added as unsigned, since signed overflow from a huge interval would be undefined.
            // The month may pass 11: tm_mon 10 plus 3 gives 13, which addDaysToTm receives before
            // checkTm compares.
            tlast.tm_mon = static_cast<int>(static_cast<std::uint32_t>(tlast.tm_mon) + static_cast<std::uint32_t>(mi));
            addDaysToTm(&tlast, 0);
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            explainPeriod("monthly", mi, "month", MLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(MLast, sizeof MLast, MInitiated);
            }
        }
        if (yi != 0) {
            tlast = ti;
            strToTm(&tlast, YLast);
            tlast.tm_year = static_cast<int>(static_cast<std::uint32_t>(tlast.tm_year) + static_cast<std::uint32_t>(yi));
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            explainPeriod("yearly", yi, "year", YLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(YLast, sizeof YLast, YInitiated);
            }
        }
        if (di == 0 && mi == 0 && yi == 0)
            explain(Topic::time, "no interval is set (DailySaveIntervall, MonthlySaveIntervall, YearlySaveIntervall)");
    }
    explain(Topic::time, "%s", mustSwitch == 1 ? "fired" : "not fired");

    switchArchivingAutoOn(mustSwitch == 1 ? TRUE : FALSE);
    return 0;
}
