/*
 * Runs a real THTTPSServerListeningThread on loopback and talks to it with TLS and WebSocket
 * clients, checking both what the client receives and what the GUI thread is handed. The test body
 * plays the GUI thread: the server's callbacks and the listener's methods run while it pumps
 * MainThread, so client calls that wait for an answer go to a second thread through OffGui.
 * StartServer wires the callbacks to the fixture's vectors and pumps until the server listens or
 * reports an error. The origin check attaches the fixture's recorder, which turns messages and the
 * end of a connection into values the tests compare. What the server does after a client call has
 * returned may still be waiting in a hand-over, so tests pump for the expected state before they
 * compare.
 */
#include "service/ServerThread.h"

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestCertificates.h"
#include "common/Stream.h"
#include "platform/CorHTTP.h"
#include "platform/MainThread.h"
#include "platform/SystemInfo.h"

namespace lark {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::GetTestCertificates;

// Runs fn on a thread of its own while the GUI thread keeps running the server's hand-overs.
// Returns the text of an exception fn threw, else "".
std::string OffGui(const std::function<void()>& fn)
{
    // The flag is atomic because the pumping thread polls it while fn runs. The failure text needs
    // no lock: it is read only after the join.
    std::atomic<bool> done { false };
    std::string failure;
    std::thread thread([&] {
        try {
            fn();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the whole process through
            // std::terminate, so it is turned into text that the caller can compare with "".
            failure = e.what();
        }
        // Set after the catch block, so that a throwing fn ends the pump as well; otherwise the
        // test would pump forever.
        done = true;
    });
    // Running fn right here would hang: a client waiting for its greeting needs the origin check,
    // and that check is handed to this very thread.
    MainThread::PumpWhile([&] { return !done.load(); });
    thread.join();
    return failure;
}

// A free port on both loopback addresses (taken and released at once).
std::uint16_t PickFreePort()
{
    // Port 0 lets the kernel choose a free IPv4 port, and the same number is then tried on ::1. If
    // it is taken there, both acceptors close at the end of the round and another port is drawn,
    // up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        asio::io_context io;
        tcp::acceptor v4(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = v4.local_endpoint().port();
        beast::error_code error;
        tcp::acceptor v6(io);
        v6.open(tcp::v6(), error);
        // The option has to be set between open and bind. Each call overwrites error, so the check
        // below sees the result of bind alone; a failed open still shows there, since binding an
        // unopened socket fails too.
        v6.set_option(asio::ip::v6_only(true), error);
        v6.bind(tcp::endpoint(asio::ip::make_address("::1"), port), error);
        if (!error)
            return port;
    }
    // No pair was found in 20 rounds, which is also the outcome on a machine without IPv6.
    return 0;
}

// The listener that the fixture's origin check gives to accepted connections. Texts and binaries
// go into one list with a prefix, so a single comparison covers kind, content and order. Tests
// that run several rounds put a new recorder in place for each, so that its counts start from
// zero.
struct TRecorder : ConnectionListener
{
    std::vector<std::string> Frames; // "text:..." or "binary:..."
    std::vector<unsigned> SpoolModes; // of the spool file and its folder, at each binary message
    std::string SpoolFolder;
    int Ended = 0;
    // Run at the start of each message, before it is recorded (a nested event loop, say).
    std::function<void()> BeforeMessage;

    void OnTextMessage(const std::string& text) override
    {
        // Runs before the text is touched, so a hook that ends the connection in a nested loop
        // also checks that the text outlives the connection.
        if (BeforeMessage)
            BeforeMessage();
        Frames.push_back("text:" + text);
    }
    void OnBinaryMessage(TStream& message) override
    {
        if (BeforeMessage)
            BeforeMessage();
        // The size is taken and the stream rewound before the read, so the copy holds the whole
        // message wherever the position stood on arrival.
        std::string bytes(static_cast<std::size_t>(message.GetSize()), '\0');
        message.SetPosition(0);
        message.Read(bytes.data(), bytes.size());
        Frames.push_back("binary:" + bytes);
        // Only a file stream has a path to look at. The mask 0777 drops the file type bits, and
        // the file's mode is pushed before its folder's, so a private spool reads as 0600, 0700.
        if (auto* file = dynamic_cast<TFileStream*>(&message)) {
            struct stat info
            {
            };
            ::stat(file->FileName().c_str(), &info);
            SpoolModes.push_back(info.st_mode & 0777);
            // The folder is what stands before the last slash: "/tmp/a/b" gives "/tmp/a". It is
            // kept so that a test can check later that it has been removed.
            const std::string folder = file->FileName().substr(0, file->FileName().rfind('/'));
            ::stat(folder.c_str(), &info);
            SpoolModes.push_back(info.st_mode & 0777);
            SpoolFolder = folder;
        }
    }
    void OnConnectionEnded() override { ++Ended; }
};

// State shared by the server's callbacks and the test body. The callbacks capture this fixture,
// and each test keeps its server in a local variable, so the server is destroyed before the
// members it writes to.
class ServerThreadTest : public ::testing::Test
{
protected:
    // A server on a free port, accepting the origins in Allowed and greeting them from inside the
    // origin check.
    std::unique_ptr<THTTPSServerListeningThread>
    StartServer(std::int32_t defaultPort = 0,
                const std::function<void(THTTPSServerListeningThread&)>& configure = nullptr)
    {
        // What an earlier server of the same test reported does not count as this one's start.
        Statuses.clear();
        // The pump below stops at the first error, so one left from an earlier round would end it
        // before the new server listens.
        Errors.clear();
        auto server
            = std::make_unique<THTTPSServerListeningThread>(defaultPort ? defaultPort : PickFreePort());
        server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
        server->OnStatus = [this](int status) { Statuses.push_back(status); };
        server->OnError = [this](const std::string& text) { Errors.push_back(text); };
        // The recorder is looked up at the time of the call, so a test may replace it before a
        // client connects. A refused origin is recorded too but gets no listener. The text is sent
        // before true is returned, which lets tests check that a reply queued inside the check
        // reaches the client first.
        server->OnCheckOrigin
            = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
                  Origins.push_back(origin);
                  Connections.push_back(connection);
                  if (!Allowed.count(origin))
                      return false;
                  connection->SetListener(Recorder);
                  connection->SendText("accepted");
                  return true;
              };
        // Runs after the default callbacks are set and before the start, so a test can replace any
        // of them or change a limit before a connection exists.
        if (configure)
            configure(*server);
        server->Start();
        // Status 0 alone does not end the wait, status 1 does. An error ends it too, so a failed
        // start returns to the test instead of hanging in the pump.
        MainThread::PumpWhile(
            [this] { return Errors.empty() && (Statuses.empty() || Statuses.back() != 1); });
        return server;
    }

    std::shared_ptr<TRecorder> Recorder = std::make_shared<TRecorder>();
    // Compared as whole strings, so another scheme, port or letter case would be a different
    // origin and be refused.
    std::set<std::string> Allowed { "https://pages.example" };
    std::vector<std::string> Origins;
    std::vector<std::shared_ptr<THTTPSServerThread>> Connections;
    std::vector<int> Statuses;
    std::vector<std::string> Errors;
};

// A client context that trusts just the given authority. With verify_peer the handshake throws
// when the server's chain does not lead to it; the tests pass the server's own authority, or a
// stranger's to provoke that failure.
asio::ssl::context ClientContext(const std::string& trustedPem)
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(trustedPem));
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

using TClientSocket = beast::ssl_stream<tcp::socket>;

void ConnectTls(TClientSocket& stream, std::uint16_t port, const std::string& address = "127.0.0.1")
{
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    SSL_set1_host(stream.native_handle(), "localhost");
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port));
    stream.handshake(asio::ssl::stream_base::client);
}

// Sends the request bytes over TLS and reads what comes back until the peer closes, or until
// stopAfterBytes bytes follow the end of the response's header.
std::string RawExchange(std::uint16_t port, const std::string& request, std::size_t stopAfterBytes = 0)
{
    asio::io_context io;
    auto context = ClientContext(GetTestCertificates().AuthorityPem);
    TClientSocket stream(io, context);
    ConnectTls(stream, port);
    asio::write(stream, asio::buffer(request));
    std::string answer;
    char buffer[4096];
    // With stopAfterBytes at 0 the loop runs until the peer closes. A limit is for answers after
    // which the server may keep the connection open, such as a close frame that this raw client
    // does not reply to.
    while (true) {
        beast::error_code error;
        const auto count = stream.read_some(asio::buffer(buffer), error);
        // Appended before the error is looked at, because a read may deliver its last bytes
        // together with the error.
        answer.append(buffer, count);
        const auto headerEnd = answer.find("\r\n\r\n");
        // The 4 is the length of the blank line's "\r\n\r\n". With that mark at offset 120 and
        // stopAfterBytes 4, reading stops once 128 bytes are there.
        if (stopAfterBytes && headerEnd != std::string::npos
            && answer.size() >= headerEnd + 4 + stopAfterBytes)
            break;
        if (error)
            break;
    }
    return answer;
}

std::string UpgradeRequest(const std::string& path, const std::string& extraHeaders)
{
    // The last "\r\n" closes the header, so each line in extraHeaders must bring its own line end;
    // an empty string is valid too. The key can be fixed because the raw callers do not check the
    // accept value computed from it.
    return "GET " + path
        + " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + extraHeaders + "\r\n";
}

using TClient = websocket::stream<TClientSocket>;

void OpenClient(TClient& client,
                std::uint16_t port,
                const std::string& origin,
                const std::string& address = "127.0.0.1")
{
    ConnectTls(client.next_layer(), port, address);
    // Has to be set before the handshake, which applies it to the upgrade request. Beast writes
    // this field as "Origin", the one spelling the server takes; other spellings are tested with
    // UpgradeRequest.
    client.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    client.handshake("localhost", "/");
}

std::string ReadText(TClient& client)
{
    // Reads one whole message, however many frames it came in, and does not tell text from binary.
    // It blocks until a message arrives and throws when the connection closes, so it belongs on a
    // thread other than the GUI's.
    beast::flat_buffer buffer;
    client.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

TEST_F(ServerThreadTest, RequestWithoutTheExactOriginHeaderIsClosedWithoutAnswer)
{
    auto server = StartServer();
    // No origin header at all, then the right origin under a lower-case and an upper-case name.
    // Each value ends its own header line.
    const struct
    {
        const char* Header;
    } cases[] = { { "" }, { "origin: https://pages.example\r\n" }, { "ORIGIN: https://pages.example\r\n" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Header);
        std::string answer;
        // The empty failure text shows that the TLS handshake and the write went through.
        // RawExchange ends quietly on a read error, so the empty answer below means that the
        // server closed without sending a single HTTP byte.
        EXPECT_EQ(OffGui([&] { answer = RawExchange(server->BoundPort(), UpgradeRequest("/", c.Header)); }),
                  "");
        EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(Origins.empty());
}

TEST_F(ServerThreadTest, RefusedOriginGetsCloseFrame403AndTrimmedOriginIsChecked)
{
    auto server = StartServer();
    std::string answer;
    // Three headers compete. The lower-case one is passed over, the first exact "Origin" is taken
    // with its tab and spaces trimmed, and the second exact one is ignored, so the check is asked
    // once, about other.example.
    const std::string failure = OffGui([&] {
        answer = RawExchange(server->BoundPort(),
                             UpgradeRequest("/p?q=1",
                                            "origin: https://lower.example\r\n"
                                            "Origin: \t https://other.example  \r\n"
                                            "Origin: https://second.example\r\n"),
                             4);
    });
    EXPECT_EQ(failure, "");
    ASSERT_EQ(Origins, std::vector<std::string> { "https://other.example" });
    EXPECT_EQ(Connections.at(0)->RequestPath(), "/p?q=1");
    ASSERT_NE(answer.find("HTTP/1.1 101"), std::string::npos) << answer;
    // The four bytes after the HTTP header are one WebSocket frame: 0x88 is a final close frame,
    // 0x02 an unmasked payload of two bytes, and 0x01 0x93 the code in network order, 1 * 256 +
    // 147 = 403.
    const std::string frame = answer.substr(answer.find("\r\n\r\n") + 4, 4);
    EXPECT_EQ(frame, std::string("\x88\x02\x01\x93", 4));
    // Nothing the refused check queued goes out, and the router never hears of the connection.
    EXPECT_TRUE(Recorder->Frames.empty());
}

TEST_F(ServerThreadTest, AcceptedConnectionHandsOverMessagesInOrder)
{
    // The events of a connection wait in a bounded queue for the GUI thread; a queue of one makes
    // the connection thread wait at every message.
    for (const std::size_t bound : { std::size_t(1), std::size_t(256) }) {
        SCOPED_TRACE(bound);
        // A new recorder and an empty list, so that the end counted and the connection at index 0
        // belong to this round.
        Recorder = std::make_shared<TRecorder>();
        Connections.clear();
        auto server
            = StartServer(0, [bound](THTTPSServerListeningThread& s) { s.MaxInboundMessages = bound; });
        std::string greeting;
        // Sent below in pieces of 1000 bytes, which makes 200 frames. The piece at offset 199000
        // is the first whose end reaches 200000, and it carries the final flag.
        const std::string big(200000, 'x');
        EXPECT_EQ(OffGui([&] {
                      asio::io_context io;
                      auto context = ClientContext(GetTestCertificates().AuthorityPem);
                      TClient client(io, context);
                      OpenClient(client, server->BoundPort(), "https://pages.example");
                      // The reply sent from inside the origin check comes first.
                      greeting = ReadText(client);
                      client.text(true);
                      client.write(asio::buffer(std::string("one")));
                      // Neither this empty text nor the empty binary after it appears in the
                      // expected frames: the listener is not called for empty messages.
                      client.write(asio::buffer(std::string()));
                      client.binary(true);
                      client.write(asio::buffer(std::string()));
                      // One binary message in many frames.
                      for (std::size_t offset = 0; offset < big.size(); offset += 1000)
                          client.write_some(offset + 1000 >= big.size(),
                                            asio::buffer(big.data() + offset, 1000));
                      client.text(true);
                      client.write(asio::buffer(std::string("two")));
                      client.close(websocket::close_code::normal);
                  }),
                  "");
        EXPECT_EQ(greeting, "accepted");
        // The client's close can return before the GUI thread has been handed the end, so the
        // events still queued are run first.
        MainThread::PumpWhile([&] { return Recorder->Ended == 0; });
        EXPECT_EQ(Recorder->Frames, (std::vector<std::string> { "text:one", "binary:" + big, "text:two" }));
        // In the expected statuses 0, 1 come from the start, the first 2, 1 from the empty binary
        // and the second 2, 1 from the large one: its 200 frames give one 2, not one each.
        EXPECT_EQ(Recorder->Ended, 1);
        // Status 2 while the frames arrive, 1 after each binary message (the empty one too).
        EXPECT_EQ(Statuses, (std::vector<int> { 0, 1, 2, 1, 2, 1 }));
        EXPECT_EQ(Connections.at(0)->Origin(), "https://pages.example");
        // The spool is private to the user and gone with the connection.
        EXPECT_EQ(Recorder->SpoolModes, (std::vector<unsigned> { 0600, 0700 }));
        // The end is delivered before the connection is gone altogether. The folder is looked for
        // only after the count has dropped to zero.
        MainThread::PumpWhile([&] { return server->ConnectionCount() > 0; });
        EXPECT_NE(::access(Recorder->SpoolFolder.c_str(), F_OK), 0);
        // A search backwards from position 0 can match only at the start, so this asks whether the
        // folder lies under TMPDIR, which must be set when the tests run.
        EXPECT_EQ(Recorder->SpoolFolder.rfind(std::string(std::getenv("TMPDIR")) + "/", 0), 0u);
        // Sends on the ended connection do nothing.
        Connections.at(0)->SendText("late");
    }
}

TEST_F(ServerThreadTest, ListensOnLoopbackOnlyBothFamilies)
{
    auto server = StartServer();
    // The expected sets below hold both families, so without IPv6 there is nothing to compare.
    ASSERT_TRUE(server->HasIPv6());
    // Holds addresses without their port. A socket bound to all interfaces would appear as zeros,
    // an extra entry that breaks the comparison.
    std::set<std::string> listening;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream file(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            char portHex[8];
            // The kernel prints the port as four upper-case hex digits after a colon, so 27500 is
            // looked for as ":6B6C". State "0A" in the test below means listening, and the same
            // five characters are cut off to leave the address.
            std::snprintf(portHex, sizeof portHex, ":%04X", server->BoundPort());
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == portHex)
                listening.insert(local.substr(0, local.size() - 5));
        }
    }
    // 127.0.0.1 and ::1 as the kernel prints them on a little-endian machine.
    EXPECT_EQ(listening, (std::set<std::string> { "0100007F", "00000000000000000000000001000000" }));
    // The same through ss, when it is installed.
    if (::access("/usr/bin/ss", X_OK) == 0) {
        const std::string command
            = "/usr/bin/ss -ltnH 'sport = :" + std::to_string(server->BoundPort()) + "'";
        // Closes the pipe with pclose when the block ends. If the command cannot be started the
        // pointer is null, the loop does not run, and the empty set fails the comparison.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        std::set<std::string> local;
        char line[512];
        while (pipe && std::fgets(line, sizeof line, pipe.get())) {
            std::istringstream fields(line);
            std::string state, receiveQueue, sendQueue, address;
            fields >> state >> receiveQueue >> sendQueue >> address;
            local.insert(address);
        }
        const std::string port = std::to_string(server->BoundPort());
        EXPECT_EQ(local, (std::set<std::string> { "127.0.0.1:" + port, "[::1]:" + port }));
    }

    // Both addresses serve.
    for (const char* address : { "127.0.0.1", "::1" }) {
        std::string greeting;
        EXPECT_EQ(OffGui([&] {
                      asio::io_context io;
                      auto context = ClientContext(GetTestCertificates().AuthorityPem);
                      TClient client(io, context);
                      OpenClient(client, server->BoundPort(), "https://pages.example", address);
                      greeting = ReadText(client);
                      client.close(websocket::close_code::normal);
                  }),
                  "");
        EXPECT_EQ(greeting, "accepted") << address;
    }
}

TEST_F(ServerThreadTest, ClientThatDoesNotTrustTheServerIsReportedAsSslError)
{
    auto server = StartServer();
    const std::string failure = OffGui([&] {
        asio::io_context io;
        // The client trusts another authority, so it breaks off the handshake itself and sends the
        // server a TLS alert.
        auto context = ClientContext(GetTestCertificates().StrangerPem);
        TClientSocket stream(io, context);
        ConnectTls(stream, server->BoundPort());
    });
    EXPECT_NE(failure, "");
    // The client fails first; the server's report of the alert reaches the GUI thread later. Alert
    // 48 is the TLS number for an unknown authority, and Remote says that the other side raised
    // it.
    MainThread::PumpWhile([&] { return Errors.empty(); });
    EXPECT_EQ(Errors.at(0), "[ERROR] SSL Error. Code: 48, IsFatal: true, Remote: true");
}

TEST_F(ServerThreadTest, SendsFromSeveralThreadsKeepEachSendersOrderAlsoWhenSentTogether)
{
    auto server = StartServer();
    constexpr int Senders = 4;
    constexpr int PerSender = 200;
    std::vector<std::string> received;
    EXPECT_EQ(
        OffGui([&] {
            asio::io_context io;
            auto context = ClientContext(GetTestCertificates().AuthorityPem);
            TClient client(io, context);
            OpenClient(client, server->BoundPort(), "https://pages.example");
            ReadText(client);
            // Reading the list on this thread works because the origin check added the connection
            // before it sent the greeting just read.
            auto connection = Connections.at(0);
            std::vector<std::thread> senders;
            for (int s = 0; s < Senders; ++s) {
                // Texts, binaries and texts sent together (a reply with its final message).
                senders.emplace_back([connection, s] {
                    const auto text = [s](int i) { return std::to_string(s) + ":" + std::to_string(i); };
                    for (int i = 0; i < PerSender;) {
                        // Index 0 goes as text, 1 as binary, 2 and 3 together, 4 as binary, 5 and
                        // 6 together, and so on. The last index goes as text whatever its
                        // remainder, so a pair cannot run past PerSender.
                        if (i % 3 == 0 || i + 1 == PerSender) {
                            connection->SendText(text(i++));
                        } else if (i % 3 == 1) {
                            const std::string bytes = text(i++);
                            connection->SendBinary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
                        } else {
                            connection->SendTexts({ text(i), text(i + 1) });
                            i += 2;
                        }
                    }
                });
            }
            // The client reads nothing until all senders are done, so their 800 short messages
            // must find room without a reader.
            for (auto& sender : senders)
                sender.join();
            for (int n = 0; n < Senders * PerSender; ++n)
                received.push_back(ReadText(client));
            client.close(websocket::close_code::normal);
        }),
        "");
    // The next index expected from each sender. Senders may interleave freely, but "2:17" is right
    // only if 17 messages of sender 2 came before it. Ending at 200 for each shows that nothing
    // was lost.
    std::vector<int> next(Senders, 0);
    for (const auto& message : received) {
        const int sender = std::stoi(message.substr(0, message.find(':')));
        const int index = std::stoi(message.substr(message.find(':') + 1));
        EXPECT_EQ(index, next.at(sender)) << message;
        next.at(sender) = index + 1;
    }
    EXPECT_EQ(next, std::vector<int>(Senders, PerSender));
}

TEST_F(ServerThreadTest, PageThatStopsReadingIsDisconnected)
{
    auto server = StartServer();
    // Set before the client connects: 1 MiB, which is four of the chunks below.
    server->MaxQueuedBytes = 1 << 20;
    // The client lives in the test body, not inside OffGui, so it stays connected without reading
    // while the chunks are sent.
    asio::io_context io;
    auto context = ClientContext(GetTestCertificates().AuthorityPem);
    TClient client(io, context);
    EXPECT_EQ(OffGui([&] {
                  OpenClient(client, server->BoundPort(), "https://pages.example");
                  ReadText(client);
              }),
              "");
    auto connection = Connections.at(0);
    const std::vector<std::uint8_t> chunk(256 * 1024, 7);
    // The client reads nothing more: the socket buffers fill, then the queue; the sender never
    // blocks.
    // 100 MiB: more than the loopback socket buffers (at most 36 MiB here) and the queue's limit.
    for (int i = 0; i < 400 && Recorder->Ended == 0; ++i)
        connection->SendBinary(chunk);
    // Waits for the end to be delivered and for the connection to be gone, so that a second end
    // would be counted too.
    MainThread::PumpWhile([&] { return Recorder->Ended == 0 || server->ConnectionCount() > 0; });
    EXPECT_EQ(Recorder->Ended, 1);
}

TEST_F(ServerThreadTest, ShutdownWithAHandOverPendingEndsEveryConnectionOnce)
{
    auto server = StartServer();
    asio::io_context io;
    auto context = ClientContext(GetTestCertificates().AuthorityPem);
    TClient client(io, context);
    EXPECT_EQ(OffGui([&] {
                  OpenClient(client, server->BoundPort(), "https://pages.example");
                  ReadText(client);
              }),
              "");
    // The GUI thread does not run hand-overs now: the message waits in one.
    std::thread writer([&] {
        client.text(true);
        client.write(asio::buffer(std::string("pending")));
    });
    // A plain join instead of OffGui, which would pump and deliver the message. The write returns
    // once the bytes are handed to the socket, and the pause gives the connection thread time to
    // read them and wait for the GUI thread.
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Destroys the server on the GUI thread while a connection may be waiting for that same
    // thread; a shutdown that merely joined would hang.
    server.reset();
    // Nothing is pumped after the reset, so the end must have been delivered by the time it
    // returned. The waiting message may be delivered or dropped, hence at most one frame.
    EXPECT_EQ(Recorder->Ended, 1);
    EXPECT_LE(Recorder->Frames.size(), 1u);
}

TEST(ParseInstanceRegistrationTest, ItemsAreTakenByPosition)
{
    // The first item's value is the user and the second's the port, whatever the items are called.
    // That is why xxxx and yyyy parse, while port before user fails: "bob" would have to be the
    // number. The other refusals are a missing or empty value, trailing letters, a port outside
    // the 16-bit range, no question mark and another path.
    const struct
    {
        const char* Path;
        bool Parsed;
        const char* User;
        std::int32_t Port;
    } cases[] = {
        { "/setLARKInstance?user=bob&port=27500", true, "bob", 27500 },
        { "/setLARKInstance?xxxx=bob&yyyy=27500&more", true, "bob", 27500 },
        { "/setLARKInstance?port=27500&user=bob", false, "", 0 },
        { "/setLARKInstance?user=bob", false, "", 0 },
        { "/setLARKInstance?user=bob&port=27x", false, "", 0 },
        { "/setLARKInstance?user=bob&port=", false, "", 0 },
        { "/setLARKInstance?user=&port=1", false, "", 0 },
        { "/setLARKInstance?user=bob&port=70000", false, "", 0 },
        { "/setLARKInstance?user=bob&port=-1", false, "", 0 },
        { "/setLARKInstance&user=bob&port=1", false, "", 0 },
        { "/other?user=bob&port=1", false, "", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        std::string user;
        std::int32_t port = 0;
        EXPECT_EQ(ParseInstanceRegistration(c.Path, user, port), c.Parsed);
        // The outputs are compared only on success; after a refusal their content is left open.
        if (c.Parsed) {
            EXPECT_EQ(user, c.User);
            EXPECT_EQ(port, c.Port);
        }
    }
}

TEST_F(ServerThreadTest, RegistrationIsKeptOnlyForTheSocketsOwnUser)
{
    auto server = StartServer();
    // An empty name would make every registration for it unparsable, and the test would then
    // compare nothing useful.
    const std::string me = GetWindowsUserName();
    ASSERT_FALSE(me.empty());
    // "nobody" exists on Debian and is never the user running the tests.
    const std::string other = GetWindowsUserName() == "nobody" ? "root" : "nobody";
    // Port 1111 is registered first. The second request reads 2222 as the user, the next two name
    // other users, and the last one turns 1111 into 5555.
    const std::string requests[] = {
        "/setLARKInstance?user=" + me + "&port=1111",    "/setLARKInstance?port=2222&user=" + me,
        "/setLARKInstance?user=" + other + "&port=3333", "/setLARKInstance?user=second&port=4444",
        "/setLARKInstance?user=" + me + "&port=5555",
    };
    for (const auto& path : requests) {
        EXPECT_EQ(OffGui([&] {
                      RawExchange(server->BoundPort(),
                                  "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
                  }),
                  "");
    }
    // Only the registrations of the socket's own user count; the later port replaced the earlier
    // ones (the instance's own entry included) in place.
    const Json expected = { { "instances", Json::array({ { { "user", me }, { "port", 5555 } } }) } };
    // Read without further pumping: each registration has to be complete by the time the server
    // closes its request, which is what RawExchange waited for.
    EXPECT_EQ(server->GetInstancesJSON(), expected);
}

TEST_F(ServerThreadTest, PortTakenGivesAFreePortAndOneRegistrationAtTheDefaultPort)
{
    auto first = StartServer();
    // The registration's HTTPS client trusts our test authority only.
    const std::string bundle = std::string(std::getenv("TMPDIR")) + "/authority.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is used.
    std::ofstream(bundle) << GetTestCertificates().AuthorityPem;
    auto services = GetHTTPServices();
    services.TrustedCAFile = bundle;
    // This setting applies to the whole process, so the last lines of the test take it back. The
    // checks in between are all EXPECT, which do not leave the test early.
    SetHTTPServices(services);

    std::vector<std::string> secondErrors;
    std::vector<int> secondStatuses;
    // Wired by hand because StartServer stops pumping at the first error, and here an error is
    // expected on the way to a working server. Own vectors also keep the two servers' reports
    // apart.
    auto second = std::make_unique<THTTPSServerListeningThread>(first->DefaultPort());
    second->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    second->OnError = [&](const std::string& text) { secondErrors.push_back(text); };
    second->OnStatus = [&](int status) { secondStatuses.push_back(status); };
    second->Start();
    auto* raw = second.get();
    // One pump runs the hand-overs of both servers, which is needed: the second registers through
    // a request that the first has to answer.
    MainThread::PumpWhile([raw] { return !raw->Registered(); });
    EXPECT_EQ(secondErrors,
              std::vector<std::string> {
                  "Failed to bind socket to the default port. Try binding to another one." });
    // The same sequence as a start on a free port: the failed bind shows up as an error text, not
    // as a further status.
    EXPECT_EQ(secondStatuses, (std::vector<int> { 0, 1 }));
    EXPECT_NE(second->BoundPort(), first->BoundPort());
    EXPECT_NE(second->BoundPort(), 0);
    const std::string me = GetWindowsUserName();
    // One registry entry per user: the same user's second instance replaces the port in place.
    const Json expected
        = { { "instances", Json::array({ { { "user", me }, { "port", second->BoundPort() } } }) } };
    EXPECT_EQ(first->GetInstancesJSON(), expected);
    // The second lists nobody: it registered elsewhere.
    EXPECT_EQ(second->GetInstancesJSON(), (Json { { "instances", Json::array() } }));
    services.TrustedCAFile.clear();
    SetHTTPServices(services);
}

// Terminates connection from a nested event loop and runs that loop until the connection has ended
// altogether: its thread is gone and its end delivered.
void TerminateInNestedLoop(THTTPSServerListeningThread& server, THTTPSServerThread& connection)
{
    // Runs on the GUI thread inside a callback of the connection it ends, so the caller must hold
    // a reference to it. The count covers the whole server: with a second connection open the loop
    // would not finish.
    connection.Terminate();
    MainThread::PumpWhile([&] { return server.ConnectionCount() > 0; });
}

// A client with its own I/O context, connected with an allowed origin and past the greeting.
struct TPageClient
{
    explicit TPageClient(std::uint16_t port)
    {
        // Waits for the origin check, so it must be constructed away from the GUI thread. A failed
        // connect throws out of the constructor.
        OpenClient(Socket, port, "https://pages.example");
        ReadText(Socket);
    }

    // Declaration order matters: the socket is built from the I/O context and the TLS context, so
    // it comes last and is destroyed first.
    asio::io_context Io;
    asio::ssl::context Context = ClientContext(GetTestCertificates().AuthorityPem);
    TClient Socket { Io, Context };
};

// Reads until the server closes the connection.
void ReadUntilClosed(TClient& client)
{
    beast::flat_buffer buffer;
    beast::error_code error;
    // Leaves on any error, a clean close as well as a cut connection, and does not throw, so
    // OffGui still returns "".
    while (!error)
        client.read(buffer, error);
}

TEST_F(ServerThreadTest, ConnectionTerminatedFromANestedLoopInsideItsOwnOriginCheck)
{
    // A listener set before the loop hears of the end inside it; one set after, once it has returned.
    for (const bool listenerFirst : { true, false }) {
        SCOPED_TRACE(listenerFirst);
        Recorder = std::make_shared<TRecorder>();
        // The check needs the server, which StartServer returns only after the check is installed.
        // The pointer is filled before the first client connects.
        THTTPSServerListeningThread* raw = nullptr;
        // Stays at -1 if the check does not run, which neither expected value matches.
        int endedInLoop = -1;
        std::string originAfterLoop;
        auto server = StartServer(0, [&](THTTPSServerListeningThread& s) {
            s.OnCheckOrigin
                = [&](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
                      if (listenerFirst)
                          connection->SetListener(Recorder);
                      // When this returns the connection's thread is gone, while the shared
                      // pointer passed to the check keeps the object itself alive for the lines
                      // after it.
                      TerminateInNestedLoop(*raw, *connection);
                      endedInLoop = Recorder->Ended;
                      // What the check was given is still its own.
                      originAfterLoop = origin + " " + connection->Origin();
                      if (!listenerFirst)
                          connection->SetListener(Recorder);
                      connection->SendText("too late");
                      // Accepting is deliberate: the answer comes too late and must not revive the
                      // connection or let the text above go out.
                      return true;
                  };
        });
        raw = server.get();
        std::string failure = OffGui([&] {
            asio::io_context io;
            auto context = ClientContext(GetTestCertificates().AuthorityPem);
            TClient client(io, context);
            OpenClient(client, server->BoundPort(), "https://pages.example");
            ReadText(client);
        });
        // The client was cut off during its WebSocket handshake, so it has to fail here.
        EXPECT_NE(failure, "");
        MainThread::PumpWhile([&] { return Recorder->Ended == 0; });
        EXPECT_EQ(endedInLoop, listenerFirst ? 1 : 0);
        EXPECT_EQ(originAfterLoop, "https://pages.example https://pages.example");
        EXPECT_TRUE(Recorder->Frames.empty());
        // The count is compared again after the shutdown, which must not deliver the end a second
        // time.
        server.reset();
        EXPECT_EQ(Recorder->Ended, 1);
    }
}

TEST_F(ServerThreadTest, ConnectionTerminatedFromANestedLoopInsideItsOwnMessage)
{
    const std::string big(300000, 'b');
    for (const bool binary : { false, true }) {
        SCOPED_TRACE(binary);
        Recorder = std::make_shared<TRecorder>();
        Connections.clear();
        auto server = StartServer();
        int endedInLoop = -1;
        // Called from inside the recorder's message method. The text sent second must not arrive
        // any more; the hook would run again for it and the frames would hold two entries.
        Recorder->BeforeMessage = [&] {
            TerminateInNestedLoop(*server, *Connections.at(0));
            endedInLoop = Recorder->Ended;
        };
        EXPECT_EQ(OffGui([&] {
                      TPageClient page(server->BoundPort());
                      auto& client = page.Socket;
                      client.binary(binary);
                      // The conditional yields a temporary string, which lives until write has
                      // returned, so the buffer stays valid.
                      client.write(asio::buffer(binary ? big : std::string("first")));
                      client.text(true);
                      client.write(asio::buffer(std::string("second")));
                      ReadUntilClosed(client);
                  }),
                  "");
        MainThread::PumpWhile([&] { return Recorder->Ended == 0; });
        // The message is read whole after the loop: the text is the event's own, the spool file
        // stays open for it though its folder is gone.
        EXPECT_EQ(Recorder->Frames, std::vector<std::string> { binary ? "binary:" + big : "text:first" });
        EXPECT_EQ(endedInLoop, 1);
        EXPECT_EQ(Recorder->Ended, 1);
        if (binary) {
            EXPECT_NE(::access(Recorder->SpoolFolder.c_str(), F_OK), 0);
        }
    }
}

// A spool file whose writes are short: at most Step bytes a call, and none once Capacity bytes are
// written (a full disk).
class TShortSpool : public TFileStream
{
public:
    TShortSpool(const std::string& path, std::size_t step, std::size_t capacity)
        : TFileStream(path, TMode::fmCreate), FStep(step), FCapacity(capacity)
    {
    }

    std::size_t Write(const void* buffer, std::size_t count) override
    {
        // The inner minimum keeps the subtraction from wrapping around. With step 65536 and
        // capacity 100000, repeated calls asking for 200000 bytes write 65536, then 34464, then 0.
        const std::size_t room = FCapacity - std::min(FCapacity, FWritten);
        const std::size_t written = TFileStream::Write(buffer, std::min({ count, FStep, room }));
        // Counts what the base class really wrote, not what was asked for, so the capacity follows
        // the size of the file.
        FWritten += written;
        return written;
    }

private:
    const std::size_t FStep;
    const std::size_t FCapacity;
    std::size_t FWritten = 0;
};

TEST_F(ServerThreadTest, ShortSpoolWritesNeverCutABinaryMessage)
{
    const std::string big(200000, 'q');
    // The first case needs at least 200 calls for the 200000 bytes and has no size limit. The
    // second runs full halfway, so the message must be dropped whole instead of being delivered
    // short.
    const struct
    {
        const char* Name;
        std::size_t Step;
        std::size_t Capacity;
        bool Delivered;
    } cases[] = {
        { "short writes", 1000, SIZE_MAX, true },
        { "full disk", 64 * 1024, 100000, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Recorder = std::make_shared<TRecorder>();
        // Guards the list because the sink may be called from a connection's thread.
        std::mutex lock;
        std::vector<std::string> reported;
        MainThread::SetErrorSink([&](std::string_view text) {
            std::lock_guard guard(lock);
            reported.emplace_back(text);
        });
        auto server = StartServer(0, [&c](THTTPSServerListeningThread& s) {
            s.MakeSpool = [&c](const std::string& path) {
                return std::make_unique<TShortSpool>(path, c.Step, c.Capacity);
            };
        });
        EXPECT_EQ(OffGui([&] {
                      TPageClient page(server->BoundPort());
                      auto& client = page.Socket;
                      // On a full disk the server ends the connection in mid-message.
                      beast::error_code ignored;
                      // The errors of the next two calls are dropped, so both cases return "" from
                      // OffGui; the outcome is judged by what the recorder and the sink received.
                      client.binary(true);
                      client.write(asio::buffer(big), ignored);
                      client.close(websocket::close_code::normal, ignored);
                  }),
                  "");
        MainThread::PumpWhile([&] { return Recorder->Ended == 0; });
        // The server goes first, so that none of its threads can still report, and then the sink
        // is removed, because it refers to locals of this round. After that the list can be read
        // without the lock.
        server.reset();
        MainThread::SetErrorSink(nullptr);
        EXPECT_EQ(Recorder->Frames,
                  c.Delivered ? std::vector<std::string> { "binary:" + big } : std::vector<std::string> {});
        EXPECT_EQ(reported,
                  c.Delivered ? std::vector<std::string> {}
                              : std::vector<std::string> { "Connection ended: Stream write error" });
    }
}

TEST_F(ServerThreadTest, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    auto server = StartServer(0, [](THTTPSServerListeningThread& s) { s.MaxConnections = 2; });
    asio::io_context io;
    auto context = ClientContext(GetTestCertificates().AuthorityPem);
    // Both clients stay open in the test body and hold the two places while a third one tries.
    TClient first(io, context);
    TClient second(io, context);
    const auto port = server->BoundPort();
    EXPECT_EQ(OffGui([&] {
                  OpenClient(first, port, "https://pages.example");
                  ReadText(first);
                  OpenClient(second, port, "https://pages.example");
                  ReadText(second);
              }),
              "");
    // Used for the refused attempt and for the later successful one. When refused it throws before
    // reaching the greeting check, so OffGui returns a text.
    const auto openOne = [&] {
        TClient client(io, context);
        OpenClient(client, port, "https://pages.example");
        const std::string greeting = ReadText(client);
        client.close(websocket::close_code::normal);
        EXPECT_EQ(greeting, "accepted");
    };
    // The third is closed before its TLS handshake, not left waiting.
    EXPECT_NE(OffGui(openOne), "");
    MainThread::PumpWhile([&] { return Errors.empty(); });
    EXPECT_EQ(Errors, std::vector<std::string> { "Connection refused: 2 connections are open" });
    // Once one has ended there is room again.
    EXPECT_EQ(OffGui([&] { first.close(websocket::close_code::normal); }), "");
    // The client's close returns before the server has necessarily dropped the connection;
    // connecting too early would be refused again.
    MainThread::PumpWhile([&] { return server->ConnectionCount() > 1; });
    EXPECT_EQ(OffGui(openOne), "");
    EXPECT_EQ(OffGui([&] { second.close(websocket::close_code::normal); }), "");
}

double CpuSeconds()
{
    // RUSAGE_SELF adds up all threads of the process, so a listener thread spinning in the
    // background is counted while the calling thread sleeps. User and system time both count,
    // since failing accept calls spend much of theirs in the kernel.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(ServerThreadTest, AcceptAtTheDescriptorLimitBacksOffAndServesOnceDescriptorsAreFree)
{
    auto server = StartServer();
    asio::io_context io;
    auto context = ClientContext(GetTestCertificates().AuthorityPem);
    // Made before the limit: connecting it then takes no descriptor of this process.
    TClient client(tcp::socket(io, tcp::v4()), context);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, so all numbers below it are in use. With that number
    // as the limit nothing new fits: if it is 12, only 0 to 11 are allowed and all are taken.
    // Descriptors already open keep working.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // The connection waits in the backlog, where accept cannot take it for want of a descriptor.
    client.next_layer().next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->BoundPort()));
    // Taken after the connect, so that only the half second of waiting is measured.
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double used = CpuSeconds() - before;
    // Restored before the first EXPECT and before the client goes on, since both may need new
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A listener retrying at once would take the whole half second of a core.
    EXPECT_LT(used, 0.2);
    std::string greeting;
    EXPECT_EQ(OffGui([&] {
                  auto& tls = client.next_layer();
                  // The steps of OpenClient written out, because the TCP connection already exists
                  // and ConnectTls would connect again.
                  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
                  SSL_set1_host(tls.native_handle(), "localhost");
                  tls.handshake(asio::ssl::stream_base::client);
                  client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                      request.set(beast::http::field::origin, "https://pages.example");
                  }));
                  client.handshake("localhost", "/");
                  greeting = ReadText(client);
                  client.close(websocket::close_code::normal);
              }),
              "");
    EXPECT_EQ(greeting, "accepted");
    MainThread::PumpWhile([&] { return Errors.empty(); });
    // Exactly one entry, although accept stayed impossible for half a second: repeated failures
    // must not give one report each.
    EXPECT_EQ(Errors, std::vector<std::string> { "Cannot accept a connection: Too many open files" });
}

} // namespace
} // namespace lark
