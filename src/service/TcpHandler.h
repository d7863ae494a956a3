// The handler of "tcp" requests: connects to a host and port of the allow list, answers
// {"result": "Connected"} and stays open. The page's "data" is sent to the peer; what the peer
// sends goes to the page after each burst. The connect runs on the link's own thread.
//
// Threads: GUI thread (see DeviceLinkHandler.h).
#pragma once

#include <memory>
#include <string>

#include "service/DeviceLinkHandler.h"

namespace lark {

class TTcpClient;

class TTcpHandler : public TDeviceLinkHandler
{
public:
    TTcpHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id);
    // Closes the connection and stops its read thread.
    ~TTcpHandler() override;

    void CreateForMessage(const Json& data) override;

protected:
    void DataReceived(const Json& data) override;

private:
    void SocketDataReceived();

    std::shared_ptr<TTcpClient> Client;
};

} // namespace lark
