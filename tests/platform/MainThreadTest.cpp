// Hand-over of work to the GUI thread: order, waiting, cancelling, failures, and the end of the
// application object.
#include "platform/MainThread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

// Collects what the error sink receives, and puts the default sink back afterwards.
class MainThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThread::SetErrorSink([this](std::string_view message) {
            std::lock_guard lock(FLock);
            FReported.emplace_back(message);
        });
    }
    void TearDown() override { MainThread::SetErrorSink(nullptr); }

    std::vector<std::string> Reported()
    {
        std::lock_guard lock(FLock);
        return FReported;
    }
    void ClearReported()
    {
        std::lock_guard lock(FLock);
        FReported.clear();
    }

private:
    std::mutex FLock;
    std::vector<std::string> FReported;
};

// Cancels a hand-over at the moment its queued call reaches the application object, so that the
// cancel surely meets work that is queued and not started. Nothing else sends events to the
// application object meanwhile. The filter does not look into the event: Qt's queue hands it
// over under a lock that ThreadSanitizer cannot see.
class TCancelOnDelivery : public QObject
{
public:
    explicit TCancelOnDelivery(THandOverCancel& cancel) : FCancel(cancel)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TCancelOnDelivery() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool Seen() const { return FSeen; }

protected:
    bool eventFilter(QObject* watched, QEvent*) override
    {
        if (!FSeen && watched == QCoreApplication::instance()) {
            FSeen = true;
            FCancel.Cancel();
        }
        return false;
    }

private:
    THandOverCancel& FCancel;
    bool FSeen = false;
};

TEST_F(MainThreadTest, IsCurrentOnlyOnTheGuiThread)
{
    EXPECT_TRUE(MainThread::IsCurrent());
    bool onWorker = true;
    std::thread([&] { onWorker = MainThread::IsCurrent(); }).join();
    EXPECT_FALSE(onWorker);
}

TEST_F(MainThreadTest, PostRunsOnTheGuiThreadInOrder)
{
    constexpr int kPosters = 4;
    constexpr int kEach = 100;
    struct TRun
    {
        int Poster;
        int Index;
        bool OnGuiThread;
    };
    std::vector<TRun> runs; // GUI thread only
    const auto record = [&runs](int poster, int index) {
        runs.push_back(TRun { poster, index, MainThread::IsCurrent() });
    };

    // Posting from the GUI thread itself queues too: nothing runs inline.
    MainThread::Post([&] { record(-1, 0); });
    EXPECT_TRUE(runs.empty());

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                MainThread::Post([&, p, i] { record(p, i); });
        });
    for (auto& poster : posters)
        poster.join();
    MainThread::PumpWhile([&] { return runs.size() < kPosters * kEach + 1; });

    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kPosters * kEach + 1));
    EXPECT_EQ(runs.front().Poster, -1);
    std::vector<int> next(kPosters, 0);
    for (const auto& run : runs) {
        EXPECT_TRUE(run.OnGuiThread);
        if (run.Poster < 0)
            continue;
        EXPECT_EQ(run.Index, next[run.Poster]) << "poster " << run.Poster;
        next[run.Poster] = run.Index + 1;
    }
}

TEST_F(MainThreadTest, InvokeFromAWorkerWaitsUntilTheWorkRanOnTheGuiThread)
{
    int value = 0;
    bool ranOnGuiThread = false;
    bool returned = false;
    int seenAfterReturn = -1;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        returned = MainThread::Invoke([&] {
            ranOnGuiThread = MainThread::IsCurrent();
            value = 42;
        });
        seenAfterReturn = value; // the work's effects are visible once Invoke returns
        done = true;
    });
    MainThread::PumpWhile([&] { return !done; });
    worker.join();

    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnGuiThread);
    EXPECT_EQ(seenAfterReturn, 42);
}

TEST_F(MainThreadTest, InvokeOnTheGuiThreadRunsInline)
{
    bool ran = false;
    EXPECT_TRUE(MainThread::Invoke([&] { ran = true; }));
    EXPECT_TRUE(ran);

    THandOverCancel cancel;
    ran = false;
    EXPECT_TRUE(MainThread::Invoke([&] { ran = true; }, &cancel));
    EXPECT_TRUE(ran);

    cancel.Cancel();
    ran = false;
    EXPECT_FALSE(MainThread::Invoke([&] { ran = true; }, &cancel));
    EXPECT_FALSE(ran);
}

TEST_F(MainThreadTest, FailuresOfHandedOverWorkAreReportedNotThrown)
{
    struct TRow
    {
        const char* Name;
        std::function<void()> Work;
        const char* Reported;
    };
    const TRow rows[] = {
        { "standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire" },
        { "system error", [] { throw ELarkError("Printer not found"); }, "Printer not found" },
        { "anything else", [] { throw 42; }, "Unknown error" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ClearReported();

        // Posted, then a marker behind it: the queue goes on after the failure.
        bool markerRan = false;
        MainThread::Post(row.Work);
        MainThread::Post([&] { markerRan = true; });
        MainThread::PumpWhile([&] { return !markerRan; });

        // Invoked inline, and from a worker: both count as run.
        EXPECT_TRUE(MainThread::Invoke(row.Work));
        bool workerResult = false;
        std::atomic<bool> done { false };
        std::thread worker([&] {
            workerResult = MainThread::Invoke(row.Work);
            done = true;
        });
        MainThread::PumpWhile([&] { return !done; });
        worker.join();
        EXPECT_TRUE(workerResult);

        const auto reported = Reported();
        ASSERT_EQ(reported.size(), 3u);
        for (const auto& message : reported)
            EXPECT_NE(message.find(row.Reported), std::string::npos) << message;
    }
}

TEST_F(MainThreadTest, CancelDropsQueuedWorkAndReleasesTheWaiter)
{
    THandOverCancel cancel;
    TCancelOnDelivery canceller(cancel);
    bool ran = false;
    bool result = true;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        result = MainThread::Invoke([&] { ran = true; }, &cancel);
        done = true;
    });
    MainThread::PumpWhile([&] { return !done; });
    worker.join();

    EXPECT_TRUE(canceller.Seen());
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

// A device link closed from inside its own data event: the GUI thread cancels and joins the read
// thread, which waits in Invoke for that very event.
TEST_F(MainThreadTest, CancelFromInsideTheRunningWorkReleasesTheWaiter)
{
    THandOverCancel cancel;
    bool result = true;
    bool resultSeenInWork = true;
    bool joined = false;
    std::thread worker;
    worker = std::thread([&] {
        result = MainThread::Invoke(
            [&] {
                cancel.Cancel();
                worker.join();
                joined = true;
                resultSeenInWork = result;
            },
            &cancel);
    });
    MainThread::PumpWhile([&] { return !joined; });

    EXPECT_FALSE(resultSeenInWork);
    EXPECT_FALSE(result);
}

TEST_F(MainThreadTest, CancelRefusesEveryLaterInvoke)
{
    THandOverCancel cancel;
    cancel.Cancel();
    EXPECT_TRUE(cancel.Cancelled());

    bool ran = false;
    bool result = true;
    std::thread([&] { result = MainThread::Invoke([&] { ran = true; }, &cancel); }).join();
    QCoreApplication::processEvents(); // anything queued would run now

    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

// Cancels from another thread and from the GUI thread meet work that is queued, running or done.
// Whatever the interleaving, work runs at most once, never after a cancel that found it queued,
// and only the one hand-over that was running when its cancel came may return false after running.
TEST_F(MainThreadTest, CancelRacingWithDeliveryNeverRunsDroppedWork)
{
    constexpr int kWorkers = 6;
    constexpr int kBeforeCancel = 40;
    std::vector<THandOverCancel> cancels(kWorkers);
    std::vector<int> runs(kWorkers, 0); // GUI thread only
    std::vector<std::atomic<int>> accepted(kWorkers);
    std::atomic<int> finished { 0 };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            while (MainThread::Invoke([&runs, w] { ++runs[w]; }, &cancels[w]))
                ++accepted[w];
            ++finished;
        });
    // Even workers are cancelled by this thread, odd ones by the GUI thread between events.
    std::thread canceller([&] {
        for (int w = 0; w < kWorkers; w += 2) {
            while (accepted[w].load() < kBeforeCancel + w)
                std::this_thread::yield();
            cancels[w].Cancel();
        }
    });
    MainThread::PumpWhile([&] {
        for (int w = 1; w < kWorkers; w += 2)
            if (accepted[w].load() >= kBeforeCancel + w)
                cancels[w].Cancel();
        return finished.load() < kWorkers;
    });
    canceller.join();
    for (auto& worker : workers)
        worker.join();
    QCoreApplication::processEvents(); // dropped work must not run late either

    for (int w = 0; w < kWorkers; ++w) {
        SCOPED_TRACE("worker " + std::to_string(w));
        EXPECT_GE(runs[w], accepted[w].load());
        EXPECT_LE(runs[w], accepted[w].load() + 1);
        EXPECT_GE(accepted[w].load(), kBeforeCancel + w);
    }
}

TEST_F(MainThreadTest, ManyWorkersInvokingAtOnce)
{
    constexpr int kWorkers = 8;
    constexpr int kEach = 250;
    int total = 0; // GUI thread only
    std::vector<int> perWorker(kWorkers, 0); // written on the GUI thread, read by its worker
    std::vector<int> mismatches(kWorkers, 0);
    std::atomic<int> finished { 0 };
    std::atomic<bool> offGuiThread { false };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const bool ran = MainThread::Invoke([&, w] {
                    if (!MainThread::IsCurrent())
                        offGuiThread = true;
                    ++total;
                    ++perWorker[w];
                });
                if (!ran || perWorker[w] != i + 1)
                    ++mismatches[w];
            }
            ++finished;
        });
    MainThread::PumpWhile([&] { return finished.load() < kWorkers; });
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(total, kWorkers * kEach);
    EXPECT_FALSE(offGuiThread.load());
    for (int w = 0; w < kWorkers; ++w)
        EXPECT_EQ(mismatches[w], 0) << "worker " << w;
}

TEST_F(MainThreadTest, PumpWhileServesAWorkerThatInvokes)
{
    // The GUI thread waits for a worker that itself needs the GUI thread several times, and then
    // ends without handing anything over: the last change comes with no event at all.
    int served = 0;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            MainThread::Invoke([&] { ++served; });
        done = true;
    });
    MainThread::PumpWhile([&] { return !done; });
    worker.join();
    EXPECT_EQ(served, 3);

    std::atomic<bool> released { false };
    std::thread quiet([&] { released = true; });
    MainThread::PumpWhile([&] { return !released; });
    quiet.join();
}

TEST_F(MainThreadTest, RunBlockingServesPostedWorkAndRaisesTheWorkersFailure)
{
    // While the blocking work waits, work posted by another page still runs on the GUI thread.
    bool postedRan = false;
    std::atomic<bool> release { false };
    MainThread::RunBlocking([&] {
        MainThread::Post([&] {
            postedRan = true;
            release = true;
        });
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(postedRan);

    try {
        MainThread::RunBlocking([] { throw ELarkError("Could not open port"); });
        ADD_FAILURE() << "no exception";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "Could not open port");
    }
}

TEST_F(MainThreadTest, PumpWhileRefusesOtherThreads)
{
    bool threw = false;
    bool predicateCalled = false;
    std::thread([&] {
        try {
            MainThread::PumpWhile([&] {
                predicateCalled = true;
                return false;
            });
        } catch (const ELarkError&) {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(predicateCalled);
}

// True while the thread tid sleeps. A worker that sleeps inside Invoke while nothing else holds a
// lock it needs has queued its work and waits for it.
bool Sleeping(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const auto name = stat.rfind(')'); // the state follows the parenthesised name
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// Runs in a child process, which ends with the result as its exit code: workers invoke in a loop,
// then wait with their work queued while the application object is destroyed under them.
int InvokersOutliveTheApplication()
{
    constexpr int kWorkers = 4;
    std::atomic<int> ran { 0 };
    std::vector<std::atomic<pid_t>> tids(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            tids[w] = ::gettid();
            while (MainThread::Invoke([&] { ++ran; })) { }
        });
    MainThread::PumpWhile([&] { return ran.load() < 200; });
    // No more events are processed, so each worker ends up waiting for its next hand-over.
    for (auto& tid : tids)
        while (tid.load() == 0 || !Sleeping(tid.load()))
            std::this_thread::yield();
    const int ranBefore = ran.load();

    // The test main owns the object; this process ends with _Exit, so that owner never runs.
    delete QCoreApplication::instance();
    for (auto& worker : workers)
        worker.join(); // every waiter returned false instead of hanging

    int failures = 0;
    const auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    check(ran.load() == ranBefore, "no queued work runs while the application object goes");
    check(!MainThread::IsCurrent(), "no GUI thread without an application object");
    bool ranLate = false;
    check(!MainThread::Invoke([&] { ranLate = true; }), "Invoke without an application object fails");
    auto probe = std::make_shared<int>(0);
    MainThread::Post([probe] { ++*probe; });
    check(probe.use_count() == 1, "Post without an application object drops the work at once");
    check(!ranLate && *probe == 0, "nothing runs without an application object");
    return failures == 0 ? 0 : 1;
}

TEST(MainThreadDeathTest, DestroyingTheApplicationReleasesEveryWaiter)
{
    // A fresh process (this binary again, restricted to this test) rather than a fork: the child
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(InvokersOutliveTheApplication()), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace lark
