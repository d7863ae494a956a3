// The desktop's prompt: every message box of the system as a modal QMessageBox. GUI thread only.
#pragma once

#include "platform/Prompt.h"

namespace lark {

class TMessageBoxPrompt : public Prompt
{
public:
    // Shows the box modally and returns the button that closed it; mrNone when it was closed
    // without one. Without buttons the box shows OK. Without a screen (offscreen platform) the
    // text goes to standard error and the answer is mrNone.
    TModalResult ShowMessage(const std::string& caption,
                             const std::string& text,
                             TMsgDlgType type,
                             TMsgDlgButtons buttons) override;
    // The toolkit's print dialog (PrintDialog.h).
    std::optional<TPrintDialogChoice> ShowPrintDialog(const std::string& printerName) override;

    // A question box with Allow and Block and a "Don't ask again" check box (hidden for a page
    // without a host). Only Allow allows; Block, Escape and closing the box block. Without a
    // screen the question goes to standard error and the site is refused.
    TSiteAnswer AskForSite(const std::string& site) override;
};

} // namespace lark
