/*
 * Prints a job file to network, serial, Bluetooth and parallel printers and compares what arrives
 * at the device end, or the exact error text. The fixture writes job.bin, and its Print methods
 * set the number of copies, run the printer and turn an ELarkError into text. The device ends are
 * loopback listeners, ptys, socket pairs and a pipe; where a job may not fit into the kernel's
 * buffers, a second thread reads while the test thread prints. Network and Bluetooth targets must
 * be put on the allow list with AddSiteToList first. Serial and Bluetooth tests build the printer
 * directly, to supply their own back end or transport.
 */
#include "jobs/DevicePrinters.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "jobs/FileBase.h"
#include "platform/MainThread.h"
#include "platform/ParallelPort.h"
#include "platform/SerialPort.h"
#include "platform/SitePermissions.h"
#include "printers/RecordingPrinter.h"
#include "support/BluetoothTestSupport.h"
#include "support/DeviceTestSupport.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using test::TRecordingPrinter;
using TJson = nlohmann::ordered_json;

// Carries just the folder and file name of the job. CreateFile gives null, so a printer under test
// has to work from the file on disk.
class TPlainInfo : public TJobFileInfo
{
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { return nullptr; }
};

// Bytes of every value, line ends among them: a device printer must pass them unchanged.
std::string Payload(std::size_t size)
{
    std::string data(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1 and byte 1024 is 4. A chunk that is lost, doubled or out of place therefore shows up in
    // the comparison.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

// What the device end of the link saw.
struct TDeviceEnd
{
    // Whoever receives this struct owns the descriptor and has to close it.
    int Peer = -1;
    std::uint64_t Address = 0;
    int Channel = -1;
};

// The socketpair transport, whose device end outlives the link so that the test can read what
// was sent after the link has closed.
class TKeptPeerTransport final : public TRfcommTransport
{
public:
    // The promise is held by reference and must outlive the transport. It can be fulfilled only
    // once, so a promise serves a single transport; a second one would throw from its destructor
    // and end the program.
    explicit TKeptPeerTransport(std::promise<TDeviceEnd>& end) : FEnd(end) { }
    ~TKeptPeerTransport() override
    {
        FEnd.set_value(TDeviceEnd { FPair.Peer, FPair.Address, FPair.Channel });
        // Gives up the descriptor, so that destroying FPair does not touch the one the test now
        // holds.
        FPair.Peer = -1;
    }
    int OpenSocket() override { return FPair.OpenSocket(); }
    int Connect(int fd, std::uint64_t address, std::uint8_t channel) override
    {
        return FPair.Connect(fd, address, channel);
    }

private:
    std::promise<TDeviceEnd>& FEnd;
    test::TSocketPairTransport FPair;
};

// A device that never answers the connect: the link's socket never becomes writable.
class TSilentDevice final : public TRfcommTransport
{
public:
    ~TSilentDevice() override
    {
        if (FOtherEnd >= 0)
            close(FOtherEnd);
    }
    int OpenSocket() override
    {
        // The read end of a pipe stands in for the socket, since poll never reports it as
        // writable. The write end has to stay open until the transport goes: closing it would make
        // poll report a hang-up, and the wait would end early.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        FOtherEnd = fds[1];
        return fds[0];
    }
    // Tells the link that the connect is under way, which sends it into its wait for the socket.
    int Connect(int, std::uint64_t, std::uint8_t) override { return EINPROGRESS; }

private:
    int FOtherEnd = -1;
};

// The termios back end on a pty, which has no line for written bytes to leave by: its flush
// would drop what the test has not read yet. This one waits for the test's reader first, as a
// real line's output queue empties onto the wire.
class TDrainedPty final : public TSerialBackend
{
public:
    // The counter belongs to the test's reader and must outlive this back end.
    explicit TDrainedPty(const std::atomic<std::size_t>& read)
        : FRead(read), FInner(CreateSerialBackend()) { }
    void Connect(const std::string& name) override
    {
        // Counted before the call, so that a try that throws is counted as well.
        if (Connects)
            ++*Connects;
        FInner->Connect(name);
    }
    bool HandleValid() const override { return FInner->HandleValid(); }
    std::string Device() const override { return FInner->Device(); }
    void Config(std::uint32_t baud, int bits, char parity, int stop, bool softFlow, bool hardFlow) override
    {
        FInner->Config(baud, bits, parity, stop, softFlow, hardFlow);
    }
    void Flush() override
    {
        // The result is not looked at: if the reader falls behind for more than 5 seconds, the
        // flush goes ahead and the test fails on its missing bytes instead of hanging.
        test::WaitUntil([&] { return FRead.load() >= FSent; }, std::chrono::seconds(5));
        FInner->Flush();
    }
    void CloseSocket() override { FInner->CloseSocket(); }
    std::string RecvTerminated(std::string_view terminator) override
    {
        return FInner->RecvTerminated(terminator);
    }
    std::string RecvPacket() override { return FInner->RecvPacket(); }
    std::size_t SendBuffer(const void* data, std::size_t count) override
    {
        // FSent does not pass Limit, so the unsigned difference cannot wrap. With Limit 1500 and
        // chunks of 1024, the first call passes whole, the second is cut to 476, and from then on
        // the line takes nothing.
        count = std::min(count, Limit - FSent);
        if (count == 0)
            return 0;
        const std::size_t sent = FInner->SendBuffer(data, count);
        // Only what the port really took is counted; otherwise Flush would wait for bytes that
        // never went out.
        FSent += sent;
        return sent;
    }
    bool DSR() override { return FInner->DSR(); }
    bool CTS() override { return FInner->CTS(); }
    void SetDTR(bool on) override { FInner->SetDTR(on); }
    void SetRTS(bool on) override { FInner->SetRTS(on); }
    TSerialWait WaitingData(int timeoutMs) override { return FInner->WaitingData(timeoutMs); }
    int LastError() const override { return FInner->LastError(); }
    void SetStatusHook(TStatusHook hook) override { FInner->SetStatusHook(std::move(hook)); }

    // The bytes the line takes before it stops taking any (a printer that went off line).
    std::size_t Limit = SIZE_MAX;
    // Counts the tries to open the port when set.
    std::atomic<int>* Connects = nullptr;

private:
    const std::atomic<std::size_t>& FRead;
    std::unique_ptr<TSerialBackend> FInner;
    std::size_t FSent = 0;
};

// Reads count bytes from fd on a thread of its own, counting them as they come.
class TReader
{
public:
    TReader(int fd, std::size_t count)
        : FThread([this, fd, count] {
              // Never asks for more than is still missing, so bytes beyond count stay in the
              // descriptor. Pieces of at most 4096 let Count move on during a long job, which
              // Flush of TDrainedPty depends on.
              while (Data.size() < count) {
                  const std::string more
                      = test::ReadBytes(fd, std::min<std::size_t>(count - Data.size(), 4096));
                  // An empty read ends the thread early; Join then returns a short text, and the
                  // caller's comparison fails.
                  if (more.empty())
                      return;
                  Data += more;
                  // Set after the append. Until Join, other threads may look only at this atomic
                  // counter, as Data is written here without a lock.
                  Count = Data.size();
              }
          })
    {
    }
    // The bytes read; waits for the thread.
    const std::string& Join()
    {
        // Call exactly once: a second join throws, and destroying the reader while its thread is
        // still joinable ends the program.
        FThread.join();
        return Data;
    }
    std::atomic<std::size_t> Count { 0 };

private:
    std::string Data;
    // Declared last so that Count and Data are already constructed when the thread starts to use
    // them.
    std::thread FThread;
};

// Tells whether a connection waits to be accepted, without blocking. On loopback a completed
// connect is already in the listener's queue, so no delay is needed before asking.
bool Pending(int listenerFd)
{
    pollfd in { listenerFd, POLLIN, 0 };
    return poll(&in, 1, 0) > 0;
}

class DevicePrinters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FInfo.Folder = FDir.Path() + "/";
        FInfo.FileName = "job.bin";
        // Runs before a test adds its first entry to the site lists.
        MigrateSiteLists();
    }

    void WriteJobFile(const std::string& data)
    {
        std::ofstream(FDir.Path() + "/job.bin", std::ios::binary) << data;
    }

    // Prints the job file; the failure's text, or "" when it printed.
    std::string Print(TInkwellPrinterParser& printer, std::int32_t copies = 2)
    {
        printer.Copies = copies;
        // Only ELarkError becomes text. Another exception type leaves the method and fails the
        // test.
        try {
            printer.Print(FInfo, FSpooler);
        } catch (const ELarkError& e) {
            return e.what();
        }
        return "";
    }

    std::string Print(const std::string& json, std::int32_t copies = 2)
    {
        // CreatePrinter stands outside the try of the other Print, so JSON it refuses fails the
        // test and is not returned as a print failure.
        const auto printer = CreatePrinter(TJson::parse(json), FSpooler);
        const std::string failure = Print(*printer, copies);
        // The printer ends with this method, so its name is kept for the test, after a failed
        // print too.
        FName = printer->Name;
        return failure;
    }

    test::TTempDir FDir;
    TPlainInfo FInfo;
    TRecordingPrinter FSpooler;
    // The name of the printer last made from JSON.
    std::string FName;
};

TEST_F(DevicePrinters, NetworkPrinterSendsEachCopyWholeToTheIpAddress)
{
    // Size 0 shows that an empty job still connects: without a connection the reader's Accept
    // would have nothing to take.
    for (const std::size_t size : { std::size_t { 0 }, std::size_t { 300000 } }) {
        SCOPED_TRACE(size);
        const std::string data = Payload(size);
        WriteJobFile(data);
        test::TLoopbackListener listener;
        const std::string target = "127.0.0.1:" + std::to_string(listener.Port());
        AddSiteToList(target, true);
        std::string received;
        std::thread reader([&] {
            const int fd = listener.Accept();
            // Asks for one byte more than two copies hold, so the read goes on until the printer
            // closes the connection and a surplus byte would be noticed.
            received = test::ReadBytes(fd, 2 * size + 1);
            close(fd);
        });
        // "ip" wins over "dns"; the name would not even resolve.
        EXPECT_EQ(Print(R"({"type":4,"dns":"printer.invalid","ip":"127.0.0.1","port":)"
                        + std::to_string(listener.Port()) + "}"),
                  "");
        reader.join();
        EXPECT_TRUE(received == data + data) << received.size() << " bytes";
        EXPECT_EQ(FName, target);
    }
    EXPECT_TRUE(FSpooler.Calls.empty()) << "a device printer leaves the printer object alone";
}

TEST_F(DevicePrinters, NetworkPrinterFailuresAreErrorsAndTheProcessGoesOn)
{
    // Far more than the socket buffers take, so the printer is still sending when the peer goes
    // away. A small job could vanish into the buffers and count as printed.
    WriteJobFile(Payload(8 * 1024 * 1024));

    // Nobody listens: the connect failure with its code.
    int closedPort = 0;
    {
        // Gives a port that was free a moment ago; the listener closes at the end of the block,
        // and connecting is then refused.
        test::TLoopbackListener gone;
        closedPort = gone.Port();
    }
    AddSiteToList("127.0.0.1:" + std::to_string(closedPort), true);
    EXPECT_EQ(Print(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(closedPort) + "}"),
              "Could not connect to the network printer. Connection Error: " + std::to_string(ECONNREFUSED));

    // The peer takes a little and goes away while the job is being sent.
    test::TLoopbackListener listener;
    AddSiteToList("127.0.0.1:" + std::to_string(listener.Port()), true);
    std::thread peer([&] {
        const int fd = listener.Accept();
        test::ReadBytes(fd, 1000);
        close(fd);
    });
    const std::string failure
        = Print(R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(listener.Port()) + "}");
    peer.join();
    // Tests for the beginning only, because the code that follows depends on when the sender
    // notices the closed connection.
    EXPECT_EQ(failure.rfind("Network printer socket error: ", 0), 0u) << failure;
}

TEST_F(DevicePrinters, TargetsOutsideTheAllowListAndTooManyCopiesAreRefusedBeforeAnyConnect)
{
    WriteJobFile("data");
    test::TLoopbackListener listener;
    const std::string port = std::to_string(listener.Port());
    const std::string network = R"({"type":4,"ip":"127.0.0.1","port":)" + port + "}";
    // Blocked, and in neither list, alike.
    AddSiteToList("127.0.0.1:" + port, false);
    EXPECT_EQ(Print(network),
              "Cannot connect to `127.0.0.1:" + port + "` because it's not in the allow list.");
    EXPECT_EQ(Print(R"({"type":4,"ip":"127.0.0.2","port":)" + port + "}"),
              "Cannot connect to `127.0.0.2:" + port + "` because it's not in the allow list.");
    EXPECT_FALSE(Pending(listener.Fd()));

    // Set by the factory, so it shows that the refusal comes before a transport is even made.
    bool transportMade = false;
    TBluetoothPrinter bluetooth(TJson::parse(R"({"address":"00:11:22:33:44:55","channel":1})"), [&] {
        transportMade = true;
        return std::make_unique<test::TSocketPairTransport>();
    });
    EXPECT_EQ(Print(bluetooth),
              "Cannot connect to Bluetooth device (00:11:22:33:44:55) because it's not in the allow list.");
    EXPECT_FALSE(transportMade);

    // With the target allowed, the number of copies (10000) is the one thing left to refuse.
    AddSiteToList("127.0.0.1:" + port, true);
    EXPECT_EQ(Print(network, kMaxDeviceCopies + 1), "Invalid InkwellJob: copies must not exceed 9999");
    EXPECT_FALSE(Pending(listener.Fd()));
}

TEST_F(DevicePrinters, SerialPrinterWritesEveryCopyToThePort)
{
    const std::string data = Payload(3000); // two whole chunks and a part
    WriteJobFile(data);
    test::TPty pty;
    // Started before printing, because the back end's Flush waits for this reader's count to reach
    // the 6000 bytes sent.
    TReader reader(pty.Master(), 2 * data.size());
    TSerialPrinter printer(
        TJson::parse(R"({"port":")" + pty.SlaveName()
                     + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"));
    printer.Backend = [&] { return std::make_unique<TDrainedPty>(reader.Count); };
    EXPECT_EQ(Print(printer), "");
    const std::string& received = reader.Join();
    EXPECT_TRUE(received == data + data) << received.size() << " bytes";
    EXPECT_EQ(printer.Name, pty.SlaveName());
}

TEST_F(DevicePrinters, SerialLineThatStopsTakingDataIsAnError)
{
    WriteJobFile(Payload(3000));
    test::TPty pty;
    // Wants exactly the bytes the line will take; with a larger count, Join would wait for data
    // that never comes.
    TReader reader(pty.Master(), 1500);
    TSerialPrinter printer(
        TJson::parse(R"({"port":")" + pty.SlaveName()
                     + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"));
    printer.Backend = [&] {
        auto backend = std::make_unique<TDrainedPty>(reader.Count);
        backend->Limit = 1500;
        return backend;
    };
    // The first chunk takes 1024 of the 1500 bytes, which leaves 476 for the second.
    EXPECT_EQ(Print(printer),
              "Could not print to port \"" + pty.SlaveName() + "\": the port took 476 of 1024 bytes");
    EXPECT_EQ(reader.Join().size(), 1500u);
}

TEST_F(DevicePrinters, SerialPortThatAppearsLaterIsOpenedWhileOtherWorkRuns)
{
    const std::string data = Payload(500);
    WriteJobFile(data);
    test::TPty pty;
    const std::string link = FDir.Path() + "/port";
    const auto start = std::chrono::steady_clock::now();
    // Until the link appears, the port's name leads nowhere and opening it fails, so the printer
    // has to keep trying.
    std::thread appear([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::create_symlink(pty.SlaveName(), link);
    });
    TReader reader(pty.Master(), 2 * data.size());
    // Work handed to the GUI thread meanwhile (another page's message) is not held up.
    std::atomic<bool> servedWhileWaiting { false };
    // Print occupies this thread, so the posted work runs during the wait only if Print serves the
    // queue itself. The flag becomes true only when that happens before the link exists.
    MainThread::Post([&] { servedWhileWaiting = !fs::exists(link); });

    TSerialPrinter printer(
        TJson::parse(R"({"port":")" + link
                     + R"(","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"));
    printer.Backend = [&] { return std::make_unique<TDrainedPty>(reader.Count); };
    EXPECT_EQ(Print(printer), "");
    appear.join();
    const std::string& received = reader.Join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(received == data + data) << received.size() << " bytes";
    EXPECT_TRUE(servedWhileWaiting);
}

TEST_F(DevicePrinters, SerialPortThatNeverOpensTimesOutAfterPausedTries)
{
    WriteJobFile("data");
    TSerialPrinter printer(TJson::parse(
        R"({"port":"/dev/ttyLarkNone","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})"));
    // With pauses of 100 ms this allows tries at about 0, 100, 200 and perhaps 300 ms; the bounds
    // of 2 and 6 leave room for a slow machine.
    printer.OpenTimeout = std::chrono::milliseconds(300);
    // Stays 0, which matches a back end that never sends, so a Flush would not wait.
    std::atomic<std::size_t> nothingRead { 0 };
    std::atomic<int> tries { 0 };
    printer.Backend = [&] {
        auto backend = std::make_unique<TDrainedPty>(nothingRead);
        backend->Connects = &tries;
        return backend;
    };
    EXPECT_EQ(Print(printer), "Could not open port /dev/ttyLarkNone. Timeout");
    // About one try per pause of 100 ms, not as many as the processor can make.
    EXPECT_GE(tries.load(), 2);
    EXPECT_LE(tries.load(), 6);
}

TEST_F(DevicePrinters, BluetoothPrinterSendsEveryCopyOverTheChannel)
{
    // Nobody reads during the print, so both copies, 10000 bytes, have to fit into the socket
    // pair's buffers.
    const std::string data = Payload(5000);
    WriteJobFile(data);
    AddSiteToList("00:11:22:33:44:55", true);
    std::promise<TDeviceEnd> end;
    TBluetoothPrinter printer(TJson::parse(R"({"address":"00:11:22:33:44:55","channel":3})"),
                              [&] { return std::make_unique<TKeptPeerTransport>(end); });
    EXPECT_EQ(Print(printer), "");
    // Waits until the transport is destroyed, so the link has let go of it before the bytes are
    // read.
    const TDeviceEnd device = end.get_future().get();
    ASSERT_GE(device.Peer, 0);
    EXPECT_TRUE(test::ReadBytes(device.Peer, 2 * data.size()) == data + data);
    close(device.Peer);
    // The first pair of the address text becomes the highest byte.
    EXPECT_EQ(device.Address, 0x001122334455u);
    EXPECT_EQ(device.Channel, 3);
    EXPECT_EQ(printer.Name, "");
}

TEST_F(DevicePrinters, BluetoothFailuresCarryTheirDetails)
{
    WriteJobFile("data");
    AddSiteToList("00:11:22:33:44:55", true);
    struct TCase
    {
        const char* Name;
        // The codes the fake transport reports for its two steps; 0 lets a step succeed, so the
        // second row gets as far as the connect.
        int SocketError;
        int ConnectError;
        std::string Details;
    };
    const TCase cases[] = {
        { "no Bluetooth stack", EAFNOSUPPORT, 0,
          "Could not connect to `00:11:22:33:44:55` Channel `1` - Error at Socket: "
              + std::to_string(EAFNOSUPPORT) },
        { "device refuses", 0, ECONNREFUSED,
          "Could not connect to `00:11:22:33:44:55` Channel `1` - Error at Connect: "
              + std::to_string(ECONNREFUSED) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBluetoothPrinter printer(TJson::parse(R"({"address":"00:11:22:33:44:55","channel":1})"), [&] {
            auto transport = std::make_unique<test::TSocketPairTransport>();
            transport->SocketError = c.SocketError;
            transport->ConnectError = c.ConnectError;
            return transport;
        });
        EXPECT_EQ(Print(printer), "Error while printing to bluetooth printer. Details: " + c.Details);
    }

    // The kernel would wait as long as its stack likes; the printer gives up after its bound.
    TBluetoothPrinter silent(TJson::parse(R"({"address":"00:11:22:33:44:55","channel":1})"),
                             [] { return std::make_unique<TSilentDevice>(); });
    // The transport itself only ever reports EINPROGRESS, so the ETIMEDOUT in the message stems
    // from this limit.
    silent.ConnectTimeoutMs = 200;
    EXPECT_EQ(Print(silent),
              "Error while printing to bluetooth printer. Details: Could not connect to `00:11:22:33:44:55` "
              "Channel `1` - Error at Connect: "
                  + std::to_string(ETIMEDOUT));
}

TEST_F(DevicePrinters, ParallelPortMustBeAPrinterDevice)
{
    const std::string data = Payload(2500);
    WriteJobFile(data);
    // A bystander file: had a refused port been opened for writing or truncated, its "keep" would
    // be gone.
    const std::string regular = FDir.Path() + "/victim";
    std::ofstream(regular) << "keep";
    const std::string link = FDir.Path() + "/lp0";
    test::TPty pty;
    // The link has a printer's name but leads to a terminal, so the name alone must not be enough.
    fs::create_symlink(pty.SlaveName(), link);
    for (const std::string& port : { regular, link, std::string("/dev/lp"), std::string("/dev/lp0/../null"),
                                     std::string("/dev/null"), pty.SlaveName() }) {
        SCOPED_TRACE(port);
        EXPECT_EQ(Print(R"({"type":2,"port":")" + port + R"("})"),
                  "Could not print to port \"" + port + "\"");
    }
    std::ifstream in(regular);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // A port the tests may use, for the bytes themselves.
    detail::SetParallelPtyAccepted(true);
    std::string received;
    // Reads alongside the print, because a pty buffers only a few kilobytes and the writer would
    // otherwise block.
    std::thread reader([&] { received = test::ReadBytes(pty.Master(), 2 * data.size()); });
    EXPECT_EQ(Print(R"({"type":2,"port":")" + pty.SlaveName() + R"("})"), "");
    reader.join();
    EXPECT_TRUE(received == data + data) << received.size() << " bytes";
    EXPECT_EQ(FName, pty.SlaveName());

    // A port that fails in the middle of the job.
    WriteJobFile(Payload(1024 * 1024));
    std::thread unplug([&] {
        test::ReadBytes(pty.Master(), 1000);
        // Once the master is closed, writes to the slave fail with EIO. The job of 1 MiB is much
        // larger than the pty's buffer, so the printer is still writing at that moment.
        pty.CloseMaster();
    });
    const std::string failure = Print(R"({"type":2,"port":")" + pty.SlaveName() + R"("})");
    unplug.join();
    EXPECT_EQ(failure, "Could not print to port \"" + pty.SlaveName() + "\": " + std::strerror(EIO));
    // The switch is not part of a printer object, so it is set back here; later tests would
    // otherwise find ptys accepted.
    detail::SetParallelPtyAccepted(false);
}

} // namespace
} // namespace lark
