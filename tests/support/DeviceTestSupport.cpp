// Helpers of the device tests.
#include "DeviceTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/MainThread.h"
#include "platform/SerialPort.h"

// Gives device tests real kernel objects to work with: child processes, ptys, loopback sockets and
// a private folder, each released by its owner's destructor. Waiting either pumps the main thread
// or just sleeps, and both forms stop at a steady-clock deadline. TSocatPtyPair combines the
// pieces: it has pty slaves accepted, makes a folder for its links, starts socat as a child and
// waits for both links to appear.
extern char** environ;

namespace lark::test {

using namespace std::chrono;

bool PumpUntil(const std::function<bool()>& done, milliseconds watchdog)
{
    const auto deadline = steady_clock::now() + watchdog;
    MainThread::PumpWhile([&] { return !done() && steady_clock::now() < deadline; });
    // Asked once more, so a condition that came true right at the deadline still counts; done must
    // bear being called again.
    return done();
}

void PumpFor(milliseconds period)
{
    const auto deadline = steady_clock::now() + period;
    MainThread::PumpWhile([&] { return steady_clock::now() < deadline; });
}

bool WaitUntil(const std::function<bool()>& done, milliseconds watchdog)
{
    const auto deadline = steady_clock::now() + watchdog;
    while (!done() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
    return done();
}

TTempDir::TTempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X characters in place,
    // so pattern must be writable and ends up as the path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lark-devices-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
}

TTempDir::~TTempDir()
{
    std::error_code error;
    std::filesystem::remove_all(FPath, error);
}

TChild::TChild(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               bool captureStdout)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // A variable named in env loses its inherited entry: with A=1 inherited and env setting A
        // to 2, the child gets just A=2.
        if (!env.count(entry.substr(0, entry.find('='))))
            environment.push_back(entry);
    }
    for (const auto& [name, value] : env)
        environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // These pointers lead into the strings of environment, so it must be complete by now; growing
    // it later could move them.
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = { -1, -1 };
    if (captureStdout) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Both pipe ends close on exec, but the copy made on standard output does not, so the
        // child keeps just that one.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    const int rc = posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (captureStdout) {
        // While the parent held a write end, ReadLine could not see the end of the child's output
        // and would wait for its watchdog.
        close(pipeFds[1]);
        FOut = pipeFds[0];
    }
    if (rc != 0) {
        FPid = -1;
        throw std::runtime_error("could not start " + argv[0]);
    }
}

TChild::~TChild()
{
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        int status = 0;
        // A child that ignores SIGTERM is killed after a grace period.
        for (int i = 0; i < 200 && waitpid(FPid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        // The loop waits up to 200 steps of 10 ms, 2 s in all. If it reaped the child, this call
        // returns -1, not 0, so no SIGKILL goes to a process number that may be in use again.
        if (waitpid(FPid, &status, WNOHANG) == 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &status, 0);
        }
    }
    if (FOut >= 0)
        close(FOut);
}

std::string TChild::ReadLine(milliseconds watchdog)
{
    const auto deadline = steady_clock::now() + watchdog;
    for (;;) {
        // Text past the newline waits in FPending for the next call: after reading a, newline, b
        // this returns a and keeps b. An empty line returns the same empty string as the end of
        // output.
        if (const auto end = FPending.find('\n'); end != std::string::npos) {
            std::string line = FPending.substr(0, end);
            FPending.erase(0, end + 1);
            return line;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (FOut < 0 || left <= 0)
            return {};
        pollfd in { FOut, POLLIN, 0 };
        if (poll(&in, 1, static_cast<int>(left)) <= 0)
            return {};
        char chunk[512];
        const ssize_t n = read(FOut, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        FPending.append(chunk, static_cast<std::size_t>(n));
    }
}

namespace {
std::mutex PtyPortsLock;
// The first holder switches the setting on and the last one off: with two alive, ending one takes
// the count from 2 to 1 and changes nothing.
int PtyPortsHolders = 0;
} // namespace

TPtyPortsAccepted::TPtyPortsAccepted()
{
    std::lock_guard lock(PtyPortsLock);
    if (PtyPortsHolders++ == 0)
        detail::SetPtySlavesAccepted(true);
}

TPtyPortsAccepted::~TPtyPortsAccepted()
{
    std::lock_guard lock(PtyPortsLock);
    if (--PtyPortsHolders == 0)
        detail::SetPtySlavesAccepted(false);
}

TSocatPtyPair::TSocatPtyPair() : FLinkA(FDir.Path() + "/ptyA"), FLinkB(FDir.Path() + "/ptyB")
{
    FSocat = std::make_unique<TChild>(std::vector<std::string> { "socat", "pty,raw,echo=0,link=" + FLinkA,
                                                                 "pty,raw,echo=0,link=" + FLinkB });
    // socat makes the links some time after it starts. If either is still absent after the default
    // 20 s, FReady is false and nothing is thrown.
    FReady = WaitUntil([this] { return std::filesystem::exists(FLinkA) && std::filesystem::exists(FLinkB); });
}

TPty::TPty(bool asSerialPort)
{
    if (asSerialPort)
        FAccepted = std::make_unique<TPtyPortsAccepted>();
    char name[128];
    if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    FName = name;
    // A child started later must not inherit the master, or its copy would keep the pty connected
    // after CloseMaster.
    fcntl(FMaster, F_SETFD, FD_CLOEXEC);
    fcntl(FSlave, F_SETFD, FD_CLOEXEC);
    // Raw, so that the bytes the tests write pass unchanged.
    termios t {};
    tcgetattr(FSlave, &t);
    cfmakeraw(&t);
    tcsetattr(FSlave, TCSANOW, &t);
}

TPty::~TPty()
{
    CloseMaster();
    if (FSlave >= 0)
        close(FSlave);
}

void TPty::CloseMaster()
{
    if (FMaster >= 0)
        close(FMaster);
    FMaster = -1;
}

TLoopbackListener::TLoopbackListener(int backlog)
{
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port asks the kernel to pick one; getsockname then writes it into address in
    // network byte order.
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(FFd, backlog) != 0
        || getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback listener failed");
    FPort = ntohs(address.sin_port);
}

TLoopbackListener::~TLoopbackListener()
{
    if (FFd >= 0)
        close(FFd);
}

int TLoopbackListener::Accept()
{
    return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string ReadBytes(int fd, std::size_t count, milliseconds watchdog)
{
    const auto deadline = steady_clock::now() + watchdog;
    std::string data;
    while (data.size() < count) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd in { fd, POLLIN, 0 };
        if (left <= 0 || poll(&in, 1, static_cast<int>(left)) <= 0)
            break;
        char chunk[4096];
        // Capped at what is still wanted, so later bytes stay in fd: for a count of 5000 the first
        // read asks for 4096 and, if filled, the next for 904.
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - data.size()));
        if (n <= 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
}

int BytesWaiting(int fd)
{
    int waiting = 0;
    // If the call fails, waiting keeps its 0.
    ioctl(fd, FIONREAD, &waiting);
    return waiting;
}

} // namespace lark::test
