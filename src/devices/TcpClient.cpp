// The TCP client component and its read thread.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Errors.h"
#include "devices/detail/LinkThread.h"
#include "devices/detail/LinkTimeouts.h"

namespace lark {

namespace {

constexpr int kMaxConnectMs = 60000;
constexpr int kBurstPollMs = 100;
// A peer that streams without pause still gets its data delivered.
constexpr std::size_t kMaxBurst = 1024 * 1024;
constexpr int kSendTimeoutMs = 10000;

// Connects fd to address within timeoutMs; 0 or an errno value.
int ConnectWithin(int fd, const addrinfo& address, int timeoutMs)
{
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd out { fd, POLLOUT, 0 };
    int rc;
    do {
        rc = poll(&out, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return ETIMEDOUT;
    if (rc < 0)
        return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

using TAddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Resolves host within timeoutMs; rc is getaddrinfo's code (EAI_AGAIN when the time ran out).
// Numeric addresses resolve at once; a name is looked up on a helper thread, so that a resolver
// that does not answer cannot hold the GUI thread beyond the connect time-out.
TAddressList Resolve(const std::string& host, const std::string& service, int timeoutMs, int& rc)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != EAI_NONAME)
        return TAddressList(rc == 0 ? found : nullptr, &freeaddrinfo);

    struct TLookup
    {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        int Rc = EAI_AGAIN;
        addrinfo* Found = nullptr;
        ~TLookup()
        {
            if (Found)
                freeaddrinfo(Found);
        }
    };
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, host, service] {
        addrinfo nameHints {};
        nameHints.ai_family = AF_UNSPEC;
        nameHints.ai_socktype = SOCK_STREAM;
        nameHints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        const int code = getaddrinfo(host.c_str(), service.c_str(), &nameHints, &result);
        std::lock_guard lock(lookup->Lock);
        lookup->Rc = code == EAI_SYSTEM ? errno : code;
        lookup->Found = result;
        lookup->Finished = true;
        lookup->Done.notify_all();
    }).detach(); // a lookup that outlives the time-out finishes on its own and frees its result
    std::unique_lock lock(lookup->Lock);
    lookup->Done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lookup->Finished; });
    rc = lookup->Rc;
    if (!lookup->Finished || rc != 0)
        return TAddressList(nullptr, &freeaddrinfo);
    return TAddressList(std::exchange(lookup->Found, nullptr), &freeaddrinfo);
}

} // namespace

// What the read thread shares with the component.
struct TTcpClient::TState
{
    int Fd = -1;
    std::mutex BufferLock;
    std::string Buffer;

    ~TState()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

TTcpClient::TTcpClient() = default;

TTcpClient::~TTcpClient()
{
    Disconnect();
}

int TTcpClient::Socket() const
{
    return FState ? FState->Fd : -1;
}

void TTcpClient::Connect()
{
    if (FUsed)
        throw ELarkError("The TCP client connects only once");
    detail::CheckReceiveBufferSize(FReceiveBufferSize);
    const int timeoutMs = detail::ClampTimeout(FTimeout, kMaxConnectMs);

    const auto fail = [this](int code) {
        return ELarkError("Could not connect to `" + FAddress + ":" + std::to_string(FPort)
                          + "` - Error: " + std::to_string(code));
    };

    // The resolver would take 70000 as port 4464: another service.
    if (FPort < 1 || FPort > 65535)
        throw fail(EINVAL);

    // Every address of the host shares the one time-out with the name look-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc = 0;
    const TAddressList addresses = Resolve(FAddress, std::to_string(FPort), timeoutMs, rc);
    if (!addresses)
        throw fail(rc);
    const addrinfo* found = addresses.get();

    auto state = std::make_shared<TState>();
    int code = ETIMEDOUT;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            code = ETIMEDOUT;
            break;
        }
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            code = errno;
            continue;
        }
        const int size = FReceiveBufferSize;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        code = ConnectWithin(fd, *a, static_cast<int>(left.count()));
        if (code == 0) {
            state->Fd = fd;
            break;
        }
        close(fd);
    }
    if (state->Fd < 0)
        throw fail(code);

    // Blocking from now on, but a send to a peer that takes nothing gives up.
    fcntl(state->Fd, F_SETFL, fcntl(state->Fd, F_GETFL) & ~O_NONBLOCK);
    timeval sendTimeout { kSendTimeoutMs / 1000, 0 };
    setsockopt(state->Fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    const std::size_t blockSize = static_cast<std::size_t>(FReceiveBufferSize);
    FReadThread
        = std::make_unique<detail::TLinkThread>([state, blockSize, this](detail::TLinkControl& control) {
              std::vector<char> block(blockSize);
              const auto event = [this] {
                  if (OnReadData)
                      OnReadData(*this);
              };
              bool ended = false;
              while (!control.MustDie()) {
                  if (ended) {
                      // The peer has gone: no more reads, no busy loop, just wait to be closed.
                      control.Idle(-1);
                      return;
                  }
                  std::size_t burst = 0;
                  while (burst < kMaxBurst) {
                      pollfd wait[2] = { { state->Fd, POLLIN, 0 }, { control.WakeFd(), POLLIN, 0 } };
                      const int rc = poll(wait, 2, kBurstPollMs);
                      if (rc < 0 && errno == EINTR)
                          continue;
                      if (rc < 0) {
                          ended = true;
                          break;
                      }
                      if (rc == 0 || control.MustDie())
                          break;
                      const ssize_t n = recv(state->Fd, block.data(), block.size(), MSG_DONTWAIT);
                      if (n < 0 && (errno == EINTR || errno == EAGAIN))
                          continue;
                      if (n <= 0) {
                          ended = true;
                          break;
                      }
                      std::lock_guard lock(state->BufferLock);
                      state->Buffer.append(block.data(), static_cast<std::size_t>(n));
                      burst += static_cast<std::size_t>(n);
                  }
                  if (burst > 0 && !control.HandOver(event))
                      return;
              }
          });
    FState = std::move(state);
    FUsed = true;
}

void TTcpClient::Disconnect()
{
    if (FReadThread) {
        FReadThread->Stop();
        FReadThread.reset();
    }
    if (FState) {
        // A thread that could not be joined (closed from inside its own event) no longer reads.
        shutdown(FState->Fd, SHUT_RDWR);
        FState.reset();
    }
}

std::int32_t TTcpClient::Send(std::string_view data)
{
    if (!FState)
        return ENOTCONN;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(FState->Fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
    }
    return 0;
}

std::string TTcpClient::ReadData()
{
    if (!FState)
        return {};
    std::lock_guard lock(FState->BufferLock);
    return std::exchange(FState->Buffer, {});
}

} // namespace lark
