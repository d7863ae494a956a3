// Private files over POSIX calls: mkdir, mkstemp, fsync and rename.
#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Errors.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace {

// A failed system call inside SaveFileAtomic, caught there and turned into the system's error.
struct TSysError
{
    int Code;
};

std::string Reason(int error)
{
    return std::strerror(error);
}

// Closes a descriptor on every path out of a function.
class TFd
{
public:
    explicit TFd(int fd) : FFd(fd) { }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    int Get() const { return FFd; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

private:
    int FFd;
};

void WriteAll(int fd, std::string_view content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TSysError { errno };
        }
        done += std::size_t(n);
    }
}

} // namespace

std::string GetDataFolder()
{
    return GetLocalAppDataDir() + GetDataFolderSuffix();
}

void ForceFolder(const std::string& path)
{
    std::string partial;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        const int error = errno;
        struct stat info
        {
        };
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        throw ELarkError("Cannot create the folder " + path + ": "
                         + Reason(error == EEXIST ? ENOTDIR : error));
    }
}

void SaveFileAtomic(const std::string& path, std::string_view content)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temporary = path + ".XXXXXX";
    try {
        TFd file(::mkstemp(temporary.data()));
        if (file.Get() < 0) {
            temporary.clear();
            throw TSysError { errno };
        }
        if (::fchmod(file.Get(), 0600) != 0)
            throw TSysError { errno };
        WriteAll(file.Get(), content);
        if (::fsync(file.Get()) != 0)
            throw TSysError { errno };
        if (::close(file.Release()) != 0)
            throw TSysError { errno };
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw TSysError { errno };
    } catch (const TSysError& error) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        throw ELarkError("Cannot write the file " + path + ": " + Reason(error.Code));
    }
    // The rename itself reaches the disk with the folder's entry.
    TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
}

std::string ReadWholeFile(const std::string& path)
{
    TFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        throw ELarkError("Cannot read the file " + path + ": " + Reason(errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ELarkError("Cannot read the file " + path + ": " + Reason(errno));
        }
        if (n == 0)
            break;
        content.append(buffer, std::size_t(n));
    }
    return content;
}

} // namespace lark
