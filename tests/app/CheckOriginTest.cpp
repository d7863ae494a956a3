// The tray window's origin check: the site lists, the site question with "Don't ask again", the
// two information requests that any origin may make, and the welcome before anything else.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StartupFixture.h"
#include "app/MainForm.h"
#include "common/JsonText.h"
#include "platform/SitePermissions.h"
#include "service/FakeConnection.h"

namespace lark::test {
namespace {

// The welcome frame spelled out byte for byte, spaces around the colons included, because the
// tests compare the whole text and not parsed JSON.
std::string Welcome()
{
    return "{ \"version\" : \"" + GetFileVersionText() + "\", \"connection\" : \"CONNECTED\" }";
}

std::vector<std::string> ListOf(const std::string& name)
{
    return LoadTextFileList(GetDataFolder() + name);
}

// Starts from one allowed and one blocked site and hands origins to the form through Check.
// Prompt, the fixture's scripted prompt, holds the answers to give and the sites it was asked
// about.
class CheckOriginTest : public TStartupTest
{
protected:
    CheckOriginTest() : Form(StartedForm())
    {
        AddSiteToList("allowed.test", true);
        AddSiteToList("blocked.test", false);
    }
    // The connections end before the window goes, as the server's do: a router and its connection
    // hold each other until then.
    ~CheckOriginTest() override
    {
        for (const auto& connection : Connections)
            connection->End();
        // Posts a marker behind whatever End has posted and runs the main thread's queue until the
        // marker has run. The lambda holds a reference to drained, so the destructor may not
        // return before that.
        std::atomic<bool> drained { false };
        MainThread::Post([&] { drained = true; });
        MainThread::PumpWhile([&] { return !drained; });
    }

    // Checks origin on a fresh connection; the frames it got.
    std::pair<bool, std::vector<TFrame>> Check(const std::string& origin, const std::string& path = "/")
    {
        auto connection = std::make_shared<TFakeConnection>(origin);
        // Kept so that a test can go on talking to the connection after the check, and so that the
        // destructor can end it.
        Connections.push_back(connection);
        const bool accepted = Form->CheckOrigin(origin, path, connection);
        return { accepted, connection->TakeFrames() };
    }

    // Declared before Connections and therefore destroyed after it.
    std::unique_ptr<TMainForm> Form;
    std::vector<std::shared_ptr<TFakeConnection>> Connections;
};

TEST_F(CheckOriginTest, ListedSitesAreDecidedWithoutAQuestion)
{
    const auto [accepted, frames] = Check("https://allowed.test");
    EXPECT_TRUE(accepted);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].Data, Welcome()) << "the welcome comes before any other message";

    // A router serves the accepted connection: a message gets an answer.
    Connections.back()->DeliverText(R"({"id":"1","type":"no_such_type"})");
    EXPECT_FALSE(Connections.back()->TakeFrames().empty());

    const auto [blocked, blockedFrames] = Check("https://blocked.test");
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(blockedFrames.empty());
    EXPECT_TRUE(Prompt.AskedSites.empty());
}

TEST_F(CheckOriginTest, TheSiteQuestionDecidesAndDontAskAgainWritesTheList)
{
    // Answer holds the decision first and then whether to remember it: { true, false } lets the
    // site in this once and writes neither list.
    const struct
    {
        const char* Name;
        const char* Origin;
        TSiteAnswer Answer;
        const char* AskedSite;
        bool Accepted;
        const char* List; // where the site goes, or null
    } rows[] = {
        { "allowed once", "https://once.test", { true, false }, "once.test", true, nullptr },
        { "blocked once", "https://no.test", { false, false }, "no.test", false, nullptr },
        { "allowed for good, port kept, lower case",
          "https://Keep.TEST:8443",
          { true, true },
          "keep.test:8443",
          true,
          "allow_list" },
        { "blocked for good", "http://never.test", { false, true }, "never.test", false, "block_list" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The rows share one prompt, so what an earlier row recorded has to go first.
        Prompt.AskedSites.clear();
        Prompt.AnswerSite(row.Answer);
        const auto [accepted, frames] = Check(row.Origin);
        // Exactly one question, with the site as the lists store it: Keep.TEST:8443 is asked about
        // as keep.test:8443, without the scheme.
        EXPECT_EQ(Prompt.AskedSites, std::vector<std::string> { row.AskedSite });
        EXPECT_EQ(accepted, row.Accepted);
        // Ties the welcome to the decision: an accepted site gets it as its first frame, a refused
        // one does not. The test for empty comes first because frames[0] needs a frame.
        EXPECT_EQ(!frames.empty() && frames[0].Data == Welcome(), row.Accepted);
        // Both lists are looked at for every row, so a one-time answer has to leave both alone and
        // a lasting one has to reach just its own.
        for (const char* list : { "allow_list", "block_list" }) {
            const auto lines = ListOf(list);
            const bool listed = std::find(lines.begin(), lines.end(), row.AskedSite) != lines.end();
            // The null test comes first because std::string must not be built from a null pointer.
            EXPECT_EQ(listed, row.List && std::string(row.List) == list) << list;
        }
        // A stored answer is not asked again.
        if (row.List) {
            Prompt.AskedSites.clear();
            EXPECT_EQ(Check(row.Origin).first, row.Accepted);
            EXPECT_TRUE(Prompt.AskedSites.empty());
        }
    }
}

TEST_F(CheckOriginTest, WithoutAnAnswerAnUnlistedSiteIsRefused)
{
    // The prompt of a machine without a screen cannot ask: its base answer refuses.
    class TSilentPrompt : public Prompt
    {
    public:
        // Answering the message box is all this class adds; the site question itself runs the code
        // of the base class.
        TModalResult ShowMessage(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override
        {
            return TModalResult::mrNone;
        }
    } silent;
    // Takes the place of the fixture's scripted prompt until the test ends; declared after silent,
    // it goes first.
    const TScopedPrompt installed(silent);
    EXPECT_FALSE(Check("https://unknown.test").first);
    // The one line in each list is the site that the fixture's constructor put there.
    EXPECT_TRUE(ListOf("allow_list").size() == 1u && ListOf("block_list").size() == 1u) << "nothing stored";
}

TEST_F(CheckOriginTest, InformationRequestsAnswerAnyOriginAndStayOpenWithoutARouter)
{
    for (const char* origin : { "https://blocked.test", "https://unknown.test", "" }) {
        SCOPED_TRACE(origin);
        const auto [accepted, frames] = Check(origin, "/x?getInstances");
        EXPECT_TRUE(accepted) << "the answer reaches the page: the connection stays open";
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Data, ToJSONText(Form->Server()->GetInstancesJSON()));
        Connections.back()->DeliverText(R"({"id":"1","type":"no_such_type"})");
        EXPECT_TRUE(Connections.back()->TakeFrames().empty()) << "no router serves it";

        const auto [infoAccepted, info] = Check(origin, "/getClientAppInfo");
        EXPECT_TRUE(infoAccepted);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].Data, ToJSONText(GetClientAppInfo()));
    }
    EXPECT_TRUE(Prompt.AskedSites.empty());
}

TEST_F(CheckOriginTest, AnOriginThatCannotBeReadIsRefusedAndLogged)
{
    // An allowing answer lies ready, so the refusal below cannot come from the prompt.
    Prompt.AnswerSite({ true, true });
    const auto [accepted, frames] = Check("https://[broken");
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(frames.empty());
    bool logged = false;
    for (const auto& entry : Services.Log->Entries())
        logged = logged || entry.Message.find("was refused") != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
} // namespace lark::test
