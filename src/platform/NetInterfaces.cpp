// Reads the network interfaces from /sys/class/net.
#include "platform/NetInterfaces.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lark {

namespace {

// The first line of a sysfs attribute, or false when it cannot be read.
bool ReadLine(const std::filesystem::path& file, std::string& line)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::getline(in, line);
    // An empty attribute ends getline with eof and fail but not bad, so it counts as read.
    // ListNetInterfaces relies on this to keep an interface whose address is empty.
    return !in.bad();
}

bool ReadNumber(const std::filesystem::path& file, long long& value)
{
    std::string line;
    if (!ReadLine(file, line) || line.empty())
        return false;
    char* end = nullptr;
    value = std::strtoll(line.c_str(), &end, 10);
    // With no digits strtoll leaves end at the start, which tells text such as "abc" from a real
    // 0.
    return end != line.c_str();
}

// "02:fc:00:00:00:01" → its bytes; empty text → no bytes; anything else → false.
bool ParseHardwareAddress(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))
            || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
        // The colon is consumed by the test itself: in "02:fc" i goes 0, 2, 3, 5 and the loop
        // ends, while "02fc" fails because 'f' stands where the colon belongs.
        if (i < text.size() && text[i++] != ':')
            return false;
    }
    return true;
}

} // namespace

std::vector<TNetInterface> ListNetInterfaces(const std::string& root)
{
    std::vector<TNetInterface> interfaces;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const auto& dir = entry.path();
        TNetInterface item;
        item.Name = dir.filename().string();
        long long index = 0, type = 0, txBytes = 0;
        std::string address;
        // One failed read drops the whole entry, so an interface that vanishes during the listing,
        // or a plain file among the folders, never yields a half-filled item.
        if (!ReadNumber(dir / "ifindex", index) || !ReadNumber(dir / "type", type)
            || !ReadLine(dir / "operstate", item.OperState) || !ReadLine(dir / "address", address)
            || !ParseHardwareAddress(address, item.Address))
            continue;
        // Interfaces without counters have sent nothing.
        if (!ReadNumber(dir / "statistics" / "tx_bytes", txBytes))
            txBytes = 0;
        item.Index = static_cast<int>(index);
        item.Type = static_cast<int>(type);
        // A negative number would turn into a huge count in the unsigned cast, so it becomes 0
        // first.
        item.TxBytes = static_cast<std::uint64_t>(std::max(txBytes, 0LL));
        interfaces.push_back(std::move(item));
    }
    // Directory iteration has no defined order.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const TNetInterface& a, const TNetInterface& b) { return a.Index < b.Index; });
    return interfaces;
}

} // namespace lark
