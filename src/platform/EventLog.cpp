// The event log: a JSON-lines file, and an in-memory log.
#include "platform/EventLog.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace lark {

namespace {

using TClock = std::chrono::system_clock;

// "2024-01-02T03:04:05.006Z"
std::string FormatTime(TClock::time_point time)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss clock(ms - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// The form FormatTime writes, and nothing else.
std::optional<TClock::time_point> ParseTime(const std::string& text)
{
    using namespace std::chrono;
    static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != kPattern.size())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i])
            return std::nullopt;
    }
    const auto number = [&text](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const year_month_day date { year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                                day(static_cast<unsigned>(number(8, 2))) };
    const int h = number(11, 2), mi = number(14, 2), s = number(17, 2);
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return time_point_cast<TClock::duration>(sys_days(date) + hours(h) + minutes(mi) + seconds(s)
                                             + milliseconds(number(20, 3)));
}

std::optional<TEventType> ParseType(const std::string& name)
{
    for (const auto type : { TEventType::etError, TEventType::etWarning, TEventType::etInformation })
        if (EventTypeName(type) == name)
            return type;
    return std::nullopt;
}

// One entry as its line, newline included. Bytes that are not UTF-8 become U+FFFD, and control
// characters (CR, LF among them) are escaped, so an entry is always exactly one line.
std::string
FormatLine(TClock::time_point time, TEventType type, std::string_view source, std::string_view message)
{
    nlohmann::ordered_json entry;
    entry["time"] = FormatTime(time);
    entry["type"] = std::string(EventTypeName(type));
    entry["source"] = std::string(source);
    entry["message"] = std::string(message);
    return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

// Creates the missing folders of path, each with mode 0700.
void MakeFolders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return;
    MakeFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string_view EventTypeName(TEventType type)
{
    switch (type) {
    case TEventType::etError:
        return "error";
    case TEventType::etWarning:
        return "warning";
    case TEventType::etInformation:
        break;
    }
    return "information";
}

TFileEventLog::TFileEventLog(std::string path, std::string source)
    : FPath(std::move(path)), FSource(std::move(source))
{
}

void TFileEventLog::Write(TEventType type, std::string_view message) noexcept
{
    try {
        const std::string line = FormatLine(TClock::now(), type, FSource, message);
        // The file is opened for each entry: the log viewer, or the user, may remove it meanwhile.
        // One write per line with O_APPEND, under the lock, keeps lines whole.
        std::lock_guard lock(FLock);
        MakeFolders(std::filesystem::path(FPath).parent_path());
        const int fd = ::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        WriteAll(fd, line);
        ::close(fd);
    } catch (...) {
        // The entry is lost; the caller's work goes on.
    }
}

std::vector<TEventLogEntry> TFileEventLog::ReadEntries(const std::string& path)
{
    std::vector<TEventLogEntry> entries;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        const auto value = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!value.is_object())
            continue;
        const auto text = [&value](const char* key) -> const std::string* {
            const auto it = value.find(key);
            return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        const auto* time = text("time");
        const auto* type = text("type");
        const auto* source = text("source");
        const auto* message = text("message");
        if (!time || !type || !source || !message)
            continue;
        const auto parsedTime = ParseTime(*time);
        const auto parsedType = ParseType(*type);
        if (!parsedTime || !parsedType)
            continue;
        entries.push_back(TEventLogEntry { *parsedTime, *parsedType, *source, *message });
    }
    return entries;
}

TMemoryEventLog::TMemoryEventLog(std::string source) : FSource(std::move(source)) { }

void TMemoryEventLog::Write(TEventType type, std::string_view message) noexcept
{
    try {
        TEventLogEntry entry { TClock::now(), type, FSource, std::string(message) };
        std::lock_guard lock(FLock);
        FEntries.push_back(std::move(entry));
    } catch (...) {
        // Out of memory: the entry is lost.
    }
}

std::vector<TEventLogEntry> TMemoryEventLog::Entries() const
{
    std::lock_guard lock(FLock);
    return FEntries;
}

void TMemoryEventLog::Clear()
{
    std::lock_guard lock(FLock);
    FEntries.clear();
}

} // namespace lark
