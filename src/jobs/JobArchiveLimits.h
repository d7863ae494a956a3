// The caps on what one job may make the service unpack, fetch or repeat. An archive from a page
// is read only within them, so that a small message can never fill the disk or keep the GUI
// thread busy for hours. Shared by the job parser and the file-group printer.
#pragma once

#include <cstdint>

namespace lark {

// Entries an archive may hold, directories included. A file group of more files is beyond any
// job a page sends, and each entry costs a look-up and a file.
inline constexpr std::int64_t kMaxArchiveEntries = 10000;

// Bytes an archive may expand to in all, counted over its entries' sizes and again over what is
// written while extracting.
inline constexpr std::int64_t kMaxArchiveExpandedSize = std::int64_t(1) << 30;

// The most an entry may expand over its compressed size. Deflate reaches about 1000:1 on
// repeated bytes only; real documents and print data stay far below 100:1.
inline constexpr std::int64_t kMaxArchiveExpansionRatio = 100;

// Entries up to this size are exempt from the ratio: a small, very regular file (a blank raster,
// a page of spaces) may compress better than any document and still costs nothing.
inline constexpr std::int64_t kArchiveRatioExemptSize = std::int64_t(8) << 20;

// The largest "metadata.json" and web-file reference that are read into memory.
inline constexpr std::int64_t kMaxArchiveJsonSize = std::int64_t(16) << 20;

// The largest body a file on the web may bring into the job's folder.
inline constexpr std::int64_t kMaxDownloadSize = std::int64_t(256) << 20;

// Copies of one file, from a message header or the metadata: the spooler's own limit. Every copy
// is written into the document again, so the count bounds the work of one file.
inline constexpr std::int32_t kMaxJobCopies = 9999;

} // namespace lark
