// The percentage change test, shared by the size and count trigger and the
// profile trigger. The quotient is taken first and then multiplied by 100,
// each step rounded to a 64-bit significand, the way x87 extended precision
// does it; at exact whole percentages that decides the result (stored 100,
// current 153 gives 52, not 53).
#include <cfloat>
#include <cmath>

#include "PercentChange.h"

namespace {

using u128 = unsigned __int128;

int bitLength(u128 v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Rounds v to 64 significant bits, to nearest with ties to even. Returns the
// significand; *shift is how many bits were dropped.
std::uint64_t roundTo64(u128 v, int* shift) {
    int sh = bitLength(v) - 64;
    if (sh <= 0) {
        *shift = 0;
        return static_cast<std::uint64_t>(v);
    }
    u128 m = v >> sh;
    u128 rest = v & ((static_cast<u128>(1) << sh) - 1);
    u128 half = static_cast<u128>(1) << (sh - 1);
    if (rest > half || (rest == half && (m & 1))) ++m;
    if (m >> 64) {
        m >>= 1;
        ++sh;
    }
    *shift = sh;
    return static_cast<std::uint64_t>(m);
}

}  // namespace

std::int64_t truncatedPercentageSoft(std::int64_t current, std::int64_t stored) {
    const bool negative = (current < stored) != (stored < 0);
    const std::uint64_t a = current > stored ? static_cast<std::uint64_t>(current - stored)
                                             : static_cast<std::uint64_t>(stored - current);
    const std::uint64_t b = stored < 0 ? static_cast<std::uint64_t>(-stored) : static_cast<std::uint64_t>(stored);
    if (a == 0 || b == 0) return 0;

    // q = a / b as m * 2^-k with m of exactly 64 bits, correctly rounded.
    int k = 64 - bitLength(a) + bitLength(b);
    u128 q, r;
    for (;;) {
        u128 num = static_cast<u128>(a) << k;
        q = num / b;
        r = num % b;
        if (q >> 64) {
            --k;
        } else if (!(q >> 63)) {
            ++k;
        } else {
            break;
        }
    }
    if (2 * r > b || (2 * r == b && (q & 1))) ++q;
    if (q >> 64) {
        q >>= 1;
        --k;
    }

    // p = q * 100, rounded again; its value is m * 2^(shift - k).
    int shift;
    std::uint64_t m = roundTo64(q * 100u, &shift);
    int e = shift - k;
    std::int64_t n;
    if (e >= 0)
        n = e >= 63 ? INT64_MAX : static_cast<std::int64_t>(m << e);
    else
        n = -e >= 64 ? 0 : static_cast<std::int64_t>(m >> -e);
    return negative ? -n : n;
}

std::int64_t truncatedPercentage(std::int64_t current, std::int64_t stored) {
#if LDBL_MANT_DIG == 64
    long double q = (static_cast<long double>(current) - static_cast<long double>(stored)) /
                    static_cast<long double>(stored);
    long double p = q * 100.0L;
    return static_cast<std::int64_t>(std::truncl(p));
#else
    return truncatedPercentageSoft(current, stored);
#endif
}

bool percentageChangeFires(std::int64_t current, std::int64_t stored, std::int32_t threshold) {
    std::int64_t n = truncatedPercentage(current, stored);
    std::int64_t m = n < 0 ? -n : n;
    return static_cast<long double>(m) * 100.0L > static_cast<long double>(threshold);
}
