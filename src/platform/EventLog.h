// The system's event log: error, warning and information entries with a source name. The real
// log is a JSON-lines file in the per-user data folder, which the log viewer reads back.
// Thread-safe: entries are written from the GUI thread, connection and watcher threads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

enum class TEventType
{
    etError,
    etWarning,
    etInformation
};

struct TEventLogEntry
{
    std::chrono::system_clock::time_point Time;
    TEventType Type = TEventType::etInformation;
    std::string Source;
    std::string Message;
};

class EventLog
{
public:
    virtual ~EventLog() = default;

    // Never throws: a log that cannot be written loses the entry, not the caller's work.
    virtual void Write(TEventType type, std::string_view message) noexcept = 0;

    void Error(std::string_view message) noexcept { Write(TEventType::etError, message); }
    void Warning(std::string_view message) noexcept { Write(TEventType::etWarning, message); }
    void Info(std::string_view message) noexcept { Write(TEventType::etInformation, message); }
};

// Appends one JSON object per line: {"time":"2024-01-02T03:04:05.006Z","type":"error",
// "source":"...","message":"..."}. The file is created with mode 0600.
class TFileEventLog : public EventLog
{
public:
    TFileEventLog(std::string path, std::string source);

    void Write(TEventType type, std::string_view message) noexcept override;

    // Reads a log file back, oldest entry first; lines that are not entries are skipped.
    static std::vector<TEventLogEntry> ReadEntries(const std::string& path);

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    std::string FSource;
    std::mutex FLock;
};

// Keeps the entries in memory; for tests and for runs that must not touch the disk.
class TMemoryEventLog : public EventLog
{
public:
    explicit TMemoryEventLog(std::string source = "Larkspur");

    void Write(TEventType type, std::string_view message) noexcept override;
    std::vector<TEventLogEntry> Entries() const;
    void Clear();

private:
    std::string FSource;
    mutable std::mutex FLock;
    std::vector<TEventLogEntry> FEntries;
};

std::string_view EventTypeName(TEventType type);

} // namespace lark
