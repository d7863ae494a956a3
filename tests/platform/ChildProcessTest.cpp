#include "platform/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/CorUtils.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// Puts another open file on one of the test process's own descriptors for the life of a scope.
class TScopedDescriptor
{
public:
    TScopedDescriptor(int target, int replacement) : FTarget(target), FSaved(::dup(target))
    {
        ::dup2(replacement, target);
        ::close(replacement);
    }
    ~TScopedDescriptor()
    {
        ::dup2(FSaved, FTarget);
        ::close(FSaved);
    }
    TScopedDescriptor(const TScopedDescriptor&) = delete;
    TScopedDescriptor& operator=(const TScopedDescriptor&) = delete;

private:
    int FTarget;
    int FSaved;
};

// Sets a signal's disposition for the life of a scope.
class TScopedSignal
{
public:
    TScopedSignal(int signal, void (*handler)(int)) : FSignal(signal)
    {
        struct sigaction action
        {
        };
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &FSaved);
    }
    ~TScopedSignal() { ::sigaction(FSignal, &FSaved, nullptr); }
    TScopedSignal(const TScopedSignal&) = delete;
    TScopedSignal& operator=(const TScopedSignal&) = delete;

private:
    int FSignal;
    struct sigaction FSaved
    {
    };
};

std::string TempFile(const char* prefix)
{
    return (fs::path(std::getenv("TMPDIR")) / NewTempName(prefix)).string();
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ChildProcessTest, ExitStatus)
{
    const struct
    {
        const char* Name;
        std::vector<std::string> Argv;
        int ExitCode;
        const char* Failure; // the start of the failure text; "" when there is an exit code
    } cases[] = {
        { "Success", { "true" }, 0, "" },
        { "ExitCodeIsKept", { "sh", "-c", "exit 3" }, 3, "" },
        { "MissingProgram", { "/nonexistent/program" }, -1, "cannot start: " },
        { "NotOnPath", { "lark-no-such-program" }, -1, "cannot start: " },
        { "NoProgram", {}, -1, "no program" },
        { "EmptyName", { "" }, -1, "no program" },
        { "KilledBySignal", { "sh", "-c", "kill -KILL $$" }, -1, "ended by signal 9" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TProgramExit result = RunProgram(c.Argv, TProgramOutput::poDiscard);
        EXPECT_EQ(result.ExitCode, c.ExitCode);
        EXPECT_EQ(result.Succeeded(), c.ExitCode == 0);
        EXPECT_EQ(result.Failure.rfind(c.Failure, 0), 0u) << result.Failure;
        EXPECT_EQ(result.Failure.empty(), c.ExitCode >= 0);
    }
    EXPECT_EQ(DescribeProgramExit({ "certutil" }, RunProgram({ "sh", "-c", "exit 255" })),
              "certutil failed (exit code 255)");
    EXPECT_EQ(DescribeProgramExit({ "/nonexistent/program" }, RunProgram({ "/nonexistent/program" })),
              "/nonexistent/program failed (cannot start: No such file or directory)");
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUnchanged)
{
    const std::string out = TempFile("args");
    const std::vector<std::string> argv
        = { "sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", out, "two words; $(false)", "*", "" };
    ASSERT_TRUE(RunProgram(argv).Succeeded());
    EXPECT_EQ(ReadText(out), "two words; $(false)\n*\n\n");
}

// A program that reads its standard input gets end-of-file at once, even when the caller's own
// input has a line waiting (it would read it) or is a terminal (it would wait for the user).
TEST(ChildProcessTest, StandardInputIsDevNull)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "line\n", 5), 5);
    const int writer = pipeEnds[1]; // kept open: only /dev/null gives end-of-file
    {
        TScopedDescriptor input(0, pipeEnds[0]);
        const TProgramExit result = RunProgram({ "sh", "-c", "IFS= read -r line && exit 7; exit 0" });
        EXPECT_EQ(result.ExitCode, 0) << result.Failure;
    }
    ::close(writer);
}

TEST(ChildProcessTest, OutputIsDiscardedOrInherited)
{
    const std::string out = TempFile("output");
    {
        TScopedDescriptor output(1, ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        TScopedDescriptor error(2, ::open(out.c_str(), O_WRONLY | O_APPEND));
        EXPECT_TRUE(
            RunProgram({ "sh", "-c", "echo lost; echo lost >&2" }, TProgramOutput::poDiscard).Succeeded());
        EXPECT_TRUE(RunProgram({ "sh", "-c", "echo kept; echo also >&2" }).Succeeded());
    }
    EXPECT_EQ(ReadText(out), "kept\nalso\n");
}

// With SIGCHLD ignored the kernel reaps the program itself and waitpid fails: no status is no
// success.
TEST(ChildProcessTest, FailedWaitIsFailure)
{
    TScopedSignal reaped(SIGCHLD, SIG_IGN);
    const TProgramExit result = RunProgram({ "true" });
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.ExitCode, -1);
    EXPECT_EQ(result.Failure.rfind("cannot wait for it: ", 0), 0u) << result.Failure;
}

// The service ignores SIGPIPE; the programs it starts must not inherit that.
TEST(ChildProcessTest, ProgramStartsWithDefaultSignals)
{
    TScopedSignal ignored(SIGPIPE, SIG_IGN);
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    const TProgramExit broken = RunProgram({ "sh", "-c", "kill -PIPE $$; exit 0" });
    const TProgramExit terminated = RunProgram({ "sh", "-c", "kill -TERM $$; exit 0" });
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(broken.Failure, "ended by signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(terminated.Failure, "ended by signal " + std::to_string(SIGTERM));
}

// True once the process is gone or only a zombie waiting for its new parent.
bool Ended(const std::string& pid)
{
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && text.compare(close + 1, 3, " Z ") == 0))
            return true;
        ::usleep(10000);
    }
    return false;
}

std::string ReadPid(const fs::path& file)
{
    std::ifstream in(file);
    std::string pid;
    in >> pid;
    return pid;
}

// The limit ends the program with everything it started; a program that ends in time gets its
// exit code, and what it left running in the background does not outlive the call either.
TEST(ChildProcessTest, WallClockLimitEndsTheWholeGroup)
{
    const fs::path folder = fs::temp_directory_path() / ("lark-child-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string hangs = (folder / "hangs").string();
    const std::string leaves = (folder / "leaves").string();

    const TProgramExit stuck = RunProgramWithin({ "sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", hangs },
                                                std::chrono::milliseconds(300));
    EXPECT_TRUE(stuck.TimedOut);
    EXPECT_FALSE(stuck.Succeeded());
    EXPECT_EQ(stuck.Failure, "did not end within 300 ms");
    const std::string stuckChild = ReadPid(hangs);
    ASSERT_FALSE(stuckChild.empty());
    EXPECT_TRUE(Ended(stuckChild));

    const TProgramExit quick = RunProgramWithin({ "sh", "-c", "sleep 30 & echo $! > \"$0\"; exit 3", leaves },
                                                std::chrono::seconds(20));
    EXPECT_FALSE(quick.TimedOut);
    EXPECT_EQ(quick.ExitCode, 3);
    const std::string leftChild = ReadPid(leaves);
    ASSERT_FALSE(leftChild.empty());
    EXPECT_TRUE(Ended(leftChild));

    EXPECT_EQ(RunProgramWithin({ "no-such-program-here" }, std::chrono::seconds(1))
                  .Failure.rfind("cannot start: ", 0),
              0u);
    fs::remove_all(folder);
}

} // namespace
} // namespace lark
