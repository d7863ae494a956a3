// A small byte-stream base with file and memory streams, in the shape the message and job readers
// need: one position per stream, 64-bit seeks from three origins, reads that may return less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lark {

enum class TSeekOrigin
{
    soBeginning,
    soCurrent,
    soEnd
};

class TStream
{
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    virtual std::int64_t GetSize() = 0;
    // Resizes the stream; streams that cannot be resized throw EStreamError.
    virtual void SetSize(std::int64_t newSize);
    // Reads at most count bytes at the position and returns how many were read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes count bytes at the position; read-only streams throw EStreamError.
    virtual std::size_t Write(const void* buffer, std::size_t count);
    // Returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

    // Reads exactly count bytes or throws EStreamError ("Stream read error").
    void ReadBuffer(void* buffer, std::size_t count);
    // Writes all count bytes or throws EStreamError ("Stream write error").
    void WriteBuffer(const void* buffer, std::size_t count);
};

// A growable stream in memory.
class TMemoryStream : public TStream
{
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes);

    std::int64_t GetSize() override;
    void SetSize(std::int64_t newSize) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
    void Clear();

private:
    std::vector<std::uint8_t> FBytes;
    std::int64_t FPosition = 0;
};

// A stream over a file descriptor that it owns.
class TFileStream : public TStream
{
public:
    enum class TMode
    {
        fmOpenRead,
        fmOpenReadWrite,
        fmCreate
    };

    // fmCreate creates (or truncates) the file with mode 0600. Throws EStreamError with the
    // system's reason when the file cannot be opened.
    TFileStream(const std::string& path, TMode mode);
    ~TFileStream() override;

    std::int64_t GetSize() override;
    void SetSize(std::int64_t newSize) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};

} // namespace lark
