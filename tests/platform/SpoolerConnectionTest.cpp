// The spooler's connection per thread against the private CUPS server of the test fixture: kept
// between queries, replaced when the server restarts or CUPS_SERVER names another server.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Spooler.h"
#include "support/PrivateCups.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

std::uint64_t Connects()
{
    return Spooler::Counters().Connects;
}

// One round of the queries a page's printer list makes.
void AskTheServer()
{
    ASSERT_FALSE(Spooler::ListDestinations().empty());
    EXPECT_EQ(Spooler::GetDestination("LarkTrays").Name, "LarkTrays");
    EXPECT_FALSE(Spooler::GetCapabilities("LarkTrays").Media.empty());
    EXPECT_EQ(Spooler::DefaultDestinationName(), "LarkTrays");
}

TEST(SpoolerConnectionTest, OneConnectionPerThreadForItsQueries)
{
    AskTheServer(); // this thread's connection is open from here on
    const std::uint64_t before = Connects();
    for (int i = 0; i < 3; ++i)
        AskTheServer();
    EXPECT_EQ(Connects(), before) << "the queries reuse the thread's connection";

    std::uint64_t other = 0;
    std::thread([&other] {
        const std::uint64_t start = Connects();
        AskTheServer();
        AskTheServer();
        other = Connects() - start;
    }).join();
    EXPECT_EQ(other, 1u) << "another thread has one of its own";
}

TEST(SpoolerConnectionTest, ARestartedServerIsReachedOnANewConnection)
{
    AskTheServer();
    RunProgram({ "bash", LARK_CUPS_FIXTURES "/cups-fixture.sh", "restart", PrivateCups().State });
    const std::uint64_t before = Connects();
    AskTheServer();
    AskTheServer();
    EXPECT_LE(Connects(), before + 1) << "one new connection serves the queries after the restart";
}

TEST(SpoolerConnectionTest, FollowsCupsServerWhenItChanges)
{
    AskTheServer();
    {
        // Port 1 on loopback: nothing listens there.
        TScopedEnv elsewhere("CUPS_SERVER", "127.0.0.1:1");
        EXPECT_THROW(Spooler::ListDestinations(), ESpoolerError);
        EXPECT_THROW(Spooler::GetCapabilities("LarkTrays"), ESpoolerError);
        EXPECT_EQ(Spooler::PurgeJobs("LarkTrays").Code, 0x502) << "service unavailable";
    }
    AskTheServer();
}

} // namespace
} // namespace lark
