// What the TLS WebSocket benchmarks share: a blocking client with its own I/O context, running
// work on every client at once, and the bare Beast echo server that stands for this machine's
// ceiling. Loopback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lark::bench {

using TWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

// One client, connected to 127.0.0.1 and upgraded with the Origin "https://pages.example", trusting
// only the test authority. Used by one thread at a time.
struct TBenchClient
{
    boost::asio::io_context Io;
    boost::asio::ssl::context Tls { boost::asio::ssl::context::tls_client };
    std::unique_ptr<TWebSocket> Socket;

    void Open(std::uint16_t port);
    // count requests, with at most window of them waiting for their replies (one message each).
    void RoundTrips(const std::string& request, int count, int window);
    void Close();
};

using TBenchClients = std::vector<std::unique_ptr<TBenchClient>>;

TBenchClients MakeClients(int count);

// Runs fn on each client on a thread of its own; wait(done) runs meanwhile on the calling thread
// until done holds the number of clients, then the threads are joined.
void OnEveryClient(TBenchClients& clients,
                   const std::function<void(TBenchClient&)>& fn,
                   const std::function<void(const std::atomic<int>& done, int clients)>& wait);

// The main of the TLS benchmarks: the server hands its events to the GUI thread, so they run on
// the thread of a QCoreApplication; after runs once they are done (a summary).
int RunBenchmarksOnGuiThread(int argc, char** argv, const std::function<void()>& after = {});

// Runs the GUI thread's hand-overs until every client is done: for servers that use it.
void PumpUntilDone(const std::atomic<int>& done, int clients);
// Nothing to run meanwhile: the threads are joined.
void JustWait(const std::atomic<int>& done, int clients);

// The bare server: synchronous Beast, one thread per connection, no GUI thread, sending every
// message back. Serves exactly the given number of connections, which must all come.
class TBareEchoServer
{
public:
    explicit TBareEchoServer(int connections);
    ~TBareEchoServer();
    TBareEchoServer(const TBareEchoServer&) = delete;
    TBareEchoServer& operator=(const TBareEchoServer&) = delete;

    std::uint16_t Port() const { return FAcceptor.local_endpoint().port(); }

private:
    void AcceptClients(int connections);
    void Echo(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context FIo;
    boost::asio::ssl::context FTls { boost::asio::ssl::context::tls_server };
    boost::asio::ip::tcp::acceptor FAcceptor { FIo };
    std::thread FAccepting;
    std::vector<std::thread> FSessions;
};

} // namespace lark::bench
