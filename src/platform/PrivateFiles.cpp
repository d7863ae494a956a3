// Private files over POSIX calls: mkdir, open, flock, fsync and rename.
#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/CorUtils.h"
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
    void Reset(int fd)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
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

// The temporary name: the name, a dot and six letters or digits (mkstemp's pattern, so copies
// left by earlier versions are recognised too).
constexpr std::size_t TemporarySuffixLength = 6;

// Creates a new temporary file beside path with mode 0000, so that RemoveStaleCopies (which takes
// only 0600 files) never takes it before its writer has locked it and set its mode.
int CreateTemporary(const std::string& path, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The last hexadecimal digits of a random GUID.
        const std::string random = NewTempName();
        name = path + "." + random.substr(random.size() - TemporarySuffixLength);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool IsTemporaryName(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + TemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// The temporary file beside path, locked from its creation until it is in place or removed, so
// that RemoveStaleCopies can tell a live writer's file from one that a killed writer left behind.
// Removed at the end unless Placed() was called.
class TTemporary
{
public:
    explicit TTemporary(const std::string& path) : FFd(-1)
    {
        // Made with mode 0000, the file is never taken for a stale copy before this lock is held.
        FFd.Reset(CreateTemporary(path, FName));
        if (FFd.Get() < 0) {
            FName.clear();
            throw TSysError { errno };
        }
        int locked;
        while ((locked = ::flock(FFd.Get(), LOCK_EX)) != 0 && errno == EINTR) { }
        if (locked != 0) {
            const int error = errno;
            ::unlink(FName.c_str());
            FName.clear();
            throw TSysError { error };
        }
    }
    TTemporary(const TTemporary&) = delete;
    TTemporary& operator=(const TTemporary&) = delete;
    ~TTemporary()
    {
        if (!FName.empty())
            ::unlink(FName.c_str());
    }

    const std::string& Name() const { return FName; }

    // Mode 0600 whatever the umask, the content, and the content on the disk.
    void Fill(std::string_view content)
    {
        if (::fchmod(FFd.Get(), 0600) != 0)
            throw TSysError { errno };
        WriteAll(FFd.Get(), content);
        if (::fsync(FFd.Get()) != 0)
            throw TSysError { errno };
    }

    // The file is in place under its final name: it stays.
    void Placed() { FName.clear(); }

private:
    TFd FFd;
    std::string FName;
};

// A rename or link reaches the disk with the folder's entry.
void SyncFolder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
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

void NarrowPermissions(const std::string& path, unsigned mode)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return;
        throw ELarkError("Cannot change the permissions of " + path + ": " + Reason(errno));
    }
    if (S_ISLNK(info.st_mode))
        return;
    const mode_t current = info.st_mode & 07777;
    const mode_t narrowed = current & mode_t(mode);
    if (narrowed != current && ::chmod(path.c_str(), narrowed) != 0)
        throw ELarkError("Cannot change the permissions of " + path + ": " + Reason(errno));
}

void SaveFileAtomic(const std::string& path, std::string_view content)
{
    try {
        TTemporary temporary(path);
        temporary.Fill(content);
        if (::rename(temporary.Name().c_str(), path.c_str()) != 0)
            throw TSysError { errno };
        temporary.Placed();
    } catch (const TSysError& error) {
        throw ELarkError("Cannot write the file " + path + ": " + Reason(error.Code));
    }
    SyncFolder(path);
}

bool SaveFileExclusive(const std::string& path, std::string_view content)
{
    try {
        TTemporary temporary(path);
        temporary.Fill(content);
        if (::link(temporary.Name().c_str(), path.c_str()) != 0) {
            if (errno == EEXIST)
                return false;
            throw TSysError { errno };
        }
    } catch (const TSysError& error) {
        throw ELarkError("Cannot write the file " + path + ": " + Reason(error.Code));
    }
    SyncFolder(path);
    return true;
}

void RemoveStaleCopies(const std::string& path)
{
    try {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
        const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir)
            return;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (!IsTemporaryName(name, prefix))
                continue;
            const std::string candidate = folder + name;
            const TFd file(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat info
            {
            };
            if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)
                || (info.st_mode & 07777) != 0600 || info.st_uid != ::geteuid())
                continue;
            // A live writer holds its lock until the file is in place.
            if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
                continue;
            struct stat now
            {
            };
            if (::lstat(candidate.c_str(), &now) == 0 && now.st_dev == info.st_dev
                && now.st_ino == info.st_ino)
                ::unlink(candidate.c_str());
        }
    } catch (...) {
        // Out of memory: the copies stay for the next start.
    }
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
