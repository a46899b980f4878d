// The percentage change test, shared by the size and count trigger and the
// profile trigger: the change of current against stored (not 0), cut
// toward zero to whole percent, fires when 100 times its magnitude is above
// the threshold in hundredths.
#pragma once

#include <cstdint>

bool percentageChangeFires(std::int64_t current, std::int64_t stored, std::int32_t threshold);
std::int64_t truncatedPercentage(std::int64_t current, std::int64_t stored);
// The same computation in integer arithmetic, for hosts whose long double
// has no 64-bit significand.
std::int64_t truncatedPercentageSoft(std::int64_t current, std::int64_t stored);
