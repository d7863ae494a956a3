// The program itself, as the run command starts it: exit codes of the command line and of a
// start-up error, and the running service without a display: loopback only, the welcome for an
// allowed origin, the 403 refusal, "getInstances" for any origin, and headless chromium talking
// to it. The vault is made beforehand, so the program never reaches the system-wide trust step.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LoopbackPort.h"
#include "app/CertVault.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "platform/PrivateFiles.h"
#include "platform/SitePermissions.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// A connection that is taken up is enough; nothing is sent, and the socket is closed at once.
bool Answers(std::uint16_t port)
{
    const int fd = test::ConnectLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// The upgrade of one WebSocket over TLS to 127.0.0.1, trusting only caFile: the status line and
// the first frame after a 101.
struct TUpgrade
{
    // Stays empty when the connection, the TLS handshake or the reply failed.
    std::string StatusLine;
    // Stays -1 until a whole frame has arrived.
    int Opcode = -1;
    std::string FirstMessage;
    // The code of a close frame.
    int CloseCode() const
    {
        // The code is in the first two payload bytes, high byte first: 1 and 147 give 1 * 256 +
        // 147 = 403. The casts keep a byte above 127 from turning negative. Any other frame, or a
        // close without a code, gives -1.
        return Opcode == 8 && FirstMessage.size() >= 2
            ? int(std::uint8_t(FirstMessage[0])) << 8 | std::uint8_t(FirstMessage[1])
            : -1;
    }
};

TUpgrade
Upgrade(std::uint16_t port, const std::string& caFile, const std::string& path, const std::string& origin)
{
    TUpgrade result;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // With no default roots loaded, caFile is the whole trust; a certificate it does not cover
    // makes SSL_connect fail.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1)
        return result;
    const int fd = test::ConnectLoopback(port);
    if (fd < 0)
        return result;
    // After ten seconds without data a read fails, which ends the loops below instead of leaving
    // the test hanging.
    timeval timeout { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    {
        // SSL_set_fd does not take over the socket, so it is closed by hand at the end.
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        // The connection goes to an address, so the name to look for in the certificate has to be
        // given.
        SSL_set1_host(ssl.get(), "localhost");
        if (SSL_connect(ssl.get()) == 1) {
            // The key can be the same for every call, because the accept value in the reply is not
            // compared.
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port)
                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                  "dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\nOrigin: "
                + origin + "\r\n\r\n";
            SSL_write(ssl.get(), request.data(), int(request.size()));
            std::string bytes;
            char buffer[4096];
            // Adds one chunk to bytes; false on a closed connection, an error or the timeout.
            const auto read = [&] {
                const int count = SSL_read(ssl.get(), buffer, sizeof buffer);
                if (count > 0)
                    bytes.append(buffer, std::size_t(count));
                return count > 0;
            };
            // The headers may arrive in pieces, and the last piece may already bring the start of
            // the first frame, so what follows the blank line is kept.
            while (bytes.find("\r\n\r\n") == std::string::npos && read()) { }
            result.StatusLine = bytes.substr(0, bytes.find("\r\n"));
            if (result.StatusLine.find(" 101 ") != std::string::npos) {
                bytes.erase(0, bytes.find("\r\n\r\n") + 4);
                // A server frame: FIN + text, an unmasked length of 7 or 7+16 bits.
                while (bytes.size() < 4 && read()) { }
                // The low seven bits of the second byte are the length if they are below 126: 0x81
                // 0x05 opens a text frame of 5 bytes, 7 with its header. The wait for 4 bytes
                // suits the close frame too, which has a 2-byte header and a 2-byte code.
                std::size_t header = 2, length = std::uint8_t(bytes.size() > 1 ? bytes[1] : 0) & 0x7f;
                // 126 says that the real length is in the next two bytes, high byte first: 0x01
                // 0x2c is 300, so 304 bytes are needed with the header of 4.
                if (length == 126 && bytes.size() >= 4) {
                    length = std::size_t(std::uint8_t(bytes[2])) << 8 | std::uint8_t(bytes[3]);
                    header = 4;
                }
                while (bytes.size() < header + length && read()) { }
                if (bytes.size() >= header + length) {
                    // The low four bits are the opcode: 0x81 is text, 1, and 0x88 is close, 8.
                    result.Opcode = std::uint8_t(bytes[0]) & 0x0f;
                    result.FirstMessage = bytes.substr(header, length);
                }
            }
        }
    }
    ::close(fd);
    return result;
}

// Gives a test its own data and runtime folders and runs the program in them, either to its end
// with Run or as a service with StartService. Every test makes its vault before it starts the
// program. Lists written by the test reach the program because both sides see the same
// XDG_DATA_HOME.
class ProgramTest : public ::testing::Test
{
protected:
    ProgramTest()
        : FRoot(fs::path(std::getenv("TMPDIR")) / NewTempName("program")),
          FDataEnv("XDG_DATA_HOME", DataHome())
    {
        fs::create_directories(FRoot / "runtime");
        fs::permissions(FRoot / "runtime", fs::perms::owner_all);
        FEnvironment = QProcessEnvironment::systemEnvironment();
        FEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), Q(DataHome()));
        FEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), Q((FRoot / "runtime").string()));
        FEnvironment.remove(QStringLiteral("DISPLAY"));
        FEnvironment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        FEnvironment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // SANE with the test back end only: the stock back ends probe the network.
        FEnvironment.insert(QStringLiteral("SANE_CONFIG_DIR"), QStringLiteral(LARK_SANE_CONFIG_DIR));
    }
    ~ProgramTest() override
    {
        // True when, for example, a test stopped at a failed assertion. The service has to end
        // before its folders are removed.
        if (FService.state() != QProcess::NotRunning) {
            FService.terminate();
            FService.waitForFinished(10000);
        }
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }

    std::string DataHome() const { return (FRoot / "data").string(); }

    // A vault of the program's own settings, made here.
    TVaultSettings MakeVault()
    {
        TVaultSettings settings = GetVaultSettings("", "");
        settings.AuthorityKeyBits = 2048;
        CreateVault(settings);
        return settings;
    }

    struct TRun
    {
        // -1 also stands for a crash and for a run that was killed after 60 seconds.
        int ExitCode = -1;
        std::string Errors;
    };
    TRun Run(const std::vector<std::string>& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(FEnvironment);
        QStringList list;
        for (const auto& argument : arguments)
            list << Q(argument);
        process.start(QStringLiteral(LARK_PROGRAM), list);
        TRun run;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.Errors = process.readAllStandardError().toStdString();
        return run;
    }

    // Starts the service on port and waits until it answers there.
    bool StartService(std::uint16_t port)
    {
        // A first run with --Port stores the setting and ends; the service is then started without
        // arguments and takes the port from the configuration. A port that could not be stored
        // stops here.
        if (Run({ "--Port=" + std::to_string(port) }).ExitCode != 0)
            return false;
        FService.setProcessEnvironment(FEnvironment);
        FService.setProcessChannelMode(QProcess::ForwardedChannels);
        FService.start(QStringLiteral(LARK_PROGRAM), {});
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (!Answers(port)) {
            // Pauses up to 20 ms between two tries and also notices a service that ended early;
            // the deadline covers one that runs but does not listen.
            if (FService.waitForFinished(20) || std::chrono::steady_clock::now() > giveUp)
                return false;
        }
        return true;
    }

    // Declared before FDataEnv, whose initializer calls DataHome and so needs FRoot.
    fs::path FRoot;
    TScopedEnv FDataEnv;
    QProcessEnvironment FEnvironment;
    QProcess FService;
};

TEST_F(ProgramTest, CommandLineAndStartupErrorsEndWithTheirCodes)
{
    MakeVault();
    const fs::path notPem = FRoot / "not-a-certificate.pem";
    // The stream is a temporary, so the file is written and closed before the program reads it.
    std::ofstream(notPem) << "hello";
    const struct
    {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode;
        // Looked for in the standard error output, the one stream that Run keeps.
        std::string Shown;
    } rows[] = {
        { "version", { "--version" }, 0, GetFileVersionText() },
        { "verbose setting", { "--ProxyPort=3128", "--verbose" }, 0, "ProxyPort=3128" },
        { "trust step refuses what is no authority",
          { "--install-system-trust=" + notPem.string() },
          1,
          "not one certificate authority" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TRun run = Run(row.Arguments);
        EXPECT_EQ(run.ExitCode, row.ExitCode);
        EXPECT_NE(run.Errors.find(row.Shown), std::string::npos) << run.Errors;
    }

    // A configuration file that cannot be read stops the start with its error, exit code 0.
    std::ofstream(GetDataFolder() + LowerCaseAscii(InternalName) + ".config") << "<CONFIG broken";
    // Comes after the table because the broken file in the data folder could stop the other runs
    // as well.
    const TRun broken = Run({});
    EXPECT_EQ(broken.ExitCode, 0);
    EXPECT_FALSE(broken.Errors.empty());
}

TEST_F(ProgramTest, HeadlessServiceListensOnLoopbackAndChecksOrigins)
{
    const TVaultSettings vault = MakeVault();
    AddSiteToList("allowed.test", true);
    AddSiteToList("blocked.test", false);
    const std::uint16_t port = test::FreeLoopbackPort();
    ASSERT_TRUE(StartService(port));

    // The socket table: only the loopback addresses listen on the port.
    QProcess ss;
    ss.start(QStringLiteral("ss"), { QStringLiteral("-ltnH") });
    ASSERT_TRUE(ss.waitForFinished(10000));
    std::istringstream table(ss.readAllStandardOutput().toStdString());
    std::vector<std::string> addresses;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string state, receive, send, local;
        fields >> state >> receive >> send >> local;
        // The colon belongs to the comparison: for port 8000 it keeps out an address that ends in
        // 18000.
        if (local.size() > std::to_string(port).size() && local.ends_with(":" + std::to_string(port)))
            addresses.push_back(local);
    }
    std::sort(addresses.begin(), addresses.end());
    const std::string suffix = ":" + std::to_string(port);
    // Sorting puts the digit before the bracket, so the order is fixed. A listener on all
    // interfaces would show up as another address and fail the comparison.
    EXPECT_EQ(addresses, (std::vector<std::string> { "127.0.0.1" + suffix, "[::1]" + suffix }));

    const std::string ca = GetCACertCopyPath(vault);
    const TUpgrade allowed = Upgrade(port, ca, "/", "https://allowed.test");
    EXPECT_NE(allowed.StatusLine.find(" 101 "), std::string::npos) << allowed.StatusLine;
    EXPECT_EQ(allowed.Opcode, 1);
    EXPECT_EQ(allowed.FirstMessage,
              "{ \"version\" : \"" + GetFileVersionText() + "\", \"connection\" : \"CONNECTED\" }");

    // Refused: the close with 403 is the first and only frame. Nobody can answer the site question
    // without a display, so a site that no list names stays out as well.
    for (const char* origin : { "https://blocked.test", "https://unknown.test" }) {
        SCOPED_TRACE(origin);
        // The refusal comes after the upgrade: CloseCode can be 403 only if a 101 was followed by
        // a close frame.
        EXPECT_EQ(Upgrade(port, ca, "/", origin).CloseCode(), 403);
    }
    EXPECT_TRUE(LoadTextFileList(GetDataFolder() + "block_list")
                == std::vector<std::string> { "blocked.test" });

    const TUpgrade instances = Upgrade(port, ca, "/?getInstances", "https://blocked.test");
    EXPECT_NE(instances.StatusLine.find(" 101 "), std::string::npos);
    EXPECT_EQ(instances.FirstMessage.rfind("{ \"instances\" : [", 0), 0u) << instances.FirstMessage;

    // SIGTERM ends the service through its clean-up: the log's last entries are in the file.
    FService.terminate();
    ASSERT_TRUE(FService.waitForFinished(30000));
    EXPECT_EQ(FService.exitCode(), 0);
}

TEST_F(ProgramTest, ChromiumFromAnAllowedOriginGetsTheWelcomeThenPingAnswers)
{
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0 || ::access("/usr/bin/certutil", X_OK) != 0)
        GTEST_SKIP() << "chromium or certutil is not installed";
    const TVaultSettings vault = MakeVault();
    const std::uint16_t port = test::FreeLoopbackPort();
    const std::uint16_t pagePort = test::FreeLoopbackPort();
    // The page's origin has a port, and the list entry has to name it.
    AddSiteToList("127.0.0.1:" + std::to_string(pagePort), true);
    ASSERT_TRUE(StartService(port));

    // The browser trusts the authority through the user's NSS database.
    const std::string nssdb = std::string(std::getenv("HOME")) + "/.pki/nssdb";
    fs::create_directories(nssdb);
    QProcess certutil;
    certutil.start(QStringLiteral("certutil"),
                   { QStringLiteral("-d"), Q("sql:" + nssdb), QStringLiteral("-N"),
                     QStringLiteral("--empty-password") });
    // The result is not checked, since the database may be there already from an earlier run; the
    // import below is checked.
    certutil.waitForFinished(30000);
    // C in the first trust field makes the authority valid for TLS servers; the other two fields
    // stay empty.
    certutil.start(QStringLiteral("certutil"),
                   { QStringLiteral("-d"), Q("sql:" + nssdb), QStringLiteral("-A"), QStringLiteral("-t"),
                     QStringLiteral("C,,"), QStringLiteral("-n"), QStringLiteral("Lark Program Test"),
                     QStringLiteral("-i"), Q(GetCACertCopyPath(vault)) });
    ASSERT_TRUE(certutil.waitForFinished(30000));
    ASSERT_EQ(certutil.exitCode(), 0);

    // The page reports the first two messages of its connection and the answer to a
    // "getInstances" connection in the path of one request, which the page server logs.
    const fs::path site = FRoot / "site";
    fs::create_directories(site);
    const std::string url = "wss://localhost:" + std::to_string(port);
    // The first message makes the page send the ping, so messages ends up as the welcome and then
    // what follows the ping. The page reports once it has two messages and the instances, or after
    // 20 seconds with what it has; reported keeps it to one request.
    std::ofstream(site / "index.html")
        << "<!DOCTYPE html><html><body><script>\n"
           "const got = { messages: [], instances: null };\n"
           "let reported = false;\n"
           "function report() { if (reported) return; reported = true;\n"
           "  fetch('/result?' + encodeURIComponent(JSON.stringify(got))); }\n"
           "function check() { if (got.messages.length >= 2 && got.instances !== null) report(); }\n"
           "const ws = new WebSocket('"
        << url
        << "/');\n"
           "ws.onmessage = (e) => { got.messages.push(e.data);\n"
           "  if (got.messages.length == 1) ws.send(JSON.stringify({ id: '1', type: 'ping' })); check(); };\n"
           "const info = new WebSocket('"
        << url
        << "/?getInstances');\n"
           "info.onmessage = (e) => { got.instances = e.data; check(); };\n"
           "setTimeout(report, 20000);\n"
           "</script></body></html>";
    // Python's server writes a line for each request to standard error, also for /result, which is
    // no file in the site and gets a 404.
    QProcess pages;
    pages.start(QStringLiteral("python3"),
                { QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                  QStringLiteral("127.0.0.1"), QString::number(pagePort), QStringLiteral("--directory"),
                  Q(site.string()) });
    ASSERT_TRUE(pages.waitForStarted(10000));
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!Answers(pagePort) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);

    QStringList arguments = { QStringLiteral("--headless"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("--disable-quic"),
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--disable-background-networking"),
                              QStringLiteral("--disable-component-update"),
                              QStringLiteral("--disable-sync"),
                              Q("--user-data-dir=" + (FRoot / "profile").string()) };
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    arguments << Q("http://127.0.0.1:" + std::to_string(pagePort) + "/");
    QProcess browser;
    browser.setStandardOutputFile(Q((FRoot / "chromium.log").string()));
    browser.setStandardErrorFile(Q((FRoot / "chromium.log").string()));
    browser.start(QString::fromUtf8(chromium), arguments);
    ASSERT_TRUE(browser.waitForStarted(30000));

    // A guard against a browser that never gets there, not a speed check.
    std::string log, result;
    // Takes what stands between the question mark and the space before HTTP. That ending also
    // keeps a half-arrived line from matching.
    const std::regex resultLine("\"GET /result\\?([^ ]*) HTTP");
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (result.empty() && std::chrono::steady_clock::now() < deadline
           && browser.state() != QProcess::NotRunning) {
        pages.waitForReadyRead(100);
        // A line can come in several pieces, so the log is collected and searched as a whole.
        log += pages.readAllStandardError().toStdString();
        std::smatch match;
        // Undoes encodeURIComponent. match points into log, so its text is used before log grows
        // again.
        if (std::regex_search(log, match, resultLine))
            result = QByteArray::fromPercentEncoding(QByteArray::fromStdString(match[1].str())).toStdString();
    }
    // Both processes are stopped before the assertions, which would leave the test at the first
    // failure.
    browser.terminate();
    browser.waitForFinished(10000);
    pages.terminate();
    pages.waitForFinished(10000);

    ASSERT_FALSE(result.empty()) << "the page reported nothing";
    const auto got = nlohmann::json::parse(result);
    ASSERT_TRUE(got["messages"].is_array());
    ASSERT_GE(got["messages"].size(), 1u);
    EXPECT_EQ(got["messages"][0],
              "{ \"version\" : \"" + GetFileVersionText() + "\", \"connection\" : \"CONNECTED\" }");
    // null here would mean that the page's 20 seconds passed without an answer.
    ASSERT_TRUE(got["instances"].is_string()) << "getInstances answers a page of any origin";
    EXPECT_EQ(got["instances"].get<std::string>().rfind("{ \"instances\" : [", 0), 0u);
    // The answer, and possibly the final message after it before the page reported.
    ASSERT_GE(got["messages"].size(), 2u) << "the ping got an answer";
    const std::string answer = got["messages"][1];
    EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
}

} // namespace
} // namespace lark
