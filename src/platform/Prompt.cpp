// The installed prompt and the caption of the system's message boxes.
#include "platform/Prompt.h"

#include <atomic>
#include <utility>

namespace lark {

namespace {

// Set and read on the GUI thread; atomic so that a stray read elsewhere is still defined.
std::atomic<Prompt*> GPrompt { nullptr };

std::string& Caption()
{
    static std::string caption = "Larkspur";
    return caption;
}

} // namespace

Prompt* CurrentPrompt()
{
    return GPrompt.load();
}

Prompt* InstallPrompt(Prompt* prompt)
{
    return GPrompt.exchange(prompt);
}

const std::string& PromptCaption()
{
    return Caption();
}

void SetPromptCaption(std::string caption)
{
    Caption() = std::move(caption);
}

TModalResult ShowPrompt(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
{
    Prompt* prompt = CurrentPrompt();
    if (!prompt)
        return TModalResult::mrNone;
    return prompt->ShowMessage(PromptCaption(), text, type, buttons);
}

} // namespace lark
