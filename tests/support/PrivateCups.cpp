// The private CUPS server of the test fixture and the tools that look at it.
#include "PrivateCups.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Loads the addresses of a running print server and lets tests observe what became of their jobs.
// SetUp fills the shared PrivateCups() record from the env file, and the functions that reach the
// server read it from there, so SetUp must come first. Administration and job queries go through
// RunProgram, while captured output is found in the server's state folder. The waiting functions
// poll for about 10 s and then return what they have.
extern char** environ;

namespace lark {

namespace fs = std::filesystem;

TPrivateCups ReadPrivateCups(const std::string& envFile)
{
    TPrivateCups cups;
    std::ifstream in(envFile);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain more of them; a repeated name
        // keeps its last value.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "CUPS_SERVER")
            cups.Server = value;
        else if (name == "LARK_CUPS_PORT")
            cups.Port = value;
        else if (name == "LARK_CUPS_STATE")
            cups.State = value;
        else if (name == "LARK_CUPS_SOCKET")
            cups.Socket = value;
    }
    return cups;
}

TPrivateCups& PrivateCups()
{
    static TPrivateCups cups;
    return cups;
}

TPrivateCupsEnvironment::TPrivateCupsEnvironment(std::string envFile) : FEnvFile(std::move(envFile)) { }

void TPrivateCupsEnvironment::SetUp()
{
    ASSERT_TRUE(std::ifstream(FEnvFile)) << "the private CUPS server is not running: start it with "
                                            "tests/fixtures/cups/cups-fixture.sh (ctest does)";
    PrivateCups() = ReadPrivateCups(FEnvFile);
    // Programs started later inherit this too. LPDEST and PRINTER are cleared because CUPS tools
    // take their default printer from them.
    if (!PrivateCups().Server.empty())
        ::setenv("CUPS_SERVER", PrivateCups().Server.c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
}

std::string RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The prefix includes the equals sign, so PATH=x replaces PATH but not PATHS. Each extra
        // entry must contain one: without it the prefix is empty and matches every inherited
        // variable.
        for (const auto& x : extraEnv)
            replaced = replaced || entry.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
        if (!replaced)
            envText.push_back(entry);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Only standard output may keep the pipe open: daemons that the program leaves running
    // (the fixture's server) would otherwise hold it, and the read below would never end.
    if (out[1] != 1)
        posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid because a program that fills the pipe blocks until someone
    // empties it. A failed start skips the loop and yields an empty text.
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc == 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

void Admin(const std::vector<std::string>& args)
{
    // Replaces, for this child alone, the host and port that SetUp exported.
    RunProgram(args, { "CUPS_SERVER=" + PrivateCups().Socket });
}

std::map<std::string, std::string> JobAttributes(std::int64_t jobId)
{
    const std::string uri = "ipp://localhost:" + PrivateCups().Port + "/jobs/" + std::to_string(jobId);
    std::istringstream lines(RunProgram({ "ipptool", "-tv", uri, "get-job-attributes.test" }));
    std::map<std::string, std::string> attrs;
    std::string line;
    while (std::getline(lines, line)) {
        const auto open = line.find(" (");
        const auto eq = line.find(") = ");
        // With two leading spaces, the line "job-state (enum) = completed" has open at 11 and eq
        // at 17: the name is job-state once the indent is cut, and the value starts at 21.
        if (open == std::string::npos || eq == std::string::npos || eq < open)
            continue;
        std::string name = line.substr(0, open);
        name.erase(0, name.find_first_not_of(" \t"));
        attrs[name] = line.substr(eq + 4);
    }
    return attrs;
}

std::string FinalJobState(std::int64_t jobId)
{
    for (int i = 0; i < 400; ++i) {
        // A failed query or an absent attribute gives an empty state here, and the loop tries
        // again.
        const std::string state = JobAttributes(jobId)["job-state"];
        if (state == "completed" || state == "canceled" || state == "aborted")
            return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "still running";
}

std::set<fs::path> Captures()
{
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(PrivateCups().State) / "capture"))
        if (e.path().extension() == ".bin")
            files.insert(e.path());
    return files;
}

std::set<fs::path> CapturesSince(const std::set<fs::path>& before, std::size_t count)
{
    std::set<fs::path> added;
    // Looks before it sleeps. The set holds a file seen in several rounds once, and the result can
    // exceed count when several files appear together.
    for (int i = 0; i < 400 && added.size() < count; ++i) {
        for (const auto& f : Captures())
            if (!before.count(f))
                added.insert(f);
        if (added.size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return added;
}

} // namespace lark
