// A ZIP archive read straight from a stream (libzip over the stream, nothing copied), whose
// entries are written one at a time, by their exact names, into a folder. Opening checks every
// entry: its name must stay inside any folder (no "..", no absolute name, no NUL), it must not be
// a symbolic link, and the archive must keep within the caps of JobArchiveLimits.h, so that an
// unsafe or oversized archive is refused before anything is written. Not thread-safe: one thread
// at a time, like the stream below it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Errors.h"

namespace lark {

class TStream;

// The archive cannot be read, or it is refused; the text says why.
class EZipError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EZipError"; }
};

class TZipArchive
{
public:
    // Opens the archive over the whole of stream, which must outlive the archive; its entries go
    // into folder. Throws EZipError with libzip's message or the reason of a refusal.
    TZipArchive(TStream& stream, const std::string& folder);
    ~TZipArchive();
    TZipArchive(const TZipArchive&) = delete;
    TZipArchive& operator=(const TZipArchive&) = delete;

    // Writes the entry of exactly this name to JoinSafePath(folder, name), making the folders
    // between (mode 0700) and the file (mode 0600, replacing an earlier one). Returns false when
    // there is no such entry. Throws EUnsafePath for a name that leads outside the folder and
    // EZipError when the entry cannot be read or would pass the archive's caps; a file cut short
    // by a failure is removed.
    bool Extract(const std::string& name);

private:
    struct TState;
    std::unique_ptr<TState> F;
};

} // namespace lark
