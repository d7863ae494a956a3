// A page connected over TLS asks "ping" and "about": the real server with a router per
// connection and the one-shot handler, a WebSocket client that trusts only the test authority,
// and the exact frames it receives.
#include <atomic>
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
#include <gtest/gtest.h>

#include "TestCertificates.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/MiscHandler.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(PingRoundTrip, APageOverTlsGetsPongThenTheFinalMessage)
{
    TMemoryEventLog log;
    auto factory = std::make_shared<THandlerFactory>();
    RegisterMiscHandlers(*factory);
    std::vector<std::shared_ptr<TSubscriberManager>> routers;

    auto server = std::make_unique<THTTPSServerListeningThread>(0);
    server->RegisterGet = nullptr;
    server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    server->OnCheckOrigin
        = [&](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              if (origin != "https://pages.example")
                  return false;
              routers.push_back(TSubscriberManager::Create(nullptr, log, connection, factory));
              return true;
          };
    server->Start();
    MainThread::PumpWhile([&] { return server->Status() != 1; });
    const std::uint16_t port = server->BoundPort();

    // The page, on a thread of its own while the GUI thread runs the server's hand-overs. Two
    // requests at once: each is answered with its own id.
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
            client.text(true);
            client.write(asio::buffer(std::string(R"({"id":"p1","type":"ping"})")));
            client.write(asio::buffer(std::string(R"({"id":"a1","type":"about","data":"{}"})")));
            while (received.size() < 4) {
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
    MainThread::PumpWhile([&] { return !done.load(); });
    page.join();
    ASSERT_EQ(failure, "");

    EXPECT_EQ(received,
              (std::vector<std::string> {
                  R"({ "id" : "p1", "type" : "message", "data" : { "pong" : null } })",
                  R"({ "id" : "p1", "type" : "message", "last" : true })",
                  R"({ "id" : "a1", "type" : "message", "data" : { "result" : "1.0.0.0" } })",
                  R"({ "id" : "a1", "type" : "message", "last" : true })",
              }));
    EXPECT_TRUE(log.Entries().empty());

    server.reset();
    routers.clear();
}

} // namespace
} // namespace lark::test
