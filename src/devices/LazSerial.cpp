// The serial-port component and its read thread.
#include "devices/LazSerial.h"

#include "common/Errors.h"
#include "devices/detail/LinkThread.h"
#include "platform/SerialPort.h"

namespace lark {

namespace {

// How long the read thread waits for data before it looks at its stop flag again.
constexpr int kWaitSliceMs = 100;

int DataBitCount(TDataBits bits)
{
    switch (bits) {
    case TDataBits::db7bits:
        return 7;
    case TDataBits::db6bits:
        return 6;
    case TDataBits::db5bits:
        return 5;
    default:
        return 8;
    }
}

char ParityLetter(TParity parity)
{
    switch (parity) {
    case TParity::pOdd:
        return 'O';
    case TParity::pEven:
        return 'E';
    case TParity::pMark:
        return 'M';
    case TParity::pSpace:
        return 'S';
    default:
        return 'N';
    }
}

int StopCode(TStopBits stop)
{
    switch (stop) {
    case TStopBits::sbOneAndHalf:
        return 1;
    case TStopBits::sbTwo:
        return 2;
    default:
        return 0;
    }
}

} // namespace

TLazSerial::TLazSerial() : TLazSerial(CreateSerialBackend()) { }

TLazSerial::TLazSerial(std::unique_ptr<TSerialBackend> backend) : FSynSer(std::move(backend)) { }

TLazSerial::~TLazSerial()
{
    Close();
    FSynSer->SetStatusHook({});
}

void TLazSerial::Open()
{
    if (OnStatus)
        FSynSer->SetStatusHook([this](TSerialStatus reason, const std::string& value) {
            if (OnStatus)
                OnStatus(*this, static_cast<int>(reason), value);
        });
    SetActive(true);
}

void TLazSerial::Close()
{
    SetActive(false);
}

void TLazSerial::SetActive(bool value)
{
    if (value == FActive)
        return;
    if (value)
        DeviceOpen();
    else
        DeviceClose();
    FActive = value;
}

void TLazSerial::DeviceOpen()
{
    FSynSer->Connect(FDevice);
    if (!FSynSer->HandleValid())
        throw ELarkError("Could not open device " + FSynSer->Device());
    FSynSer->Config(FBaudRate, DataBitCount(FDataBits), ParityLetter(FParity), StopCode(FStopBits), FSoftFlow,
                    FHardFlow);
    try {
        // The thread never reads: it only tells the owner that data is waiting.
        FReadThread
            = std::make_unique<detail::TLinkThread>([serial = FSynSer, this](detail::TLinkControl& control) {
                  bool handled = false;
                  // handled lives on this thread's stack: it is written before the owner's event
                  // runs, as the thread may leave once the owner closes the port in that event.
                  const auto event = [this, &handled] {
                      const bool hasHandler = static_cast<bool>(OnRxData);
                      handled = hasHandler;
                      if (hasHandler)
                          OnRxData(*this);
                  };
                  while (!control.MustDie()) {
                      switch (serial->WaitingData(kWaitSliceMs)) {
                      case TSerialWait::swNothing:
                          break;
                      case TSerialWait::swEnded:
                          // Hung up: a closed line would report itself ready for ever.
                          control.Idle(-1);
                          return;
                      case TSerialWait::swData:
                          if (!control.HandOver(event))
                              return;
                          // Nobody takes the data (a port that is only written to): test again
                          // later instead of at once.
                          if (!handled)
                              control.Idle(kWaitSliceMs);
                          break;
                      }
                  }
              });
    } catch (...) {
        FSynSer->CloseSocket();
        throw;
    }
}

void TLazSerial::DeviceClose()
{
    // The thread goes first: the port's descriptor must not be closed (and its number reused)
    // while the thread still waits on it.
    if (FReadThread) {
        FReadThread->Stop();
        FReadThread.reset();
    }
    if (FSynSer->HandleValid()) {
        FSynSer->Flush();
        FSynSer->CloseSocket();
    }
}

void TLazSerial::Reconfigure()
{
    if (FActive)
        FSynSer->Config(FBaudRate, DataBitCount(FDataBits), ParityLetter(FParity), StopCode(FStopBits),
                        FSoftFlow, FHardFlow);
}

void TLazSerial::SetDataBits(TDataBits value)
{
    FDataBits = value;
    Reconfigure();
}

void TLazSerial::SetParity(TParity value)
{
    FParity = value;
    Reconfigure();
}

void TLazSerial::SetStopBits(TStopBits value)
{
    FStopBits = value;
    Reconfigure();
}

void TLazSerial::SetFlowControl(TFlowControl value)
{
    FSoftFlow = value == TFlowControl::fcXonXoff;
    FHardFlow = value == TFlowControl::fcHardware;
    FFlowControl = value;
    Reconfigure();
}

std::string TLazSerial::ReadData()
{
    if (!FActive)
        ComException("can not read from a closed port.");
    return FRcvLineCRLF ? FSynSer->RecvTerminated("\r\n") : FSynSer->RecvPacket();
}

std::int32_t TLazSerial::WriteData(std::string_view text)
{
    return WriteBuffer({ reinterpret_cast<const std::uint8_t*>(text.data()), text.size() });
}

std::int32_t TLazSerial::WriteBuffer(std::span<const std::uint8_t> bytes)
{
    // A closed descriptor's number may already belong to another file or connection.
    if (!FActive)
        ComException("can not write to a closed port.");
    return static_cast<std::int32_t>(FSynSer->SendBuffer(bytes.data(), bytes.size()));
}

bool TLazSerial::GetDSR()
{
    return FSynSer->DSR();
}

bool TLazSerial::GetCTS()
{
    return FSynSer->CTS();
}

void TLazSerial::SetDTR(bool on)
{
    FSynSer->SetDTR(on);
}

void TLazSerial::SetRTS(bool on)
{
    FSynSer->SetRTS(on);
}

void TLazSerial::ComException(const std::string& text)
{
    throw ELarkError("ComPort error: " + text);
}

} // namespace lark
