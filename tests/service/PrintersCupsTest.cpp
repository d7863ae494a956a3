// The printers watcher and the printer-information handler on the private CUPS server: queues
// added, deleted and made the default with lpadmin reach the subscribers, and the handler's
// lists, details and subscriptions through the router, with what each list costs the server.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/Spooler.h"
#include "platform/SpoolerNotifications.h"
#include "printers/OSPrinters.h"
#include "service/HandlerFactory.h"
#include "service/InfoPrintersHandler.h"
#include "service/PrintJobsWatcher.h"
#include "service/PrintersWatcher.h"
#include "service/SubscriberManager.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

using namespace std::chrono_literals;

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the pointer, so nothing here deletes it; the variable exists only to make the registration
// happen.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// The fixture's queues as the printer list has them: the default first.
const std::vector<std::string> FixtureQueues = { "LarkTrays", "LarkClosed", "LarkPdf", "LarkRaw" };

// Keeps the main thread's work running while waiting, so that callbacks delivered there can make
// the condition true. The condition is evaluated many times, and once more after the loop: a
// result that arrives right at the deadline still counts.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < until; });
    return done();
}

// For waits that have no condition to watch, chiefly to show that something does not happen. A
// longer time makes such a check stronger but slows the test by the same amount.
void PumpFor(std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
}

// Returns the keys in the object's own iteration order. The tests compare that order with lists
// that are not alphabetical, so they depend on Json keeping keys as they were inserted.
std::vector<std::string> Keys(const Json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The global printer on the private server, the print-jobs watcher's subscription feeding the
// printers watcher, and a router with the printer-information handlers over a fake connection.
class PrintersCupsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeGlobalPrinter();
        JobsWatcher = std::make_shared<TPrintJobsWatcher>(Log, 1, NewSpoolerChangeSource(50ms));
        TPrintersWatcher::TOptions options;
        options.DefaultPollPeriod = 100ms;
        Watcher = std::make_shared<TPrintersWatcher>(Log, options);
        // The sink is connected before either watcher starts, and the printers watcher starts
        // before the one that feeds it, so no early change finds the receiver missing.
        JobsWatcher->SetPrinterChangeSink(Watcher->ChangeSink());
        Watcher->Start();
        JobsWatcher->Start();
        Owner.SetWatchers({ JobsWatcher, Watcher, nullptr });
        auto factory = std::make_shared<THandlerFactory>();
        RegisterPrinterInfoHandlers(*factory);
        Router = TSubscriberManager::Create(&Owner, Log, Conn, factory);
        // Changes made from here on are seen.
        ASSERT_TRUE(PumpUntil([&] { return Subscribed(); }));
    }

    void TearDown() override
    {
        // Teardown goes from the consumers back to the sources: connection and router first, then
        // the owner's watchers, then the print-jobs watcher before the printers watcher whose sink
        // it feeds. The global printer goes last.
        Conn->End();
        Router.reset();
        Owner.SetWatchers({});
        JobsWatcher.reset();
        Watcher.reset();
        // Some tests end with the queue still present and one makes it the default. Removing it
        // and naming LarkTrays again gives the next test the order that FixtureQueues expects.
        Admin({ "lpadmin", "-x", Queue });
        Admin({ "lpadmin", "-d", "LarkTrays" });
        FreeGlobalPrinter();
    }

    // Whether the print-jobs watcher's subscription is in place: a queue added now is reported.
    // The probe's queue is gone again, and its deletion reported, when it returns.
    bool Subscribed()
    {
        TRecorder probe;
        // The mask 5 is 1 for creation plus 4 for deletion, so the probe hears both halves of the
        // round trip and no state changes.
        const auto subscription = Watcher->Subscribe(5, probe.Callback());
        Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
        // If the subscription is not up yet, the new queue goes unreported and this wait runs out.
        // The method then returns false and SetUp's PumpUntil calls it again with a fresh probe. A
        // failed round can take about 7 seconds, 2 here and 5 below, so the 20 seconds allow only
        // a few.
        const bool seen = PumpUntil([&] { return !probe.Events().empty(); }, 2s);
        Admin({ "lpadmin", "-x", Queue });
        const bool gone = PumpUntil([&] { return probe.Events().size() >= 2; }, 5s);
        // The callback holds a pointer to the local probe, so the subscription must end before the
        // probe does. The short pump afterwards gives callbacks already under way time to run
        // while it still exists.
        Watcher->Unsubscribe(subscription);
        PumpFor(100ms);
        return seen && gone;
    }

    void Request(const std::string& id, const std::string& type, const Json& data = Json::object())
    {
        // The data travels as JSON text inside the JSON message, so it is serialized twice: an
        // empty object arrives as the string "{}", not as a nested object.
        Conn->DeliverText(
            ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", ToCompactJSONText(data) } }));
    }
    // Sends a further message for an id already in use. The text goes in as the data unchanged,
    // which lets a test choose its exact spelling.
    void Later(const std::string& id, const std::string& type, const std::string& text)
    {
        Conn->DeliverText(ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", text } }));
    }

    // The frames of the id, parsed.
    std::vector<Json> Replies(const std::string& id) const
    {
        std::vector<Json> replies;
        for (const TFrame& frame : Conn->Frames()) {
            // Binary frames are skipped because the parse below would throw on them. The other
            // replies keep the order in which they were sent.
            if (frame.Binary)
                continue;
            Json message = Json::parse(frame.Data);
            if (message["id"] == id)
                replies.push_back(std::move(message));
        }
        return replies;
    }
    bool Ended(const std::string& id) const
    {
        // The final message is recognised by the presence of its "last" key; the value is not
        // looked at.
        for (const Json& reply : Replies(id))
            if (reply.contains("last"))
                return true;
        return false;
    }
    // The data of the id's replies, until the final message.
    std::vector<Json> Answer(const std::string& id)
    {
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
        // timeout the caller gets the replies received so far, which is why the tests check the
        // size before indexing.
        EXPECT_TRUE(PumpUntil([&] { return Ended(id); })) << id;
        std::vector<Json> data;
        for (const Json& reply : Replies(id))
            if (!reply.contains("last"))
                data.push_back(reply.value("data", Json()));
        return data;
    }

    // Collects updates for later inspection. The lock allows callbacks and test code to run on
    // different threads, and Events returns a copy, so a loop over it is unaffected by updates
    // that arrive meanwhile. The callback keeps a pointer to the recorder, which must stay alive
    // as long as the subscription.
    class TRecorder
    {
    public:
        TPrintUpdateEvent Callback()
        {
            return [this](std::uint32_t flags, const TExtendedInfoPrinter& update, bool) {
                std::lock_guard<std::mutex> lock(FLock);
                // The update is stored as JSON because the reference is only borrowed for the
                // duration of the call.
                FEvents.push_back({ flags, update.ToJSON() });
            };
        }
        std::vector<std::pair<std::uint32_t, Json>> Events() const
        {
            std::lock_guard<std::mutex> lock(FLock);
            return FEvents;
        }

    private:
        mutable std::mutex FLock;
        std::vector<std::pair<std::uint32_t, Json>> FEvents;
    };

    // The process id keeps the name apart from queues of other test processes: process 4242 uses
    // LarkAdded4242.
    const std::string Queue = "LarkAdded" + std::to_string(::getpid());
    // Members are destroyed in reverse order, so the log, declared ahead of the watchers and the
    // router, is still there when they go.
    TMemoryEventLog Log;
    // Subscribed by the tests until the watcher goes, so they outlive it; changes keep coming
    // after a test's body.
    TRecorder Recorder;
    std::vector<std::string> ListAtCreation;
    std::shared_ptr<TPrintJobsWatcher> JobsWatcher;
    std::shared_ptr<TPrintersWatcher> Watcher;
    TFakeMainWindow Owner;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(PrintersCupsTest, QueuesAddedDeletedAndMadeTheDefaultReachTheSubscribers)
{
    TRecorder& recorder = Recorder;
    // The mask 7 is creation (1), change (2) and deletion (4) together.
    Watcher->Subscribe(7, recorder.Callback());
    std::vector<std::string>& listAtCreation = ListAtCreation;
    // Reads the printer list from inside the creation callback, which records what a subscriber
    // would find at that very moment and not some time later.
    Watcher->Subscribe(1, [this](std::uint32_t, const TExtendedInfoPrinter&, bool) {
        ListAtCreation = Printer->GetPrinters().Names();
    });
    // Gives the index of the first event with these flags and this value, or -1. Events are only
    // ever appended, so an index found in one snapshot is still right in a later one.
    auto find = [&](std::uint32_t flags, const std::string& key, const Json& value) {
        const auto events = recorder.Events();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].first == flags && events[i].second[key] == value)
                return int(i);
        return -1;
    };

    Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
    ASSERT_TRUE(PumpUntil([&] { return find(1, "Name", Queue) >= 0; }));
    const int created = find(1, "Name", Queue);
    // The next check looks at the event before the creation, so the creation must not be the first
    // one.
    ASSERT_GT(created, 0);
    // The list was refreshed, and announced, before the creation was.
    EXPECT_EQ(recorder.Events()[created - 1].second["Parameters"], PrintersListRefreshed);
    EXPECT_NE(std::find(listAtCreation.begin(), listAtCreation.end(), Queue), listAtCreation.end());

    Admin({ "lpadmin", "-d", Queue });
    ASSERT_TRUE(PumpUntil([&] { return find(2, "IsDefault", true) >= 0; }));
    EXPECT_EQ(recorder.Events()[find(2, "IsDefault", true)].second["Name"], Queue);
    // The new default moves to the front of the list, ahead of LarkTrays.
    EXPECT_EQ(Printer->GetPrinters()[0], Queue);

    Admin({ "lpadmin", "-x", Queue });
    ASSERT_TRUE(PumpUntil([&] { return find(4, "Name", Queue) >= 0; }));
    EXPECT_EQ(Printer->GetPrinters().IndexOf(Queue), -1);
}

TEST_F(PrintersCupsTest, AStoppedQueueReportsItsStateWithoutARefresh)
{
    TRecorder& recorder = Recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Admin({ "cupsdisable", "LarkPdf" });
    auto paused = [&] {
        for (const auto& [flags, record] : recorder.Events())
            if (flags == 2 && record["Name"] == "LarkPdf" && record["Status"] == "PAUSED")
                return true;
        return false;
    };
    const bool seen = PumpUntil(paused);
    // The queue is enabled again before anything is asserted, because a failed ASSERT leaves the
    // test at once and would hand a stopped LarkPdf to the tests that follow.
    Admin({ "cupsenable", "LarkPdf" });
    // Lists the events received, one per line, so that a timeout shows what came in place of the
    // pause.
    std::string seenText;
    for (const auto& [flags, record] : recorder.Events())
        seenText += std::to_string(flags) + " " + record["Name"].dump() + " " + record["Status"].dump() + " "
            + record["Parameters"].dump() + "\n";
    ASSERT_TRUE(seen) << seenText;
    for (const auto& [flags, record] : recorder.Events()) {
        EXPECT_TRUE(record["Parameters"].is_null()) << "a state change refreshes nothing";
        EXPECT_EQ(record["WorkOffline"], false) << "the queue still accepts jobs";
    }
}

TEST_F(PrintersCupsTest, PrintersListGivesTheNamesDefaultFirstInOneReply)
{
    Request("1", "printers_list");
    EXPECT_TRUE(PumpUntil([&] { return Ended("1"); }));
    const auto frames = Conn->Frames();
    // One frame carries the whole list and the second ends the request. They are compared as text,
    // not as parsed JSON, so the exact form of the reply matters.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Data,
              MessageText("1", R"({ "result" : ["LarkTrays", "LarkClosed", "LarkPdf", "LarkRaw"] })"));
    EXPECT_EQ(frames[1].Data, LastText("1"));
}

TEST_F(PrintersCupsTest, TheCompleteListGivesEveryPrinterItsObjectAskingEachQueueOnce)
{
    // The counters are compared as differences, so requests made earlier do not count. With the
    // four fixture queues the capability requests must rise by exactly 4 and the PPD downloads by
    // at most 4.
    const TSpoolerCounters before = Spooler::Counters();
    Request("2", "printers_complete_list", { { "detail_level", 2 } });
    const std::vector<Json> answer = Answer("2");
    const TSpoolerCounters after = Spooler::Counters();
    ASSERT_EQ(answer.size(), 1u);
    const Json& result = answer[0]["result"];
    ASSERT_TRUE(result.is_array());
    ASSERT_EQ(result.size(), FixtureQueues.size());
    for (std::size_t i = 0; i < FixtureQueues.size(); ++i)
        EXPECT_EQ(result[i]["name"], FixtureQueues[i]);
    EXPECT_EQ(after.CapabilityRequests - before.CapabilityRequests, FixtureQueues.size());
    EXPECT_LE(after.PpdDownloads - before.PpdDownloads, FixtureQueues.size());

    const Json& trays = result[0];
    // Checks the names and also their order; a key added, dropped or moved in the printer object
    // fails here.
    EXPECT_EQ(
        Keys(trays),
        (std::vector<std::string> { "name", "default", "XDPI", "YDPI", "isLocal", "isNetwork", "isShared",
                                    "connected", "BIDIEnabled", "trays", "papers", "customPapers", "port",
                                    "duplex", "isFax", "customPaperSupport", "mediaTypes", "manufacturer" }));
    EXPECT_EQ(trays["default"], true);
    EXPECT_EQ(result[1]["default"], false);
    EXPECT_EQ(trays["isLocal"], true);
    EXPECT_EQ(trays["isNetwork"], false);
    EXPECT_EQ(trays["duplex"], true);
    EXPECT_FALSE(trays["trays"].empty());
    EXPECT_FALSE(trays["papers"].empty());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the address is left open.
    EXPECT_EQ(trays["port"].get<std::string>().rfind("file://", 0), 0u) << trays["port"];
    EXPECT_EQ(result[3]["port"].get<std::string>().rfind("socket://127.0.0.1:", 0), 0u) << result[3]["port"];

    // One printer by name is an object; icons add their key.
    Request("3", "printers_complete_list", { { "printer_name", "LarkPdf" }, { "printer_icon", 1 } });
    const std::vector<Json> one = Answer("3");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["result"]["name"], "LarkPdf");
    EXPECT_TRUE(one[0]["result"]["icon"].is_string());
}

TEST_F(PrintersCupsTest, AnUnknownPrinterGivesTheErrorAndThenTheEmptyResult)
{
    Request("4", "printers_complete_list", { { "printer_name", "Nope" } });
    const std::vector<Json> answer = Answer("4");
    // Two replies come before the final message: the error as a plain string, then a result that
    // is an empty object and not an array, since one printer was asked for by name.
    ASSERT_EQ(answer.size(), 2u);
    // The error envelope carries the text; then the result as far as it was built.
    EXPECT_EQ(answer[0], "Could not get the printers info. Error: Printer \"Nope\" doesn't exist.");
    EXPECT_EQ(answer[1], Json::parse(R"({"result": {}})"));

    // The details of an unknown printer are an error alone.
    Request("5", "printers_complete_list", { { "printer_name", "Nope" }, { "detail_level", 1 } });
    EXPECT_EQ(Answer("5"), (std::vector<Json> { "Printer \"Nope\" doesn't exist." }));
}

TEST_F(PrintersCupsTest, TheDetailsGiveEachQueueItsRecordAskingEachQueueOnce)
{
    const TSpoolerCounters before = Spooler::Counters();
    Request("6", "printers_complete_list", { { "detail_level", 1 } });
    const std::vector<Json> answer = Answer("6");
    const TSpoolerCounters after = Spooler::Counters();
    ASSERT_EQ(answer.size(), 1u);
    const Json& result = answer[0]["result"];
    ASSERT_EQ(result.size(), FixtureQueues.size());
    EXPECT_EQ(after.CapabilityRequests - before.CapabilityRequests, FixtureQueues.size());
    EXPECT_LE(after.PpdDownloads - before.PpdDownloads, FixtureQueues.size());
    for (const Json& record : result) {
        SCOPED_TRACE(record["Name"].dump());
        EXPECT_TRUE(record["Status"].is_null());
        EXPECT_TRUE(record["Icon"].is_null());
        EXPECT_EQ(record["Caption"], record["Name"]);
        // Every record has the same number of keys whatever its queue supports, so a field without
        // a value must be written as null and not left out.
        EXPECT_EQ(record.size(), 87u);
    }
    // The server's order; the default is marked.
    const Json& trays = result[3];
    EXPECT_EQ(trays["Name"], "LarkTrays");
    EXPECT_EQ(trays["IsDefault"], true);
    EXPECT_EQ(result[0]["IsDefault"], false);
    EXPECT_EQ(trays["Location"], "Test bench");
    EXPECT_EQ(trays["Comment"], "Larkspur trays");
    EXPECT_EQ(trays["Description"], "Larkspur trays");
    EXPECT_EQ(trays["JobCountSinceLastReset"], 0);
    EXPECT_TRUE(trays["DriverName"].is_string());
    EXPECT_EQ(trays["PortName"].get<std::string>().rfind("file://", 0), 0u);
    EXPECT_FALSE(trays["PrinterPaperNames"].empty());
    const std::vector<std::string> keys = Keys(trays);
    const auto installDate = std::find(keys.begin(), keys.end(), "InstallDate");
    ASSERT_NE(installDate, keys.end());
    // The order of the keys is part of the check: Icon has to follow InstallDate directly.
    EXPECT_EQ(*(installDate + 1), "Icon");
}

TEST_F(PrintersCupsTest, SubscriptionsSendTheirChangesUntilThePageClosesThem)
{
    Request("c", "on_printer_creation");
    Request("d", "on_printer_deletion");
    // Waiting for both first replies ensures that the subscriptions stand before the queue is
    // added. From here on each id has one reply, so an event shows as the second.
    ASSERT_TRUE(PumpUntil([&] { return Replies("c").size() == 1 && Replies("d").size() == 1; }));
    EXPECT_EQ(Replies("c")[0]["data"], Json::parse(R"({"result": "OK"})"));

    Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
    ASSERT_TRUE(PumpUntil([&] { return Replies("c").size() == 2; }));
    const Json event = Replies("c")[1]["data"];
    EXPECT_EQ(event["event"], 1);
    EXPECT_EQ(event["update"]["Name"], Queue);
    EXPECT_EQ(Replies("d").size(), 1u) << "the deletion subscription saw no creation";

    // A string is no close; true is.
    Later("c", "on_printer_creation", R"({"close": "true"})");
    // Nothing should happen after the string, so there is no condition to wait for, only a short
    // time in which a wrong close would show up.
    PumpFor(100ms);
    EXPECT_FALSE(Ended("c"));
    Later("c", "on_printer_creation", R"({"close": true})");
    EXPECT_TRUE(PumpUntil([&] { return Ended("c"); }));

    Admin({ "lpadmin", "-x", Queue });
    ASSERT_TRUE(PumpUntil([&] { return Replies("d").size() == 2; }));
    EXPECT_EQ(Replies("d")[1]["data"]["event"], 4);
    // Adding the queue a second time causes a creation that the closed subscription would have
    // received. The second of pumping gives such an event time to arrive before the replies are
    // counted.
    Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
    PumpFor(1s);
    // The closed subscription: its reply, one event and the final message; nothing after.
    EXPECT_EQ(Replies("c").size(), 3u);
}

TEST_F(PrintersCupsTest, RefreshPrintersAnswersOnceTheListIsRefreshed)
{
    // Reads the list before the queue exists, so that finding the queue afterwards shows a list
    // newer than this one.
    Printer->GetPrinters();
    Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
    // Without a document open the refresh runs at once, before the watcher has seen the queue.
    Request("r", "refresh_printers");
    // Nothing is pumped between the request and this check, so it passes only if the whole answer,
    // final message included, was sent while the request was being delivered.
    EXPECT_TRUE(Ended("r"));
    EXPECT_NE(Printer->GetPrinters().IndexOf(Queue), -1);
    EXPECT_EQ(Answer("r"), (std::vector<Json> { Json::parse(R"({"result": "OK"})") }));
}

} // namespace
} // namespace lark::test
