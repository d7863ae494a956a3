// The TCP link handler.
#include "service/TcpHandler.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/UrlParser.h"
#include "devices/TcpClient.h"
#include "platform/SitePermissions.h"

namespace lark {

namespace {

const char* const ParametersError = "TCP Comm required parameters were not specified or are invalid";

// The lists are looked up through the text "address:port"; an address that this text would read
// back differently (userinfo, a path, an IPv6 literal, a port beyond 65535) could be allowed under
// one name and connect to another, so it is only allowed when both agree.
bool AllowedTarget(const std::string& site, const std::string& address, std::int32_t port)
{
    try {
        const TURLParts parts = ParseURL(site, false);
        if (parts.Port != port || parts.Host != LowerCaseAscii(address) || !parts.User.empty()
            || !parts.Password.empty() || !parts.Path.empty() || !parts.Parameters.empty()
            || !parts.Anchor.empty())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return CheckSitePermission(site) == SiteAllowed;
}

} // namespace

TTcpHandler::TTcpHandler(std::shared_ptr<SubscriberManager> manager, int, std::string id)
    : TDeviceLinkHandler(std::move(manager), std::move(id))
{
}

TTcpHandler::~TTcpHandler()
{
    if (Client) {
        Client->OnReadData = nullptr;
        Client->Disconnect();
    }
}

void TTcpHandler::CreateForMessage(const Json& data)
{
    TDeviceLinkHandler::CreateForMessage(data);
    const std::int32_t port = ReadInt(data, "port", 0);
    const std::string address = ReadString(data, "address", "");
    const std::int32_t timeout = ReadInt(data, "timeout", 1000);
    const std::int32_t receiveBufferSize = ReadInt(data, "receive_buffer_size", 8192);
    if (port <= 0 || address.empty() || timeout < -1 || receiveBufferSize < 1
        || receiveBufferSize > MaxReceiveBufferSize)
        throw ELarkError(ParametersError);

    // Blocked targets and targets in neither list are refused alike; nobody is asked.
    const std::string site = address + ":" + std::to_string(port);
    if (!AllowedTarget(site, address, port))
        throw ELarkError("Cannot connect to `" + site + "` because it's not in the allow list.");

    auto client = std::make_shared<TTcpClient>();
    client->SetReceiveBufferSize(receiveBufferSize);
    client->SetAddress(address);
    client->SetPort(port);
    client->SetTimeout(timeout);
    StartOpen([client](const std::atomic<bool>&) { client->Connect(); },
              [this, client] {
                  Client = client;
                  Client->OnReadData = [this](TTcpClient&) { Answering([this] { SocketDataReceived(); }); };
                  SendJSON(Json { { "result", "Connected" } }, false);
                  // What the peer sent before the page knew of the connection.
                  SocketDataReceived();
              });
}

void TTcpHandler::DataReceived(const Json& data)
{
    PassOn(data, [this](const std::string& text) { return Client->Send(text); });
}

void TTcpHandler::SocketDataReceived()
{
    const std::string bytes = Client->ReadData();
    if (!bytes.empty() && !Closed())
        SendDeviceData(bytes);
}

} // namespace lark
