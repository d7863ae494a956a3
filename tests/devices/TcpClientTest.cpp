#include "devices/TcpClient.h"

#include <cerrno>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/MainThread.h"
#include "support/DeviceTestSupport.h"
#include "support/Failure.h"

namespace lark {
namespace {

using namespace std::literals;
using test::PumpUntil;

std::unique_ptr<TTcpClient> MakeClient(int port, std::int32_t bufferSize = 8192, std::int32_t timeout = 1000)
{
    auto client = std::make_unique<TTcpClient>();
    client->SetAddress("127.0.0.1");
    client->SetPort(port);
    client->SetTimeout(timeout);
    client->SetReceiveBufferSize(bufferSize);
    return client;
}

// The must-show round trip over loopback: what the client sends reaches the peer, and the peer's
// answer reaches OnReadData on the GUI thread.
TEST(TcpClient, EchoRoundTripOverLoopback)
{
    test::TLoopbackListener listener;
    auto client = MakeClient(listener.Port());
    std::string received;
    bool onGuiThread = true;
    client->OnReadData = [&](TTcpClient& sender) {
        onGuiThread = onGuiThread && MainThread::IsCurrent();
        received += sender.ReadData();
    };
    client->Connect();
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    EXPECT_EQ(client->Send("hello\0\xff"sv), 0);
    const std::string got = test::ReadBytes(peer, 7);
    EXPECT_EQ(got, "hello\0\xff"sv);
    test::WriteAll(peer, got);
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= 7; }));
    EXPECT_EQ(received, "hello\0\xff"sv);
    EXPECT_TRUE(onGuiThread);

    client->Disconnect();
    EXPECT_EQ(client->Send("late"), ENOTCONN);
    EXPECT_EQ(Failure([&] { client->Connect(); }), "The TCP client connects only once");
    close(peer);
}

// A host name goes through the resolver (localhost: from the hosts file, no traffic leaves).
TEST(TcpClient, ConnectsByName)
{
    test::TLoopbackListener listener;
    auto client = MakeClient(listener.Port());
    client->SetAddress("localhost");
    client->Connect();
    EXPECT_GE(client->Socket(), 0);
    const int peer = listener.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
}

TEST(TcpClient, ConnectFailuresCarryAddressPortAndCode)
{
    int port;
    {
        test::TLoopbackListener closed; // a port that was just free
        port = closed.Port();
    }
    auto refused = MakeClient(port);
    EXPECT_EQ(Failure([&] { refused->Connect(); }),
              "Could not connect to `127.0.0.1:" + std::to_string(port)
                  + "` - Error: " + std::to_string(ECONNREFUSED));
    EXPECT_EQ(refused->Socket(), -1);

    test::TLoopbackListener listener;
    const int tooHigh = 65536 + listener.Port(); // the resolver would wrap it to the listener
    struct TRow
    {
        const char* Name;
        int Port;
        std::int32_t BufferSize, Timeout;
        std::string Error;
    };
    const TRow rows[] = {
        { "buffer 0", listener.Port(), 0, 1000, "Invalid receive buffer size 0: it must be at least 1" },
        { "buffer -1", listener.Port(), -1, 1000, "Invalid receive buffer size -1: it must be at least 1" },
        { "time-out -2", listener.Port(), 1, -2, "Invalid time-out -2: it must be -1 or more" },
        { "port above 65535", tooHigh, 1, 1000,
          "Could not connect to `127.0.0.1:" + std::to_string(tooHigh)
              + "` - Error: " + std::to_string(EINVAL) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto client = MakeClient(row.Port, row.BufferSize, row.Timeout);
        EXPECT_EQ(Failure([&] { client->Connect(); }), row.Error);
        EXPECT_EQ(client->Socket(), -1);
    }
}

// A listener whose backlog is full drops further connection attempts, so the connect runs into
// its time-out, all on loopback.
TEST(TcpClient, ConnectTimesOutAgainstAFullBacklog)
{
    test::TLoopbackListener listener(0);
    std::vector<int> fillers;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
    // Fill the queue until an attempt no longer completes.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd out { fd, POLLOUT, 0 };
        if (poll(&out, 1, 200) == 0)
            break;
    }
    auto client = MakeClient(listener.Port(), 8192, 300);
    EXPECT_EQ(Failure([&] { client->Connect(); }),
              "Could not connect to `127.0.0.1:" + std::to_string(listener.Port())
                  + "` - Error: " + std::to_string(ETIMEDOUT));
    for (const int fd : fillers)
        close(fd);
}

// A peer that answers and closes at once: the answer still arrives, later sends fail with a code
// (never SIGPIPE, which would end this test program), and the thread stays quiet.
TEST(TcpClient, PeerThatClosesAtOnce)
{
    test::TLoopbackListener listener;
    auto client = MakeClient(listener.Port());
    std::string received;
    int events = 0;
    client->OnReadData = [&](TTcpClient& sender) {
        ++events;
        received += sender.ReadData();
    };
    client->Connect();
    const int peer = listener.Accept();
    test::WriteAll(peer, "bye");
    close(peer);
    EXPECT_TRUE(PumpUntil([&] { return received == "bye"; }));

    std::int32_t code = 0;
    for (int i = 0; i < 50 && code == 0; ++i) {
        code = client->Send("are you there?");
        test::PumpFor(5ms);
    }
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
    test::PumpFor(200ms);
    EXPECT_EQ(events, 1);
}

// One burst larger than the receive size is appended in several receives and announced once.
TEST(TcpClient, BurstIsAnnouncedOnce)
{
    test::TLoopbackListener listener;
    auto client = MakeClient(listener.Port(), 1024);
    std::vector<std::size_t> reads;
    client->OnReadData = [&](TTcpClient& sender) { reads.push_back(sender.ReadData().size()); };
    client->Connect();
    const int peer = listener.Accept();
    test::WriteAll(peer, std::string(100000, 'b'));
    ASSERT_TRUE(PumpUntil([&] { return !reads.empty(); }));
    test::PumpFor(200ms);
    EXPECT_EQ(reads, std::vector<std::size_t> { 100000 });
    close(peer);
}

// A peer that streams without pause never ends a burst; the data must still arrive, in order,
// in hand-overs of bounded size.
TEST(TcpClient, StreamingPeerIsDeliveredInBoundedHandOvers)
{
    test::TLoopbackListener listener;
    auto client = MakeClient(listener.Port(), 65536);
    std::string received;
    std::size_t largest = 0;
    client->OnReadData = [&](TTcpClient& sender) {
        const std::string part = sender.ReadData();
        largest = std::max(largest, part.size());
        received += part;
    };
    client->Connect();
    const int peer = listener.Accept();
    constexpr std::size_t total = 8 * 1024 * 1024;
    std::string pattern(total, '\0');
    for (std::size_t i = 0; i < total; ++i)
        pattern[i] = static_cast<char>(i * 7 % 251);
    std::thread writer([&] { test::WriteAll(peer, pattern); });
    const bool all = PumpUntil([&] { return received.size() >= total; }, 60s);
    writer.join();
    close(peer);
    ASSERT_TRUE(all) << received.size();
    EXPECT_TRUE(received == pattern);
    EXPECT_LE(largest, 1024u * 1024u + 65536u);
}

} // namespace
} // namespace lark
