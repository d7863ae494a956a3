// The desktop's print dialog: the toolkit's own dialog over the spooler's queues. GUI thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/Prompt.h"

namespace lark {

// Shows the dialog modally with printerName chosen at first (when the toolkit knows it) and
// returns the queue the user chose with its paper, duplex and orientation; the tray is left to
// the printer. Nothing when the user cancels or chooses a file instead of a queue, and at once when there is
// no screen to show it on (no widget application, or the offscreen platform).
std::optional<TPrintDialogChoice> ShowQtPrintDialog(const std::string& printerName);

} // namespace lark
