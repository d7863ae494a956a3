// TDeviceLinkHandler: the base of the handlers that keep a link to a device open for a page
// (serial, TCP, Bluetooth). The link opens on a thread of its own, so a slow device never holds
// the GUI thread; the result comes back to the GUI thread. Messages of the request that arrive
// before the link is open are held and handled after the first reply, in order; {"close": true}
// among them ends the request at once and drops the link being opened. Every failure is answered
// at level 2 and closes the request.
//
// Threads: GUI thread, except the open step given to StartOpen, which runs on its own thread and
// must touch nothing but the link object it opens.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/Subscriber.h"

namespace lark {

class TDeviceLinkHandler : public TSubscriber
{
public:
    ~TDeviceLinkHandler() override;

    // Sends the final message once; later calls send nothing. Also drops an open still running.
    // Any thread.
    void Close() override;

    // The brand test; then later messages are taken (held until the link is open).
    void CreateForMessage(const Json& data) override;

    // Held messages beyond this many are ignored: a page is expected to wait for the first reply.
    static constexpr std::size_t MaxHeldMessages = 1024;
    // Upper bound of "receive_buffer_size": a read thread allocates a block of that size.
    static constexpr std::int32_t MaxReceiveBufferSize = 1024 * 1024;

protected:
    TDeviceLinkHandler(std::shared_ptr<SubscriberManager> manager, std::string id);

    int ErrorLevel() const override { return 2; }

    // The blocking step that opens the link; it should give up soon once cancelled is set. It
    // reports failure by throwing, and the exception's message becomes the error reply.
    using TOpenStep = std::function<void(const std::atomic<bool>& cancelled)>;
    // Runs open on a new thread and returns at once. When open returns, opened runs on the GUI
    // thread (unless the request has ended meanwhile: then it is dropped with what it holds), and
    // the held messages go to DataReceived. GUI thread; once per handler.
    void StartOpen(TOpenStep open, std::function<void()> opened);

    // A later message (a JSON value) once the link is open. Binary messages never arrive here.
    virtual void DataReceived(const Json& data) = 0;

    // Sends {"data": bytes} without closing; bytes that are not valid UTF-8 are mapped one to one
    // (U+0080..U+00FF), so a binary device cannot break the connection.
    void SendDeviceData(std::string_view bytes);
    // The later message of a link that passes the page's data on as it comes: {"close": true}
    // ends the request; a non-empty "data" text goes to send, and a non-zero result of send ends
    // the request with "Could not send data. Error code: <result>".
    void PassOn(const Json& data, const std::function<std::int32_t(const std::string& text)>& send);
    // SendError at level 2, then Close.
    void Fail(const std::string& text);
    // Runs fn, answering an exception it raises with Fail. For device events.
    void Answering(const std::function<void()>& fn) noexcept;

    // The request has ended: nothing may be sent any more.
    bool Closed() const { return FClosed.load(); }
    bool LinkOpen() const { return FOpened; }

    // Readers of the request keys: a key of another JSON type counts as absent, and a number
    // that is not an integer of 32 bits does too (it could wrap into another value).
    static std::int32_t ReadInt(const Json& data, const char* key, std::int32_t fallback);
    static std::string ReadString(const Json& data, const char* key, const std::string& fallback);
    // True when the key is present as a Boolean; value is then its value.
    static bool ReadBool(const Json& data, const char* key, bool& value);

private:
    struct TOpenState
    {
        std::atomic<bool> Cancelled { false };
    };

    void OpenFinished(const std::string* error, const std::function<void()>& opened);
    void TakeMessage(const TSubscriberData& data, int kind);

    const std::shared_ptr<TOpenState> FOpenState = std::make_shared<TOpenState>();
    std::atomic<bool> FClosed { false };
    bool FOpened = false;
    std::vector<Json> FHeld;
};

} // namespace lark
