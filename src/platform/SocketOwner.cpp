// Socket owners from /proc/net/tcp{,6} and uids from the account database.
#include "platform/SocketOwner.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include "common/CorUtils.h"

namespace lark {

namespace {

// The 16 (or 4) address bytes of one hexadecimal address of the kernel's socket tables, which
// prints each 32-bit word in host byte order.
bool DecodeProcAddress(std::string_view hex, std::vector<std::uint8_t>& bytes)
{
    // Eight digits are one IPv4 word, 32 digits are the four words of an IPv6 address.
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        const std::string word(hex.substr(i, 8));
        char* end = nullptr;
        const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (end != word.c_str() + 8)
            return false;
        // Copying the word's memory undoes the kernel's host-order printing and gives network
        // order. On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is
        // 127.0.0.1.
        std::uint8_t raw[4];
        std::memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return true;
}

// Gives the address in network order, 4 bytes for IPv4 and 16 for IPv6, the same form
// DecodeProcAddress produces, so the two can be compared directly. Only numeric addresses are
// accepted; a host name gives false.
bool AddressBytes(const std::string& text, std::vector<std::uint8_t>& bytes)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&v4);
        bytes.assign(raw, raw + 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&v6);
        bytes.assign(raw, raw + 16);
        return true;
    }
    return false;
}

// "ADDR:PORT" of a socket table line.
bool DecodeProcEndpoint(std::string_view field, std::vector<std::uint8_t>& address, std::uint16_t& port)
{
    const auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return false;
    if (!DecodeProcAddress(field.substr(0, colon), address))
        return false;
    const std::string portText(field.substr(colon + 1));
    char* end = nullptr;
    // The port is a plain hexadecimal number that needs no byte swapping: "1F90" is 8080.
    const unsigned long value = std::strtoul(portText.c_str(), &end, 16);
    if (portText.empty() || *end != '\0' || value > 0xFFFF)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// Finds the table line whose two endpoints both match and returns its uid, or -1 when an address
// is not numeric, the table cannot be read or no line matches. Local and remote are seen from the
// socket's own side, so for the peer's end of a loopback connection the caller has to swap the two
// pairs.
long long FindTcpSocketOwner(const std::string& localAddress,
                             std::uint16_t localPort,
                             const std::string& remoteAddress,
                             std::uint16_t remotePort,
                             const std::string& procRoot)
{
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> remote;
    if (!AddressBytes(localAddress, local) || !AddressBytes(remoteAddress, remote))
        return -1;
    // The local address alone picks the table. With a remote address of the other family no line
    // can match, as the byte counts differ, and the result is -1.
    const std::string table = procRoot + (local.size() == 4 ? "/net/tcp" : "/net/tcp6");
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid;
        // The uid is the eighth column, so the seven before it are read just to get there; a line
        // with fewer columns is skipped.
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid))
            continue;
        std::vector<std::uint8_t> lineLocal;
        std::vector<std::uint8_t> lineRemote;
        std::uint16_t lineLocalPort = 0;
        std::uint16_t lineRemotePort = 0;
        if (!DecodeProcEndpoint(localField, lineLocal, lineLocalPort)
            || !DecodeProcEndpoint(remoteField, lineRemote, lineRemotePort))
            continue;
        if (lineLocal == local && lineLocalPort == localPort && lineRemote == remote
            && lineRemotePort == remotePort) {
            std::int64_t value = 0;
            // The first match ends the search, even when its uid is not a number.
            return ParseDecimalDigits(uid, value) ? static_cast<long long>(value) : -1;
        }
    }
    return -1;
}

long long FindUserId(const std::string& user)
{
    if (user.empty())
        return -1;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback of 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    // An unknown user is not an error for getpwnam_r: it returns 0 and leaves result null, so both
    // have to be tested.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return -1;
    return static_cast<long long>(result->pw_uid);
}

} // namespace lark
