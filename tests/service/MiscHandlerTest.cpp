// The one-shot requests through the router over a fake connection: the exact reply of every type
// (printer queries against the private CUPS server), the session certificate with a password
// encrypted to it, IPP messages to the private server and to hosts that are not allowed, the site
// lists, and the requests that run on a worker while the page's other requests are answered.
#include "service/MiscHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CrLfLines.h"
#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "common/Base64.h"
#include "common/Wmi.h"
#include "devices/NetUtils.h"
#include "platform/EventLog.h"
#include "platform/FontList.h"
#include "platform/PrivateFiles.h"
#include "platform/SerialPortList.h"
#include "platform/SitePermissions.h"
#include "platform/SystemInfo.h"
#include "platform/WmiProviders.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "service/Certificates.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/SubscriberManager.h"
#include "support/DeviceTestSupport.h"
#include "support/PrivateCups.h"
#include "support/ScopedEnv.h"

namespace lark::test {
namespace {

// Sends one-shot requests through a real router over a fake connection and compares the frames
// that come back. TPage owns the connection and the router and keeps weak references to the
// handlers made, while MiscHandlerTest supplies the authority, the log and the clean-up of the
// site lists. Some replies are produced on workers and handed to the GUI thread, so a test has to
// pump, through RepliesOf, ReplyData or WaitForHandlers, before it judges the outcome. The printer
// queries rely on a private CUPS server that this environment brings up before the first test.
class TCupsEnvironment : public TPrivateCupsEnvironment
{
public:
    TCupsEnvironment() : TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE) { }
    void SetUp() override
    {
        TPrivateCupsEnvironment::SetUp();
        // A fatal failure in the base's SetUp merely returns from that function, so it has to be
        // asked for here before providers are registered on top of it.
        if (!::testing::Test::HasFatalFailure())
            RegisterSpoolerWmiProviders(WmiService());
    }
};

// The variable exists for its initializer, which registers the environment before the tests are
// run; GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TCupsEnvironment);

const std::string PageOrigin = "https://pages.example";
// The allow-list entry of the page's site, as the site dialog writes it.
const std::string PageSite = "pages.example";

std::string Request(const std::string& id, const std::string& type, const Json& data)
{
    // The data is serialized on its own first, so the envelope holds it as a string: an empty
    // object arrives as "data":"{}", not as a nested object.
    return ToCompactJSONText(Json { { "id", id }, { "type", type }, { "data", ToCompactJSONText(data) } });
}

// One connection of a page with its router, whose handlers the factory makes; every handler made
// is remembered, so that a test can wait for the last one to be gone.
struct TPage
{
    TPage(MainWindow* owner,
          EventLog& log,
          std::shared_ptr<const TCertificateWithKey> authority,
          const std::string& origin = PageOrigin)
        : Conn(std::make_shared<TFakeConnection>(origin))
    {
        auto factory = std::make_shared<THandlerFactory>();
        // Registers the real creators first; the loop below then puts a recording creator in place
        // of each one that exists.
        RegisterMiscHandlers(*factory);
        for (const TMessageType& type : MessageTypes) {
            // The creator keeps a pointer to this page, so a TPage must stay where it was built;
            // the tests hold it by unique_ptr or as a local.
            auto creator = [this](const std::shared_ptr<SubscriberManager>& manager, int kind,
                                  const std::string& id) -> std::shared_ptr<Subscriber> {
                auto handler = std::make_shared<TMiscHandler>(manager, kind, id);
                // Made holds a weak reference, so recording a handler does not prolong its life
                // and expired() tells when the last owner has let go.
                Made.push_back(handler);
                return handler;
            };
            // A second factory with just the misc handlers answers whether the type is one of
            // theirs: Create gives null for a type it has no creator for. The handler it makes
            // otherwise is dropped at once and never reaches Made.
            THandlerFactory probe;
            RegisterMiscHandlers(probe);
            if (probe.Create(nullptr, type.Code, "probe"))
                factory->Register(type.Code, creator);
        }
        Router = TSubscriberManager::Create(owner, log, Conn, factory, std::move(authority));
    }
    ~TPage() { End(); }

    void End()
    {
        // The connection ends before the wait, so a worker that finishes late finds it gone. This
        // also runs from the destructor when a test has already ended the connection itself.
        Conn->End();
        WaitForHandlers();
    }
    // Until every handler made so far has been destroyed (a worker may still hold one).
    void WaitForHandlers()
    {
        // Pumps instead of sleeping, because a worker's handler is let go on this thread, by work
        // that has to be run here. With no handler made the condition holds at once; when the time
        // runs out the expectation fails.
        EXPECT_TRUE(PumpUntil([&] {
            for (const auto& handler : Made)
                if (!handler.expired())
                    return false;
            return true;
        }));
    }
    void Send(const std::string& id, const std::string& type, const Json& data = Json::object())
    {
        Conn->DeliverText(Request(id, type, data));
    }
    // The frames of the id once its final message has come.
    std::vector<std::string> RepliesOf(const std::string& id)
    {
        // The end is recognized by the exact text of the final message, so a final message in any
        // other form does not stop the wait.
        const std::string last = LastText(id);
        std::vector<std::string> replies;
        PumpUntil([&] {
            // Each round scans the connection's frames from the start, so the result is emptied
            // first; otherwise a frame seen in two rounds would be listed twice.
            replies.clear();
            bool ended = false;
            for (const TFrame& frame : Conn->Frames()) {
                // With exceptions off, a frame that is not JSON gives a discarded value, which
                // is_object() rejects, instead of throwing in the middle of the pump.
                const Json envelope = Json::parse(frame.Data, nullptr, false);
                if (!frame.Binary && envelope.is_object() && envelope.value("id", "") == id) {
                    replies.push_back(frame.Data);
                    ended = ended || frame.Data == last;
                }
            }
            return ended;
        });
        // The result of the wait is not checked: after a time-out the caller gets the frames that
        // did come, and its comparison then shows them.
        return replies;
    }
    // The "data" of the id's single reply; null when the reply is not [message, final message].
    Json ReplyData(const std::string& id)
    {
        const std::vector<std::string> replies = RepliesOf(id);
        // A failed request may also end with two frames, so the count is not enough; the type test
        // below turns a first frame that is not a "message" into null.
        if (replies.size() != 2 || replies[1] != LastText(id))
            return nullptr;
        const Json envelope = Json::parse(replies[0]);
        return envelope.value("type", "") == "message" ? envelope["data"] : Json(nullptr);
    }

    std::shared_ptr<TFakeConnection> Conn;
    std::shared_ptr<TSubscriberManager> Router;
    std::vector<std::weak_ptr<Subscriber>> Made;
};

class MiscHandlerTest : public testing::Test
{
protected:
    // The authority is made once for the suite and shared as const by the pages, since generating
    // an RSA key for each test would be slow.
    static void SetUpTestSuite()
    {
        TCertificateSettings settings;
        settings.ProductName = "Larkspur";
        settings.CompanyName = "Larkspur Test";
        settings.CountryCode = "US";
        settings.AuthorityKeyBits = 2048;
        Authority = std::make_shared<const TCertificateWithKey>(CreateCACertificate(settings));
    }
    // Lets go of the OpenSSL objects here rather than during static destruction, when the
    // library's own exit handler may already have run.
    static void TearDownTestSuite() { Authority.reset(); }

    MiscHandlerTest()
    {
        MakeGlobalPrinter();
        MigrateSiteLists();
    }
    ~MiscHandlerTest() override
    {
        // The page goes first: its End waits for handlers that may still be using the global
        // printer. Removing the list files then gives the next test empty lists; for a file that
        // was not written the call just fails.
        Page.reset();
        FreeGlobalPrinter();
        std::remove((GetDataFolder() + "allow_list").c_str());
        std::remove((GetDataFolder() + "block_list").c_str());
    }

    std::unique_ptr<TPage> MakePage(const std::string& origin = PageOrigin)
    {
        // Pages made in one test share owner, log and authority, so what differs between them
        // belongs to the connection.
        return std::make_unique<TPage>(&Owner, Log, Authority, origin);
    }

    static inline std::shared_ptr<const TCertificateWithKey> Authority;
    TFakeMainWindow Owner;
    TMemoryEventLog Log;
    // Built before the constructor's body runs, thus before MakeGlobalPrinter; that works because
    // requests are sent from the test bodies. It has to stay below Owner and Log, which it is
    // given by address and reference.
    std::unique_ptr<TPage> Page = MakePage();
};

std::string UserName()
{
    // Looks up the effective user in the password database rather than in the environment, where a
    // variable may be unset or changed; without an entry the result is empty.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

Json Strings(const std::vector<std::string>& names)
{
    // Starts as an array on purpose: a default Json is null and would stay null for an empty list,
    // while the reply then has [].
    Json array = Json::array();
    for (const auto& name : names)
        array.push_back(name);
    return array;
}

TEST_F(MiscHandlerTest, EveryTypeRepliesOnceThenEnds)
{
    const Json trays = { { "printer_name", "LarkTrays" } };
    // Values that depend on the machine, such as fonts or serial ports, are computed by calling
    // the functions directly; the others are literals. In the get_paper_info row right and bottom
    // are positions, not margins: 2550 - 2475 leaves 75, the same as left, and 6600 - 6300 leaves
    // 300, the same as top.
    const struct
    {
        const char* Type;
        Json Data;
        std::string Reply; // the text of the reply's "data", or of the error reply's text
        bool Error;
    } rows[] = {
        { "about", Json::object(), R"({ "result" : "1.0.0.0" })", false },
        { "update", Json::object(), R"({ "result" : "Not implemented yet" })", false },
        { "ping", Json::object(), R"({ "pong" : null })", false },
        // Data the request does not need is ignored.
        { "ping", { { "extra", 1 } }, R"({ "pong" : null })", false },
        { "scanner_list", Json::object(), R"({ "result" : [] })", false },
        { "get_user", Json::object(), ToJSONText(Json { { "result", UserName() } }), false },
        { "get_device_id", Json::object(), ToJSONText(Json { { "result", GetDeviceId() } }), false },
        { "mac_address", Json::object(), ToJSONText(Json { { "result", TNetUtils::GetMacAddress() } }),
          false },
        { "fonts_list", Json::object(), ToJSONText(Json { { "result", Strings(GetFontFamilies()) } }),
          false },
        { "serial_ports_list", Json::object(), ToJSONText(Json { { "result", Strings(ListSerialPorts()) } }),
          false },
        { "get_default_paper_name", trays, R"({ "result" : "Letter" })", false },
        { "get_default_tray_name", { { "printer_name", "default" } }, R"({ "result" : "Tray 1" })", false },
        { "get_papers", trays,
          R"({ "result" : { "papers" : ["Letter", "A4", "Legal", "Japanese Postcard"] } })", false },
        { "get_trays", trays,
          R"({ "result" : { "trays" : ["Automatic", "Tray 1", "Tray 2", "Manual Feed"] } })", false },
        { "get_media_types", trays,
          R"({ "result" : { "mediaTypes" : ["Plain Paper", "Transparency", "Glossy Photo"] } })", false },
        { "get_paper_info",
          { { "printer_name", "LarkTrays" }, { "paper_name", "Letter" } },
          R"({ "result" : { "dpi" : 300, "width" : 2550, "height" : 6600, "printableArea" : )"
          R"({ "left" : 75, "top" : 300, "right" : 2475, "bottom" : 6300 } } })",
          false },
        { "get_papers", Json::object(), R"({ "result" : {} })", false },
        { "printer_delete_jobs", { { "printer_name", "LarkPdf" } }, "{}", false },
        { "printer_delete_jobs", Json::object(), "{}", false },
        // A service's failure is the error reply, and no reply message comes before it.
        { "get_trays",
          { { "printer_name", "NoSuchQueue" } },
          "Printer \"NoSuchQueue\" doesn't exist.",
          true },
        { "printer_delete_jobs",
          { { "printer_name", "NoSuchQueue" } },
          "Printer \"NoSuchQueue\" doesn't exist.",
          true },
        { "get_paper_info",
          { { "printer_name", "LarkTrays" }, { "paper_name", "Foo" } },
          "Paper \"Foo\" not supported!",
          true },
    };
    int serial = 0;
    for (const auto& row : rows) {
        // A fresh id for each row, r1 to r22, because RepliesOf searches all frames of the
        // connection and would mix the replies of rows sharing an id.
        const std::string id = "r" + std::to_string(++serial);
        SCOPED_TRACE(std::string(row.Type) + " " + ToCompactJSONText(row.Data));
        Page->Send(id, row.Type, row.Data);
        const std::string first = row.Error ? ErrorText(id, row.Reply) : MessageText(id, row.Reply);
        // Comparing the whole vector also rules out an extra frame, such as a message sent ahead
        // of an error.
        EXPECT_EQ(Page->RepliesOf(id), (std::vector<std::string> { first, LastText(id) }));
    }
    // Only the failures were logged, each with its text.
    const std::vector<TEventLogEntry> entries = Log.Entries();
    // Fatal, since the next line indexes the third entry. The failing rows stand last in the
    // table, so serial is still 22, the id of the "Foo" row; a row added after them would break
    // this.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].Message, ErrorLogText("r" + std::to_string(serial), "Paper \"Foo\" not supported!"));
}

TEST_F(MiscHandlerTest, BluetoothListWithoutABluetoothServiceIsEmpty)
{
    // A system bus that is not there: the list is empty, not an error.
    TTempDir folder;
    // The folder exists but the socket in it does not, so connecting fails whatever bus the
    // machine runs. The variable is restored when the test ends, before the folder is removed.
    TScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder.Path() + "/no-bus");
    Page->Send("bt", "bt_devices_list");
    EXPECT_EQ(Page->ReplyData("bt"), Json::parse(R"({"result": []})"));
}

// ---- the session certificate -----------------------------------------------------------------

TX509Ptr ReadCertificate(const std::string& pem)
{
    // The BIO reads the string in place without copying it, so pem must live until the parse is
    // done. Text that is no certificate gives null, which callers check.
    TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return TX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// DER of a CMS EnvelopedData (AES-256-CBC) of plain for the certificate, as a page makes it.
std::string Encrypt(const std::string& plain, X509* recipient)
{
    TX509StackPtr recipients(sk_X509_new_null());
    // The stack gets a reference of its own, so that releasing the stack leaves the caller's
    // certificate alive.
    X509_up_ref(recipient);
    sk_X509_push(recipients.get(), recipient);
    TBioPtr input(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    // CMS_BINARY keeps the content byte for byte; without it OpenSSL would convert line ends to
    // the canonical text form before encrypting.
    TCmsPtr cms(CMS_encrypt(recipients.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY));
    if (!cms)
        return {};
    TBioPtr output(BIO_new(BIO_s_mem()));
    i2d_CMS_bio(output.get(), cms.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied into the string before
    // output is freed.
    const long size = BIO_get_mem_data(output.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST_F(MiscHandlerTest, SessionCertificateIsKeptPerConnectionAndDecryptsWhatPagesEncrypt)
{
    Page->Send("s1", "session_certificate");
    Page->Send("p", "ping");
    // The key is made on a worker: nothing of it has come while the ping was answered at once.
    const std::vector<TFrame> early = Page->Conn->Frames();
    // Two frames, both the ping's: its message and its final message. The certificate was
    // requested first, yet has sent nothing so far, as this thread has not pumped since.
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].Data, MessageText("p", R"({ "pong" : null })"));
    const Json first = Page->ReplyData("s1");
    ASSERT_TRUE(first.is_object()) << testing::PrintToString(Page->RepliesOf("s1"));
    const Json& result = first["result"];
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin().key(), "certificate"); // members in this order
    const std::string certificatePem = result["certificate"];
    const std::string keyPem = result["public_key"];

    // The certificate: CR LF lines of 64 characters, issued by the authority, the one the
    // router keeps.
    const std::vector<std::string> certificateLines = SplitCrLf(certificatePem);
    // Four is the least possible: begin line, one Base64 line, end line, and the empty piece that
    // SplitCrLf leaves after the closing CR LF. That piece is why the end line is second to last
    // here.
    ASSERT_GE(certificateLines.size(), 4u);
    EXPECT_EQ(certificateLines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(certificateLines[certificateLines.size() - 2], "-----END CERTIFICATE-----");
    EXPECT_EQ(certificateLines.back(), "");
    TX509Ptr certificate = ReadCertificate(certificatePem);
    ASSERT_TRUE(certificate);
    // Checks just the signature against the authority's public key; 1 means it matches, while 0
    // and negative values are failures.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(Authority->Certificate.get())), 1);
    const auto kept = Page->Router->GetSessionCertificate();
    ASSERT_TRUE(kept);
    EXPECT_EQ(X509_cmp(kept->Certificate.get(), certificate.get()), 0);

    // The public key, line by line.
    const std::vector<std::string> keyLines = SplitCrLf(keyPem);
    // Three suffice for the key, whose text has no line break at its end: begin line, Base64, end
    // line. The index size() - 2 used below is then 1, and the range of full lines is empty, which
    // all_of accepts. As an example of the usual shape, a 2048-bit key with exponent 65537 takes
    // 270 bytes of DER, so 360 Base64 characters: five lines of 64 and one of 40.
    ASSERT_GE(keyLines.size(), 3u);
    const struct
    {
        const char* Rule;
        bool Holds;
    } rules[] = {
        { "begins with the PKCS#1 begin line", keyLines.front() == "-----BEGIN RSA PUBLIC KEY-----" },
        { "ends with the end line and no line break", keyLines.back() == "-----END RSA PUBLIC KEY-----" },
        { "every Base64 line but the last has 64 characters",
          std::all_of(keyLines.begin() + 1, keyLines.end() - 2,
                      [](const std::string& l) { return l.size() == 64; }) },
        { "the last Base64 line has 1 to 64 characters",
          !keyLines[keyLines.size() - 2].empty() && keyLines[keyLines.size() - 2].size() <= 64 },
        { "no bare LF", keyPem.find('\n') == keyPem.find("\r\n") + 1 },
    };
    for (const auto& rule : rules)
        EXPECT_TRUE(rule.Holds) << rule.Rule << "\n" << keyPem;
    std::string base64;
    for (std::size_t i = 1; i + 1 < keyLines.size(); ++i)
        base64 += keyLines[i];
    // Base64 that does not decode becomes an empty vector, on which the parse below fails, so the
    // error shows up in the assertion on key.
    const std::vector<std::uint8_t> der = DecodeBase64(base64).value_or(std::vector<std::uint8_t> {});
    // d2i_PublicKey moves this pointer past what it has read, so it has to be a copy; that it
    // stops at the end of der proves there are no stray bytes after the key.
    const unsigned char* cursor = der.data();
    TEvpPkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(cursor, der.data() + der.size());
    // Ties the separately sent key to the certificate: EVP_PKEY_eq gives 1 for equal keys, and 0
    // or a negative value otherwise.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(certificate.get())), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

    // The same request again gets the same certificate and key; another connection another one.
    Page->Send("s2", "session_certificate");
    // Equality with the whole first reply means that no second certificate was made for this
    // connection.
    EXPECT_EQ(Page->ReplyData("s2"), first);
    auto other = MakePage();
    other->Send("s", "session_certificate");
    const Json otherReply = other->ReplyData("s");
    ASSERT_TRUE(otherReply.is_object());
    EXPECT_NE(otherReply["result"]["certificate"], result["certificate"]);
    EXPECT_NE(otherReply["result"]["public_key"], result["public_key"]);

    // A password the page encrypts to the certificate decrypts through the router, on this
    // connection only; a connection without a certificate answers with the NO_ID error.
    const std::string secret = "pr1nter-P\xC3\xA4ssword";
    const std::string envelope = EncodeBase64(Encrypt(secret, certificate.get()));
    ASSERT_FALSE(envelope.empty());
    EXPECT_EQ(Page->Router->DecryptEnvelope(envelope), secret);
    // This connection does have a certificate, but another key belongs to it, so the envelope
    // cannot be opened and the result is empty.
    EXPECT_EQ(other->Router->DecryptEnvelope(envelope), "");
    auto fresh = MakePage();
    // Without any certificate the result is empty as well, and an error frame is sent.
    // DecryptEnvelope takes no request id, hence NO_ID in its place.
    EXPECT_EQ(fresh->Router->DecryptEnvelope(envelope), "");
    EXPECT_EQ(fresh->Conn->Frames().back().Data,
              ErrorText("NO_ID",
                        "Decrypting File Password: Could not decrypt the message. \r\n"
                        "ENoSessionCertificate: The connection has no session certificate"));
}

TEST_F(MiscHandlerTest, SessionCertificateWithoutAnAuthorityIsAnError)
{
    // A page of its own with a null authority, since the fixture's page was given the real one.
    TPage page(&Owner, Log, nullptr);
    page.Send("s", "session_certificate");
    EXPECT_EQ(page.RepliesOf("s"),
              (std::vector<std::string> {
                  ErrorText("s", "No certificate authority is available for the session certificate"),
                  LastText("s") }));
    EXPECT_EQ(page.Router->GetSessionCertificate(), nullptr);
}

TEST_F(MiscHandlerTest, TwoFirstRequestsAtOnceShareOneCertificate)
{
    // Both are sent before this thread pumps, so the second request starts while no finished
    // certificate has been handed back for the first.
    Page->Send("a", "session_certificate");
    Page->Send("b", "session_certificate");
    const Json a = Page->ReplyData("a");
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(Page->ReplyData("b"), a);
    TX509Ptr kept = ReadCertificate(a["result"]["certificate"]);
    // Both pointers are checked before the next line dereferences them; the comparison there shows
    // that the shared certificate is also the one the router keeps.
    ASSERT_TRUE(kept && Page->Router->GetSessionCertificate());
    EXPECT_EQ(X509_cmp(Page->Router->GetSessionCertificate()->Certificate.get(), kept.get()), 0);
}

TEST_F(MiscHandlerTest, SessionCertificateOfAConnectionThatEndedMeanwhileSendsNothing)
{
    Page->Send("s", "session_certificate");
    // Ended before anything is pumped, so the worker's result cannot have been delivered yet,
    // however quickly the key was made.
    Page->Conn->End();
    // The key is made all the same; the handler goes once its reply has found no connection.
    Page->WaitForHandlers();
    EXPECT_TRUE(Page->Conn->Frames().empty());
    // Zero means the reply was not even tried on the closed connection; together with the empty
    // log it shows that such an end is not treated as an error.
    EXPECT_EQ(Page->Conn->DroppedSends(), 0);
    EXPECT_EQ(Page->Router->GetSessionCertificate(), nullptr);
    EXPECT_TRUE(Log.Entries().empty());
}

// ---- IPP messages ----------------------------------------------------------------------------

void AddAttribute(Json& bytes, std::uint8_t tag, const std::string& name, const std::string& value)
{
    // The layout is tag, name length, name, value length, value, with each length in two bytes,
    // high byte first: "attributes-charset" has 18 characters, giving 0, 18. The split holds for
    // lengths up to 65535; beyond that the first number would exceed a byte.
    bytes.push_back(tag);
    bytes.push_back(name.size() >> 8);
    bytes.push_back(name.size() & 0xFF);
    // Taken as unsigned char, because a plain char may be signed and a byte above 0x7F would then
    // be pushed as a negative number.
    for (unsigned char c : name)
        bytes.push_back(c);
    bytes.push_back(value.size() >> 8);
    bytes.push_back(value.size() & 0xFF);
    for (unsigned char c : value)
        bytes.push_back(c);
}

// A Get-Printer-Attributes request with id 7 for uri, as the page's array of numbers. The version
// is written 258 and the operation -245: the device must see their low 8 bits, 2 and 0x0B.
Json GetPrinterAttributes(const std::string& uri)
{
    // Two numbers for the version, two for the operation, four for the request id, then 1, which
    // opens the operation attributes. IPP wants the charset and the natural language as the first
    // two attributes, so the calls below must keep their order.
    Json bytes = Json::array({ 258, 0, 0, -245, 0, 0, 0, 7, 1 });
    AddAttribute(bytes, 0x47, "attributes-charset", "utf-8");
    AddAttribute(bytes, 0x48, "attributes-natural-language", "en");
    AddAttribute(bytes, 0x45, "printer-uri", uri);
    AddAttribute(bytes, 0x44, "requested-attributes", "printer-name");
    // The end-of-attributes tag; without it the server could not tell that the request is
    // complete.
    bytes.push_back(3);
    return bytes;
}

TEST_F(MiscHandlerTest, IppMessageReachesAnAllowedDeviceAndReturnsItsAnswer)
{
    const std::string port = PrivateCups().Port;
    ASSERT_FALSE(port.empty());
    const std::string uri = "ipp://127.0.0.1:" + port + "/printers/LarkPdf";
    // Done before the request is sent, with host and port as they stand in the URI, because a
    // device that is not listed is refused.
    AddSiteToList("127.0.0.1:" + port, true);

    Page->Send("ipp", "ipp_message",
               { { "device_uri", uri }, { "ipp_message", { { "data", GetPrinterAttributes(uri) } } } });
    const Json data = Page->ReplyData("ipp");
    ASSERT_TRUE(data.is_object()) << testing::PrintToString(Page->RepliesOf("ipp"));
    const Json& result = data["result"];
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin().key(), "responseCode");
    EXPECT_EQ(result["responseCode"], 200);
    std::string answer;
    for (const Json& byte : result["responseData"]) {
        // Each element must be a whole number from 0 to 255, which rules out negative values for
        // bytes above 0x7F before they are turned back into a string.
        ASSERT_TRUE(byte.is_number_unsigned() && byte.get<unsigned>() <= 255);
        answer += static_cast<char>(byte.get<unsigned>());
    }
    // Guards the reads below: an IPP answer starts with 8 bytes of version, status and request id,
    // and at least one tag follows. The id takes bytes 4 to 7, so its low byte, 7, is at index 7.
    ASSERT_GE(answer.size(), 9u);
    // The length is given because the expected bytes contain zeros, at which a string built from
    // the bare literal would end.
    EXPECT_EQ(answer.substr(0, 4), std::string("\x02\x00\x00\x00", 4)); // IPP 2.0, successful-ok
    EXPECT_EQ(answer[7], 7); // the request's id
    EXPECT_NE(answer.find("LarkPdf"), std::string::npos);
}

TEST_F(MiscHandlerTest, IppMessageRefusalsSendNothingToTheDevice)
{
    TLoopbackListener device;
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(device.Port()) + "/ipp/print";
    const Json message = { { "data", GetPrinterAttributes(uri) } };
    AddSiteToList(PageSite, true); // the page's own site grants no device
    // The same host with the next port is allowed, so the first row shows that an entry for one
    // port does not open another.
    AddSiteToList("127.0.0.1:" + std::to_string(device.Port() + 1), true);

    // Apart from the first row these requests lack a part or have one of the wrong kind, and each
    // has its own text, so the rows also show which check answers.
    const struct
    {
        const char* Name;
        Json Data;
        std::string Text;
    } rows[] = {
        { "not in the allow list",
          { { "device_uri", uri }, { "ipp_message", message } },
          "Cannot connect to `" + uri + "` because it's not in the allow list." },
        { "no device URI", { { "ipp_message", message } }, "The IPP Device URI was not specified." },
        { "no message", { { "device_uri", uri } }, "The IPP Message was not specified." },
        { "message not an object",
          { { "device_uri", uri }, { "ipp_message", Json::array({ 1 }) } },
          "The IPP Message was not specified." },
        { "no bytes",
          { { "device_uri", uri }, { "ipp_message", Json::object() } },
          "The IPP Message is not valid." },
        { "bytes not an array",
          { { "device_uri", uri }, { "ipp_message", { { "data", "AgAACw==" } } } },
          "The IPP Message is not valid." },
    };
    int serial = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string id = "i" + std::to_string(++serial);
        Page->Send(id, "ipp_message", row.Data);
        EXPECT_EQ(Page->RepliesOf(id), (std::vector<std::string> { ErrorText(id, row.Text), LastText(id) }));
    }
    // A byte that is no integer is refused too, once the device is allowed, before anything is sent.
    AddSiteToList("127.0.0.1:" + std::to_string(device.Port()), true);
    // A string, a fraction and null each follow a valid 2, so the array is good up to its last
    // element. The ids continue the count of the six rows above, from b7 to b9.
    for (const Json& bad : { Json("x"), Json(1.5), Json(nullptr) }) {
        SCOPED_TRACE(bad.dump());
        const std::string id = "b" + std::to_string(++serial);
        Page->Send(id, "ipp_message",
                   { { "device_uri", uri }, { "ipp_message", { { "data", Json::array({ 2, bad }) } } } });
        EXPECT_EQ(
            Page->RepliesOf(id),
            (std::vector<std::string> { ErrorText(id, "The IPP Message is not valid."), LastText(id) }));
    }
    EXPECT_EQ(BytesWaiting(device.Fd()), 0);
    // The kernel completes a connection to a listening socket even if nobody accepts it, and the
    // socket then polls readable. A time-out of 0 is enough because all the replies have come by
    // now.
    pollfd poll { device.Fd(), POLLIN, 0 };
    EXPECT_EQ(::poll(&poll, 1, 0), 0) << "a connection reached the device";
}

// A device that takes the request and answers only when the test says so.
class THeldDevice
{
public:
    THeldDevice()
    {
        FThread = std::thread([this] {
            const int fd = FListener.Accept();
            // Left when the accept failed, or when the connection is the one the destructor makes
            // to end the wait.
            if (fd < 0 || FStopping)
                return;
            // One byte is enough to know that the request has arrived; the rest is read after the
            // answer. Received is set after this read, so a test that sees it knows the worker is
            // already waiting for the answer.
            ReadBytes(fd, 1);
            Received = true;
            WaitUntil([&] { return Release.load(); });
            // Content-Length matches the three bytes after the blank line, and none of them is
            // zero, so the literal reaches WriteAll in full.
            WriteAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 3\r\n"
                     "Connection: close\r\n\r\n\x01\x02\x03");
            // Reads on until the client has closed, so that no unread byte turns the close into a reset.
            ::shutdown(fd, SHUT_WR);
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) { }
            ::close(fd);
        });
    }
    ~THeldDevice()
    {
        // Set first, so that a thread already holding its answer goes on and the join below can
        // return, even when a test stopped early and did not release it.
        Release = true;
        if (!Received) {
            // Nothing connected: a connection of our own ends the wait in Accept.
            FStopping = true;
            // FStopping is set before this connection is made, so the thread sees it as soon as
            // Accept returns and leaves without waiting for a request.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(FListener.Port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::close(fd);
        }
        FThread.join();
    }
    int Port() const { return FListener.Port(); }
    std::string Uri() const { return "ipp://127.0.0.1:" + std::to_string(Port()) + "/ipp/print"; }

    std::atomic<bool> Received { false };
    std::atomic<bool> Release { false };

private:
    TLoopbackListener FListener;
    std::atomic<bool> FStopping { false };
    std::thread FThread;
};

// The request "ipp" of two bytes to the device, allowed.
void SendToHeldDevice(TPage& page, const THeldDevice& device)
{
    // Allowed before the request is sent, or it would be refused and the device would wait in
    // vain. The two bytes are not a complete IPP request, which does not matter, as this device
    // answers whatever it gets.
    AddSiteToList("127.0.0.1:" + std::to_string(device.Port()), true);
    page.Send("ipp", "ipp_message",
              { { "device_uri", device.Uri() }, { "ipp_message", { { "data", { 2, 0 } } } } });
}

TEST_F(MiscHandlerTest, IppMessageRunsBesideThePagesOtherRequests)
{
    THeldDevice device;
    SendToHeldDevice(*Page, device);
    // Waits until the request is at the device; otherwise the ping might be answered before the
    // IPP request had started and would prove nothing.
    ASSERT_TRUE(PumpUntil([&] { return device.Received.load(); }));

    // The device holds its answer; the page's ping is answered meanwhile.
    Page->Send("p", "ping");
    EXPECT_EQ(Page->ReplyData("p"), Json::parse(R"({"pong": null})"));
    // The ping's message and final message, and so no frame of the IPP request while its answer is
    // held.
    EXPECT_TRUE(Page->Conn->Frames().size() == 2u);

    // From here the worker can finish; the [1, 2, 3] expected below are the three body bytes the
    // device writes.
    device.Release = true;
    EXPECT_EQ(Page->ReplyData("ipp"),
              Json::parse(R"({"result": {"responseCode": 200, "responseData": [1, 2, 3]}})"));
}

TEST_F(MiscHandlerTest, IppMessageOfAConnectionThatEndedMeanwhileSendsNothing)
{
    THeldDevice device;
    SendToHeldDevice(*Page, device);
    ASSERT_TRUE(PumpUntil([&] { return device.Received.load(); }));

    // Ended before the release, so the answer is certain to come after the connection has gone.
    Page->Conn->End();
    device.Release = true;
    // The worker ends, hands its reply to the GUI thread and lets the handler go there.
    Page->WaitForHandlers();
    EXPECT_TRUE(Page->Conn->Frames().empty());
    EXPECT_EQ(Page->Conn->DroppedSends(), 0);
    EXPECT_TRUE(Log.Entries().empty());
}

// ---- the site lists --------------------------------------------------------------------------

TEST_F(MiscHandlerTest, SitesManagerChangesTheListsForAnAllowedPageOnly)
{
    // The request is granted by the page's own site being on the allow list, so the rows need this
    // entry; it also stands first in every expected allow list.
    AddSiteToList(PageSite, true);
    const std::string folder = GetDataFolder();
    // The rows build on each other: nothing is cleared in between, so each one lists what the rows
    // before it have left. The "Allow" row lands in the block list, which shows that the action is
    // compared with regard to case, and the rows with an error leave both lists as they were.
    const struct
    {
        const char* Name;
        Json Data;
        std::string Error; // empty: the reply is {"result": true}
        std::vector<std::string> Allowed; // the lists afterwards
        std::vector<std::string> Blocked;
    } rows[] = {
        { "allow",
          { { "site", "printers.example:8443" }, { "action", "allow" } },
          "",
          { PageSite, "printers.example:8443" },
          {} },
        { "block",
          { { "site", "bad.example" }, { "action", "block" } },
          "",
          { PageSite, "printers.example:8443" },
          { "bad.example" } },
        { "any other action blocks",
          { { "site", "other.example" }, { "action", "Allow" } },
          "",
          { PageSite, "printers.example:8443" },
          { "bad.example", "other.example" } },
        { "no site",
          { { "action", "allow" } },
          "The site was not specified.",
          { PageSite, "printers.example:8443" },
          { "bad.example", "other.example" } },
        { "no action",
          { { "site", "x.example" } },
          "The sites manager action was not specified.",
          { PageSite, "printers.example:8443" },
          { "bad.example", "other.example" } },
        { "a site of two lines",
          { { "site", "a.example\r\n*" }, { "action", "allow" } },
          "Invalid site: a site is one line of text",
          { PageSite, "printers.example:8443" },
          { "bad.example", "other.example" } },
        { "an empty site",
          { { "site", "" }, { "action", "allow" } },
          "Invalid site: a site is one line of text",
          { PageSite, "printers.example:8443" },
          { "bad.example", "other.example" } },
    };
    int serial = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string id = "m" + std::to_string(++serial);
        Page->Send(id, "sites_manager", row.Data);
        const std::string first
            = row.Error.empty() ? MessageText(id, R"({ "result" : true })") : ErrorText(id, row.Error);
        // The replies are awaited before the files are read, so the request has been carried out
        // by the time the lists are compared.
        EXPECT_EQ(Page->RepliesOf(id), (std::vector<std::string> { first, LastText(id) }));
        // Read back from the files themselves, so the check covers what was stored, including the
        // order of the entries.
        EXPECT_EQ(LoadTextFileList(folder + "allow_list"), row.Allowed);
        EXPECT_EQ(LoadTextFileList(folder + "block_list"), row.Blocked);
    }

    // A page whose site is not on the allow list (one the user let in for its connection only)
    // changes nothing.
    auto stranger = MakePage("https://stranger.example");
    // A valid site and action, so the refusal can come from the page's origin alone; the allow
    // list checked below must still have its two entries.
    stranger->Send("s", "sites_manager", { { "site", "*" }, { "action", "allow" } });
    EXPECT_EQ(stranger->RepliesOf("s"),
              (std::vector<std::string> {
                  ErrorText("s", "The origin https://stranger.example is not trusted."), LastText("s") }));
    EXPECT_EQ(LoadTextFileList(folder + "allow_list"),
              (std::vector<std::string> { PageSite, "printers.example:8443" }));
}

} // namespace
} // namespace lark::test
