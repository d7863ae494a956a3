// A page connected over TLS asks "ping" and "about": the real server with a router per
// connection and the one-shot handler, a WebSocket client that trusts only the test authority,
// the exact frames it receives, and the server's socket that sends them without delay.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "TestCertificates.h"
#include "TlsPageClient.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/MiscHandler.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

// The server's connected sockets on port in this process, and how many of them send small
// segments at once (TCP_NODELAY).
struct TAccepted
{
    int Sockets = 0;
    int NoDelay = 0;
};

TAccepted AcceptedSockets(std::uint16_t port)
{
    TAccepted accepted;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local {}, peer {};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        const std::uint16_t localPort = local.ss_family == AF_INET
            ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
            : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                          : 0;
        if (localPort != port)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        ++accepted.Sockets;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on)
            ++accepted.NoDelay;
    }
    return accepted;
}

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
    TAccepted accepted;
    std::atomic<bool> done { false };
    std::thread page([&] {
        try {
            TTlsPageClient client(port);
            client.Write(R"({"id":"p1","type":"ping"})");
            client.Write(R"({"id":"a1","type":"about","data":"{}"})");
            while (received.size() < 4)
                received.push_back(client.Read().Data);
            // Each reply is two small frames; the second must not wait for the page's delayed
            // acknowledgement of the first.
            accepted = AcceptedSockets(port);
            client.Close();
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
    EXPECT_EQ(accepted.Sockets, 1);
    EXPECT_EQ(accepted.NoDelay, 1);

    server.reset();
    routers.clear();
}

} // namespace
} // namespace lark::test
