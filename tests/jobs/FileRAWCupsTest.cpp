// A raw job on the private CUPS server's raw queue LarkRaw, whose device sends the bytes to a
// capturing listener (one file per connection under <state>/capture).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/FileRAW.h"
#include "printers/OSPrinters.h"

extern char** environ;

namespace lark {
namespace {

namespace fs = std::filesystem;

struct TCupsServer
{
    std::string Port;
    std::string State;
};

TCupsServer& Server()
{
    static TCupsServer server;
    return server;
}

class TCupsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::ifstream in(LARK_CUPS_ENV_FILE);
        ASSERT_TRUE(in) << "the private CUPS server is not running: start it with "
                           "tests/fixtures/cups/cups-fixture.sh (ctest does)";
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
            if (name == "CUPS_SERVER")
                ::setenv("CUPS_SERVER", value.c_str(), 1);
            else if (name == "LARK_CUPS_PORT")
                Server().Port = value;
            else if (name == "LARK_CUPS_STATE")
                Server().State = value;
        }
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
    }
};

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TCupsEnvironment);

std::string RunProgram(const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc == 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

// The job's attributes as ipptool shows them: name → value text.
std::map<std::string, std::string> JobAttributes(std::uint32_t jobId)
{
    const std::string uri = "ipp://localhost:" + Server().Port + "/jobs/" + std::to_string(jobId);
    std::istringstream lines(RunProgram({ "ipptool", "-tv", uri, "get-job-attributes.test" }));
    std::map<std::string, std::string> attrs;
    std::string line;
    while (std::getline(lines, line)) {
        const auto open = line.find(" (");
        const auto eq = line.find(") = ");
        if (open == std::string::npos || eq == std::string::npos || eq < open)
            continue;
        std::string name = line.substr(0, open);
        name.erase(0, name.find_first_not_of(" \t"));
        attrs[name] = line.substr(eq + 4);
    }
    return attrs;
}

std::string FinalJobState(std::uint32_t jobId)
{
    for (int i = 0; i < 400; ++i) {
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
    for (const auto& e : fs::directory_iterator(fs::path(Server().State) / "capture"))
        if (e.path().extension() == ".bin")
            files.insert(e.path());
    return files;
}

TEST(FileRAWOnCups, ThreeCopiesReachTheRawQueueByteForByteUnderCupssOwnJobId)
{
    const fs::path folder = fs::path(::testing::TempDir()) / ("pfg-raw-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const char head[] = "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\n\0\xff";
    std::string data(head, sizeof head - 1);
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>(i % 251);
    TJobFileRAW info;
    info.Folder = folder.string() + "/";
    info.FileName = "raw00112233445566778899aabbccddeeff";
    info.DocName = "Larkspur raw job";
    info.Copies = 3;
    std::ofstream(folder / info.FileName, std::ios::binary) << data;
    std::vector<std::uint32_t> ids;
    info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };

    const auto before = Captures();
    TWinPrinter printer;
    printer.SetPrinter("LarkRaw");
    printer.Title = info.DocName;
    printer.SetCopies(info.Copies);
    auto file = info.CreateFile(printer);
    PrintFile(*file);
    file.reset();
    fs::remove_all(folder);

    ASSERT_EQ(ids.size(), 1u);
    const std::uint32_t id = ids[0];
    ASSERT_GT(id, 0u);
    EXPECT_EQ(FinalJobState(id), "completed");
    auto attrs = JobAttributes(id);
    EXPECT_EQ(attrs["job-id"], std::to_string(id));
    EXPECT_EQ(attrs["job-name"], "Larkspur raw job");
    EXPECT_EQ(attrs["document-format"], "application/vnd.cups-raw");
    EXPECT_TRUE(attrs["copies"].empty() || attrs["copies"] == "1") << attrs["copies"];

    std::set<fs::path> added;
    for (int i = 0; i < 400 && added.empty(); ++i) {
        for (const auto& f : Captures())
            if (!before.count(f))
                added.insert(f);
        if (added.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(added.size(), 1u);
    std::ifstream in(*added.begin(), std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(captured == data + data + data) << captured.size() << " bytes captured";
}

} // namespace
} // namespace lark
