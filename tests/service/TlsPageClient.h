// A page's WebSocket to the real server over TLS, for the round-trip tests: connects to
// 127.0.0.1, trusts only the test authority, checks the name "localhost" and sends the page's
// Origin. Blocking; used by one thread (the page's), while the GUI thread serves the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lark::test {

struct TPageFrame
{
    bool Binary = false;
    std::string Data;
};

class TTlsPageClient
{
public:
    // Connects and upgrades; throws what Beast throws.
    explicit TTlsPageClient(std::uint16_t port, const std::string& origin = "https://pages.example");
    ~TTlsPageClient();
    TTlsPageClient(const TTlsPageClient&) = delete;
    TTlsPageClient& operator=(const TTlsPageClient&) = delete;

    // One text message.
    void Write(const std::string& text);
    // The next whole message.
    TPageFrame Read();
    // The closing handshake.
    void Close();

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

} // namespace lark::test
