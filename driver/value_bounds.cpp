#include <qorvex/driver/value_bounds.hpp>

#include <cmath>

namespace qorvex {

namespace {

// Halfway between the largest float (0x1.fffffep127) and 2^128: a double from here on
// rounds to infinity as a float (the halfway case to even, which is 2^128).
constexpr double kFirstFloatOverflow = 0x1.ffffffp127;

}  // namespace

std::string unsignedRangeText(uint16_t size) {
    return "out of range, 0 to " + std::to_string(unsignedMaximum(size));
}

const char* floatValueFault(double value) {
    if (!std::isfinite(value)) return kNotFiniteText;
    if (std::fabs(value) >= kFirstFloatOverflow) return kFloatRangeText;
    if (value != 0.0 && static_cast<float>(value) == 0.0f) return kFloatTooSmallText;
    return nullptr;
}

const char* currentLimitFault(double amps) {
    if (const char* fault = floatValueFault(amps)) return fault;
    if (amps < 0) return kNegativeText;
    return nullptr;
}

}  // namespace qorvex
