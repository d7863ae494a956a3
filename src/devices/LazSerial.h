// The serial-port component: opens a serial device, sets its line, writes to it, and raises its
// data event on the GUI thread whenever bytes are waiting. Every method is for the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace lark {

class TSerialBackend;
namespace detail {
class TLinkThread;
}

enum class TDataBits
{
    db8bits,
    db7bits,
    db6bits,
    db5bits
};

enum class TParity
{
    pNone,
    pOdd,
    pEven,
    pMark,
    pSpace
};

enum class TStopBits
{
    sbOne,
    sbOneAndHalf,
    sbTwo
};

enum class TFlowControl
{
    fcNone,
    fcXonXoff,
    fcHardware
};

class TLazSerial
{
public:
    using TNotifyEvent = std::function<void(TLazSerial& sender)>;
    using TStatusEvent = std::function<void(TLazSerial& sender, int reason, const std::string& value)>;

    // With the termios back end.
    TLazSerial();
    explicit TLazSerial(std::unique_ptr<TSerialBackend> backend);
    // Close().
    ~TLazSerial();
    TLazSerial(const TLazSerial&) = delete;
    TLazSerial& operator=(const TLazSerial&) = delete;

    // Hands OnStatus to the back end, then SetActive(true).
    void Open();
    // SetActive(false).
    void Close();

    bool Active() const { return FActive; }
    // Opens or closes the device when the value changes. Opening throws ELarkError
    // "Could not open device <name>" when the device does not open (a name that is no serial
    // device is refused the same way); Active then stays false.
    void SetActive(bool value);

    std::uint32_t BaudRate() const { return FBaudRate; }
    // Any value, handed to the back end unchanged at the next open.
    void SetBaudRate(std::uint32_t value) { FBaudRate = value; }
    TDataBits DataBits() const { return FDataBits; }
    // Reconfigures an open port at once.
    void SetDataBits(TDataBits value);
    TParity Parity() const { return FParity; }
    void SetParity(TParity value);
    TStopBits StopBits() const { return FStopBits; }
    void SetStopBits(TStopBits value);
    TFlowControl FlowControl() const { return FFlowControl; }
    // Sets SoftFlow and HardFlow to match and reconfigures an open port.
    void SetFlowControl(TFlowControl value);
    bool SoftFlow() const { return FSoftFlow; }
    bool HardFlow() const { return FHardFlow; }
    const std::string& Device() const { return FDevice; }
    void SetDevice(std::string value) { FDevice = std::move(value); }
    bool RcvLineCRLF() const { return FRcvLineCRLF; }
    void SetRcvLineCRLF(bool value) { FRcvLineCRLF = value; }
    TSerialBackend& SynSer() { return *FSynSer; }

    // Raised on the GUI thread while data is waiting; take it with ReadData. An event that does
    // not read is raised again at once.
    TNotifyEvent OnRxData;
    // The back end's status hook (reason: a TSerialStatus value), installed by Open.
    TStatusEvent OnStatus;

    // Without waiting: with RcvLineCRLF one whole line without its CR LF, else everything waiting;
    // "" when nothing is. Throws "ComPort error: can not read from a closed port.".
    std::string ReadData();
    // Sends text; returns the bytes written, fewer when the line did not take them within the
    // back end's write time-out. Throws "ComPort error: can not write to a closed port.".
    std::int32_t WriteData(std::string_view text);
    // As WriteData, for bytes.
    std::int32_t WriteBuffer(std::span<const std::uint8_t> bytes);

    bool GetDSR();
    bool GetCTS();
    void SetDTR(bool on);
    void SetRTS(bool on);

    // Throws ELarkError("ComPort error: " + text).
    [[noreturn]] static void ComException(const std::string& text);

private:
    void DeviceOpen();
    void DeviceClose();
    void Reconfigure();

    bool FActive = false;
    std::shared_ptr<TSerialBackend> FSynSer;
    std::string FDevice = "COM1";
    std::uint32_t FBaudRate = 0;
    TDataBits FDataBits = TDataBits::db8bits;
    TParity FParity = TParity::pNone;
    TStopBits FStopBits = TStopBits::sbOne;
    bool FSoftFlow = false;
    bool FHardFlow = false;
    TFlowControl FFlowControl = TFlowControl::fcNone;
    bool FRcvLineCRLF = false;
    std::unique_ptr<detail::TLinkThread> FReadThread;
};

} // namespace lark
