// Private job and spool folders, removed without following symbolic links.
#include "platform/JobFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Errors.h"

namespace lark {

namespace {

[[noreturn]] void ThrowFolderError(const std::string& path, int error)
{
    throw ELarkError("Cannot create the folder " + path + ": " + std::strerror(error));
}

struct TDirClose
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes everything inside the open folder fd (which the call takes over). Returns the first
// errno met, 0 when all is gone.
int RemoveContents(int fd)
{
    std::unique_ptr<DIR, TDirClose> dir(::fdopendir(fd));
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    int firstError = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info
        {
        };
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            firstError = firstError ? firstError : errno;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link after the stat is not entered.
            const int child
                = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int error = child < 0 ? errno : RemoveContents(child);
            if (error != 0) {
                firstError = firstError ? firstError : error;
                continue;
            }
            if (::unlinkat(::dirfd(dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
                firstError = firstError ? firstError : errno;
        } else if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) != 0) {
            firstError = firstError ? firstError : errno;
        }
    }
    return firstError;
}

} // namespace

std::string GetPrivateTempFolder()
{
    const char* base = std::getenv("TMPDIR");
    const std::string path
        = std::string(base && *base ? base : "/tmp") + "/lark-" + std::to_string(::geteuid());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowFolderError(path, errno);
    // In a shared /tmp someone else may have made the name first: it must be ours, private, and
    // no link.
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        ThrowFolderError(path, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
        ThrowFolderError(path, EPERM);
    return path;
}

std::string MakeJobFolder(const std::string& prefix)
{
    std::string pattern = GetPrivateTempFolder() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        ThrowFolderError(pattern, errno);
    return pattern;
}

void RemoveJobFolder(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return;
        throw ELarkError("Cannot remove " + path + ": " + std::strerror(errno));
    }
    int error = 0;
    if (S_ISDIR(info.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = fd < 0 ? errno : RemoveContents(fd);
        if (error == 0 && ::rmdir(path.c_str()) != 0)
            error = errno;
    } else if (::unlink(path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0)
        throw ELarkError("Cannot remove " + path + ": " + std::strerror(error));
}

} // namespace lark
