// The event log's copy for the system journal: every entry, in order, with its type, also the
// ones still queued when the log is destroyed; and the journal sender never fails without one.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/CorUtils.h"
#include "platform/EventLog.h"

namespace lark {
namespace {

// One call of the log's callback; the defaulted comparison lets a whole list be checked with
// EXPECT_EQ, order included.
struct TCopy
{
    TEventType Type;
    std::string Source;
    std::string Message;
    bool operator==(const TCopy&) const = default;
};

TEST(EventJournal, EveryEntryIsCopiedInOrderAlsoTheLastOnesAtDestruction)
{
    const std::string path = std::string(std::getenv("TMPDIR")) + "/" + NewTempName("journal") + ".jsonl";
    // lock and copies live outside the block because the log may still call the callback from its
    // destructor. Once the block has ended nothing writes to copies, so it is read below without
    // the lock.
    std::mutex lock;
    std::vector<TCopy> copies;
    {
        TFileEventLog log(path, "larktest", TFileEventLog::DefaultMaxFileSize,
                          [&](TEventType type, const std::string& source, const std::string& message) {
                              std::lock_guard guard(lock);
                              copies.push_back({ type, source, message });
                          });
        log.Error("first");
        log.Warning("second\r\nwith a line break");
        log.Info("third");
    }
    const std::vector<TCopy> expected = {
        { TEventType::etError, "larktest", "first" },
        { TEventType::etWarning, "larktest", "second\r\nwith a line break" },
        { TEventType::etInformation, "larktest", "third" },
    };
    EXPECT_EQ(copies, expected);
    EXPECT_EQ(TFileEventLog::ReadEntries(path).size(), 3u) << "the file gets them as well";
}

TEST(EventJournal, SinkThatThrowsLosesNothingInTheFile)
{
    const std::string path = std::string(std::getenv("TMPDIR")) + "/" + NewTempName("journal") + ".jsonl";
    {
        TFileEventLog log(
            path, "larktest", TFileEventLog::DefaultMaxFileSize,
            [](TEventType, const std::string&, const std::string&) { throw std::runtime_error("x"); });
        log.Info("kept");
        // The second entry is logged after a flush, so the count of 2 also shows that the log goes
        // on writing after its callback has thrown.
        log.Flush();
        log.Info("kept too");
    }
    EXPECT_EQ(TFileEventLog::ReadEntries(path).size(), 2u);
}

TEST(EventJournal, SystemJournalReceivesTheEntryWhereOneRuns)
{
    // Never fails, journal or not.
    SendToSystemJournal(TEventType::etInformation, "larktest", "a message with %s and %n in it");
    if (::access("/run/systemd/journal/socket", W_OK) != 0)
        GTEST_SKIP() << "no system journal runs here";

    // A fresh identifier keeps entries of earlier runs out of the match.
    const std::string identifier = "larktest-" + NewTempName();
    SendToSystemJournal(TEventType::etWarning, identifier, "journal copy");
    sd_journal* journal = nullptr;
    ASSERT_GE(sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY), 0);
    const std::string match = "SYSLOG_IDENTIFIER=" + identifier;
    // A length of 0 makes the journal library measure the text itself.
    ASSERT_GE(sd_journal_add_match(journal, match.c_str(), 0), 0);
    bool found = false;
    // An entry may become readable a little after it was sent, so the search starts over from the
    // first match until it succeeds, at most 50 times with waits of up to 100000 microseconds,
    // about five seconds.
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        sd_journal_seek_head(journal);
        while (!found && sd_journal_next(journal) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            // The data comes back as field and value without a closing null, so the length has to
            // go into the string. A warning has syslog priority 4.
            if (sd_journal_get_data(journal, "PRIORITY", &data, &length) >= 0)
                found = std::string(static_cast<const char*>(data), length) == "PRIORITY=4";
        }
        if (!found)
            sd_journal_wait(journal, 100000);
    }
    sd_journal_close(journal);
    EXPECT_TRUE(found);
}

} // namespace
} // namespace lark
