// The page's TLS WebSocket of the round-trip tests.
#include "TlsPageClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "TestCertificates.h"

namespace lark::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so the socket goes before the context and the io_context
// it was built on. Keep Socket last.
struct TTlsPageClient::TImpl
{
    asio::io_context Io;
    asio::ssl::context Context { asio::ssl::context::tls_client };
    std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> Socket;
};

// Connects in three blocking steps, each on top of the one before: TCP, TLS, then the WebSocket
// upgrade. A failed step throws, so a constructed client is ready for use.
TTlsPageClient::TTlsPageClient(std::uint16_t port, const std::string& origin) : F(std::make_unique<TImpl>())
{
    F->Context.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
    F->Context.set_verify_mode(asio::ssl::verify_peer);
    F->Socket = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(F->Io, F->Context);
    auto& client = *F->Socket;
    SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost");
    // Peer verification alone checks the chain; this adds the check of the host name. Both it and
    // the server name above must be set before the TLS handshake.
    SSL_set1_host(client.next_layer().native_handle(), "localhost");
    client.next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.next_layer().handshake(asio::ssl::stream_base::client);
    // The decorator edits the upgrade request, so it has to be installed before the WebSocket
    // handshake sends that.
    client.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    client.handshake("localhost", "/");
    client.text(true);
}

TTlsPageClient::~TTlsPageClient() = default;

void TTlsPageClient::Write(const std::string& text)
{
    F->Socket->write(asio::buffer(text));
}

// Blocks until a whole message has arrived, joining its fragments. got_binary describes the
// message just read, so it is asked afterwards.
TPageFrame TTlsPageClient::Read()
{
    beast::flat_buffer buffer;
    F->Socket->read(buffer);
    return { F->Socket->got_binary(), beast::buffers_to_string(buffer.data()) };
}

void TTlsPageClient::Close()
{
    F->Socket->close(websocket::close_code::normal);
}

} // namespace lark::test
