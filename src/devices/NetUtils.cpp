// The machine's MAC address.
#include "devices/NetUtils.h"

#include <cstdio>

#include "platform/NetInterfaces.h"

namespace lark {

namespace {

// ARPHRD_ETHER: the kernel gives wireless adapters the Ethernet type too.
constexpr int kEthernetType = 1;

} // namespace

std::string TNetUtils::GetMacAddress(const std::string& netRoot)
{
    try {
        for (const auto& item : ListNetInterfaces(netRoot)) {
            if (item.Type != kEthernetType || item.TxBytes == 0 || item.OperState != "up")
                continue;
            std::string text;
            for (const auto byte : item.Address) {
                char pair[4];
                std::snprintf(pair, sizeof pair, "%02X:", byte);
                text += pair;
            }
            if (text.empty())
                continue;
            text.pop_back();
            return text;
        }
    } catch (...) {
    }
    return {};
}

} // namespace lark
