// The device link handlers through the router over a fake connection: serial over ptys and a
// fake back end, TCP over loopback, Bluetooth over a socketpair transport. Their keys, replies,
// errors, the allow list, end markers, device bytes that are not UTF-8, and opens that never hold
// up other requests.
#include "service/LinkHandlers.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "LinkTestSupport.h"
#include "TestHandlers.h"
#include "common/Branding.h"
#include "devices/FakeSerial.h"
#include "platform/EventLog.h"
#include "platform/SitePermissions.h"
#include "service/BTHandler.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/SerialHandler.h"
#include "service/SubscriberManager.h"
#include "support/BluetoothTestSupport.h"
#include "support/DeviceTestSupport.h"
#include "support/ScopedEnv.h"

namespace lark::test {
namespace {

using namespace std::chrono_literals;

// These texts are compared whole with what the handlers send, so a changed wording in a handler
// fails the refusal tests below.
const std::string SerialParams = "Serial Port required parameters were not specified or are invalid";
const std::string TcpParams = "TCP Comm required parameters were not specified or are invalid";
const std::string BtParams = "Bluetooth Comm required parameters were not specified or are invalid";

// Expected text of a message frame whose body is a JSON value. The modem line test calls
// MessageText directly instead, because its bodies have to match down to the spacing.
std::string Reply(const std::string& id, const Json& value)
{
    return MessageText(id, ToJSONText(value));
}

// Counts the opens of a fake port, and forwards everything to it.
class TCountingSerial final : public TSerialBackend
{
public:
    // Both references must outlive the backend: the port is handed over in a unique_ptr and goes
    // with its link, while the log and the counter belong to the fixture.
    TCountingSerial(TFakeSerialLog& log, std::atomic<int>& connects) : FInner(log), FConnects(connects) { }
    void Connect(const std::string& name) override
    {
        // Counted before forwarding, so a try that fails inside the inner Connect counts as well.
        // The retry test needs that, since its port never opens.
        ++FConnects;
        FInner.Connect(name);
    }
    bool HandleValid() const override { return FInner.HandleValid(); }
    std::string Device() const override { return FInner.Device(); }
    void Config(std::uint32_t baud, int bits, char parity, int stop, bool softFlow, bool hardFlow) override
    {
        FInner.Config(baud, bits, parity, stop, softFlow, hardFlow);
    }
    void Flush() override { }
    void CloseSocket() override { FInner.CloseSocket(); }
    std::string RecvTerminated(std::string_view terminator) override
    {
        return FInner.RecvTerminated(terminator);
    }
    std::string RecvPacket() override { return FInner.RecvPacket(); }
    std::size_t SendBuffer(const void* data, std::size_t count) override
    {
        return FInner.SendBuffer(data, count);
    }
    bool DSR() override { return FInner.DSR(); }
    bool CTS() override { return FInner.CTS(); }
    void SetDTR(bool on) override { FInner.SetDTR(on); }
    void SetRTS(bool on) override { FInner.SetRTS(on); }
    TSerialWait WaitingData(int timeoutMs) override { return FInner.WaitingData(timeoutMs); }
    // Answered here and not by the inner fake. Together with the dropped status hook below, this
    // means that tests over this port see no error codes and no status callbacks.
    int LastError() const override { return 0; }
    void SetStatusHook(TStatusHook) override { }

private:
    TFakeSerial FInner;
    // Atomic because the test reads the count while an open may still be retrying on another
    // thread.
    std::atomic<int>& FConnects;
};

// Hands the link a transport whose socketpair the test keeps.
class TSharedTransport final : public TRfcommTransport
{
public:
    // The link takes ownership of this wrapper only. The inner transport stays with the fixture,
    // so a test can still read its address, channel and peer socket after the link has ended.
    explicit TSharedTransport(TSocketPairTransport& inner) : FInner(inner) { }
    int OpenSocket() override { return FInner.OpenSocket(); }
    int Connect(int fd, std::uint64_t address, std::uint8_t channel) override
    {
        return FInner.Connect(fd, address, channel);
    }

private:
    TSocketPairTransport& FInner;
};

// Drives the link handlers through a router as a page would: Send delivers a JSON request on the
// fake connection, and WaitForFrames pumps until the replies are in. Frames pile up on the
// connection until TakeFrames removes them, so tests with several rows clear them before each row.
// The UseFake functions swap a handler's back end and must run before the request that is to use
// it.
class LinkHandlersTest : public testing::Test
{
protected:
    LinkHandlersTest()
    {
        RegisterLinkHandlers(*Factory);
        // A request that needs no device and finishes at once with two frames. Tests send it while
        // a link is opening to show that the router still serves others.
        Factory->Register(MessageTypeCode("ping"),
                          [recorder = Recorder](const std::shared_ptr<SubscriberManager>& manager, int kind,
                                                const std::string& id) {
                              return std::make_shared<TOneShotHandler>(manager, kind, id, recorder);
                          });
        // The router shares the factory object, so handlers registered by a test after this point
        // still take effect.
        Router = TSubscriberManager::Create(&Owner, Log, Conn, Factory);
    }
    ~LinkHandlersTest() override
    {
        // The serial log, the connect counter and the Bluetooth transport are declared after the
        // router and so are destroyed before it. Ending the connections here comes ahead of all
        // member destruction, while those fakes still exist.
        Conn->End();
        if (OtherConn)
            OtherConn->End();
    }

    // The serial handler with a fake port or short open times.
    void UseSerialOptions(TSerialLinkOptions options)
    {
        // Registering a type again replaces the handler set up in the constructor. The options are
        // captured by value, so the caller's local copy may go out of scope.
        Factory->Register(
            MessageTypeCode("serial"),
            [options](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                return std::make_shared<TSerialHandler>(manager, kind, id, options);
            });
    }
    void UseFakeSerial()
    {
        TSerialLinkOptions options;
        // Each backend made here writes to the same log and counter, so the settings of the last
        // port that opened can be read after its link has closed.
        options.CreateBackend
            = [this] { return std::make_unique<TCountingSerial>(SerialLog, SerialConnects); };
        // 400 ms with a pause of 50 ms leaves room for about eight tries, which is why the retry
        // test accepts from 3 to 12.
        options.OpenTimeLimit = 400ms;
        options.RetryPause = 50ms;
        UseSerialOptions(options);
    }
    void UseFakeBluetooth()
    {
        Factory->Register(
            MessageTypeCode("bt"),
            [this](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                // Each link gets its own wrapper, but they share the one transport of the fixture,
                // so a test should look at one Bluetooth link at a time.
                return std::make_shared<TBTHandler>(
                    manager, kind, id, [this] { return std::make_unique<TSharedTransport>(Rfcomm); });
            });
    }

    static void Send(TFakeConnection& conn, const std::string& id, const char* type, const Json& data)
    {
        // The data is encoded twice: the envelope carries it as a string that itself holds JSON. {
        // "close": true } travels as "data":"{\"close\":true}".
        conn.DeliverText(
            ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", ToCompactJSONText(data) } }));
    }
    void Send(const std::string& id, const char* type, const Json& data) { Send(*Conn, id, type, data); }

    std::vector<std::string> Texts() const
    {
        // One line of text per frame in order of arrival, in the same form that Reply, ErrorText
        // and LastText build, so that whole lists can be compared.
        std::vector<std::string> texts;
        for (const TFrame& frame : Conn->Frames())
            texts.push_back(Describe(frame));
        return texts;
    }
    // Pumps until count frames have arrived; the frames then.
    std::vector<std::string> WaitForFrames(std::size_t count, std::chrono::milliseconds watchdog = 20s)
    {
        // Running into the watchdog is not reported here. The caller gets whatever has arrived,
        // possibly fewer or more than count, and its comparison then shows the difference.
        PumpUntil([&] { return Conn->Frames().size() >= count; }, watchdog);
        return Texts();
    }

    // Pumps until the device data after the first reply adds up to count bytes, however it was
    // split into messages; that data then.
    std::string WaitForRelayed(std::size_t count)
    {
        std::string relayed;
        PumpUntil([&] {
            // The text is rebuilt from all frames at each poll; without this the same bytes would
            // be added again and the wait would end too early.
            relayed.clear();
            const auto frames = Conn->Frames();
            // Index 0 is the "Connected" reply, which carries a result and no device data.
            for (std::size_t i = 1; i < frames.size(); ++i) {
                const Json reply = Json::parse(frames[i].Data);
                // Error and last frames are passed over, so a link that ends early shows up as
                // missing data and not as a parse problem.
                if (reply["type"] == "message" && reply.contains("data"))
                    relayed += reply["data"].value("data", "");
            }
            return relayed.size() >= count;
        });
        return relayed;
    }

    TTempDir DataDir;
    // DataDir has to be declared before this member, because its path is the value set here.
    // Reverse destruction then ends the override before the directory object goes.
    TScopedEnv DataHome { "XDG_DATA_HOME", DataDir.Path() };
    std::shared_ptr<TTestRecorder> Recorder = std::make_shared<TTestRecorder>();
    std::shared_ptr<THandlerFactory> Factory = std::make_shared<THandlerFactory>();
    TFakeMainWindow Owner;
    TMemoryEventLog Log;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    // Stays null except in the test that needs a second connection; the destructor checks for
    // that.
    std::shared_ptr<TFakeConnection> OtherConn;
    std::shared_ptr<TSubscriberManager> Router;
    TFakeSerialLog SerialLog;
    std::atomic<int> SerialConnects { 0 };
    TSocketPairTransport Rfcomm;
};

// A port that is open for the test: the device side of a pty pair.
class TDeviceSide
{
public:
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. A failed
    // open leaves -1 in FFd, so a test must check Fd() before using it.
    explicit TDeviceSide(const std::string& path) : FFd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) { }
    ~TDeviceSide()
    {
        if (FFd >= 0)
            close(FFd);
    }
    // The object owns the descriptor; a copy would close it twice, the second time perhaps hitting
    // a descriptor that has since been reused.
    TDeviceSide(const TDeviceSide&) = delete;
    TDeviceSide& operator=(const TDeviceSide&) = delete;
    int Fd() const { return FFd; }

private:
    int FFd;
};

// Apart from the baud rate these values are positions in a list and not the settings themselves:
// data_bits 3 configures 5 bits, and 8 is refused.
const Json SerialLine {
    { "baud_rate", 9600 }, { "data_bits", 0 }, { "flow_control", 0 }, { "parity", 0 }, { "stop_bits", 0 }
};

Json SerialRequest(const std::string& port, Json extra = Json::object())
{
    Json data = SerialLine;
    data["port"] = port;
    // Keys in extra win over the defaults, so { "flow_control", 2 } replaces the 0 above; new keys
    // such as "end" are simply added.
    for (const auto& [key, value] : extra.items())
        data[key] = value;
    return data;
}

// ---- serial ----

TEST_F(LinkHandlersTest, SerialKeysAreCheckedBeforeAnythingOpens)
{
    UseFakeSerial();
    struct TRow
    {
        const char* Name;
        Json Changes; // to the valid request; null removes the key
        bool Opens;
    };
    // Data bits run from 0 to 3, flow control from 0 to 2, parity from 0 to 4 and stop bits from 0
    // to 2. The refused rows step just outside these ranges or change the type. In the last row
    // 4294967296 is 2 to the power of 32, whose low 32 bits are 0, so a range check made after
    // narrowing to 32 bits would wrongly accept it.
    const std::vector<TRow> rows {
        { "Valid", Json::object(), true },
        { "LastOfEachRange",
          { { "data_bits", 3 }, { "flow_control", 2 }, { "parity", 4 }, { "stop_bits", 2 } },
          true },
        { "EmptyPort", { { "port", "" } }, false },
        { "PortNotText", { { "port", 3 } }, false },
        { "BaudZero", { { "baud_rate", 0 } }, false },
        { "BaudNegative", { { "baud_rate", -9600 } }, false },
        { "BaudAsText", { { "baud_rate", "9600" } }, false },
        { "DataBitsMissing", { { "data_bits", nullptr } }, false },
        { "DataBitsMinusTwo", { { "data_bits", -2 } }, false },
        { "DataBitsFour", { { "data_bits", 4 } }, false },
        { "DataBitsEightMeansNothing", { { "data_bits", 8 } }, false },
        { "FlowControlThree", { { "flow_control", 3 } }, false },
        { "ParityFive", { { "parity", 5 } }, false },
        { "StopBitsThree", { { "stop_bits", 3 } }, false },
        { "StopBitsBeyond32Bits", { { "stop_bits", 4294967296LL } }, false },
    };
    int serial = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Conn->TakeFrames();
        const int connectsBefore = SerialConnects.load();
        Json data = SerialRequest("ttyFAKE0");
        for (const auto& [key, value] : row.Changes.items()) {
            // In this table null means that the key is left out, which is not the same as sending
            // a JSON null.
            if (value.is_null())
                data.erase(key);
            else
                data[key] = value;
        }
        // A message whose id belongs to a running link goes to that link, as the close below does,
        // so each row needs an id of its own to start a new request.
        const std::string id = "s" + std::to_string(++serial);
        Send(id, "serial", data);
        if (row.Opens) {
            EXPECT_EQ(WaitForFrames(1), (std::vector<std::string> { Reply(id, { { "result", "Open" } }) }));
            Send(id, "serial", { { "close", true } });
        } else {
            EXPECT_EQ(WaitForFrames(2),
                      (std::vector<std::string> { ErrorText(id, SerialParams), LastText(id) }));
            // The error alone would not show that the port was left alone; the unchanged count
            // shows that Connect was never called.
            EXPECT_EQ(SerialConnects.load(), connectsBefore);
        }
    }
    // These are the settings of LastOfEachRange, the last row that opened: position 3 gave 5 bits,
    // position 4 gave parity 'S', and position 2 gave two stop bits and hardware flow control. The
    // refused rows after it must have left the log untouched.
    EXPECT_EQ(SerialLog.Baud, 9600u);
    EXPECT_EQ(SerialLog.Bits, 5);
    EXPECT_EQ(SerialLog.Parity, 'S');
    EXPECT_EQ(SerialLog.Stop, 2);
    EXPECT_TRUE(SerialLog.HardFlow);
}

TEST_F(LinkHandlersTest, SerialModemLinesOnlyWithoutFlowControl)
{
    UseFakeSerial();
    // The two lines get different values, so a handler that mixed them up would fail.
    SerialLog.Cts = true;
    SerialLog.Dsr = false;
    struct TRow
    {
        const char* Name;
        int FlowControl;
        std::vector<std::string> Replies; // after "Open"
        bool LinesSet;
    };
    // With either kind of flow control the handler must neither report CTS and DSR nor set RTS and
    // DTR.
    const std::vector<TRow> rows {
        { "None", 0, { R"({ "cts" : true })", R"({ "dsr" : false })" }, true },
        { "Hardware", 2, {}, false },
        { "XonXoff", 1, {}, false },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Conn->TakeFrames();
        // The log is shared by the rows; without the reset the lines raised in the first row would
        // still read as set in the others.
        SerialLog.Rts = SerialLog.Dtr = false;
        const std::string id = std::string("m-") + row.Name;
        Send(id, "serial", SerialRequest("ttyFAKE0", { { "flow_control", row.FlowControl } }));
        ASSERT_EQ(WaitForFrames(1).size(), 1u);
        // The value of "cts" and "dsr" does not matter; other types count as absent.
        Send(id, "serial", { { "cts", false }, { "rts", true }, { "dtr", true }, { "dsr", true } });
        // Wrongly typed values must bring no reply. The full comparison below proves it: the row
        // without flow control expects exactly four frames, namely "Open", cts, dsr and the last
        // one.
        Send(id, "serial", { { "cts", "yes" }, { "dsr", 1 } });
        Send(id, "serial", { { "close", true } });
        std::vector<std::string> expected { Reply(id, { { "result", "Open" } }) };
        for (const std::string& reply : row.Replies)
            expected.push_back(MessageText(id, reply));
        expected.push_back(LastText(id));
        EXPECT_EQ(WaitForFrames(expected.size()), expected);
        // Checked only after the last frame is in, when the messages sent before the close have
        // been handled.
        EXPECT_EQ(SerialLog.Rts, row.LinesSet);
        EXPECT_EQ(SerialLog.Dtr, row.LinesSet);
    }
}

TEST_F(LinkHandlersTest, SerialOpenRetriesOnItsOwnThreadUntilTheTimeLimit)
{
    UseFakeSerial();
    const auto start = std::chrono::steady_clock::now();
    Send("s", "serial", SerialRequest("missing"));
    // Served while the port is being retried.
    Send("p", "ping", Json::object());
    // Nothing has been pumped since the requests went out, so the ping was answered inside Send
    // itself. An open that blocked the router would have delayed it.
    EXPECT_EQ(Texts(),
              (std::vector<std::string> { Reply("p", { { "received", Json::object() } }), LastText("p") }));

    // Two frames from the ping, then the error and the last frame of the serial request.
    const auto frames = WaitForFrames(4);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2], ErrorText("s", "Could not open the port missing. Timeout"));
    EXPECT_EQ(frames[3], LastText("s"));
    // A pause between tries, not a busy loop: about one try per 50 ms.
    EXPECT_GE(SerialConnects.load(), 3);
    EXPECT_LE(SerialConnects.load(), 12);
}

TEST_F(LinkHandlersTest, SerialNamesThatAreNoSerialDeviceNeverOpen)
{
    // CreateBackend stays unset, so these names reach the handler's own backend and not the fake
    // port.
    TSerialLinkOptions options;
    // Each of the four rows ends in the timeout error, so a short limit keeps the whole test to
    // little more than a second.
    options.OpenTimeLimit = 300ms;
    UseSerialOptions(options);
    // A file, a name outside /dev, a device that is no tty, and the controlling terminal.
    for (const std::string& port : { std::string("/etc/passwd"), std::string("../etc/passwd"),
                                     std::string("/dev/null"), std::string("tty") }) {
        SCOPED_TRACE(port);
        Conn->TakeFrames();
        Send("n", "serial", SerialRequest(port));
        EXPECT_EQ(WaitForFrames(2),
                  (std::vector<std::string> { ErrorText("n", "Could not open the port " + port + ". Timeout"),
                                              LastText("n") }));
    }
}

TEST_F(LinkHandlersTest, SerialOverPtyPairRelaysBothWaysAtTheEndMarker)
{
    TSocatPtyPair pair;
    ASSERT_TRUE(pair.Ready());
    // The handler opens one end of the pair and the test the other, so what one side writes the
    // other reads.
    TDeviceSide device(pair.LinkB());
    ASSERT_GE(device.Fd(), 0);
    Send("s", "serial", SerialRequest(pair.LinkA()));
    ASSERT_EQ(WaitForFrames(1), (std::vector<std::string> { Reply("s", { { "result", "Open" } }) }));

    // Page to device: the UTF-8 bytes of "data".
    Send("s", "serial", { { "data", "hello \xC3\xA9" } });
    // Eight bytes for seven characters: "hello " takes six and the accented letter two in UTF-8.
    EXPECT_EQ(ReadBytes(device.Fd(), 8), "hello \xC3\xA9");

    // Device to page: nothing until CR LF, then the whole buffer with what follows the marker.
    WriteAll(device.Fd(), "abc");
    // A message sent too early needs time to show up; without this wait the count below would pass
    // before the bytes had even been read.
    PumpFor(300ms);
    EXPECT_EQ(Texts().size(), 1u);
    WriteAll(device.Fd(), "\r\nxyz");
    EXPECT_EQ(WaitForFrames(2).back(), Reply("s", { { "data", "abc\r\nxyz" } }));

    // Bytes that are no UTF-8 arrive one character per byte, and the link goes on.
    WriteAll(device.Fd(), HighBytes() + "\r\n");
    EXPECT_EQ(WaitForFrames(3).back(), Reply("s", { { "data", HighBytesAsText() + "\r\n" } }));
    Send("s", "serial", { { "data", "more" } });
    EXPECT_EQ(ReadBytes(device.Fd(), 4), "more");
}

TEST_F(LinkHandlersTest, SerialEndMarkers)
{
    struct TRow
    {
        const char* Name;
        Json End; // null: no "end" key
        std::vector<std::string> Chunks;
        std::vector<std::string> Messages;
    };
    // In the first row "a" holds no marker and is kept; "b;c" completes the buffer, which goes out
    // whole as "ab;c". In the second row the CR and the LF come in separate chunks, so the marker
    // has to be looked for in the collected buffer and not in each chunk. An empty marker turns
    // the collecting off.
    const std::vector<TRow> rows {
        { "Semicolon", ";", { "a", "b;c" }, { "ab;c" } },
        { "DefaultIsCrLf", nullptr, { "one\r", "\ntwo" }, { "one\r\ntwo" } },
        { "CrAloneIsNoMarker", nullptr, { "one\r", "two\r" }, {} },
        { "EmptySendsEveryChunk", "", { "x", "y" }, { "x", "y" } },
        { "NotTextMeansTheDefault", 5, { "p\r\n" }, { "p\r\n" } },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Conn->TakeFrames();
        // A fresh pty for each row, so bytes left unsent in one row cannot leak into the next.
        TPty pty;
        const std::string id = std::string("e-") + row.Name;
        // A null End leaves the key out of the request altogether, so that the default marker is
        // what gets tested.
        Send(
            id, "serial",
            SerialRequest(pty.SlaveName(), row.End.is_null() ? Json::object() : Json { { "end", row.End } }));
        ASSERT_EQ(WaitForFrames(1).size(), 1u);
        std::vector<std::string> expected { Reply(id, { { "result", "Open" } }) };
        for (const std::string& chunk : row.Chunks) {
            WriteAll(pty.Master(), chunk);
            // If two chunks came in with one read, the row with the empty marker would get a
            // single "xy" in place of "x" and "y".
            PumpFor(150ms); // each chunk on its own
        }
        for (const std::string& message : row.Messages)
            expected.push_back(Reply(id, { { "data", message } }));
        // For the row without messages this returns at once, as "Open" is already there. The
        // pauses after its chunks are what gave an unwanted message time to arrive.
        EXPECT_EQ(WaitForFrames(expected.size(), 2s), expected);
        Send(id, "serial", { { "close", true } });
        // Waits for the last frame, which would otherwise land among the frames of the next row.
        WaitForFrames(expected.size() + 1);
    }
}

TEST_F(LinkHandlersTest, SerialBytesWithoutTheEndMarkerAreSentAtTheCap)
{
    TPty pty;
    Send("s", "serial", SerialRequest(pty.SlaveName()));
    ASSERT_EQ(WaitForFrames(1).size(), 1u);
    // Ten bytes more than the cap and no CR LF among them, so only the cap can cause a message.
    std::string sent(TSerialHandler::MaxRxBuffer + 10, 'z');
    // Written from a second thread because a pty takes only a limited amount before the write
    // blocks, and this thread has to keep pumping.
    std::thread writer([&] { WriteAll(pty.Master(), sent); });
    const bool arrived = PumpUntil([&] {
        std::size_t total = 0;
        for (const TFrame& frame : Conn->Frames())
            total += frame.Data.size();
        // The sizes include the JSON around the data and the "Open" reply, so this only decides
        // when to stop waiting; the checks below look at the first data message.
        return Conn->Frames().size() >= 2 && total > TSerialHandler::MaxRxBuffer;
    });
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(arrived);
    const auto frames = Texts();
    // Held back while below the cap, so the first message carries at least the cap.
    EXPECT_GT(frames[1].size(), TSerialHandler::MaxRxBuffer);
    EXPECT_EQ(frames[1].rfind(R"({ "id" : "s", "type" : "message", "data" : { "data" : "zzz)", 0), 0u);
}

TEST_F(LinkHandlersTest, SerialCloseWithDataWritesNothing)
{
    TPty pty;
    Send("s", "serial", SerialRequest(pty.SlaveName()));
    ASSERT_EQ(WaitForFrames(1).size(), 1u);
    // Close wins over data in the same message: the request ends and the "x" must not reach the
    // port.
    Send("s", "serial", { { "close", true }, { "data", "x" } });
    EXPECT_EQ(WaitForFrames(2).back(), LastText("s"));
    // Gives a late write or an extra frame time to appear before the two checks for their absence.
    PumpFor(200ms);
    EXPECT_EQ(BytesWaiting(pty.Master()), 0);
    EXPECT_EQ(Texts().size(), 2u);
}

// Port names that appear later (a device plugged in) are picked up by the retries; what the page
// sent meanwhile reaches the device after "Open", in order.
TEST_F(LinkHandlersTest, SerialMessagesBeforeTheOpenAreHeldInOrder)
{
    TSocatPtyPair pair;
    ASSERT_TRUE(pair.Ready());
    TDeviceSide device(pair.LinkB());
    // Nothing exists under this path yet, so the first tries fail; the test creates the name later
    // as a link to the pty.
    const std::string late = DataDir.Path() + "/late-port";
    Send("s", "serial", SerialRequest(late));
    Send("s", "serial", { { "data", "one," } });
    Send("s", "serial", { { "data", "two" } });
    Send("p", "ping", Json::object());
    PumpFor(250ms);
    // The two held messages bring neither a reply nor an error, so only the ping shows up.
    EXPECT_EQ(Texts(),
              (std::vector<std::string> { Reply("p", { { "received", Json::object() } }), LastText("p") }));

    // From now on the name leads to a real pty, and the next retry opens it without a new request
    // from the page.
    std::filesystem::create_symlink(pair.LinkA(), late);
    EXPECT_EQ(WaitForFrames(3).back(), Reply("s", { { "result", "Open" } }));
    // Four bytes of "one," and three of "two"; the test sends nothing more after "Open", so these
    // can only be the held messages.
    EXPECT_EQ(ReadBytes(device.Fd(), 7), "one,two");
}

TEST_F(LinkHandlersTest, SerialCloseBeforeTheOpenEndsTheRequestAtOnce)
{
    TPty pty;
    const std::string late = DataDir.Path() + "/late-port";
    Send("s", "serial", SerialRequest(late));
    Send("s", "serial", { { "data", "dropped" } });
    Send("s", "serial", { { "close", true } });
    // Read without pumping: the close is answered inside Send and does not wait for the try in
    // progress. No error comes with it.
    EXPECT_EQ(Texts(), (std::vector<std::string> { LastText("s") }));
    // The port turns up after the close. A retry that was still running would now open it, and
    // would then report "Open" or write the held "dropped".
    std::filesystem::create_symlink(pty.SlaveName(), late);
    PumpFor(400ms);
    EXPECT_EQ(Texts(), (std::vector<std::string> { LastText("s") }));
    EXPECT_EQ(BytesWaiting(pty.Master()), 0);
}

// ---- TCP ----

TEST_F(LinkHandlersTest, TcpRelaysBothWaysWithALoopbackEchoServer)
{
    TEchoServer echo;
    // True puts the entry on the allow list and false on the block list. The port is part of the
    // entry, so it must be the one the echo server is listening on.
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    const std::string id = "tcp00001";
    Send(id, "tcp", { { "address", "127.0.0.1" }, { "port", echo.Port() } });
    ASSERT_EQ(WaitForFrames(1), (std::vector<std::string> { Reply(id, { { "result", "Connected" } }) }));

    Send(id, "tcp", { { "data", "hello" } });
    EXPECT_EQ(WaitForFrames(2).back(), Reply(id, { { "data", "hello" } }));

    echo.Push(HighBytes());
    EXPECT_EQ(WaitForFrames(3).back(), Reply(id, { { "data", HighBytesAsText() } }));

    // A binary frame with the link's id is ignored.
    Conn->DeliverBinary(std::string("iwj\x02", 4) + "body" + "\xAA\xBB" + id);
    Send(id, "tcp", { { "data", "again" } });
    EXPECT_EQ(WaitForFrames(4).back(), Reply(id, { { "data", "again" } }));
    // Had the binary body been passed on to the peer, its echo would have added a frame to these
    // four.
    EXPECT_EQ(Texts().size(), 4u);

    // As with serial, close wins over data in the same message, so "unsent" brings no echo before
    // the last frame.
    Send(id, "tcp", { { "close", true }, { "data", "unsent" } });
    EXPECT_EQ(WaitForFrames(5).back(), LastText(id));
    EXPECT_EQ(echo.Accepted(), 1);
}

// Nothing reaches the page before "Connected": neither what the peer sends at once nor the
// echo of what the page sent early.
TEST_F(LinkHandlersTest, TcpTrafficBeforeConnectedFollowsIt)
{
    TEchoServer echo;
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    Send("t", "tcp", { { "address", "127.0.0.1" }, { "port", echo.Port() } });
    // Sent before anything was pumped, so the link has not been reported as connected and the text
    // has to be held.
    Send("t", "tcp", { { "data", "early" } });
    // The GUI thread is not run meanwhile, so the greeting is in before the connect is reported.
    echo.Push("greeting");
    std::this_thread::sleep_for(100ms);
    // Eight bytes of "greeting" and five of "early", counted in total because they may come in one
    // message or several.
    const std::string relayed = WaitForRelayed(13);
    ASSERT_FALSE(Texts().empty());
    EXPECT_EQ(Texts()[0], Reply("t", { { "result", "Connected" } }));
    // However the bursts fall, the greeting comes first.
    EXPECT_EQ(relayed, "greetingearly");
}

TEST_F(LinkHandlersTest, TcpRefusalsConnectNothing)
{
    TEchoServer echo;
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    const std::string notAllowed = "Cannot connect to `" + target + "` because it's not in the allow list.";
    // localhost is allowed with this port, so the rows that use it can fail only on their
    // parameters. It also shows that x@localhost is not taken for the allowed host.
    AddSiteToList("localhost:" + std::to_string(echo.Port()), true);
    AddSiteToList(target, false);
    struct TRow
    {
        const char* Name;
        Json Data;
        std::string Error;
    };
    const int port = echo.Port();
    // An address on neither list is refused with the same text as a blocked one. For the timeout
    // -1 is still valid, so the first refused value is -2; 2147483647 fits an int but lies above
    // the buffer cap.
    const std::vector<TRow> rows {
        { "Blocked", { { "address", "127.0.0.1" }, { "port", port } }, notAllowed },
        { "InNeitherList",
          { { "address", "127.0.0.2" }, { "port", port } },
          "Cannot connect to `127.0.0.2:" + std::to_string(port) + "` because it's not in the allow list." },
        { "UserInfoHidesTheHost",
          { { "address", "x@localhost" }, { "port", port } },
          "Cannot connect to `x@localhost:" + std::to_string(port)
              + "` because it's not in the allow list." },
        { "PortZero", { { "address", "localhost" }, { "port", 0 } }, TcpParams },
        { "PortNegative", { { "address", "localhost" }, { "port", -1 } }, TcpParams },
        { "PortAsText", { { "address", "localhost" }, { "port", std::to_string(port) } }, TcpParams },
        { "NoAddress", { { "port", port } }, TcpParams },
        { "BufferZero",
          { { "address", "localhost" }, { "port", port }, { "receive_buffer_size", 0 } },
          TcpParams },
        { "BufferHuge",
          { { "address", "localhost" }, { "port", port }, { "receive_buffer_size", 2147483647 } },
          TcpParams },
        { "TimeoutBelowMinusOne",
          { { "address", "localhost" }, { "port", port }, { "timeout", -2 } },
          TcpParams },
    };
    int serial = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Conn->TakeFrames();
        const std::string id = "t" + std::to_string(++serial);
        Send(id, "tcp", row.Data);
        EXPECT_EQ(WaitForFrames(2), (std::vector<std::string> { ErrorText(id, row.Error), LastText(id) }));
    }
    // A connect started in spite of the refusal would need a moment to reach the server, so the
    // count is read only after this wait.
    PumpFor(100ms);
    EXPECT_EQ(echo.Accepted(), 0);
}

TEST_F(LinkHandlersTest, TcpKeysAtTheirLimitsConnect)
{
    TEchoServer echo;
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    // These values sit on the allowed side of limits that the refusal test crosses: a buffer of 1
    // against 0, the cap against a far larger value, and a timeout of -1 against -2.
    const std::vector<std::pair<const char*, Json>> rows {
        { "BufferOne", { { "receive_buffer_size", 1 } } },
        { "BufferAtTheCap", { { "receive_buffer_size", TDeviceLinkHandler::MaxReceiveBufferSize } } },
        { "TimeoutWithoutLimit", { { "timeout", -1 } } },
        { "TimeoutZero", { { "timeout", 0 } } },
    };
    for (const auto& [name, keys] : rows) {
        SCOPED_TRACE(name);
        Conn->TakeFrames();
        Json data { { "address", "127.0.0.1" }, { "port", echo.Port() } };
        data.update(keys);
        Send("k", "tcp", data);
        EXPECT_EQ(WaitForFrames(1), (std::vector<std::string> { Reply("k", { { "result", "Connected" } }) }));
        Send("k", "tcp", { { "data", "abc" } });
        // One byte per receive still gets everything across.
        EXPECT_EQ(WaitForRelayed(3), "abc");
        Send("k", "tcp", { { "close", true } });
        // The echo server serves one connection at a time.
        PumpUntil([&] { return !echo.Connected(); });
    }
}

TEST_F(LinkHandlersTest, TcpConnectToAFullBacklogDoesNotStallAnotherConnection)
{
    // A listener whose queue has no room left, so a connect to it neither succeeds nor is refused
    // and only the timeout can end it.
    TFullBacklog backlog;
    const std::string target = "127.0.0.1:" + std::to_string(backlog.Port());
    AddSiteToList(target, true);
    OtherConn = std::make_shared<TFakeConnection>();
    // Both routers use the same factory and owner, so a connect that blocked the shared thread
    // would hold up the second connection too.
    const auto otherRouter = TSubscriberManager::Create(&Owner, Log, OtherConn, Factory);

    const auto start = std::chrono::steady_clock::now();
    Send("t", "tcp", { { "address", "127.0.0.1" }, { "port", backlog.Port() }, { "timeout", 1500 } });
    Send(*OtherConn, "p", "ping", Json::object());
    EXPECT_EQ(OtherConn->Frames().size(), 2u);
    // Far below the 1500 ms timeout, so a Send that waited for the connect could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(Texts().empty());

    // 110 is the Linux error number for a connection attempt that timed out.
    EXPECT_EQ(WaitForFrames(2),
              (std::vector<std::string> {
                  ErrorText("t", "Could not connect to `" + target + "` - Error: 110"), LastText("t") }));
    // The 100 ms below the requested timeout allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST_F(LinkHandlersTest, TcpSendToAPeerThatHasGoneEndsTheRequest)
{
    TEchoServer echo;
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    Send("t", "tcp", { { "address", "127.0.0.1" }, { "port", echo.Port() } });
    ASSERT_EQ(WaitForFrames(1).size(), 1u);
    echo.Drop();
    // The end of the connection is not announced; the first sends may still be taken.
    const std::string failed = "Could not send data. Error code: ";
    // The kernel may accept a write to a closed peer, whose reset makes only a later write fail.
    // So the test sends up to 50 times, about one second in all, and stops as soon as a second
    // frame appears.
    for (int i = 0; i < 50 && Texts().size() == 1; ++i) {
        Send("t", "tcp", { { "data", "x" } });
        PumpFor(20ms);
    }
    const auto frames = Texts();
    // "Connected", one error and the last frame; sends that were still accepted bring no frames of
    // their own.
    ASSERT_EQ(frames.size(), 3u);
    // EPIPE or ECONNRESET, as the peer's reset arrives.
    EXPECT_THAT(frames[1], testing::AnyOf(ErrorText("t", failed + "32"), ErrorText("t", failed + "104")));
    EXPECT_EQ(frames[2], LastText("t"));
}

// ---- Bluetooth ----

TEST_F(LinkHandlersTest, BluetoothRelaysBothWaysOverTheTransport)
{
    UseFakeBluetooth();
    // The list and the page spell the address in different cases.
    AddSiteToList("0a:bb:cc:dd:ee:ff", true);
    Send("b", "bt", { { "address", "0A:bB:Cc:dd:EE:ff" }, { "channel", 0 } });
    ASSERT_EQ(WaitForFrames(1), (std::vector<std::string> { Reply("b", { { "result", "Connected" } }) }));
    // The mixed-case text becomes one number with the first pair as its highest byte. Channel 0 is
    // valid and is passed on unchanged.
    EXPECT_EQ(Rfcomm.Address, 0x0ABBCCDDEEFFull);
    EXPECT_EQ(Rfcomm.Channel, 0);

    Send("b", "bt", { { "data", "AT\r" } });
    EXPECT_EQ(ReadBytes(Rfcomm.Peer, 3), "AT\r");
    WriteAll(Rfcomm.Peer, HighBytes());
    // Bluetooth data has no end marker: the bytes go to the page as they arrive, with no CR LF
    // needed.
    EXPECT_EQ(WaitForFrames(2).back(), Reply("b", { { "data", HighBytesAsText() } }));
    WriteAll(Rfcomm.Peer, "OK");
    EXPECT_EQ(WaitForFrames(3).back(), Reply("b", { { "data", "OK" } }));
    Send("b", "bt", { { "close", true } });
    EXPECT_EQ(WaitForFrames(4).back(), LastText("b"));
}

TEST_F(LinkHandlersTest, BluetoothSendFailureEndsTheRequest)
{
    UseFakeBluetooth();
    AddSiteToList("AA:BB:CC:DD:EE:FF", true);
    // The channel is left out here and the link still connects, so that key is optional while the
    // address is not.
    Send("b", "bt", { { "address", "AA:BB:CC:DD:EE:FF" } });
    ASSERT_EQ(WaitForFrames(1).size(), 1u);
    // Writing to a socketpair whose other end is closed fails at once with EPIPE, which is 32, so
    // one send is enough here, unlike with TCP.
    Rfcomm.ClosePeer();
    Send("b", "bt", { { "data", "x" } });
    EXPECT_EQ(WaitForFrames(3),
              (std::vector<std::string> { Reply("b", { { "result", "Connected" } }),
                                          ErrorText("b", "Error at Send: 32"), LastText("b") }));
}

TEST_F(LinkHandlersTest, BluetoothRefusals)
{
    UseFakeBluetooth();
    AddSiteToList("AA:BB:CC:DD:EE:FF", true);
    AddSiteToList("11:22:33:44:55:66", false);
    struct TRow
    {
        const char* Name;
        Json Data;
        std::string Error;
        // Zero lets the transport connect. Only the last row sets an error, which must come back
        // as the number at the end of the message.
        int ConnectError = 0;
    };
    const std::vector<TRow> rows {
        { "ChannelNegative", { { "address", "AA:BB:CC:DD:EE:FF" }, { "channel", -1 } }, BtParams },
        { "NoAddress", { { "channel", 1 } }, BtParams },
        { "BufferZero", { { "address", "AA:BB:CC:DD:EE:FF" }, { "receive_buffer_size", 0 } }, BtParams },
        { "Blocked",
          { { "address", "11:22:33:44:55:66" } },
          "Cannot connect to Bluetooth device (11:22:33:44:55:66) because it's not in the allow list." },
        { "InNeitherList",
          { { "address", "aa:bb:cc:dd:ee:00" } },
          "Cannot connect to Bluetooth device (aa:bb:cc:dd:ee:00) because it's not in the allow list." },
        { "ConnectFails",
          { { "address", "AA:BB:CC:DD:EE:FF" }, { "channel", 3 } },
          "Could not connect to `AA:BB:CC:DD:EE:FF` Channel `3` - Error at Connect: 111",
          111 },
    };
    int serial = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Conn->TakeFrames();
        Rfcomm.ConnectError = row.ConnectError;
        // Connect takes the channel as an unsigned byte and so could never store -1. If the value
        // is still there afterwards, the refusal came before the transport was asked to connect.
        Rfcomm.Channel = -1;
        const std::string id = "b" + std::to_string(++serial);
        Send(id, "bt", row.Data);
        EXPECT_EQ(WaitForFrames(2), (std::vector<std::string> { ErrorText(id, row.Error), LastText(id) }));
        EXPECT_EQ(Rfcomm.Channel, row.ConnectError ? 3 : -1);
    }
}

// ---- all three ----

TEST_F(LinkHandlersTest, TheSiblingBrandRefusesEveryLink)
{
    UseFakeSerial();
    UseFakeBluetooth();
    TEchoServer echo;
    // Both targets are allowed and the requests are valid, so the brand is the only reason left
    // for a refusal.
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    AddSiteToList("AA:BB:CC:DD:EE:FF", true);
    // The branding values are shared by the whole process, so they have to be put back or later
    // tests would run as the sibling brand.
    const TBrandingValues saved = GetBrandingValues();
    TBrandingValues sibling = saved;
    sibling.ProductName = "Quillon";
    SetBrandingValues(sibling);
    const std::vector<std::pair<const char*, Json>> requests {
        { "serial", SerialRequest("ttyFAKE0") },
        { "tcp", { { "address", "127.0.0.1" }, { "port", echo.Port() } } },
        { "bt", { { "address", "AA:BB:CC:DD:EE:FF" } } },
    };
    for (const auto& [type, data] : requests) {
        SCOPED_TRACE(type);
        Conn->TakeFrames();
        Send("q", type, data);
        EXPECT_EQ(
            WaitForFrames(2),
            (std::vector<std::string> { ErrorText("q", "Feature not supported by Quillon"), LastText("q") }));
    }
    // The checks in the loop are EXPECTs, which do not return, so this line is reached even when
    // one fails. An ASSERT there would skip it.
    SetBrandingValues(saved);
    EXPECT_EQ(SerialConnects.load(), 0);
    EXPECT_EQ(echo.Accepted(), 0);
    // The peer is still unset, so no socketpair was opened for the Bluetooth request.
    EXPECT_EQ(Rfcomm.Peer, -1);
}

} // namespace
} // namespace lark::test
