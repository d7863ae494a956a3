// The print-jobs watcher over the private CUPS server's notifications: the statuses of real jobs
// reach their subscriber in order and end with exactly one last status.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/EventLog.h"
#include "platform/Spooler.h"
#include "platform/SpoolerNotifications.h"
#include "service/PrintJobsWatcher.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

struct TCall
{
    Json Status;
    bool Last;
};

class TJobRecorder
{
public:
    TPrintJobUpdateEvent Callback()
    {
        return [this](std::uint32_t, const TPrintJobStatus& update, bool last) {
            std::lock_guard<std::mutex> lock(FLock);
            FCalls.push_back(TCall { update.ToJSON(), last });
            FChanged.notify_all();
        };
    }
    // The calls once the last one came, or after the time-out.
    std::vector<TCall> WaitForLast(std::chrono::seconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, timeout, [&] { return !FCalls.empty() && FCalls.back().Last; });
        return FCalls;
    }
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

// A raw queue of the test's own on /dev/null, removed at the end.
class PrintJobsWatcherCupsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Admin({ "lpadmin", "-p", Queue, "-E", "-v", "file:///dev/null", "-m", "raw" });
        Watcher = std::make_unique<TPrintJobsWatcher>(Log, 2, NewSpoolerChangeSource(50ms));
        Watcher->Start();
    }
    void TearDown() override
    {
        Watcher.reset();
        Admin({ "lpadmin", "-x", Queue });
    }

    std::uint32_t Print()
    {
        TSpoolerJob job(Queue, "watched", Spooler::RawDocumentFormat("RAW"), {});
        job.Write("hello\n", 6);
        job.Finish();
        return std::uint32_t(job.Id());
    }

    // Every status before the last is not the job's end; the last one is, and comes once.
    static void ExpectOneLastAtTheEnd(const std::vector<TCall>& calls)
    {
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_FALSE(calls[i].Last) << i;
            EXPECT_EQ(calls[i].Status["change-reason"].get<std::uint32_t>() & 0x400, 0u) << i;
        }
        EXPECT_TRUE(calls.back().Last);
        EXPECT_EQ(calls.back().Status["state-description"], "PRINTED,COMPLETE");
    }

    const std::string Queue = "LarkWatch" + std::to_string(::getpid());
    TMemoryEventLog Log;
    // Before the watcher, which calls them until it is gone.
    TJobRecorder Recorder;
    TJobRecorder Later;
    std::unique_ptr<TPrintJobsWatcher> Watcher;
};

TEST_F(PrintJobsWatcherCupsTest, AHeldJobReportsItsStatusesInOrderUntilItEnds)
{
    Admin({ "cupsdisable", Queue });
    const std::uint32_t id = Print();
    Watcher->Subscribe(id, Recorder.Callback());
    // The job waits on the stopped queue: its status says so before it moves on.
    for (int i = 0; i < 200 && Recorder.Calls().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(Recorder.Calls().empty());
    EXPECT_FALSE(Recorder.Calls().front().Last);
    Admin({ "cupsenable", Queue });

    const std::vector<TCall> calls = Recorder.WaitForLast();
    ExpectOneLastAtTheEnd(calls);
    EXPECT_EQ(calls.front().Status["id"], id);
    // It was printed only after the queue was enabled, and nothing from before printing came
    // after it; it ended once.
    std::size_t printing = calls.size();
    for (std::size_t i = 0; i < calls.size() && printing == calls.size(); ++i)
        if (calls[i].Status["state-description"] == "PRINTING")
            printing = i;
    ASSERT_LT(printing, calls.size());
    EXPECT_GT(printing, 0u);
    for (std::size_t i = printing; i < calls.size(); ++i) {
        const std::uint32_t state = calls[i].Status["state"];
        EXPECT_NE(state, 0x1u);
        EXPECT_NE(state, 0x0u);
    }
    EXPECT_TRUE(calls[printing].Status["date-completed"].is_null()) << ToJSONText(calls[printing].Status);
    EXPECT_TRUE(calls[printing].Status["date-processing"].is_string());
    EXPECT_TRUE(calls.back().Status["date-completed"].is_string()) << ToJSONText(calls.back().Status);
    EXPECT_TRUE(calls.back().Status["date-creation"].is_string());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Recorder.Calls().size(), calls.size());
}

TEST_F(PrintJobsWatcherCupsTest, AJobThatEndedBeforeItWasSubscribedEndsWithLast)
{
    const std::uint32_t id = Print();
    ASSERT_EQ(FinalJobState(id), "completed");
    // Once a later job has ended at the watcher, every change of the first has gone by with
    // nobody subscribed.
    Watcher->Subscribe(Print(), Later.Callback());
    ExpectOneLastAtTheEnd(Later.WaitForLast());
    Watcher->Subscribe(id, Recorder.Callback());
    const std::vector<TCall> calls = Recorder.WaitForLast();
    ASSERT_EQ(calls.size(), 1u);
    ExpectOneLastAtTheEnd(calls);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Recorder.Calls().size(), 1u);
}

// What a watcher reads after lost changes: every job that has not ended, none marked as ended.
TEST_F(PrintJobsWatcherCupsTest, ARefreshListsTheJobsThatHaveNotEnded)
{
    const std::uint32_t done = Print();
    ASSERT_EQ(FinalJobState(done), "completed");
    Admin({ "cupsdisable", Queue });
    const std::uint32_t held = Print();
    const std::unique_ptr<TJobChangeSource> source = NewSpoolerChangeSource();
    bool found = false;
    for (const TJobChangeBlock& block : source->Refresh()) {
        ASSERT_FALSE(block.Items.empty());
        EXPECT_NE(block.Items[0].JobId, done);
        EXPECT_EQ(block.Flags & 0x400, 0u);
        found = found || (block.Items[0].JobId == held && block.PrinterName == Queue);
    }
    EXPECT_TRUE(found);
    const std::optional<TJobChangeBlock> ended = source->QueryJob(done);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->Flags, 0x600u);
}

TEST_F(PrintJobsWatcherCupsTest, AJobTheServerDoesNotKnowHasEnded)
{
    Watcher->Subscribe(987654, Recorder.Callback());
    const std::vector<TCall> calls = Recorder.WaitForLast();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].Last);
    EXPECT_EQ(calls[0].Status["state-description"], "DELETED");
}

TEST_F(PrintJobsWatcherCupsTest, JobsAreStillFollowedAfterTheServerRestarted)
{
    ExpectOneLastAtTheEnd((Watcher->Subscribe(Print(), Later.Callback()), Later.WaitForLast()));
    RunProgram({ "bash", LARK_CUPS_FIXTURES "/cups-fixture.sh", "restart", PrivateCups().State });
    Admin({ "cupsdisable", Queue });
    const std::uint32_t id = Print();
    Watcher->Subscribe(id, Recorder.Callback());
    Admin({ "cupsenable", Queue });
    ExpectOneLastAtTheEnd(Recorder.WaitForLast());
}

} // namespace
} // namespace lark
