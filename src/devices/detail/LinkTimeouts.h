// Checks of the time-outs and buffer sizes the device links take. Internal to src/devices.
#pragma once

#include <cstdint>
#include <string>

#include "common/Errors.h"

namespace lark::detail {

// A wait of 0 would make a read thread spin.
constexpr int kMinWaitMs = 10;

// Throws ELarkError for a receive buffer size below 1 (a receive of 0 bytes looks like the end
// of the connection).
inline void CheckReceiveBufferSize(std::int32_t size)
{
    if (size < 1)
        throw ELarkError("Invalid receive buffer size " + std::to_string(size) + ": it must be at least 1");
}

// The time-out in milliseconds to wait: -1 (no limit) becomes limit when a limit is given (> 0)
// and stays -1 otherwise; 0 becomes kMinWaitMs; values above a limit become the limit. Throws
// ELarkError below -1.
inline int ClampTimeout(std::int32_t timeoutMs, int limit)
{
    if (timeoutMs < -1)
        throw ELarkError("Invalid time-out " + std::to_string(timeoutMs) + ": it must be -1 or more");
    if (timeoutMs == -1)
        return limit > 0 ? limit : -1;
    if (timeoutMs < kMinWaitMs)
        return kMinWaitMs;
    if (limit > 0 && timeoutMs > limit)
        return limit;
    return timeoutMs;
}

} // namespace lark::detail
