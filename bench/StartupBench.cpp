// Start to listening: the program started without a display, with an existing vault, until its
// port completes a TLS handshake on 127.0.0.1 (the process is ended outside the timing). Beside
// it, in the same run, the start and end of a bare Qt Widgets application on the offscreen
// platform, what any Qt program of this machine costs at least. Goal: under 300 ms.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "LoopbackPort.h"
#include "app/CertVault.h"
#include "common/CorUtils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t Spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

int Wait(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One TLS handshake with the server on 127.0.0.1:port.
bool Handshake(SSL_CTX* context, std::uint16_t port)
{
    const int fd = lark::test::ConnectLoopback(port);
    if (fd < 0)
        return false;
    bool done = false;
    {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        done = SSL_connect(ssl) == 1;
        SSL_free(ssl);
    }
    ::close(fd);
    return done;
}

// A private home with a vault and the port stored, made once for the whole run.
struct TSetup
{
    TSetup()
    {
        Root = fs::temp_directory_path() / ("lark-startup-bench-" + std::to_string(::getpid()));
        fs::create_directories(Root / "runtime");
        fs::permissions(Root / "runtime", fs::perms::owner_all);
        ::setenv("HOME", Root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (Root / "runtime").c_str(), 1);
        ::setenv("TMPDIR", Root.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        // SANE with the test back end only: the stock back ends probe the network.
        ::setenv("SANE_CONFIG_DIR", LARK_SANE_CONFIG_DIR, 1);
        const lark::TVaultSettings vault = lark::GetVaultSettings("", "");
        lark::CreateVault(vault);
        CAFile = lark::GetCACertCopyPath(vault);
        Port = lark::test::FreeLoopbackPort();
        Ok = Wait(Spawn({ LARK_PROGRAM, "--Port=" + std::to_string(Port) })) == 0;
    }
    ~TSetup()
    {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    fs::path Root;
    std::string CAFile;
    std::uint16_t Port = 0;
    bool Ok = false;
};

TSetup& Setup()
{
    static TSetup setup;
    return setup;
}

void BM_StartToListening(benchmark::State& state)
{
    TSetup& setup = Setup();
    if (!setup.Ok) {
        state.SkipWithError("the program could not store its port");
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, setup.CAFile.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = Spawn({ LARK_PROGRAM });
        bool listening = false;
        while (!listening) {
            listening = Handshake(context, setup.Port);
            int status = 0;
            if (!listening && ::waitpid(pid, &status, WNOHANG) == pid)
                break;
            if (!listening)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        ::kill(pid, SIGTERM);
        Wait(pid);
        if (!listening) {
            state.SkipWithError("the program ended before it listened");
            break;
        }
    }
    SSL_CTX_free(context);
}
BENCHMARK(BM_StartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareQtApplication(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Wait(Spawn({ LARK_BARE_QT_APP }));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_BareQtApplication)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
