// The device printers: a file's bytes, Copies times, over a parallel port, a serial port, a TCP
// connection or an RFCOMM channel.
#include "jobs/DevicePrinters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Stream.h"
#include "devices/Bluetooth.h"
#include "devices/LazSerial.h"
#include "devices/TcpClient.h"
#include "jobs/FileBase.h"
#include "jobs/detail/DescriptorKeys.h"
#include "platform/BlueZ.h"
#include "platform/MainThread.h"
#include "platform/ParallelPort.h"
#include "platform/SerialPort.h"
#include "platform/SitePermissions.h"

namespace lark {

namespace {

using detail::DescriptorInteger;
using detail::DescriptorString;

constexpr std::size_t kPortChunk = 1024;
constexpr std::size_t kNetworkChunk = 10 * 1024 * 1024;
// RFCOMM sends are bounded by the device's send time-out; smaller pieces keep the buffer small.
constexpr std::size_t kBluetoothChunk = 1024 * 1024;
constexpr std::int32_t kMaxRfcommChannel = 30;
constexpr std::int32_t kMaxTcpPort = 65535;

// The parser refuses more copies already; a loop that sends what it is given must not trust it.
void CheckCopies(std::int32_t copies)
{
    if (copies > kMaxDeviceCopies)
        throw ELarkError("Invalid InkwellJob: copies must not exceed " + std::to_string(kMaxDeviceCopies));
}

// Sends the whole file copies times, chunk bytes at a time, each copy from the file's start.
template<typename TSend>
void SendCopies(TFileStream& file, std::int32_t copies, std::size_t chunk, TSend send)
{
    const std::int64_t size = file.GetSize();
    // One chunk of the file's size when it fits, so that a small file gets a small buffer.
    std::vector<char> buffer(
        std::max<std::size_t>(1, std::min<std::size_t>(chunk, static_cast<std::size_t>(size))));
    for (std::int32_t copy = 0; copy < copies; ++copy) {
        file.SetPosition(0);
        for (;;) {
            const std::size_t n = file.Read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            send(buffer.data(), n);
        }
    }
}

std::int32_t IntegerIn(const nlohmann::ordered_json& descriptor,
                       const char* key,
                       std::int64_t missing,
                       std::int64_t low,
                       std::int64_t high,
                       const char* refusal)
{
    const std::int64_t value = DescriptorInteger(descriptor, key, missing);
    if (value < low || value > high)
        throw ELarkError(refusal);
    return static_cast<std::int32_t>(value);
}

// The code at the end of the TCP client's connect failure ("... - Error: <code>").
std::string ConnectErrorCode(const std::string& message)
{
    const std::string marker = "Error: ";
    const auto at = message.rfind(marker);
    return at == std::string::npos ? message : message.substr(at + marker.size());
}

std::string SystemText(int code)
{
    char text[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return strerror_r(code, text, sizeof text);
}

// The kernel's RFCOMM connect waits as long as the stack likes; this one gives up after a bound,
// as the TCP client does.
class TBoundedRfcomm final : public TRfcommTransport
{
public:
    TBoundedRfcomm(std::unique_ptr<TRfcommTransport> inner, int timeoutMs)
        : FInner(std::move(inner)), FTimeoutMs(timeoutMs)
    {
    }

    int OpenSocket() override { return FInner->OpenSocket(); }

    int Connect(int fd, std::uint64_t address, std::uint8_t channel) override
    {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return errno;
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int code = FInner->Connect(fd, address, channel);
        if (code == EINPROGRESS || code == EAGAIN) {
            pollfd out { fd, POLLOUT, 0 };
            int ready;
            do {
                ready = poll(&out, 1, FTimeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                code = ETIMEDOUT;
            } else if (ready < 0) {
                code = errno;
            } else {
                int error = 0;
                socklen_t length = sizeof error;
                code = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
            }
        }
        fcntl(fd, F_SETFL, flags);
        return code;
    }

private:
    std::unique_ptr<TRfcommTransport> FInner;
    int FTimeoutMs;
};

} // namespace

// ---- parallel ----------------------------------------------------------------------------------

TParallelPrinter::TParallelPrinter(const nlohmann::ordered_json& descriptor)
    : Port(DescriptorString(descriptor, "port"))
{
    if (Port.empty())
        throw ELarkError("ParallelPrinter: Port Name is required");
}

void TParallelPrinter::Print(TJobFileInfo& settings, TPrinter&)
{
    CheckCopies(Copies);
    Name = Port;
    const std::string path = settings.FilePath();
    const std::int32_t copies = Copies;
    MainThread::RunBlocking([&] {
        TFileStream file(path, TFileStream::TMode::fmOpenRead);
        TParallelPort port(Port);
        SendCopies(file, copies, kPortChunk, [&](const char* data, std::size_t n) { port.Write(data, n); });
    });
}

// ---- serial ------------------------------------------------------------------------------------

TSerialPrinter::TSerialPrinter(const nlohmann::ordered_json& descriptor)
{
    static constexpr const char* kRefusal
        = "SerialPrinter required parameters were not specified or are invalid";
    SerialPort = DescriptorString(descriptor, "port");
    if (SerialPort.empty())
        throw ELarkError(kRefusal);
    // A negative rate would reach the line as a huge unsigned one.
    BaudRate = static_cast<std::uint32_t>(IntegerIn(descriptor, "baud_rate", 0, 1, INT32_MAX, kRefusal));
    DataBits = IntegerIn(descriptor, "data_bits", -1, 0, 3, kRefusal);
    FlowControl = IntegerIn(descriptor, "flow_control", -1, 0, 2, kRefusal);
    Parity = IntegerIn(descriptor, "parity", -1, 0, 4, kRefusal);
    StopBits = IntegerIn(descriptor, "stop_bits", -1, 0, 2, kRefusal);
}

void TSerialPrinter::Print(TJobFileInfo& settings, TPrinter&)
{
    CheckCopies(Copies);
    Name = SerialPort;
    const std::string path = settings.FilePath();
    const std::int32_t copies = Copies;
    MainThread::RunBlocking([&] {
        TFileStream file(path, TFileStream::TMode::fmOpenRead);
        TLazSerial serial(Backend ? Backend() : CreateSerialBackend());
        serial.SetDevice(SerialPort);
        serial.SetParity(static_cast<TParity>(Parity));
        serial.SetBaudRate(BaudRate);
        serial.SetDataBits(static_cast<TDataBits>(DataBits));
        serial.SetStopBits(static_cast<TStopBits>(StopBits));
        serial.SetFlowControl(static_cast<TFlowControl>(FlowControl));

        // A port that is not there yet (a printer being switched on) is tried again after a pause.
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            try {
                serial.Open();
                break;
            } catch (const ELarkError&) {
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= OpenTimeout)
                throw ELarkError("Could not open port " + SerialPort + ". Timeout");
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(RetryPause, OpenTimeout - elapsed));
        }

        SendCopies(file, copies, kPortChunk, [&](const char* data, std::size_t n) {
            const std::int32_t written
                = serial.WriteBuffer({ reinterpret_cast<const std::uint8_t*>(data), n });
            if (written < 0 || static_cast<std::size_t>(written) != n)
                throw ELarkError("Could not print to port \"" + SerialPort + "\": the port took "
                                 + std::to_string(std::max(written, 0)) + " of " + std::to_string(n)
                                 + " bytes");
        });
        serial.Close();
    });
}

// ---- network -----------------------------------------------------------------------------------

TNetworkPrinter::TNetworkPrinter(const nlohmann::ordered_json& descriptor)
    : DNSName(DescriptorString(descriptor, "dns")), IPAddr(DescriptorString(descriptor, "ip"))
{
    static constexpr const char* kRefusal = "NetworkPrinter required parameters were not specified.";
    Port = IntegerIn(descriptor, "port", 0, 1, kMaxTcpPort, kRefusal);
    if (IPAddr.empty() && DNSName.empty())
        throw ELarkError(kRefusal);
}

void TNetworkPrinter::Print(TJobFileInfo& settings, TPrinter&)
{
    CheckCopies(Copies);
    const std::string host = IPAddr.empty() ? DNSName : IPAddr;
    Name = host + ":" + std::to_string(Port);
    // A page that may not open a TCP link to the target may not print to it either.
    if (CheckSitePermission(Name) != SiteAllowed)
        throw ELarkError("Cannot connect to `" + Name + "` because it's not in the allow list.");
    const std::string path = settings.FilePath();
    const std::int32_t copies = Copies;
    MainThread::RunBlocking([&] {
        TFileStream file(path, TFileStream::TMode::fmOpenRead);
        TTcpClient client;
        client.SetAddress(host);
        client.SetPort(Port);
        client.SetTimeout(ConnectTimeoutMs);
        client.SetReceiveBufferSize(4096);
        try {
            client.Connect();
        } catch (const ELarkError& e) {
            throw ELarkError("Could not connect to the network printer. Connection Error: "
                             + ConnectErrorCode(e.what()));
        }
        SendCopies(file, copies, kNetworkChunk, [&](const char* data, std::size_t n) {
            if (const std::int32_t code = client.Send({ data, n }); code != 0)
                throw ELarkError("Network printer socket error: " + std::to_string(code) + " - "
                                 + SystemText(code));
        });
    });
}

// ---- Bluetooth ---------------------------------------------------------------------------------

TBluetoothPrinter::TBluetoothPrinter(const nlohmann::ordered_json& descriptor, TTransportFactory transport)
    : Address(DescriptorString(descriptor, "address")), FTransport(std::move(transport))
{
    static constexpr const char* kRefusal = "BluetoothPrinter required parameters were not specified.";
    Channel = IntegerIn(descriptor, "channel", 0, 1, kMaxRfcommChannel, kRefusal);
    if (Address.empty())
        throw ELarkError(kRefusal);
    if (!FTransport)
        FTransport = [] { return CreateRfcommTransport(); };
}

void TBluetoothPrinter::Print(TJobFileInfo& settings, TPrinter&)
{
    CheckCopies(Copies);
    // A page that may not open a Bluetooth link to the device may not print to it either.
    if (CheckSitePermission(Address) != SiteAllowed)
        throw ELarkError("Cannot connect to Bluetooth device (" + Address
                         + ") because it's not in the allow list.");
    const std::string path = settings.FilePath();
    const std::int32_t copies = Copies;
    MainThread::RunBlocking([&] {
        TFileStream file(path, TFileStream::TMode::fmOpenRead);
        try {
            TBTDevice device(std::make_unique<TBoundedRfcomm>(FTransport(), ConnectTimeoutMs));
            device.SetAddress(Address);
            device.SetChannel(Channel);
            device.SetTimeout(1000);
            device.SetReceiveBufferSize(1024);
            device.Open();
            SendCopies(file, copies, kBluetoothChunk, [&](const char* data, std::size_t n) {
                device.Send({ data, n });
            });
        } catch (const std::exception& e) {
            throw ELarkError(std::string("Error while printing to bluetooth printer. Details: ") + e.what());
        }
    });
}

} // namespace lark
