// Job messages through the router's binary entry (a test connection) on the private CUPS
// server's raw queue LarkRaw, whose device sends the bytes to a capturing listener, with the
// print-jobs watcher over the server's notifications.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobMessageBuilder.h"
#include "common/Wmi.h"
#include "jobs/JobHandlers.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "platform/WmiProviders.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "service/FakeConnection.h"
#include "service/FakeMainWindow.h"
#include "service/HandlerFactory.h"
#include "service/PrintJobsWatcher.h"
#include "service/SubscriberManager.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

const char* const RawQueue = R"({"type":1,"name":"LarkRaw"})";

// Printer data with bytes a text path would change: NUL, CR LF, ESC and bytes above 0x7f.
std::string PrinterData(int seed)
{
    std::string data("\x1b%-12345X@PJL JOB\r\n\0\xff", 22);
    for (int i = 0; i < 70000; ++i)
        data += static_cast<char>((i * 7 + seed) % 256);
    return data;
}

// The binary frame of a print job: the magic, the message, two unread bytes and the 8-byte id.
std::string PrintJobFrame(const TBytes& message, const std::string& id)
{
    return std::string("iwj\x02", 4) + std::string(message.begin(), message.end()) + std::string(2, '\0')
        + id;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> JobFolders()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        names.push_back(entry.path().filename().string());
    return names;
}

bool IsFinal(const TFrame& frame)
{
    return frame.Data.find("\"last\" : true") != std::string::npos;
}

class PrintJobHandlerCupsTest : public ::testing::Test
{
protected:
    PrintJobHandlerCupsTest()
    {
        // As the program does at start: a job whose id the spooler did not give is looked up.
        RegisterSpoolerWmiProviders(WmiService());
        MakeGlobalPrinter();
        Watcher = std::make_shared<TPrintJobsWatcher>(Log, 2, NewSpoolerChangeSource(50ms));
        Watcher->Start();
        Owner.SetWatchers({ Watcher, nullptr, nullptr });
        auto factory = std::make_shared<THandlerFactory>();
        RegisterPrintJobHandlers(*factory);
        Connection = std::make_shared<TFakeConnection>();
        Router = TSubscriberManager::Create(&Owner, Log, Connection, factory);
    }
    ~PrintJobHandlerCupsTest() override
    {
        Connection->End();
        Router.reset();
        Watcher.reset();
        FreeGlobalPrinter();
    }

    // Sends the job and waits for its final message; the frames of the request, in order.
    std::vector<TFrame> Print(const std::string& id, const TBytes& message)
    {
        Connection->DeliverBinary(PrintJobFrame(message, id));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        MainThread::PumpWhile([&] {
            const auto frames = Connection->Frames();
            return (frames.empty() || !IsFinal(frames.back())) && std::chrono::steady_clock::now() < deadline;
        });
        return Connection->TakeFrames();
    }

    // The request's replies: "Parsing OK", at least one status of the spooled job, "done", the
    // final message, and nothing else.
    static void ExpectPrintedAndDone(const std::vector<TFrame>& frames, const std::string& id)
    {
        ASSERT_GE(frames.size(), 4u);
        EXPECT_EQ(frames.front().Data,
                  "{ \"id\" : \"" + id
                      + "\", \"type\" : \"message\", \"data\" : { \"result\" : \"Parsing OK. "
                        "Starting printing\" } }");
        EXPECT_EQ(frames[frames.size() - 2].Data,
                  "{ \"id\" : \"" + id
                      + "\", \"type\" : \"message\", \"data\" : { \"result\" : \"InkwellJob done\" } }");
        EXPECT_EQ(frames.back().Data, "{ \"id\" : \"" + id + "\", \"type\" : \"message\", \"last\" : true }");
        for (std::size_t i = 1; i + 2 < frames.size(); ++i) {
            const Json status = Json::parse(frames[i].Data)["data"];
            EXPECT_TRUE(status.contains("state-description")) << frames[i].Data;
        }
    }

    // Prints the message through the router and checks the replies, the bytes that reached the
    // raw queue's listener and that no job folder is left.
    void ExpectPrintedOnTheRawQueue(const TBytes& message, const std::string& printed)
    {
        const auto before = Captures();
        const std::vector<TFrame> frames = Print("cupsjob1", message);
        ExpectPrintedAndDone(frames, "cupsjob1");

        const std::set<fs::path> added = CapturesSince(before);
        ASSERT_EQ(added.size(), 1u);
        const std::string captured = Read(*added.begin());
        EXPECT_TRUE(captured == printed) << captured.size() << " bytes captured of " << printed.size();
        EXPECT_TRUE(JobFolders().empty());
    }

    TMemoryEventLog Log;
    std::shared_ptr<TPrintJobsWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<TFakeConnection> Connection;
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(PrintJobHandlerCupsTest, ARawJobMessagePrintsOnTheRawQueueByteForByte)
{
    const std::string data = PrinterData(1);
    ExpectPrintedOnTheRawQueue(JobMessage("", Bytes(data), RawQueue), data);
}

// A file of no kind of its own goes to the spooler as it is; the raw queue takes it unchanged.
TEST_F(PrintJobHandlerCupsTest, AZipJobMessagePrintsItsFileOnTheRawQueueByteForByte)
{
    const std::string data = PrinterData(2);
    ExpectPrintedOnTheRawQueue(
        JobMessage("",
                   MakeZip({ { "metadata.json", R"([{"file_name":"label.prn","copies":1}])" },
                             { "label.prn", data } }),
                   RawQueue),
        data);
}

TEST_F(PrintJobHandlerCupsTest, ARefusedMessageGetsItsErrorAndOneFinalMessageAndLeavesNoFolder)
{
    struct TRow
    {
        const char* Name;
        TBytes Message;
        const char* Error;
    };
    const TBytes tooLong = JobMessage("", Bytes("data"), RawQueue, 0x7f);
    const std::vector<TRow> rows = {
        { "a descriptor without a type", JobMessage("", Bytes("data"), R"({"name":"LarkRaw"})"),
          "InkwellJob parsing error: Invalid printer type" },
        { "a data length beyond the message", tooLong,
          "Invalid InkwellJob: The data indexes are not consistent" },
        { "an archive without its metadata",
          JobMessage("", MakeZip({ { "sub/metadata.json", "[]" } }), RawQueue),
          "Invalid InkwellJob: Invalid ZIP file" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::vector<TFrame> frames = Print("badjob01", row.Message);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].Data,
                  std::string(R"({ "id" : "badjob01", "type" : "error", "data" : ")") + row.Error + "\" }");
        EXPECT_EQ(frames[1].Data, R"({ "id" : "badjob01", "type" : "message", "last" : true })");
        EXPECT_TRUE(JobFolders().empty());
    }
}

} // namespace
} // namespace lark::test
