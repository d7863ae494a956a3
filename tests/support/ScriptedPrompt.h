// A prompt for tests: records every message box it is asked to show and answers from a script.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/Prompt.h"

namespace lark {

class TScriptedPrompt : public Prompt
{
public:
    struct TCall
    {
        std::string Caption;
        std::string Text;
        TMsgDlgType Type = TMsgDlgType::mtInformation;
        TMsgDlgButtons Buttons = 0;
    };

    // Queues the answer to the next question; questions beyond the script are answered mrNone.
    void Answer(TModalResult result);

    TModalResult ShowMessage(const std::string& caption,
                             const std::string& text,
                             TMsgDlgType type,
                             TMsgDlgButtons buttons) override;

    // Every call so far, oldest first.
    const std::vector<TCall>& Calls() const { return FCalls; }

    // Queues the answer to the next print dialog: a choice, or nothing for cancel. Dialogs beyond
    // the script are cancelled.
    void AnswerPrintDialog(std::optional<TPrintDialogChoice> choice);
    std::optional<TPrintDialogChoice> ShowPrintDialog(const std::string& printerName) override;
    // The printer each print dialog was opened with, oldest first.
    const std::vector<std::string>& PrintDialogs() const { return FPrintDialogs; }

private:
    std::deque<TModalResult> FAnswers;
    std::vector<TCall> FCalls;
    std::deque<std::optional<TPrintDialogChoice>> FPrintAnswers;
    std::vector<std::string> FPrintDialogs;
};

// Installs a prompt for the life of a scope and puts the previous one back.
class TScopedPrompt
{
public:
    explicit TScopedPrompt(Prompt& prompt) : FPrevious(InstallPrompt(&prompt)) { }
    ~TScopedPrompt() { InstallPrompt(FPrevious); }
    TScopedPrompt(const TScopedPrompt&) = delete;
    TScopedPrompt& operator=(const TScopedPrompt&) = delete;

private:
    Prompt* FPrevious;
};

} // namespace lark
