/*
 * Translates a print queue's condition in two steps: the spooler's state and reason keywords
 * become a word of status flags, and that word becomes one small state number. The first step
 * gathers flags from several reasons, while the second recognises just single flags and zero. A
 * queue with two problems therefore ends as "not determined".
 */
#include "printers/WinUtilPrn.h"

#include <string_view>
#include <utility>

namespace lark {

namespace {

bool EndsWith(std::string_view text, std::string_view tail)
{
    // The length is tested first, because the unsigned subtraction would wrap around for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool StartsWith(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

} // namespace

std::uint32_t StatusOfSpoolerState(int ippState, const std::vector<std::string>& reasons)
{
    std::uint32_t status = 0;
    // State 3, idle, adds no flag, so an idle queue without reasons has the status 0.
    if (ippState == 5)
        status |= PRINTER_STATUS_PAUSED;
    else if (ippState == 4)
        status |= PRINTER_STATUS_PRINTING;
    static const std::pair<const char*, std::uint32_t> table[] = {
        { "media-empty", PRINTER_STATUS_PAPER_OUT },
        { "media-needed", PRINTER_STATUS_PAPER_OUT },
        { "media-jam", PRINTER_STATUS_PAPER_JAM },
        { "toner-empty", PRINTER_STATUS_NO_TONER },
        { "marker-supply-empty", PRINTER_STATUS_NO_TONER },
        { "toner-low", PRINTER_STATUS_TONER_LOW },
        { "door-open", PRINTER_STATUS_DOOR_OPEN },
        { "cover-open", PRINTER_STATUS_DOOR_OPEN },
        { "offline", PRINTER_STATUS_OFFLINE },
        { "paused", PRINTER_STATUS_PAUSED },
        { "output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL },
        { "spool-area-full", PRINTER_STATUS_OUT_OF_MEMORY },
        { "other", PRINTER_STATUS_ERROR },
    };
    // The loop works on views, so cutting a suffix below leaves the caller's strings as they were.
    for (std::string_view reason : reasons) {
        if (reason == "none" || StartsWith(reason, "cups-") || EndsWith(reason, "-report"))
            continue;
        // The severity is cut off so that one table row serves all forms: "media-empty-warning"
        // becomes "media-empty" and sets 0x10. On a stopped queue, state 5, the word is then 0x11.
        for (std::string_view suffix : { "-error", "-warning" })
            if (EndsWith(reason, suffix)) {
                reason.remove_suffix(suffix.size());
                break;
            }
        // The rest must equal a keyword in full; reasons the table does not know add nothing.
        for (const auto& [keyword, flag] : table)
            if (reason == keyword)
                status |= flag;
    }
    return status;
}

int PrinterStateOfStatus(std::uint32_t status, int queuedJobs)
{
    // Queued jobs count only when no flag is set; a paused queue with jobs stays at 3.
    if (status == 0)
        return queuedJobs > 0 ? 2 : 1;
    // The cases compare the whole word, not its bits: 0x10 alone gives 3, but 0x11 matches no case
    // and gives 0.
    switch (status) {
    case PRINTER_STATUS_PAUSED:
    case PRINTER_STATUS_ERROR:
    case PRINTER_STATUS_PAPER_JAM:
    case PRINTER_STATUS_PAPER_OUT:
    case PRINTER_STATUS_PAPER_PROBLEM:
    case PRINTER_STATUS_NO_TONER:
    case PRINTER_STATUS_PAGE_PUNT:
    case PRINTER_STATUS_USER_INTERVENTION:
    case PRINTER_STATUS_OUT_OF_MEMORY:
    case PRINTER_STATUS_DOOR_OPEN:
        return 3;
    case PRINTER_STATUS_PENDING_DELETION:
    case PRINTER_STATUS_IO_ACTIVE:
    case PRINTER_STATUS_PRINTING:
    case PRINTER_STATUS_WAITING:
    case PRINTER_STATUS_PROCESSING:
    case PRINTER_STATUS_INITIALIZING:
    case PRINTER_STATUS_WARMING_UP:
        return 2;
    // Single flags outside both groups also end here, such as PRINTER_STATUS_OFFLINE and
    // PRINTER_STATUS_TONER_LOW.
    default:
        return 0;
    }
}

} // namespace lark
