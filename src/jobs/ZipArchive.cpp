// libzip over a stream through a source callback, and extraction by exact name with the checks
// that keep an archive inside its folder and within its caps.
#include "jobs/ZipArchive.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "common/SafePath.h"
#include "common/Stream.h"
#include "jobs/JobArchiveLimits.h"

namespace lark {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

// What the source callback works on: the stream and the source's own position (windows over one
// base share the base's position, so every read seeks first).
struct TSource
{
    explicit TSource(TStream& stream) : Stream(stream) { zip_error_init(&Error); }
    ~TSource() { zip_error_fini(&Error); }
    TSource(const TSource&) = delete;
    TSource& operator=(const TSource&) = delete;

    // Borrowed, not owned: the stream must live as long as the archive that reads through this
    // source.
    TStream& Stream;
    std::uint64_t Size = 0;
    std::uint64_t Position = 0;
    zip_error_t Error;
};

zip_int64_t ReadSource(TSource& source, void* data, zip_uint64_t length)
{
    // Position, not the stream's own position, decides where a read starts, so other users of the
    // same base may move it between two calls.
    source.Stream.Seek(std::int64_t(source.Position), TSeekOrigin::soBeginning);
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The inner min keeps the subtraction from wrapping when Position lies beyond Size. With Size
    // 100 and Position 90, a request for 64 bytes is cut to 10; at the end it becomes 0, which
    // libzip takes as end of file.
    const std::uint64_t wanted
        = std::min<std::uint64_t>(length, source.Size - std::min(source.Size, source.Position));
    std::uint64_t total = 0;
    // One Read may return fewer bytes than asked for, so it is repeated until the request is met
    // or the stream runs dry; Position then advances by what really arrived.
    while (total < wanted) {
        const std::size_t got = source.Stream.Read(bytes + total, std::size_t(wanted - total));
        if (got == 0)
            break;
        total += got;
    }
    source.Position += total;
    return zip_int64_t(total);
}

// The source is read-only and seekable; no exception may pass into libzip.
zip_int64_t SourceCallback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto& source = *static_cast<TSource*>(user);
    try {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            source.Position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return ReadSource(source, data, length);
        // Nothing to release: the TSource belongs to TState and the stream to the caller, and both
        // outlive the libzip source.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.Error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->size = source.Size;
            // Only fields flagged in valid are read by libzip; the size is the one thing known
            // about the stream.
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.Error, data, length);
        case ZIP_SOURCE_SEEK: {
            // Works out the target from the offset and origin in data and refuses one outside 0 to
            // Size, leaving the reason in Error.
            const zip_int64_t position
                = zip_source_seek_compute_offset(source.Position, source.Size, data, length, &source.Error);
            if (position < 0)
                return -1;
            source.Position = zip_uint64_t(position);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(source.Position);
        case ZIP_SOURCE_SUPPORTS:
            // libzip asks this to learn what the source can do; a command handled in this switch
            // must be listed here too. The -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source.Error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    } catch (const std::exception&) {
        // libzip only sees the -1 and fetches the reason afterwards through ZIP_SOURCE_ERROR, so
        // Error has to be set first.
        zip_error_set(&source.Error, ZIP_ER_READ, EIO);
        return -1;
    }
}

std::string ErrorText(zip_error_t& error)
{
    // Copied before the error is released, because the text may belong to it. The caller must not
    // use or release the error afterwards.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct TZipClose
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string Quoted(std::string_view name)
{
    return "\"" + std::string(name) + "\"";
}

// Makes the folders of path below folder (path comes from JoinSafePath, so it starts with folder
// and a separator); lastToo makes path itself a folder as well.
void MakeFolders(const std::string& folder, const std::string& path, bool lastToo)
{
    // Index of the first component below folder, which itself is never created here. For folder
    // "/tmp/a" and path "/tmp/a/x/y.txt" it is 7; the first round makes "/tmp/a/x", and the next
    // finds no further slash and stops unless lastToo is set.
    std::size_t next = folder.size() + (folder.empty() || folder.back() != '/' ? 1 : 0);
    for (;;) {
        const std::size_t slash = path.find('/', next);
        if (slash == std::string::npos && !lastToo)
            return;
        const std::string step = path.substr(0, slash);
        if (::mkdir(step.c_str(), 0700) != 0) {
            // Saved at once, since lstat may overwrite errno before the message is built.
            const int error = errno;
            struct stat info
            {
            };
            // A folder that is already there is fine, as entries share parents. lstat does not
            // follow links, so a symbolic link in its place is refused even when it points to a
            // folder; otherwise files could be written elsewhere through it.
            if (error != EEXIST || ::lstat(step.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                throw EZipError("Cannot create the folder " + step + ": " + std::strerror(error));
        }
        if (slash == std::string::npos)
            return;
        next = slash + 1;
    }
}

} // namespace

struct TZipArchive::TState
{
    explicit TState(TStream& stream, std::string folder) : Source(stream), Folder(std::move(folder)) { }
    ~TState()
    {
        // Discards rather than closes, as nothing is to be written back. Zip is null when opening
        // failed.
        if (Zip)
            zip_discard(Zip);
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    // Declared before the archive, which calls into it until it is discarded.
    TSource Source;
    std::string Folder;
    zip_t* Zip = nullptr;
    // Bytes written by every extraction so far.
    std::int64_t Expanded = 0;
};

// F is complete before the first throw, so a refusal anywhere below still discards the archive
// through ~TState, although ~TZipArchive does not run.
TZipArchive::TZipArchive(TStream& stream, const std::string& folder)
    : F(std::make_unique<TState>(stream, folder))
{
    F->Source.Size = std::uint64_t(std::max<std::int64_t>(0, stream.GetSize()));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(SourceCallback, &F->Source, &error);
    if (!source)
        throw EZipError(ErrorText(error));
    F->Zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!F->Zip) {
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        zip_source_free(source);
        throw EZipError(ErrorText(error));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(F->Zip, 0);
    if (count > kMaxArchiveEntries)
        throw EZipError("it holds " + std::to_string(count) + " entries, more than "
                        + std::to_string(kMaxArchiveEntries));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(F->Zip, zip_uint64_t(i), 0, &stat) != 0)
            throw EZipError(zip_strerror(F->Zip));
        const std::string name = stat.name ? stat.name : "";
        try {
            // Called only for its check; the path is thrown away. An unsafe name is reported as
            // EZipError here, but as EUnsafePath by Extract.
            JoinSafePath(F->Folder, name);
        } catch (const EUnsafePath& e) {
            throw EZipError(e.what());
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 gives 0xA1FF,
        // whose type bits 0xA000 mean a symbolic link.
        if (zip_file_get_external_attributes(F->Zip, zip_uint64_t(i), 0, &system, &attributes) == 0
            && system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
            throw EZipError("the entry " + Quoted(name) + " is a symbolic link");
        // Sizes from the directory: checked here so that a bomb is refused before anything is
        // written, and held to while extracting.
        const std::uint64_t size = stat.size;
        total += size;
        // size is tested by itself as well, so a huge value cannot wrap total round to a small
        // one: total was within the cap before the addition.
        if (size > std::uint64_t(kMaxArchiveExpandedSize) || total > std::uint64_t(kMaxArchiveExpandedSize))
            throw EZipError("it expands to more than " + std::to_string(kMaxArchiveExpandedSize) + " bytes");
        // Small entries may compress as well as they like. A packed size of 0 is tested first,
        // which refuses the entry and avoids dividing by zero.
        if (size > std::uint64_t(kArchiveRatioExemptSize)
            && (stat.comp_size == 0 || size / stat.comp_size >= std::uint64_t(kMaxArchiveExpansionRatio)))
            throw EZipError("the entry " + Quoted(name) + " expands more than "
                            + std::to_string(kMaxArchiveExpansionRatio) + " times");
    }
}

// Defined here because unique_ptr needs the complete TState to delete it, and the header only
// declares it.
TZipArchive::~TZipArchive() = default;

bool TZipArchive::Extract(const std::string& name)
{
    // Checked first, so that an unsafe name is refused whether the archive holds it or not.
    const std::string path = JoinSafePath(F->Folder, name);
    const zip_int64_t index = zip_name_locate(F->Zip, name.c_str(), 0);
    if (index < 0)
        return false;
    // A name ending in a separator stands for a folder: it is created and no data is read.
    if (name.back() == '/' || name.back() == '\\') {
        MakeFolders(F->Folder, path, true);
        return true;
    }
    MakeFolders(F->Folder, path, false);

    zip_stat_t stat;
    if (zip_stat_index(F->Zip, zip_uint64_t(index), 0, &stat) != 0)
        throw EZipError(zip_strerror(F->Zip));
    std::unique_ptr<zip_file_t, TZipClose> entry(zip_fopen_index(F->Zip, zip_uint64_t(index), 0));
    if (!entry)
        throw EZipError(zip_strerror(F->Zip));

    try {
        // Lives inside the try block, so the file is already closed when the handler removes it.
        TFileStream out(path, TFileStream::TMode::fmCreate);
        std::vector<std::uint8_t> buffer(kChunkSize);
        std::uint64_t written = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (got < 0)
                throw EZipError(Quoted(name) + ": " + zip_file_strerror(entry.get()));
            if (got == 0)
                break;
            written += std::uint64_t(got);
            // Adds up over all calls and is not taken back when a file is removed, so extracting
            // one entry repeatedly also uses up the cap.
            F->Expanded += got;
            // Both checks come before the write, so no chunk that breaks a limit reaches the disk.
            // An entry recorded with 70000 bytes may deliver 65536 and then 4464; one byte more
            // ends the extraction.
            if (written > stat.size)
                throw EZipError("the entry " + Quoted(name) + " is larger than its recorded size");
            if (F->Expanded > kMaxArchiveExpandedSize)
                throw EZipError("it expands to more than " + std::to_string(kMaxArchiveExpandedSize)
                                + " bytes");
            out.WriteBuffer(buffer.data(), std::size_t(got));
        }
    } catch (...) {
        ::unlink(path.c_str());
        // Passes on the original exception, whether it came from libzip, a cap or the file.
        throw;
    }
    return true;
}

} // namespace lark
