// The serial link handler.
#include "service/SerialHandler.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "devices/LazSerial.h"
#include "platform/SerialPort.h"

namespace lark {

namespace {

const char* const ParametersError = "Serial Port required parameters were not specified or are invalid";

// Zero is the lowest valid value, so the fallback of -1 used below for absent settings fails this
// check: a request without "parity" is refused just like one with parity 5.
bool InRange(std::int32_t value, std::int32_t last)
{
    return value >= 0 && value <= last;
}

} // namespace

TSerialHandler::TSerialHandler(std::shared_ptr<SubscriberManager> manager,
                               int,
                               std::string id,
                               TSerialLinkOptions options)
    : TDeviceLinkHandler(std::move(manager), std::move(id)), Options(std::move(options))
{
}

// Serial is null until an open has succeeded. The receive event captures this handler, so it is
// removed before the port is closed and cannot run on a handler being destroyed.
TSerialHandler::~TSerialHandler()
{
    if (Serial) {
        Serial->OnRxData = nullptr;
        Serial->Close();
    }
}

// The line settings are checked before a port object exists, so a bad request throws at once and
// starts no retries. The checks also keep the enum casts below within 0 to 3, 4 or 2.
void TSerialHandler::CreateForMessage(const Json& data)
{
    TDeviceLinkHandler::CreateForMessage(data);
    const std::string port = ReadString(data, "port", "");
    const std::int32_t baudRate = ReadInt(data, "baud_rate", 0);
    const std::int32_t dataBits = ReadInt(data, "data_bits", -1);
    const std::int32_t flowControl = ReadInt(data, "flow_control", -1);
    const std::int32_t parity = ReadInt(data, "parity", -1);
    const std::int32_t stopBits = ReadInt(data, "stop_bits", -1);
    EndMarker = ReadString(data, "end", "\r\n");
    // A negative rate would reach the line as a huge unsigned one.
    if (port.empty() || baudRate <= 0 || !InRange(dataBits, 3) || !InRange(flowControl, 2)
        || !InRange(parity, 4) || !InRange(stopBits, 2))
        throw ELarkError(ParametersError);

    // Shared by both steps given to StartOpen, so the port object lives as long as either step
    // does, whatever happens to the handler meanwhile.
    auto serial = Options.CreateBackend ? std::make_shared<TLazSerial>(Options.CreateBackend())
                                        : std::make_shared<TLazSerial>();
    serial->SetDevice(port);
    serial->SetParity(static_cast<TParity>(parity));
    serial->SetBaudRate(static_cast<std::uint32_t>(baudRate));
    serial->SetDataBits(static_cast<TDataBits>(dataBits));
    serial->SetStopBits(static_cast<TStopBits>(stopBits));
    serial->SetFlowControl(static_cast<TFlowControl>(flowControl));

    const auto limit = Options.OpenTimeLimit;
    // At least 1 ms, so that a RetryPause of zero does not turn the retries into a busy loop.
    const auto pause = std::max(Options.RetryPause, std::chrono::milliseconds(1));
    StartOpen(
        [serial, port, limit, pause](const std::atomic<bool>& cancelled) {
            // A port that is missing now may appear (a device plugged in), so failures are retried.
            const auto start = std::chrono::steady_clock::now();
            while (!cancelled.load()) {
                try {
                    serial->Open();
                    return;
                } catch (const std::exception&) {
                }
                const auto spent = std::chrono::steady_clock::now() - start;
                if (spent >= limit)
                    throw ELarkError("Could not open the port " + port + ". Timeout");
                // The last pause is cut to the time left. With 180 s and 100 ms, a failure at
                // 179.95 s sleeps 50 ms, tries once more and then times out.
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(pause, limit - spent));
            }
        },
        [this, serial] {
            Serial = serial;
            // Set before the receive event is installed, because SerialRxData throws away what
            // arrives while this is false.
            Opened = true;
            Serial->OnRxData = [this](TLazSerial&) { Answering([this] { SerialRxData(); }); };
            SendJSON(Json { { "result", "Open" } }, false);
        });
}

// Needs Serial, which the opened step sets. A true "close" wins over everything else in the
// message. Otherwise modem lines are handled before "data", so one message can raise RTS and then
// write.
void TSerialHandler::DataReceived(const Json& data)
{
    bool value = false;
    if (ReadBool(data, "close", value) && value) {
        Close();
        return;
    }
    // The modem lines belong to the flow control unless there is none.
    if (Serial->Active() && Serial->FlowControl() == TFlowControl::fcNone) {
        if (ReadBool(data, "rts", value))
            Serial->SetRTS(value);
        // The presence of "cts" or "dsr" is the question; its value is not looked at, so false is
        // answered too.
        if (ReadBool(data, "cts", value))
            SendJSON(Json { { "cts", Serial->GetCTS() } }, false);
        if (ReadBool(data, "dtr", value))
            Serial->SetDTR(value);
        if (ReadBool(data, "dsr", value))
            SendJSON(Json { { "dsr", Serial->GetDSR() } }, false);
    }
    const std::string text = ReadString(data, "data", "");
    if (!text.empty()) {
        try {
            Serial->WriteData(text);
        } catch (const std::exception&) {
            // Write failures of an open port are not reported to the page.
        }
    }
}

void TSerialHandler::SerialRxData()
{
    // Read even after the end: data left waiting would raise the event again at once.
    RxBuffer += Serial->ReadData();
    if (!Opened || Closed()) {
        RxBuffer.clear();
        return;
    }
    // The search covers all bytes held, so a marker split over two chunks is still found: "12.5"
    // with CR waits, and the LF that follows completes it. The whole buffer is then sent, with the
    // marker and anything behind it.
    const bool complete
        = EndMarker.empty() ? !RxBuffer.empty() : RxBuffer.find(EndMarker) != std::string::npos;
    if (complete || RxBuffer.size() >= MaxRxBuffer)
        SendDeviceData(std::exchange(RxBuffer, {}));
}

} // namespace lark
