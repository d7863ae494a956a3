// The logic of the log viewer (TViewLogsForm) without its widgets: the system's entries of the
// event log as text lines, newest first. Any thread (it only formats what it is given).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/EventLog.h"

namespace lark {

// The source name of the system's own entries: InternalName followed by the first character of
// the version text "a.b.c.d". The event-log writer must name its entries so for the viewer to
// list them.
std::string EventSourceName();

// One entry as the viewer shows it.
struct TEventLogRecord
{
    std::int64_t Number = 0;
    // Seconds since 1970-01-01, shown as they are (no time-zone conversion).
    std::int64_t Time = 0;
    std::uint32_t EventID = 0;
    TEventType Type = TEventType::etInformation;
    std::int32_t Category = 0;
    // "" gives "N/A" (the entries of the file carry no account).
    std::string User, Domain;
    std::string Computer;
    std::vector<std::string> Strings;
};

// "yyyy-mm-dd hh:nn:ss" of the seconds as they are; the date alone at exact midnight.
std::string FormatEventTime(std::int64_t seconds);
// "Error", "Warning", "Information".
std::string EventTypeText(TEventType type);
// text with each control character written as an escape ("\r", "\n", "\t", "\x1b"), so that
// text from pages inside an entry cannot fake lines of its own.
std::string EscapeControlCharacters(const std::string& text);
// "Number: %d  Date: %s ID: %d  Type: %s Category: %d User: %s Domain: %s Computer: %s Data: %s\r\n"
// with the ID cut to its low 16 bits and each insertion string followed by ";".
std::string FormatEventLogLine(const TEventLogRecord& record);

// The lines of the entries of source, in the order given (newest first). Entries are numbered from
// the oldest given, 1, upwards; computer is the machine's name the lines show.
std::vector<std::string> ReadEventLogEntries(const std::vector<TEventLogEntry>& newestFirst,
                                             const std::string& source,
                                             const std::string& computer);
// The same for the log file at path and its rotated predecessor; none when neither can be read.
std::vector<std::string> ReadEventLogEntries(const std::string& path, const std::string& source);

// The machine's host name; "" when it has none.
std::string GetComputerName();

} // namespace lark
