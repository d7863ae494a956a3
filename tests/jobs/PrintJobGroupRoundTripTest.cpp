// A page connected over TLS prints a group of three raw jobs: the real server with a router per
// connection, a WebSocket client that trusts only the test authority, the print-jobs watcher over
// the private CUPS server's notifications, and the raw queue LarkRaw whose listener captures each
// job it prints.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobGroupBuilder.h"
#include "jobs/JobHandlers.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "service/FakeMainWindow.h"
#include "service/HandlerFactory.h"
#include "service/PrintJobsWatcher.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"
#include "service/TestCertificates.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// Printer data of one job: bytes a text path would change, then a pattern of its own.
std::string PrinterData(int seed)
{
    std::string data("\x1b%-12345X@PJL JOB\r\n\0\xff", 22);
    data += "job " + std::to_string(seed);
    for (int i = 0; i < 50000; ++i)
        data += static_cast<char>((i * (seed + 3)) % 256);
    return data;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PrintJobGroupRoundTrip, AGroupOfThreeJobsOverTlsPrintsEachAndReportsEveryJobThenDone)
{
    MakeGlobalPrinter();
    TMemoryEventLog log;
    auto watcher = std::make_shared<TPrintJobsWatcher>(log, 2, NewSpoolerChangeSource(50ms));
    watcher->Start();
    TFakeMainWindow owner;
    owner.SetWatchers({ watcher, nullptr, nullptr });
    auto factory = std::make_shared<THandlerFactory>();
    RegisterPrintJobHandlers(*factory);
    std::vector<std::shared_ptr<TSubscriberManager>> routers;

    auto server = std::make_unique<THTTPSServerListeningThread>(0);
    server->RegisterGet = nullptr;
    server->CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    server->OnCheckOrigin
        = [&](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              if (origin != "https://pages.example")
                  return false;
              routers.push_back(TSubscriberManager::Create(&owner, log, connection, factory));
              return true;
          };
    server->Start();
    MainThread::PumpWhile([&] { return server->Status() != 1; });
    const std::uint16_t port = server->BoundPort();

    std::vector<std::string> data;
    std::vector<TBytes> jobs;
    for (int i = 0; i < 3; ++i) {
        data.push_back(PrinterData(i));
        jobs.push_back(JobMessage("", Bytes(data.back()), R"({"type":1,"name":"LarkRaw"})"));
    }
    const std::string frame = GroupFrame(GroupMessage(jobs), "tlsgrp01");
    const auto before = Captures();

    // The page, on a thread of its own while the GUI thread runs the server's hand-overs.
    std::vector<std::string> received;
    std::string failure;
    std::atomic<bool> done { false };
    std::thread page([&] {
        try {
            asio::io_context io;
            asio::ssl::context context(asio::ssl::context::tls_client);
            context.add_certificate_authority(asio::buffer(GetTestCertificates().AuthorityPem));
            context.set_verify_mode(asio::ssl::verify_peer);
            websocket::stream<beast::ssl_stream<tcp::socket>> client(io, context);
            SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost");
            SSL_set1_host(client.next_layer().native_handle(), "localhost");
            client.next_layer().next_layer().connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            client.next_layer().handshake(asio::ssl::stream_base::client);
            client.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::origin, "https://pages.example");
            }));
            client.handshake("localhost", "/");
            client.binary(true);
            client.write(asio::buffer(frame));
            while (received.empty() || received.back().find("\"last\" : true") == std::string::npos) {
                beast::flat_buffer buffer;
                client.read(buffer);
                received.push_back(beast::buffers_to_string(buffer.data()));
            }
            client.close(websocket::close_code::normal);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    MainThread::PumpWhile([&] { return !done.load() && std::chrono::steady_clock::now() < deadline; });
    if (!done.load())
        server.reset(); // ends the page's connection, so that the page's thread returns
    page.join();
    ASSERT_EQ(failure, "");

    ASSERT_GE(received.size(), 6u);
    EXPECT_EQ(
        received.front(),
        R"({ "id" : "tlsgrp01", "type" : "message", "data" : { "result" : "Parsing OK. Starting printing" } })");
    std::set<int> indexes;
    std::set<std::uint32_t> spooled;
    for (std::size_t i = 1; i + 2 < received.size(); ++i) {
        const Json status = Json::parse(received[i])["data"];
        ASSERT_TRUE(status.contains("state-description")) << received[i];
        // The job's index comes after the status's own members.
        EXPECT_EQ((--status.end()).key(), "client_job_index") << received[i];
        indexes.insert(status["client_job_index"].get<int>());
        spooled.insert(status["id"].get<std::uint32_t>());
    }
    EXPECT_EQ(indexes, (std::set<int> { 0, 1, 2 }));
    EXPECT_EQ(spooled.size(), 3u);
    EXPECT_EQ(received[received.size() - 2],
              R"({ "id" : "tlsgrp01", "type" : "message", "data" : { "result" : "InkwellJobGroup done" } })");
    EXPECT_EQ(received.back(), R"({ "id" : "tlsgrp01", "type" : "message", "last" : true })");

    // One capture per job, each byte for byte.
    const std::set<fs::path> added = CapturesSince(before, 3);
    ASSERT_EQ(added.size(), 3u);
    std::multiset<std::string> captured, sent(data.begin(), data.end());
    for (const fs::path& path : added)
        captured.insert(Read(path));
    EXPECT_TRUE(captured == sent);

    // Nothing of the group is left in the private temporary folder.
    server.reset();
    routers.clear();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> {});
    watcher.reset();
    FreeGlobalPrinter();
}

} // namespace
} // namespace lark::test
