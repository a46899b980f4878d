// The conversions of a looked-up value.
#include <cstdlib>
#include <string>

#include "Numbers.h"
#include "Text.h"

namespace {

const char* skipBlanksAndSign(const char* p, bool* negative) {
    while (isBlank(*p)) ++p;
    *negative = false;
    // At most one sign is taken: in "+-5" the minus is left standing, so toInt32 finds no digit
    // and gives 0.
    if (*p == '+' || *p == '-') *negative = (*p++ == '-');
    return p;
}

}  // namespace

std::int32_t toInt32(const char* text) {
    bool negative;
    const char* p = skipBlanksAndSign(text, &negative);
    std::uint32_t v = 0;
    for (; isDigit(*p); ++p) v = v * 10u + static_cast<std::uint32_t>(*p - '0');
    // Digits and negation are both worked in unsigned arithmetic, which wraps instead of
    // overflowing: "4294967297" gives 1, and "-2147483648" comes out exact.
    return wrap32(negative ? 0u - v : v);
}

bool hasNumber(const char* text) {
    bool negative;
    return isDigit(*skipBlanksAndSign(text, &negative));
}

std::int32_t toHundredths(const char* text) {
    // Only a plain decimal number counts: no "inf", "nan" or hexadecimal.
    const char* start = text;
    while (isBlank(*start)) ++start;
    const char* p = start;
    if (*p == '+' || *p == '-') ++p;
    const char* mantissa = p;
    while (isDigit(*p)) ++p;
    bool digits = p > mantissa;
    if (*p == '.') {
        const char* frac = ++p;
        while (isDigit(*p)) ++p;
        digits = digits || p > frac;
    }
    if (!digits) return 0;
    // An exponent counts only with a digit behind it; otherwise p stays before the e, so "5e" is
    // read as 5 and gives 500.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (isDigit(*q)) {
            while (isDigit(*q)) ++q;
            p = q;
        }
    }
    std::string number(start, static_cast<std::size_t>(p - start));
    double hundredths = std::strtod(number.c_str(), nullptr) * 100.0;
    // The limits are tested before the cast, because converting a double outside the integer's
    // range is undefined.
    if (hundredths >= 2147483647.0) return INT32_MAX;
    if (hundredths <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(hundredths);
}
