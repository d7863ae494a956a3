// The abstract router of one connection (SubscriberManager) and the abstract request handler
// (Subscriber), the two sides of the message protocol, and what both reach of the routers' owner
// (MainWindow): the current watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonText.h"
#include "platform/Prompt.h"
#include "service/Connection.h"

namespace lark {

class TCorFileStream;
class TStream;
class TPrintersWatcher;
class TPrintJobsWatcher;
class TScannersWatcher;

struct TCertificateWithKey;

// The watchers that handlers subscribe to. Shared: the owner replaces a watcher at any time (the
// print-jobs watcher whenever printers come or go), and a handler that subscribed keeps the one it
// subscribed with until it has unsubscribed. Any of them may be absent.
struct TWatchers
{
    std::shared_ptr<TPrintJobsWatcher> PrintJobs;
    std::shared_ptr<TPrintersWatcher> Printers;
    std::shared_ptr<TScannersWatcher> Scanners;
};

// The owner of the routers, the main window; service reaches it only through this interface.
class MainWindow
{
public:
    virtual ~MainWindow() = default;

    // The current watchers, read at the time of use. Any thread: handlers ask from watcher and
    // link threads too. The owner guards them with a lock of its own that it never holds while
    // calling out, so a router may ask while holding its send lock.
    virtual TWatchers GetWatchers() const = 0;
};

class Subscriber;

// The router of one connection: reads each message of the connection, creates the handler that
// serves a new request id or hands the message to the handler that serves it, and is the only way
// by which handlers send anything to the page.
class SubscriberManager : public ConnectionListener
{
public:
    // The connection's events (GUI thread).
    void OnBinaryMessage(TStream& message) override = 0;
    void OnTextMessage(const std::string& text) override = 0;

    // The code of the request's "type", -1 when it is missing, not a string or unknown.
    virtual int GetMessageType(const Json& request) const = 0;
    // 0 for a print job, 1 for a print-job group, -1 otherwise. Leaves the position at 0.
    virtual int GetBinaryKind(TStream& message) = 0;

    // The senders; any thread. They serialise every send of the connection, so envelopes never
    // interleave.
    // The message envelope with the value; a discarded value (the absent value) sends nothing.
    virtual void SendMessage(const std::string& id, const Json& value) = 0;
    // A binary reply: the payload followed by the id's bytes.
    virtual void SendBinary(const std::string& id, std::vector<std::uint8_t> bytes) = 0;
    // Writes the event-log error entry, then sends the error envelope.
    virtual void SendError(const std::string& id, const std::string& text) = 0;
    // Sends the final message and ends the handler registered under the id, if any.
    virtual void SendLast(const std::string& id) = 0;
    // SendMessage, then SendLast, handed to the connection together.
    virtual void SendMessageAndLast(const std::string& id, const Json& value) = 0;

    // The plain text of a Base64 CMS envelope encrypted for the connection's session certificate;
    // an empty text after an error reply with the id "NO_ID". Never throws.
    virtual std::string DecryptEnvelope(const std::string& text) = 0;

    virtual MainWindow* GetOwner() const = 0;

    // The Origin of the connection's upgrade request, taken when the router was created. Any
    // thread, also after the connection has ended.
    virtual const std::string& Origin() const = 0;
    // The connection's session certificate with its private key; null until one is set. Set by
    // the request that creates it and kept until the connection ends; DecryptEnvelope uses it.
    // Any thread.
    virtual std::shared_ptr<const TCertificateWithKey> GetSessionCertificate() const = 0;
    // Ignored once the connection has ended.
    virtual void SetSessionCertificate(std::shared_ptr<const TCertificateWithKey> certificate) = 0;
    // The local authority with its private key; null where the creator gave none. Any thread.
    virtual const std::shared_ptr<const TCertificateWithKey>& GetCAStorage() const = 0;
    // The owner's current watchers, asked at every call, so that a replaced watcher reaches every
    // router and handler; none without an owner. Any thread.
    virtual TWatchers GetWatchers() const = 0;
};

// What a later message hands to a handler: kind 1 a JSON value (Value), kind 0 a window over the
// body of a binary frame (Window). Valid only during the call that receives it.
struct TSubscriberData
{
    const Json* Value = nullptr;
    TCorFileStream* Window = nullptr;
};

// A request handler: serves one request id of one connection, from the first message of the id
// until it closes. Handlers are shared objects (the router keeps them in std::shared_ptr).
class Subscriber : public std::enable_shared_from_this<Subscriber>
{
public:
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    virtual ~Subscriber() = default;

    virtual MainWindow* GetMainForm() = 0;
    // Ends the request: sends the final message. Any thread.
    virtual void Close() = 0;
    // A modal message box; GUI thread only.
    virtual TModalResult ShowMessage(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons) = 0;
    // Any thread.
    virtual void SendJSON(const Json& value, bool close) = 0;
    virtual void SendBinary(std::vector<std::uint8_t> bytes, bool close) = 0;
    virtual void SendError(const std::string& text, int level) = 0;

    // The start phases, run once by the router right after construction (GUI thread): the first
    // step of a binary request (kinds 0 and 1) over the window, or of a text request over its
    // data. Subclasses call the base first. They may throw; see StartForJob/StartForMessage.
    virtual void CreateForJob(TCorFileStream& window) = 0;
    virtual void CreateForMessage(const Json& data) = 0;

    // A later message of the same id (GUI thread); answers a failure itself and never throws.
    virtual void Receive(const TSubscriberData& data, int kind) = 0;

    // The router's entry points for the start phases: run CreateForJob / CreateForMessage and
    // answer any failure escaping them on the handler's behalf. Never throw.
    virtual void StartForJob(TCorFileStream& window) noexcept = 0;
    virtual void StartForMessage(const Json& data) noexcept = 0;

protected:
    Subscriber(std::shared_ptr<SubscriberManager> manager, std::string id)
        : Manager(std::move(manager)), Id(std::move(id))
    {
    }

    // The router that created the handler. Held so that it outlives every handler it created.
    const std::shared_ptr<SubscriberManager> Manager;
    // The request id; every reply of the handler carries it.
    const std::string Id;
    // Fired by Receive for later messages; set by handlers that accept them, in their start phase.
    std::function<void(const TSubscriberData& data, int kind)> OnData;
};

} // namespace lark
