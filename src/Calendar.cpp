// Calendar helpers: date texts, the day carry, and the comparison of two
// moments by the 32-bit calendar rules (1970 to 2037, -1 for a failure).
#include <cstring>

#include "Calendar.h"
#include "Numbers.h"
#include "Platform.h"

namespace {

// The number in characters from..from+count-1 of text, which may be shorter.
int field(const char* text, std::size_t length, std::size_t from, std::size_t count) {
    char tmpStr[5] = {0};
    for (std::size_t i = 0; i < count && from + i < length; ++i) tmpStr[i] = text[from + i];
    return toInt32(tmpStr);
}

const int monthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

void strToTm(std::tm* ti, const char* timeString) {
    std::size_t length = std::strlen(timeString);
    ti->tm_mday = field(timeString, length, 0, 2);
    ti->tm_mon = field(timeString, length, 3, 2) - 1;
    ti->tm_year = field(timeString, length, 6, 4) - 1900;
}

void addDaysToTm(std::tm* ti, std::int32_t days) {
    ti->tm_mday = wrapAdd(ti->tm_mday, days);
    if (ti->tm_mon >= 0 && ti->tm_mon <= 11) {
        // The length is that of the starting month, for every carry.
        const int length = monthLength[ti->tm_mon];
        if (ti->tm_mday > length) {
            int carries = (ti->tm_mday - 1) / length;
            ti->tm_mon += carries;
            ti->tm_mday -= carries * length;
        }
    }
    if (ti->tm_mon > 11) {
        ti->tm_year = wrapAdd(ti->tm_year, ti->tm_mon / 12);
        ti->tm_mon %= 12;
    }
}

std::int32_t calendarTime(std::tm* t) {
    std::int64_t year = static_cast<std::int64_t>(t->tm_year) + t->tm_mon / 12;
    int month = t->tm_mon % 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    if (year + 1900 < 1970 || year + 1900 > 2037) return -1;
    std::tm work = *t;
    work.tm_year = static_cast<int>(year);
    work.tm_mon = month;
    std::int64_t seconds = rtMkTime(&work);
    if (seconds < 0 || seconds > INT32_MAX) return -1;
    *t = work;
    return static_cast<std::int32_t>(seconds);
}

std::int32_t checkTm(std::tm* ti, std::tm* tlast) {
    std::uint32_t tti = static_cast<std::uint32_t>(calendarTime(ti));
    std::uint32_t ttlast = static_cast<std::uint32_t>(calendarTime(tlast));
    return tti >= ttlast ? 1 : 0;
}

void formatDate(char* buffer, std::size_t size, const std::tm* t) {
    if (rtStrftime(buffer, size, "%d.%m.%C%y", t) == 0 && size > 0) buffer[0] = '\0';
}
