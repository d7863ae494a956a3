// A prompt for tests that answers from a script.
#include "ScriptedPrompt.h"

namespace lark {

void TScriptedPrompt::Answer(TModalResult result)
{
    FAnswers.push_back(result);
}

TModalResult TScriptedPrompt::ShowMessage(const std::string& caption,
                                          const std::string& text,
                                          TMsgDlgType type,
                                          TMsgDlgButtons buttons)
{
    FCalls.push_back(TCall { caption, text, type, buttons });
    if (FAnswers.empty())
        return TModalResult::mrNone;
    const TModalResult result = FAnswers.front();
    FAnswers.pop_front();
    return result;
}

} // namespace lark
