// Doubles of the Bluetooth tests: an RFCOMM transport over a socketpair and a scoped
// environment variable.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/BlueZ.h"
#include "support/ScopedEnv.h"

namespace lark::test {

// The link's socket is one end of a socketpair; the test talks to the device through Peer.
class TSocketPairTransport final : public TRfcommTransport
{
public:
    int SocketError = 0; // errno for OpenSocket to fail with
    int ConnectError = 0; // what Connect returns
    int Peer = -1;
    std::uint64_t Address = 0;
    int Channel = -1;

    ~TSocketPairTransport() override { ClosePeer(); }

    int OpenSocket() override
    {
        if (SocketError != 0) {
            errno = SocketError;
            return -1;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return -1;
        ClosePeer();
        Peer = fds[1];
        return fds[0];
    }

    int Connect(int, std::uint64_t address, std::uint8_t channel) override
    {
        Address = address;
        Channel = channel;
        return ConnectError;
    }

    void ClosePeer()
    {
        if (Peer >= 0)
            close(Peer);
        Peer = -1;
    }
};

} // namespace lark::test
