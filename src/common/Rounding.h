// Rounding of lengths to whole printer pixels. May be called from any thread.
#pragma once

#include <cstdint>

namespace lark {

// The nearest integer, a half going to the even neighbour (0.5 → 0, 1.5 → 2, -2.5 → -2),
// whatever the floating-point rounding mode. Throws EConvertError ("Value out of range: <value>")
// for NaN, infinities and results outside the 32-bit signed range.
std::int32_t RoundToInt32(double value);

} // namespace lark
