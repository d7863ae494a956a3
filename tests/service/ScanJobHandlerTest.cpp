// The scan handler through the router over a fake connection, on SANE's test back end: the reply
// sequence of a scan, its binary replies, the failures, and the one scan of the process.
#include "service/ScanJobHandler.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "SaneTestSupport.h"
#include "TestHandlers.h"
#include "common/Branding.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/SaneScanner.h"
#include "service/HandlerFactory.h"
#include "service/ScannersWatcher.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

// The data of the first reply, compared as text, so the spaces inside the braces count as much as
// the words.
const std::string Started = R"({ "result" : "Parsing OK. Starting scanning" })";

// Each test gets its own watcher, window, log, connection and router. A request goes in through
// Conn, the router passes it to the scan handler, and the replies collect as frames in Conn. Scan
// results arrive while the main thread is pumped, so a test that starts a scan has to wait with
// WaitForLast or a pump of its own before it compares.
class ScanJobHandlerTest : public testing::Test
{
protected:
    // The watcher goes into the third slot, the one for scanners, before the router exists, so
    // that the first request already finds it.
    ScanJobHandlerTest()
    {
        auto factory = std::make_shared<THandlerFactory>();
        RegisterScanHandlers(*factory);
        Owner.SetWatchers({ nullptr, nullptr, Watcher });
        Router = TSubscriberManager::Create(&Owner, Log, Conn, factory);
    }
    // Ends the connection while the watcher and the window still exist, so a scan left running by
    // a failed test is stopped first. After AConnectionThatEndsMidScanStopsIt this is the second
    // End on the same connection.
    ~ScanJobHandlerTest() override { Conn->End(); }

    // The data is serialised twice: it travels as a string of JSON inside the JSON message, as in
    // the handwritten request of ASecondScanWhileOneRunsIsRefused.
    void Request(const std::string& id, const Json& data)
    {
        Conn->DeliverText(ToCompactJSONText(
            Json { { "id", id }, { "type", "scan_job" }, { "data", ToCompactJSONText(data) } }));
    }
    // Pumps until the final message of the id has arrived.
    void WaitForLast(const std::string& id)
    {
        // The deadline turns a missing final message into a failed test instead of an endless
        // wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Looks for the exact final text of this id among all the frames, so error replies before
        // it do not end the wait.
        auto arrived = [&] {
            for (const TFrame& frame : Conn->Frames()) {
                if (!frame.Binary && frame.Data == LastText(id)) {
                    return true;
                }
            }
            return false;
        };
        MainThread::PumpWhile([&] { return !arrived() && std::chrono::steady_clock::now() < until; });
        // A failed ASSERT here leaves only this helper; the test goes on to its own comparison,
        // which then shows the replies that did arrive.
        ASSERT_TRUE(arrived());
    }
    // The frames with a short form of binary ones: "binary:<kind>+<id>", the payload's kind by its
    // first bytes ("" for none).
    std::vector<std::string> Replies() const
    {
        std::vector<std::string> replies;
        for (const TFrame& frame : Conn->Frames()) {
            if (!frame.Binary) {
                replies.push_back(frame.Data);
                continue;
            }
            // Searching backwards from position 0 can match only at the start, so each test is a
            // "starts with". A frame holding just the id matches none and gets the empty kind.
            std::string kind = frame.Data.size() > 1 && frame.Data.rfind("\xFF\xD8", 0) == 0 ? "jpeg"
                : frame.Data.rfind("%PDF-", 0) == 0                                          ? "pdf"
                : frame.Data.rfind("\x89PNG", 0) == 0                                        ? "png"
                                                                                             : "";
            // Takes the last character as the id, so the ids of scans compared through Replies
            // must be one character long. The frame "7" alone becomes "binary:+7".
            replies.push_back("binary:" + kind + "+" + frame.Data.substr(frame.Data.size() - 1));
        }
        return replies;
    }

    std::shared_ptr<TScannersWatcher> Watcher = std::make_shared<TScannersWatcher>();
    TFakeMainWindow Owner;
    TMemoryEventLog Log;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    // Declared last and therefore destroyed first, while the window, log and connection it was
    // given still exist.
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(ScanJobHandlerTest, PagesAreBinaryRepliesOfImageAndIdThenTheEnd)
{
    Request("7", { { "scanner_name", "test:0" }, { "resolution", 25 } });
    WaitForLast("7");
    EXPECT_EQ(Replies(),
              (std::vector<std::string> { MessageText("7", Started), "binary:jpeg+7", "binary:+7",
                                          LastText("7") }));
    // The page is the JPEG's bytes followed by the id, and nothing else.
    const std::string page = Conn->Frames()[1].Data;
    // Makes sure that the subtraction of 3 below cannot wrap around.
    ASSERT_GE(page.size(), 4u);
    // The end marker of a JPEG and then the id. The literal is in two pieces because "\xD97" would
    // be read as a single escape.
    EXPECT_EQ(page.substr(page.size() - 3),
              "\xFF\xD9"
              "7");
    EXPECT_EQ(Conn->Frames()[2].Data, "7");
}

// The count of 2 stops the scan before the feeder is empty. Each page comes as a PDF of its own,
// and the empty reply follows once, after the last page.
TEST_F(ScanJobHandlerTest, FeederPagesEachGetAReply)
{
    Request("f",
            { { "scanner_name", "test:0" },
              { "resolution", 10 },
              { "enable_feeder", true },
              { "feeder_count", 2 },
              { "output_image_format", 3 } });
    WaitForLast("f");
    EXPECT_EQ(Replies(),
              (std::vector<std::string> { MessageText("f", Started), "binary:pdf+f", "binary:pdf+f",
                                          "binary:+f", LastText("f") }));
}

// One refused request: the name shown on failure, the data sent, and the complete list of replies
// expected.
struct TFailureCase
{
    const char* Name;
    Json Data;
    std::vector<std::string> Replies;
};

// The rows are refused before the scan is announced, so Started is absent from their replies. The
// scanner that cannot start fails later, after Started has gone out.
TEST_F(ScanJobHandlerTest, FailuresAreErrorRepliesAndEndTheRequest)
{
    // clang-format off
    const TFailureCase cases[] = {
        {"NoName", Json { { "resolution", 300 } },
         { ErrorText("1", "Scanner name is required"), LastText("1") }},
        {"ResolutionAsText", Json { { "scanner_name", "test:0" }, { "resolution", "300" } },
         { ErrorText("1", "Resolution is required"), LastText("1") }},
        {"UnknownScanner", Json { { "scanner_name", "Test:0" }, { "resolution", 300 } },
         { ErrorText("1", "The specified scanner name `Test:0` is not valid."), LastText("1") }},
    };
    // clang-format on
    for (const TFailureCase& row : cases) {
        SCOPED_TRACE(row.Name);
        Request("1", row.Data);
        WaitForLast("1");
        EXPECT_EQ(Replies(), row.Replies);
        // The rows share the id "1". Without emptying the frames, WaitForLast would be satisfied
        // at once by the previous row's final message.
        Conn->TakeFrames();
    }

    // A scanner that cannot start: its feeder is emptied before the scan begins.
    Watcher->SetDeviceSetup([](TSaneDevice& device) {
        device.SetOption("source", "Automatic Document Feeder");
        // Stays false, so that the reads below are not cut short.
        const std::atomic<bool> cancel { false };
        for (int page = 0; page < 10; ++page) { // the test feeder holds 10
            device.ReadPage(cancel);
        }
    });
    // The setup has used up the ten pages, so the first read of the scan finds no paper: two
    // errors follow the start message, and no binary reply at all.
    Request("3", { { "scanner_name", "test:0" }, { "resolution", 10 }, { "enable_feeder", true } });
    WaitForLast("3");
    EXPECT_EQ(
        Replies(),
        (std::vector<std::string> { MessageText("3", Started),
                                    ErrorText("3", "Scanner source error: Document feeder out of documents"),
                                    ErrorText("3", "Scanner source is disabled."), LastText("3") }));
}

// There is no wait in this test: both refusals have to be in the frames as soon as Request
// returns.
TEST_F(ScanJobHandlerTest, WithoutScannersOrOnTheSiblingProductNothingStarts)
{
    Owner.SetWatchers({});
    Request("1", { { "scanner_name", "test:0" }, { "resolution", 300 } });
    EXPECT_EQ(
        Replies(),
        (std::vector<std::string> {
            ErrorText("1", "Could not establish a connection with scanner. Check if TWAIN is installed"),
            LastText("1") }));
    Conn->TakeFrames();

    // The branding is shared by the whole process, so it is put back before the comparison,
    // whatever that finds.
    const TBrandingValues saved = GetBrandingValues();
    TBrandingValues sibling = saved;
    sibling.ProductName = "Quillon";
    SetBrandingValues(sibling);
    // The window still has no watchers here, yet the reply is about the product: that check comes
    // before the one for scanners.
    Request("2", { { "scanner_name", "test:0" }, { "resolution", 300 } });
    SetBrandingValues(saved);
    EXPECT_EQ(
        Replies(),
        (std::vector<std::string> { ErrorText("2", "Feature not supported by Quillon"), LastText("2") }));
}

TEST_F(ScanJobHandlerTest, ASecondScanWhileOneRunsIsRefused)
{
    // Keeps the first scan running long enough for the second request to meet it.
    SlowReads(*Watcher);
    // A second connection's page asks while the first page's scan runs.
    auto otherConn = std::make_shared<TFakeConnection>("https://other.example");
    // The second router has its own factory and connection but the same window, and so the same
    // watcher, which is where the two scans collide.
    auto factory = std::make_shared<THandlerFactory>();
    RegisterScanHandlers(*factory);
    auto otherRouter = TSubscriberManager::Create(&Owner, Log, otherConn, factory);

    Request("a", { { "scanner_name", "test:0" }, { "resolution", 25 } });
    // Asks for the other test device, which is idle: the limit is one scan in all, not one per
    // device.
    otherConn->DeliverText(
        R"({"id":"b","type":"scan_job","data":"{\"scanner_name\":\"test:1\",\"resolution\":25}"})");
    // Checked without pumping, since the refusal is sent during DeliverText.
    ASSERT_EQ(otherConn->Frames().size(), 2u);
    EXPECT_EQ(otherConn->Frames()[0].Data,
              ErrorText("b", "Another scan is running; only one scan can run at a time."));
    EXPECT_EQ(otherConn->Frames()[1].Data, LastText("b"));

    // The first scan's pages go to the first page only.
    WaitForLast("a");
    EXPECT_EQ(Replies(),
              (std::vector<std::string> { MessageText("a", Started), "binary:jpeg+a", "binary:+a",
                                          LastText("a") }));
    // Still the two frames of the refusal, after the whole first scan has been pumped through.
    EXPECT_EQ(otherConn->Frames().size(), 2u);
    // The fixture's destructor ends only Conn.
    otherConn->End();
}

TEST_F(ScanJobHandlerTest, AConnectionThatEndsMidScanStopsIt)
{
    SlowReads(*Watcher);
    Request("a", { { "scanner_name", "test:0" }, { "resolution", 100 } });
    Conn->End(); // destroys the handler: the scan is cancelled and waited for
    // Pumps for a while so that anything the stopped scan had left queued gets its turn; a reply
    // sent after the end would then show in the dropped count.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
    EXPECT_EQ(Conn->DroppedSends(), 0);

    // The session is free again.
    NormalReads(*Watcher);
    // Conn has ended, so the next scan needs a new connection and router; the watcher is the same
    // one.
    auto conn = std::make_shared<TFakeConnection>();
    auto factory = std::make_shared<THandlerFactory>();
    RegisterScanHandlers(*factory);
    auto router = TSubscriberManager::Create(&Owner, Log, conn, factory);
    conn->DeliverText(
        R"({"id":"n","type":"scan_job","data":"{\"scanner_name\":\"test:0\",\"resolution\":10}"})");
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for four frames: the start message, the page, the empty binary reply and the final
    // message at index 3. A session still held would give two frames, an error and the final
    // message, and the pump would run to its deadline.
    MainThread::PumpWhile(
        [&] { return conn->Frames().size() < 4 && std::chrono::steady_clock::now() < later; });
    ASSERT_EQ(conn->Frames().size(), 4u);
    EXPECT_EQ(conn->Frames()[3].Data, LastText("n"));
    conn->End();
}

} // namespace
} // namespace lark::test
