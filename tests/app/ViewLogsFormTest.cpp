/*
 * Covers the log viewer from the text of a single line up to its window. ReadEventLogEntries takes
 * entries newest first, keeps those of one source, numbers them and formats each as a line, which
 * the form then shows in a read-only text box. The file tests write through TFileEventLog and read
 * the result back, so writer and reader are checked against each other. A writer has to be flushed
 * or destroyed before its file is read.
 */
#include "app/ViewLogsForm.h"

#include <chrono>
#include <filesystem>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/FormsTestSupport.h"
#include "app/ViewLogsModel.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "platform/EventLog.h"

namespace lark {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEventLogEntry Entry(const std::string& source,
                     const std::string& message,
                     std::int64_t time = 1'700'000'000,
                     TEventType type = TEventType::etInformation)
{
    return TEventLogEntry { system_clock::time_point(seconds(time)), type, source, message };
}

TEST(ViewLogs, ALineHasTheFieldsInTheirPlaces)
{
    TEventLogRecord record;
    record.Number = 7;
    // One year of 365 days plus 3600 + 60 + 1 seconds, which gives 1971-01-01 01:01:01.
    record.Time = 365 * 86400 + 3661;
    // Only the low part of the ID is shown: 0x40000001 appears as 1.
    record.EventID = 0x40000001;
    record.Type = TEventType::etWarning;
    record.Category = 2;
    record.Computer = "desk";
    record.Strings = { "first", "second" };
    // User and Domain have not been set yet and show as "N/A". Each string is followed by its own
    // semicolon, the last one too.
    EXPECT_EQ(FormatEventLogLine(record),
              "Number: 7  Date: 1971-01-01 01:01:01 ID: 1  Type: Warning Category: 2 "
              "User: N/A Domain: N/A Computer: desk Data: first;second;\r\n");
    record.User = "ann";
    record.Domain = "desk";
    record.Strings = {};
    record.Type = TEventType::etError;
    EXPECT_EQ(FormatEventLogLine(record),
              "Number: 7  Date: 1971-01-01 01:01:01 ID: 1  Type: Error Category: 2 "
              "User: ann Domain: desk Computer: desk Data: \r\n");
}

TEST(ViewLogs, DatesAreShownAsStoredWithoutTheTimeAtMidnight)
{
    // The time part is dropped only at exactly midnight: 1'699'920'000 is 19675 whole days, and
    // one second more brings the time back. -1 needs the day rounded down, or it would land on
    // 1970-01-01.
    const std::pair<std::int64_t, const char*> cases[] = {
        { 0, "1970-01-01" },
        { 1'700'000'000, "2023-11-14 22:13:20" },
        { 1'699'920'000, "2023-11-14" },
        { 1'699'920'001, "2023-11-14 00:00:01" },
        { -1, "1969-12-31 23:59:59" },
    };
    for (const auto& [time, text] : cases)
        EXPECT_EQ(FormatEventTime(time), text) << time;
}

// Page text inside an entry (request ids, port names) cannot fake entries of its own.
TEST(ViewLogs, ControlCharactersInAnEntryAreEscaped)
{
    const auto lines
        = ReadEventLogEntries({ Entry("lark1", "bad\r\nNumber: 99  Date: x\ttab\x1b") }, "lark1", "desk");
    ASSERT_EQ(lines.size(), 1u);
    // CR, LF and tab become letter escapes and the byte 0x1b becomes \x1b. The only real line
    // break left is the one that ends the entry.
    EXPECT_EQ(lines[0],
              "Number: 1  Date: 2023-11-14 22:13:20 ID: 0  Type: Information Category: 0 User: N/A "
              "Domain: N/A Computer: desk Data: bad\\r\\nNumber: 99  Date: x\\ttab\\x1b;\r\n");
    EXPECT_EQ(EscapeControlCharacters("ok äö %s"), "ok äö %s");
}

TEST(ViewLogs, OnlyTheSystemsEntriesAreListedNewestFirst)
{
    // Numbers count from the oldest entry over the whole list, before the filter: "newest" gets 4,
    // "oldest" gets 1, and the two dropped entries leave a gap. "Lark1" is dropped because the
    // source is compared with case.
    const std::vector<TEventLogEntry> newestFirst = {
        Entry("lark1", "newest", 300, TEventType::etError),
        Entry("Lark1", "other case", 200),
        Entry("other", "other source", 150),
        Entry("lark1", "oldest", 100, TEventType::etWarning),
    };
    const auto lines = ReadEventLogEntries(newestFirst, "lark1", "desk");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Number: 4  Date: 1970-01-01 00:05:00 ID: 0  Type: Error ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("Data: newest;\r\n"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("Number: 1  ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("Type: Warning"), std::string::npos);

    // Only the first character of the version text goes into the source name.
    EXPECT_EQ(EventSourceName(), InternalName + GetFileVersionText().substr(0, 1));
}

class ViewLogsFile : public test::TFormsTest
{
};

// The viewer reads the file and its rotated predecessor, what the writer of the system wrote.
TEST_F(ViewLogsFile, TheLogFileAndItsPredecessorAreRead)
{
    const std::string path = GetDataFolder() + "events.log";
    {
        // The inner block destroys this writer before anything is read, so its entry is already in
        // the rotated file.
        TFileEventLog older(TFileEventLog::RotatedPath(path), EventSourceName());
        older.Warning("from the rotated file");
    }
    TFileEventLog log(path, EventSourceName());
    log.Error("from the current file");
    // A second writer on the same file under another source: its entry is in the file, but must
    // not be listed.
    TFileEventLog foreign(GetDataFolder() + "events.log", "someone-else");
    foreign.Info("not ours");
    foreign.Flush();
    log.Flush();

    const auto lines = ReadEventLogEntries(path, EventSourceName());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Type: Error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Data: from the current file;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Data: from the rotated file;"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].rfind("Number: 1  ", 0), 0u) << lines[1];
    EXPECT_NE(lines[0].find(" Computer: " + GetComputerName() + " "), std::string::npos);

    // A missing file gives an empty list, not an exception.
    EXPECT_TRUE(ReadEventLogEntries(GetDataFolder() + "missing.log", EventSourceName()).empty());
}

TEST_F(ViewLogsFile, TheWindowShowsEachEntryWithAnEmptyLineAfterIt)
{
    TViewLogsForm form(nullptr, { "Number: 2  first\r\n", "Number: 1  second\r\n" });
    auto* memo = form.findChild<QPlainTextEdit*>("Memo1");
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(memo->isReadOnly());
    // Each line brings its own CRLF and the form adds an empty line after it; toPlainText reports
    // every line end as "\n".
    EXPECT_EQ(memo->toPlainText(), "Number: 2  first\n\nNumber: 1  second\n\n");
    EXPECT_EQ(form.windowTitle().toStdString(), ProductName + " - Logs");

    // The entry point flushes the live log first: an entry written just now is there.
    TFileEventLog log(GetDataFolder() + "live.log", EventSourceName());
    log.Info("just written");
    QString shown;
    // ShowViewLogsForm blocks in its modal loop, so the look at the window is queued beforehand
    // and runs inside that loop. Closing the window there is what lets the call return.
    QTimer::singleShot(0, [&shown] {
        auto* window = QApplication::activeModalWidget();
        ASSERT_NE(window, nullptr);
        shown = window->findChild<QPlainTextEdit*>("Memo1")->toPlainText();
        window->close();
    });
    ShowViewLogsForm(nullptr, log);
    EXPECT_TRUE(shown.contains("Data: just written;")) << shown.toStdString();
    EXPECT_TRUE(FPrompt.Calls().empty());
}

} // namespace
} // namespace lark
