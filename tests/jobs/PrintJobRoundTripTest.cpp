// A page connected over TLS prints a raw job: the real server with a router per connection, a
// WebSocket client that trusts only the test authority, the print-jobs watcher over the private
// CUPS server's notifications, and the raw queue LarkRaw whose listener captures what it prints.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobMessageBuilder.h"
#include "JobRoundTrip.h"
#include "common/JsonText.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

TEST(PrintJobRoundTrip, ARawJobOverTlsPrintsByteForByteAndEndsWithDone)
{
    TJobRoundTrip page;
    std::string data("\x1b%-12345X@PJL JOB\r\n\0\xff", 22);
    for (int i = 0; i < 300000; ++i)
        data += static_cast<char>((i * 13) % 256);
    const TBytes message = JobMessage("", Bytes(data), R"({"type":1,"name":"LarkRaw"})");
    const auto before = Captures();

    const std::vector<std::string> received = page.Send(message, "tlsjob01");
    ASSERT_EQ(page.Failure, "");

    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(
        received.front(),
        R"({ "id" : "tlsjob01", "type" : "message", "data" : { "result" : "Parsing OK. Starting printing" } })");
    for (std::size_t i = 1; i + 2 < received.size(); ++i)
        EXPECT_TRUE(Json::parse(received[i])["data"].contains("state-description")) << received[i];
    EXPECT_EQ(received[received.size() - 2],
              R"({ "id" : "tlsjob01", "type" : "message", "data" : { "result" : "InkwellJob done" } })");
    EXPECT_EQ(received.back(), R"({ "id" : "tlsjob01", "type" : "message", "last" : true })");

    const std::set<fs::path> added = CapturesSince(before);
    ASSERT_EQ(added.size(), 1u);
    std::ifstream in(*added.begin(), std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(captured == data) << captured.size() << " bytes captured of " << data.size();

    // Once the server has ended the connection (and with it the connection's spool), nothing of
    // the job is left in the private temporary folder.
    page.EndServer();
    EXPECT_EQ(PrivateTempEntries(), std::vector<std::string> {});
}

} // namespace
} // namespace lark::test
