#include "service/ServerThread.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Stream.h"
#include "platform/CorHTTP.h"
#include "platform/MainThread.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr char RegistrationMarker[] = "/setLARKInstance?";
// Largest binary or text message: the router's windows use 32-bit offsets.
constexpr std::uint64_t MaxMessageSize = 0x7FFFFFFF;
// Until the upgrade: a peer that never finishes its handshake does not hold a thread for ever.
constexpr auto HandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t ReadChunk = 64 * 1024;

void IgnoreSigPipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string TrimBlanks(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The 16 (or 4) address bytes of one hexadecimal address of the kernel's socket tables, which
// prints each 32-bit word in host byte order.
bool DecodeProcAddress(std::string_view hex, std::vector<std::uint8_t>& bytes)
{
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        const std::string word(hex.substr(i, 8));
        char* end = nullptr;
        const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (end != word.c_str() + 8)
            return false;
        std::uint8_t raw[4];
        std::memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return true;
}

bool AddressBytes(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&v4);
        bytes.assign(raw, raw + 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&v6);
        bytes.assign(raw, raw + 16);
        return true;
    }
    return false;
}

// "ADDR:PORT" of a socket table line.
bool DecodeProcEndpoint(std::string_view field, std::vector<std::uint8_t>& address, std::uint16_t& port)
{
    const auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return false;
    if (!DecodeProcAddress(field.substr(0, colon), address))
        return false;
    const std::string portText(field.substr(colon + 1));
    char* end = nullptr;
    const unsigned long value = std::strtoul(portText.c_str(), &end, 16);
    if (portText.empty() || *end != '\0' || value > 0xFFFF)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool IsLoopback(const tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

long long UidOfUser(const std::string& user)
{
    if (user.empty())
        return -1;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return -1;
    return static_cast<long long>(result->pw_uid);
}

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

// A 0700 folder of its own for a connection's spool file, under TMPDIR (else /tmp): mkdtemp makes
// it with a name nobody can take first, even in a shared /tmp.
std::string MakeSpoolFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lark-spool-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw ELarkError("Cannot create the folder " + pattern + ": " + std::strerror(errno));
    return pattern;
}

} // namespace

bool ParseInstanceRegistration(const std::string& requestPath, std::string& user, std::int32_t& port)
{
    const auto marker = requestPath.find(RegistrationMarker);
    if (marker == std::string::npos)
        return false;
    const std::string items = requestPath.substr(marker + sizeof RegistrationMarker - 1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto amp = items.find('&', start);
        parts.push_back(items.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    if (parts.size() < 2 || parts[0].size() <= 5 || parts[1].size() <= 5)
        return false;
    std::int64_t value = 0;
    if (!ParseDecimalDigits(std::string_view(parts[1]).substr(5), value) || value < 1 || value > 65535)
        return false;
    user = parts[0].substr(5);
    port = static_cast<std::int32_t>(value);
    return true;
}

long long FindTcpSocketOwner(const std::string& localAddress,
                             std::uint16_t localPort,
                             const std::string& remoteAddress,
                             std::uint16_t remotePort,
                             const std::string& procRoot)
{
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> remote;
    if (!AddressBytes(localAddress, local) || !AddressBytes(remoteAddress, remote))
        return -1;
    const std::string table = procRoot + (local.size() == 4 ? "/net/tcp" : "/net/tcp6");
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid))
            continue;
        std::vector<std::uint8_t> lineLocal;
        std::vector<std::uint8_t> lineRemote;
        std::uint16_t lineLocalPort = 0;
        std::uint16_t lineRemotePort = 0;
        if (!DecodeProcEndpoint(localField, lineLocal, lineLocalPort)
            || !DecodeProcEndpoint(remoteField, lineRemote, lineRemotePort))
            continue;
        if (lineLocal == local && lineLocalPort == localPort && lineRemote == remote
            && lineRemotePort == remotePort) {
            std::int64_t value = 0;
            return ParseDecimalDigits(uid, value) ? static_cast<long long>(value) : -1;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// TLS context shared by the connections of one server.

struct THTTPSServerListeningThread::TTls
{
    asio::ssl::context Context { asio::ssl::context::tls_server };
};

// ---------------------------------------------------------------------------------------------
// The connection's session: everything that lives on the connection thread.

struct THTTPSServerThread::TSession
{
    using TWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    TSession(THTTPSServerThread& connection, asio::ssl::context& context, int socket)
        : Connection(connection), WebSocket(Io, context)
    {
        beast::get_lowest_layer(WebSocket).socket().assign(SocketProtocol(socket), socket);
        SSL_set_ex_data(WebSocket.next_layer().native_handle(), SessionIndex(), this);
    }

    // Asio keeps its own pointer in the SSL object's app data: ours goes into an index of its own.
    static int SessionIndex()
    {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    static tcp SocketProtocol(int socket)
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        return address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    }

    void Run();
    void OnHandshake(beast::error_code error);
    void OnRequest(beast::error_code error);
    void OnUpgraded(beast::error_code error);
    void ReadNext();
    void OnRead(beast::error_code error, std::size_t bytes);
    void WriteNext();
    void OnWrite(beast::error_code error);
    // Drops the socket and stops the loop: nothing of the connection runs after this.
    void End();
    void CheckRegistration();
    // Runs fn on the GUI thread while the connection thread waits. False when given up.
    bool HandOver(const std::function<void()>& fn);
    void ReportStatus(int status);

    THTTPSServerThread& Connection;
    asio::io_context Io { 1 };
    TWebSocket WebSocket;
    beast::flat_buffer Buffer;
    std::optional<http::request_parser<http::string_body>> Parser;
    std::string Text;
    std::string SpoolFolder;
    std::unique_ptr<TFileStream> Spool;
    THandOverCancel Cancel;
    bool Upgraded = false;
    bool Writing = false;
    bool Ended = false;
    TOutMessage Current;
};

void THTTPSServerThread::TSession::Run()
{
    beast::get_lowest_layer(WebSocket).expires_after(HandshakeTimeout);
    WebSocket.next_layer().async_handshake(asio::ssl::stream_base::server,
                                           [this](beast::error_code error) { OnHandshake(error); });
    Io.run();
}

void THTTPSServerThread::TSession::OnHandshake(beast::error_code error)
{
    if (error || Connection.FTerminated)
        return End();
    Parser.emplace();
    Parser->header_limit(16 * 1024);
    Parser->body_limit(64 * 1024);
    http::async_read(WebSocket.next_layer(), Buffer, *Parser,
                     [this](beast::error_code error, std::size_t) { OnRequest(error); });
}

void THTTPSServerThread::TSession::OnRequest(beast::error_code error)
{
    if (error || Connection.FTerminated)
        return End();
    const auto& request = Parser->get();
    std::string origin;
    // The exact name, in the sender's case: "origin" in another case is not the header.
    for (const auto& field : request) {
        if (field.name_string() == "Origin") {
            origin = TrimBlanks(field.value());
            break;
        }
    }
    {
        std::lock_guard lock(Connection.SendLock);
        Connection.FRequestPath = ExtractURLPath(std::string(request.target()));
        Connection.FOrigin = origin;
    }
    CheckRegistration();
    // No origin, or no WebSocket upgrade: no answer at all.
    if (origin.empty() || !websocket::is_upgrade(request)) {
        beast::error_code ignored;
        beast::get_lowest_layer(WebSocket).socket().shutdown(tcp::socket::shutdown_both, ignored);
        return End();
    }
    // The WebSocket layer reads through its own buffer from here on.
    Buffer.consume(Buffer.size());
    beast::get_lowest_layer(WebSocket).expires_never();
    WebSocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    WebSocket.read_message_max(MaxMessageSize);
    WebSocket.auto_fragment(false);
    WebSocket.async_accept(request, [this](beast::error_code error) { OnUpgraded(error); });
}

void THTTPSServerThread::TSession::CheckRegistration()
{
    const std::string path = Connection.RequestPath();
    std::string user;
    std::int32_t port = 0;
    if (!ParseInstanceRegistration(path, user, port))
        return;
    beast::error_code error;
    const auto& socket = beast::get_lowest_layer(WebSocket).socket();
    const auto local = socket.local_endpoint(error);
    if (error)
        return;
    const auto remote = socket.remote_endpoint(error);
    if (error || !IsLoopback(remote))
        return;
    // A registration names a user: only that user's own processes may make it.
    const long long owner
        = FindTcpSocketOwner(remote.address().to_string(), remote.port(), local.address().to_string(),
                             local.port(), Connection.Owner.ProcRoot);
    if (owner < 0 || owner != UidOfUser(user))
        return;
    Connection.Owner.SetInstance(user, port);
}

void THTTPSServerThread::TSession::OnUpgraded(beast::error_code error)
{
    if (error || Connection.FTerminated)
        return End();
    bool allowed = false;
    auto self = Connection.shared_from_this();
    HandOver([&] {
        if (Connection.Owner.OnCheckOrigin)
            allowed = Connection.Owner.OnCheckOrigin(Connection.Origin(), self);
    });
    if (!allowed || Connection.FTerminated) {
        {
            std::lock_guard lock(Connection.SendLock);
            Connection.FClosed = true;
            Connection.FQueue.clear();
        }
        // 403 lies outside the close codes of the protocol; browsers see 1006 for it.
        WebSocket.async_close(websocket::close_reason(static_cast<std::uint16_t>(403)),
                              [this](beast::error_code) { End(); });
        return;
    }
    Upgraded = true;
    WriteNext();
    ReadNext();
}

void THTTPSServerThread::TSession::ReadNext()
{
    if (Ended || Connection.FTerminated)
        return End();
    WebSocket.async_read_some(Buffer, ReadChunk,
                              [this](beast::error_code error, std::size_t bytes) { OnRead(error, bytes); });
}

void THTTPSServerThread::TSession::OnRead(beast::error_code error, std::size_t)
{
    if (error || Connection.FTerminated)
        return End();
    try {
        const bool done = WebSocket.is_message_done();
        if (WebSocket.got_text()) {
            Text += beast::buffers_to_string(Buffer.data());
            Buffer.consume(Buffer.size());
            if (done) {
                std::string text = std::move(Text);
                Text.clear();
                if (!text.empty()) {
                    HandOver([&] {
                        if (Connection.FListener)
                            Connection.FListener->OnTextMessage(text);
                    });
                }
            }
        } else {
            if (Connection.FStatus != 2)
                ReportStatus(2);
            if (!Spool) {
                SpoolFolder = MakeSpoolFolder();
                Spool = std::make_unique<TFileStream>(SpoolFolder + "/" + NewTempName(),
                                                      TFileStream::TMode::fmCreate);
            }
            for (const auto chunk : beast::buffers_range(Buffer.data()))
                Spool->Write(chunk.data(), chunk.size());
            Buffer.consume(Buffer.size());
            if (done) {
                Spool->SetPosition(0);
                if (Spool->GetSize() > 0) {
                    HandOver([&] {
                        if (Connection.FListener)
                            Connection.FListener->OnBinaryMessage(*Spool);
                    });
                }
                Spool->SetSize(0);
                Spool->SetPosition(0);
                ReportStatus(1);
            }
        }
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Connection ended: ") + e.what());
        return End();
    }
    ReadNext();
}

void THTTPSServerThread::TSession::WriteNext()
{
    if (!Upgraded || Writing || Ended)
        return;
    {
        std::lock_guard lock(Connection.SendLock);
        if (Connection.FQueue.empty())
            return;
        Current = std::move(Connection.FQueue.front());
        Connection.FQueue.pop_front();
    }
    Writing = true;
    WebSocket.text(Current.Text);
    WebSocket.async_write(asio::buffer(Current.Bytes),
                          [this](beast::error_code error, std::size_t) { OnWrite(error); });
}

void THTTPSServerThread::TSession::OnWrite(beast::error_code error)
{
    Writing = false;
    {
        std::lock_guard lock(Connection.SendLock);
        Connection.FQueuedBytes -= std::min(Connection.FQueuedBytes, Current.Bytes.size());
    }
    Current = {};
    if (error)
        return End();
    WriteNext();
}

void THTTPSServerThread::TSession::End()
{
    if (Ended)
        return;
    Ended = true;
    beast::error_code ignored;
    beast::get_lowest_layer(WebSocket).socket().close(ignored);
    // The WebSocket layer's own timers would keep the loop alive for its close time-out.
    Io.stop();
}

bool THTTPSServerThread::TSession::HandOver(const std::function<void()>& fn)
{
    if (Connection.FTerminated)
        return false;
    return MainThread::Invoke(fn, &Cancel);
}

void THTTPSServerThread::TSession::ReportStatus(int status)
{
    Connection.FStatus = status;
    HandOver([&] {
        if (Connection.Owner.OnStatus)
            Connection.Owner.OnStatus(status);
    });
}

// ---------------------------------------------------------------------------------------------

THTTPSServerThread::THTTPSServerThread(TPrivate, THTTPSServerListeningThread& owner, int socket)
    : Owner(owner)
{
    FSession = std::make_unique<TSession>(*this, owner.FTls->Context, socket);
}

THTTPSServerThread::~THTTPSServerThread() = default;

void THTTPSServerThread::SendText(std::string text)
{
    Enqueue(true, SanitizeUTF8(text));
}

void THTTPSServerThread::SendBinary(std::vector<std::uint8_t> bytes)
{
    Enqueue(false, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void THTTPSServerThread::Enqueue(bool text, std::string bytes)
{
    std::lock_guard lock(SendLock);
    if (FClosed)
        return;
    // One message always fits; more than the limit waiting means the page has stopped reading.
    if (FQueuedBytes > 0 && FQueuedBytes + bytes.size() > Owner.MaxQueuedBytes) {
        FClosed = true;
        FQueue.clear();
        asio::post(FSession->Io, [session = FSession.get()] { session->End(); });
        return;
    }
    FQueuedBytes += bytes.size();
    FQueue.push_back({ text, std::move(bytes) });
    asio::post(FSession->Io, [session = FSession.get()] { session->WriteNext(); });
}

std::string THTTPSServerThread::Origin() const
{
    std::lock_guard lock(SendLock);
    return FOrigin;
}

std::string THTTPSServerThread::RequestPath() const
{
    std::lock_guard lock(SendLock);
    return FRequestPath;
}

void THTTPSServerThread::SetListener(std::shared_ptr<ConnectionListener> listener)
{
    FListener = std::move(listener);
}

void THTTPSServerThread::Terminate()
{
    FTerminated = true;
    FSession->Cancel.Cancel();
    asio::post(FSession->Io, [session = FSession.get()] { session->End(); });
}

void THTTPSServerThread::Execute()
{
    try {
        FSession->Run();
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Connection ended: ") + e.what());
    }
    Finish();
}

void THTTPSServerThread::Finish()
{
    {
        std::lock_guard lock(SendLock);
        FClosed = true;
        FQueue.clear();
        FQueuedBytes = 0;
    }
    // Delivered whatever happened: the router's clean-up hangs on it.
    MainThread::Invoke([this] {
        if (auto listener = std::move(FListener))
            listener->OnConnectionEnded();
    });
    if (FSession->Spool) {
        const std::string name = FSession->Spool->FileName();
        FSession->Spool.reset();
        ::unlink(name.c_str());
    }
    if (!FSession->SpoolFolder.empty())
        ::rmdir(FSession->SpoolFolder.c_str());
    Owner.ConnectionFinished(shared_from_this());
}

// ---------------------------------------------------------------------------------------------

THTTPSServerListeningThread::THTTPSServerListeningThread(std::int32_t port) : FDefaultPort(port)
{
    IgnoreSigPipe();
    RegisterGet = [](const std::string& url, const std::string& query) {
        HTTPClient client;
        client.Get(url, query, nullptr);
    };
}

THTTPSServerListeningThread::~THTTPSServerListeningThread()
{
    Terminate();
    // The listening thread may be waiting for the GUI thread (status, errors).
    if (FThread.joinable() && MainThread::IsCurrent())
        MainThread::PumpWhile([this] { return !FExecuteDone.load(); });
    if (FThread.joinable())
        FThread.join();
    {
        std::unique_lock lock(Lock);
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
    CloseFd(FListen4);
    CloseFd(FListen6);
}

void THTTPSServerListeningThread::Start()
{
    FTls = std::make_unique<TTls>();
    try {
        auto& context = FTls->Context;
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                            | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                            | asio::ssl::context::no_tlsv1_1);
        context.use_certificate_chain(asio::buffer(CertStorage.CertificateChainPem));
        context.use_private_key(asio::buffer(CertStorage.PrivateKeyPem), asio::ssl::context::pem);
        SSL_CTX_set_info_callback(context.native_handle(), [](const SSL* ssl, int where, int value) {
            // A close_notify ends a session normally: no error.
            if (!(where & SSL_CB_ALERT) || (value & 0xFF) == SSL_AD_CLOSE_NOTIFY)
                return;
            auto* session = static_cast<THTTPSServerThread::TSession*>(
                SSL_get_ex_data(ssl, THTTPSServerThread::TSession::SessionIndex()));
            if (!session)
                return;
            char text[160];
            std::snprintf(text, sizeof text, "[ERROR] SSL Error. Code: %d, IsFatal: %s, Remote: %s",
                          value & 0xFF, (value >> 8) == SSL3_AL_FATAL ? "true" : "false",
                          (where & SSL_CB_READ) ? "true" : "false");
            const std::string message = text;
            session->HandOver([session, &message] {
                if (session->Connection.Owner.OnError)
                    session->Connection.Owner.OnError(message);
            });
        });
    } catch (const std::exception& e) {
        throw ELarkError(std::string("The server certificate cannot be used: ") + e.what());
    }
    FThread = std::thread([this] {
        try {
            Execute();
        } catch (const std::exception& e) {
            MainThread::ReportError(std::string("The server ended: ") + e.what());
        }
        FExecuteDone = true;
    });
}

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
        JoinFinished();
        pollfd fds[2] = { { FListen4, POLLIN, 0 }, { FListen6, POLLIN, 0 } };
        const int count = ::poll(fds, FListen6 >= 0 ? 2 : 1, 100);
        if (count <= 0)
            continue;
        for (const auto& entry : fds) {
            if (entry.fd < 0 || !(entry.revents & POLLIN) || FTerminated)
                continue;
            const int socket = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket >= 0)
                Accept(socket);
        }
    }
    CloseFd(FListen4);
    CloseFd(FListen6);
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
    std::unique_lock lock(Lock);
    FConnections.push_back(connection);
    connection->FThread = std::thread([connection] { connection->Execute(); });
}

void THTTPSServerListeningThread::ConnectionFinished(const std::shared_ptr<THTTPSServerThread>& connection)
{
    std::unique_lock lock(Lock);
    std::erase(FConnections, connection);
    FFinished.push_back(std::move(connection->FThread));
}

void THTTPSServerListeningThread::JoinFinished()
{
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(Lock);
        finished.swap(FFinished);
    }
    for (auto& thread : finished) {
        if (thread.joinable())
            thread.join();
    }
}

std::size_t THTTPSServerListeningThread::ConnectionCount() const
{
    std::shared_lock lock(Lock);
    return FConnections.size();
}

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

void THTTPSServerListeningThread::ReportError(const std::string& text)
{
    MainThread::Invoke([this, text] {
        if (OnError)
            OnError(text);
    });
}

void THTTPSServerListeningThread::ReportStatus(int status)
{
    FStatus = status;
    MainThread::Invoke([this, status] {
        if (OnStatus)
            OnStatus(status);
    });
}

void THTTPSServerListeningThread::SetInstance(const std::string& user, std::int32_t port)
{
    std::unique_lock lock(Lock);
    for (auto& entry : FInstances) {
        if (entry.first == user) {
            entry.second = port;
            return;
        }
    }
    FInstances.emplace_back(user, port);
}

Json THTTPSServerListeningThread::GetInstancesJSON() const
{
    Json instances = Json::array();
    std::shared_lock lock(Lock);
    for (const auto& [user, port] : FInstances)
        instances.push_back(Json { { "user", user }, { "port", port } });
    return Json { { "instances", std::move(instances) } };
}

} // namespace lark
