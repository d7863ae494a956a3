// The machine's MAC address. Any thread.
#pragma once

#include <string>

namespace lark {

class TNetUtils
{
public:
    // The address of the first interface (lowest index) that is Ethernet or wireless, is up and
    // has sent data, as upper-case hexadecimal pairs separated by ":"; interfaces without an
    // address are passed over; "" when none qualifies or the list cannot be read.
    // netRoot: where the kernel lists the interfaces (tests give a tree of their own).
    static std::string GetMacAddress(const std::string& netRoot = "/sys/class/net");
};

} // namespace lark
