// Who is at the other end of a local TCP connection: the owner of a socket from the kernel's socket
// tables, and the uid of a user name from the account database. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lark {

// The owner uid of the local TCP socket whose address is localAddress:localPort and whose peer is
// remoteAddress:remotePort (numeric IPv4 or IPv6 texts), from the kernel's socket tables
// (procRoot + "/net/tcp" and "/net/tcp6"); -1 when there is no such socket.
long long FindTcpSocketOwner(const std::string& localAddress,
                             std::uint16_t localPort,
                             const std::string& remoteAddress,
                             std::uint16_t remotePort,
                             const std::string& procRoot = "/proc");

// The uid of the account named user; -1 when there is none (or user is empty).
long long FindUserId(const std::string& user);

} // namespace lark
