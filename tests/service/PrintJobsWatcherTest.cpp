/*
 * Tests drive the watcher with a scripted source of change blocks in place of a spooler and check
 * the calls its subscribers get. A test subscribes a recorder's callback, scripts blocks and waits
 * for a number of calls. The callbacks come on the watcher's own threads, so the recorders lock
 * and wait on a condition variable. Where a call must not come, the test first passes a marker job
 * through the watcher and then counts. The last part does the same for printer blocks, which go to
 * one sink instead of to a job's subscribers.
 */
#include "service/PrintJobsWatcher.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScriptedChangeSource.h"
#include "platform/EventLog.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

struct TCall
{
    std::uint32_t JobId;
    Json Status;
    bool Last;
};

// The calls that reached the subscribers, for checks from the test's thread.
class TRecorder
{
public:
    // The returned callback keeps a plain pointer to this recorder, so declare the recorder before
    // the fixture: locals are destroyed in reverse order, and the watcher is then gone first. The
    // extra function runs before the call is recorded and outside the lock, so it may call the
    // watcher, and once WaitFor sees the call its work is done. If it throws, the call is not
    // recorded.
    TPrintJobUpdateEvent Callback(std::function<void(const TCall&)> also = {})
    {
        return [this, also](std::uint32_t jobId, const TPrintJobStatus& update, bool last) {
            // The update comes by reference, so it is turned into JSON here and the recorded call
            // stands on its own.
            const TCall call { jobId, update.ToJSON(), last };
            if (also)
                also(call);
            // Notified under the lock: a waiter that wakes may destroy the recorder at once.
            std::lock_guard<std::mutex> lock(FLock);
            FCalls.push_back(call);
            FChanged.notify_all();
        };
    }
    // The calls once there are at least count (or after a few seconds).
    std::vector<TCall> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        // The condition is "at least", so the result can hold more calls than count, or fewer
        // after the time-out; that is why the tests check the size before they index into it.
        FChanged.wait_for(lock, 5s, [&] { return FCalls.size() >= count; });
        return FCalls;
    }
    // Returns what has come so far without waiting. After Settle it shows that no further call
    // followed, which WaitFor cannot show because extra calls also satisfy it.
    std::vector<TCall> Calls()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FCalls;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TCall> FCalls;
};

// A watcher over a scripted source that the test goes on scripting.
struct TWatcherFixture
{
    // The watcher takes ownership of the source and the fixture keeps a plain pointer for
    // scripting, so Source must not be used once Watcher has been reset. Log is declared before
    // Watcher and so outlives it.
    explicit TWatcherFixture(int threads = 2)
    {
        auto source = std::make_unique<TScriptedChangeSource>();
        Source = source.get();
        Watcher = std::make_unique<TPrintJobsWatcher>(Log, threads, std::move(source));
        Watcher->Start();
    }
    TMemoryEventLog Log;
    TScriptedChangeSource* Source = nullptr;
    std::unique_ptr<TPrintJobsWatcher> Watcher;
};

// Scripts a status for a job nobody watches and waits until the watcher has passed it, so that
// everything scripted before has been dispatched too.
void Settle(TWatcherFixture& f)
{
    // Static, so that each call gets a fresh id (900001, 900002, ...) and no marker meets an
    // earlier marker's subscription. The tests here use other ids for their own jobs.
    static std::uint32_t marker = 900000;
    TRecorder r;
    const std::uint32_t id = ++marker;
    f.Watcher->Subscribe(id, r.Callback());
    // The flag 0x400 makes this the marker's last status, which ends its subscription before the
    // local recorder goes away.
    f.Source->Script({ StatusBlock(0x400, id, { 0 }) });
    ASSERT_EQ(r.WaitFor(1).size(), 1u);
}

// Each number is read twice, as status bits and as change-reason bits, because the two sets
// overlap: 0x300 is DELETED and BLOCKED_DEVQ as a status, but ADD_JOB and SET_JOB as a reason.
// Bits without a name, such as 0x4000, add nothing. Names do not simply follow the bits' values:
// 0x10001 gives ADD_FORM (0x10000) before ADD_PRINTER (0x1).
TEST(PrintJobsWatcherNames, StatusAndReasonTexts)
{
    struct
    {
        std::uint32_t Bits;
        const char* Status;
        const char* Reason;
    } const cases[] = {
        { 0, "", "" },
        { 0x10 | 0x2000, "PRINTING,RETAINED", "" },
        { 0x300, "DELETED,BLOCKED_DEVQ", "ADD_JOB,SET_JOB" },
        { 0x80000000u, "", "TIMEOUT" },
        { 0x88000000u, "", "TIMEOUT,SERVER" },
        { 0x10001, "PAUSED", "ADD_FORM,ADD_PRINTER" },
        { 0x4000, "", "" },
        { 0x1880, "PRINTED,RESTART,COMPLETE", "WRITE_JOB" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JobStatusNames(c.Bits), c.Status) << std::hex << c.Bits;
        EXPECT_EQ(ChangeReasonNames(c.Bits), c.Reason) << std::hex << c.Bits;
    }
}

// A positive setting is taken as it is; zero and negative ones both give the automatic count,
// between 1 and 32. The watcher applies the same rule to its constructor's argument and can report
// the count before it is started.
TEST(PrintJobsWatcherNames, ThreadCountFromTheSetting)
{
    EXPECT_EQ(PrintJobsWatcherThreadCount(3), 3);
    const int processors = PrintJobsWatcherThreadCount(0);
    EXPECT_GE(processors, 1);
    EXPECT_LE(processors, 32);
    EXPECT_EQ(PrintJobsWatcherThreadCount(-4), processors);
    TMemoryEventLog log;
    EXPECT_EQ(TPrintJobsWatcher(log, 0, std::make_unique<TScriptedChangeSource>()).WorkerCount(), processors);
}

// The status items of a block are combined bit by bit: 0x10 | 0x2000 = 0x2010, which is 8208. The
// page count joins the same status, and fields without an item are null. Comparing the whole text
// also fixes the order of the keys.
TEST(PrintJobsWatcher, StatusItemsOfOneBlockMakeOneStatus)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(7, r.Callback());
    TJobChangeBlock block = StatusBlock(0x200, 7, { 0x10, 0x2000 });
    block.Items.push_back(TJobNotifyItem { JobNotifyField::PagesPrinted, 7, 3, {} });
    f.Source->Script({ block });
    const std::vector<TCall> calls = r.WaitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(ToJSONText(calls[0].Status),
              "{ \"id\" : 7, \"state\" : 8208, \"state-description\" : \"PRINTING,RETAINED\", "
              "\"completed-pages\" : 3, \"date-completed\" : null, \"date-creation\" : null, "
              "\"date-processing\" : null, \"total-pages\" : null, \"priority\" : null, "
              "\"total-bytes\" : null, \"printed-bytes\" : null, \"change-reason\" : 512, "
              "\"change-reason-description\" : \"SET_JOB\" }");
    EXPECT_FALSE(calls[0].Last);
}

// A block whose one item is a document makes no call, although its flags are set. A status item of
// value 0 does make one, with state 0 and an empty description, so the test is whether an item is
// present and not whether its value is zero.
TEST(PrintJobsWatcher, ItemsOtherThanJobFieldsMakeNoStatus)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(8, r.Callback());
    TJobChangeBlock document;
    document.Flags = 0x200;
    document.Items.push_back(TJobNotifyItem { JobNotifyField::Document, 8, 0, {} });
    f.Source->Script({ document, StatusBlock(0x100, 8, { 0 }) });
    const std::vector<TCall> calls = r.WaitFor(1);
    Settle(f);
    ASSERT_EQ(r.Calls().size(), 1u);
    EXPECT_EQ(calls[0].Status["state"], 0);
    EXPECT_EQ(calls[0].Status["state-description"], "");
    EXPECT_EQ(calls[0].Status["change-reason-description"], "ADD_JOB");
}

// Two subscriptions times two blocks make four calls, block by block: calls 0 and 1 are for 0x200,
// calls 2 and 3 for 0x400, which is the last. The 0x200 block after it finds the subscriptions
// gone, so the count stays at four.
TEST(PrintJobsWatcher, DeleteJobIsTheLastStatus)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(3, r.Callback());
    f.Watcher->Subscribe(3, r.Callback()); // the same callback twice is called twice
    f.Source->Script({ StatusBlock(0x200, 3, { 0x10 }) });
    f.Source->Script({ StatusBlock(0x400, 3, { 0x1080 }), StatusBlock(0x200, 3, { 0x10 }) });
    const std::vector<TCall> calls = r.WaitFor(4);
    Settle(f);
    ASSERT_EQ(r.Calls().size(), 4u);
    EXPECT_FALSE(calls[0].Last);
    EXPECT_FALSE(calls[1].Last);
    EXPECT_TRUE(calls[2].Last);
    EXPECT_TRUE(calls[3].Last);
    EXPECT_EQ(calls[3].Status["state-description"], "PRINTED,COMPLETE");
}

// Job 2 is scripted ahead of job 1, so a call for it would have been recorded first. After
// Unsubscribe even the job's end (0x400) is not delivered.
TEST(PrintJobsWatcher, OnlySubscribedJobsAreCalledUntilUnsubscribed)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(1, r.Callback());
    f.Source->Script({ StatusBlock(0x200, 2, { 0x10 }), StatusBlock(0x200, 1, { 0x8 }) });
    ASSERT_EQ(r.WaitFor(1).size(), 1u);
    f.Watcher->Unsubscribe(1);
    f.Source->Script({ StatusBlock(0x400, 1, { 0x1080 }) });
    Settle(f);
    const std::vector<TCall> calls = r.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].JobId, 1u);
    EXPECT_EQ(calls[0].Status["state"], 8);
}

// 4294967295 is the largest 32-bit id. It must not serve as a marker for "no job", nor turn into
// -1 in the JSON, hence the comparison of the text.
TEST(PrintJobsWatcher, TheHighestJobIdIsAnOrdinaryJob)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(4294967295u, r.Callback());
    f.Source->Script(
        { StatusBlock(0x200, 4294967295u, { 0x10 }), StatusBlock(0x400, 4294967295u, { 0x1080 }) });
    const std::vector<TCall> calls = r.WaitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(ToJSONText(calls[0].Status["id"]), "4294967295");
    EXPECT_TRUE(calls[1].Last);
}

// A discarded block carries no changes itself; the watcher asks the source to list the jobs again,
// once for the one block. Subscribed jobs that are listed get a status from that list.
TEST(PrintJobsWatcher, DiscardedChangesAreAnsweredWithARefresh)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(5, r.Callback());
    f.Watcher->Subscribe(6, r.Callback());
    // Job 5 is still spooled; job 6 ended while changes were lost and is no longer listed.
    f.Source->SetRefresh({ StatusBlock(0x200, 5, { 0x10 }) });
    TJobChangeBlock discarded;
    discarded.Discarded = true;
    f.Source->Script({ discarded });
    const std::vector<TCall> calls = r.WaitFor(1);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].JobId, 5u);
    EXPECT_EQ(calls[0].Status["state-description"], "PRINTING");
    EXPECT_EQ(f.Source->Refreshes(), 1);
    // Now the source can answer for job 6 by itself, so the next refresh, which still leaves it
    // out of the list, leads to its last status.
    f.Source->SetJob(6, StatusBlock(0x400, 6, { 0x100 }));
    f.Source->Script({ discarded });
    std::vector<TCall> later = r.WaitFor(3);
    // The second round adds a status for job 5 and the end of job 6. The loop searches for the
    // latter, so the order of the two does not matter.
    ASSERT_GE(later.size(), 3u);
    bool sixEnded = false;
    for (const TCall& c : later)
        sixEnded = sixEnded || (c.JobId == 6 && c.Last && c.Status["state-description"] == "DELETED");
    EXPECT_TRUE(sixEnded);
}

TEST(PrintJobsWatcher, AJobThatEndedBeforeItWasSubscribedGetsItsLastStatus)
{
    TRecorder r;
    TWatcherFixture f;
    // Its end went by with nobody subscribed.
    f.Source->Script({ StatusBlock(0x400, 11, { 0x1080 }) });
    Settle(f);
    // Set before subscribing, because it is the subscription that brings this status: no block for
    // the job is scripted again until it has arrived. The same end scripted afterwards must not be
    // reported a second time.
    f.Source->SetJob(11, StatusBlock(0x400, 11, { 0x1080 }));
    f.Watcher->Subscribe(11, r.Callback());
    ASSERT_EQ(r.WaitFor(1).size(), 1u);
    f.Source->Script({ StatusBlock(0x400, 11, { 0x1080 }) });
    Settle(f);
    const std::vector<TCall> calls = r.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].Last);
}

TEST(PrintJobsWatcher, ACallbackMayUnsubscribeItsOwnJob)
{
    TRecorder r;
    TRecorder other;
    TWatcherFixture f;
    // Closing a handler unsubscribes its job from within its own callback; the callback after it
    // in the same round is not called any more.
    f.Watcher->Subscribe(4, r.Callback([&](const TCall&) { f.Watcher->Unsubscribe(4); }));
    f.Watcher->Subscribe(4, other.Callback());
    // A callback may subscribe, too: the lock is re-entrant.
    f.Watcher->Subscribe(12, r.Callback([&](const TCall& c) {
        if (!c.Last)
            f.Watcher->Subscribe(13, other.Callback());
    }));
    f.Source->Script({ StatusBlock(0x200, 4, { 0x10 }), StatusBlock(0x200, 12, { 0x10 }) });
    // Two calls, one each for jobs 4 and 12. As a call is recorded after its extra function has
    // run, job 13 is subscribed by now and its block below cannot come too early.
    ASSERT_EQ(r.WaitFor(2).size(), 2u);
    f.Source->Script({ StatusBlock(0x200, 4, { 0x10 }), StatusBlock(0x200, 13, { 0x10 }) });
    ASSERT_EQ(other.WaitFor(1).size(), 1u);
    Settle(f);
    EXPECT_EQ(r.Calls().size(), 2u);
    const std::vector<TCall> others = other.Calls();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].JobId, 13u);
}

// The failing callback is subscribed first, so the recorder is reached only if the round goes on
// after the exception. The exception's own text has to be in the log by the time the recorder has
// been called.
TEST(PrintJobsWatcher, AFailingCallbackIsLoggedAndTheOthersStillRun)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(
        9, [](std::uint32_t, const TPrintJobStatus&, bool) { throw std::runtime_error("page gone"); });
    f.Watcher->Subscribe(9, r.Callback());
    f.Source->Script({ StatusBlock(0x200, 9, { 0x10 }) });
    ASSERT_EQ(r.WaitFor(1).size(), 1u);
    bool logged = false;
    for (const TEventLogEntry& e : f.Log.Entries())
        logged = logged || e.Message.find("page gone") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(PrintJobsWatcher, ASubmittedItemWithoutTimeIsNowInUTC)
{
    TRecorder r;
    TWatcherFixture f;
    f.Watcher->Subscribe(14, r.Callback());
    TJobChangeBlock block;
    block.Flags = 0x100;
    block.Items.push_back(TJobNotifyItem { JobNotifyField::Submitted, 14, 0, {} });
    block.Items.push_back(TJobNotifyItem { JobNotifyField::StartTime, 14, 0, TDateTime(1000ms) });
    const auto before
        = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    f.Source->Script({ block });
    const std::vector<TCall> calls = r.WaitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    const std::string text = calls[0].Status["date-creation"];
    // The first 16 characters reach to the minute, as in "1970-01-01T00:00", since the watcher
    // reads the clock a little after the test does.
    EXPECT_EQ(text.substr(0, 16), DateTimeToISO8601(before, true).substr(0, 16));
    EXPECT_EQ(calls[0].Status["date-processing"], "1970-01-01T00:00:01.000Z");
}

TEST(PrintJobsWatcher, ASpoolerThatCannotBeWatchedIsLoggedOnce)
{
    TWatcherFixture f;
    f.Source->SetWatching(false);
    // Counts the entries that match in both type and text, so other log entries do not disturb the
    // check.
    auto warnings = [&] {
        int n = 0;
        for (const TEventLogEntry& e : f.Log.Entries())
            n += e.Type == TEventType::etWarning && e.Message == "Print Jobs Watcher is not running.";
        return n;
    };
    // Polls for at most 200 × 5 ms, about a second, as the warning comes from a watcher thread.
    for (int i = 0; i < 200 && warnings() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    // The markers still pass while the source cannot be watched, which gives the watcher further
    // turns in which it must not repeat the warning.
    Settle(f);
    Settle(f);
    EXPECT_EQ(warnings(), 1);
    // Once it answers again, a later loss is reported again.
    f.Source->SetWatching(true);
    Settle(f);
    // A few turns, each of which waits at most a fraction of this, so that one looked again.
    std::this_thread::sleep_for(1s);
    f.Source->SetWatching(false);
    for (int i = 0; i < 200 && warnings() == 1; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(warnings(), 2);
}

// Each block carries its own number as the page count, so call i must show i + 1, and block 300
// alone is the last. With six workers this holds only if dispatching keeps the order of reading;
// the final check shows that no two workers read the source at once.
TEST(PrintJobsWatcher, StatusesKeepTheSourcesOrderWithManyThreads)
{
    TRecorder r;
    TWatcherFixture f(6);
    f.Watcher->Subscribe(20, r.Callback());
    constexpr std::uint32_t count = 300;
    for (std::uint32_t i = 1; i <= count; ++i) {
        TJobChangeBlock block;
        block.Flags = i == count ? 0x400 : 0x200;
        block.Items.push_back(TJobNotifyItem { JobNotifyField::PagesPrinted, 20, i, {} });
        f.Source->Script({ block });
    }
    const std::vector<TCall> calls = r.WaitFor(count);
    ASSERT_EQ(calls.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].Status["completed-pages"], i + 1);
        EXPECT_EQ(calls[i].Last, i + 1 == count);
    }
    EXPECT_EQ(f.Source->MostReaders(), 1);
}

// The three calls are job 30's running status from the old watcher, job 31's end, which the new
// one finds on taking over, and job 30's end from the new source. Each job gets its last status
// exactly once.
TEST(PrintJobsWatcher, TheReplacementTakesOverLiveSubscriptions)
{
    TRecorder r;
    TWatcherFixture old;
    TWatcherFixture next;
    old.Watcher->Subscribe(30, r.Callback());
    old.Watcher->Subscribe(31, r.Callback());
    old.Source->Script({ StatusBlock(0x200, 30, { 0x10 }) });
    ASSERT_EQ(r.WaitFor(1).size(), 1u);

    // Job 31 ended while the watchers changed hands.
    next.Source->SetJob(31, StatusBlock(0x400, 31, { 0x1080 }));
    next.Watcher->TakeOver(*old.Watcher);
    old.Source->Script({ StatusBlock(0x400, 30, { 0x1080 }) }); // reaches nobody any more
    // Settled before the reset, so that the old watcher has really dispatched the block to nobody
    // and not merely dropped it on shutting down.
    Settle(old);
    old.Watcher.reset();
    next.Source->Script({ StatusBlock(0x400, 30, { 0x1080 }) });
    const std::vector<TCall> calls = r.WaitFor(3);
    Settle(next);
    ASSERT_EQ(r.Calls().size(), 3u);
    EXPECT_FALSE(calls[0].Last);
    int last30 = 0, last31 = 0;
    for (const TCall& c : calls) {
        last30 += c.JobId == 30 && c.Last;
        last31 += c.JobId == 31 && c.Last;
    }
    EXPECT_EQ(last30, 1);
    EXPECT_EQ(last31, 1);
}

TEST(PrintJobsWatcher, ShutdownEndsEveryThreadWhileStatusesFlow)
{
    for (int round = 0; round < 5; ++round) {
        TRecorder r;
        TWatcherFixture f(4);
        TPrintJobsWatcher* watcher = f.Watcher.get(); // reset() empties f.Watcher first
        // Runs on the watcher's threads and calls back into it, possibly while its destructor is
        // already waiting for them, so shutdown must not block such a call.
        watcher->Subscribe(40, r.Callback([watcher](const TCall&) { watcher->Subscribe(41, {}); }));
        for (std::uint32_t i = 0; i < 50; ++i)
            f.Source->Script({ StatusBlock(0x200, 40, { 0x10 }) });
        std::thread subscriber([&] {
            for (std::uint32_t i = 0; i < 50; ++i)
                watcher->Subscribe(100 + i, r.Callback());
        });
        // Joined before the reset, because this thread uses the plain watcher pointer and nothing
        // else keeps the watcher alive for it.
        subscriber.join();
        const auto start = std::chrono::steady_clock::now();
        f.Watcher.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

} // namespace
} // namespace lark

namespace lark {
namespace {

// The printer blocks that reach a sink, in order: "<flags>:<printer>", "lost" for a discarded one.
class TPrinterBlocks
{
public:
    TPrinterChangeSink Sink()
    {
        return [this](const TJobChangeBlock& block) {
            std::lock_guard<std::mutex> lock(FLock);
            // The flags are written in decimal, so 0x10 would read "16:". A discarded block
            // becomes "lost" whatever else it holds.
            FBlocks.push_back(block.Discarded ? "lost"
                                              : std::to_string(block.Flags) + ":" + block.PrinterName);
            FChanged.notify_all();
        };
    }
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FBlocks.size() >= count; });
        return FBlocks;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FBlocks;
};

// A printer block carries facts about the printer and no job items. The sink above records just
// the flags and the name.
TJobChangeBlock PrinterEvent(std::uint32_t flags, const std::string& name)
{
    TJobChangeBlock block;
    block.Flags = flags;
    block.PrinterName = name;
    block.Printer = TPrinterEventFacts { "printer-modified", 3, {}, true };
    return block;
}

// The job block is scripted between the other two, so if it reached the sink it would show up
// between "1:Alpha" and "lost".
TEST(PrintJobsWatcher, PrinterBlocksGoToThePrinterSinkWhichMovesWithTheSubscriptions)
{
    TWatcherFixture old(1), next(1);
    TPrinterBlocks blocks;
    old.Watcher->SetPrinterChangeSink(blocks.Sink());
    TJobChangeBlock lost;
    lost.Discarded = true;
    // Job blocks stay with the jobs; printer blocks and lost changes reach the printers.
    old.Source->Script({ PrinterEvent(0x1, "Alpha"), StatusBlock(0x200, 50, { 0x10 }), lost });
    EXPECT_EQ(blocks.WaitFor(2), (std::vector<std::string> { "1:Alpha", "lost" }));

    next.Watcher->TakeOver(*old.Watcher);
    old.Source->Script({ PrinterEvent(0x4, "Alpha") }); // reaches nobody any more
    // Waits until the old watcher has passed its block before "Beta" is scripted; a wrong delivery
    // would then stand third, as "4:Alpha".
    Settle(old);
    next.Source->Script({ PrinterEvent(0x2, "Beta") });
    EXPECT_EQ(blocks.WaitFor(3), (std::vector<std::string> { "1:Alpha", "lost", "2:Beta" }));
}

} // namespace
} // namespace lark
