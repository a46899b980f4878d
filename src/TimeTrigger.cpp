// /AUTOTIME: daily, monthly and yearly periods since the last archive.
#include <cstring>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A last date worth testing: ten characters, digits where a date has them,
// and a moment that converts. Anything else is replaced by today's date.
bool usableDate(const char* date, const std::tm& now) {
    if (std::strlen(date) != 10) return false;
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9})
        if (!isDigit(date[i])) return false;
    std::tm t = now;
    strToTm(&t, date);
    return calendarTime(&t) != -1;
}

}  // namespace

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
            cutText(p.last, DATE_BUF, p.today);
            mustSwitch = 1;
        }
    }

    if (!mustSwitch) {
        std::tm tlast;
        if (di != 0) {
            tlast = ti;
            strToTm(&tlast, DLast);
            addDaysToTm(&tlast, di);
            if (checkTm(&ti, &tlast) == 1) {
                mustSwitch = 1;
                cutText(DLast, sizeof DLast, DInitiated);
            }
        }
        if (mi != 0) {
            tlast = ti;
            strToTm(&tlast, MLast);
            tlast.tm_mon = static_cast<int>(static_cast<std::uint32_t>(tlast.tm_mon) + static_cast<std::uint32_t>(mi));
            addDaysToTm(&tlast, 0);
            if (checkTm(&ti, &tlast) == 1) {
                mustSwitch = 1;
                cutText(MLast, sizeof MLast, MInitiated);
            }
        }
        if (yi != 0) {
            tlast = ti;
            strToTm(&tlast, YLast);
            tlast.tm_year = static_cast<int>(static_cast<std::uint32_t>(tlast.tm_year) + static_cast<std::uint32_t>(yi));
            if (checkTm(&ti, &tlast) == 1) {
                mustSwitch = 1;
                cutText(YLast, sizeof YLast, YInitiated);
            }
        }
    }

    switchArchivingAutoOn(mustSwitch == 1 ? TRUE : FALSE);
    return 0;
}
