// The handler of "bt" requests: connects to an RFCOMM channel of a Bluetooth device of the allow
// list, answers {"result": "Connected"} and stays open. The page's "data" is sent to the device;
// what the device sends goes to the page after each receive. The connect runs on the link's own
// thread. The allow list is asked for the address without regard to case.
//
// Threads: GUI thread (see DeviceLinkHandler.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/DeviceLinkHandler.h"

namespace lark {

class TBTDevice;
class TRfcommTransport;

class TBTHandler : public TDeviceLinkHandler
{
public:
    // The link's transport; null: the kernel's RFCOMM sockets.
    using TTransportFactory = std::function<std::unique_ptr<TRfcommTransport>()>;

    TBTHandler(std::shared_ptr<SubscriberManager> manager,
               int kind,
               std::string id,
               TTransportFactory createTransport = nullptr);
    // Closes the connection and stops its read thread.
    ~TBTHandler() override;

    void CreateForMessage(const Json& data) override;

protected:
    void DataReceived(const Json& data) override;

private:
    void SocketDataReceived();

    const TTransportFactory CreateTransport;
    std::shared_ptr<TBTDevice> Device;
};

} // namespace lark
