// Running programs over posix_spawn and waitpid.
#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Starts programs with posix_spawnp, waits for them and turns the outcome into a TProgramExit.
// Both ways of running go through Spawn, which takes its file actions and attributes from
// TSpawnSetup, and finish in Reap, which collects the exit status. The one with a time limit also
// puts the child in a process group of its own, so that one signal reaches the child and whatever
// stayed in its group. Failures to start or to wait come back in the result instead of being
// thrown.
extern char** environ;

namespace lark {

namespace {

// Owns the spawn attributes and file actions, which must be destroyed on every path.
class TSpawnSetup
{
public:
    TSpawnSetup()
    {
        FActionsOk = ::posix_spawn_file_actions_init(&FActions) == 0;
        FAttributesOk = ::posix_spawnattr_init(&FAttributes) == 0;
    }
    ~TSpawnSetup()
    {
        if (FActionsOk)
            ::posix_spawn_file_actions_destroy(&FActions);
        if (FAttributesOk)
            ::posix_spawnattr_destroy(&FAttributes);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;

    // 0, or the error number of the first step that failed.
    int Prepare(TProgramOutput output, bool ownGroup = false)
    {
        if (!FActionsOk || !FAttributesOk)
            return ENOMEM;
        int error = ::posix_spawn_file_actions_addopen(&FActions, 0, "/dev/null", O_RDONLY, 0);
        if (!error && output == TProgramOutput::poDiscard)
            error = ::posix_spawn_file_actions_addopen(&FActions, 1, "/dev/null", O_WRONLY, 0);
        if (!error && output == TProgramOutput::poDiscard)
            error = ::posix_spawn_file_actions_addopen(&FActions, 2, "/dev/null", O_WRONLY, 0);
        // The service ignores SIGPIPE and its threads may block signals; ignored dispositions and
        // the mask would be inherited by the program.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        if (!error)
            error = ::posix_spawnattr_setsigdefault(&FAttributes, &all);
        if (!error)
            error = ::posix_spawnattr_setsigmask(&FAttributes, &none);
        // Group 0 means a new group whose id is the child's own pid. The value is stored in any
        // case but takes effect only with POSIX_SPAWN_SETPGROUP in the flags below.
        if (!error)
            error = ::posix_spawnattr_setpgroup(&FAttributes, 0);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownGroup)
            flags |= POSIX_SPAWN_SETPGROUP;
        if (!error)
            error = ::posix_spawnattr_setflags(&FAttributes, flags);
        return error;
    }

    const posix_spawn_file_actions_t* Actions() const { return &FActions; }
    const posix_spawnattr_t* Attributes() const { return &FAttributes; }

private:
    posix_spawn_file_actions_t FActions {};
    posix_spawnattr_t FAttributes {};
    bool FActionsOk = false;
    bool FAttributesOk = false;
};

// ExitCode keeps its default of -1, so such a result never counts as success.
TProgramExit Failed(const std::string& why)
{
    TProgramExit result;
    result.Failure = why;
    return result;
}

// Starts the program; pid 0 and the failure when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, TProgramOutput output, bool ownGroup, TProgramExit& failure)
{
    if (argv.empty() || argv.front().empty()) {
        failure = Failed("no program");
        return 0;
    }
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which must stay unchanged until the spawn call
    // returns. The cast is needed only because the C interface takes char* items; it does not
    // modify them.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    TSpawnSetup setup;
    int error = setup.Prepare(output, ownGroup);
    // Returns the error number itself and does not set errno, so strerror below gets the return
    // value.
    if (!error)
        error = ::posix_spawnp(&pid, args[0], setup.Actions(), setup.Attributes(), args.data(), environ);
    if (error) {
        failure = Failed(std::string("cannot start: ") + std::strerror(error));
        return 0;
    }
    return pid;
}

TProgramExit Reap(pid_t pid)
{
    int status = 0;
    // A signal handler that interrupts the wait is no outcome, so EINTR just waits again.
    while (::waitpid(pid, &status, 0) < 0) {
        // Without a status the program's outcome is unknown: never taken for success.
        if (errno != EINTR)
            return Failed(std::string("cannot wait for it: ") + std::strerror(errno));
    }
    if (WIFSIGNALED(status))
        return Failed("ended by signal " + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status))
        return Failed("ended abnormally");
    TProgramExit result;
    result.ExitCode = WEXITSTATUS(status);
    return result;
}

} // namespace

TProgramExit RunProgram(const std::vector<std::string>& argv, TProgramOutput output)
{
    TProgramExit failure;
    const pid_t pid = Spawn(argv, output, false, failure);
    if (pid == 0)
        return failure;
    return Reap(pid);
}

TProgramExit
RunProgramWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit, TProgramOutput output)
{
    TProgramExit failure;
    const pid_t pid = Spawn(argv, output, true, failure);
    if (pid == 0)
        return failure;
    // A steady clock, so that setting the system time neither shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        // WNOWAIT leaves the ended leader unreaped, so its group id cannot be reused before the
        // group is killed below.
        siginfo_t info {};
        // With WNOHANG the call also returns 0 while the child is still running and leaves si_pid
        // at 0. That is why info is cleared on each pass and the pid is compared.
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == pid)
            break;
        // Any other error ends the polling without counting as a time-out; Reap then reports what
        // it finds.
        if (waited < 0 && errno != EINTR)
            break;
        // Tested after the wait, so a program that has already ended is not reported as late, even
        // with a limit of 0. The 10 ms pause below sets how far the limit can be overrun between
        // two checks.
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    // Must come after the kill, because reaping frees the pid that names the group. The signal
    // does not alter the status of a leader that has already ended: a program that exited with 3
    // still reports 3.
    TProgramExit result = Reap(pid);
    // Replaces the "ended by signal 9" that the kill itself would usually produce, so the caller
    // sees the real reason.
    if (timedOut) {
        result = Failed("did not end within " + std::to_string(limit.count()) + " ms");
        result.TimedOut = true;
    }
    return result;
}

std::string DescribeProgramExit(const std::vector<std::string>& argv, const TProgramExit& result)
{
    // Only the program's name goes into the text, not its arguments. A signal gives, for instance,
    // "certutil failed (ended by signal 9)".
    const std::string name = argv.empty() ? std::string("program") : argv.front();
    if (result.ExitCode == 0)
        return name + " succeeded";
    if (result.ExitCode > 0)
        return name + " failed (exit code " + std::to_string(result.ExitCode) + ")";
    return name + " failed (" + result.Failure + ")";
}

} // namespace lark
