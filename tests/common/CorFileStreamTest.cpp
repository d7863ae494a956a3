// Windows over a 16-byte memory base: sizes, seeks, bounded reads, nesting and the shared position.
#include "common/CorFileStream.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

constexpr std::int64_t kBaseSize = 16;

class CorFileStreamTest : public ::testing::Test
{
protected:
    CorFileStreamTest() : FBase(MakeBytes()) { }

    // Byte i of the base is 100 + i, so that a byte read from the wrong offset shows.
    static std::vector<std::uint8_t> MakeBytes()
    {
        std::vector<std::uint8_t> bytes(kBaseSize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(100 + i);
        return bytes;
    }

    // The range excludes its end: BaseBytes(4, 12) gives the 8 bytes 104 to 111.
    std::vector<std::uint8_t> BaseBytes(std::int64_t from, std::int64_t to) const
    {
        return { FBase.Bytes().begin() + from, FBase.Bytes().begin() + to };
    }

    // The buffer is cut to the count that Read returned, so a short read shows in the size as well
    // as in the content.
    static std::vector<std::uint8_t> ReadUpTo(TStream& stream, std::size_t count)
    {
        std::vector<std::uint8_t> bytes(count);
        bytes.resize(stream.Read(bytes.data(), count));
        return bytes;
    }

    TMemoryStream FBase;
};

TEST_F(CorFileStreamTest, WindowsReportSizeSeekAndReadWithinTheirBounds)
{
    struct TRow
    {
        const char* Name;
        std::int64_t Start;
        std::int64_t End;
        std::int64_t Size;
    };
    // End is exclusive, so 4 to 12 holds 8 bytes and 5 to 5 is an empty window. Only the pair 0/0
    // is special: it means the whole base, not an empty window.
    const TRow rows[] = {
        { "middle", 4, 12, 8 },
        { "from the base's start", 0, 8, 8 },
        { "to the base's end", 9, 16, 7 },
        { "last byte", 15, 16, 1 },
        { "Start = End inside", 5, 5, 0 },
        { "Start = End at the base's end", 16, 16, 0 },
        { "0/0 is the whole base", 0, 0, kBaseSize },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row starts from the same base position instead of where the previous row stopped.
        FBase.SetPosition(3);
        TCorFileStream window(FBase, row.Start, row.End);
        const std::int64_t baseEnd = row.End == 0 ? kBaseSize : row.End;

        EXPECT_EQ(window.GetSize(), row.Size);
        // Seek answers in window offsets while the base moves by Start as well: for 4 to 12 it
        // returns 8 and the base stands at 12.
        EXPECT_EQ(window.Seek(0, TSeekOrigin::soEnd), row.Size);
        EXPECT_EQ(FBase.GetPosition(), baseEnd);
        EXPECT_EQ(window.Seek(0, TSeekOrigin::soBeginning), 0);
        EXPECT_EQ(FBase.GetPosition(), row.Start);

        // Everything in the window, nothing after it.
        EXPECT_EQ(ReadUpTo(window, 64), BaseBytes(row.Start, baseEnd));
        EXPECT_EQ(window.GetPosition(), row.Size);
        EXPECT_EQ(ReadUpTo(window, 64).size(), 0u);

        // Smaller windows are left out, since three bytes back from their end would lie before
        // their start. For 4 to 12 the seek gives 5, the read returns base bytes 9 to 11, and two
        // back from 8 is 6.
        if (row.Size >= 3) {
            // 3 bytes left, 10 asked: a short count, then the end.
            EXPECT_EQ(window.Seek(-3, TSeekOrigin::soEnd), row.Size - 3);
            EXPECT_EQ(ReadUpTo(window, 10), BaseBytes(baseEnd - 3, baseEnd));
            EXPECT_EQ(window.GetPosition(), row.Size);
            EXPECT_EQ(ReadUpTo(window, 10).size(), 0u);
            EXPECT_EQ(window.Seek(-2, TSeekOrigin::soCurrent), row.Size - 2);
        }
    }
}

TEST_F(CorFileStreamTest, CreatingAWindowDoesNotMoveTheBase)
{
    FBase.Seek(0, TSeekOrigin::soEnd);
    TCorFileStream window(FBase, 4, 12);
    // A window's position is the base position minus Start, here 16 - 4 = 12, which is beyond its
    // size of 8. Creating a window does not rewind, so seek before the first read.
    EXPECT_EQ(window.GetPosition(), kBaseSize - 4);
    EXPECT_EQ(FBase.GetPosition(), kBaseSize);
    EXPECT_EQ(ReadUpTo(window, 4).size(), 0u); // past the window's end
}

TEST_F(CorFileStreamTest, NestedWindowsTranslateOneLevelAtATime)
{
    TCorFileStream outer(FBase, 2, 14);
    TCorFileStream inner(outer, 3, 9); // base bytes 5..10

    EXPECT_EQ(inner.GetSize(), 6);
    // Offset 0 of the inner window is 3 in the outer one and 3 + 2 = 5 in the base. Each level
    // adds only its own Start.
    EXPECT_EQ(inner.Seek(0, TSeekOrigin::soBeginning), 0);
    EXPECT_EQ(FBase.GetPosition(), 5);
    EXPECT_EQ(outer.GetPosition(), 3);

    EXPECT_EQ(ReadUpTo(inner, 100), BaseBytes(5, 11));
    EXPECT_EQ(outer.GetPosition(), 9);
    EXPECT_EQ(inner.Seek(-1, TSeekOrigin::soEnd), 5);
    EXPECT_EQ(FBase.GetPosition(), 10);

    // The inner window's offsets are checked against the outer window, not the base.
    EXPECT_THROW(TCorFileStream(outer, 0, 13), EStreamError);
    // For a nested window 0/0 means the whole outer window, so the size is 12 and not the 16 of
    // the base.
    TCorFileStream whole(outer, 0, 0);
    EXPECT_EQ(whole.GetSize(), 12);
}

TEST_F(CorFileStreamTest, WindowsOverOneBaseShareItsPosition)
{
    TCorFileStream first(FBase, 4, 12);
    TCorFileStream second(FBase, 8, 16);
    // Offset 4 of the first window is base offset 8, where the second one starts. Reading two
    // bytes through the second then moves the first to 6, so code that alternates between windows
    // must seek before each read.
    EXPECT_EQ(first.Seek(4, TSeekOrigin::soBeginning), 4);
    EXPECT_EQ(second.GetPosition(), 0);
    EXPECT_EQ(ReadUpTo(second, 2), BaseBytes(8, 10));
    EXPECT_EQ(first.GetPosition(), 6);
    EXPECT_EQ(FBase.GetPosition(), 10);
}

TEST_F(CorFileStreamTest, DestroyingAWindowLeavesTheBaseWhereItWas)
{
    {
        TCorFileStream window(FBase, 4, 12);
        window.Seek(3, TSeekOrigin::soBeginning);
        EXPECT_EQ(ReadUpTo(window, 2), BaseBytes(7, 9));
    }
    // The base stands at 4 + 3 + 2 = 9. The window neither restores the position nor closes the
    // base, which can be read on from there.
    EXPECT_EQ(FBase.GetPosition(), 9);
    EXPECT_EQ(FBase.GetSize(), kBaseSize);
    EXPECT_EQ(ReadUpTo(FBase, 1), BaseBytes(9, 10));
}

TEST_F(CorFileStreamTest, ReadsBeforeTheStartReturnNothing)
{
    TCorFileStream window(FBase, 4, 12);
    // A seek before the start is accepted and moves the base to 4 - 2 = 2. The read then gives
    // nothing, although the base has bytes there.
    EXPECT_EQ(window.Seek(-2, TSeekOrigin::soBeginning), -2);
    EXPECT_EQ(FBase.GetPosition(), 2);
    EXPECT_EQ(ReadUpTo(window, 8).size(), 0u);
}

TEST_F(CorFileStreamTest, WindowsThatCannotBeValidAreRefused)
{
    // The maximum is widened to 64 bits before 1 is added; in 32 bits the sum would overflow.
    constexpr std::int64_t kBeyond32 = std::int64_t { std::numeric_limits<std::int32_t>::max() } + 1;
    struct TRow
    {
        const char* Name;
        std::int64_t Start;
        std::int64_t End;
    };
    // End = 0 means the whole base only together with Start = 0, so 3/0 is refused. Both offsets
    // must fit 31 bits, and End may equal the base size of 16 but not pass it.
    const TRow rows[] = {
        { "Start > End", 6, 5 },
        { "Start != 0 with End = 0", 3, 0 },
        { "negative Start", -1, 4 },
        { "negative End", 0, -1 },
        { "End beyond 2^31 - 1", 0, kBeyond32 },
        { "Start beyond 2^31 - 1", kBeyond32, kBeyond32 },
        { "End beyond the base", 4, kBaseSize + 1 },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_THROW(TCorFileStream(FBase, row.Start, row.End), EStreamError);
    }
}

TEST_F(CorFileStreamTest, WritesAndResizesAreRefused)
{
    TCorFileStream window(FBase, 4, 12);
    // A window is for reading only: writing and resizing raise even where the range lies inside
    // the base.
    EXPECT_THROW(window.WriteBuffer("x", 1), EStreamError);
    EXPECT_THROW(window.SetSize(2), EStreamError);
    EXPECT_EQ(FBase.Bytes(), BaseBytes(0, kBaseSize));
    EXPECT_EQ(FBase.GetSize(), kBaseSize);
}

} // namespace
} // namespace lark
