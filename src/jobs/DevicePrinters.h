// The descriptors that send a file's bytes unchanged over a device link: a parallel port, a serial
// port, a TCP address and a Bluetooth RFCOMM channel. No printable object, spooler job or job id
// is involved. Each reads its keys when made (raising its text for values it refuses) and, in
// Print, sends the file Copies times.
//
// Threads: made and printed on the GUI thread. Print checks the target there, then runs the
// link's blocking steps (connect, port retries, the sends) on a worker through
// MainThread::RunBlocking; the link objects live on that worker only, from creation to close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "jobs/InkwellPrinterParser.h"

namespace lark {

class TRfcommTransport;
class TSerialBackend;

// The most copies a device loop sends: the job parser refuses more, and so does the loop itself.
inline constexpr std::int32_t kMaxDeviceCopies = 9999;

// "port": a printer device node (/dev/lpN, /dev/usb/lpN); anything else is refused when printing
// with 'Could not print to port "<port>"'. A write that fails or falls short is an error.
class TParallelPrinter : public TInkwellPrinterParser
{
public:
    // Raises "ParallelPrinter: Port Name is required" for an empty "port".
    explicit TParallelPrinter(const nlohmann::ordered_json& descriptor);
    void Print(TJobFileInfo& settings, TPrinter& printer) override;

    std::string Port;
};

// "port" a serial device, with the serial component's codes for data bits, parity, stop bits
// and flow control. The port is tried until it opens, with a pause between the tries, for up to
// OpenTimeout.
class TSerialPrinter : public TInkwellPrinterParser
{
public:
    // Raises "SerialPrinter required parameters were not specified or are invalid" for an empty
    // "port", a "baud_rate" not above 0 or a code outside its range.
    explicit TSerialPrinter(const nlohmann::ordered_json& descriptor);
    void Print(TJobFileInfo& settings, TPrinter& printer) override;

    std::string SerialPort;
    std::uint32_t BaudRate = 0;
    std::int32_t DataBits = -1;
    std::int32_t FlowControl = -1;
    std::int32_t Parity = -1;
    std::int32_t StopBits = -1;
    std::chrono::milliseconds OpenTimeout { std::chrono::seconds(180) };
    std::chrono::milliseconds RetryPause { 100 };
    // The serial back end each Print opens; the termios one unless set. Called on the worker.
    std::function<std::unique_ptr<TSerialBackend>()> Backend;
};

// A TCP address ("ip", else "dns") and "port". The target must be in the site allow list as
// "host:port", as for a page's own TCP link.
class TNetworkPrinter : public TInkwellPrinterParser
{
public:
    // Raises "NetworkPrinter required parameters were not specified." when both "ip" and "dns"
    // are empty or "port" is outside 1..65535.
    explicit TNetworkPrinter(const nlohmann::ordered_json& descriptor);
    void Print(TJobFileInfo& settings, TPrinter& printer) override;

    std::string DNSName;
    std::string IPAddr;
    std::int32_t Port = 0;
    std::int32_t ConnectTimeoutMs = 1500;
};

// An RFCOMM "channel" of the device at "address". The address must be in the site allow list,
// as for a page's own Bluetooth link. Name is not set.
class TBluetoothPrinter : public TInkwellPrinterParser
{
public:
    using TTransportFactory = std::function<std::unique_ptr<TRfcommTransport>()>;

    // Raises "BluetoothPrinter required parameters were not specified." for an empty "address"
    // or a "channel" outside 1..30. transport: the RFCOMM sockets to use (default: the kernel's).
    explicit TBluetoothPrinter(const nlohmann::ordered_json& descriptor, TTransportFactory transport = {});
    void Print(TJobFileInfo& settings, TPrinter& printer) override;

    std::string Address;
    std::int32_t Channel = 0;
    // The longest wait for the device to answer the connect.
    std::int32_t ConnectTimeoutMs = 10000;

private:
    TTransportFactory FTransport;
};

} // namespace lark
