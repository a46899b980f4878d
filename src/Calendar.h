// The calendar helpers: date texts (dd.mm.yyyy), the day carry, and the
// comparison of two moments by the 32-bit calendar rules (1970 to 2037, -1
// for a failure, unsigned comparison), whatever the host's time_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

void strToTm(std::tm* ti, const char* timeString);
void addDaysToTm(std::tm* ti, std::int32_t days);
// 1 when ti is at or after tlast.
std::int32_t checkTm(std::tm* ti, std::tm* tlast);
std::int32_t calendarTime(std::tm* t);  // -1 for a failed conversion
void formatDate(char* buffer, std::size_t size, const std::tm* t);
