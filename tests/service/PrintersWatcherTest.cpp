// The printers watcher over scripted printer blocks, a scripted default printer and a recording
// printer object: which masks see which change, the list refresh before the change it belongs
// to, refreshes held back while a document is open, and subscriptions that end.
#include "service/PrintersWatcher.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/SpoolerNotifications.h"
#include "printers/RecordingPrinter.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

// Feeds hand-made spooler blocks into the printers watcher's sink and checks what subscribers
// receive, in which order and on which thread. The fixture supplies a recording printer object, a
// default printer name that tests can change, and short periods, so no real spooler takes part.
// Changes that alter the printer list need a refresh on the GUI thread, which is the test's own
// thread, so they are reported while the test pumps; state changes are reported without pumping. A
// recorder shortens each event to a text such as "2:refreshed" or "1:Gamma", and tests compare
// whole lists of these to check content and order together.
TJobChangeBlock PrinterBlock(std::uint32_t flags, const std::string& event, const std::string& name)
{
    TJobChangeBlock block;
    block.Flags = flags;
    block.PrinterName = name;
    block.Printer = TPrinterEventFacts { event, 3, {}, true };
    return block;
}

TJobChangeBlock Added(const std::string& name)
{
    return PrinterBlock(0x1, "printer-added", name);
}
TJobChangeBlock Deleted(const std::string& name)
{
    return PrinterBlock(0x4, "printer-deleted", name);
}
TJobChangeBlock Modified(const std::string& name)
{
    return PrinterBlock(0x2, "printer-modified", name);
}
// Carries the same flag as Modified(); the event name alone tells them apart. The watcher
// refreshes the list for "printer-modified" and leaves it alone for "printer-state-changed".
TJobChangeBlock StateChanged(const std::string& name)
{
    return PrinterBlock(0x2, "printer-state-changed", name);
}

// An event in short: "<flags>:refreshed" for the list refresh, "<flags>:<Name>" otherwise, with
// "*" after the name for a default-printer change.
std::string Short(std::uint32_t flags, const TExtendedInfoPrinter& update)
{
    std::string text = std::to_string(flags) + ":";
    if (update.Parameters.HasValue() && update.Parameters.Value() == PrintersListRefreshed)
        return text + "refreshed";
    // A "-" stands for an event that has no name and is not a list refresh, so that such an event
    // shows up in a comparison.
    text += update.Name.HasValue() ? update.Name.Value() : "-";
    if (update.IsDefault.HasValue() && update.IsDefault.Value())
        text += "*";
    return text;
}

// Takes events from the watcher thread or the GUI thread, hence the lock. The three vectors grow
// together, so one index means the same event in each. The callback holds a pointer to the
// recorder, which therefore has to outlive its subscription or the watcher's reports.
class TRecorder
{
public:
    TPrintUpdateEvent Callback()
    {
        return [this](std::uint32_t flags, const TExtendedInfoPrinter& update, bool last) {
            std::lock_guard<std::mutex> lock(FLock);
            FEvents.push_back(Short(flags, update));
            FRecords.push_back(update.ToJSON());
            FOnGuiThread.push_back(MainThread::IsCurrent());
            // Sticky: one event marked as last keeps it true.
            FLast = FLast || last;
        };
    }
    // Returns a copy, so that the caller can compare it while further events come in.
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FEvents;
    }
    std::vector<Json> Records() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FRecords;
    }
    std::vector<bool> OnGuiThread() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FOnGuiThread;
    }
    bool AnyLast() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FLast;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEvents;
    std::vector<Json> FRecords;
    std::vector<bool> FOnGuiThread;
    bool FLast = false;
};

// Pumps the GUI thread until done() or the time-out; the result of done() then.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    MainThread::PumpWhile([&] { return !done() && std::chrono::steady_clock::now() < until; });
    return done();
}

// Pumps for the full time whatever happens. Tests use it to give unwanted events a chance to
// arrive before they check that none did.
void PumpFor(std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    MainThread::PumpWhile([&] { return std::chrono::steady_clock::now() < until; });
}

test::TRecordingPrinter::TScript TwoPrinters()
{
    test::TRecordingPrinter::TScript script;
    script.Printers = { "Alpha", "Beta" };
    return script;
}

// The order of the members matters: the watcher's option functions use Printer, DefaultLock,
// DefaultName and DefaultReads, and the watcher is given Log. These are declared before Watcher
// and so are destroyed after it.
class PrintersWatcherTest : public ::testing::Test
{
protected:
    PrintersWatcherTest() : Printer(TwoPrinters())
    {
        TPrintersWatcher::TOptions options;
        options.Printer = [this] { return &Printer; };
        options.DefaultPrinter = [this] {
            // Counting the reads lets a test wait until the watcher has polled a certain number of
            // times, instead of trusting a fixed delay.
            ++DefaultReads;
            std::lock_guard<std::mutex> lock(DefaultLock);
            return DefaultName;
        };
        // Short periods keep the tests quick: a pump of 200 ms leaves room for about ten polls of
        // the default printer and twenty retries.
        options.DefaultPollPeriod = 20ms;
        options.RetryPeriod = 10ms;
        Watcher = std::make_unique<TPrintersWatcher>(Log, options);
        Sink = Watcher->ChangeSink();
    }

    void SetDefault(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(DefaultLock);
        DefaultName = name;
    }

    test::TRecordingPrinter Printer;
    TMemoryEventLog Log;
    std::mutex DefaultLock;
    std::string DefaultName = "Alpha";
    std::atomic<int> DefaultReads { 0 };
    std::unique_ptr<TPrintersWatcher> Watcher;
    std::function<void(const TJobChangeBlock&)> Sink;
};

// A subscriber receives an event when mask & flags is not 0. Mask 7 covers the flags 1, 2 and 4,
// while 0xFFFFFFFA has the bits 1 and 4 cleared: 1 & 0xFFFFFFFA is 0, but 2 & 0xFFFFFFFA is 2. A
// refresh is reported with flag 2, so the subscribers with masks 1 and 4 get the change without
// the refresh before it.
TEST_F(PrintersWatcherTest, EachMaskSeesTheChangesThatShareABitWithItAndRefreshesComeFirst)
{
    struct TRow
    {
        const char* Name;
        TJobChangeBlock Block;
        // What the masks 7, 1, 0xFFFFFFFA and 4 receive.
        std::vector<std::string> Tray, Creation, Modification, Deletion;
    };
    const std::vector<TRow> rows = {
        { "added", Added("Gamma"), { "2:refreshed", "1:Gamma" }, { "1:Gamma" }, { "2:refreshed" }, {} },
        { "deleted", Deleted("Beta"), { "2:refreshed", "4:Beta" }, {}, { "2:refreshed" }, { "4:Beta" } },
        { "modified", Modified("Beta"), { "2:refreshed", "2:Beta" }, {}, { "2:refreshed", "2:Beta" }, {} },
        // A printer's state changes at every job: the list stays as it is.
        { "state changed", StateChanged("Beta"), { "2:Beta" }, {}, { "2:Beta" }, {} },
    };
    Watcher->Start();
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TRecorder tray, creation, modification, deletion;
        const auto subscriptions
            = { Watcher->Subscribe(7, tray.Callback()), Watcher->Subscribe(1, creation.Callback()),
                Watcher->Subscribe(0xFFFFFFFA, modification.Callback()),
                Watcher->Subscribe(4, deletion.Callback()) };
        Sink(row.Block);
        // Mask 7 sees each event that the other masks see, so its recorder tells when the row is
        // complete. The 50 ms after it are for surplus events.
        EXPECT_TRUE(PumpUntil([&] { return tray.Events().size() >= row.Tray.size(); }));
        PumpFor(50ms);
        EXPECT_EQ(tray.Events(), row.Tray);
        EXPECT_EQ(creation.Events(), row.Creation);
        EXPECT_EQ(modification.Events(), row.Modification);
        EXPECT_EQ(deletion.Events(), row.Deletion);
        EXPECT_FALSE(tray.AnyLast());
        // The recorders live for one turn of the loop, so their subscriptions have to end before
        // the turn does.
        for (auto subscription : subscriptions)
            Watcher->Unsubscribe(subscription);
    }
}

TEST_F(PrintersWatcherTest, AChangeIsReportedOnTheGuiThreadOnceTheListHoldsIt)
{
    std::vector<std::string> listSeen;
    Watcher->Subscribe(1, [&](std::uint32_t, const TExtendedInfoPrinter&, bool) {
        listSeen = Printer.GetPrinters().Names();
    });
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    // Reads the list while it holds two names. A printer object that keeps its list would go on
    // showing just Alpha and Beta if the report came before the refresh.
    Printer.GetPrinters();
    Watcher->Start();
    Printer.Script.Printers.push_back("Gamma");
    Sink(Added("Gamma"));
    ASSERT_TRUE(PumpUntil([&] { return recorder.Events().size() == 2; }));
    EXPECT_EQ(listSeen, (std::vector<std::string> { "Alpha", "Beta", "Gamma" }));
    EXPECT_EQ(recorder.OnGuiThread(), (std::vector<bool> { true, true }));
}

TEST_F(PrintersWatcherTest, AStateChangeCarriesTheStatusAndNoRefresh)
{
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Watcher->Start();
    TJobChangeBlock block = StateChanged("Beta");
    block.Printer = TPrinterEventFacts { "printer-state-changed", 5, { "media-empty-error" }, false };
    Sink(block);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Events().size() == 1; }));
    const Json record = recorder.Records().at(0);
    EXPECT_EQ(record["Name"], "Beta");
    EXPECT_EQ(record["Status"], "PAPER_OUT,PAUSED");
    // 0x11 is 0x10 | 0x01, one bit for each of the two words in Status.
    EXPECT_EQ(record["StatusInfo"], 0x11);
    EXPECT_EQ(record["WorkOffline"], true);
    // Null Parameters set this record apart from a list refresh, which carries
    // PrintersListRefreshed there.
    EXPECT_TRUE(record["Parameters"].is_null());
    EXPECT_FALSE(Printer.Called("DoResetPrintersList"));
}

TEST_F(PrintersWatcherTest, ChangesKeepTheirOrderWhileARefreshWaitsForTheGuiThread)
{
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Watcher->Start();
    Sink(Added("Gamma"));
    Sink(StateChanged("Gamma"));
    Sink(Deleted("Alpha"));
    // The GUI thread is not pumped yet: the state change must wait behind the addition.
    std::this_thread::sleep_for(100ms);
    // The thread sleeps instead of pumping, so the watcher can take the blocks but no refresh can
    // run. A state change needs no GUI thread, so it would appear here if it overtook the
    // addition.
    EXPECT_TRUE(recorder.Events().empty());
    // Three blocks give five events: the addition and the deletion bring a refresh each, the state
    // change does not.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Events().size() == 5; }));
    EXPECT_EQ(recorder.Events(),
              (std::vector<std::string> { "2:refreshed", "1:Gamma", "2:Gamma", "2:refreshed", "4:Alpha" }));
}

TEST_F(PrintersWatcherTest, RefreshesWaitForAnOpenDocumentWithoutHoldingTheGuiThread)
{
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Watcher->Start();
    Printer.BeginDoc();
    Sink(Added("Gamma"));
    bool refreshed = false;
    // Called on the GUI thread with a document open, this returns without refreshing; the callback
    // runs after EndDoc() while the test pumps.
    Watcher->RefreshPrinters([&] { refreshed = true; });
    // Pumping goes on (the GUI thread never waits), and nothing is refreshed or reported.
    PumpFor(200ms);
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_FALSE(refreshed);
    Printer.EndDoc();
    ASSERT_TRUE(PumpUntil([&] { return refreshed; }));
    // The addition was queued first, so its refresh and its report come before the refresh that
    // was asked for directly. The two refreshes are not merged into one.
    EXPECT_EQ(recorder.Events(), (std::vector<std::string> { "2:refreshed", "1:Gamma", "2:refreshed" }));
}

// The watcher is not started here and nothing is pumped: on the GUI thread the refresh, its report
// and the callback are complete when RefreshPrinters returns. With no printer object the error
// reaches the caller as an exception.
TEST_F(PrintersWatcherTest, RefreshOnTheGuiThreadRunsAtOnceAndThrowsWithoutAPrinter)
{
    TRecorder recorder;
    Watcher->Subscribe(2, recorder.Callback());
    bool done = false;
    Watcher->RefreshPrinters([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(recorder.Events(), (std::vector<std::string> { "2:refreshed" }));

    TPrintersWatcher::TOptions options;
    options.Printer = [] { return nullptr; };
    TPrintersWatcher without(Log, options);
    try {
        without.RefreshPrinters();
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "Failed to refresh printers.");
    }
}

TEST_F(PrintersWatcherTest, ANewDefaultPrinterIsReportedAfterARefreshAndAnUnchangedOneIsNot)
{
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Watcher->Start();
    // Two reads make sure that the starting name has been read and then compared with itself at
    // least once before the test changes it.
    ASSERT_TRUE(PumpUntil([&] { return DefaultReads >= 2; }));
    PumpFor(100ms);
    EXPECT_TRUE(recorder.Events().empty()) << "the name read at the start is no change";
    SetDefault("Beta");
    ASSERT_TRUE(PumpUntil([&] { return recorder.Events().size() == 2; }));
    // Counted after the report, so the three further reads find "Beta" again and must not report
    // it a second time.
    const int reads = DefaultReads;
    ASSERT_TRUE(PumpUntil([&] { return DefaultReads >= reads + 3; }));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string> { "2:refreshed", "2:Beta*" }));
}

TEST_F(PrintersWatcherTest, LostChangesRefreshTheList)
{
    TRecorder recorder;
    Watcher->Subscribe(7, recorder.Callback());
    Watcher->Start();
    // The block has no printer name or facts, just the mark that changes were lost. The watcher
    // cannot say what changed, so it reports a refresh and nothing after it.
    TJobChangeBlock lost;
    lost.Discarded = true;
    Sink(lost);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Events().empty(); }));
    PumpFor(50ms);
    EXPECT_EQ(recorder.Events(), (std::vector<std::string> { "2:refreshed" }));
}

TEST_F(PrintersWatcherTest, SubscriptionsEndedDuringAReportAreNotCalledAndTwiceMeansTwice)
{
    Watcher->Start();
    std::vector<std::string> calls;
    // Declared before the callback that captures them by reference. Both have their values by the
    // time it runs, because the first block is fed after the subscriptions are made.
    TPrintersWatcher::TSubscription second = 0, first = 0;
    first = Watcher->Subscribe(4, [&](std::uint32_t, const TExtendedInfoPrinter&, bool) {
        calls.push_back("first");
        // Ends itself and the next one; the third still runs.
        Watcher->Unsubscribe(first);
        Watcher->Unsubscribe(second);
    });
    second = Watcher->Subscribe(
        4, [&](std::uint32_t, const TExtendedInfoPrinter&, bool) { calls.push_back("second"); });
    const auto twice = [&](std::uint32_t, const TExtendedInfoPrinter&, bool) { calls.push_back("twice"); };
    // The same callable subscribed twice makes two subscriptions, each of which is called.
    Watcher->Subscribe(4, twice);
    Watcher->Subscribe(4, twice);
    Sink(Deleted("Alpha"));
    // Alpha's deletion gives "first", "twice", "twice", which is three calls; Beta's adds two
    // more. The vector needs no lock, since deletions are reported on this thread while it pumps.
    ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 3; }));
    Sink(Deleted("Beta"));
    ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 5; }));
    PumpFor(50ms);
    EXPECT_EQ(calls, (std::vector<std::string> { "first", "twice", "twice", "twice", "twice" }));
}

TEST_F(PrintersWatcherTest, NoCallbackRunsOnceUnsubscribeHasReturned)
{
    Watcher->Start();
    std::atomic<bool> ended { false };
    std::atomic<int> lateCalls { 0 }, calls { 0 };
    std::atomic<bool> feeding { true };
    // State changes are reported on the watcher thread, while this thread ends subscriptions.
    std::thread feeder([&] {
        while (feeding) {
            Sink(StateChanged("Alpha"));
            std::this_thread::sleep_for(50us);
        }
    });
    // Many short rounds make it likely that some Unsubscribe calls meet a callback that is just
    // running.
    for (int round = 0; round < 200; ++round) {
        ended = false;
        const auto subscription
            = Watcher->Subscribe(7, [&](std::uint32_t, const TExtendedInfoPrinter&, bool) {
                  ++calls;
                  if (ended)
                      ++lateCalls;
              });
        std::this_thread::sleep_for(1ms);
        Watcher->Unsubscribe(subscription);
        // Set once Unsubscribe has returned. A callback that was still running or started
        // afterwards could then find it true and count as late.
        ended = true;
    }
    feeding = false;
    feeder.join();
    // The callbacks hold references to locals of this test, while the watcher belongs to the
    // fixture and lives longer, so it is stopped here.
    Watcher->Stop();
    // Without this check the test would also pass if no callback had ever run.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(lateCalls, 0);
}

} // namespace
} // namespace lark
