// The machine's network interfaces as the kernel lists them under /sys/class/net.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lark {

struct TNetInterface
{
    std::string Name;
    int Index = 0;
    int Type = 0; // ARPHRD_* (1: Ethernet and wireless)
    std::string OperState; // "up", "down", "unknown", ...
    std::uint64_t TxBytes = 0; // bytes sent so far
    std::vector<std::uint8_t> Address; // the hardware address; empty when the interface has none
};

constexpr const char* kSysClassNet = "/sys/class/net";

// The interfaces under root (a directory laid out like /sys/class/net), sorted by index.
// Entries that cannot be read are left out; a missing root gives an empty list. Never throws.
std::vector<TNetInterface> ListNetInterfaces(const std::string& root = kSysClassNet);

} // namespace lark
