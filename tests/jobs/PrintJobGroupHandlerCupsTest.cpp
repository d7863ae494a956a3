// Job-group messages through the router's binary entry (a test connection) on the private CUPS
// server: the raw queue LarkRaw, whose device sends the bytes to a capturing listener, the PDF
// queue LarkPdf, whose file device keeps what it printed, and LarkClosed, which refuses jobs; with
// the print-jobs watcher over the server's notifications.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JobGroupBuilder.h"
#include "jobs/JobHandlers.h"
#include "jobs/PdfFixtures.h"
#include "platform/EventLog.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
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

// The variable exists so that its initializer registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// Builds a payload that differs for each seed the tests use, so that a capture can be matched to
// the job that sent it. Seed 1 gives "job 1" and then the bytes 1, 8, 15 and so on.
std::string PrinterData(int seed)
{
    // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
    // 22 counts the 21 bytes written out and the literal's own terminator, so a change to the text
    // needs a new count.
    std::string data("\x1b%-12345X@PJL JOB\r\n\0\xff", 22);
    data += "job " + std::to_string(seed);
    // Since 7 and 256 share no factor, each run of 256 steps yields every byte value once, control
    // characters included. A path that alters text on its way to the device would therefore show.
    for (int i = 0; i < 40000; ++i)
        data += static_cast<char>((i * 7 + seed) % 256);
    return data;
}

TBytes RawJob(const std::string& data, const std::string& queue)
{
    // The queue name goes into the JSON unescaped, so it must hold no quote or backslash. LarkRaw
    // gives {"type":1,"name":"LarkRaw"}.
    return JobMessage("", Bytes(data), R"({"type":1,"name":")" + queue + "\"}");
}

// A file that cannot be opened reads as an empty string instead of throwing, so a missing file
// shows up later as a failed comparison.
std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lists whatever lies directly in the private temp folder, plain files too, in no particular
// order. The tests here ask just whether it is empty.
std::vector<std::string> JobFolders()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        names.push_back(entry.path().filename().string());
    return names;
}

bool IsFinal(const TFrame& frame)
{
    // This matches the raw text, spaces around the colon included. If frames were written with
    // other spacing, Print would wait until its deadline. Text inside a JSON string cannot match,
    // because its quotes are escaped.
    return frame.Data.find("\"last\" : true") != std::string::npos;
}

fs::path PdfOutput()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

// A frame as the tests compare it: "status <client_job_index>", "result:<text>", "error:<text>",
// "message:<object>" or "last".
std::string Summary(const TFrame& frame)
{
    const Json envelope = Json::parse(frame.Data);
    if (envelope.value("type", "") == "error")
        return "error:" + envelope["data"].get<std::string>();
    // This check comes before data is read, because operator[] on a const Json must not be given a
    // missing key.
    if (envelope.contains("last"))
        return "last";
    const Json& data = envelope["data"];
    if (data.contains("result"))
        return "result:" + data["result"].get<std::string>();
    if (data.contains("state-description"))
        return "status " + data["client_job_index"].dump();
    // dump() writes no spaces, so expected texts for this kind of frame are compact, whatever the
    // spacing of the frame itself.
    return "message:" + data.dump();
}

class PrintJobGroupHandlerCupsTest : public ::testing::Test
{
protected:
    // The watcher is started and handed to the owner before the router exists, so that a handler
    // made for a message finds it there. The handlers come from RegisterPrintJobHandlers and print
    // through the global printer, which is why that is made first.
    PrintJobGroupHandlerCupsTest()
    {
        MakeGlobalPrinter();
        Watcher = std::make_shared<TPrintJobsWatcher>(Log, 2, NewSpoolerChangeSource(50ms));
        Watcher->Start();
        Owner.SetWatchers({ Watcher, nullptr, nullptr });
        auto factory = std::make_shared<THandlerFactory>();
        RegisterPrintJobHandlers(*factory);
        Connection = std::make_shared<TFakeConnection>();
        Router = TSubscriberManager::Create(&Owner, Log, Connection, factory);
    }
    // Undoes the constructor in reverse: the connection ends while the router still exists, and
    // the global printer goes last, after those that may use it.
    ~PrintJobGroupHandlerCupsTest() override
    {
        Connection->End();
        Router.reset();
        Watcher.reset();
        FreeGlobalPrinter();
    }

    // Sends the group and waits for its final message (or, with waitFor, that long); the
    // summaries of the request's frames, in order.
    std::vector<std::string> Print(const TBytes& message, std::chrono::milliseconds waitFor = 60s)
    {
        Connection->DeliverBinary(GroupFrame(message, "cupsgrp1"));
        const auto deadline = std::chrono::steady_clock::now() + waitFor;
        // The pump stops at a final message or at the deadline. A timeout raises no failure here:
        // the frames so far are returned and the caller's comparison fails on them.
        MainThread::PumpWhile([&] {
            const auto frames = Connection->Frames();
            return (frames.empty() || !IsFinal(frames.back())) && std::chrono::steady_clock::now() < deadline;
        });
        std::vector<std::string> summaries;
        // Taking the frames also empties the connection, so a later look at Frames() shows just
        // what came after this request.
        for (const TFrame& frame : Connection->TakeFrames()) {
            EXPECT_NE(frame.Data.find("\"id\" : \"cupsgrp1\""), std::string::npos) << frame.Data;
            summaries.push_back(Summary(frame));
        }
        return summaries;
    }

    // The statuses between the first frame and the last `tail` ones, by client job index.
    static std::set<std::string> Statuses(const std::vector<std::string>& frames, std::size_t tail)
    {
        std::set<std::string> statuses;
        // Writing i + tail < size avoids subtracting from an unsigned size, which would wrap for
        // short lists. With five frames and a tail of 2, the loop visits frames 1 and 2. A set is
        // returned because a job may report its status any number of times.
        for (std::size_t i = 1; i + tail < frames.size(); ++i) {
            EXPECT_EQ(frames[i].rfind("status ", 0), 0u) << frames[i];
            statuses.insert(frames[i]);
        }
        return statuses;
    }

    // Declared before the watcher and the router that are given it, so it is destroyed after them.
    TMemoryEventLog Log;
    std::shared_ptr<TPrintJobsWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<TFakeConnection> Connection;
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(PrintJobGroupHandlerCupsTest, TwoJobsOnTwoQueuesAreEachReportedWithTheirIndexThenDone)
{
    // Raw data on the raw queue, and a PDF of three pages, of which pages 3 and 1 are printed, on
    // the PDF queue.
    const std::string first = PrinterData(1);
    // The source file lies beside the private temp folder, not in it, so that JobFolders() does
    // not count it.
    const fs::path pdf = fs::path(GetPrivateTempFolder()).parent_path() / "group-three.pdf";
    WriteNumberedPdf(pdf.string(), 3);
    const TBytes second
        = JobMessage("",
                     MakeZip({ { "metadata.json",
                                 R"([{"file_name":"three.pdf","file_type":5,"copies":1,"range":"3,1"}])" },
                               { "three.pdf", Read(pdf) } }),
                     R"({"type":1,"name":"LarkPdf"})");
    // The archive already holds the file's bytes, so the job cannot depend on the source file.
    fs::remove(pdf);
    // The output has a fixed name. Without this, pages left by an earlier run could satisfy the
    // check at the end.
    fs::remove(PdfOutput());
    const auto before = Captures();
    const auto frames = Print(GroupMessage({ RawJob(first, "LarkRaw"), second }));

    // Five is the least possible: the first reply, one status for each of the two jobs, "done" and
    // "last". The assertion stops the test before size() - 2 could wrap.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames.front(), "result:Parsing OK. Starting printing");
    EXPECT_EQ(frames[frames.size() - 2], "result:InkwellJobGroup done");
    EXPECT_EQ(frames.back(), "last");
    EXPECT_EQ(Statuses(frames, 2), (std::set<std::string> { "status 0", "status 1" }));

    const std::set<fs::path> added = CapturesSince(before);
    ASSERT_EQ(added.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps a failure from dumping some 40000 binary bytes into the
    // test's output.
    EXPECT_TRUE(Read(*added.begin()) == first);
    // The range "3,1" must keep its order, so the expected list is 3, 1 and not sorted.
    EXPECT_EQ(PageNumbersOf(PdfOutput().string()), (std::vector<int> { 3, 1 }));
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobGroupHandlerCupsTest, AJobThatFailsEndsTheRequestWhileTheLaterJobsStillPrint)
{
    const std::string first = PrinterData(3), third = PrinterData(4);
    const auto before = Captures();
    const auto frames = Print(GroupMessage(
        { RawJob(first, "LarkRaw"), RawJob(PrinterData(5), "LarkClosed"), RawJob(third, "LarkRaw") }));

    // Four frames remain if job 0 reports no status in time: the first reply, the error, its
    // message and "last". The indexes below count from the end because the number of statuses
    // varies.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames.front(), "result:Parsing OK. Starting printing");
    const std::string error = frames[frames.size() - 3];
    ASSERT_EQ(error.rfind("error:", 0), 0u) << error;
    // The failure is sent twice, first as an error whose text is itself JSON and then as a
    // message. Dropping the six characters of "error:" leaves an object to compare with the second
    // form, so spacing does not matter.
    const Json failure = Json::parse(error.substr(6));
    EXPECT_EQ(failure["id"], -1);
    EXPECT_EQ(failure["client_job_index"], 1);
    EXPECT_EQ(failure["description"].get<std::string>().rfind("Job cancelled: ", 0), 0u) << error;
    EXPECT_EQ(frames[frames.size() - 2], "message:" + failure.dump());
    EXPECT_EQ(frames.back(), "last");
    // Only the first job had been watched by then.
    for (const std::string& status : Statuses(frames, 3))
        EXPECT_EQ(status, "status 0");

    // The third job was printed all the same, unreported.
    const std::set<fs::path> added = CapturesSince(before, 2);
    // Two captures may finish in either order, so their contents are compared as a multiset. The
    // data of the refused job, made from seed 5, must not be among them.
    std::multiset<std::string> captured;
    for (const fs::path& path : added)
        captured.insert(Read(path));
    EXPECT_TRUE(captured == (std::multiset<std::string> { first, third }));
    MainThread::PumpWhile([] { return false; });
    EXPECT_TRUE(Connection->Frames().empty());
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobGroupHandlerCupsTest, RefusedGroupsAndUnreadableJobsGetTheirErrorAndOneFinalMessage)
{
    const TBytes good = RawJob(PrinterData(6), "LarkRaw");
    // A job whose data length runs past its own window.
    const TBytes broken = { 0x7f, 0, 0, 0, '{', '}' };
    struct TRow
    {
        const char* Name;
        TBytes Message;
        std::vector<std::string> Frames;
    };
    // The first two groups are refused as a whole, before "Parsing OK". In the third the group is
    // sound and the fault appears when job 0 is read, so the first reply has already gone out.
    const std::vector<TRow> rows = {
        { "an index of another length",
          GroupMessage({ good }, WithCount(2)),
          { "error:Invalid InkwellJobGroup: Jobs Count does not match JSON metadata value", "last" } },
        { "a window past the message",
          GroupMessage({ good }, WithIndex(R"([{"startIndex":0,"endIndex":99999999}])")),
          { "error:Invalid InkwellJobGroup: Job 0 runs past the end of the message", "last" } },
        { "a job that cannot be read",
          GroupMessage({ broken, good }),
          { "result:Parsing OK. Starting printing",
            "error:"
            R"({ "file" : "", "id" : -1, "client_job_index" : 0, "description" : "Job cancelled: Invalid InkwellJob: The data indexes are not consistent" })",
            R"(message:{"file":"","id":-1,"client_job_index":0,"description":"Job cancelled: Invalid InkwellJob: The data indexes are not consistent"})",
            "last" } },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Taken anew for each row, so that a capture is charged to the row that caused it.
        const auto before = Captures();
        EXPECT_EQ(Print(row.Message), row.Frames);
        EXPECT_TRUE(JobFolders().empty());
        // The jobs after one that cannot be read are not printed.
        EXPECT_EQ(Captures(), before);
    }
}

TEST_F(PrintJobGroupHandlerCupsTest, AGroupWithoutJobsIsParsedAndStaysOpen)
{
    // No final message comes, so Print runs for the full 500 ms. A "last" sent within that time
    // would appear in the list and fail the comparison.
    EXPECT_EQ(Print(GroupMessage({}), 500ms),
              std::vector<std::string> { "result:Parsing OK. Starting printing" });
    EXPECT_TRUE(JobFolders().empty());
}

} // namespace
} // namespace lark::test
