// One connection of the server: its session on the connection thread (TLS, the upgrade request,
// WebSocket frames) and the queue of its events for the GUI thread.
#include "service/ServerThread.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Stream.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SocketOwner.h"
#include "service/detail/ServerShared.h"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Largest binary or text message: the router's windows use 32-bit offsets.
constexpr std::uint64_t MaxMessageSize = 0x7FFFFFFF;
// Until the upgrade: a peer that never finishes its handshake does not hold a thread for ever.
constexpr auto HandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t ReadChunk = 64 * 1024;

bool IsLoopback(const tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One event for the GUI thread. It owns everything the GUI thread reads of it, so that it stays
// whole when the connection thread has given up waiting for it.

struct THTTPSServerThread::TInbound
{
    enum class TKind
    {
        Check,
        Text,
        Binary,
        Status,
        Error,
        End
    };

    explicit TInbound(TKind kind) : Kind(kind) { }

    const TKind Kind;
    // The message, the origin to check or the error text.
    std::string Text;
    int Status = 0;
    std::shared_ptr<TStream> Spool;
    // Under the connection's FInboundLock: the event has run, or it never will.
    bool Done = false;
    bool Dropped = false;
    // The origin check's answer, set with Done.
    bool Allowed = false;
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
        // A reply and the final message are two small frames: with Nagle's algorithm the second
        // waits for the page's delayed acknowledgement of the first (40 ms on Linux).
        beast::error_code ignored;
        beast::get_lowest_layer(WebSocket).socket().set_option(tcp::no_delay(true), ignored);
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
    // Appends the read frames of a binary message to the spool and hands the message over when it
    // is whole; false when the connection is to end.
    bool SpoolBinary(bool done);
    // The connection thread's wake-up for queued messages.
    void OnWritePosted();
    void WriteNext();
    // Holds small frames back in the socket while more are queued (TCP_CORK).
    void Cork(bool on);
    void OnWrite(beast::error_code error);
    // Drops the socket and stops the loop: nothing of the connection runs after this.
    void End();
    void CheckRegistration();
    void ReportStatus(int status);

    THTTPSServerThread& Connection;
    asio::io_context Io { 1 };
    TWebSocket WebSocket;
    beast::flat_buffer Buffer;
    std::optional<http::request_parser<http::string_body>> Parser;
    std::string Text;
    std::string SpoolFolder;
    // Shared with the binary message that the GUI thread reads.
    std::shared_ptr<TStream> Spool;
    bool Upgraded = false;
    bool Writing = false;
    bool Corked = false;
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
            origin = TrimWhiteSpace(field.value());
            break;
        }
    }
    {
        std::lock_guard lock(Connection.FSendLock);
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
                             local.port(), Connection.FOwner.ProcRoot);
    if (owner < 0 || owner != FindUserId(user))
        return;
    Connection.FOwner.SetInstance(user, port);
}

void THTTPSServerThread::TSession::OnUpgraded(beast::error_code error)
{
    if (error || Connection.FTerminated)
        return End();
    auto check = std::make_shared<TInbound>(TInbound::TKind::Check);
    check->Text = Connection.Origin();
    const bool allowed = Connection.HandOver(check, true) && check->Allowed;
    if (!allowed || Connection.FTerminated) {
        {
            std::lock_guard lock(Connection.FSendLock);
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
            if (done && !Text.empty()) {
                // A copy from here on: the connection reads on while the GUI thread takes it.
                auto message = std::make_shared<TInbound>(TInbound::TKind::Text);
                message->Text = std::move(Text);
                Text.clear();
                if (!Connection.HandOver(std::move(message), false))
                    return End();
            }
        } else if (!SpoolBinary(done)) {
            return End();
        }
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Connection ended: ") + e.what());
        return End();
    }
    ReadNext();
}

bool THTTPSServerThread::TSession::SpoolBinary(bool done)
{
    if (Connection.FStatus != 2)
        ReportStatus(2);
    if (!Spool) {
        SpoolFolder = MakeJobFolder("lark-spool-");
        const std::string path = SpoolFolder + "/" + NewTempName();
        const auto& makeSpool = Connection.FEvents->MakeSpool;
        Spool
            = makeSpool ? makeSpool(path) : std::make_unique<TFileStream>(path, TFileStream::TMode::fmCreate);
    }
    // A short write is an error (EStreamError), never a message that silently lost its tail.
    for (const auto chunk : beast::buffers_range(Buffer.data()))
        Spool->WriteBuffer(chunk.data(), chunk.size());
    Buffer.consume(Buffer.size());
    if (!done)
        return true;
    Spool->SetPosition(0);
    if (Spool->GetSize() > 0) {
        auto message = std::make_shared<TInbound>(TInbound::TKind::Binary);
        message->Spool = Spool;
        // The spool is reused for the next message: wait until the GUI thread is done with it.
        // Given up (terminated), the GUI thread may still read it: it is left alone from here.
        if (!Connection.HandOver(std::move(message), true))
            return false;
    }
    Spool->SetSize(0);
    Spool->SetPosition(0);
    ReportStatus(1);
    return true;
}

void THTTPSServerThread::TSession::OnWritePosted()
{
    {
        std::lock_guard lock(Connection.FSendLock);
        Connection.FWritePosted = false;
    }
    WriteNext();
}

void THTTPSServerThread::TSession::WriteNext()
{
    if (!Upgraded || Writing || Ended)
        return;
    bool more = false;
    {
        std::lock_guard lock(Connection.FSendLock);
        if (Connection.FQueue.empty()) {
            // The last of a batch has been handed to the socket: it all leaves now.
            if (Corked)
                Cork(false);
            return;
        }
        Current = std::move(Connection.FQueue.front());
        Connection.FQueue.pop_front();
        more = !Connection.FQueue.empty();
    }
    // A reply and the final message of a request, queued together, reach the page in one
    // segment, so that its reader wakes once for both.
    if (more && !Corked)
        Cork(true);
    Writing = true;
    WebSocket.text(Current.Text);
    WebSocket.async_write(asio::buffer(Current.Bytes),
                          [this](beast::error_code error, std::size_t) { OnWrite(error); });
}

void THTTPSServerThread::TSession::OnWrite(beast::error_code error)
{
    Writing = false;
    {
        std::lock_guard lock(Connection.FSendLock);
        Connection.FQueuedBytes -= std::min(Connection.FQueuedBytes, Current.Bytes.size());
    }
    Current = {};
    if (error)
        return End();
    WriteNext();
}

void THTTPSServerThread::TSession::Cork(bool on)
{
    const int value = on ? 1 : 0;
    auto& socket = beast::get_lowest_layer(WebSocket).socket();
    // A socket that refuses only sends as it did without it.
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0)
        Corked = on;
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

void THTTPSServerThread::TSession::ReportStatus(int status)
{
    Connection.FStatus = status;
    auto event = std::make_shared<TInbound>(TInbound::TKind::Status);
    event->Status = status;
    Connection.HandOver(std::move(event), false);
}

void ReportTlsAlerts(asio::ssl::context& context)
{
    SSL_CTX_set_info_callback(context.native_handle(), [](const SSL* ssl, int where, int value) {
        // A close_notify ends a session normally: no error.
        if (!(where & SSL_CB_ALERT) || (value & 0xFF) == SSL_AD_CLOSE_NOTIFY)
            return;
        auto* session = static_cast<THTTPSServerThread::TSession*>(
            SSL_get_ex_data(ssl, THTTPSServerThread::TSession::SessionIndex()));
        if (!session)
            return;
        char text[160];
        std::snprintf(text, sizeof text, "[ERROR] SSL Error. Code: %d, IsFatal: %s, Remote: %s", value & 0xFF,
                      (value >> 8) == SSL3_AL_FATAL ? "true" : "false",
                      (where & SSL_CB_READ) ? "true" : "false");
        auto event
            = std::make_shared<THTTPSServerThread::TInbound>(THTTPSServerThread::TInbound::TKind::Error);
        event->Text = text;
        session->Connection.HandOver(std::move(event), false);
    });
}

// ---------------------------------------------------------------------------------------------
// The connection.

THTTPSServerThread::THTTPSServerThread(TPrivate, THTTPSServerListeningThread& owner, int socket)
    : FOwner(owner), FEvents(owner.FEvents), FMaxQueuedBytes(owner.MaxQueuedBytes),
      FMaxInboundMessages(std::max<std::size_t>(owner.MaxInboundMessages, 1))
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

void THTTPSServerThread::SendTexts(std::vector<std::string> texts)
{
    std::lock_guard lock(FSendLock);
    for (std::string& text : texts)
        if (!EnqueueLocked(true, SanitizeUTF8(text)))
            return;
    PostWriteLocked();
}

void THTTPSServerThread::Enqueue(bool text, std::string bytes)
{
    std::lock_guard lock(FSendLock);
    if (EnqueueLocked(text, std::move(bytes)))
        PostWriteLocked();
}

bool THTTPSServerThread::EnqueueLocked(bool text, std::string bytes)
{
    if (FClosed)
        return false;
    // One message always fits; more than the limit waiting means the page has stopped reading.
    if (FQueuedBytes > 0 && FQueuedBytes + bytes.size() > FMaxQueuedBytes) {
        FClosed = true;
        FQueue.clear();
        asio::post(FSession->Io, [session = FSession.get()] { session->End(); });
        return false;
    }
    FQueuedBytes += bytes.size();
    FQueue.push_back({ text, std::move(bytes) });
    return true;
}

void THTTPSServerThread::PostWriteLocked()
{
    // One wake-up takes every message queued until the connection's thread runs it.
    if (FWritePosted)
        return;
    FWritePosted = true;
    asio::post(FSession->Io, [session = FSession.get()] { session->OnWritePosted(); });
}

std::string THTTPSServerThread::Origin() const
{
    std::lock_guard lock(FSendLock);
    return FOrigin;
}

std::string THTTPSServerThread::RequestPath() const
{
    std::lock_guard lock(FSendLock);
    return FRequestPath;
}

void THTTPSServerThread::SetListener(std::shared_ptr<ConnectionListener> listener)
{
    if (FEndDelivered) {
        // The connection ended while the listener was being made (inside the origin check): it
        // still hears of the end, once, after the code that set it has returned.
        if (listener)
            MainThread::Post([listener] { listener->OnConnectionEnded(); });
        return;
    }
    FListener = std::move(listener);
}

void THTTPSServerThread::Terminate()
{
    {
        std::lock_guard lock(FInboundLock);
        FTerminated = true;
    }
    DropInbound(false);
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
        std::lock_guard lock(FSendLock);
        FClosed = true;
        FQueue.clear();
        FQueuedBytes = 0;
    }
    // Delivered whatever happened: the router's clean-up hangs on it. The owner counts this
    // connection as running until then.
    HandOver(std::make_shared<TInbound>(TInbound::TKind::End), true);
    // A binary message given up on may still be read: its open file outlives the folder.
    FSession->Spool.reset();
    if (!FSession->SpoolFolder.empty()) {
        try {
            RemoveJobFolder(FSession->SpoolFolder);
        } catch (const std::exception& e) {
            MainThread::ReportError(e.what());
        }
    }
    FOwner.ConnectionFinished(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// The events for the GUI thread.

bool THTTPSServerThread::HandOver(std::shared_ptr<TInbound> event, bool wait)
{
    const bool end = event->Kind == TInbound::TKind::End;
    const std::size_t size = event->Text.size();
    bool wake = false;
    std::unique_lock lock(FInboundLock);
    // Full: the connection reads nothing more until the GUI thread has caught up. One event always
    // fits, and the end is never held back.
    FInboundChanged.wait(lock, [&] {
        return end || FTerminated || FInbound.empty()
            || (FInbound.size() < FMaxInboundMessages && FInboundBytes + size <= FMaxQueuedBytes);
    });
    if (FTerminated && !end)
        return false;
    FInbound.push_back(event);
    FInboundBytes += size;
    wake = !FWakePosted;
    FWakePosted = true;
    if (wake) {
        lock.unlock();
        PostWake();
        lock.lock();
    }
    if (!wait)
        return true;
    FInboundChanged.wait(lock, [&] { return event->Done || event->Dropped || (FTerminated && !end); });
    return event->Done;
}

void THTTPSServerThread::PostWake()
{
    // Qt discards work still queued when the application object goes: the events then never run,
    // and their waiters are let go.
    struct TWake
    {
        std::shared_ptr<THTTPSServerThread> Connection;
        bool Ran = false;
        ~TWake()
        {
            if (!Ran)
                Connection->DropInbound(true);
        }
    };
    auto wake = std::make_shared<TWake>();
    wake->Connection = shared_from_this();
    MainThread::Post([wake] {
        wake->Ran = true;
        wake->Connection->DeliverInbound();
    });
}

void THTTPSServerThread::DeliverInbound()
{
    std::unique_lock lock(FInboundLock);
    FWakePosted = false;
    while (!FInbound.empty()) {
        auto event = FInbound.front();
        // One event at a time: under a nested event loop inside an event of this connection the
        // next ones wait for the delivery below on the stack. The end alone goes through (all
        // before it were dropped by Terminate), so that a connection terminated from inside its
        // own event still ends and its owner can finish.
        if (FDelivering && event->Kind != TInbound::TKind::End)
            return;
        FInbound.pop_front();
        FInboundBytes -= std::min(FInboundBytes, event->Text.size());
        const bool outer = !FDelivering;
        FDelivering = true;
        lock.unlock();
        FInboundChanged.notify_all();
        bool allowed = false;
        try {
            allowed = RunInbound(*event);
        } catch (const std::exception& e) {
            MainThread::ReportError(std::string("Error in a connection's event: ") + e.what());
        } catch (...) {
            MainThread::ReportError("Unknown error in a connection's event");
        }
        lock.lock();
        if (outer)
            FDelivering = false;
        event->Allowed = allowed;
        event->Done = true;
        FInboundChanged.notify_all();
    }
}

bool THTTPSServerThread::RunInbound(TInbound& event)
{
    // Held here: a nested end releases FListener while the listener may still be in a call.
    const auto listener = FListener;
    const auto events = FEvents;
    switch (event.Kind) {
    case TInbound::TKind::Check:
        if (events->OnCheckOrigin) {
            const auto self = shared_from_this();
            return events->OnCheckOrigin(event.Text, self);
        }
        return false;
    case TInbound::TKind::Text:
        if (listener)
            listener->OnTextMessage(event.Text);
        return false;
    case TInbound::TKind::Binary:
        if (listener)
            listener->OnBinaryMessage(*event.Spool);
        return false;
    case TInbound::TKind::Status:
        if (events->OnStatus)
            events->OnStatus(event.Status);
        return false;
    case TInbound::TKind::Error:
        if (events->OnError)
            events->OnError(event.Text);
        return false;
    case TInbound::TKind::End:
        FEndDelivered = true;
        if (auto ended = std::move(FListener))
            ended->OnConnectionEnded();
        return false;
    }
    return false;
}

void THTTPSServerThread::DropInbound(bool all)
{
    std::deque<std::shared_ptr<TInbound>> dropped;
    bool wake = false;
    {
        std::lock_guard lock(FInboundLock);
        std::deque<std::shared_ptr<TInbound>> kept;
        for (auto& event : FInbound) {
            if (!all && event->Kind == TInbound::TKind::End) {
                kept.push_back(std::move(event));
            } else {
                event->Dropped = true;
                dropped.push_back(std::move(event));
            }
        }
        FInbound.swap(kept);
        FInboundBytes = 0;
        if (all)
            FWakePosted = false;
        // The end that stays may sit behind a wake that a nested delivery has already used.
        wake = !FInbound.empty();
        if (wake)
            FWakePosted = true;
    }
    FInboundChanged.notify_all();
    if (wake)
        PostWake();
    // The dropped events (and the spools they hold) go here, outside the lock.
}

} // namespace lark
