// The local TLS WebSocket server: one listening thread for the whole server and one thread per
// accepted connection, each with its own io_context, so that all socket I/O of a connection stays
// on its thread. Every event that touches program state (origin check, messages, status, errors,
// the end of a connection) goes to the GUI thread through a bounded queue per connection, in
// arrival order. A text message is a copy once queued, so the connection thread reads on; the
// origin check, a binary message (while its spool is in use) and the end wait for the GUI thread.
// What the GUI thread runs owns what it touches: a connection terminated from a nested event loop
// inside one of its own events leaves nothing behind that the event still uses.
//
// The server listens on 127.0.0.1 and ::1 only. Sends from any thread queue whole messages for the
// connection's thread; the queue is bounded, and a page that stops reading is disconnected instead
// of holding its senders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonText.h"
#include "service/Connection.h"
#include "service/InstanceRegistry.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

class THTTPSServerListeningThread;
class TStream;

// The server certificate with its private key, as PEM texts: the server's certificate first, then
// the rest of its chain.
struct TServerCertStorage
{
    std::string CertificateChainPem;
    std::string PrivateKeyPem;
};

// One accepted connection. Owned by the listening thread while it runs and by whoever holds it
// (the router, handlers, the events still queued for it) after that; sends on an ended connection
// do nothing.
class THTTPSServerThread final : public Connection, public std::enable_shared_from_this<THTTPSServerThread>
{
    struct TPrivate
    {
        explicit TPrivate() = default;
    };

public:
    THTTPSServerThread(TPrivate, THTTPSServerListeningThread& owner, int socket);
    ~THTTPSServerThread() override;
    THTTPSServerThread(const THTTPSServerThread&) = delete;
    THTTPSServerThread& operator=(const THTTPSServerThread&) = delete;

    // Connection. Any thread, except SetListener (GUI thread). A listener set after the end was
    // delivered still gets OnConnectionEnded, posted.
    void SendText(std::string text) override;
    void SendBinary(std::vector<std::uint8_t> bytes) override;
    void SendTexts(std::vector<std::string> texts) override;
    std::string Origin() const override;
    void SetListener(std::shared_ptr<ConnectionListener> listener) override;

    // Path of the upgrade request, query included. Any thread.
    std::string RequestPath() const;
    // 1 idle, 2 while the frames of a binary message arrive. Any thread.
    int Status() const { return FStatus.load(); }

    // Ends the connection soon: the socket is closed, events not yet delivered are dropped and a
    // waiting hand-over is given up. Any thread; the listener still gets OnConnectionEnded.
    void Terminate();

private:
    friend class THTTPSServerListeningThread;
    friend void ReportTlsAlerts(boost::asio::ssl::context& context);
    struct TEvents;
    struct TSession;
    struct TInbound;
    struct TOutMessage
    {
        bool Text = false;
        std::string Bytes;
    };

    void Execute();
    // Queues one message or ends the connection when the queue would grow past its limit.
    void Enqueue(bool text, std::string bytes);
    // The same under FSendLock, without waking the connection's thread; false when the connection
    // is closed (or has just been closed for a full queue).
    bool EnqueueLocked(bool text, std::string bytes);
    // Wakes the connection's thread for the queued messages. Under FSendLock.
    void PostWriteLocked();
    void Finish();

    // Connection thread: queues event for the GUI thread, waiting while the queue is full; with
    // wait, also until the GUI thread has run it. False when the event was not run (the connection
    // was terminated, or the application has gone).
    bool HandOver(std::shared_ptr<TInbound> event, bool wait);
    // GUI thread: runs the queued events, one at a time.
    void DeliverInbound();
    // Runs one event; the origin check's answer, else false.
    bool RunInbound(TInbound& event);
    // Drops the queued events except the end (all of them when the application has gone) and
    // releases their waiters. Any thread.
    void DropInbound(bool all);
    void PostWake();

    THTTPSServerListeningThread& FOwner;
    const std::shared_ptr<const TEvents> FEvents;
    const std::size_t FMaxQueuedBytes;
    const std::size_t FMaxInboundMessages;

    // Serialises every send on the connection and guards the fields below it.
    mutable std::recursive_mutex FSendLock;
    std::deque<TOutMessage> FQueue;
    std::size_t FQueuedBytes = 0;
    bool FClosed = false;
    // A wake-up of the connection thread is on its way: it takes every message queued before it.
    bool FWritePosted = false;
    std::string FOrigin;
    std::string FRequestPath;

    // Guards the events for the GUI thread and the fields below it.
    std::mutex FInboundLock;
    std::condition_variable FInboundChanged;
    std::deque<std::shared_ptr<TInbound>> FInbound;
    std::size_t FInboundBytes = 0;
    bool FWakePosted = false;
    // GUI thread: an event of this connection runs (maybe with a nested event loop below it).
    bool FDelivering = false;
    bool FEndDelivered = false;

    std::unique_ptr<TSession> FSession;
    std::thread FThread;
    std::atomic<int> FStatus { 1 };
    std::atomic<bool> FTerminated { false };
    // The listener; released after OnConnectionEnded. GUI thread.
    std::shared_ptr<ConnectionListener> FListener;
};

class THTTPSServerListeningThread
{
public:
    // The origin check of the main window: true accepts the connection. It may send its accept
    // reply through the connection from inside the call. GUI thread.
    using TCheckOrigin
        = std::function<bool(const std::string& origin, const std::shared_ptr<THTTPSServerThread>&)>;
    // The HTTPS GET of the instance registration: url (host and port) and query.
    using TRegisterGet = std::function<void(const std::string& url, const std::string& query)>;
    // Opens the spool file of a connection's binary messages at path (default: a TFileStream made
    // with mode 0600).
    using TMakeSpool = std::function<std::unique_ptr<TStream>(const std::string& path)>;

    explicit THTTPSServerListeningThread(std::int32_t port);
    // Terminates the listening thread and every connection and waits until each connection has
    // delivered its end. On the GUI thread the wait keeps running the hand-overs of the
    // connections; elsewhere the GUI thread must be running its event loop.
    ~THTTPSServerListeningThread();
    THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
    THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

    // Configuration, set before Start.
    TServerCertStorage CertStorage;
    // Called on the GUI thread.
    std::function<void(const std::string&)> OnError;
    std::function<void(int)> OnStatus;
    TCheckOrigin OnCheckOrigin;
    // Default: HTTPClient::Get, with the answer ignored.
    TRegisterGet RegisterGet;
    TMakeSpool MakeSpool;
    // Bytes that may wait in one connection's send queue before a new message ends the connection.
    std::size_t MaxQueuedBytes = 64u << 20;
    // Events of one connection that may wait for the GUI thread before its reading waits.
    std::size_t MaxInboundMessages = 256;
    // Connections served at once; the ones beyond are closed at once. Each takes a few descriptors.
    std::size_t MaxConnections = 128;
    // Where the kernel's socket tables are read (tests point it elsewhere).
    std::string ProcRoot = "/proc";

    // Starts the listening thread. Throws ELarkError when the certificate cannot be used.
    void Start();
    // Ends the accept loop within about 100 ms. Any thread.
    void Terminate();

    void SetInstance(const std::string& user, std::int32_t port);
    Json GetInstancesJSON() const;

    // 0 before listening (also after a failed start), 1 listening. Any thread.
    int Status() const { return FStatus.load(); }
    // The port bound on 127.0.0.1 (and on ::1 when HasIPv6); 0 before listening.
    std::uint16_t BoundPort() const { return FBoundPort.load(); }
    bool HasIPv6() const { return FHasIPv6.load(); }
    std::int32_t DefaultPort() const { return FDefaultPort; }
    bool Registered() const { return FRegistered.load(); }
    // Running connections. Any thread.
    std::size_t ConnectionCount() const;

private:
    friend class THTTPSServerThread;
    struct TTls;

    void Execute();
    bool BindAndListen();
    void RegisterInstance();
    // To the GUI thread, waiting until it has run (ReportError) or not (PostError).
    void ReportError(const std::string& text);
    void PostError(const std::string& text);
    void ReportStatus(int status);
    // Takes one waiting connection from fd; false when accept failed for want of resources.
    bool AcceptFrom(int fd);
    void Accept(int socket);
    // Called by a connection thread at its very end.
    void ConnectionFinished(const std::shared_ptr<THTTPSServerThread>& connection);
    void JoinFinished();

    const std::int32_t FDefaultPort;
    // Guards FConnections and FFinished.
    mutable std::mutex FLock;
    std::vector<std::shared_ptr<THTTPSServerThread>> FConnections;
    std::vector<std::thread> FFinished;
    TInstanceRegistry FInstances;

    std::shared_ptr<const THTTPSServerThread::TEvents> FEvents;
    std::unique_ptr<TTls> FTls;
    int FListen4 = -1;
    int FListen6 = -1;
    std::thread FThread;
    std::atomic<bool> FTerminated { false };
    std::atomic<bool> FExecuteDone { false };
    std::atomic<int> FStatus { 0 };
    std::atomic<std::uint16_t> FBoundPort { 0 };
    std::atomic<bool> FHasIPv6 { false };
    std::atomic<bool> FRegistered { false };
    // Listening thread: the refusals at the cap and accept failures are reported once per spell.
    bool FAtCap = false;
    bool FAcceptFailing = false;
};

} // namespace lark
