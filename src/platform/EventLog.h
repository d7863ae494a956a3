// The system's event log: error, warning and information entries with a source name. The real
// log is a JSON-lines file in the per-user data folder, which the log viewer reads back.
// Thread-safe: entries are written from the GUI thread, connection and watcher threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Where a log copies each entry besides its file; called on the log's writer thread, in order.
using TJournalSink
    = std::function<void(TEventType type, const std::string& source, const std::string& message)>;

// Sends one entry to the system journal: MESSAGE, PRIORITY 3 (error), 4 (warning) or 6
// (information) and SYSLOG_IDENTIFIER source. Does nothing where no journal runs; never throws
// or fails the caller.
void SendToSystemJournal(TEventType type, const std::string& source, const std::string& message) noexcept;

// The program's log file: "eventlog.jsonl" in the per-user data folder.
std::string DefaultEventLogPath();

// Appends one JSON object per line: {"time":"2024-01-02T03:04:05.006Z","type":"error",
// "source":"...","message":"..."}. The file is created with mode 0600 and kept open by a writer
// thread of the log's own, so that Write never waits for the disk. A file that would grow beyond
// the size cap is renamed to RotatedPath (replacing the one before) and a new one begun: the log
// keeps at most two files. A file removed or renamed meanwhile is made again.
// Write from any thread; Flush and the readers from any thread, and they may wait for the disk.
class TFileEventLog : public EventLog
{
public:
    static constexpr std::uintmax_t DefaultMaxFileSize = 8 * 1024 * 1024;
    // Entries beyond this many bytes waiting for the writer are dropped, and a warning entry
    // counts them: a disk that does not keep up must not fill the memory.
    static constexpr std::size_t MaxQueuedBytes = 4 * 1024 * 1024;

    // journal, when set, gets a copy of every entry (SendToSystemJournal for the program's log).
    TFileEventLog(std::string path,
                  std::string source,
                  std::uintmax_t maxFileSize = DefaultMaxFileSize,
                  TJournalSink journal = {});
    // Writes what is queued, then ends the writer thread.
    ~TFileEventLog() override;
    TFileEventLog(const TFileEventLog&) = delete;
    TFileEventLog& operator=(const TFileEventLog&) = delete;

    // Queues the entry for the writer thread.
    void Write(TEventType type, std::string_view message) noexcept override;
    // Returns when every entry queued before the call is in the file (or lost to a failed write).
    void Flush() noexcept;

    // What the log viewer shows: Flush, then ReadNewestFirst(Path()).
    std::vector<TEventLogEntry> EntriesNewestFirst();

    // Reads one log file back, oldest entry first; lines that are not entries are skipped.
    static std::vector<TEventLogEntry> ReadEntries(const std::string& path);
    // The entries of the file at path, newest first, then those of its rotated predecessor.
    static std::vector<TEventLogEntry> ReadNewestFirst(const std::string& path);
    // path + ".1"
    static std::string RotatedPath(const std::string& path);

    const std::string& Path() const { return FPath; }

private:
    struct TWriter;

    std::string FPath;
    std::string FSource;
    std::unique_ptr<TWriter> FWriter;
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
