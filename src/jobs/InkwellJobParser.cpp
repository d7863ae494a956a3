// The job message: header, lengths and descriptor first, then the job's folder and the payload.
// Every length is read in 64 bits, so no data length can wrap past a check, and the state lives
// in members that clean themselves, so a message refused halfway leaves nothing behind.
#include "jobs/InkwellJobParser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/CorFileStream.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/JsonText.h"
#include "common/SafePath.h"
#include "common/Stream.h"
#include "jobs/FileRAW.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/JobArchiveLimits.h"
#include "jobs/ZipArchive.h"
#include "platform/CorHTTP.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"

namespace lark {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
// A tags header carries a copy count and a document name; anything longer is no header.
constexpr std::int64_t kMaxTagsLength = 64 * 1024;
// Digits of a copies header shown in its error text.
constexpr std::size_t kShownDigits = 40;

const char* const kCorrupt = "Invalid InkwellJob: The PrintFileGroup is corrupt: ";
const char* const kIndexes = "Invalid InkwellJob: The data indexes are not consistent";
const char* const kTooManyCopies = "Invalid InkwellJob: copies must not exceed 9999";

static_assert(kMaxJobCopies == 9999, "the refusal text names the cap");

// Reads up to count bytes at offset; fewer at the end of the stream.
std::size_t ReadAt(TStream& stream, std::int64_t offset, void* buffer, std::size_t count)
{
    stream.Seek(offset, TSeekOrigin::soBeginning);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const std::size_t got = stream.Read(bytes + total, count - total);
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

// Feeds the bytes from offset on to take, a chunk at a time, until take returns false (the byte
// it was given ends the scan: the result is its offset) or the stream ends (the result is -1).
template<typename TTake>
std::int64_t ScanFrom(TStream& stream, std::int64_t offset, TTake take)
{
    std::vector<char> chunk(4096);
    for (;;) {
        const std::size_t got = ReadAt(stream, offset, chunk.data(), chunk.size());
        if (got == 0)
            return -1;
        for (std::size_t i = 0; i < got; ++i)
            if (!take(chunk[i]))
                return offset + std::int64_t(i);
        offset += std::int64_t(got);
    }
}

void CopyStream(TStream& from, TStream& to)
{
    std::vector<std::uint8_t> buffer(kChunkSize);
    while (const std::size_t got = from.Read(buffer.data(), buffer.size()))
        to.WriteBuffer(buffer.data(), got);
}

// A small file's whole text; what names it in the refusal of one that is too large.
std::string ReadSmallFile(const std::string& path, const std::string& what)
{
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    const std::int64_t size = file.GetSize();
    if (size > kMaxArchiveJsonSize)
        throw ELarkError("Invalid InkwellJob: " + what + " is larger than "
                         + std::to_string(kMaxArchiveJsonSize) + " bytes");
    std::string text(std::size_t(size), '\0');
    file.ReadBuffer(text.data(), text.size());
    return text;
}

Json ParseJson(const std::string& text)
{
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw ELarkError(e.what());
    }
}

// The copies of a tags header: a whole number, else the default. Past the cap is refused; below
// 1 is kept (an empty raw document).
std::int32_t TagCopies(const Json& tags)
{
    const auto it = tags.find("copies");
    if (it == tags.end() || !it->is_number())
        return 1;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > std::uint64_t(kMaxJobCopies)
            ? throw ELarkError(kTooManyCopies)
            : std::int32_t(it->get<std::uint64_t>());
    if (it->is_number_integer()) {
        const auto n = it->get<std::int64_t>();
        if (n > kMaxJobCopies)
            throw ELarkError(kTooManyCopies);
        return n < std::numeric_limits<std::int32_t>::min() ? 0 : std::int32_t(n);
    }
    const double d = it->get<double>();
    if (std::floor(d) != d)
        return 1; // a fraction is no copy count
    if (d > kMaxJobCopies)
        throw ELarkError(kTooManyCopies);
    return d < std::numeric_limits<std::int32_t>::min() ? 0 : std::int32_t(d);
}

// A stream that refuses to grow past its cap and then also refuses to be cut back, so that the
// HTTP client gives up at once instead of fetching the body a second time.
class TCappedStream : public TStream
{
public:
    TCappedStream(TStream& base, std::int64_t cap) : FBase(base), FCap(cap) { }

    bool Overflowed() const { return FOverflowed; }

    std::int64_t GetSize() override { return FBase.GetSize(); }
    void SetSize(std::int64_t newSize) override
    {
        if (FOverflowed)
            throw EStreamError("The download is too large");
        FBase.SetSize(newSize);
    }
    std::size_t Read(void* buffer, std::size_t count) override { return FBase.Read(buffer, count); }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        if (FBase.GetPosition() + std::int64_t(count) > FCap) {
            FOverflowed = true;
            throw EStreamError("The download is too large");
        }
        return FBase.Write(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return FBase.Seek(offset, origin); }

private:
    TStream& FBase;
    std::int64_t FCap;
    bool FOverflowed = false;
};

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && LowerCaseAscii(text.substr(0, length)) == prefix;
}

// Fills path with the body of the file on the web that its reference names. Blocking: the GET
// runs on a worker while the GUI thread serves other pages.
void DownloadReference(const std::string& path, const std::string& fileName)
{
    const std::string text = ReadSmallFile(path, "The web file reference \"" + fileName + "\"");
    if (text.empty())
        return;
    const Json reference = ParseJson(text);
    if (!reference.is_object())
        throw ELarkError("Invalid InkwellJob: The web file reference \"" + fileName
                         + "\" is not a JSON object");
    const auto it = reference.find("url");
    const std::string url = it != reference.end() && it->is_string() ? it->get<std::string>() : "";
    if (url.empty())
        return;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
        throw ELarkError("Invalid InkwellJob: The file \"" + fileName
                         + "\" can be downloaded over http or https only");

    std::int32_t status = 0;
    bool tooLarge = false;
    const auto fetch = [&] {
        TFileStream file(path, TFileStream::TMode::fmCreate);
        TCappedStream capped(file, kMaxDownloadSize);
        HTTPClient client;
        status = client.Get(url, "", &capped);
        tooLarge = capped.Overflowed();
    };
    if (MainThread::IsCurrent())
        MainThread::RunBlocking(fetch);
    else
        fetch();
    // A page must never print an error page or a cut-off body as its document.
    const std::string failed = "Invalid InkwellJob: The download of \"" + fileName + "\" failed: ";
    if (tooLarge)
        throw ELarkError(failed + "it is larger than " + std::to_string(kMaxDownloadSize) + " bytes");
    if (status == 0)
        throw ELarkError(failed + "no response");
    if (status < 200 || status > 299)
        throw ELarkError(failed + "HTTP status " + std::to_string(status));
}

// Owns the job's folder while the message is parsed: removed unless the parse got through.
class TFolderOwner
{
public:
    TFolderOwner() = default;
    ~TFolderOwner()
    {
        if (FPath.empty() || FKept)
            return;
        try {
            RemoveJobFolder(FPath);
        } catch (const std::exception&) {
            // Nothing more can be done here; the folder is private to the user.
        }
    }
    TFolderOwner(const TFolderOwner&) = delete;
    TFolderOwner& operator=(const TFolderOwner&) = delete;

    void Take(std::string path) { FPath = std::move(path); }
    void Keep() { FKept = true; }

private:
    std::string FPath;
    bool FKept = false;
};

} // namespace

struct TInkwellJobParser::TState
{
    // First, so that it goes last, after the archive is closed.
    TFolderOwner FolderOwner;
    std::unique_ptr<TCorFileStream> Payload;
    Json PrinterJSON;
    std::uint32_t DataLength = 0;
    TJobFileInfoList Files;
    TFileType FileType = ftRaw;
    std::unique_ptr<TInkwellPrinterParser> PrinterInfo;
    std::unique_ptr<TZipArchive> ZipReader;
    std::string TempFolder;
    std::string RawFileName;
    std::string DocName;
    std::int32_t Copies = 1;

    // The length of the header at offset 4 (0 when there is none), with Copies and DocName.
    std::int64_t ReadHeader(TStream& message);
    void ParsePayload();
    void ParseZip();
    void ParseRaw();
};

std::int64_t TInkwellJobParser::TState::ReadHeader(TStream& message)
{
    char magic[7] = {};
    const std::size_t got = ReadAt(message, 4, magic, sizeof magic);
    if (got >= 4 && std::memcmp(magic, "PCC=", 4) == 0) {
        std::string digits;
        std::size_t count = 0;
        std::uint64_t value = 0;
        const std::int64_t end = ScanFrom(message, 8, [&](char c) {
            if (c < '0' || c > '9')
                return false;
            ++count;
            if (digits.size() < kShownDigits)
                digits += c;
            value = std::min<std::uint64_t>(value * 10 + std::uint64_t(c - '0'), std::uint64_t(1) << 40);
            return true;
        });
        if (end < 0)
            throw ELarkError("Invalid InkwellJob: The copies header has no end");
        if (count == 0 || value > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
            throw EConvertError("\"" + digits + (count > digits.size() ? "..." : "")
                                + "\" is an invalid integer");
        if (value > std::uint64_t(kMaxJobCopies))
            throw ELarkError(kTooManyCopies);
        Copies = std::int32_t(value);
        return 4 + std::int64_t(count) + 1;
    }
    if (got == 7 && std::memcmp(magic, "PCTAGS=", 7) == 0) {
        std::string text;
        const std::int64_t end = ScanFrom(message, 11, [&](char c) {
            if (c == '|')
                return false;
            if (std::int64_t(text.size()) >= kMaxTagsLength)
                throw ELarkError("Invalid InkwellJob: The tags header is too long");
            text += c;
            return true;
        });
        if (end < 0)
            throw ELarkError("Invalid InkwellJob: The tags header has no end");
        if (!text.empty()) {
            const Json tags = ParseJson(text);
            if (!tags.is_object())
                throw ELarkError("Invalid InkwellJob: The tags header is not a JSON object");
            Copies = TagCopies(tags);
            const auto name = tags.find("doc_name");
            if (name != tags.end() && name->is_string())
                DocName = name->get<std::string>();
        }
        return 7 + std::int64_t(text.size()) + 1;
    }
    return 0;
}

void TInkwellJobParser::TState::ParsePayload()
{
    std::uint8_t magic[4] = {};
    const bool zip = ReadAt(*Payload, 0, magic, 4) == 4 && magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3
        && magic[3] == 4;
    Payload->Seek(0, TSeekOrigin::soBeginning);
    if (zip) {
        FileType = ftZIP;
        ParseZip();
    } else {
        FileType = ftRaw;
        ParseRaw();
    }
}

void TInkwellJobParser::TState::ParseZip()
{
    bool found = false;
    try {
        ZipReader = std::make_unique<TZipArchive>(*Payload, TempFolder);
        found = ZipReader->Extract("metadata.json");
    } catch (const EZipError& e) {
        throw ELarkError(kCorrupt + std::string(e.what()));
    }
    if (!found)
        throw ELarkError("Invalid InkwellJob: Invalid ZIP file");
    Files
        = TJobFileInfoFactory().CreateFromJSON(ReadSmallFile(TempFolder + "/metadata.json", "metadata.json"));
    for (const auto& file : Files) {
        // Refused now rather than when the file is printed: nothing of an unsafe job is done. A
        // NUL is refused here, as the refusal's text could not show it.
        if (file->FileName.find('\0') != std::string::npos)
            throw EUnsafePath("Invalid InkwellJob: A file name holds a NUL character");
        JoinSafePath(TempFolder, file->FileName);
        file->Folder = TempFolder + "/";
    }
}

void TInkwellJobParser::TState::ParseRaw()
{
    auto raw = std::make_unique<TJobFileRAW>();
    raw->Folder = TempFolder + "/";
    raw->FileName = RawFileName;
    raw->DocName = DocName;
    raw->Copies = Copies;
    Files.push_back(std::move(raw));
}

TInkwellJobParser::TInkwellJobParser(TStream& message, TPrinter& printer) : F(std::make_unique<TState>())
{
    const std::int64_t headerLength = F->ReadHeader(message);

    std::uint8_t length[4] = {};
    if (ReadAt(message, 0, length, 4) != 4)
        throw ELarkError(kIndexes);
    F->DataLength = std::uint32_t(length[0]) | std::uint32_t(length[1]) << 8 | std::uint32_t(length[2]) << 16
        | std::uint32_t(length[3]) << 24;
    const std::int64_t dataEnd = 4 + std::int64_t(F->DataLength);
    const std::int64_t size = message.GetSize();
    if (dataEnd > size)
        throw ELarkError(kIndexes);

    std::string descriptor(std::size_t(size - dataEnd), '\0');
    if (ReadAt(message, dataEnd, descriptor.data(), descriptor.size()) != descriptor.size())
        throw ELarkError(kIndexes);
    // An empty descriptor is one without a "type", refused as such below.
    if (!descriptor.empty()) {
        try {
            F->PrinterJSON = Json::parse(descriptor);
        } catch (const Json::exception& e) {
            throw ELarkError(std::string("Invalid InkwellJob: JSON data is invalid: ") + e.what());
        }
    }
    F->PrinterInfo = CreatePrinter(F->PrinterJSON, printer);

    if (headerLength > std::int64_t(F->DataLength))
        throw ELarkError("Invalid InkwellJob: The header runs past the data length");
    F->Payload = std::make_unique<TCorFileStream>(message, 4 + headerLength, dataEnd);

    F->TempFolder = MakeJobFolder("pfg");
    F->FolderOwner.Take(F->TempFolder);
    F->RawFileName = NewTempName("raw");
    F->ParsePayload();
    // From here on the job handler owns the folder.
    F->FolderOwner.Keep();
}

TInkwellJobParser::~TInkwellJobParser() = default;

const TJobFileInfoList& TInkwellJobParser::Files() const
{
    return F->Files;
}

TFileType TInkwellJobParser::FileType() const
{
    return F->FileType;
}

TInkwellPrinterParser& TInkwellJobParser::PrinterInfo() const
{
    return *F->PrinterInfo;
}

const std::string& TInkwellJobParser::TempFolder() const
{
    return F->TempFolder;
}

void TInkwellJobParser::PrepareFile(std::string& folder,
                                    const std::string& fileName,
                                    std::int32_t contentType)
{
    folder = F->TempFolder + "/";
    // The folder may have been removed meanwhile; it is made again, as private as before.
    struct stat info
    {
    };
    if (::lstat(F->TempFolder.c_str(), &info) != 0 && errno == ENOENT) {
        GetPrivateTempFolder();
        if (::mkdir(F->TempFolder.c_str(), 0700) != 0 && errno != EEXIST)
            throw ELarkError("Cannot create the folder " + F->TempFolder + ": " + std::strerror(errno));
    }
    F->Payload->Seek(0, TSeekOrigin::soBeginning);

    if (F->FileType == ftRaw) {
        TFileStream out(JoinSafePath(F->TempFolder, F->RawFileName), TFileStream::TMode::fmCreate);
        CopyStream(*F->Payload, out);
        return;
    }

    const std::string path = JoinSafePath(F->TempFolder, fileName);
    bool found = false;
    try {
        found = F->ZipReader->Extract(fileName);
    } catch (const EZipError& e) {
        throw ELarkError(kCorrupt + std::string(e.what()));
    }
    if (!found)
        throw ELarkError("Invalid InkwellJob: The PrintFileGroup holds no file \"" + fileName + "\"");
    if (contentType == 4)
        DownloadReference(path, fileName);
}

} // namespace lark
