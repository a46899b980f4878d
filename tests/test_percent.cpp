// The percentage change test: the quotient first, then times 100, in a
// 64-bit significand; cut toward zero; fires when 100 times its magnitude
// is above the threshold in hundredths.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <random>

#include "PercentChange.h"

namespace {

struct PercentCase {
    std::int64_t current, stored;
    std::int32_t threshold;
    bool fires;
};

TEST(PercentChange, Table) {
    const PercentCase cases[] = {
        {105, 100, 500, false},  // 5 is not above 5
        {106, 100, 500, true},
        {106, 100, 550, true},   // 6 % from 5.5 % on
        {105, 100, 550, false},
        {94, 100, 500, true},    // a decrease counts alike
        {95, 100, 500, false},
        {180, 200, 900, true},   // down 10 %
        {1009, 1000, 0, false},  // 0.9 % is cut to 0
        {1010, 1000, 0, true},   // 1 % fires at 0
        {153, 100, 5200, false}, // 52.99...: 52, not above 52
        {153, 100, 5199, true},
        {100, 100, 0, false},    // no change
        {300000000, 10, 2147483647, true},  // beyond the 32-bit range fires
        {-2147483647 - 1, 2147483647, 2147483647, false},  // -200 %: within range
        {2147483647, -2147483647 - 1, 19899, true},        // -199.99...: 199
        {2147483647, -2147483647 - 1, 19900, false},
        {4294967295LL, 1, 2147483647, true},               // the profile's unsigned values
        {0, 4294967295LL, 9999, true},                     // down 100 %
        {0, 4294967295LL, 10000, false},
    };
    for (const PercentCase& c : cases)
        EXPECT_EQ(percentageChangeFires(c.current, c.stored, c.threshold), c.fires)
            << c.current << " against " << c.stored << " at " << c.threshold;
}

TEST(PercentChange, TruncatedTowardZero) {
    EXPECT_EQ(truncatedPercentage(153, 100), 52);
    EXPECT_EQ(truncatedPercentage(47, 100), -52);  // -0.53 times 100 is -52.99...
    EXPECT_EQ(truncatedPercentage(1009, 1000), 0);
    EXPECT_EQ(truncatedPercentage(991, 1000), 0);
    EXPECT_EQ(truncatedPercentage(300000000, 10), 2999999900LL);
}

// A negative threshold fires whenever the test is made, no change included.
TEST(PercentChange, NegativeThresholdAlwaysFires) {
    for (std::int32_t t : {-1, -100, -2147483647 - 1}) {
        EXPECT_TRUE(percentageChangeFires(100, 100, t)) << t;
        EXPECT_TRUE(percentageChangeFires(1009, 1000, t)) << t;
    }
}

// The integer emulation gives the extended-precision result, for hosts
// where long double is another format.
TEST(PercentChange, EmulationEqualsExtendedPrecision) {
#if LDBL_MANT_DIG != 64
    GTEST_SKIP() << "long double has no 64-bit significand here";
#else
    std::mt19937_64 random(20240601);
    auto check = [](std::int64_t c, std::int64_t s) {
        if (s == 0) return;
        long double q = (static_cast<long double>(c) - static_cast<long double>(s)) / static_cast<long double>(s);
        auto expected = static_cast<std::int64_t>(q * 100.0L);
        ASSERT_EQ(truncatedPercentageSoft(c, s), expected) << c << " against " << s;
    };
    std::uniform_int_distribution<std::int64_t> signed32(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<std::int64_t> unsigned32(0, UINT32_MAX);
    std::uniform_int_distribution<std::int64_t> small(-1000, 1000);
    for (int i = 0; i < 2000; ++i) {
        check(signed32(random), signed32(random));
        check(unsigned32(random), unsigned32(random));
        // Near whole percentages, where the rounding decides.
        std::int64_t s = small(random);
        check(s + s * small(random) / 100, s);
    }
#endif
}

}  // namespace
