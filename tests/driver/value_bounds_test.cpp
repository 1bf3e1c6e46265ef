// The shared value rule refuses exactly the values no float or register width can hold,
// and lets every float through, denormals and the largest one included.

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <qorvex/driver/value_bounds.hpp>

namespace {

using qorvex::currentLimitFault;
using qorvex::floatValueFault;

TEST(ValueBounds, FloatRegisterValues) {
    const double inf = std::numeric_limits<double>::infinity();
    // Halfway between the largest float and 2^128: the first double that rounds to inf.
    const double firstOverflow = 0x1.ffffffp127;
    struct Case {
        const char* name;
        double value;
        const char* fault;  // null: fits
    };
    const Case cases[] = {
        {"zero", 0.0, nullptr},
        {"denormal", 1e-40, nullptr},
        {"smallest denormal", 0x1p-149, nullptr},
        {"below the smallest denormal", 1e-300, qorvex::kFloatTooSmallText},
        {"negative, below it", -1e-50, qorvex::kFloatTooSmallText},
        {"largest float", FLT_MAX, nullptr},
        {"negative largest float", -double{FLT_MAX}, nullptr},
        {"just below the overflow", std::nextafter(firstOverflow, 0.0), nullptr},
        {"overflow", firstOverflow, qorvex::kFloatRangeText},
        {"3.5e38", 3.5e38, qorvex::kFloatRangeText},
        {"-1e39", -1e39, qorvex::kFloatRangeText},
        {"largest double", DBL_MAX, qorvex::kFloatRangeText},
        {"inf", inf, qorvex::kNotFiniteText},
        {"-inf", -inf, qorvex::kNotFiniteText},
        {"nan", std::nan(""), qorvex::kNotFiniteText},
    };
    for (const Case& c : cases) {
        const char* fault = floatValueFault(c.value);
        if (c.fault == nullptr) {
            EXPECT_EQ(fault, nullptr) << c.name << ": " << fault;
        } else {
            EXPECT_STREQ(fault, c.fault) << c.name;
        }
        // What fits must stay finite once it is a float.
        if (fault == nullptr) {
            EXPECT_TRUE(std::isfinite(static_cast<float>(c.value))) << c.name;
        }
    }
}

TEST(ValueBounds, CurrentLimitAndIntegers) {
    EXPECT_EQ(currentLimitFault(0.0), nullptr);
    EXPECT_EQ(currentLimitFault(-0.0), nullptr);
    EXPECT_EQ(currentLimitFault(1e-40), nullptr);
    EXPECT_STREQ(currentLimitFault(-5.0), qorvex::kNegativeText);
    EXPECT_STREQ(currentLimitFault(1e39), qorvex::kFloatRangeText);
    EXPECT_STREQ(currentLimitFault(std::nan("")), qorvex::kNotFiniteText);

    EXPECT_EQ(qorvex::unsignedMaximum(1), 0xFFu);
    EXPECT_EQ(qorvex::unsignedMaximum(2), 0xFFFFu);
    EXPECT_EQ(qorvex::unsignedMaximum(4), 0xFFFFFFFFu);
    EXPECT_EQ(qorvex::unsignedRangeText(2), "out of range, 0 to 65535");
}

}  // namespace
