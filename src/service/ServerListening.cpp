// The server's listening thread: the loopback sockets, the accept loop with its cap on connections,
// the instance registration, and the shutdown that waits for every connection's end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "platform/CorHTTP.h"
#include "platform/MainThread.h"
#include "platform/SystemInfo.h"
#include "service/ServerThread.h"
#include "service/detail/ServerShared.h"

namespace lark {

namespace asio = boost::asio;

namespace {

// How long the accept loop rests when the process is out of descriptors: the waiting connection
// keeps the socket readable, so retrying at once would spin a core.
constexpr int AcceptBackOffMs = 100;

// Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
// Once ignored, such a write fails with EPIPE instead. The setting holds for the whole process, so
// once is enough.
void IgnoreSigPipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Resets the caller's variable to -1, so closing twice does nothing the second time and cannot hit
// a descriptor number that has since been reused.
void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A listening socket on address:port; the errno of the failing step otherwise, with failedAtListen
// telling which step failed.
int OpenListener(int family, std::uint16_t port, int& error, bool& failedAtListen)
{
    // The caller's error is written only on failure and keeps its old value on success, so it may
    // be read only when the result is negative.
    failedAtListen = false;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = 0;
    if (family == AF_INET) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        // Saved before the close below, which may change errno.
        error = errno;
        ::close(fd);
        return -1;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        error = errno;
        failedAtListen = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells which port the system chose when the socket was bound to port 0. The storage type is large
// enough for both address families; 0 means the query failed.
std::uint16_t LocalPort(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// Errors of accept that mean "no resources now" rather than "this one connection failed".
bool IsOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

THTTPSServerListeningThread::THTTPSServerListeningThread(std::int32_t port) : FDefaultPort(port)
{
    IgnoreSigPipe();
    // The default way to register; RegisterInstance calls whatever is set here, and skips the
    // request when it is empty.
    RegisterGet = [](const std::string& url, const std::string& query) {
        HTTPClient client;
        client.Get(url, query, nullptr);
    };
}

// The order matters. The listening thread ends first, so no connection can be added after the loop
// that terminates them. Then the count must reach zero, and only then are the last thread handles
// joined. On the GUI thread the waits pump its queue, since threads that wait for a GUI call could
// otherwise never finish.
THTTPSServerListeningThread::~THTTPSServerListeningThread()
{
    Terminate();
    // The listening thread may be waiting for the GUI thread (status, errors).
    if (FThread.joinable() && MainThread::IsCurrent())
        MainThread::PumpWhile([this] { return !FExecuteDone.load(); });
    if (FThread.joinable())
        FThread.join();
    {
        std::lock_guard lock(FLock);
        for (const auto& connection : FConnections)
            connection->Terminate();
    }
    if (MainThread::IsCurrent()) {
        MainThread::PumpWhile([this] { return ConnectionCount() > 0; });
    } else {
        while (ConnectionCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    JoinFinished();
    // Execute has normally closed both already, which makes these calls do nothing; they matter
    // when it ended by an exception.
    CloseFd(FListen4);
    CloseFd(FListen6);
}

void THTTPSServerListeningThread::Start()
{
    // A fixed copy of the handlers, shared with posted calls. Handlers assigned after Start are
    // not seen, so they must be set before it.
    FEvents = std::make_shared<const THTTPSServerThread::TEvents>(
        THTTPSServerThread::TEvents { OnError, OnStatus, OnCheckOrigin, MakeSpool });
    FTls = std::make_unique<TTls>();
    // The certificate is loaded before the thread is created, so an unusable one throws to the
    // caller and leaves no thread behind.
    try {
        auto& context = FTls->Context;
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                            | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                            | asio::ssl::context::no_tlsv1_1);
        context.use_certificate_chain(asio::buffer(CertStorage.CertificateChainPem));
        context.use_private_key(asio::buffer(CertStorage.PrivateKeyPem), asio::ssl::context::pem);
        ReportTlsAlerts(context);
    } catch (const std::exception& e) {
        throw ELarkError(std::string("The server certificate cannot be used: ") + e.what());
    }
    FThread = std::thread([this] {
        try {
            Execute();
        } catch (const std::exception& e) {
            MainThread::ReportError(std::string("The server ended: ") + e.what());
        }
        // Set after an exception as well, because the destructor pumps until it is true.
        FExecuteDone = true;
    });
}

// Only sets the flag. The accept loop sees it at its next check, after at most about 100 ms when
// it is idle in poll.
void THTTPSServerListeningThread::Terminate()
{
    FTerminated = true;
}

bool THTTPSServerListeningThread::BindAndListen()
{
    int error = 0;
    bool atListen = false;
    const auto requested = static_cast<std::uint16_t>(FDefaultPort);
    FListen4 = OpenListener(AF_INET, requested, error, atListen);
    if (FListen4 >= 0) {
        FListen6 = OpenListener(AF_INET6, requested, error, atListen);
        // Another program on ::1 at our port would get the browsers that try ::1 first: treat the
        // port as taken.
        if (FListen6 < 0 && error == EADDRINUSE)
            CloseFd(FListen4);
    }
    // A failed listen is final, whereas a failed bind goes on to look for another port.
    if (FListen4 < 0 && atListen) {
        ReportError("Failed to bind socket to the port");
        return false;
    }
    if (FListen4 < 0) {
        ReportError("Failed to bind socket to the default port. Try binding to another one.");
        // A port the system chose on 127.0.0.1 may be taken on ::1: try a few.
        for (int attempt = 0; attempt < 5 && FListen4 < 0; ++attempt) {
            FListen4 = OpenListener(AF_INET, 0, error, atListen);
            if (FListen4 < 0)
                break;
            // The IPv6 socket must get the same number the system gave to IPv4. If the system
            // chose 40001 and ::1 has it taken, the IPv4 socket is closed and the next attempt
            // gets a new number. The fifth attempt keeps its IPv4 socket even then, so the server
            // ends up without IPv6 rather than without a port.
            FListen6 = OpenListener(AF_INET6, LocalPort(FListen4), error, atListen);
            if (FListen6 < 0 && error == EADDRINUSE && attempt < 4)
                CloseFd(FListen4);
        }
        if (FListen4 < 0) {
            ReportError(atListen ? "Failed to bind socket to the port" : "Failed to bind socket to any port");
            return false;
        }
    }
    FHasIPv6 = FListen6 >= 0;
    FBoundPort = LocalPort(FListen4);
    return true;
}

// Reports status 0 before binding and 1 once the sockets listen; a failed bind leaves it at 0. On
// the default port the instance is recorded here directly, on any other port it is registered by
// request from inside the loop.
void THTTPSServerListeningThread::Execute()
{
    ReportStatus(0);
    if (!BindAndListen())
        return;
    if (FBoundPort == FDefaultPort)
        SetInstance(GetWindowsUserName(), FDefaultPort);
    ReportStatus(1);
    while (!FTerminated) {
        if (FBoundPort != FDefaultPort && !FRegistered)
            RegisterInstance();
        // Done on each pass, so threads of ended connections are collected at least about every
        // 100 ms while the server is idle.
        JoinFinished();
        pollfd fds[2] = { { FListen4, POLLIN, 0 }, { FListen6, POLLIN, 0 } };
        // Without IPv6 only the first entry is passed. The second keeps descriptor -1 and is
        // skipped below.
        const int count = ::poll(fds, FListen6 >= 0 ? 2 : 1, 100);
        if (count <= 0)
            continue;
        bool starved = false;
        for (const auto& entry : fds) {
            if (entry.fd >= 0 && (entry.revents & POLLIN) && !FTerminated && !AcceptFrom(entry.fd))
                starved = true;
        }
        if (starved)
            ::poll(nullptr, 0, AcceptBackOffMs);
    }
    CloseFd(FListen4);
    CloseFd(FListen6);
}

// Returns false only when resources have run out, which makes Execute pause. A refused or vanished
// connection returns true, so the loop carries on at once.
bool THTTPSServerListeningThread::AcceptFrom(int fd)
{
    const int socket = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
        const int error = errno;
        if (!IsOutOfResources(error))
            return true; // that one connection went away meanwhile
        // Reported once per spell of failures; the next successful accept arms the report again.
        // Otherwise a lasting shortage would post an error about every 100 ms.
        if (!FAcceptFailing)
            PostError(std::string("Cannot accept a connection: ") + std::strerror(error));
        FAcceptFailing = true;
        return false;
    }
    FAcceptFailing = false;
    const std::size_t running = ConnectionCount();
    if (running >= MaxConnections) {
        // A clear close at once (the client sees the end of the stream), rather than a client that
        // hangs in a backlog or a thread and descriptors more for it.
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        if (!FAtCap)
            PostError("Connection refused: " + std::to_string(running) + " connections are open");
        // Likewise one report for a whole run of refusals, until a connection is let in again.
        FAtCap = true;
        return true;
    }
    FAtCap = false;
    Accept(socket);
    return true;
}

void THTTPSServerListeningThread::Accept(int socket)
{
    std::shared_ptr<THTTPSServerThread> connection;
    try {
        connection = std::make_shared<THTTPSServerThread>(THTTPSServerThread::TPrivate(), *this, socket);
    } catch (const std::exception& e) {
        ::close(socket);
        MainThread::ReportError(std::string("A connection could not start: ") + e.what());
        return;
    }
    // Under the lock, so that the thread cannot hand itself back before its handle is stored.
    std::lock_guard lock(FLock);
    // Listed before the thread starts, so ConnectionCount and the destructor take it into account
    // from the beginning.
    FConnections.push_back(connection);
    try {
        connection->FThread = std::thread([connection] { connection->Execute(); });
    } catch (const std::exception& e) {
        // The lock is still held, so the last entry is the one just added. Left in the list, it
        // would keep the count above zero and the destructor waiting forever.
        FConnections.pop_back();
        MainThread::ReportError(std::string("A connection could not start: ") + e.what());
    }
}

// A thread cannot join itself, so its handle is parked in FFinished for JoinFinished. The count
// drops here, slightly before the thread has really ended. The argument must not refer to an
// element of FConnections, since the erase would change it before its handle is moved.
void THTTPSServerListeningThread::ConnectionFinished(const std::shared_ptr<THTTPSServerThread>& connection)
{
    std::lock_guard lock(FLock);
    std::erase(FConnections, connection);
    FFinished.push_back(std::move(connection->FThread));
}

void THTTPSServerListeningThread::JoinFinished()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(FLock);
        // Only the swap needs the lock. Joining outside it lets other connections finish and be
        // counted while this thread waits.
        finished.swap(FFinished);
    }
    for (auto& thread : finished) {
        if (thread.joinable())
            thread.join();
    }
}

std::size_t THTTPSServerListeningThread::ConnectionCount() const
{
    std::lock_guard lock(FLock);
    return FConnections.size();
}

void THTTPSServerListeningThread::SetInstance(const std::string& user, std::int32_t port)
{
    FInstances.SetInstance(user, port);
}

Json THTTPSServerListeningThread::GetInstancesJSON() const
{
    return FInstances.GetInstancesJSON();
}

// Tells the server on the default port where this one listens. With default port 5000 and bound
// port 40001, it requests /setLARKInstance on port 5000 with port=40001 and the user name.
void THTTPSServerListeningThread::RegisterInstance()
{
    char query[512];
    std::snprintf(query, sizeof query, "?user=%s&port=%d", GetWindowsUserName().c_str(),
                  int(FBoundPort.load()));
    try {
        if (RegisterGet)
            RegisterGet("https://localhost:" + std::to_string(FDefaultPort) + "/setLARKInstance", query);
    } catch (const std::exception&) {
        // The answer and any failure are ignored; the attempt is made once per run.
    }
    FRegistered = true;
}

// Waits until the GUI thread has run the handler, so it must not be called with FLock held: the
// GUI thread may need that lock for ConnectionCount.
void THTTPSServerListeningThread::ReportError(const std::string& text)
{
    MainThread::Invoke([events = FEvents, text] {
        if (events->OnError)
            events->OnError(text);
    });
}

// Unlike ReportError it does not wait, so a busy GUI thread does not hold up the accept loop.
void THTTPSServerListeningThread::PostError(const std::string& text)
{
    MainThread::Post([events = FEvents, text] {
        if (events->OnError)
            events->OnError(text);
    });
}

void THTTPSServerListeningThread::ReportStatus(int status)
{
    // Stored before the handler runs, so the handler already finds the new status.
    FStatus = status;
    MainThread::Invoke([events = FEvents, status] {
        if (events->OnStatus)
            events->OnStatus(status);
    });
}

} // namespace lark
