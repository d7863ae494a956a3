// Rounding of lengths to whole printer pixels.
#include "common/Rounding.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/Errors.h"

namespace lark {

std::int32_t RoundToInt32(double value)
{
    // Rounded by hand rather than with rint/nearbyint, whose result depends on the rounding mode.
    // value - trunc(value) is exact for every finite double, so a half is recognised exactly.
    double rounded = value;
    if (std::isfinite(value)) {
        const double whole = std::trunc(value);
        const double fraction = value - whole;
        if (std::fabs(fraction) == 0.5)
            rounded = std::fmod(whole, 2.0) == 0.0 ? whole : whole + (value < 0 ? -1.0 : 1.0);
        else
            rounded = std::round(value);
    }
    // The comparisons are false for NaN, so it fails here too; the range check comes before the
    // conversion, which would be undefined outside it.
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        throw EConvertError(std::string("Value out of range: ") + text);
    }
    return static_cast<std::int32_t>(rounded);
}

} // namespace lark
