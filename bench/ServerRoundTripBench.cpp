// Request/reply round trips through the TLS WebSocket server: 16 clients on loopback, each sending a
// text message and waiting for its echo, which a listener on the GUI thread sends back; the
// argument is how many requests a client keeps in flight (1: one at a time, as most pages do; 8: a
// page that sends several requests at once). Beside it, in the same run, a bare Beast TLS echo
// server with one thread per connection and no GUI thread, the ceiling for this machine. Counter
// items_per_second: round trips per second over all clients.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "TestCertificates.h"
#include "platform/MainThread.h"
#include "service/ServerThread.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using lark::test::GetTestCertificates;

constexpr int Clients = 16;
constexpr int RoundTripsPerClient = 500;
const std::string Request = R"({"id":"42","type":"printers.list","data":{"detailed":false}})";

using TClient = websocket::stream<beast::ssl_stream<tcp::socket>>;

// One client with its own I/O context, connected and upgraded.
struct TBenchClient
{
    asio::io_context Io;
    asio::ssl::context Tls { asio::ssl::context::tls_client };
    std::unique_ptr<TClient> Socket;

    void Open(std::uint16_t port)
    {
        Tls.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
        Tls.set_verify_mode(asio::ssl::verify_peer);
        Socket = std::make_unique<TClient>(Io, Tls);
        SSL_set_tlsext_host_name(Socket->next_layer().native_handle(), "localhost");
        Socket->next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        Socket->next_layer().next_layer().set_option(tcp::no_delay(true));
        Socket->next_layer().handshake(asio::ssl::stream_base::client);
        Socket->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::origin, "https://pages.example");
        }));
        Socket->handshake("localhost", "/");
        Socket->text(true);
    }

    // count requests, with at most window of them waiting for their replies.
    void RoundTrips(int count, int window)
    {
        beast::flat_buffer buffer;
        int sent = 0;
        for (; sent < window && sent < count; ++sent)
            Socket->write(asio::buffer(Request));
        for (int received = 0; received < count; ++received) {
            buffer.clear();
            Socket->read(buffer);
            if (sent < count) {
                Socket->write(asio::buffer(Request));
                ++sent;
            }
        }
    }

    void Close()
    {
        beast::error_code ignored;
        Socket->close(websocket::close_code::normal, ignored);
    }
};

// Runs fn on each client on a thread of its own; wait(done) blocks until they are all done.
void OnEveryClient(std::vector<std::unique_ptr<TBenchClient>>& clients,
                   const std::function<void(TBenchClient&)>& fn,
                   const std::function<void(const std::atomic<int>&)>& wait)
{
    std::atomic<int> done { 0 };
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, raw = client.get()] {
            fn(*raw);
            ++done;
        });
    }
    wait(done);
    for (auto& thread : threads)
        thread.join();
}

void PumpUntilDone(const std::atomic<int>& done)
{
    lark::MainThread::PumpWhile([&] { return done.load() < Clients; });
}

// Nothing to run meanwhile: the threads are joined.
void JustWait(const std::atomic<int>&) { }

// Sends every text message back on its connection.
struct TEcho : lark::ConnectionListener
{
    std::weak_ptr<lark::THTTPSServerThread> Connection;
    void OnTextMessage(const std::string& text) override
    {
        if (auto connection = Connection.lock())
            connection->SendText(text);
    }
    void OnBinaryMessage(lark::TStream&) override { }
    void OnConnectionEnded() override { }
};

void BM_ServerRoundTrip(benchmark::State& state)
{
    lark::THTTPSServerListeningThread server(0);
    server.CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    server.RegisterGet = [](const std::string&, const std::string&) {};
    server.OnCheckOrigin
        = [](const std::string&, const std::shared_ptr<lark::THTTPSServerThread>& connection) {
              auto echo = std::make_shared<TEcho>();
              echo->Connection = connection;
              connection->SetListener(echo);
              return true;
          };
    server.Start();
    lark::MainThread::PumpWhile([&] { return server.Status() != 1; });

    std::vector<std::unique_ptr<TBenchClient>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<TBenchClient>());
    const auto port = server.BoundPort();
    OnEveryClient(
        clients, [port](TBenchClient& client) { client.Open(port); }, PumpUntilDone);

    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OnEveryClient(
            clients, [window](TBenchClient& client) { client.RoundTrips(RoundTripsPerClient, window); },
            PumpUntilDone);
    }
    state.SetItemsProcessed(state.iterations() * Clients * RoundTripsPerClient);

    OnEveryClient(
        clients, [](TBenchClient& client) { client.Close(); }, PumpUntilDone);
}
BENCHMARK(BM_ServerRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The bare server: synchronous Beast, one thread per connection, echoing every message.
class TBareEchoServer
{
public:
    TBareEchoServer()
    {
        FTls.use_certificate_chain(asio::buffer(GetTestCertificates().ServerChainPem));
        FTls.use_private_key(asio::buffer(GetTestCertificates().ServerKeyPem), asio::ssl::context::pem);
        FAcceptor.open(tcp::v4());
        FAcceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        FAcceptor.listen();
        FAccepting = std::thread([this] { AcceptClients(); });
    }

    ~TBareEchoServer()
    {
        FAccepting.join();
        for (auto& thread : FSessions)
            thread.join();
    }

    std::uint16_t Port() const { return FAcceptor.local_endpoint().port(); }

private:
    void AcceptClients()
    {
        for (int i = 0; i < Clients; ++i) {
            tcp::socket socket(FIo);
            FAcceptor.accept(socket);
            FSessions.emplace_back([this, socket = std::move(socket)]() mutable { Echo(std::move(socket)); });
        }
    }

    void Echo(tcp::socket socket)
    {
        try {
            asio::io_context io;
            socket.set_option(tcp::no_delay(true));
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(tcp::socket(io, tcp::v4(), socket.release()),
                                                                 FTls);
            ws.next_layer().handshake(asio::ssl::stream_base::server);
            ws.accept();
            beast::flat_buffer buffer;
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

    asio::io_context FIo;
    asio::ssl::context FTls { asio::ssl::context::tls_server };
    tcp::acceptor FAcceptor { FIo };
    std::thread FAccepting;
    std::vector<std::thread> FSessions;
};

void BM_BareBeastEcho(benchmark::State& state)
{
    TBareEchoServer server;
    std::vector<std::unique_ptr<TBenchClient>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<TBenchClient>());
    const auto port = server.Port();
    OnEveryClient(
        clients, [port](TBenchClient& client) { client.Open(port); }, JustWait);

    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OnEveryClient(
            clients, [window](TBenchClient& client) { client.RoundTrips(RoundTripsPerClient, window); },
            JustWait);
    }
    state.SetItemsProcessed(state.iterations() * Clients * RoundTripsPerClient);

    OnEveryClient(
        clients, [](TBenchClient& client) { client.Close(); }, JustWait);
}
BENCHMARK(BM_BareBeastEcho)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

// The server hands its events to the GUI thread: the benchmarks run on the thread of a
// QCoreApplication.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
