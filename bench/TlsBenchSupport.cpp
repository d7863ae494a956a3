// The shared client, client threads and bare echo server of the TLS benchmarks.
#include "TlsBenchSupport.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "TestCertificates.h"
#include "platform/MainThread.h"

namespace lark::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::GetTestCertificates;

void TBenchClient::Open(std::uint16_t port)
{
    Tls.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
    // The SSL object copies its verify mode from the context when the stream is made below, so
    // this must come first.
    Tls.set_verify_mode(asio::ssl::verify_peer);
    Socket = std::make_unique<TWebSocket>(Io, Tls);
    SSL_set_tlsext_host_name(Socket->next_layer().native_handle(), "localhost");
    Socket->next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Without this, Nagle's algorithm could hold back small messages and the round trips would
    // measure that delay.
    Socket->next_layer().next_layer().set_option(tcp::no_delay(true));
    Socket->next_layer().handshake(asio::ssl::stream_base::client);
    // The decorator acts on the upgrade request, so it has to be set before the WebSocket
    // handshake.
    Socket->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::origin, "https://pages.example");
    }));
    Socket->handshake("localhost", "/");
    Socket->text(true);
}

// Keeps a sliding window: a first burst fills it, then each reply releases one more request until
// count are sent. With count 500 and window 8, 8 go out at once, the first 492 replies each send
// another and the last 8 only drain. The window must be at least 1, or the first read waits for a
// reply to nothing.
void TBenchClient::RoundTrips(const std::string& request, int count, int window)
{
    beast::flat_buffer buffer;
    int sent = 0;
    for (; sent < window && sent < count; ++sent)
        Socket->write(asio::buffer(request));
    for (int received = 0; received < count; ++received) {
        // A read appends to the buffer, so it would otherwise grow with each reply.
        buffer.clear();
        Socket->read(buffer);
        if (sent < count) {
            Socket->write(asio::buffer(request));
            ++sent;
        }
    }
}

void TBenchClient::Close()
{
    beast::error_code ignored;
    Socket->close(websocket::close_code::normal, ignored);
}

TBenchClients MakeClients(int count)
{
    TBenchClients clients;
    // Held by pointer because an io_context can be neither copied nor moved.
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<TBenchClient>());
    return clients;
}

void OnEveryClient(TBenchClients& clients,
                   const std::function<void(TBenchClient&)>& fn,
                   const std::function<void(const std::atomic<int>&, int)>& wait)
{
    std::atomic<int> done { 0 };
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, raw = client.get()] {
            fn(*raw);
            ++done;
        });
    }
    // Joining straight away would block the calling thread, and a server whose echoes pass through
    // that thread could never answer.
    wait(done, static_cast<int>(clients.size()));
    for (auto& thread : threads)
        thread.join();
}

int RunBenchmarksOnGuiThread(int argc, char** argv, const std::function<void()>& after)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (after)
        after();
    return 0;
}

void PumpUntilDone(const std::atomic<int>& done, int clients)
{
    MainThread::PumpWhile([&] { return done.load() < clients; });
}

void JustWait(const std::atomic<int>&, int) { }

TBareEchoServer::TBareEchoServer(int connections)
{
    FTls.use_certificate_chain(asio::buffer(GetTestCertificates().ServerChainPem));
    FTls.use_private_key(asio::buffer(GetTestCertificates().ServerKeyPem), asio::ssl::context::pem);
    FAcceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port, which Port() reads back from the acceptor.
    FAcceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    FAcceptor.listen();
    FAccepting = std::thread([this, connections] { AcceptClients(connections); });
}

TBareEchoServer::~TBareEchoServer()
{
    // The accepting thread is the one that adds to FSessions, so the vector is final only after
    // this join.
    FAccepting.join();
    for (auto& thread : FSessions)
        thread.join();
}

void TBareEchoServer::AcceptClients(int connections)
{
    for (int i = 0; i < connections; ++i) {
        tcp::socket socket(FIo);
        FAcceptor.accept(socket);
        FSessions.emplace_back([this, socket = std::move(socket)]() mutable { Echo(std::move(socket)); });
    }
}

void TBareEchoServer::Echo(tcp::socket socket)
{
    try {
        asio::io_context io;
        socket.set_option(tcp::no_delay(true));
        // Moves the descriptor from FIo to this session's own context; only the TLS context stays
        // shared between sessions.
        TWebSocket ws(tcp::socket(io, tcp::v4(), socket.release()), FTls);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        // Left only by an exception, which a closing client causes in the read.
        while (true) {
            buffer.clear();
            ws.read(buffer);
            ws.text(ws.got_text());
            ws.write(buffer.data());
        }
    } catch (const std::exception&) {
        // The client closed.
    }
}

} // namespace lark::bench
