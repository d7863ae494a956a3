// The mapping from the server's job events, states and reasons to change flags and status bits.
#include "platform/SpoolerNotifications.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lark {
namespace {

// Gives null when the block has no item for the field, which lets the tests tell a left-out item
// from one with value zero. The pointer goes into the block and dies with it.
const TJobNotifyItem* Find(const TJobChangeBlock& block, std::uint16_t field)
{
    for (const TJobNotifyItem& item : block.Items)
        if (item.Field == field)
            return &item;
    return nullptr;
}

TEST(SpoolerNotifications, EventsAndStatesGiveFlagsAndStatusBits)
{
    // State and reasons add up to the status. State 5 gives 0x10, and media-empty-warning adds
    // 0x40 for 0x50; state 6 gives 0x2, and media-needed makes it 0x42. In state 9 the reasons no
    // longer count: the row with printer-stopped still expects 0x1080. The flags come from the
    // event and the state, so 0x600 is 0x200 for a change plus 0x400 for the end, while
    // job-completed gives 0x400 alone.
    struct
    {
        const char* Event;
        int State;
        std::vector<std::string> Reasons;
        std::uint32_t Flags;
        std::uint32_t Status;
    } const cases[] = {
        { "job-created", 3, { "none" }, 0x100, 0 },
        { "job-created", 4, { "job-hold-until-specified" }, 0x100, 0x1 },
        { "job-state-changed", 3, { "printer-stopped" }, 0x200, 0x20 },
        { "job-state-changed", 3, { "job-incoming" }, 0x200, 0x8 },
        { "job-state-changed", 5, { "job-printing" }, 0x200, 0x10 },
        { "job-progress", 5, { "media-empty-warning" }, 0x200, 0x50 },
        { "job-state-changed", 5, { "processing-to-stop-point" }, 0x200, 0x14 },
        { "job-state-changed", 6, { "media-needed" }, 0x200, 0x42 },
        // Any ended job carries DELETE_JOB, whichever event reported it.
        { "job-state-changed", 7, { "job-canceled-by-user" }, 0x600, 0x100 },
        { "job-state-changed", 8, { "aborted-by-system" }, 0x600, 0x102 },
        { "job-completed", 9, { "job-completed-successfully" }, 0x400, 0x1080 },
        { "", 9, { "processing-to-stop-point", "printer-stopped" }, 0x600, 0x1080 },
        { "", 5, {}, 0x200, 0x10 },
    };
    for (const auto& c : cases) {
        TSpoolerJobFacts facts;
        facts.Id = 42;
        facts.State = c.State;
        facts.Reasons = c.Reasons;
        const TJobChangeBlock block = Spooler::JobChangeBlock(c.Event, facts);
        SCOPED_TRACE(std::string(c.Event) + " " + std::to_string(c.State));
        EXPECT_EQ(block.Flags, c.Flags);
        const TJobNotifyItem* status = Find(block, JobNotifyField::Status);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->Value, c.Status);
        EXPECT_EQ(status->JobId, 42u);
        // The bits are also asked for directly, so the block and the plain function cannot drift
        // apart.
        EXPECT_EQ(Spooler::JobStatusBits(c.State, c.Reasons), c.Status);
    }
}

TEST(SpoolerNotifications, AttributesBecomeItemsInUTC)
{
    TSpoolerJobFacts facts;
    facts.Id = 5;
    facts.State = 9;
    facts.Priority = 50;
    facts.Impressions = 4;
    facts.ImpressionsCompleted = 3;
    // A count in units of 1024 bytes: 2 becomes 2 * 1024 = 2048 in TotalBytes.
    facts.KOctets = 2;
    // Seconds since 1970 in UTC; the two times are one second apart, so mixing up Submitted and
    // StartTime would show.
    facts.Created = 1704164645;
    facts.Processing = 1704164646;
    facts.Completed = 0; // the server's "not yet"
    const TJobChangeBlock block = Spooler::JobChangeBlock("job-completed", facts);
    ASSERT_NE(Find(block, JobNotifyField::Priority), nullptr);
    EXPECT_EQ(Find(block, JobNotifyField::Priority)->Value, 50u);
    EXPECT_EQ(Find(block, JobNotifyField::TotalPages)->Value, 4u);
    EXPECT_EQ(Find(block, JobNotifyField::PagesPrinted)->Value, 3u);
    EXPECT_EQ(Find(block, JobNotifyField::TotalBytes)->Value, 2048u);
    // Expected as missing, not as zero: no fact about printed bytes was set above.
    EXPECT_EQ(Find(block, JobNotifyField::BytesPrinted), nullptr);
    EXPECT_EQ(DateTimeToISO8601(*Find(block, JobNotifyField::Submitted)->Time, true),
              "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(DateTimeToISO8601(*Find(block, JobNotifyField::StartTime)->Time, true),
              "2024-01-02T03:04:06.000Z");
    EXPECT_EQ(Find(block, JobNotifyField::UntilTime), nullptr);
}

} // namespace
} // namespace lark
