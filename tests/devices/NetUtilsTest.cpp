/*
 * Checks which interface's MAC address is picked from a folder laid out like the kernel's list of
 * network interfaces, and how it is written. WriteTree puts each table row into a temporary folder
 * of its own and GetMacAddress reads it back, so rows cannot influence each other and the
 * machine's real adapters play no part. The last test reads the real interfaces and can therefore
 * check only the form of the result.
 */
#include "devices/NetUtils.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/DeviceTestSupport.h"

namespace lark {
namespace {

struct TFakeInterface
{
    std::string Name;
    int Index;
    int Type;
    std::string OperState;
    long long TxBytes; // < 0: no statistics folder
    std::string Address;
};

// A folder laid out like /sys/class/net.
void WriteTree(const std::string& root, const std::vector<TFakeInterface>& interfaces)
{
    for (const auto& item : interfaces) {
        const std::filesystem::path dir = std::filesystem::path(root) / item.Name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "ifindex") << item.Index << "\n";
        std::ofstream(dir / "type") << item.Type << "\n";
        std::ofstream(dir / "operstate") << item.OperState << "\n";
        std::ofstream(dir / "address") << item.Address << "\n";
        // A count of 0 still creates the file, so "up but nothing sent" and "no counters" (-1)
        // stay two different cases: a counter that reads 0 and one that is missing.
        if (item.TxBytes >= 0) {
            std::filesystem::create_directories(dir / "statistics");
            std::ofstream(dir / "statistics" / "tx_bytes") << item.TxBytes << "\n";
        }
    }
}

TEST(NetUtils, MacAddressRule)
{
    struct TRow
    {
        const char* Name;
        std::vector<TFakeInterface> Interfaces;
        std::string Expected;
    };
    // Index 1 comes before the 3 of wlan0, so the first row yields wlan0's address only if
    // loopback is passed over in spite of its 5000 bytes.
    const TFakeInterface loopback { "lo", 1, 772, "unknown", 5000, "00:00:00:00:00:00" };
    const std::vector<TRow> rows = {
        { "only a wireless adapter is up",
          { loopback, { "wlan0", 3, 1, "up", 10, "a4:5e:60:0b:cd:ef" } },
          "A4:5E:60:0B:CD:EF" },
        { "up but nothing sent", { { "eth0", 2, 1, "up", 0, "02:fc:00:00:00:01" } }, "" },
        { "down", { { "eth0", 2, 1, "down", 99, "02:fc:00:00:00:01" } }, "" },
        { "no counters", { { "eth0", 2, 1, "up", -1, "02:fc:00:00:00:01" } }, "" },
        { "loopback type", { loopback }, "" },
        { "empty address goes on to the next",
          { { "tun0", 2, 1, "up", 50, "" }, { "eth1", 4, 1, "up", 50, "02:00:00:00:00:0a" } },
          "02:00:00:00:00:0A" },
        { "lowest index wins whatever the name",
          { { "a-second", 5, 1, "up", 7, "02:00:00:00:00:05" },
            { "z-first", 2, 1, "up", 7, "02:00:00:00:00:02" } },
          "02:00:00:00:00:02" },
        { "malformed address file is passed over",
          { { "bad0", 2, 1, "up", 7, "zz:00" }, { "eth0", 3, 1, "up", 7, "02:00:00:00:00:03" } },
          "02:00:00:00:00:03" },
        { "nothing", {}, "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        test::TTempDir root;
        WriteTree(root.Path(), row.Interfaces);
        EXPECT_EQ(TNetUtils::GetMacAddress(root.Path()), row.Expected);
    }
    // A folder that does not exist gives an empty address, not an exception.
    EXPECT_EQ(TNetUtils::GetMacAddress("/nonexistent/net"), "");
}

TEST(NetUtils, RealInterfacesGiveAnAddressOrNothing)
{
    const std::string mac = TNetUtils::GetMacAddress();
    if (!mac.empty()) {
        // Six pairs of digits and five colons make 17 characters; the colons stand at 2, 5, 8, 11
        // and 14, where i % 3 is 2.
        ASSERT_EQ(mac.size(), 17u);
        for (std::size_t i = 0; i < mac.size(); ++i)
            EXPECT_TRUE(i % 3 == 2 ? mac[i] == ':' : std::isxdigit(mac[i]) && !std::islower(mac[i])) << mac;
    }
}

} // namespace
} // namespace lark
