// A page connected over TLS scans from SANE's test device as PDF: the real server with a router
// per connection, a WebSocket client that trusts only the test authority, and pdfinfo reading
// the page it receives.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeMainWindow.h"
#include "PdfInfo.h"
#include "TestCertificates.h"
#include "TlsPageClient.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/ScanJobHandler.h"
#include "service/ScannersWatcher.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

TEST(ScanRoundTrip, APageOverTlsReceivesAOnePagePdfThenTheEnd)
{
    TFakeMainWindow owner;
    owner.SetWatchers({ nullptr, nullptr, std::make_shared<TScannersWatcher>() });
    TMemoryEventLog log;
    auto factory = std::make_shared<THandlerFactory>();
    RegisterScanHandlers(*factory);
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

    // The page, on a thread of its own while the GUI thread runs the server's hand-overs.
    std::vector<TPageFrame> received;
    std::string failure;
    std::atomic<bool> done { false };
    std::thread page([&] {
        try {
            TTlsPageClient client(port);
            client.Write(
                R"({"id":"scan-1","type":"scan_job","data":"{\"scanner_name\":\"test:0\",\"resolution\":75,\"output_image_format\":3}"})");
            // Until the final message.
            while (received.empty() || received.back().Binary
                   || received.back().Data.find("\"last\" : true") == std::string::npos)
                received.push_back(client.Read());
            client.Close();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    MainThread::PumpWhile([&] { return !done.load(); });
    page.join();
    ASSERT_EQ(failure, "");

    ASSERT_EQ(received.size(), 4u);
    EXPECT_FALSE(received[0].Binary);
    EXPECT_EQ(
        received[0].Data,
        R"({ "id" : "scan-1", "type" : "message", "data" : { "result" : "Parsing OK. Starting scanning" } })");

    // The page's bytes, then the request id.
    const std::string id = "scan-1";
    ASSERT_TRUE(received[1].Binary);
    ASSERT_GT(received[1].Data.size(), id.size());
    EXPECT_EQ(received[1].Data.substr(received[1].Data.size() - id.size()), id);
    const std::string pdf = received[1].Data.substr(0, received[1].Data.size() - id.size());
    auto info = PdfInfo(std::vector<std::uint8_t>(pdf.begin(), pdf.end()));
    EXPECT_EQ(info["Pages"], "1");
    EXPECT_NE(info["Page size"].find(" pts"), std::string::npos) << info["Page size"];

    // The empty binary message carries the id alone; the final message ends the request.
    EXPECT_TRUE(received[2].Binary);
    EXPECT_EQ(received[2].Data, id);
    EXPECT_FALSE(received[3].Binary);
    EXPECT_EQ(received[3].Data, R"({ "id" : "scan-1", "type" : "message", "last" : true })");

    server.reset();
    routers.clear();
}

} // namespace
} // namespace lark::test
