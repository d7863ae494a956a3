// The printer-information handler through the router over a fake connection, on a recording
// printer object: the basic objects with their key order, error objects and guarded fields, the
// request keys, subscriptions and their masks, and refreshes held back by an open document.
#include "service/InfoPrintersHandler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "printers/PrinterIcons.h"
#include "printers/RecordingPrinter.h"
#include "service/HandlerFactory.h"
#include "service/PrintersWatcher.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

using namespace std::chrono_literals;

// Gamma's manufacturer cannot be read.
class TTestPrinter : public TRecordingPrinter
{
public:
    using TRecordingPrinter::TRecordingPrinter;
    std::string GetManufacturer() override
    {
        // Decided by the printer's current name, so the same object answers for the other
        // printers.
        if (GetPrinterName() == "Gamma")
            throw EPrinter("no manufacturer");
        return "Maker";
    }
};

// Three printers that share papers, bins and media types. Beta refuses selection, which leads to
// the error object. The two resolutions differ, so that swapped values would show.
TRecordingPrinter::TScript ThreePrinters()
{
    TRecordingPrinter::TScript script;
    script.Printers = { "Alpha", "Beta", "Gamma" };
    script.Papers = { { "A4", 9 }, { "Custom", 256 } };
    script.Bins = { { "Upper", 1 } };
    script.MediaTypes = { { "Plain", 1 } };
    script.XDPI = 600;
    script.YDPI = 300;
    script.RefuseSelect = { "Beta" };
    return script;
}

// Runs main-thread work until done holds or the time is up. The condition is evaluated once more
// at the end, so false means it still did not hold after the timeout; the long default is only
// used up by a failure.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < until; });
    return done();
}

// Pumps for the full time whatever happens. Tests use it to give unwanted messages a chance to
// arrive before they check that there are none.
void PumpFor(std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
}

// The keys in the object's own order. The expected lists are not alphabetical, so this relies on
// Json keeping the order of insertion.
std::vector<std::string> Keys(const Json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A change as the watcher's sink receives it. The printer facts are the same for each block; a
// test that needs another event overwrites it.
TJobChangeBlock Block(std::uint32_t flags, const std::string& name)
{
    TJobChangeBlock block;
    block.Flags = flags;
    block.PrinterName = name;
    block.Printer = TPrinterEventFacts { "printer-modified", 3, {}, true };
    return block;
}

// Wires a real watcher, the printer handlers and a router to a fake connection and owner. Requests
// enter through Conn, printer changes through Sink, and both kinds of answers end up in Conn's
// frames. Replies sent from the main-thread queue appear only while a test pumps.
class InfoPrintersHandlerTest : public ::testing::Test
{
protected:
    InfoPrintersHandlerTest()
    {
        // Made before the watcher and the router and released after both. Neither is handed the
        // object explicitly.
        Printer = std::make_unique<TTestPrinter>(ThreePrinters());
        TPrintersWatcher::TOptions options;
        options.DefaultPrinter = [] { return std::string("Alpha"); };
        // Short, so that a refresh held back by a document is tried again soon after the document
        // ends.
        options.RetryPeriod = 10ms;
        Watcher = std::make_shared<TPrintersWatcher>(Log, options);
        Watcher->Start();
        Sink = Watcher->ChangeSink();
        // The order is print jobs, printers, scanners; only the printers watcher is needed here.
        Owner.SetWatchers({ nullptr, Watcher, nullptr });
        auto factory = std::make_shared<THandlerFactory>();
        RegisterPrinterInfoHandlers(*factory);
        Router = TSubscriberManager::Create(&Owner, Log, Conn, factory);
    }
    // Tears down from the outside in: connection, router, both references to the watcher, and the
    // printer last. The icon source is set through a free function and outlives the fixture, so it
    // is cleared to keep one test's icons out of the next.
    ~InfoPrintersHandlerTest() override
    {
        Conn->End();
        Router.reset();
        Owner.SetWatchers({});
        Watcher.reset();
        SetPrinterIconSource({});
        Printer.reset();
    }

    // Sends data as JSON text inside the message's "data" string.
    void Request(const std::string& id, const std::string& type, const Json& data = Json::object())
    {
        Conn->DeliverText(
            ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", ToCompactJSONText(data) } }));
    }
    // Like Request, but takes the text as it is, so that a test can send data that is not an
    // object.
    void Later(const std::string& id, const std::string& type, const std::string& text)
    {
        Conn->DeliverText(ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", text } }));
    }
    // The data of the id's replies, "last" for the final message.
    std::vector<Json> Replies(const std::string& id) const
    {
        // Frames are never taken out, so the result is the id's whole history, in order, and its
        // size grows through the test.
        std::vector<Json> replies;
        for (const TFrame& frame : Conn->Frames()) {
            Json message = Json::parse(frame.Data);
            if (message["id"] == id)
                replies.push_back(message.contains("last") ? Json("last") : message["data"]);
        }
        return replies;
    }
    // Sends a request under a new id and returns the "result" of its first reply. It does not
    // pump, so it suits only requests answered in full, with one reply and the final message,
    // before delivery returns.
    Json Result(const std::string& type, const Json& data)
    {
        const std::string id = std::to_string(++Ids);
        Request(id, type, data);
        const std::vector<Json> replies = Replies(id);
        EXPECT_EQ(replies.size(), 2u) << ToJSONText(Json(replies));
        EXPECT_EQ(replies.back(), "last");
        return replies.empty() ? Json() : replies[0].value("result", Json());
    }

    TMemoryEventLog Log;
    std::shared_ptr<TPrintersWatcher> Watcher;
    std::function<void(const TJobChangeBlock&)> Sink;
    TFakeMainWindow Owner;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
    // Result counts from "1", which keeps its ids apart from the letters the tests choose.
    int Ids = 0;
};

TEST_F(InfoPrintersHandlerTest, TheBasicListGivesEachPrinterItsObjectErrorsAndAll)
{
    // Covers three cases: Alpha has icon bytes, Beta has an entry without bytes, and Gamma has no
    // entry at all.
    SetPrinterIconSource([](int) {
        return std::vector<TPrinterIconItem> { { "Alpha", { 0x89, 'P', 'N', 'G' } }, { "Beta", {} } };
    });
    const Json result = Result("printers_complete_list", { { "printer_icon", 3 } });
    ASSERT_TRUE(result.is_array());
    ASSERT_EQ(result.size(), 3u);

    const Json& alpha = result[0];
    // The order of the keys is checked too. The icon comes last, and only because the request
    // asked for it.
    EXPECT_EQ(Keys(alpha),
              (std::vector<std::string> { "name", "default", "XDPI", "YDPI", "isLocal", "isNetwork",
                                          "isShared", "connected", "BIDIEnabled", "trays", "papers",
                                          "customPapers", "port", "duplex", "isFax", "customPaperSupport",
                                          "mediaTypes", "manufacturer", "icon" }));
    EXPECT_EQ(alpha["default"], true);
    EXPECT_EQ(alpha["XDPI"], 600);
    EXPECT_EQ(alpha["YDPI"], 300);
    EXPECT_EQ(alpha["trays"], Json::parse(R"(["Upper"])"));
    // Codes 9 and 256: both are papers, the second also a custom paper.
    EXPECT_EQ(alpha["papers"], Json::parse(R"(["A4", "Custom"])"));
    EXPECT_EQ(alpha["customPapers"], Json::parse(R"(["Custom"])"));
    EXPECT_EQ(alpha["customPaperSupport"], true);
    EXPECT_EQ(alpha["mediaTypes"], Json::parse(R"(["Plain"])"));
    EXPECT_EQ(alpha["manufacturer"], "Maker");
    EXPECT_FALSE(alpha["icon"].get<std::string>().empty());

    // A printer that cannot be selected: its name, the error and empty values.
    EXPECT_EQ(result[1], Json::parse(R"({"name": "Beta", "error": "Printer \"Beta\" doesn't exist.",
        "default": false, "XDPI": 0, "YDPI": 0, "isLocal": false, "isNetwork": false, "isShared": false,
        "connected": false, "BIDIEnabled": false, "trays": [], "papers": [], "customPapers": [], "port": "",
        "duplex": false, "isFax": false, "customPaperSupport": false, "mediaTypes": [], "manufacturer": "",
        "icon": ""})"));
    // The error stands right after the name, ahead of the empty values.
    EXPECT_EQ(Keys(result[1])[1], "error");

    // A manufacturer that cannot be read leaves its key out; a printer without an icon gets "".
    const Json& gamma = result[2];
    EXPECT_EQ(gamma["name"], "Gamma");
    EXPECT_EQ(gamma["default"], false);
    // Unlike Beta, whose object keeps all keys with empty values, one failed read removes just its
    // own key.
    EXPECT_FALSE(gamma.contains("manufacturer"));
    EXPECT_EQ(gamma["icon"], "");
}

// Only a non-empty string as printer_name gives a single object; a missing, empty or numeric name
// gives the array of all three. The detail levels tried here do not change the shape, and icon
// size 0 counts as no icon.
TEST_F(InfoPrintersHandlerTest, TheRequestKeysChooseTheShapeOfTheResult)
{
    struct TRow
    {
        const char* Name;
        Json Data;
        // "array", "object" or "object without icon"
        std::string Shape;
    };
    const std::vector<TRow> rows = {
        { "no keys", Json::object(), "array" },
        { "empty name", { { "printer_name", "" } }, "array" },
        { "a name", { { "printer_name", "Gamma" } }, "object" },
        { "a name that is no string", { { "printer_name", 7 } }, "array" },
        { "detail level 2", { { "printer_name", "Alpha" }, { "detail_level", 2 } }, "object" },
        { "detail level -1", { { "printer_name", "Alpha" }, { "detail_level", -1 } }, "object" },
        { "detail level as text", { { "printer_name", "Alpha" }, { "detail_level", "1" } }, "object" },
        { "icon 0", { { "printer_name", "Alpha" }, { "printer_icon", 0 } }, "object" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const Json result = Result("printers_complete_list", row.Data);
        if (row.Shape == "array") {
            ASSERT_TRUE(result.is_array());
            EXPECT_EQ(result.size(), 3u);
        } else {
            ASSERT_TRUE(result.is_object());
            // The basic object, without the icon.
            EXPECT_TRUE(result.contains("isLocal"));
            EXPECT_FALSE(result.contains("icon"));
        }
    }
    // The plain list holds names only, so Beta appears although it cannot be selected.
    EXPECT_EQ(Result("printers_list", Json::object()), Json::parse(R"(["Alpha", "Beta", "Gamma"])"));
}

TEST_F(InfoPrintersHandlerTest, EachSubscriptionSeesTheChangesOfItsMaskUntilItCloses)
{
    Request("c", "on_printer_creation");
    Request("m", "on_printer_modification");
    Request("d", "on_printer_deletion");
    const Json ok = Json::parse(R"({"result": "OK"})");
    // Each subscription is confirmed at once and gets no final message, which means it stays open.
    for (const char* id : { "c", "m", "d" })
        EXPECT_EQ(Replies(id), (std::vector<Json> { ok }));

    Sink(Block(0x5, "Alpha"));
    Sink(Block(0x2, "Beta"));
    // Four replies are the confirmation and three events.
    ASSERT_TRUE(PumpUntil([&] { return Replies("m").size() == 4; }));
    // Gives a surplus event time to arrive, which the exact comparisons below would then show.
    PumpFor(50ms);
    // Shortens each event to its number and the printer's name, or to the Parameters text when
    // Name is not a string. The confirmation has no "event" and is skipped.
    auto events = [&](const std::string& id) {
        std::vector<std::string> shortly;
        for (const Json& reply : Replies(id))
            if (reply.contains("event")) {
                const Json& update = reply["update"];
                shortly.push_back(std::to_string(reply["event"].get<int>()) + ":"
                                  + (update["Name"].is_string() ? update["Name"].get<std::string>()
                                                                : update["Parameters"].get<std::string>()));
            }
        return shortly;
    };
    // The event number is the block's whole flags value: both subscriptions see 5, not just the
    // part that matched their mask.
    EXPECT_EQ(events("c"), (std::vector<std::string> { "5:Alpha" }));
    EXPECT_EQ(events("d"), (std::vector<std::string> { "5:Alpha" }));
    EXPECT_EQ(
        events("m"),
        (std::vector<std::string> { "2:Printers_List_Refreshed", "2:Printers_List_Refreshed", "2:Beta" }));

    // Only the JSON value true closes.
    Later("d", "on_printer_deletion", R"({"close": "true"})");
    Later("d", "on_printer_deletion", R"(["close"])");
    // Still the confirmation and one event: the two messages above neither closed the subscription
    // nor got an answer.
    EXPECT_EQ(Replies("d").size(), 2u);
    Later("d", "on_printer_deletion", R"({"close": true})");
    EXPECT_EQ(Replies("d").back(), "last");
    Sink(Block(0x4, "Gamma"));
    // The fourth event of "m" shows that the block was processed, so the silence of "d" is no
    // matter of timing.
    ASSERT_TRUE(PumpUntil([&] { return events("m").size() == 4; }));
    PumpFor(50ms);
    EXPECT_EQ(Replies("d").size(), 3u) << "nothing after the final message";

    // When the connection ends, the subscriptions end with it.
    Conn->End();
    const std::size_t frames = Conn->Frames().size();
    // The watcher keeps running without the router, so the next change must find no subscription
    // left. The destructor's own End and reset then have nothing more to do.
    Router.reset();
    Sink(Block(0x1, "Delta"));
    PumpFor(100ms);
    EXPECT_EQ(Conn->Frames().size(), frames);
}

TEST_F(InfoPrintersHandlerTest, SubscriptionsCloseWhileChangesAreBeingSent)
{
    // State changes are sent from the watcher thread, through the router's lock, while the GUI
    // thread opens and closes subscriptions, which takes the watcher's lock.
    std::atomic<bool> feeding { true };
    std::thread feeder([&] {
        TJobChangeBlock block = Block(0x2, "Alpha");
        // Replaces the event that Block sets, to get the kind of change sent from the watcher
        // thread.
        block.Printer->Event = "printer-state-changed";
        while (feeding) {
            Sink(block);
            std::this_thread::sleep_for(100us);
        }
    });
    // Each subscription lives for about 2 ms while a change arrives at most every 100
    // microseconds, so up to some 20 changes can meet its opening and closing.
    for (int i = 0; i < 50; ++i) {
        const std::string id = "s" + std::to_string(i);
        Request(id, "on_printer_modification");
        PumpFor(2ms);
        Later(id, "on_printer_modification", R"({"close": true})");
    }
    feeding = false;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the process. The thread also uses locals of this function
    // by reference.
    feeder.join();
    // Delivers what is still queued, so that a late event would show up behind the final message.
    PumpFor(50ms);
    for (int i = 0; i < 50; ++i) {
        const std::vector<Json> replies = Replies("s" + std::to_string(i));
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back(), "last") << "nothing after the final message of s" << i;
    }
}

TEST_F(InfoPrintersHandlerTest, RefreshPrintersAnswersAfterTheDocumentInProgress)
{
    Printer->BeginDoc();
    Request("r", "refresh_printers");
    // 150 ms cover fifteen retry periods of 10 ms, so the refresh has had many chances to run too
    // early.
    PumpFor(150ms);
    EXPECT_TRUE(Replies("r").empty());
    Printer->EndDoc();
    ASSERT_TRUE(PumpUntil([&] { return Replies("r").size() == 2; }));
    EXPECT_EQ(Replies("r"), (std::vector<Json> { Json::parse(R"({"result": "OK"})"), "last" }));

    // Without a printers watcher there is nothing to refresh with.
    Owner.SetWatchers({});
    Request("w", "refresh_printers");
    // The failure is answered during delivery, without pumping, and its data is a plain string
    // instead of an object. The fixture's watcher still exists; what counts is what the owner
    // hands out when asked.
    EXPECT_EQ(Replies("w"), (std::vector<Json> { "Failed to refresh printers.", "last" }));
}

} // namespace
} // namespace lark::test
