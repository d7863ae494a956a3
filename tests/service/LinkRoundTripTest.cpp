// Device links for a page connected over TLS: the real server with a router per connection, a
// WebSocket client that trusts only the test authority (and, like a browser, fails on a text
// frame that is not UTF-8), a serial port over a socat pty pair and a loopback TCP echo server.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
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
#include "LinkTestSupport.h"
#include "TestCertificates.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/SitePermissions.h"
#include "service/HandlerFactory.h"
#include "service/LinkHandlers.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"
#include "support/DeviceTestSupport.h"
#include "support/ScopedEnv.h"

namespace lark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Drives serial and TCP links end to end and compares the page's replies as exact text. The
// client's calls block, so RunPage puts TPage and the script on a second thread while the test's
// thread pumps the main-thread work that answers it. For an accepted origin the server's callback
// makes a router, which is given the shared handler factory. A script opens the link and waits for
// the reply, passes data each way, then closes; its results are checked after the thread has been
// joined.
const char* const PageOrigin = "https://pages.example";

// The page's side of one connection.
class TPage
{
public:
    explicit TPage(std::uint16_t port) : FContext(asio::ssl::context::tls_client), FClient(FIo, FContext)
    {
        FContext.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
        FContext.set_verify_mode(asio::ssl::verify_peer);
        // The connect goes to a numeric address, so the server name for the ClientHello has to be
        // set by hand, before the TLS handshake.
        SSL_set_tlsext_host_name(FClient.next_layer().native_handle(), "localhost");
        SSL_set1_host(FClient.next_layer().native_handle(), "localhost");
        FClient.next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        FClient.next_layer().handshake(asio::ssl::stream_base::client);
        // The decorator edits the upgrade request, so it must be set before the WebSocket
        // handshake; it supplies the Origin that OnCheckOrigin compares.
        FClient.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::origin, PageOrigin); }));
        FClient.handshake("localhost", "/");
        FClient.text(true);
    }
    ~TPage()
    {
        // The overload with an error code does not throw, which a destructor must not do; a
        // connection already lost just leaves its code here.
        beast::error_code ignored;
        FClient.close(websocket::close_code::normal, ignored);
    }

    void Send(const std::string& id, const char* type, const Json& data)
    {
        // The inner object is serialized first and travels as a string: { "close": true } becomes
        // "data":"{\"close\":true}". Replies, in contrast, carry their data as a nested object.
        FClient.write(asio::buffer(
            ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", ToCompactJSONText(data) } })));
    }
    // The next message's text; Beast fails the read on a text frame that is not UTF-8.
    std::string Read()
    {
        beast::flat_buffer buffer;
        FClient.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

private:
    asio::io_context FIo;
    asio::ssl::context FContext;
    websocket::stream<beast::ssl_stream<tcp::socket>> FClient;
};

std::string Message(const std::string& id, const std::string& dataText)
{
    // dataText is pasted in as it stands, so the expectation also fixes the reply's spacing and
    // the order of its members.
    return "{ \"id\" : \"" + id + "\", \"type\" : \"message\", \"data\" : " + dataText + " }";
}

class LinkRoundTrip : public testing::Test
{
protected:
    LinkRoundTrip()
    {
        RegisterLinkHandlers(*Factory);
        Server->RegisterGet = nullptr;
        Server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
        Server->OnCheckOrigin
            = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
                  if (origin != PageOrigin)
                      return false;
                  Routers.push_back(TSubscriberManager::Create(&Owner, Log, connection, Factory));
                  return true;
              };
        Server->Start();
        MainThread::PumpWhile([&] { return Server->Status() != 1; });
    }
    ~LinkRoundTrip() override
    {
        // The server's callback adds to Routers, so the server goes first; the routers then go
        // while Owner and Log, which they were given, still exist.
        Server.reset();
        Routers.clear();
    }

    // Runs the page on a thread of its own while the GUI thread serves the server and the links;
    // the page's failure, "" when none.
    std::string RunPage(const std::function<void(TPage&)>& script)
    {
        std::string failure;
        std::atomic<bool> done { false };
        std::thread page([&] {
            try {
                // Made inside the try block, so its destructor runs the closing handshake while
                // the GUI thread still pumps, before done is set.
                TPage client(Server->BoundPort());
                script(client);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        // Joining at once would hang: the page waits for replies that this thread has to serve.
        // The join afterwards makes failure readable here without a lock.
        MainThread::PumpWhile([&] { return !done.load(); });
        page.join();
        return failure;
    }

    TTempDir DataDir;
    // Declared after DataDir, so the variable is restored before the folder it names goes.
    TScopedEnv DataHome { "XDG_DATA_HOME", DataDir.Path() };
    TFakeMainWindow Owner;
    TMemoryEventLog Log;
    std::shared_ptr<THandlerFactory> Factory = std::make_shared<THandlerFactory>();
    std::vector<std::shared_ptr<TSubscriberManager>> Routers;
    std::unique_ptr<THTTPSServerListeningThread> Server = std::make_unique<THTTPSServerListeningThread>(0);
};

TEST_F(LinkRoundTrip, SerialLinkOverAPtyPairRelaysBothWays)
{
    TSocatPtyPair pair;
    ASSERT_TRUE(pair.Ready());
    const int device = open(pair.LinkB().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    std::vector<std::string> received;
    std::string toDevice;
    const std::string failure = RunPage([&](TPage& page) {
        page.Send("s1", "serial",
                  { { "port", pair.LinkA() },
                    { "baud_rate", 115200 },
                    { "data_bits", 0 },
                    { "flow_control", 0 },
                    { "parity", 0 },
                    { "stop_bits", 0 } });
        received.push_back(page.Read());
        page.Send("s1", "serial", { { "data", "AT+GMR\r\n" } });
        toDevice = ReadBytes(device, 8);
        // Mixes ASCII with the bytes 0x80 to 0xFF, 133 bytes in all: 0x80 must reach the page as
        // C2 80 and 0xFF as C3 BF.
        WriteAll(device, "OK " + HighBytes() + "\r\n");
        received.push_back(page.Read());
        page.Send("s1", "serial", { { "close", true } });
        received.push_back(page.Read());
    });
    // Closed before the assertions, since a failed ASSERT returns from the test at once.
    close(device);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(toDevice, "AT+GMR\r\n");
    EXPECT_EQ(
        received,
        (std::vector<std::string> { Message("s1", R"({ "result" : "Open" })"),
                                    Message("s1", "{ \"data\" : \"OK " + HighBytesAsText() + "\\r\\n\" }"),
                                    R"({ "id" : "s1", "type" : "message", "last" : true })" }));
}

TEST_F(LinkRoundTrip, TcpLinkToALoopbackEchoServerRelaysBothWays)
{
    TEchoServer echo;
    AddSiteToList("127.0.0.1:" + std::to_string(echo.Port()), true);
    std::vector<std::string> received;
    const std::string failure = RunPage([&](TPage& page) {
        page.Send("t1", "tcp", { { "address", "127.0.0.1" }, { "port", echo.Port() } });
        received.push_back(page.Read());
        page.Send("t1", "tcp", { { "data", "hello echo" } });
        received.push_back(page.Read());
        // Pushed by the device unasked, after the echo has been read, so that the two cannot merge
        // into one message.
        echo.Push(HighBytes());
        received.push_back(page.Read());
        page.Send("t1", "tcp", { { "close", true } });
        received.push_back(page.Read());
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(received,
              (std::vector<std::string> { Message("t1", R"({ "result" : "Connected" })"),
                                          Message("t1", R"({ "data" : "hello echo" })"),
                                          Message("t1", "{ \"data\" : \"" + HighBytesAsText() + "\" }"),
                                          R"({ "id" : "t1", "type" : "message", "last" : true })" }));
    // One accept shows that opening, data and closing all used the same connection.
    EXPECT_EQ(echo.Accepted(), 1);
}

} // namespace
} // namespace lark::test
