#include "devices/Bluetooth.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "platform/BlueZ.h"
#include "platform/MainThread.h"
#include "support/BluetoothTestSupport.h"
#include "support/DeviceTestSupport.h"
#include "support/Failure.h"

namespace lark {
namespace {

using namespace std::literals;
using test::PumpUntil;

TEST(Bluetooth, ParseAddress)
{
    struct TRow
    {
        const char* Text;
        std::uint64_t Value;
    };
    const TRow rows[] = {
        { "00:1A:7D:DA:71:13", 0x001A7DDA7113ULL },
        { "00:1a:7d:da:71:13", 0x001A7DDA7113ULL },
        { "1:2:3:4:5:6", 0x010203040506ULL },
        { "0001A:0:0:0:0:FF", 0x1A00000000FFULL }, // any number of digits
        { "FF:FF:FF:FF:FF:FF", 0xFFFFFFFFFFFFULL },
        { "00:1A:7D:DA:71", 0 }, // five parts
        { "00:1A:7D:DA:100:13", 0 }, // a part above 255
        { "G1:1A:7D:DA:71:13", 0 }, // not hexadecimal
        { "1:2:3:4:5:6:7", 0 }, // the sixth part is "6:7"
        { "1:2:3:4::6", 0 },
        { "", 0 },
        { "-1:2:3:4:5:6", 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        EXPECT_EQ(ParseBluetoothAddress(row.Text), row.Value);
    }
    EXPECT_EQ(FormatBluetoothAddress({ 0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00 }), "00:1A:7D:DA:71:13");
}

// The component over a socketpair: connect, send, data event on the GUI thread, close.
TEST(Bluetooth, DeviceOverSocketPair)
{
    auto transport = std::make_unique<test::TSocketPairTransport>();
    auto& pair = *transport;
    TBTDevice device(std::move(transport));
    device.SetAddress("00:1A:7D:DA:71:13");
    device.SetChannel(3);
    device.SetTimeout(1000);
    device.SetReceiveBufferSize(4);
    std::vector<std::string> reads;
    bool onGuiThread = true;
    device.OnReadData = [&](TBTDevice& sender) {
        onGuiThread = onGuiThread && MainThread::IsCurrent();
        reads.push_back(sender.ReadData());
    };
    EXPECT_EQ(Failure([&] { device.Send("x"); }), "Bluetooth comm is not open.");
    device.Open();
    EXPECT_EQ(pair.Address, 0x001A7DDA7113ULL);
    EXPECT_EQ(pair.Channel, 3);

    EXPECT_EQ(device.SendString("AT\r\n"), 0);
    EXPECT_EQ(test::ReadBytes(pair.Peer, 4), "AT\r\n");
    test::WriteAll(pair.Peer, "OK\r\n\x01\x02");
    ASSERT_TRUE(PumpUntil([&] {
        std::string all;
        for (const auto& r : reads)
            all += r;
        return all == "OK\r\n\x01\x02";
    }));
    EXPECT_TRUE(onGuiThread);
    for (const auto& r : reads)
        EXPECT_LE(r.size(), 4u); // one event per receive of at most ReceiveBufferSize

    const int socketFd = device.Socket();
    device.Close();
    EXPECT_EQ(device.Socket(), -1);
    // The freed descriptor number goes to the next file; a second Close must leave it alone.
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    device.Close();
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "Close closed a descriptor twice (" << socketFd << ")";
    close(reused);
    EXPECT_EQ(Failure([&] { device.Send("x"); }), "Bluetooth comm is not open.");
}

// A device that closes the connection: the data before it arrives, then the thread stays quiet;
// a send then fails with a code instead of SIGPIPE.
TEST(Bluetooth, DeviceThatHangsUp)
{
    auto transport = std::make_unique<test::TSocketPairTransport>();
    auto& pair = *transport;
    TBTDevice device(std::move(transport));
    device.SetAddress("00:1A:7D:DA:71:13");
    device.SetTimeout(0); // would spin without the minimum wait
    device.SetReceiveBufferSize(1024);
    int events = 0;
    std::string received;
    device.OnReadData = [&](TBTDevice& sender) {
        ++events;
        received += sender.ReadData();
    };
    device.Open();
    test::WriteAll(pair.Peer, "last words");
    pair.ClosePeer();
    ASSERT_TRUE(PumpUntil([&] { return received == "last words"; }));
    test::PumpFor(200ms);
    EXPECT_EQ(events, 1);
    const std::string error = Failure([&] { device.Send("anyone?"); });
    EXPECT_EQ(error, "Error at Send: " + std::to_string(EPIPE));
}

TEST(Bluetooth, OpenFailures)
{
    struct TRow
    {
        const char* Name;
        int SocketError, ConnectError;
        std::int32_t Channel, Timeout, BufferSize;
        std::string Error;
        bool SocketKept;
    };
    const std::string target = "`00:1A:7D:DA:71:13` Channel `";
    const TRow rows[] = {
        { "no socket", EAFNOSUPPORT, 0, 1, 1000, 1024,
          "Could not connect to " + target + "1` - Error at Socket: " + std::to_string(EAFNOSUPPORT), false },
        { "connect refused", 0, EHOSTDOWN, 1, 1000, 1024,
          "Could not connect to " + target + "1` - Error at Connect: " + std::to_string(EHOSTDOWN), true },
        { "channel 31", 0, 0, 31, 1000, 1024, "Invalid Address " + target + "31`", true },
        { "channel 256", 0, 0, 256, 1000, 1024, "Invalid Address " + target + "256`", true },
        { "channel -1", 0, 0, -1, 1000, 1024, "Invalid Address " + target + "-1`", true },
        { "time-out -2", 0, 0, 1, -2, 1024, "Invalid time-out -2: it must be -1 or more", false },
        { "buffer 0", 0, 0, 1, 1000, 0, "Invalid receive buffer size 0: it must be at least 1", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto transport = std::make_unique<test::TSocketPairTransport>();
        transport->SocketError = row.SocketError;
        transport->ConnectError = row.ConnectError;
        TBTDevice device(std::move(transport));
        device.SetAddress("00:1A:7D:DA:71:13");
        device.SetChannel(row.Channel);
        device.SetTimeout(row.Timeout);
        device.SetReceiveBufferSize(row.BufferSize);
        EXPECT_EQ(Failure([&] { device.Open(); }), row.Error);
        // A socket made before the failure stays until Close.
        EXPECT_EQ(device.Socket() >= 0, row.SocketKept);
        device.Close();
        EXPECT_EQ(device.Socket(), -1);
    }
}

// This kernel has no Bluetooth sockets: the real transport's failure is the Socket message.
TEST(Bluetooth, RealAdapterNotSupported)
{
    const int probe = CreateRfcommTransport()->OpenSocket();
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this machine has Bluetooth sockets; the not-supported path cannot be shown";
    }
    TBTDevice device;
    device.SetAddress("00:1A:7D:DA:71:13");
    device.SetChannel(1);
    device.SetTimeout(1000);
    device.SetReceiveBufferSize(1024);
    EXPECT_EQ(Failure([&] { device.Open(); }),
              "Could not connect to `00:1A:7D:DA:71:13` Channel `1` - Error at Socket: "
                  + std::to_string(EAFNOSUPPORT));
}

TEST(Bluetooth, NoSystemBusGivesEmptyList)
{
    test::TTempDir dir;
    TScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Path() + "/no-bus");
    EXPECT_FALSE(IsBluetoothApiLoaded());
    EXPECT_EQ(TBTDeviceManager().GetDevices(), Json::array());
}

// Two paired devices in a mock BlueZ on a private bus.
TEST(Bluetooth, GetDevicesFromMockBluez)
{
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-dbusmock is not installed";
    test::TChild daemon({ "dbus-daemon", "--session", "--nofork", "--print-address=1" }, {}, true);
    const std::string address = daemon.ReadLine();
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    TScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address);

    EXPECT_EQ(TBTDeviceManager().GetDevices(), Json::array()) << "no org.bluez yet";

    test::TChild mock({ "/usr/bin/python3", LARK_FIXTURES_DIR "/bt_mock_bluez.py",
                        "00:1a:7d:da:71:13=Label printer", "11:22:33:44:55:66=Scale" },
                      { { "DBUS_SYSTEM_BUS_ADDRESS", address } }, true);
    std::string line;
    do
        line = mock.ReadLine();
    while (!line.empty() && line != "READY");
    ASSERT_EQ(line, "READY") << "the mock BlueZ did not start";

    EXPECT_TRUE(IsBluetoothApiLoaded());
    const Json devices = TBTDeviceManager().GetDevices();
    ASSERT_EQ(devices.size(), 2u) << ToJSONText(devices);
    const char* names[] = { "Label printer", "Scale" };
    const char* addresses[] = { "00:1A:7D:DA:71:13", "11:22:33:44:55:66" };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Json& d = devices[i];
        std::vector<std::string> keys;
        for (const auto& [key, value] : d.items())
            keys.push_back(key);
        EXPECT_EQ(keys,
                  (std::vector<std::string> { "name", "address", "class", "connected", "remembered",
                                              "authenticated" }));
        EXPECT_EQ(d["name"], names[i]);
        EXPECT_EQ(d["address"], addresses[i]);
        EXPECT_TRUE(d["class"].is_number_unsigned());
        EXPECT_EQ(d["connected"], false);
        EXPECT_EQ(d["remembered"], true);
        EXPECT_EQ(d["authenticated"], true);
    }
}

} // namespace
} // namespace lark
