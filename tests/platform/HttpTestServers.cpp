/*
 * Starts a Python script as a child process, reads one line of JSON with its ports from the
 * child's standard output, and keeps the child alive until the program's static objects are
 * destroyed. HttpServers() owns that one process, and its first call also points the own resolver
 * at the stub before a test can resolve a name. A start that fails at any step leaves Plain at 0,
 * which HttpServers() reports in each test that asks. Count() then queries the running script over
 * HTTP.
 */
#include "platform/HttpTestServers.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/Stream.h"
#include "platform/CorHTTP.h"

extern char** environ;

namespace lark::test {

namespace {

// The running script; closing its stdin ends it.
class TServerProcess
{
public:
    TServerProcess()
    {
        std::string folder
            = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/http-XXXXXX";
        if (!::mkdtemp(folder.data()))
            return;
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // The child must not hold the write end of its own stdin, or closing FInput here would
        // never give it end of file.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::string python = "python3", script = LARK_HTTP_FIXTURE;
        char* argv[] = { python.data(), script.data(), folder.data(), nullptr };
        const int error = ::posix_spawnp(&FPid, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        FInput = input[1];
        if (error != 0) {
            // The pid is unspecified after a failed spawn; 0 keeps the destructor from signalling
            // it.
            FPid = 0;
            ::close(output[0]);
            return;
        }
        std::string line;
        char c;
        // Blocks until the script has written its line. If it dies first, the read returns 0,
        // because the parent's copy of the write end is closed above, and the cut-off line then
        // fails to parse.
        while (::read(output[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(output[0]);
        try {
            const Json ports = Json::parse(line);
            FServers.Plain = ports["plain"];
            FServers.Tls = ports["tls"];
            FServers.Tls10 = ports["tls10"];
            FServers.Proxy = ports["proxy"];
            FServers.Alt = ports["alt"];
            FServers.Dns = ports["dns"];
            FServers.CAFile = ports["ca"];
        } catch (const std::exception&) {
            // A conversion may throw after earlier ports were set, so all are cleared and Plain ==
            // 0 stands for the whole failure.
            FServers = {};
        }
    }

    ~TServerProcess()
    {
        if (FInput >= 0)
            ::close(FInput);
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
    }

    const THttpServers& Servers() const { return FServers; }

private:
    pid_t FPid = 0;
    int FInput = -1;
    THttpServers FServers;
};

} // namespace

std::string THttpServers::PlainURL(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(Plain) + path;
}

int THttpServers::Count(const std::string& name) const
{
    HTTPClient client;
    client.Services = {};
    TMemoryStream body;
    // Any other status gives -1, which no real count can be mistaken for.
    if (client.Get(PlainURL("/count/" + name), "", &body) != 200)
        return -1;
    return std::stoi(std::string(body.Bytes().begin(), body.Bytes().end()));
}

TDNSResolverOptions THttpServers::StubResolver() const
{
    return { "127.0.0.1:" + std::to_string(Dns), false, 1000, 1 };
}

const THttpServers& HttpServers()
{
    static const std::unique_ptr<TServerProcess> process = [] {
        auto started = std::make_unique<TServerProcess>();
        SetDNSResolverOptions(started->Servers().StubResolver());
        return started;
    }();
    // Checked outside the initializer, which runs only once, so that later tests fail too and not
    // just the first.
    if (process->Servers().Plain == 0)
        ADD_FAILURE() << "The loopback servers of " << LARK_HTTP_FIXTURE << " did not start";
    return process->Servers();
}

} // namespace lark::test
