// The event log: a JSON-lines file written by a thread of its own, and an in-memory log.
#include "platform/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace {

using TClock = std::chrono::system_clock;

// Shows in the thread lists of debuggers and /proc (15 characters at most).
const char* const WriterThreadName = "lark-eventlog";

// "2024-01-02T03:04:05.006Z"
std::string FormatTime(TClock::time_point time)
{
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day positive for moments before 1970 as
    // well.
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
        // A 'd' in the pattern stands for any digit; every other character must match itself.
        // After this loop number() can convert without checks of its own.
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
    // The pattern lets through values such as month 13 or 30 February; date.ok() refuses those. A
    // leap second written as 60 is refused too.
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return time_point_cast<TClock::duration>(sys_days(date) + hours(h) + minutes(mi) + seconds(s)
                                             + milliseconds(number(20, 3)));
}

// Compares with EventTypeName, so reading and writing share one set of names. An unknown name
// gives no type, rather than falling back to information.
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
    // The ordered form keeps the keys in the order they are set here. The replace handler matters
    // below: with the default one, dump throws on bytes that are not UTF-8.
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
    // mkdir makes a single level, so the parents come first. The recursion ends at a folder that
    // exists or at the empty parent of a relative path.
    MakeFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

// A write may take only part of the data, so the loop goes on from where it stopped; an
// interrupted call is repeated. On false, some of the data may already be in the file.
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

// These names are stored in the log file. Changing one makes ReadEntries skip the entries already
// written under the old name.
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

void SendToSystemJournal(TEventType type, const std::string& source, const std::string& message) noexcept
{
    // Without a journal socket sd-journal would only fail; skip the work.
    static const bool journalRuns = ::access("/run/systemd/journal/socket", W_OK) == 0;
    if (!journalRuns)
        return;
    // Syslog levels: 3 is error, 4 warning and 6 informational. The message goes in as an argument
    // of "%s", so percent signs in it are not taken as formats.
    const int priority = type == TEventType::etError ? 3 : type == TEventType::etWarning ? 4 : 6;
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                    source.c_str(), nullptr);
}

std::string DefaultEventLogPath()
{
    return GetDataFolder() + "eventlog.jsonl";
}

// The queue and the writer thread. The thread owns the open file; everything else is shared under
// Lock.
struct TFileEventLog::TWriter
{
    TWriter(std::string path, std::string source, std::uintmax_t maxFileSize, TJournalSink journal)
        : Path(std::move(path)), Source(std::move(source)), MaxFileSize(maxFileSize),
          Journal(std::move(journal))
    {
        // Started in the body, when the other members are ready for Run to use. The thread keeps
        // this pointer, so the object must stay at its address.
        Thread = std::thread([this] { Run(); });
        ::pthread_setname_np(Thread.native_handle(), WriterThreadName);
    }

    // Stop is set under Lock so that the writer cannot miss it between testing its condition and
    // going to sleep. The join lasts until everything queued has been handled.
    ~TWriter()
    {
        {
            std::lock_guard lock(Lock);
            Stop = true;
        }
        Wake.notify_one();
        Thread.join();
    }

    void Push(std::string line, TEventType type, std::string_view message)
    {
        {
            std::lock_guard lock(Lock);
            // With a journal the message is held twice, in the line and in its copy, and both
            // count towards the limit.
            const std::size_t size = line.size() + (Journal ? message.size() : 0);
            // An empty queue takes an entry of any size, so one larger than the limit still gets
            // through. A dropped entry needs no wake-up: the lines already queued have caused one.
            if (!Lines.empty() && QueuedBytes + size > MaxQueuedBytes) {
                ++Dropped;
                return;
            }
            QueuedBytes += size;
            Lines.push_back(std::move(line));
            if (Journal)
                Copies.push_back(TCopy { type, std::string(message) });
            ++Queued;
        }
        Wake.notify_one();
    }

    // Waits for the entries accepted before the call, not for later ones: with Queued at 7 and
    // Handled at 5 it returns once Handled reaches 7. The journal sink must not call it, since it
    // runs on the writer thread and would wait for itself.
    void Flush()
    {
        std::unique_lock lock(Lock);
        const std::uint64_t target = Queued;
        Done.wait(lock, [&] { return Handled >= target; });
    }

    void Run() noexcept
    {
        std::unique_lock lock(Lock);
        for (;;) {
            Wake.wait(lock, [this] { return Stop || !Lines.empty() || Dropped > 0; });
            // Reached with nothing to do only when Stop is set, so a stop request still lets the
            // remaining entries be written first.
            if (Lines.empty() && Dropped == 0)
                break;
            std::vector<std::string> batch;
            // Swapping takes the whole queue at once, so callers of Push are not held up by file
            // work. Queued is read under the same lock and therefore covers exactly what has been
            // taken.
            batch.swap(Lines);
            std::vector<TCopy> copies;
            copies.swap(Copies);
            QueuedBytes = 0;
            const std::size_t dropped = std::exchange(Dropped, 0);
            const std::uint64_t upTo = Queued;
            lock.unlock();
            try {
                // One line reports the whole loss. It goes to the file only, as no copy is made
                // for the journal.
                if (dropped > 0)
                    batch.push_back(FormatLine(TClock::now(), TEventType::etWarning, Source,
                                               "The event log dropped " + std::to_string(dropped)
                                                   + " entries that came faster than its file took them"));
                WriteBatch(batch);
                for (const TCopy& copy : copies)
                    Journal(copy.Type, Source, copy.Message);
            } catch (...) {
                // Out of memory, or a sink that threw: the batch is lost, the log goes on.
            }
            batch.clear();
            lock.lock();
            // Advanced even when the batch failed; otherwise Flush would wait for ever for lost
            // entries.
            Handled = upTo;
            Done.notify_all();
        }
        lock.unlock();
        Close();
    }

    // Writes the lines in as few writes as the size cap allows, each line whole in one file.
    void WriteBatch(const std::vector<std::string>& batch)
    {
        OpenCurrentFile();
        std::string chunk;
        for (const std::string& line : batch) {
            const std::uintmax_t size = Size + chunk.size();
            // With a cap of 1000, a file of 900 bytes, 60 pending and a line of 50, the total of
            // 1010 is too much: the 60 go to the old file and the line starts the new one. The
            // test for size above 0 lets a line longer than the cap into an empty file instead of
            // rotating that file.
            if (size > 0 && size + line.size() > MaxFileSize) {
                Append(chunk);
                Rotate();
            }
            chunk += line;
        }
        Append(chunk);
    }

    // Keeps the open file while it is still the one at Path; else (removed, or rotated by another
    // process) opens the one there now.
    void OpenCurrentFile()
    {
        if (Fd >= 0) {
            struct stat atPath
            {
            }, open {};
            // Device and inode together identify a file, so a new file under the same name is
            // noticed. The size is read afresh because another process may have appended.
            if (::stat(Path.c_str(), &atPath) == 0 && ::fstat(Fd, &open) == 0 && atPath.st_dev == open.st_dev
                && atPath.st_ino == open.st_ino) {
                Size = std::uintmax_t(open.st_size);
                return;
            }
            Close();
        }
        MakeFolders(std::filesystem::path(Path).parent_path());
        // O_APPEND puts each write at the current end, even when another process writes to the
        // same file. The mode applies only when the file is created here.
        Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        struct stat info
        {
        };
        Size = Fd >= 0 && ::fstat(Fd, &info) == 0 ? std::uintmax_t(info.st_size) : 0;
    }

    // The rename replaces an earlier rotated file, so one older file is kept at most. Closing
    // first makes OpenCurrentFile open whatever is at Path afterwards.
    void Rotate()
    {
        Close();
        ::rename(Path.c_str(), RotatedPath(Path).c_str());
        OpenCurrentFile();
    }

    // The text is lost when there is no file or the write fails; the next batch opens it again.
    void Append(std::string& chunk)
    {
        if (chunk.empty())
            return;
        if (Fd >= 0 && WriteAll(Fd, chunk))
            Size += chunk.size();
        else
            Close();
        chunk.clear();
    }

    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
        Size = 0;
    }

    struct TCopy
    {
        TEventType Type;
        std::string Message;
    };

    // These four do not change after construction, so the writer thread reads them without the
    // lock.
    const std::string Path;
    const std::string Source;
    const std::uintmax_t MaxFileSize;
    const TJournalSink Journal;

    std::mutex Lock;
    // Wake tells the writer of new lines or a stop; Done tells waiting Flush calls that Handled
    // has moved.
    std::condition_variable Wake;
    std::condition_variable Done;
    std::vector<std::string> Lines;
    // The entries for the journal, when there is one.
    std::vector<TCopy> Copies;
    std::size_t QueuedBytes = 0;
    std::size_t Dropped = 0;
    // Entries accepted, and entries the writer has finished with.
    std::uint64_t Queued = 0;
    std::uint64_t Handled = 0;
    bool Stop = false;

    // The writer thread's own.
    int Fd = -1;
    // Follows the length of the open file, so that the cap can be tested for each line without
    // asking the system.
    std::uintmax_t Size = 0;

    std::thread Thread;
};

// The writer gets FPath and FSource because the parameters have been moved from by then; both
// members must be declared before FWriter for this to work.
TFileEventLog::TFileEventLog(std::string path,
                             std::string source,
                             std::uintmax_t maxFileSize,
                             TJournalSink journal)
    : FPath(std::move(path)), FSource(std::move(source)),
      FWriter(std::make_unique<TWriter>(FPath, FSource, maxFileSize, std::move(journal)))
{
}

// Defined here because destroying the unique_ptr needs the complete TWriter, whose destructor
// finishes the queue.
TFileEventLog::~TFileEventLog() = default;

// Time and text are fixed on the caller's thread before the queue's lock is taken, so an entry
// bears the time of the call, not of the disk write.
void TFileEventLog::Write(TEventType type, std::string_view message) noexcept
{
    try {
        FWriter->Push(FormatLine(TClock::now(), type, FSource, message), type, message);
    } catch (...) {
        // The entry is lost; the caller's work goes on.
    }
}

void TFileEventLog::Flush() noexcept
{
    FWriter->Flush();
}

std::vector<TEventLogEntry> TFileEventLog::EntriesNewestFirst()
{
    // Without this, entries still in the queue would be absent from the result.
    Flush();
    return ReadNewestFirst(FPath);
}

std::string TFileEventLog::RotatedPath(const std::string& path)
{
    return path + ".1";
}

// Both files run from oldest to newest, and the rotated one is older throughout. With c, d in the
// current file and a, b in the rotated one the result is d, c, b, a.
std::vector<TEventLogEntry> TFileEventLog::ReadNewestFirst(const std::string& path)
{
    std::vector<TEventLogEntry> entries = ReadEntries(path);
    std::reverse(entries.begin(), entries.end());
    std::vector<TEventLogEntry> older = ReadEntries(RotatedPath(path));
    entries.insert(entries.end(), std::make_move_iterator(older.rbegin()),
                   std::make_move_iterator(older.rend()));
    return entries;
}

// A file that cannot be opened gives an empty list. Lines that are not JSON objects, lack one of
// the four strings or hold an invalid time or type are passed over, so a line cut short does not
// hide the others.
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
        // The entry is built before locking, which keeps the allocation for its text outside the
        // lock.
        TEventLogEntry entry { TClock::now(), type, FSource, std::string(message) };
        std::lock_guard lock(FLock);
        FEntries.push_back(std::move(entry));
    } catch (...) {
        // Out of memory: the entry is lost.
    }
}

// Returns a copy, oldest first, that later calls of Write or Clear do not affect.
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
