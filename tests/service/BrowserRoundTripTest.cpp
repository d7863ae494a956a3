// Headless chromium, trusting only the test authority through a fresh NSS database, loads a page
// from loopback that opens wss://localhost and talks to the router through the server.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestCertificates.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

// POSIX leaves this declaration to the program. Both spawns below hand it on, so certutil and
// chromium see the same HOME as the test.
extern char** environ;

namespace lark {
namespace {

// Runs argv and waits for it; its exit code, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv)
{
    // The pointers refer into the strings of argv, which must stay unchanged until the spawn. The
    // cast only satisfies the signature; the spawn does not write to the arguments.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The "p" form searches PATH, so a bare program name is enough. The error comes back as the
    // return value, not through errno.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A plain HTTP server on 127.0.0.1 that serves one page at "/" and records the path of every
// request to "/result".
class TPageServer
{
public:
    // Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname.
    // The thread starts last because Serve uses the socket at once.
    explicit TPageServer(std::string page) : FPage(std::move(page))
    {
        // Close-on-exec keeps the browser, spawned while this socket is open, from inheriting it.
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(FSocket, 16);
        socklen_t length = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // The join comes before the close, so Serve never polls a descriptor that is already closed.
    // An idle loop notices FStop within its 100 ms poll.
    ~TPageServer()
    {
        FStop = true;
        FThread.join();
        ::close(FSocket);
    }
    std::uint16_t Port() const { return FPort; }
    std::string Result()
    {
        std::lock_guard lock(FMutex);
        return FResult;
    }

private:
    // Handles one connection at a time and one request per connection, which suffices for a single
    // page and keeps all socket work on one thread.
    void Serve()
    {
        while (!FStop) {
            pollfd entry { FSocket, POLLIN, 0 };
            // The timeout exists so that FStop is looked at again even when nobody connects.
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            const int client = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            // TCP may deliver the request in pieces, so it is collected until the blank line that
            // ends the headers. A connection that stays silent for two seconds is given up, or it
            // would block those behind it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd wait { client, POLLIN, 0 };
                if (::poll(&wait, 1, 2000) <= 0)
                    break;
                const auto count = ::recv(client, buffer, sizeof buffer, 0);
                if (count <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            // For "GET / HTTP/1.1" the spaces are at 3 and 5, so the path is the one character at
            // 4. A request without two spaces yields no path and gets an empty answer.
            const auto pathStart = request.find(' ');
            const auto pathEnd = request.find(' ', pathStart + 1);
            const std::string path = pathStart == std::string::npos || pathEnd == std::string::npos
                ? std::string()
                : request.substr(pathStart + 1, pathEnd - pathStart - 1);
            std::string body;
            if (path == "/")
                body = FPage;
            else if (path.rfind("/result", 0) == 0) {
                // The main thread polls Result while this thread writes, hence the lock. A later
                // result replaces an earlier one.
                std::lock_guard lock(FMutex);
                FResult = path;
            }
            // Other paths, such as a favicon request, also get 200 with an empty body. The
            // explicit length and the close tell the browser that the answer is complete.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string FPage;
    int FSocket = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop { false };
    std::mutex FMutex;
    std::string FResult;
    std::thread FThread;
};

// Undoes encodeURIComponent: "%22" becomes a quote. A percent sign without two characters after it
// is copied as it stands, and "+" is kept because that function writes spaces as "%20". Two
// characters that are not hex make stoi throw.
std::string PercentDecode(const std::string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            result += text[i];
    }
    return result;
}

// The set-up order follows the dependencies: the NSS database before the browser, the TLS server
// before the page that names its port, and the page server before the allowed origin that names
// its port.
TEST(BrowserRoundTripTest, ChromiumTrustingOnlyOurAuthorityTalksToTheRouter)
{
    const char* chromium = "/usr/bin/chromium";
    // Only -1, "could not run", counts here; the exit code of the help call does not matter.
    if (::access(chromium, X_OK) != 0 || RunProgram({ "certutil", "-H" }) < 0)
        GTEST_SKIP() << "chromium or certutil is not installed";

    // The private HOME of the test: chromium reads the NSS database under it.
    const std::string home = std::getenv("HOME");
    const std::string nssdb = home + "/.pki/nssdb";
    ::mkdir((home + "/.pki").c_str(), 0700);
    ::mkdir(nssdb.c_str(), 0700);
    const std::string authorityFile = home + "/authority.pem";
    // The temporary stream is closed at the end of this statement, so certutil finds the complete
    // file.
    std::ofstream(authorityFile) << test::GetTestCertificates().AuthorityPem;
    ASSERT_EQ(RunProgram({ "certutil", "-d", "sql:" + nssdb, "-N", "--empty-password" }), 0);
    // "C,," trusts the authority to issue TLS server certificates and for nothing else.
    ASSERT_EQ(RunProgram({ "certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "Lark Test Authority",
                           "-i", authorityFile }),
              0);

    TMemoryEventLog log;
    auto factory = std::make_shared<THandlerFactory>();
    std::vector<std::string> origins;
    std::vector<std::shared_ptr<TSubscriberManager>> routers;
    auto server = std::make_unique<THTTPSServerListeningThread>(0);
    server->RegisterGet = nullptr;
    server->CertStorage
        = { test::GetTestCertificates().ServerChainPem, test::GetTestCertificates().ServerKeyPem };
    std::string allowed;
    server->OnCheckOrigin
        = [&](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
              // Recorded before the check, so that a refused origin also shows up in the
              // comparison at the end.
              origins.push_back(origin);
              if (origin != allowed)
                  return false;
              routers.push_back(TSubscriberManager::Create(nullptr, log, connection, factory));
              return true;
          };
    server->Start();
    // BoundPort is read only after the status has left 1; until then the main thread keeps working
    // off its queue.
    MainThread::PumpWhile([&] { return server->Status() != 1; });

    const std::string port = std::to_string(server->BoundPort());
    // The reply travels back as a query string, encoded because its quotes and spaces would break
    // the request line. The error handler reports too, so a refused connection ends the wait early
    // instead of running into the time limit.
    TPageServer page("<!DOCTYPE html><html><body><script>\n"
                     "const ws = new WebSocket('wss://localhost:"
                     + port
                     + "/');\n"
                       "ws.onopen = () => ws.send(JSON.stringify({ id: '1', type: 'printers_list' }));\n"
                       "ws.onmessage = (e) => { fetch('/result?' + encodeURIComponent(e.data)); };\n"
                       "ws.onerror = () => { fetch('/result?error'); };\n"
                       "</script></body></html>");
    // A browser sends its origin as scheme, host and port without a trailing slash, and the check
    // compares the exact string.
    allowed = "http://127.0.0.1:" + std::to_string(page.Port());

    const std::string profile = home + "/chromium-profile";
    std::vector<std::string> argv = { chromium,
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile };
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back(allowed + "/");
    // Taken only after the last push_back, since growing argv could move its strings and leave
    // these pointers dangling.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t browser = 0;
    // Its chatter (no system bus here) goes to a file of the test folder.
    const std::string chatter = home + "/chromium.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: descriptor 1 is opened on the file first, then 2 is made a copy of
    // it.
    posix_spawn_file_actions_addopen(&actions, 1, chatter.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&browser, chromium, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    // A guard against a browser that never gets there, not a speed check.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool exited = false;
    MainThread::PumpWhile([&] {
        int status = 0;
        // Once waitpid has reaped the browser its pid is no longer ours, so exited stops further
        // waits here and the kill below.
        if (!exited && ::waitpid(browser, &status, WNOHANG) == browser)
            exited = true;
        return page.Result().empty() && !exited && std::chrono::steady_clock::now() < giveUp;
    });
    const std::string result = PercentDecode(page.Result());
    if (!exited) {
        ::kill(browser, SIGTERM);
        ::waitpid(browser, nullptr, 0);
    }

    EXPECT_EQ(origins, std::vector<std::string> { allowed });
    // The expected answer is an error, but it carries the request's id "1", which shows that the
    // message reached the router and that its reply came back to the page.
    EXPECT_EQ(result,
              "/result?{ \"id\" : \"1\", \"type\" : \"error\", \"data\" : \"Error: Malformed message. "
              "Operation not "
              "supported or invalid message\" }");
    // The server goes first, while the variables its callback refers to still exist.
    server.reset();
    EXPECT_EQ(routers.size(), 1u);
}

} // namespace
} // namespace lark
