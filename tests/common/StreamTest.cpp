// Memory and file streams: short reads at the end, seek origins, file modes and read errors.
#include "common/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text)
{
    return { text.begin(), text.end() };
}

std::string ReadText(TStream& stream, std::size_t count)
{
    std::string text(count, '\0');
    text.resize(stream.Read(text.data(), count));
    return text;
}

// Hands out at most one byte per Read, as pipes and slow files may.
class TTrickleStream : public TMemoryStream
{
public:
    using TMemoryStream::TMemoryStream;
    std::size_t Read(void* buffer, std::size_t count) override
    {
        return TMemoryStream::Read(buffer, std::min<std::size_t>(count, 1));
    }
};

TEST(MemoryStreamTest, SeeksFromEachOriginAndReadsShortAtTheEnd)
{
    TMemoryStream stream(Bytes("0123456789"));
    EXPECT_EQ(stream.Seek(3, TSeekOrigin::soBeginning), 3);
    EXPECT_EQ(stream.Seek(2, TSeekOrigin::soCurrent), 5);
    EXPECT_EQ(stream.Seek(-4, TSeekOrigin::soEnd), 6);
    EXPECT_EQ(ReadText(stream, 10), "6789");
    EXPECT_EQ(stream.GetPosition(), 10);
    EXPECT_EQ(ReadText(stream, 10), "");

    // Past the end reads nothing; before the beginning is refused and the position stays.
    EXPECT_EQ(stream.Seek(5, TSeekOrigin::soEnd), 15);
    EXPECT_EQ(ReadText(stream, 4), "");
    EXPECT_THROW(stream.Seek(-16, TSeekOrigin::soEnd), EStreamError);
    EXPECT_EQ(stream.GetPosition(), 15);
}

TEST(MemoryStreamTest, WritesOverwriteAndGrowWithZerosAfterAGap)
{
    TMemoryStream stream(Bytes("abcdef"));
    stream.SetPosition(4);
    stream.WriteBuffer("XYZ", 3);
    EXPECT_EQ(stream.Bytes(), Bytes("abcdXYZ"));
    stream.SetPosition(9);
    stream.WriteBuffer("!", 1);
    EXPECT_EQ(stream.Bytes(), Bytes(std::string_view("abcdXYZ\0\0!", 10)));
    EXPECT_EQ(stream.GetPosition(), 10);

    stream.SetSize(2);
    EXPECT_EQ(stream.GetSize(), 2);
    EXPECT_EQ(stream.Seek(0, TSeekOrigin::soEnd), 2);
    EXPECT_THROW(stream.SetSize(-1), EStreamError);
    stream.Clear();
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(stream.GetPosition(), 0);
}

TEST(MemoryStreamTest, ReadBufferCollectsShortReadsAndFailsWhenTheDataEnds)
{
    TTrickleStream stream(Bytes("abcdef"));
    char buffer[4] = {};
    stream.ReadBuffer(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");

    try {
        stream.ReadBuffer(buffer, 3); // only 2 bytes are left
        FAIL() << "a short ReadBuffer must throw";
    } catch (const EStreamError& error) {
        EXPECT_STREQ(error.what(), "Stream read error");
    }
}

class FileStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        FPath = (std::filesystem::temp_directory_path()
                 / (std::string("lark-stream-") + info->name() + "-" + std::to_string(::getpid())))
                    .string();
        std::filesystem::remove(FPath);
    }
    void TearDown() override { std::filesystem::remove(FPath); }

    std::string FPath;
};

TEST_F(FileStreamTest, CreatesPrivateFileAndReadsBackWhatWasWritten)
{
    {
        TFileStream stream(FPath, TFileStream::TMode::fmCreate);
        EXPECT_EQ(stream.FileName(), FPath);
        stream.WriteBuffer("hello, world", 12);
        EXPECT_EQ(stream.GetSize(), 12);
        EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soEnd), 7);
        EXPECT_EQ(ReadText(stream, 100), "world");
        EXPECT_EQ(ReadText(stream, 100), "");
        EXPECT_EQ(stream.Seek(-3, TSeekOrigin::soCurrent), 9);
        EXPECT_EQ(ReadText(stream, 2), "rl");
    }
    struct stat info
    {
    };
    ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    TFileStream reader(FPath, TFileStream::TMode::fmOpenRead);
    EXPECT_EQ(reader.GetPosition(), 0);
    EXPECT_EQ(ReadText(reader, 5), "hello");
    char rest[8] = {};
    EXPECT_THROW(reader.ReadBuffer(rest, 8), EStreamError); // 7 bytes left
}

TEST_F(FileStreamTest, CreateTruncatesAndSetSizeCutsTheFile)
{
    {
        TFileStream stream(FPath, TFileStream::TMode::fmCreate);
        stream.WriteBuffer("0123456789", 10);
    }
    {
        TFileStream stream(FPath, TFileStream::TMode::fmOpenReadWrite);
        EXPECT_EQ(stream.GetSize(), 10);
        stream.SetSize(4);
        EXPECT_EQ(stream.GetSize(), 4);
        EXPECT_EQ(ReadText(stream, 10), "0123");
    }
    TFileStream stream(FPath, TFileStream::TMode::fmCreate);
    EXPECT_EQ(stream.GetSize(), 0);
}

TEST_F(FileStreamTest, ErrorsNameTheFileAndTheReason)
{
    try {
        TFileStream stream(FPath, TFileStream::TMode::fmOpenRead);
        FAIL() << "opening a missing file must throw";
    } catch (const EStreamError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(FPath), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(ENOENT)), std::string::npos) << text;
    }

    {
        TFileStream create(FPath, TFileStream::TMode::fmCreate);
    }
    TFileStream reader(FPath, TFileStream::TMode::fmOpenRead);
    try {
        reader.WriteBuffer("x", 1);
        FAIL() << "writing a read-only file must throw";
    } catch (const EStreamError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(FPath), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(EBADF)), std::string::npos) << text;
    }
    EXPECT_THROW(reader.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
}

TEST_F(FileStreamTest, DescriptorIsNotInheritedByChildPrograms)
{
    TFileStream stream(FPath, TFileStream::TMode::fmCreate);
    // Find our descriptor among the process's open files.
    int flags = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == FPath)
            flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    }
    ASSERT_NE(flags, -1) << "descriptor of " << FPath << " not found";
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

} // namespace
} // namespace lark
