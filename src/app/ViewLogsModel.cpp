// The log viewer's logic.
#include "app/ViewLogsModel.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <unistd.h>

#include "common/Branding.h"
#include "common/CorUtils.h"

namespace lark {

// Turns event-log entries into the viewer's text lines. ReadEventLogEntries numbers the given
// entries, keeps those of one source and copies each into a TEventLogRecord, which
// FormatEventLogLine renders with the time, type and escaping helpers. The overload taking a path
// reads the log file first and then follows the same route. No state is kept between calls.
std::string EventSourceName()
{
    const std::string version = GetFileVersionText();
    return InternalName + version.substr(0, 1);
}

std::string FormatEventTime(std::int64_t seconds)
{
    const std::chrono::sys_seconds time { std::chrono::seconds(seconds) };
    // floor rounds towards the past, so times before 1970 work too: -1 gives day 1969-12-31 and
    // clock 23:59:59, where truncation would give a negative clock.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date { day };
    const std::chrono::hh_mm_ss clock { time - day };
    char text[48];
    // 86400 gives "1970-01-02", and one second later "1970-01-02 00:00:01".
    if (clock.to_duration().count() == 0)
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    else
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    return text;
}

std::string EventTypeText(TEventType type)
{
    switch (type) {
    case TEventType::etError:
        return "Error";
    case TEventType::etWarning:
        return "Warning";
    case TEventType::etInformation:
        break;
    }
    // Stands after the switch so that a value outside the enumeration also gets a text.
    return "Information";
}

std::string EscapeControlCharacters(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast, bytes from 0x80 up would compare as negative and
        // be escaped, breaking UTF-8 text. A backslash is kept as it is, so the result is meant
        // for reading and cannot be decoded back with certainty.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            result += c;
            continue;
        }
        switch (c) {
        case '\r':
            result += "\\r";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\t':
            result += "\\t";
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            result += escape;
        }
        }
    }
    return result;
}

std::string FormatEventLogLine(const TEventLogRecord& record)
{
    // Strings "a" and "b" give "a;b;". A ";" inside a string is not marked.
    std::string data;
    for (const auto& text : record.Strings)
        data += EscapeControlCharacters(text) + ";";
    const auto orNA = [](const std::string& text) { return text.empty() ? std::string("N/A") : text; };
    // Every value goes in as an argument: none of them is ever a format.
    const std::string line = "Number: " + std::to_string(record.Number)
        + "  Date: " + FormatEventTime(record.Time) + " ID: " + std::to_string(record.EventID & 0xFFFFu)
        + "  Type: " + EventTypeText(record.Type) + " Category: " + std::to_string(record.Category)
        + " User: " + orNA(record.User) + " Domain: " + orNA(record.Domain)
        + " Computer: " + EscapeControlCharacters(record.Computer) + " Data: " + data + "\r\n";
    return line;
}

std::vector<std::string> ReadEventLogEntries(const std::vector<TEventLogEntry>& newestFirst,
                                             const std::string& source,
                                             const std::string& computer)
{
    std::vector<std::string> lines;
    auto number = static_cast<std::int64_t>(newestFirst.size());
    for (const auto& entry : newestFirst) {
        // Counted down before the source test, so skipped entries use up numbers too: of five
        // entries, matches at the first and third place are numbered 5 and 3.
        const std::int64_t current = number--;
        if (entry.Source != source)
            continue;
        // EventID and Category keep their 0, and the empty User and Domain are shown as "N/A".
        TEventLogRecord record;
        record.Number = current;
        record.Time = std::chrono::floor<std::chrono::seconds>(entry.Time).time_since_epoch().count();
        record.Type = entry.Type;
        record.Computer = computer;
        record.Strings.push_back(entry.Message);
        lines.push_back(FormatEventLogLine(record));
    }
    return lines;
}

std::vector<std::string> ReadEventLogEntries(const std::string& path, const std::string& source)
{
    try {
        return ReadEventLogEntries(TFileEventLog::ReadNewestFirst(path), source, GetComputerName());
    } catch (const std::exception&) {
        // Any failure looks like an empty log to the caller; use the other overload where the
        // error has to be reported.
        return {};
    }
}

std::string GetComputerName()
{
    char name[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name
    // that it cuts short.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace lark
