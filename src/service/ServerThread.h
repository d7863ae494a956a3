// The local TLS WebSocket server: one listening thread for the whole server and one thread per
// accepted connection, each with its own io_context, so that all socket I/O of a connection stays
// on its thread. Every event that touches program state (origin check, messages, status, errors,
// the end of a connection) is handed to the GUI thread with MainThread::Invoke while the
// connection thread waits.
//
// The server listens on 127.0.0.1 and ::1 only. Sends from any thread queue whole messages for the
// connection's thread; the queue is bounded, and a page that stops reading is disconnected instead
// of holding its senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/JsonText.h"
#include "service/Connection.h"

namespace lark {

class THTTPSServerListeningThread;

// The server certificate with its private key, as PEM texts: the server's certificate first, then
// the rest of its chain.
struct TServerCertStorage
{
    std::string CertificateChainPem;
    std::string PrivateKeyPem;
};

// The items of an instance registration's request path, taken by position: the text after
// "/setLARKInstance?" is split at "&"; the user is the first item without its first 5 characters,
// the port the second without its first 5, as a decimal number 1..65535. False when the path is no
// registration or does not parse.
bool ParseInstanceRegistration(const std::string& requestPath, std::string& user, std::int32_t& port);

// The owner uid of the local TCP socket whose address is localAddress:localPort and whose peer is
// remoteAddress:remotePort (numeric IPv4 or IPv6 texts), from the kernel's socket tables
// (procRoot + "/net/tcp" and "/net/tcp6"); -1 when there is no such socket.
long long FindTcpSocketOwner(const std::string& localAddress,
                             std::uint16_t localPort,
                             const std::string& remoteAddress,
                             std::uint16_t remotePort,
                             const std::string& procRoot = "/proc");

// One accepted connection. Owned by the listening thread while it runs and by whoever holds it
// (the router, handlers) after that; sends on an ended connection do nothing.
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

    // Connection. Any thread, except SetListener (GUI thread).
    void SendText(std::string text) override;
    void SendBinary(std::vector<std::uint8_t> bytes) override;
    std::string Origin() const override;
    void SetListener(std::shared_ptr<ConnectionListener> listener) override;

    // Path of the upgrade request, query included. Any thread.
    std::string RequestPath() const;
    // 1 idle, 2 while the frames of a binary message arrive. Any thread.
    int Status() const { return FStatus.load(); }

    // Ends the connection soon: the socket is closed and a waiting hand-over is given up. Any
    // thread; the listener still gets OnConnectionEnded.
    void Terminate();

private:
    friend class THTTPSServerListeningThread;
    struct TSession;
    struct TOutMessage
    {
        bool Text = false;
        std::string Bytes;
    };

    void Start(std::shared_ptr<THTTPSServerThread> self);
    void Execute();
    // Queues one message or ends the connection when the queue would grow past its limit.
    void Enqueue(bool text, std::string bytes);
    void Finish();

    // Serialises every send on the connection and guards the fields below it.
    mutable std::recursive_mutex SendLock;
    std::deque<TOutMessage> FQueue;
    std::size_t FQueuedBytes = 0;
    bool FClosed = false;
    std::string FOrigin;
    std::string FRequestPath;

    THTTPSServerListeningThread& Owner;
    std::unique_ptr<TSession> FSession;
    std::thread FThread;
    std::atomic<int> FStatus { 1 };
    std::atomic<bool> FTerminated { false };
    // The listener; released after OnConnectionEnded. GUI thread, and the connection thread while
    // it waits for a hand-over.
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
    // Bytes that may wait in one connection's send queue before a new message ends the connection.
    std::size_t MaxQueuedBytes = 64u << 20;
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
    void ReportError(const std::string& text);
    void ReportStatus(int status);
    void Accept(int socket);
    // Called by a connection thread at its very end.
    void ConnectionFinished(const std::shared_ptr<THTTPSServerThread>& connection);
    void JoinFinished();

    const std::int32_t FDefaultPort;
    // Guards FConnections, FFinished and FInstances.
    mutable std::shared_mutex Lock;
    std::vector<std::shared_ptr<THTTPSServerThread>> FConnections;
    std::vector<std::thread> FFinished;
    std::vector<std::pair<std::string, std::int32_t>> FInstances;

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
};

} // namespace lark
