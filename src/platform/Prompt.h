// Every message box and question of the system goes through the installed prompt: the desktop
// installs one that shows dialogs, tests install a scripted one. GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lark {

enum class TMsgDlgType
{
    mtWarning,
    mtError,
    mtInformation,
    mtConfirmation,
    mtCustom
};

// Buttons, combined as a bit set.
enum TMsgDlgBtn : std::uint32_t
{
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
};
using TMsgDlgButtons = std::uint32_t;

// The button that closed a dialog; mrNone when it was closed without one.
enum class TModalResult
{
    mrNone,
    mrOk,
    mrCancel,
    mrAbort,
    mrRetry,
    mrIgnore,
    mrYes,
    mrNo
};

// What the user chose in the print dialog. Codes as the printer object takes them.
struct TPrintDialogChoice
{
    std::string PrinterName;
    // Empty: the printer keeps its own.
    std::string PaperName;
    std::string BinName;
    // 0 the printer's default, 1 one-sided, 2 long edge, 3 short edge; -1 unchanged.
    std::int32_t Duplex = -1;
    // 0 portrait, 1 landscape, 2 reverse landscape, 3 reverse portrait; -1 unchanged.
    std::int32_t Orientation = -1;
};

// The answer to the site question: whether the site may connect, and whether the answer is to be
// stored in the site lists ("Don't ask again").
struct TSiteAnswer
{
    bool Allowed = false;
    bool Remember = false;
};

class Prompt
{
public:
    virtual ~Prompt() = default;
    virtual TModalResult
    ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
        = 0;
    // The print dialog, modal, with printerName chosen at first; nothing when the user cancels or
    // no dialog can be shown (the default).
    virtual std::optional<TPrintDialogChoice> ShowPrintDialog(const std::string& printerName)
    {
        (void)printerName;
        return std::nullopt;
    }

    // Asks whether a page of site (the host, with ":port" when it names one; "" when the page
    // names no host) may use the system. Where nobody can answer, the site stays out and nothing
    // is stored.
    virtual TSiteAnswer AskForSite(const std::string& site)
    {
        static_cast<void>(site);
        return {};
    }
};

// The installed prompt; without one, questions are answered mrNone and nothing is shown.
Prompt* CurrentPrompt();
// Installs a prompt and returns the previous one (the caller keeps ownership of both).
Prompt* InstallPrompt(Prompt* prompt);

// The caption of the system's message boxes; the product name once the branding is set.
const std::string& PromptCaption();
void SetPromptCaption(std::string caption);

// Shows a message box through the installed prompt with the system's caption.
TModalResult ShowPrompt(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons);

} // namespace lark
