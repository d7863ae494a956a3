// A page connected over TLS lists the printers of the private CUPS server and is told when a
// queue is added with lpadmin: the real server with a router per connection, the print-jobs
// watcher's subscription feeding the printers watcher, and a WebSocket client that trusts only
// the test authority.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeMainWindow.h"
#include "TestCertificates.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "printers/OSPrinters.h"
#include "service/HandlerFactory.h"
#include "service/InfoPrintersHandler.h"
#include "service/PrintJobsWatcher.h"
#include "service/PrintersWatcher.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Two threads share one test: the test's own thread is the GUI thread and pumps the server's
// hand-overs, while a page thread makes blocking TLS and WebSocket calls to the real server on a
// loopback port. What the page reads goes into a vector that the test looks at after joining the
// page thread; until then two atomic flags tell it how far the page has come. The queue is created
// between two pumping loops, once the page has its subscription. The spooler's change then travels
// from the print-jobs watcher through the sink to the printers watcher, and from there through the
// connection's router to the page.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

TEST(PrintersRoundTrip, APageOverTlsListsTheQueuesAndHearsOfANewOne)
{
    // The process id keeps this run's queue name apart from that of another test process.
    const std::string queue = "LarkPage" + std::to_string(::getpid());
    MakeGlobalPrinter();
    TMemoryEventLog log;
    auto jobs = std::make_shared<TPrintJobsWatcher>(log, 1, NewSpoolerChangeSource(50ms));
    auto printers = std::make_shared<TPrintersWatcher>(log);
    // Connected before either watcher starts, so that no printer change is read while there is no
    // sink to take it.
    jobs->SetPrinterChangeSink(printers->ChangeSink());
    printers->Start();
    jobs->Start();
    TFakeMainWindow owner;
    owner.SetWatchers({ jobs, printers, nullptr });
    auto factory = std::make_shared<THandlerFactory>();
    RegisterPrinterInfoHandlers(*factory);
    std::vector<std::shared_ptr<TSubscriberManager>> routers;

    // Port 0 lets the system pick a free port; the number is read back with BoundPort() once the
    // server runs.
    auto server = std::make_unique<THTTPSServerListeningThread>(0);
    server->RegisterGet = nullptr;
    server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    // A router is made just for a connection whose origin is accepted, and kept in routers for the
    // length of the test. The lambda holds owner, log, factory and routers by reference, so the
    // server has to go before them.
    server->OnCheckOrigin
        = [&](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              if (origin != "https://pages.example")
                  return false;
              routers.push_back(TSubscriberManager::Create(&owner, log, connection, factory));
              return true;
          };
    server->Start();
    MainThread::PumpWhile([&] { return server->Status() != 1; });
    const std::uint16_t port = server->BoundPort();

    // The page, on a thread of its own while the GUI thread runs the server's hand-overs.
    std::vector<std::string> received;
    std::string failure;
    // done is set after the try block, so a page that throws also ends the pumping loops early
    // instead of using up the 60 seconds.
    std::atomic<bool> subscribed { false }, done { false };
    std::thread page([&] {
        try {
            asio::io_context io;
            asio::ssl::context context(asio::ssl::context::tls_client);
            context.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
            context.set_verify_mode(asio::ssl::verify_peer);
            websocket::stream<beast::ssl_stream<tcp::socket>> client(io, context);
            SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost");
            // verify_peer checks the certificate chain but not the name. The connection goes to a
            // numeric address, so the expected host name has to be given here.
            SSL_set1_host(client.next_layer().native_handle(), "localhost");
            client.next_layer().next_layer().connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            client.next_layer().handshake(asio::ssl::stream_base::client);
            // The decorator edits the upgrade request, so it has to be set before the WebSocket
            // handshake. Without this Origin header the server's origin check would return false.
            client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::origin, "https://pages.example");
            }));
            client.handshake("localhost", "/");
            client.text(true);
            auto read = [&] {
                beast::flat_buffer buffer;
                client.read(buffer);
                received.push_back(beast::buffers_to_string(buffer.data()));
                return received.back();
            };
            client.write(asio::buffer(std::string(R"({"id":"list","type":"printers_list"})")));
            // One list request brings two messages: the names, then a message with "last" set to
            // true.
            read();
            read();
            client.write(asio::buffer(std::string(R"({"id":"new","type":"on_printer_creation"})")));
            read();
            // Set after the "OK" has been read, so that lpadmin does not run before the page has
            // subscribed.
            subscribed = true;
            // Until the event of the new queue; other queues' events may come first.
            while (read().find("\"" + queue + "\"") == std::string::npos) { }
            client.write(asio::buffer(
                std::string(R"({"id":"new","type":"on_printer_creation","data":"{\"close\":true}"})")));
            read();
            client.close(websocket::close_code::normal);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    MainThread::PumpWhile([&] { return !subscribed && !done && std::chrono::steady_clock::now() < until; });
    // The print-jobs watcher subscribed at its start, long before; a moment for the handler's
    // subscription to settle.
    const auto settled = std::chrono::steady_clock::now() + 500ms;
    MainThread::PumpWhile([&] { return !done && std::chrono::steady_clock::now() < settled; });
    Admin({ "lpadmin", "-p", queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
    MainThread::PumpWhile([&] { return !done && std::chrono::steady_clock::now() < until; });
    page.join();
    // Removed ahead of the first ASSERT, which would return from the test and leave the queue
    // behind.
    Admin({ "lpadmin", "-x", queue });
    EXPECT_EQ(failure, "");

    // Two messages for the list, one "OK", one event and one "last" make five. Events of other
    // queues can add more in the middle, so the event is looked up from the end.
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(
        received[0],
        R"({ "id" : "list", "type" : "message", "data" : { "result" : ["LarkTrays", "LarkClosed", "LarkPdf", "LarkRaw"] } })");
    EXPECT_EQ(received[1], R"({ "id" : "list", "type" : "message", "last" : true })");
    EXPECT_EQ(received[2], R"({ "id" : "new", "type" : "message", "data" : { "result" : "OK" } })");
    const Json event = Json::parse(received[received.size() - 2]);
    EXPECT_EQ(event["data"]["event"], 1);
    EXPECT_EQ(event["data"]["update"]["Name"], queue);
    EXPECT_EQ(received.back(), R"({ "id" : "new", "type" : "message", "last" : true })");

    // Torn down from the users to the used: the server with its callback, the routers that point
    // to owner, then the watchers.
    server.reset();
    routers.clear();
    owner.SetWatchers({});
    jobs.reset();
    printers.reset();
    FreeGlobalPrinter();
}

} // namespace
} // namespace lark::test
