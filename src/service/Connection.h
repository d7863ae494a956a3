// One WebSocket connection of a page as the message router sees it: whole messages out, whole
// messages and the end of the connection in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lark {

class TStream;

// Receives the events of one connection. The connection delivers them on the GUI thread, one at a
// time and in arrival order; a later event of the connection never starts while one runs, also
// inside a nested event loop of that one. The connection thread reads on past a text message, and
// waits until a binary message (whose spool it reuses) or the end has returned.
class ConnectionListener
{
public:
    virtual ~ConnectionListener() = default;

    // One text message (UTF-8), never empty.
    virtual void OnTextMessage(const std::string& text) = 0;
    // One binary message, reassembled: the stream holds the whole message and is never empty. The
    // connection empties the stream as soon as the call returns.
    virtual void OnBinaryMessage(TStream& message) = 0;
    // The connection has ended; it delivers nothing after this, and sends on it do nothing. Every
    // connection delivers it exactly once, also when the server shuts down: the listener's clean-up
    // (handlers ending their subscriptions and links) hangs on it.
    virtual void OnConnectionEnded() = 0;
};

class Connection
{
public:
    virtual ~Connection() = default;

    // Queue one whole text or binary message. Any thread; a send on a closed connection does
    // nothing. They never call back into the listener.
    virtual void SendText(std::string text) = 0;
    virtual void SendBinary(std::vector<std::uint8_t> bytes) = 0;
    // Queues text messages that leave together and in order, such as a reply and the request's
    // final message, so that the connection's thread is woken once for all of them. Any thread.
    virtual void SendTexts(std::vector<std::string> texts)
    {
        for (std::string& text : texts)
            SendText(std::move(text));
    }

    // The Origin header of the page's upgrade request. Any thread.
    virtual std::string Origin() const = 0;

    // Installs the listener of the connection's events. The connection keeps the listener alive
    // until it has delivered OnConnectionEnded and then releases it, so a listener that holds the
    // connection in turn lives exactly as long as the connection. GUI thread.
    virtual void SetListener(std::shared_ptr<ConnectionListener> listener) = 0;
};

} // namespace lark
