/*
 * Builds group messages in memory and checks how a group is split into jobs and when it is
 * refused. Constructing the group parser reads and checks the index; GetJob then parses a single
 * job through a window on the shared message, so a broken job shows up only there. Index positions
 * count from byte 8 of the message and name the last byte of a job, while a window counts from the
 * message's start and ends one past it. Opening a job creates a folder that the test must remove,
 * and listings of the private temporary folder reveal leftovers.
 */
#include "jobs/InkwellJobGroupParser.h"

#include <fstream>
#include <iterator>
#include <set>

#include <dirent.h>

#include <gtest/gtest.h>

#include "JobGroupBuilder.h"
#include "common/CorFileStream.h"
#include "common/Stream.h"
#include "platform/JobFolder.h"
#include "printers/RecordingPrinter.h"

namespace lark {
namespace {

using test::Bytes;
using test::GroupMessage;
using test::JobMessage;
using test::TBytes;

// The set makes two listings comparable whatever order the directory is read in. It includes "."
// and "..", and is empty if the folder cannot be opened.
std::set<std::string> PrivateFolderListing()
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(GetPrivateTempFolder().c_str())) {
        // The entry may be overwritten by the next readdir, so its name is copied into the set at
        // once.
        while (const dirent* entry = ::readdir(dir))
            names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A raw job whose payload is its own recognisable text.
TBytes RawJob(const std::string& payload)
{
    // Length field and descriptor add 14 bytes to the payload, so "job A" becomes a message of 19
    // bytes.
    return JobMessage("", Bytes(payload));
}

class InkwellJobGroupParserTest : public ::testing::Test
{
protected:
    // The raw data that job i of the group prints; its folder is removed afterwards.
    std::string Payload(const TInkwellJobGroupParser& group, std::uint32_t i)
    {
        // Window and parser come back together in this object, which stays alive until the file
        // has been written and read.
        TInkwellGroupJob job = group.GetJob(i, FPrinter);
        std::string folder;
        // A raw job has a single file, so the name is left empty; the call fills in the folder,
        // and the file's name comes from the parser's list.
        job.Parser->PrepareFile(folder, "", 0);
        const std::string data = ReadFile(folder + job.Parser->Files().at(0)->FileName);
        RemoveJobFolder(job.Parser->TempFolder());
        return data;
    }

    // Only the constructor runs here, so a text returned from this helper is a refusal of the
    // group itself, before a job is opened.
    std::string Refusal(const TBytes& message)
    {
        // Taken before the parser exists, so that whatever a refused group leaves behind appears
        // as a difference.
        const auto before = PrivateFolderListing();
        TMemoryStream stream(message);
        try {
            TInkwellJobGroupParser group(stream);
        } catch (const std::exception& e) {
            EXPECT_EQ(PrivateFolderListing(), before) << e.what();
            return e.what();
        }
        ADD_FAILURE() << "the group was accepted";
        return {};
    }

    test::TRecordingPrinter FPrinter;
};

TEST_F(InkwellJobGroupParserTest, EachJobIsReadFromItsOwnWindow)
{
    // Raw jobs of 100 and 50 bytes: job 1 is message bytes 8 to 107, job 2 bytes 108 to 157.
    const TBytes first = RawJob(std::string(100 - 4 - 10, 'a'));
    const TBytes second = RawJob(std::string(50 - 4 - 10, 'b'));
    // The literal positions below hold only for these two sizes, so a change in the builder's
    // layout stops the test here.
    ASSERT_EQ(first.size(), 100u);
    ASSERT_EQ(second.size(), 50u);
    TMemoryStream message(GroupMessage({ first, second }));
    TInkwellJobGroupParser group(message);
    ASSERT_EQ(group.Count(), 2u);
    // Both ends are inclusive: 100 bytes from 0 end at 99, and the next 50 run from 100 to 149.
    EXPECT_EQ(group.Jobs()[0].StartIndex, 0);
    EXPECT_EQ(group.Jobs()[0].EndIndex, 99);
    EXPECT_EQ(group.Jobs()[1].StartIndex, 100);
    EXPECT_EQ(group.Jobs()[1].EndIndex, 149);
    TInkwellGroupJob job = group.GetJob(1, FPrinter);
    // The window adds the 8 leading bytes and ends one past the job: 8 + 100 = 108 and 8 + 149 + 1
    // = 158.
    EXPECT_EQ(job.Window->Start(), 108);
    EXPECT_EQ(job.Window->End(), 158);
    // This job was opened without the Payload helper, so its folder is removed by hand; otherwise
    // the listing check below would fail.
    RemoveJobFolder(job.Parser->TempFolder());

    EXPECT_EQ(Payload(group, 0), std::string(86, 'a'));
    EXPECT_EQ(Payload(group, 1), std::string(36, 'b'));
    EXPECT_EQ(PrivateFolderListing(), (std::set<std::string> { ".", ".." }));
    try {
        // With two jobs the valid indexes are 0 and 1, so 2 is the first one out of range.
        group.GetJob(2, FPrinter);
        ADD_FAILURE() << "job 2 was read";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "InkwellJobGroup parsing error: Index overflow");
    }
}

TEST_F(InkwellJobGroupParserTest, IndexesThatAreReadAsTheyPoint)
{
    const TBytes a = RawJob("job A"), b = RawJob("job B");
    // Ends are inclusive, hence the - 1: with 19 bytes each, job A is 0 to 18 and job B is 19 to
    // 37.
    const std::string aEnd = std::to_string(a.size() - 1);
    const std::string bStart = std::to_string(a.size()), bEnd = std::to_string(a.size() + b.size() - 1);
    struct TRow
    {
        const char* Name;
        std::string Index;
        std::vector<std::string> Payloads;
    };
    // In the second row the key "z" stands before "a", so a reader that sorted keys would return
    // job A first. In the third, turning the string "5" into a number would start job A five bytes
    // late.
    const std::vector<TRow> rows = {
        { "both entries point at the same job",
          R"([{"startIndex":0,"endIndex":)" + aEnd + R"(},{"startIndex":0,"endIndex":)" + aEnd + "}]",
          { "job A", "job A" } },
        { "an object in place of the array, its values in order",
          R"({"z":{"startIndex":)" + bStart + R"(,"endIndex":)" + bEnd
              + R"(},"a":{"startIndex":0,"endIndex":)" + aEnd + "}}",
          { "job B", "job A" } },
        { "a start that is not a number counts as 0",
          R"([{"startIndex":"5","endIndex":)" + aEnd + R"(},{"startIndex":)" + bStart + R"(,"endIndex":)"
              + bEnd + "}]",
          { "job A", "job B" } },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TMemoryStream message(GroupMessage({ a, b }, test::WithIndex(row.Index)));
        TInkwellJobGroupParser group(message);
        // Fatal on a mismatch, because the loop below uses the group's count to index the row's
        // payloads.
        ASSERT_EQ(group.Count(), row.Payloads.size());
        for (std::uint32_t i = 0; i < group.Count(); ++i)
            EXPECT_EQ(Payload(group, i), row.Payloads[i]);
    }
}

TEST_F(InkwellJobGroupParserTest, AGroupWithoutJobsIsValid)
{
    TMemoryStream message(GroupMessage({}));
    // Ten bytes are the 8 before the jobs area plus a two-byte index, with no job between them.
    ASSERT_EQ(message.GetSize(), 10);
    TInkwellJobGroupParser group(message);
    EXPECT_EQ(group.Count(), 0u);
    // With a count of 0 even the first index is out of range.
    EXPECT_THROW(group.GetJob(0, FPrinter), ELarkError);
}

TEST_F(InkwellJobGroupParserTest, RefusedGroups)
{
    const TBytes a = RawJob("job A"), b = RawJob("job B");
    const TBytes two = GroupMessage({ a, b });
    // The data size counts from byte 8: size - 8 reaches exactly the end of the message, and one
    // more runs past it. 0xFFFFFFF8 + 8 is 2^32, which is 0 in 32 bits and would slip through a
    // check made in that width.
    const auto size = std::uint32_t(two.size());
    // An index of null gets this text too, although null is well-formed JSON.
    const std::string notValid = "Invalid InkwellJobGroup: JSON data is not valid: ";
    struct TRow
    {
        const char* Name;
        TBytes Message;
        std::string Error;
        // Only the start of the text is compared (it ends with the JSON parser's message).
        bool Prefix = false;
    };
    // The large ends aim at narrowing: 4294967300 is 2^32 + 4 and would become a plausible 4 in 32
    // bits, while 18446744073709551615 is 2^64 - 1 and would become -1 as a signed 64-bit number,
    // giving the text for a negative index instead.
    const std::vector<TRow> rows = {
        { "fewer than eight bytes", TBytes(7, 0),
          "Invalid InkwellJobGroup: The data indexes are not consistent" },
        { "a jobs area past the end", GroupMessage({ a, b }, test::WithDataSize(size - 8 + 1)),
          "Invalid InkwellJobGroup: The data indexes are not consistent" },
        { "a jobs area that wraps in 32 bits", GroupMessage({ a, b }, test::WithDataSize(0xFFFFFFF8u)),
          "Invalid InkwellJobGroup: The data indexes are not consistent" },
        { "a jobs area to the very end: no index", GroupMessage({ a, b }, test::WithDataSize(size - 8)),
          notValid, true },
        { "an index that is not UTF-8",
          GroupMessage({ a }, test::WithIndex("[{\"startIndex\":0,\"endIndex\":1,\"x\":\"\xff\"}]")),
          notValid, true },
        { "an index that is null", GroupMessage({}, test::WithIndex("null")), notValid, true },
        { "three jobs, two entries", GroupMessage({ a, b }, test::WithCount(3u)),
          "Invalid InkwellJobGroup: Jobs Count does not match JSON metadata value" },
        { "an entry without its end", GroupMessage({ a }, test::WithIndex(R"([{"startIndex":0}])")),
          "Invalid InkwellJobGroup: JSON metadata is not complete" },
        { "an entry that is no object", GroupMessage({ a }, test::WithIndex("[[0,4]]")),
          "Invalid InkwellJobGroup: Job 0 of the index is not a JSON object" },
        { "a negative start", GroupMessage({ a }, test::WithIndex(R"([{"startIndex":-8,"endIndex":4}])")),
          "Invalid InkwellJobGroup: Job 0 has a negative index" },
        // Would be the window (0, 0): the whole group message.
        { "a window before the message",
          GroupMessage({ a }, test::WithIndex(R"([{"startIndex":-8,"endIndex":-9}])")),
          "Invalid InkwellJobGroup: Job 0 has a negative index" },
        { "an end before the start",
          GroupMessage({ a, b },
                       test::WithIndex(R"([{"startIndex":0,"endIndex":4},{"startIndex":9,"endIndex":3}])")),
          "Invalid InkwellJobGroup: Job 1 ends before it starts" },
        { "an end past the message",
          GroupMessage({ a, b },
                       test::WithIndex(R"([{"startIndex":0,"endIndex":4},{"startIndex":0,"endIndex":400}])")),
          "Invalid InkwellJobGroup: Job 1 runs past the end of the message" },
        { "an end that would wrap in 32 bits",
          GroupMessage({ a }, test::WithIndex(R"([{"startIndex":0,"endIndex":4294967300}])")),
          "Invalid InkwellJobGroup: Job 0 runs past the end of the message" },
        { "an end beyond 64 bits",
          GroupMessage({ a }, test::WithIndex(R"([{"startIndex":0,"endIndex":18446744073709551615}])")),
          "Invalid InkwellJobGroup: Job 0 runs past the end of the message" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string error = Refusal(row.Message);
        if (row.Prefix)
            EXPECT_EQ(error.substr(0, row.Error.size()), row.Error) << error;
        else
            EXPECT_EQ(error, row.Error);
    }
}

TEST_F(InkwellJobGroupParserTest, AJobThatCannotBeReadFailsItsGetJobAloneAndLeavesNoFolder)
{
    const TBytes good = RawJob("good");
    // Four bytes whose data length runs past the job's own window.
    const TBytes broken = { 0x7f, 0, 0, 0 };
    // The broken job stands first, so reading the second one afterwards shows that the failure
    // does not disturb later jobs.
    TMemoryStream message(GroupMessage({ broken, good }));
    // This succeeds because the index itself is consistent; the content of a job is not examined
    // until GetJob.
    TInkwellJobGroupParser group(message);
    const auto before = PrivateFolderListing();
    try {
        group.GetJob(0, FPrinter);
        ADD_FAILURE() << "the broken job was read";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "Invalid InkwellJob: The data indexes are not consistent");
    }
    // The listing was taken after the group was built, so a difference could come only from the
    // failed GetJob.
    EXPECT_EQ(PrivateFolderListing(), before);
    EXPECT_EQ(Payload(group, 1), "good");
}

} // namespace
} // namespace lark
