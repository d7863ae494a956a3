// A page connected over TLS prints a group of three raw jobs: the real server with a router per
// connection, a WebSocket client that trusts only the test authority, the print-jobs watcher over
// the private CUPS server's notifications, and the raw queue LarkRaw whose listener captures each
// job it prints.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobGroupBuilder.h"
#include "JobRoundTrip.h"
#include "common/JsonText.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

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
    TJobRoundTrip page;
    std::vector<std::string> data;
    std::vector<TBytes> jobs;
    for (int i = 0; i < 3; ++i) {
        data.push_back(PrinterData(i));
        jobs.push_back(JobMessage("", Bytes(data.back()), R"({"type":1,"name":"LarkRaw"})"));
    }
    const auto before = Captures();

    const std::vector<std::string> received
        = page.Send(GroupMessage(jobs), "tlsgrp01", std::string("iwjg\x02", 5), std::chrono::seconds(90));
    ASSERT_EQ(page.Failure, "");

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
    page.EndServer();
    EXPECT_EQ(PrivateTempEntries(), std::vector<std::string> {});
}

} // namespace
} // namespace lark::test
