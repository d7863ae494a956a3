// The router under concurrent senders and closes from other threads: whole envelopes in order,
// and handlers destroyed only on the GUI thread once no delivery to them runs.
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "platform/EventLog.h"
#include "service/MessageTypes.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

// Runs the work that other threads posted to the GUI thread.
void RunPostedWork()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Where a blocking handler waits for the test's worker thread, so that a close from another
// thread lands while the GUI thread is inside the handler.
struct TRendezvous
{
    std::latch Inside { 1 }; // the GUI thread is inside the handler
    std::latch Closed { 1 }; // the worker has closed it
    std::atomic<int> AliveWhileInside { -1 };
};

// "bt": open; with data {"block":"start"} its start phase, with {"block":"data"} its OnData waits
// inside for the worker's close.
class TBlockingHandler : public TTestHandler
{
public:
    TBlockingHandler(std::shared_ptr<SubscriberManager> manager,
                     int kind,
                     std::string id,
                     std::shared_ptr<TTestRecorder> recorder,
                     TRendezvous* rendezvous)
        : TTestHandler(std::move(manager), kind, std::move(id), std::move(recorder)), FRendezvous(rendezvous)
    {
    }

    void CreateForMessage(const Json& data) override
    {
        TTestHandler::CreateForMessage(data);
        if (data.value("block", "") == "start") {
            Block();
        }
        OnData = [this](const TSubscriberData& received, int) {
            if (received.Value->value("block", "") == "data") {
                Block();
            }
        };
    }

private:
    void Block()
    {
        FRendezvous->Inside.count_down();
        FRendezvous->Closed.wait();
        FRendezvous->AliveWhileInside = FRecorder->Alive();
    }

    TRendezvous* const FRendezvous;
};

class RouterThreadTest : public testing::Test
{
protected:
    RouterThreadTest()
    {
        Factory = MakeTestFactory(Recorder);
        Factory->Register(
            MessageTypeCode("bt"),
            [this](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                return std::make_shared<TBlockingHandler>(manager, kind, id, Recorder, &Rendezvous);
            });
        Router = TSubscriberManager::Create(nullptr, Log, Conn, Factory);
    }
    ~RouterThreadTest() override
    {
        Conn->End();
        RunPostedWork();
    }

    // A worker that waits until the GUI thread is inside the handler, closes the request from its
    // own thread and lets the handler go on.
    std::thread CloseWhenInside(const std::string& id)
    {
        return std::thread([this, id] {
            Rendezvous.Inside.wait();
            Router->SendLast(id);
            AliveAfterClose = Recorder->Alive();
            Rendezvous.Closed.count_down();
        });
    }

    TMemoryEventLog Log;
    std::shared_ptr<TTestRecorder> Recorder = std::make_shared<TTestRecorder>();
    std::shared_ptr<THandlerFactory> Factory;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
    TRendezvous Rendezvous;
    std::atomic<int> AliveAfterClose { -1 };
};

TEST_F(RouterThreadTest, ConcurrentSendsNeverInterleave)
{
    constexpr int Threads = 6;
    constexpr int Rounds = 300;
    const std::string padding(200, 'p');
    std::latch go(Threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.emplace_back([&, t] {
            const std::string id = "t" + std::to_string(t);
            go.arrive_and_wait();
            for (int i = 0; i < Rounds; ++i) {
                if (i % 50 == 49) {
                    Router->SendError(id, "error " + std::to_string(i));
                } else if (i % 50 == 48) {
                    Router->SendBinary(id, { 'b' });
                } else {
                    Router->SendMessage(id, Json { { "seq", i }, { "pad", padding } });
                }
            }
            Router->SendLast(id);
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }

    EXPECT_FALSE(Conn->SawConcurrentSends());
    std::vector<int> next(Threads, 0);
    std::vector<bool> ended(Threads, false);
    for (const TFrame& frame : Conn->Frames()) {
        if (frame.Binary) {
            ASSERT_EQ(frame.Data.substr(0, 2), "bt");
            const int t = std::stoi(frame.Data.substr(2));
            EXPECT_EQ(next[t] % 50, 48) << frame.Data;
            ++next[t];
            continue;
        }
        const Json envelope = Json::parse(frame.Data, nullptr, false);
        ASSERT_TRUE(envelope.is_object()) << frame.Data;
        const std::string id = envelope["id"].get<std::string>();
        const int t = std::stoi(id.substr(1));
        ASSERT_FALSE(ended[t]) << "a frame after the final message of " << id;
        if (envelope.contains("last")) {
            ended[t] = true;
        } else if (envelope["type"] == "error") {
            EXPECT_EQ(envelope["data"], "error " + std::to_string(next[t]));
            ++next[t];
        } else {
            EXPECT_EQ(envelope["data"]["seq"], next[t]);
            EXPECT_EQ(envelope["data"]["pad"], padding);
            ++next[t];
        }
    }
    for (int t = 0; t < Threads; ++t) {
        EXPECT_EQ(next[t], Rounds);
        EXPECT_TRUE(ended[t]);
    }
    EXPECT_EQ(Log.Entries().size(), static_cast<std::size_t>(Threads * (Rounds / 50)));
}

TEST_F(RouterThreadTest, HandlerClosedDuringDeliveryIsDestroyedAfterIt)
{
    Conn->DeliverText(R"({"id":"b","type":"bt"})");
    ASSERT_EQ(Recorder->Alive(), 1);

    std::thread worker = CloseWhenInside("b");
    Conn->DeliverText(R"({"id":"b","type":"bt","data":"{\"block\":\"data\"}"})");
    worker.join();

    EXPECT_EQ(AliveAfterClose, 1); // the close did not destroy it
    EXPECT_EQ(Rendezvous.AliveWhileInside, 1); // nor anything while the delivery went on
    EXPECT_EQ(Recorder->Alive(), 0); // gone right after the delivery
    EXPECT_EQ(Recorder->DestroyedOn(), std::vector<std::thread::id> { std::this_thread::get_id() });
    EXPECT_EQ(Conn->Frames().back(), (TFrame { false, LastText("b") }));

    // The id is free again.
    Conn->DeliverText(R"({"id":"b","type":"serial"})");
    EXPECT_EQ(Recorder->Constructions(), 2);
    EXPECT_EQ(Recorder->Alive(), 1);
}

TEST_F(RouterThreadTest, HandlerClosedDuringItsStartIsNeverRegistered)
{
    std::thread worker = CloseWhenInside("b");
    Conn->DeliverText(R"({"id":"b","type":"bt","data":"{\"block\":\"start\"}"})");
    worker.join();

    EXPECT_EQ(AliveAfterClose, 1);
    EXPECT_EQ(Rendezvous.AliveWhileInside, 1);
    EXPECT_EQ(Recorder->Alive(), 0);
    EXPECT_EQ(Recorder->DestroyedOn(), std::vector<std::thread::id> { std::this_thread::get_id() });

    // A later message with the id starts a new handler instead of reaching the closed one.
    Conn->DeliverText(R"({"id":"b","type":"serial"})");
    EXPECT_EQ(Recorder->Constructions(), 2);
    EXPECT_EQ(Conn->Frames().back(), (TFrame { false, MessageText("b", R"({ "opened" : {} })") }));
}

TEST_F(RouterThreadTest, CloseFromAnotherThreadDestroysOnTheGuiThread)
{
    Conn->DeliverText(R"({"id":"s","type":"serial"})");
    std::thread([this] { Router->SendLast("s"); }).join();

    // Not on the worker, which may be a watcher inside its own callback: the GUI thread does it.
    EXPECT_EQ(Recorder->Alive(), 1);
    RunPostedWork();
    EXPECT_EQ(Recorder->Alive(), 0);
    EXPECT_EQ(Recorder->DestroyedOn(), std::vector<std::thread::id> { std::this_thread::get_id() });
}

TEST_F(RouterThreadTest, NothingIsSentOnceTheConnectionHasEnded)
{
    Conn->DeliverText(R"({"id":"s","type":"serial"})");
    std::atomic<bool> ended { false };
    std::atomic<int> lateSends { 0 };
    std::latch started(1);
    std::thread sender([&] {
        for (int i = 0; lateSends < 200; ++i) {
            if (i == 10) {
                started.count_down();
            }
            const bool after = ended.load();
            Router->SendMessage("s", Json { { "seq", i } });
            Router->SendError("s", "late");
            if (after) {
                ++lateSends;
            }
        }
    });
    started.wait();
    Conn->End();
    const std::size_t frames = Conn->Frames().size();
    const int dropped = Conn->DroppedSends();
    const std::size_t entries = Log.Entries().size();
    ended = true;
    sender.join();

    EXPECT_EQ(Conn->Frames().size(), frames);
    EXPECT_EQ(Conn->DroppedSends(), dropped);
    EXPECT_EQ(Log.Entries().size(), entries);
    EXPECT_EQ(Recorder->Destructions(), std::vector<int> { 1 });
}

// Handlers on other threads ask for the watchers while the connection ends; the main window goes
// right after the end has been handled, so no call may reach it from then on.
TEST_F(RouterThreadTest, OwnerIsNotAskedOnceTheEndHasBeenHandled)
{
    TFakeMainWindow owner;
    owner.SetWatchers(MakeStandInWatchers());
    auto conn = std::make_shared<TFakeConnection>();
    auto router = TSubscriberManager::Create(&owner, Log, conn, Factory);
    std::atomic<bool> stop { false };
    std::atomic<int> afterEnd { 0 };
    std::latch asking(4);
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            bool counted = false;
            while (!stop) {
                const bool watchers = router->GetWatchers().PrintJobs != nullptr;
                if (!counted) {
                    counted = true;
                    asking.count_down();
                }
                if (!watchers) {
                    ++afterEnd;
                }
            }
        });
    }
    asking.wait();
    conn->End();
    owner.MarkGone();
    // Long enough for every asker to run many times past the end; bounded should they not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (afterEnd < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_GE(afterEnd, 1000);
    EXPECT_EQ(owner.AskedWhenGone(), 0);
    EXPECT_GT(owner.Asked(), 0);
}

} // namespace
} // namespace lark::test
