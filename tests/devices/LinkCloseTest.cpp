// Closing a device link while its read thread waits for the GUI thread in a hand-over, and
// closing it from inside its own data event. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include "FakeSerial.h"
#include "devices/Bluetooth.h"
#include "devices/LazSerial.h"
#include "devices/TcpClient.h"
#include "platform/MainThread.h"
#include "support/BluetoothTestSupport.h"
#include "support/DeviceTestSupport.h"

namespace lark {
namespace {

using namespace std::literals;

// The GUI thread never pumps before Close: the read thread's hand-over is waiting. Close must
// return, and the event must never run, not even when the GUI thread pumps afterwards.
TEST(LinkClose, SerialCloseWhileHandOverWaits)
{
    test::TFakeSerialLog log;
    TLazSerial serial(std::make_unique<test::TFakeSerial>(log));
    serial.SetDevice("ttyS0");
    int events = 0;
    serial.OnRxData = [&](TLazSerial&) { ++events; };
    serial.Open();
    log.DataWaiting = true;
    ASSERT_TRUE(test::WaitUntil([&] { return log.DataReported > 0; }));
    serial.Close();
    EXPECT_EQ(log.DataReported.load(), 1) << "the thread went on after the hand-over was dropped";
    test::PumpFor(50ms);
    EXPECT_EQ(events, 0);
}

TEST(LinkClose, TcpDisconnectWhileHandOverWaits)
{
    test::TLoopbackListener listener;
    TTcpClient client;
    client.SetAddress("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetTimeout(1000);
    client.SetReceiveBufferSize(1024);
    int events = 0;
    client.OnReadData = [&](TTcpClient&) { ++events; };
    client.Connect();
    const int peer = listener.Accept();
    test::WriteAll(peer, "data");
    // Once the thread has taken the bytes, it only waits for the GUI thread.
    ASSERT_TRUE(test::WaitUntil([&] { return test::BytesWaiting(client.Socket()) == 0; }));
    client.Disconnect();
    test::PumpFor(50ms);
    EXPECT_EQ(events, 0);
    close(peer);
}

TEST(LinkClose, BluetoothCloseWhileHandOverWaits)
{
    auto transport = std::make_unique<test::TSocketPairTransport>();
    auto& pair = *transport;
    TBTDevice device(std::move(transport));
    device.SetAddress("00:1A:7D:DA:71:13");
    device.SetTimeout(-1);
    device.SetReceiveBufferSize(1024);
    int events = 0;
    device.OnReadData = [&](TBTDevice&) { ++events; };
    device.Open();
    test::WriteAll(pair.Peer, "data");
    ASSERT_TRUE(test::WaitUntil([&] { return test::BytesWaiting(device.Socket()) == 0; }));
    device.Close();
    test::PumpFor(50ms);
    EXPECT_EQ(events, 0);
}

// A wait without limit and no data: Close still returns at once.
TEST(LinkClose, BluetoothCloseDuringEndlessWait)
{
    TBTDevice device(std::make_unique<test::TSocketPairTransport>());
    device.SetAddress("00:1A:7D:DA:71:13");
    device.SetTimeout(-1);
    device.SetReceiveBufferSize(16);
    device.Open();
    device.Close();
    EXPECT_EQ(device.Socket(), -1);
}

// An owner that destroys the link inside its own data event (a handler that closes on a failed
// send): the thread cannot be joined from there and must end by itself.
TEST(LinkClose, DestroyedInsideItsOwnEvent)
{
    {
        test::TLoopbackListener listener;
        auto client = std::make_unique<TTcpClient>();
        client->SetAddress("127.0.0.1");
        client->SetPort(listener.Port());
        client->SetTimeout(1000);
        client->SetReceiveBufferSize(64);
        client->OnReadData = [&](TTcpClient&) { client.reset(); };
        client->Connect();
        const int peer = listener.Accept();
        test::WriteAll(peer, std::string(1000, 'x'));
        EXPECT_TRUE(test::PumpUntil([&] { return !client; }));
        test::PumpFor(50ms);
        close(peer);
    }
    {
        auto transport = std::make_unique<test::TSocketPairTransport>();
        auto& pair = *transport;
        auto device = std::make_unique<TBTDevice>(std::move(transport));
        device->SetAddress("00:1A:7D:DA:71:13");
        device->SetTimeout(1000);
        device->SetReceiveBufferSize(1);
        device->OnReadData = [&](TBTDevice&) { device.reset(); };
        device->Open();
        const int peer = dup(pair.Peer);
        test::WriteAll(peer, "many bytes, one per receive");
        EXPECT_TRUE(test::PumpUntil([&] { return !device; }));
        test::PumpFor(50ms);
        close(peer);
    }
    {
        test::TFakeSerialLog log;
        auto serial = std::make_unique<TLazSerial>(std::make_unique<test::TFakeSerial>(log));
        serial->SetDevice("ttyS0");
        serial->OnRxData = [&](TLazSerial&) { serial.reset(); };
        serial->Open();
        log.DataWaiting = true;
        EXPECT_TRUE(test::PumpUntil([&] { return !serial; }));
        test::PumpFor(50ms);
    }
}

} // namespace
} // namespace lark
