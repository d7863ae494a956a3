// A prompt for tests that answers from a script.
#include "ScriptedPrompt.h"

namespace lark {

// Logs each message box and print dialog it is asked for and replies at once from two separate
// first-in, first-out queues, so answers must be queued before the code under test asks.
void TScriptedPrompt::Answer(TModalResult result)
{
    FAnswers.push_back(result);
}

TModalResult TScriptedPrompt::ShowMessage(const std::string& caption,
                                          const std::string& text,
                                          TMsgDlgType type,
                                          TMsgDlgButtons buttons)
{
    // Logged before the script is consulted, so unanswered questions are recorded too.
    FCalls.push_back(TCall { caption, text, type, buttons });
    if (FAnswers.empty())
        return TModalResult::mrNone;
    const TModalResult result = FAnswers.front();
    FAnswers.pop_front();
    return result;
}

void TScriptedPrompt::AnswerPrintDialog(std::optional<TPrintDialogChoice> choice)
{
    FPrintAnswers.push_back(std::move(choice));
}

std::optional<TPrintDialogChoice> TScriptedPrompt::ShowPrintDialog(const std::string& printerName)
{
    FPrintDialogs.push_back(printerName);
    // The caller cannot tell an exhausted script from a queued cancel.
    if (FPrintAnswers.empty())
        return std::nullopt;
    auto choice = std::move(FPrintAnswers.front());
    FPrintAnswers.pop_front();
    return choice;
}

} // namespace lark
