// The handler of "serial" requests: opens a serial port with the page's line settings, answers
// {"result": "Open"} and stays open. The page's "data" is written to the port, its "rts"/"dtr"
// set the modem lines and "cts"/"dsr" ask for them; received bytes go to the page once the end
// marker has arrived. An open that fails is tried again about every 100 ms for up to 180 s, on
// the link's own thread. Only serial devices open (the serial back end refuses every other
// name), and "baud_rate" must be above 0.
//
// Threads: GUI thread (see DeviceLinkHandler.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/DeviceLinkHandler.h"

namespace lark {

class TLazSerial;
class TSerialBackend;

// How a serial handler reaches and opens its port; the defaults are the product's.
struct TSerialLinkOptions
{
    // The port's back end; null: the termios back end.
    std::function<std::unique_ptr<TSerialBackend>()> CreateBackend;
    std::chrono::milliseconds OpenTimeLimit { std::chrono::seconds(180) };
    std::chrono::milliseconds RetryPause { 100 };
};

class TSerialHandler : public TDeviceLinkHandler
{
public:
    TSerialHandler(std::shared_ptr<SubscriberManager> manager,
                   int kind,
                   std::string id,
                   TSerialLinkOptions options = {});
    // Closes the port and stops its read thread.
    ~TSerialHandler() override;

    void CreateForMessage(const Json& data) override;

    // Received bytes are sent without waiting for the end marker once this many are held: a
    // device that never sends it must not make the buffer grow without bound.
    static constexpr std::size_t MaxRxBuffer = 1024 * 1024;

protected:
    void DataReceived(const Json& data) override;

private:
    void SerialRxData();

    const TSerialLinkOptions Options;
    std::shared_ptr<TLazSerial> Serial;
    bool Opened = false;
    // Empty: every received chunk is sent as it comes.
    std::string EndMarker;
    std::string RxBuffer;
};

} // namespace lark
