#pragma once
// The values a drive is sent, checked before anything goes out: one rule shared by every
// front end (tornelctl, the Python module). Each front end says which value and which
// register; the reason texts here are the same everywhere.

#include <cstdint>
#include <string>

namespace qorvex {

// Why a value does not fit, as shown after the value and the register.
constexpr const char* kNotFiniteText = "not a finite number";
constexpr const char* kFloatRangeText = "out of a float's range";
constexpr const char* kNegativeText = "below 0";
constexpr const char* kFloatTooSmallText =
    "too small for a float (the smallest above 0 is 1.4e-45)";

// The largest value an unsigned register of `size` bytes (1, 2 or 4) holds.
constexpr uint64_t unsignedMaximum(uint16_t size) {
    return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8u * size)) - 1u;
}
// "out of range, 0 to 255" for an unsigned value of `size` bytes.
std::string unsignedRangeText(uint16_t size);

// Why `value` cannot go into a float register, or null when it can. NaN and the
// infinities are not finite; a magnitude that rounds to no finite float (from halfway
// between the largest float and 2^128 on) is out of range; a value other than 0 that
// rounds to 0 as a float is too small (it is not the value given). Everything else fits,
// denormals (1e-40) included: they are floats the drive takes.
const char* floatValueFault(double value);

// A current limit in A: a float value, 0 or more. Null when it fits.
const char* currentLimitFault(double amps);

// The CAN watchdog (configTornelCan) in ms: the drive keeps it in 16 bits; 0 is off.
constexpr uint32_t kMaxWatchdogMs = 65535;

}  // namespace qorvex
