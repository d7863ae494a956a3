// TSubscriberManager: the message router of one connection.
//
// Threads: the connection's events (OnTextMessage, OnBinaryMessage, OnConnectionEnded) and so every
// handler start phase and Receive run on the GUI thread. The senders (SendMessage, SendBinary,
// SendError, SendLast), DecryptEnvelope and the accessors (Origin, Get/SetSessionCertificate,
// GetCAStorage, GetWatchers) may be called from any thread; SendLock serialises every send and
// every change of Handlers and the session certificate. Lock order: SendLock, then the
// connection's own lock (taken inside its SendText/SendBinary) or the owner's watcher lock (taken
// inside its GetWatchers), then the event log's. SendLock is never held while handler code runs,
// nor while a handler is destroyed.
//
// Lifetimes: the router and its handlers are shared objects. The connection keeps the router
// alive until the connection has ended; each handler keeps the router alive; Handlers keeps the
// open handlers alive. A request id is taken in Handlers when its handler's start phase begins, so
// a handler that closes during its start phase (from any thread) is never left registered, and a
// message for the id that arrives during a nested event loop of the start phase goes to that
// handler's Receive instead of creating a second handler for the id. SendLast removes the entry
// under SendLock but never destroys the handler there: the reference moves to a release list
// that the GUI thread empties right after the current delivery, or through MainThread::Post when no
// delivery is running. So a handler is always destroyed on the GUI thread, never inside its own
// Close, never inside a watcher callback (which runs with the watcher's lock held) and never while
// the GUI thread is delivering to it. Once the connection has ended the router sends and logs
// nothing more and destroys every open handler, in registration order, exactly once; the
// handlers' destructors still get the owner's watchers, later calls get none (the owner may be
// gone by then).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/SubscriptionBase.h"

namespace lark {

class EventLog;
class THandlerFactory;
struct TCertificateWithKey;

class TSubscriberManager final : public SubscriberManager,
                                 public std::enable_shared_from_this<TSubscriberManager>
{
    struct TPrivate
    {
        explicit TPrivate() = default;
    };

public:
    // Creates the router of a connection, takes the connection's Origin and installs the router
    // as the connection's listener. owner (null in tests: no watchers) and logger must outlive the
    // connection; factory gives the handler classes; caStorage is the local authority with its
    // private key (may be null where no handler needs it). GUI thread.
    static std::shared_ptr<TSubscriberManager> Create(MainWindow* owner,
                                                      EventLog& logger,
                                                      std::shared_ptr<lark::Connection> connection,
                                                      std::shared_ptr<const THandlerFactory> factory,
                                                      std::shared_ptr<const TCertificateWithKey> caStorage
                                                      = nullptr);

    TSubscriberManager(TPrivate,
                       MainWindow* owner,
                       EventLog& logger,
                       std::shared_ptr<lark::Connection> connection,
                       std::shared_ptr<const THandlerFactory> factory,
                       std::shared_ptr<const TCertificateWithKey> caStorage);
    ~TSubscriberManager() override;

    void OnBinaryMessage(TStream& message) override;
    void OnTextMessage(const std::string& text) override;
    void OnConnectionEnded() override;

    int GetMessageType(const Json& request) const override;
    int GetBinaryKind(TStream& message) override;

    void SendMessage(const std::string& id, const Json& value) override;
    void SendBinary(const std::string& id, std::vector<std::uint8_t> bytes) override;
    void SendError(const std::string& id, const std::string& text) override;
    void SendLast(const std::string& id) override;
    void SendMessageAndLast(const std::string& id, const Json& value) override;

    // Failures are answered with the id "NO_ID" and "Decrypting File Password: Could not decrypt
    // the message. " CR LF "<kind>: <message>", kind one of ENoSessionCertificate, EBase64Error and
    // ECMSDecryptError. The plain text is never logged.
    std::string DecryptEnvelope(const std::string& text) override;

    MainWindow* GetOwner() const override { return Owner; }
    const std::string& Origin() const override { return ConnectionOrigin; }
    std::shared_ptr<const TCertificateWithKey> GetSessionCertificate() const override;
    void SetSessionCertificate(std::shared_ptr<const TCertificateWithKey> certificate) override;
    // As given to Create.
    const std::shared_ptr<const TCertificateWithKey>& GetCAStorage() const override { return CAStorage; }
    // Asks the owner under SendLock, so that no call reaches it once the connection's end has
    // been handled.
    TWatchers GetWatchers() const override;

private:
    using THandlerEntry = std::pair<std::string, std::shared_ptr<Subscriber>>;

    void HandleTextMessage(const std::string& text);
    void HandleBinaryMessage(TStream& message);
    // The handler registered (or starting) under the id, or null.
    std::shared_ptr<Subscriber> FindHandler(const std::string& id);
    // Constructs the handler of kind for id, takes the id for it and runs start on it.
    template<class Start>
    void StartHandler(int kind, const std::string& id, Start&& start);
    // Hands a later message to a handler.
    void Deliver(std::shared_ptr<Subscriber> handler, const TSubscriberData& data, int kind);
    // Sends texts in one hand-over, the last of them the id's final message, and releases the
    // id's handler.
    void SendTextsAndRelease(const std::string& id, std::vector<std::string> texts);
    // Destroys the handlers that SendLast released. GUI thread.
    void DropReleased();
    // Makes sure DropReleased runs on the GUI thread soon: right after the current delivery when
    // called inside one on the GUI thread, else through MainThread::Post.
    void ScheduleDrop();
    struct TDeliveryScope;

    MainWindow* const Owner;
    // Null once the connection has ended.
    std::shared_ptr<lark::Connection> Connection;
    // Request id (compared exactly) to handler, in registration order; few entries, so a vector.
    std::vector<THandlerEntry> Handlers;
    std::shared_ptr<const TCertificateWithKey> SessionCertificate;
    const std::shared_ptr<const TCertificateWithKey> CAStorage;
    mutable std::recursive_mutex SendLock;
    EventLog& Logger;

    // The connection's Origin, taken at Create: it stays readable after the connection has gone.
    const std::string ConnectionOrigin;
    const std::shared_ptr<const THandlerFactory> Factory;
    // The connection has ended: nothing is registered, sent or logged any more.
    bool Ended = false;
    // The end has been handled and the open handlers are gone: the owner is not asked any more.
    bool OwnerReleased = false;
    // Handlers closed by SendLast, waiting to be destroyed on the GUI thread.
    std::vector<std::shared_ptr<Subscriber>> Released;
    std::atomic<bool> DropPosted { false };
    // Deliveries running (nested event loops can nest them); GUI thread only.
    int Deliveries = 0;
};

} // namespace lark
