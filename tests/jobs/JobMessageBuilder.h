// Builds job messages for tests: the data length, a header, a payload and the printer descriptor;
// and ZIP payloads made with libzip's writer, with links, directories and chosen names.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace lark::test {

using TBytes = std::vector<std::uint8_t>;

inline TBytes Bytes(std::string_view text)
{
    return TBytes(text.begin(), text.end());
}

// The length field counts header and payload unless length gives it.
inline TBytes JobMessage(std::string_view header,
                         const TBytes& payload,
                         std::string_view descriptor = R"({"type":0})",
                         std::optional<std::uint32_t> length = std::nullopt)
{
    const std::uint32_t l = length.value_or(std::uint32_t(header.size() + payload.size()));
    TBytes message = { std::uint8_t(l), std::uint8_t(l >> 8), std::uint8_t(l >> 16), std::uint8_t(l >> 24) };
    message.insert(message.end(), header.begin(), header.end());
    message.insert(message.end(), payload.begin(), payload.end());
    message.insert(message.end(), descriptor.begin(), descriptor.end());
    return message;
}

struct TZipEntry
{
    std::string Name;
    std::string Data;
    // Stored as a symbolic link whose target is Data.
    bool Link = false;
};

// A ZIP archive of the entries, in order; a name ending in "/" is a directory.
inline TBytes MakeZip(const std::vector<TZipEntry>& entries)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zip-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_TRUNCATE, &error);
    if (!zip)
        throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (!entry.Name.empty() && entry.Name.back() == '/') {
            index = zip_dir_add(zip, entry.Name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(zip, entry.Data.data(), entry.Data.size(), 0);
            index = zip_file_add(zip, entry.Name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0)
            throw std::runtime_error(std::string("cannot add ") + entry.Name + ": " + zip_strerror(zip));
        if (entry.Link)
            zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFLNK | 0777) << 16);
    }
    if (zip_close(zip) != 0)
        throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(zip));
    std::ifstream file(path, std::ios::binary);
    TBytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ::unlink(path.c_str());
    return bytes;
}

} // namespace lark::test
