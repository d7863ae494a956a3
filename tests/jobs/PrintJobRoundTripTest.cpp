// A page connected over TLS prints a raw job: the real server with a router per connection, a
// WebSocket client that trusts only the test authority, the print-jobs watcher over the private
// CUPS server's notifications, and the raw queue LarkRaw whose listener captures what it prints.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobMessageBuilder.h"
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
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

TEST(PrintJobRoundTrip, ARawJobOverTlsPrintsByteForByteAndEndsWithDone)
{
    MakeGlobalPrinter();
    TMemoryEventLog log;
    auto watcher = std::make_shared<TPrintJobsWatcher>(log, 2, NewSpoolerChangeSource(50ms));
    watcher->Start();
    TFakeMainWindow owner;
    owner.SetWatchers({ watcher, nullptr, nullptr });
    auto factory = std::make_shared<THandlerFactory>();
    RegisterPrintJobHandlers(*factory);
    std::vector<std::shared_ptr<TSubscriberManager>> routers;

    auto server = std::make_unique<THTTPSServerListeningThread>(0);
    server->RegisterGet = nullptr;
    server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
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

    std::string data("\x1b%-12345X@PJL JOB\r\n\0\xff", 22);
    for (int i = 0; i < 300000; ++i)
        data += static_cast<char>((i * 13) % 256);
    const TBytes message = JobMessage("", Bytes(data), R"({"type":1,"name":"LarkRaw"})");
    const std::string frame = std::string("iwj\x02", 4) + std::string(message.begin(), message.end())
        + std::string(2, '\0') + "tlsjob01";
    const auto before = Captures();

    // The page, on a thread of its own while the GUI thread runs the server's hand-overs.
    std::vector<std::string> received;
    std::string failure;
    std::atomic<bool> done { false };
    std::thread page([&] {
        try {
            asio::io_context io;
            asio::ssl::context context(asio::ssl::context::tls_client);
            context.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
            context.set_verify_mode(asio::ssl::verify_peer);
            websocket::stream<beast::ssl_stream<tcp::socket>> client(io, context);
            SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost");
            SSL_set1_host(client.next_layer().native_handle(), "localhost");
            client.next_layer().next_layer().connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            client.next_layer().handshake(asio::ssl::stream_base::client);
            client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::origin, "https://pages.example");
            }));
            client.handshake("localhost", "/");
            client.binary(true);
            client.write(asio::buffer(frame));
            // Until the final message.
            while (received.empty() || received.back().find("\"last\" : true") == std::string::npos) {
                beast::flat_buffer buffer;
                client.read(buffer);
                received.push_back(beast::buffers_to_string(buffer.data()));
            }
            client.close(websocket::close_code::normal);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    MainThread::PumpWhile([&] { return !done.load() && std::chrono::steady_clock::now() < deadline; });
    if (!done.load())
        server.reset(); // ends the page's connection, so that the page's thread returns
    page.join();
    ASSERT_EQ(failure, "");

    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(
        received.front(),
        R"({ "id" : "tlsjob01", "type" : "message", "data" : { "result" : "Parsing OK. Starting printing" } })");
    for (std::size_t i = 1; i + 2 < received.size(); ++i)
        EXPECT_TRUE(Json::parse(received[i])["data"].contains("state-description")) << received[i];
    EXPECT_EQ(received[received.size() - 2],
              R"({ "id" : "tlsjob01", "type" : "message", "data" : { "result" : "InkwellJob done" } })");
    EXPECT_EQ(received.back(), R"({ "id" : "tlsjob01", "type" : "message", "last" : true })");

    const std::set<fs::path> added = CapturesSince(before);
    ASSERT_EQ(added.size(), 1u);
    std::ifstream in(*added.begin(), std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(captured == data) << captured.size() << " bytes captured of " << data.size();

    // Once the server has ended the connection (and with it the connection's spool), nothing of
    // the job is left in the private temporary folder.
    server.reset();
    routers.clear();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> {});
    watcher.reset();
    FreeGlobalPrinter();
}

} // namespace
} // namespace lark::test
