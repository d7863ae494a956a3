// Peers of the device link tests: a loopback TCP echo server that can also push bytes of its own,
// a listener whose accept queue is full, and the byte mapping a page sees for device bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/DeviceTestSupport.h"

namespace lark::test {

// Echoes every byte of one connection at a time on 127.0.0.1; Push sends bytes of its own to the
// connection that is open.
class TEchoServer
{
public:
    TEchoServer() : FStop(eventfd(0, EFD_CLOEXEC))
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TEchoServer()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(FStop, &one, sizeof one);
        FThread.join();
        close(FStop);
    }
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;

    int Port() const { return FListener.Port(); }
    int Accepted() const { return FAccepted.load(); }
    bool Connected() const { return FClient.load() >= 0; }
    // Waits until a connection is open, then sends bytes on it.
    void Push(const std::string& bytes)
    {
        if (!WaitUntil([this] { return FClient.load() >= 0; }))
            throw std::runtime_error("no connection to push to");
        std::lock_guard lock(FWriteLock);
        WriteAll(FClient.load(), bytes);
    }

    // Waits until a connection is open, then ends it from this side.
    void Drop()
    {
        if (!WaitUntil([this] { return FClient.load() >= 0; }))
            throw std::runtime_error("no connection to drop");
        shutdown(FClient.load(), SHUT_RDWR);
    }

private:
    void Run()
    {
        char block[4096];
        while (true) {
            const int client = FClient.load();
            pollfd wait[2] = { { FStop, POLLIN, 0 }, { client >= 0 ? client : FListener.Fd(), POLLIN, 0 } };
            if (poll(wait, 2, -1) < 0)
                continue;
            if (wait[0].revents)
                break;
            if (!wait[1].revents)
                continue;
            if (client < 0) {
                FClient.store(FListener.Accept());
                ++FAccepted;
                continue;
            }
            const ssize_t n = read(client, block, sizeof block);
            if (n <= 0) {
                FClient.store(-1);
                close(client);
                continue;
            }
            std::lock_guard lock(FWriteLock);
            WriteAll(client, std::string(block, static_cast<std::size_t>(n)));
        }
        if (FClient.load() >= 0)
            close(FClient.load());
    }

    TLoopbackListener FListener;
    const int FStop;
    std::atomic<int> FClient { -1 };
    std::atomic<int> FAccepted { 0 };
    std::mutex FWriteLock;
    std::thread FThread;
};

// A loopback listener whose accept queue is full: a further connect gets no answer (the kernel
// drops its SYNs) until its time-out.
class TFullBacklog
{
public:
    TFullBacklog() : FListener(0)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(FListener.Port()));
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            FFillers.push_back(fd);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd out { fd, POLLOUT, 0 };
            if (poll(&out, 1, 200) == 0)
                break;
        }
    }
    ~TFullBacklog()
    {
        for (const int fd : FFillers)
            close(fd);
    }
    TFullBacklog(const TFullBacklog&) = delete;
    TFullBacklog& operator=(const TFullBacklog&) = delete;
    int Port() const { return FListener.Port(); }

private:
    TLoopbackListener FListener;
    std::vector<int> FFillers;
};

// The bytes 0x80..0xFF, and the UTF-8 text a page receives for them: each byte is the character
// with its code.
inline std::string HighBytes()
{
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}
inline std::string HighBytesAsText()
{
    std::string text;
    for (int b = 0x80; b <= 0xFF; ++b) {
        text += static_cast<char>(0xC0 | (b >> 6));
        text += static_cast<char>(0x80 | (b & 0x3F));
    }
    return text;
}

} // namespace lark::test
