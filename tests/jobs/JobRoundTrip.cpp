/*
 * Sends print jobs from a WebSocket client through a live TLS server and hands back the replies.
 * The constructor builds the printer object, the watcher, the handlers and the server in that
 * order, then waits until the server listens and notes its port. Send plays the page on a second
 * thread while the calling thread pumps the main-thread work. The page's thread takes a copy of
 * the port and writes the replies, the done flag and Failure; the caller reads the replies after
 * joining it. Once EndServer has run, a further Send has no server to reach.
 */
#include "JobRoundTrip.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "jobs/JobHandlers.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "service/FakeMainWindow.h"
#include "service/HandlerFactory.h"
#include "service/PrintJobsWatcher.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"
#include "service/TestCertificates.h"

namespace lark::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOrigin = "https://pages.example";

} // namespace

struct TJobRoundTrip::TState
{
    // Declared first, so destroyed last: the watcher and the routers are both handed this log.
    TMemoryEventLog Log;
    std::shared_ptr<TPrintJobsWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<THandlerFactory> Factory = std::make_shared<THandlerFactory>();
    std::vector<std::shared_ptr<TSubscriberManager>> Routers;
    std::unique_ptr<THTTPSServerListeningThread> Server;
    std::uint16_t Port = 0;
};

TJobRoundTrip::TJobRoundTrip() : F(std::make_unique<TState>())
{
    MakeGlobalPrinter();
    F->Watcher = std::make_shared<TPrintJobsWatcher>(F->Log, 2, NewSpoolerChangeSource(50ms));
    F->Watcher->Start();
    F->Owner.SetWatchers({ F->Watcher, nullptr, nullptr });
    RegisterPrintJobHandlers(*F->Factory);
    F->Server = std::make_unique<THTTPSServerListeningThread>(0);
    F->Server->RegisterGet = nullptr;
    F->Server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    // Runs for a connection's origin; an accepted one gets a router of its own, which Routers
    // holds until EndServer.
    F->Server->OnCheckOrigin
        = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              if (origin != kOrigin)
                  return false;
              F->Routers.push_back(TSubscriberManager::Create(&F->Owner, F->Log, connection, F->Factory));
              return true;
          };
    F->Server->Start();
    // The port is read only after Status has become 1; the main thread keeps pumping during the
    // wait.
    MainThread::PumpWhile([&] { return F->Server->Status() != 1; });
    F->Port = F->Server->BoundPort();
}

TJobRoundTrip::~TJobRoundTrip()
{
    EndServer();
    F->Watcher.reset();
    FreeGlobalPrinter();
}

void TJobRoundTrip::EndServer()
{
    // The server goes before the routers that were made for its connections. A second call finds
    // both empty and does nothing, so the destructor can call this after Send has.
    F->Server.reset();
    F->Routers.clear();
}

std::vector<std::string> TJobRoundTrip::Send(const TBytes& message,
                                             const std::string& id,
                                             const std::string& magic,
                                             std::chrono::seconds limit)
{
    // With the default 4-byte magic, a 100-byte message and an 8-character id, the frame is 4 +
    // 100 + 2 + 8 = 114 bytes.
    const std::string frame = magic + std::string(message.begin(), message.end()) + std::string(2, '\0') + id;
    std::vector<std::string> received;
    std::atomic<bool> done { false };
    const std::uint16_t port = F->Port;
    std::thread page([&] {
        try {
            asio::io_context io;
            asio::ssl::context context(asio::ssl::context::tls_client);
            context.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
            context.set_verify_mode(asio::ssl::verify_peer);
            websocket::stream<beast::ssl_stream<tcp::socket>> client(io, context);
            // The socket connects to a numeric address, so the name is given by hand: once for the
            // server to see in the handshake, once for the check against its certificate.
            SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost");
            SSL_set1_host(client.next_layer().native_handle(), "localhost");
            client.next_layer().next_layer().connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            client.next_layer().handshake(asio::ssl::stream_base::client);
            // Must be set before the WebSocket handshake, whose request carries the origin that
            // OnCheckOrigin tests.
            client.set_option(websocket::stream_base::decorator(
                [](websocket::request_type& request) { request.set(beast::http::field::origin, kOrigin); }));
            client.handshake("localhost", "/");
            client.read_message_max(64 << 20);
            client.binary(true);
            client.write(asio::buffer(frame));
            // The final reply is known by this exact text, spaces around the colon included. The
            // last message received is the one tested, and it stays in the result.
            while (received.empty() || received.back().find("\"last\" : true") == std::string::npos) {
                beast::flat_buffer buffer;
                client.read(buffer);
                received.push_back(beast::buffers_to_string(buffer.data()));
            }
            client.close(websocket::close_code::normal);
        } catch (const std::exception& e) {
            Failure = e.what();
        }
        // Reached after success and after a caught exception alike, so a failed page ends the
        // pumping at once instead of at the deadline.
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MainThread::PumpWhile([&] { return !done.load() && std::chrono::steady_clock::now() < deadline; });
    if (!done.load())
        EndServer(); // ends the page's connection, so that the page's thread returns
    page.join();
    return received;
}

std::vector<std::string> PrivateTempEntries()
{
    // Lists one level only, in whatever order the directory gives; a folder that cannot be opened
    // throws.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace lark::test
