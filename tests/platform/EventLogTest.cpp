// The event log: the JSON-lines file, reading it back, and the in-memory log.
#include "platform/EventLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lark {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A folder of the test's own under the test run's TMPDIR.
class EventLogTest : public ::testing::Test
{
protected:
    // The folder carries the test's name, so tests do not meet in one place. It is emptied first
    // because a run that was killed never reached TearDown.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        FFolder = fs::path(std::getenv("TMPDIR")) / ("eventlog-"s + info->name());
        fs::remove_all(FFolder);
        fs::create_directories(FFolder);
    }
    void TearDown() override { fs::remove_all(FFolder); }

    const fs::path& Folder() const { return FFolder; }

    // Splits at line feeds in binary mode, so a carriage return written raw would stay visible. A
    // last line without a line feed is returned too.
    static std::vector<std::string> Lines(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

    // The mask keeps the set-id and sticky bits as well, so a comparison with 0600 also demands
    // that those are off.
    static unsigned Mode(const fs::path& path)
    {
        struct stat st = {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

private:
    fs::path FFolder;
};

TEST_F(EventLogTest, WritesOneJsonObjectPerLineAndReadsItBack)
{
    // The log's folder does not exist yet.
    const fs::path path = Folder() / "data" / "Larkspur" / "events.log";
    TFileEventLog log(path.string(), "Larkspur1");
    EXPECT_EQ(log.Path(), path.string());

    // The s suffix makes the first part a std::string, which is what lets the zero byte be
    // appended as a character. The line break, quotes, backslash and tab are characters that JSON
    // has to escape.
    const std::string awkward = "first line\r\nsecond \"quoted\" \\ tab\t nul"s + '\0' + " end";
    // Four broken UTF-8 sequences: ff and fe can start nothing, c3 lacks its second byte, and e2
    // 82 lacks its third.
    const std::string invalid = "bad \xff\xfe bytes \xc3 and \xe2\x82 cut";
    // Taken on both sides of the writes, so the stored times can be checked without knowing them
    // exactly.
    const auto before = std::chrono::system_clock::now();
    log.Error("Cannot open printer: `Office` OS Error: 5.");
    log.Warning(awkward);
    log.Info(invalid);
    // An empty message is still an entry and must not be dropped.
    log.Write(TEventType::etError, "");
    const auto after = std::chrono::system_clock::now();
    // Entries are written by a thread of the log, so the file may be read directly only after the
    // queue has been flushed.
    log.Flush();

    const auto lines = Lines(path);
    // Four lines for four entries although one message contains a line break: it has to be
    // escaped, or it would split its entry.
    ASSERT_EQ(lines.size(), 4u);
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const char* types[] = { "error", "warning", "information", "error" };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // The ordered variant keeps the keys as they stand in the line; the plain json type would
        // sort them and the order check would prove nothing.
        const auto entry = nlohmann::ordered_json::parse(lines[i]);
        ASSERT_TRUE(entry.is_object());
        std::vector<std::string> keys;
        for (const auto& item : entry.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string> { "time", "type", "source", "message" }));
        EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(), time));
        EXPECT_EQ(entry["type"], types[i]);
        EXPECT_EQ(entry["source"], "Larkspur1");
    }

    const auto entries = TFileEventLog::ReadEntries(path.string());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Type, TEventType::etError);
    EXPECT_EQ(entries[0].Message, "Cannot open printer: `Office` OS Error: 5.");
    EXPECT_EQ(entries[1].Type, TEventType::etWarning);
    EXPECT_EQ(entries[1].Message, awkward);
    EXPECT_EQ(entries[2].Type, TEventType::etInformation);
    // Each broken sequence becomes one U+FFFD; the valid text around it stays.
    EXPECT_EQ(entries[2].Message, "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd and \xef\xbf\xbd cut");
    EXPECT_EQ(entries[3].Message, "");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.Source, "Larkspur1");
        // Stored to the millisecond.
        EXPECT_GE(entry.Time, std::chrono::floor<std::chrono::milliseconds>(before));
        // The upper bound needs no rounding, since cutting a time to the millisecond can only move
        // it earlier.
        EXPECT_LE(entry.Time, after);
    }
}

TEST_F(EventLogTest, FileIsPrivateToTheUser)
{
    const fs::path folder = Folder() / "new" / "folder";
    const fs::path path = folder / "events.log";
    // With a mask of 0 the system takes no permission bits away, so the private modes below must
    // come from the log itself and not from the environment.
    const mode_t oldMask = ::umask(0);
    // The temporary log is destroyed at the end of this statement, which writes the entry. File
    // and folders are thus created while the mask is still 0.
    TFileEventLog(path.string(), "Larkspur1").Info("created");
    ::umask(oldMask);

    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(folder), 0700u);
    // The parent folder was also made by the log and must be as private as the last one.
    EXPECT_EQ(Mode(Folder() / "new"), 0700u);
}

// The same instant as gmtime_r spells it, independent of the log's own formatting.
std::string UtcText(std::chrono::system_clock::time_point time)
{
    // Splits the instant into whole seconds and a rest: 1500 ms gives second 1 and ".500Z". This
    // holds for times from 1970 on, where the remainder is not negative.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts = {};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    // Returns the length without the closing zero, which is where snprintf then continues with the
    // milliseconds.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

TEST_F(EventLogTest, TimeIsUtcWithMillisecondsWhateverTheLocalZone)
{
    // The value is copied because the pointer from getenv may no longer be valid after setenv. The
    // pointer itself is kept just to tell an unset zone from an empty one.
    const char* oldZone = std::getenv("TZ");
    const std::string savedZone = oldZone ? oldZone : "";
    ::setenv("TZ", "LST-05:30", 1); // a zone far from UTC, off by a half hour
    ::tzset();
    const fs::path path = Folder() / "events.log";
    const auto before = std::chrono::system_clock::now();
    // The temporary ends here and writes its entry, so the time is formatted before the zone is
    // put back.
    TFileEventLog(path.string(), "Larkspur1").Info("x");
    const auto after = std::chrono::system_clock::now();
    if (oldZone)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    const auto written = nlohmann::ordered_json::parse(lines[0])["time"].get<std::string>();
    // ISO 8601 text of one form sorts like the instants it names.
    EXPECT_LE(UtcText(before), written);
    // In a POSIX zone the sign is reversed, so LST-05:30 is five and a half hours ahead of UTC. A
    // local time written by mistake would lie far beyond this bound.
    EXPECT_GE(UtcText(after), written);
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveLines)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    constexpr std::size_t kBody = 2000;
    const fs::path path = Folder() / "events.log";
    TFileEventLog log(path.string(), "Larkspur1");

    // Long messages, so that a line written in pieces would show.
    std::vector<std::thread> writers;
    // The number t is captured by value because the loop goes on changing it. The log can be
    // captured by reference, as the threads are joined while it still exists.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, t] {
            const std::string body(kBody, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i)
                log.Write(TEventType::etInformation,
                          std::to_string(t) + ":" + std::to_string(i) + ":" + body);
        });
    for (auto& writer : writers)
        writer.join();
    // Comes after the joins: only then are the 800 entries queued and a flush certain to cover
    // them.
    log.Flush();

    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    const auto entries = TFileEventLog::ReadEntries(path.string());
    ASSERT_EQ(entries.size(), lines.size()); // every line is a whole entry
    // The number expected next from each writer. Lines of different writers may mix freely, but
    // those of one writer must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& entry : entries) {
        // In "3:17:ddd..." the colons are at 1 and 4, so the writer is 3, the entry 17 and the
        // rest must be 2000 times 'd', which is 'a' + 3.
        const auto first = entry.Message.find(':');
        const auto second = entry.Message.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << entry.Message.substr(0, 40);
        const int t = std::stoi(entry.Message.substr(0, first));
        const int i = std::stoi(entry.Message.substr(first + 1, second - first - 1));
        // The range is checked first because t indexes next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(entry.Message.substr(second + 1), std::string(kBody, static_cast<char>('a' + t)));
        EXPECT_EQ(i, next[t]) << "writer " << t; // each writer's entries in its own order
        // Continues from the number actually read, so one gap is reported once and not again for
        // each later entry.
        next[t] = i + 1;
    }
}

TEST_F(EventLogTest, ReadEntriesSkipsLinesThatAreNotEntries)
{
    const fs::path path = Folder() / "events.log";
    const std::string good1
        = R"({"time":"2024-01-02T03:04:05.006Z","type":"error","source":"Larkspur1","message":"one"})";
    // A leap day in the last millisecond before midnight, the counterpart to 29 February 2023
    // among the broken lines, which does not exist.
    const std::string good2
        = R"({"time":"2024-02-29T23:59:59.999Z","type":"information","source":"Other","message":"two"})";
    // Apart from the first two and the last three, each line breaks one rule of an otherwise good
    // entry: an unknown type, month 13, a day missing from the calendar, a space for the T, no
    // milliseconds, hour 24, no source, a message that is a number. The last three are an array, a
    // bare number and an empty line.
    const char* broken[] = {
        "not json at all",
        R"({"time":"2024-01-02T03:04:05.006Z","type":"error","source":"Larkspur1","mess)",
        R"({"time":"2024-01-02T03:04:05.006Z","type":"fatal","source":"Larkspur1","message":"x"})",
        R"({"time":"2024-13-02T03:04:05.006Z","type":"error","source":"Larkspur1","message":"x"})",
        R"({"time":"2023-02-29T03:04:05.006Z","type":"error","source":"Larkspur1","message":"x"})",
        R"({"time":"2024-01-02 03:04:05.006Z","type":"error","source":"Larkspur1","message":"x"})",
        R"({"time":"2024-01-02T03:04:05Z","type":"error","source":"Larkspur1","message":"x"})",
        R"({"time":"2024-01-02T24:04:05.006Z","type":"error","source":"Larkspur1","message":"x"})",
        R"({"time":"2024-01-02T03:04:05.006Z","type":"error","message":"no source"})",
        R"({"time":"2024-01-02T03:04:05.006Z","type":"error","source":"Larkspur1","message":7})",
        R"(["time","type","source","message"])",
        "42",
        "",
    };
    {
        // The block closes the stream, so the text is on file before ReadEntries opens it.
        std::ofstream file(path, std::ios::binary);
        file << good1 << '\n';
        for (const char* line : broken)
            file << line << '\n';
        // Stands behind the broken lines to show that the reader goes on after them and does not
        // stop at the first.
        file << good2 << '\n';
        file << R"({"time":"2024-01-02T03:04:05.006Z","ty)"; // cut off by a crash, no newline
    }

    const auto entries = TFileEventLog::ReadEntries(path.string());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Message, "one");
    EXPECT_EQ(entries[0].Source, "Larkspur1");
    EXPECT_EQ(entries[0].Type, TEventType::etError);
    using namespace std::chrono;
    // Compared as an instant and not as text, so the date, the clock time and the milliseconds
    // must each have been read correctly.
    EXPECT_EQ(entries[0].Time, sys_days(2024y / January / 2) + 3h + 4min + 5s + 6ms);
    EXPECT_EQ(entries[1].Message, "two");
    EXPECT_EQ(entries[1].Source, "Other");
    EXPECT_EQ(entries[1].Type, TEventType::etInformation);
    EXPECT_EQ(entries[1].Time, sys_days(2024y / February / 29) + 23h + 59min + 59s + 999ms);

    // A file that does not exist reads as an empty log; the caller needs no check of its own.
    EXPECT_TRUE(TFileEventLog::ReadEntries((Folder() / "missing.log").string()).empty());
}

TEST_F(EventLogTest, AnUnwritableLogDropsTheEntry)
{
    // The folder of the log is a plain file: neither the folder nor the log can be made.
    const fs::path blocker = Folder() / "blocker";
    // The temporary stream closes the file at once.
    std::ofstream(blocker) << "x";
    TFileEventLog log((blocker / "events.log").string(), "Larkspur1");
    log.Error("lost");
    log.Error("lost too");
    // Returns although nothing could be written: entries that fail are given up, so a caller is
    // not held by a log that cannot be opened.
    log.Flush();
    // The log must not remove what stands in its way to make room for its folder.
    EXPECT_TRUE(fs::is_regular_file(blocker));
    EXPECT_TRUE(TFileEventLog::ReadEntries((blocker / "events.log").string()).empty());
}

// The entry of a number, padded so that every line has the same length.
std::string Numbered(int i)
{
    // Pads to six digits: 42 becomes "entry 000042" and 100 dots, 112 characters. The number must
    // have at most six digits, as the subtraction is unsigned and would wrap for more.
    std::string text = std::to_string(i);
    return "entry " + std::string(6 - text.size(), '0') + text + std::string(100, '.');
}

TEST_F(EventLogTest, ACappedLogKeepsOneRotatedFileAndNoGapAtTheBoundary)
{
    const fs::path path = Folder() / "events.log";
    const fs::path rotated = TFileEventLog::RotatedPath(path.string());
    constexpr std::uintmax_t kCap = 2000;
    TFileEventLog log(path.string(), "Larkspur1", kCap);
    // Writes entry 0 and measures the file to learn the size of one line, so the test does not
    // depend on how the JSON is spaced. It is called on the spot. One measurement will do because
    // time, type and source also have a constant width here.
    const auto lineSize = [&] {
        log.Info(Numbered(0));
        log.Flush();
        return fs::file_size(path);
    }();
    // Whole lines that fit under the cap. Lines of 200 bytes would give 10, and the eleventh entry
    // would start a new file.
    const int perFile = static_cast<int>(kCap / lineSize);
    // With very few lines to a file the loops below would hardly test the boundary.
    ASSERT_GE(perFile, 5);

    // Up to the cap: one file.
    for (int i = 1; i < perFile; ++i)
        log.Info(Numbered(i));
    // Entry 0 is already in the file, so perFile lines fill it without a rotation.
    log.Flush();
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_EQ(Lines(path).size(), static_cast<std::size_t>(perFile));

    // One more begins a new file; the full one is kept whole beside it.
    log.Info(Numbered(perFile));
    // No flush is needed before this call: it also sees entries that were still queued, and it
    // reads the rotated file together with the current one.
    auto entries = log.EntriesNewestFirst();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(perFile + 1));
    // The newest comes first, so index 0 is entry perFile and index perFile is entry 0.
    for (int i = 0; i <= perFile; ++i)
        EXPECT_EQ(entries[i].Message, Numbered(perFile - i));
    EXPECT_EQ(Lines(path).size(), 1u);

    // Many rotations later: still two files, each within the cap, and the entries that survive
    // are the newest ones without a gap where one file ends and the other begins.
    const int last = perFile * 7 + 3;
    for (int i = perFile + 1; i <= last; ++i)
        log.Info(Numbered(i));
    entries = log.EntriesNewestFirst();
    std::size_t files = 0;
    // Lists the whole folder, so a third generation or a leftover temporary file would be counted
    // too.
    for (const auto& item : fs::directory_iterator(Folder())) {
        ++files;
        EXPECT_LE(fs::file_size(item.path()), kCap) << item.path();
    }
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(Lines(path).size() + Lines(rotated).size(), entries.size());
    // With 10 lines to a file, last is 73: entries 70 to 73 are in the current file and 60 to 69
    // in the rotated one, 14 together. More than perFile proves that both were read.
    ASSERT_GT(entries.size(), static_cast<std::size_t>(perFile));
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].Message, Numbered(last - static_cast<int>(i)));

    // An entry larger than the cap gets a file of its own instead of being lost.
    const std::string huge(kCap * 2, 'h');
    log.Info(huge);
    log.Info("after");
    entries = log.EntriesNewestFirst();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].Message, "after");
    EXPECT_EQ(entries[1].Message, huge);
}

// The viewer reads right after an entry is written: what it reads holds that entry.
TEST_F(EventLogTest, ReadingForTheViewerSeesEveryEntryWrittenBefore)
{
    const fs::path path = Folder() / "events.log";
    TFileEventLog log(path.string(), "Larkspur1");
    for (int i = 0; i < 200; ++i) {
        log.Warning(std::to_string(i));
        // Called with no flush in between, so it has to wait for the writer thread itself. Reading
        // the file alone could miss the entry just queued.
        const auto entries = log.EntriesNewestFirst();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(i + 1));
        ASSERT_EQ(entries.front().Message, std::to_string(i));
    }
}

TEST_F(EventLogTest, AFileRemovedMeanwhileIsMadeAgain)
{
    const fs::path path = Folder() / "events.log";
    TFileEventLog log(path.string(), "Larkspur1");
    log.Info("first");
    // Makes sure "first" is on disk and the file is open before it is removed.
    log.Flush();
    // On Linux an open file can still be written after its name is gone. Unless the log notices
    // the missing name, "second" would vanish with the old file.
    fs::remove(path);
    log.Info("second");
    log.Flush();
    const auto entries = TFileEventLog::ReadEntries(path.string());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Message, "second");
}

// The threads of this process that run a log's writer, by the name the writer gives its thread.
std::size_t WriterThreads()
{
    std::size_t count = 0;
    // Linux lists each thread of the process here, with its name in comm. The kernel keeps at most
    // 15 characters of a name; this one has 13 and is not cut.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == "lark-eventlog";
    }
    return count;
}

bool HoldsOpen(const fs::path& path)
{
    // A descriptor may be closed between listing it and reading its link. With an error code that
    // yields an empty path, which does not match, and no exception.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd"))
        if (fs::read_symlink(fd.path(), ec) == path)
            return true;
    return false;
}

TEST_F(EventLogTest, TheWriterEndsWithTheLogAndWritesWhatWasQueued)
{
    const fs::path path = Folder() / "events.log";
    {
        TFileEventLog log(path.string(), "Larkspur1");
        // One writer for one log. The count covers the whole process, so it is right only while no
        // other file log is alive.
        EXPECT_EQ(WriterThreads(), 1u);
        for (int i = 0; i < 500; ++i)
            log.Info(std::to_string(i));
        // After the flush the writer is idle, which makes the open descriptor checked next a
        // lasting state and not a moment in the middle of a write.
        log.Flush();
        EXPECT_TRUE(HoldsOpen(path)) << "the file stays open between entries";
        // These are left unflushed on purpose: the destructor has to write what is queued before
        // it ends the thread.
        for (int i = 500; i < 1000; ++i)
            log.Info(std::to_string(i));
    }
    // Zero at this point means that the destructor waited for the thread and did not just tell it
    // to stop.
    EXPECT_EQ(WriterThreads(), 0u);
    EXPECT_FALSE(HoldsOpen(path));
    const auto entries = TFileEventLog::ReadEntries(path.string());
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.back().Message, "999");
}

// A pipe stands in for a disk that does not answer: the writer thread waits in open() until a
// reader comes. Writing never waits with it, and what waits is bounded.
TEST_F(EventLogTest, WritingNeverWaitsForTheDiskAndTheQueueIsBounded)
{
    const fs::path path = Folder() / "events.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // 3000 entries of 4000 bytes make 12 million bytes, which is meant to exceed what the log will
    // hold back.
    const std::string body(4000, 'q');
    // Beyond what may wait: one queue's worth in the writer's hands and one in the queue.
    constexpr int kEntries = 3000;
    // Guards returned, which tells the watchdog that the writing loop is through.
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    // Should a write wait for the disk, nothing would ever read the pipe.
    std::thread watchdog([&] {
        // The predicate is checked before waiting and after each wake-up, so neither an early
        // notification nor a spurious one misleads the thread.
        std::unique_lock guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(120), [&] { return returned; })) {
            std::fprintf(stderr, "Write waited for the disk\n");
            // Ends the process because a main thread stuck in a write could not report a failure
            // itself.
            std::abort();
        }
    });
    TFileEventLog log(path.string(), "Larkspur1");
    for (int i = 0; i < kEntries; ++i)
        log.Info(std::to_string(i) + ":" + body);
    {
        // Changed under the lock, so the change cannot fall between the watchdog's check and its
        // going to sleep, where the notification would be lost.
        std::lock_guard guard(lock);
        returned = true;
    }
    done.notify_one();
    // A thread that is still joinable when destroyed terminates the program.
    watchdog.join();

    // Read until the entry that counts the dropped ones.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string text;
    std::vector<std::string> lines;
    char buffer[65536];
    // The other messages consist of digits, a colon and the letter q, so "dropped" can occur only
    // in the log's own note.
    while (lines.empty() || lines.back().find("dropped") == std::string::npos) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        // Zero would mean that the writer closed the pipe before the note came, and a negative
        // value an error; in both cases the loop would not end otherwise.
        ASSERT_GT(n, 0);
        text.append(buffer, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line. Whole lines are moved out and the rest stays in
        // text until the next read completes it.
        for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
            lines.push_back(text.substr(0, end));
    }
    log.Flush();
    const auto note = nlohmann::ordered_json::parse(lines.back());
    EXPECT_EQ(note["type"], "warning");
    const std::string message = note["message"];
    // Takes the first run of digits in the note as the number of dropped entries; stoul stops at
    // the character after it.
    const std::size_t dropped = std::stoul(message.substr(message.find_first_of("0123456789")));
    // The note itself is a line too and is not one of the test's entries.
    const std::size_t kept = lines.size() - 1;
    // Each entry is either in the file or in the count, so none disappears unreported.
    EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kEntries));
    // Twice the limit, because the writer may have taken one full queue before it got stuck while
    // a second one filled up behind it.
    EXPECT_LE(kept * body.size(), 2 * TFileEventLog::MaxQueuedBytes);
    EXPECT_GT(dropped, 0u);
    // The first entries are the ones kept, in order.
    for (std::size_t i = 0; i < kept; ++i)
        ASSERT_EQ(nlohmann::ordered_json::parse(lines[i])["message"], std::to_string(i) + ":" + body);
    ::close(reader);
}

TEST(MemoryEventLogTest, KeepsEntriesInOrderWithTheirTypeAndSource)
{
    TMemoryEventLog log("Larkspur1");
    const auto before = std::chrono::system_clock::now();
    log.Error("e");
    log.Warning("w\r\n");
    log.Info("i");
    // Oldest first, the reverse of the order in which the file log serves the viewer.
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    const TEventType types[] = { TEventType::etError, TEventType::etWarning, TEventType::etInformation };
    const char* messages[] = { "e", "w\r\n", "i" };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Type, types[i]);
        EXPECT_EQ(entries[i].Message, messages[i]);
        EXPECT_EQ(entries[i].Source, "Larkspur1");
        // Not rounded down as for the file, since the time kept in memory does not pass through
        // text with milliseconds.
        EXPECT_GE(entries[i].Time, before);
    }
    log.Clear();
    EXPECT_TRUE(log.Entries().empty());

    // A log made without a name uses "Larkspur" as its source.
    TMemoryEventLog unnamed;
    unnamed.Info("i");
    EXPECT_EQ(unnamed.Entries().at(0).Source, "Larkspur");
}

TEST(MemoryEventLogTest, ConcurrentWritersLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    TMemoryEventLog log;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log] {
            for (int i = 0; i < kEach; ++i)
                log.Warning("w");
        });
    // A reader meanwhile sees a consistent, growing list.
    std::size_t seen = 0;
    // Runs while the writers are adding entries. Each call must return a whole list, and the size
    // may stand still but not shrink.
    for (int i = 0; i < 50; ++i) {
        const std::size_t now = log.Entries().size();
        EXPECT_GE(now, seen);
        seen = now;
    }
    for (auto& writer : writers)
        writer.join();
    // 8 threads with 500 entries each: 4000, with no limit or dropping as in the file log's queue.
    EXPECT_EQ(log.Entries().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(EventTypeNameTest, NamesEveryType)
{
    // These are the words that stand in the "type" field of the log file, so changing one would
    // make ReadEntries skip lines written before.
    EXPECT_EQ(EventTypeName(TEventType::etError), "error");
    EXPECT_EQ(EventTypeName(TEventType::etWarning), "warning");
    EXPECT_EQ(EventTypeName(TEventType::etInformation), "information");
}

} // namespace
} // namespace lark
