// /AUTOTIME: daily, monthly and yearly periods since the last archive.
#include <cstring>
#include <string>

#include "Calendar.h"
#include "Numbers.h"
#include "TimeTrigger.h"

namespace {

// A last date worth testing: ten characters, digits where a date has them,
// and a moment that converts. Anything else is replaced by today's date.
bool usableDate(const char* date, const std::tm& now) {
    // The length test comes first so that the fixed positions below all lie inside the text; an
    // empty date, as in a fresh StoredState, ends here.
    if (std::strlen(date) != 10) return false;
    // Positions 2 and 5, the separators, are not examined.
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9})
        if (!isDigit(date[i])) return false;
    std::tm t = now;
    strToTm(&t, date);
    return calendarTime(&t) != -1;
}

// The date that tlast, the limit that checkTm has just compared, names.
std::string dueText(const std::tm& tlast) {
    // The limit arrives const and calendarTime takes a pointer it could write through, so the
    // conversion works on a copy.
    std::tm t = tlast;
    if (calendarTime(&t) == -1) return "a date the calendar does not hold (after 2037)";
    char text[DATE_WORK_BUF];
    formatDate(text, sizeof text, &t);
    return text;
}

// Callers skip an interval of 0 but let negative ones through, so both 1 and -1 take the singular:
// "1 day", "-1 day", "3 days".
void explainPeriod(Facts& facts, const char* period, std::int32_t interval, const char* unit, const char* last,
                   const std::tm& tlast, bool elapsed) {
    facts.add("%s interval %d %s%s: last %s, due %s: %s", period, static_cast<int>(interval), unit,
            interval == 1 || interval == -1 ? "" : "s", last, dueText(tlast).c_str(),
            elapsed ? "elapsed" : "not elapsed");
}

}  // namespace

TimeVerdict checkAutoTimeSwitch(const Settings& settings, const StoredState& stored) {
    TimeVerdict v;
    v.facts.kept = settings.explaining;
    // These point into the verdict, so every replacement below reaches the caller through v, while
    // the stored state stays untouched.
    char* const DLast = v.DLast;
    char* const MLast = v.MLast;
    char* const YLast = v.YLast;
    cutText(DLast, DATE_BUF, stored.DLast);
    cutText(MLast, DATE_BUF, stored.MLast);
    cutText(YLast, DATE_BUF, stored.YLast);
    const std::int32_t di = settings.di, mi = settings.mi, yi = settings.yi;

    int mustSwitch = 0;
    std::int64_t ltime = rtTime();
    std::tm ti;
    rtLocalTime(ltime, &ti);
    char timeString[DATE_WORK_BUF];
    formatDate(timeString, sizeof timeString, &ti);
    // All three texts come from one clock reading, so a run across midnight cannot give the
    // periods different dates.
    cutText(v.DInitiated, DATE_BUF, timeString);
    cutText(v.MInitiated, DATE_BUF, timeString);
    cutText(v.YInitiated, DATE_BUF, timeString);

    struct Period {
        char* last;
        const char* today;
        const char* name;
    } periods[] = {{DLast, v.DInitiated, "daily"}, {MLast, v.MInitiated, "monthly"}, {YLast, v.YInitiated, "yearly"}};
    // One unusable date is enough to fire, even with all intervals 0, and skips the interval tests
    // below. Periods with a usable date keep it: with only MLast empty, MLast becomes today and
    // DLast and YLast stay.
    for (Period& p : periods) {
        if (!usableDate(p.last, ti)) {
            // The fact quotes the rejected text, so it has to be added before the next line
            // overwrites it.
            v.facts.add("last %s date \"%s\" is no date: taken as today, %s", p.name, p.last, p.today);
            cutText(p.last, DATE_BUF, p.today);
            mustSwitch = 1;
        }
    }

    // The periods are tested independently, and one that elapses renews its own last date only. A
    // daily interval of 7 that fires therefore does not push back the monthly or yearly due date.
    if (!mustSwitch) {
        std::tm tlast;
        if (di != 0) {
            tlast = ti;
            strToTm(&tlast, DLast);
            addDaysToTm(&tlast, di);
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            // Explained before DLast is renewed, otherwise the fact would show today as the last
            // date.
            explainPeriod(v.facts, "daily", di, "day", DLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(DLast, DATE_BUF, v.DInitiated);
            }
        }
        if (mi != 0) {
            tlast = ti;
            strToTm(&tlast, MLast);
            // tm_mon counts from 0, so the sum can leave 0 to 11: November (10) plus 3 gives 13.
            tlast.tm_mon = wrapAdd(tlast.tm_mon, mi);
            addDaysToTm(&tlast, 0);
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            explainPeriod(v.facts, "monthly", mi, "month", MLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(MLast, DATE_BUF, v.MInitiated);
            }
        }
        if (yi != 0) {
            tlast = ti;
            strToTm(&tlast, YLast);
            // tm_year counts from 1900: a last date in 2024 is 124, and an interval of 2 makes it
            // 126.
            tlast.tm_year = wrapAdd(tlast.tm_year, yi);
            const bool elapsed = checkTm(&ti, &tlast) == 1;
            explainPeriod(v.facts, "yearly", yi, "year", YLast, tlast, elapsed);
            if (elapsed) {
                mustSwitch = 1;
                cutText(YLast, DATE_BUF, v.YInitiated);
            }
        }
        if (di == 0 && mi == 0 && yi == 0)
            v.facts.add("no interval is set (DailySaveIntervall, MonthlySaveIntervall, YearlySaveIntervall)");
    }
    v.facts.add("%s", mustSwitch == 1 ? "fired" : "not fired");
    // One entry per check, however many periods elapsed, and FALSE is recorded too.
    v.calls.push_back(mustSwitch == 1 ? TRUE : FALSE);
    return v;
}
