// Numbers as the original machine had them: the conversions of a looked-up
// value, and 32-bit arithmetic that wraps, two's complement, without
// undefined behaviour.
#pragma once

#include <cstdint>

// Blanks, an optional sign, decimal digits; no digit gives 0. Wraps within
// 32 bits.
std::int32_t toInt32(const char* text);
// Whether a digit follows the blanks and the sign.
bool hasNumber(const char* text);
// A percentage, in hundredths, cut toward zero and clamped to 32 bits.
std::int32_t toHundredths(const char* text);

// The low 32 bits, as a signed number.
inline std::int32_t wrap32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::int32_t wrapAdd(std::int32_t a, std::int64_t b) {
    return wrap32(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
    return wrap32(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
