// The single-instance lock over flock(2).
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Errors.h"

namespace lark {

namespace {

std::string SystemError(int error)
{
    return std::strerror(error);
}

} // namespace

TSingleInstance::TSingleInstance(std::string name) : FName(std::move(name)) { }

// The lock file itself stays on disk. Only the lock on it counts, so a leftover file does not make
// the next start look like a second instance.
TSingleInstance::~TSingleInstance()
{
    if (FHandle >= 0)
        ::close(FHandle); // closing releases the lock
}

std::string TSingleInstance::LockFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat runtimeInfo = {};
    // A relative path would depend on the working directory, and two instances could then lock
    // different files. Such a value falls through to the private folder below.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &runtimeInfo) == 0 && S_ISDIR(runtimeInfo.st_mode))
        return runtime;

    const char* temp = std::getenv("TMPDIR");
    const std::string base = (temp && temp[0] == '/') ? temp : "/tmp";
    const std::string folder = base + "/tuniqueinstance-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ELarkError("Cannot create the folder " + folder + ": " + SystemError(errno));
    // A folder that someone else made (or a link to one) could hand our lock to that user.
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) != 0)
        throw ELarkError("Cannot use the folder " + folder + ": " + SystemError(errno));
    // The mask 077 covers every group and other bit: 0700 passes, while 0755 leaves 055 and is
    // refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        throw ELarkError("The folder " + folder + " does not belong to this user alone");
    return folder;
}

std::string TSingleInstance::LockPath() const
{
    return LockFolder() + "/" + FName + ".lock";
}

bool TSingleInstance::IsAnotherInstanceRunning()
{
    // A second open of the same file would get its own lock state, and flock would then report
    // this object's own lock as another instance.
    if (FHandle >= 0)
        return false;
    const std::string path = LockPath();
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
    // the lock after this process has ended.
    const int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (handle < 0)
        throw ELarkError("Cannot open the instance lock " + path + ": " + SystemError(errno));
    int result = 0;
    do {
        result = ::flock(handle, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        FHandle = handle;
        return false;
    }
    // Saved first because close may change errno, which the test and the message below still need.
    const int error = errno;
    ::close(handle);
    if (error == EWOULDBLOCK)
        return true;
    throw ELarkError("Cannot lock the instance lock " + path + ": " + SystemError(error));
}

} // namespace lark
