// Message boxes through the installed prompt.
#include "platform/Prompt.h"

#include <gtest/gtest.h>

#include "support/ScriptedPrompt.h"

namespace lark {
namespace {

// Leaves no prompt installed and the caption as it was.
class PromptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One call does both jobs: it removes whatever prompt is installed and returns it for
        // TearDown to put back.
        FPrevious = InstallPrompt(nullptr);
        FCaption = PromptCaption();
    }
    void TearDown() override
    {
        InstallPrompt(FPrevious);
        SetPromptCaption(FCaption);
    }

private:
    Prompt* FPrevious = nullptr;
    std::string FCaption;
};

TEST_F(PromptTest, WithoutAPromptNothingIsShownAndTheAnswerIsNone)
{
    EXPECT_EQ(CurrentPrompt(), nullptr);
    // mrNone is neither of the two answers offered, so a caller can tell "nobody was asked" from a
    // No.
    EXPECT_EQ(ShowPrompt("Continue?", TMsgDlgType::mtConfirmation, mbYes | mbNo), TModalResult::mrNone);
}

TEST_F(PromptTest, ShowPromptGoesThroughTheInstalledPromptWithTheCaption)
{
    EXPECT_EQ(PromptCaption(), "Larkspur"); // until the branding sets the product name

    TScriptedPrompt prompt;
    // Answers are used up in order: the first box gets mrYes, the second mrCancel, and the third
    // finds none left and gets mrNone.
    prompt.Answer(TModalResult::mrYes);
    prompt.Answer(TModalResult::mrCancel);
    {
        TScopedPrompt installed(prompt);
        EXPECT_EQ(CurrentPrompt(), &prompt);
        EXPECT_EQ(ShowPrompt("Allow the site?", TMsgDlgType::mtConfirmation, mbYes | mbNo),
                  TModalResult::mrYes);
        // Changed between two boxes to show that the caption is read each time one is shown: the
        // first call records "Larkspur", the second "Quillon Print".
        SetPromptCaption("Quillon Print");
        EXPECT_EQ(
            ShowPrompt("Flip the pages.\r\nThen click OK.", TMsgDlgType::mtInformation, mbOK | mbCancel),
            TModalResult::mrCancel);
        // Past the end of the script.
        EXPECT_EQ(ShowPrompt("Failed", TMsgDlgType::mtError, mbOK), TModalResult::mrNone);
    }
    EXPECT_EQ(CurrentPrompt(), nullptr); // the scope put the previous (none) back

    const auto& calls = prompt.Calls();
    // The box without a scripted answer is recorded too, hence three calls for two answers. A
    // fatal check, because the lines below index the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].Caption, "Larkspur");
    EXPECT_EQ(calls[0].Text, "Allow the site?");
    EXPECT_EQ(calls[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(calls[0].Buttons, static_cast<TMsgDlgButtons>(mbYes | mbNo));
    EXPECT_EQ(calls[1].Caption, "Quillon Print");
    EXPECT_EQ(calls[1].Text, "Flip the pages.\r\nThen click OK.");
    EXPECT_EQ(calls[1].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(calls[1].Buttons, static_cast<TMsgDlgButtons>(mbOK | mbCancel));
    EXPECT_EQ(calls[2].Type, TMsgDlgType::mtError);
    EXPECT_EQ(calls[2].Buttons, static_cast<TMsgDlgButtons>(mbOK));
}

TEST_F(PromptTest, InstallReturnsThePreviousPrompt)
{
    TScriptedPrompt first;
    TScriptedPrompt second;
    EXPECT_EQ(InstallPrompt(&first), nullptr);
    {
        // With a prompt already installed, the end of this scope has to bring back that one and
        // not simply clear the slot.
        TScopedPrompt nested(second);
        EXPECT_EQ(CurrentPrompt(), &second);
    }
    EXPECT_EQ(CurrentPrompt(), &first);
    // Taken out before the body ends, because first is destroyed there and TearDown runs only
    // afterwards.
    EXPECT_EQ(InstallPrompt(nullptr), &first);
}

} // namespace
} // namespace lark
