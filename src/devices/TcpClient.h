// The TCP client component: connects to a host and port, sends bytes and raises its data event
// on the GUI thread after each burst of received data. Every method is for the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lark {

namespace detail {
class TLinkThread;
}

class TTcpClient
{
public:
    using TNotifyEvent = std::function<void(TTcpClient& sender)>;

    TTcpClient();
    // Disconnect().
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // The connected socket's descriptor, -1 when not connected.
    int Socket() const;
    const std::string& Address() const { return FAddress; }
    // Host name or address; takes effect at Connect, as do the other settings.
    void SetAddress(std::string value) { FAddress = std::move(value); }
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t value) { FPort = value; }
    // Connect time-out in milliseconds. -1 and values above 60000 wait 60 s, 0 waits 10 ms;
    // values below -1 are refused by Connect.
    std::int32_t Timeout() const { return FTimeout; }
    void SetTimeout(std::int32_t value) { FTimeout = value; }
    // Bytes per receive; Connect refuses values below 1.
    std::int32_t ReceiveBufferSize() const { return FReceiveBufferSize; }
    void SetReceiveBufferSize(std::int32_t value) { FReceiveBufferSize = value; }

    // Raised on the GUI thread after a burst of received data (at most 1 MiB per event); take
    // the data with ReadData. The end of the connection is not announced.
    TNotifyEvent OnReadData;

    // Connects, blocking for at most the time-out. Throws ELarkError
    // "Could not connect to `<address>:<port>` - Error: <code>" (code: an errno value, or the
    // resolver's code for a name that does not resolve; EINVAL for a port outside 1..65535).
    // A client connects once: a second
    // Connect after a success throws "The TCP client connects only once" (a failed one may be
    // tried again).
    void Connect();
    // Stops the read thread and closes the socket. Never waits for the GUI thread.
    void Disconnect();
    // Sends all of data; returns 0, or the error code (EPIPE when the peer has gone, ETIMEDOUT
    // when the peer takes nothing for 10 s, ENOTCONN when not connected).
    std::int32_t Send(std::string_view data);
    // Everything received and not yet taken.
    std::string ReadData();

private:
    struct TState;
    std::string FAddress;
    std::int32_t FPort = 0;
    std::int32_t FTimeout = 0;
    std::int32_t FReceiveBufferSize = 0;
    bool FUsed = false;
    std::shared_ptr<TState> FState;
    std::unique_ptr<detail::TLinkThread> FReadThread;
};

} // namespace lark
