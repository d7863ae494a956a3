// Decryption of values encrypted for the connection's session certificate: Base64 in any line
// layout, CMS EnvelopedData made with OpenSSL, and the error reply of every failure.
#include <string>
#include <vector>

#include <openssl/rsa.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "TestHandlers.h"
#include "common/Base64.h"
#include "platform/EventLog.h"
#include "service/MessageTypes.h"
#include "service/OpenSslHandles.h"
#include "service/SubscriberManager.h"

namespace lark::test {
namespace {

// The text every expected error here starts with. Each row appends the exception's class name, a
// colon and its message. The space before the CR LF belongs to the reply and counts in the exact
// comparisons.
const std::string ErrorPrefix = "Decrypting File Password: Could not decrypt the message. \r\n";

// Makes a self-signed certificate with a fresh 2048-bit RSA key. A failed key generation,
// allocation or signature gives null, which the tests catch with ASSERT_TRUE before they use the
// result.
std::shared_ptr<const TCertificateWithKey> MakeCertificate(const char* commonName)
{
    auto result = std::make_shared<TCertificateWithKey>();
    result->PrivateKey.reset(EVP_RSA_gen(2048));
    result->Certificate.reset(X509_new());
    X509* certificate = result->Certificate.get();
    if (!result->PrivateKey || !certificate) {
        return nullptr;
    }
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(certificate, 2);
    // Both test certificates get serial number 1. CMS_encrypt names a recipient by issuer and
    // serial number by default, so the common name is what tells "session" and "other" apart.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, result->PrivateKey.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    // The first -1 lets OpenSSL measure the NUL-terminated name, the second appends the entry at
    // the end, and 0 gives it an RDN of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // Issuer equals subject, as self-signing needs. The signature covers all fields set so far, so
    // signing must stay the last step.
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, result->PrivateKey.get(), EVP_sha256()) <= 0) {
        return nullptr;
    }
    return result;
}

// DER of a CMS EnvelopedData (AES-256-CBC) of plain for the certificate.
std::string Encrypt(const std::string& plain, X509* recipient)
{
    TX509StackPtr recipients(sk_X509_new_null());
    // sk_X509_push takes no reference of its own, so the stack's entry gets one here and the
    // caller's stays untouched.
    X509_up_ref(recipient);
    sk_X509_push(recipients.get(), recipient);
    // The BIO reads straight from plain without a copy, so plain must outlive it. The explicit
    // size keeps NUL bytes and allows an empty text.
    TBioPtr input(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    // CMS_BINARY encrypts the bytes as they are. Without it OpenSSL would translate line ends to
    // CR LF and the round trip could differ.
    TCmsPtr cms(CMS_encrypt(recipients.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY));
    if (!cms) {
        return {};
    }
    TBioPtr output(BIO_new(BIO_s_mem()));
    i2d_CMS_bio(output.get(), cms.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied into the string before output
    // is released. DER contains NUL bytes, hence the explicit size.
    long size = BIO_get_mem_data(output.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Base64, broken into lines of lineLength characters with CR LF when lineLength > 0.
std::string Base64(const std::string& bytes, std::size_t lineLength = 0)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. For the five bytes of "hello" that is 4 * 2 + 1 = 9, and the
    // returned length is 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    if (lineLength == 0) {
        return text;
    }
    std::string lines;
    // The last line may be shorter and still ends with CR LF.
    for (std::size_t at = 0; at < text.size(); at += lineLength) {
        lines += text.substr(at, lineLength) + "\r\n";
    }
    return lines;
}

// The two certificates are made once and shared by the suite, while each test gets its own log,
// connection and router. The router has neither owner nor factory, because most tests call
// DecryptEnvelope directly.
class DecryptEnvelopeTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Session = MakeCertificate("session");
        Other = MakeCertificate("other");
    }
    static void TearDownTestSuite()
    {
        Session.reset();
        Other.reset();
    }

    DecryptEnvelopeTest() { Router = TSubscriberManager::Create(nullptr, Log, Conn, nullptr); }
    // End also moves the listener out of the connection, so the connection keeps no reference to
    // it afterwards.
    ~DecryptEnvelopeTest() override { Conn->End(); }

    // The decrypted text must come back with no reply and no log entry (it may be a password).
    void ExpectDecrypts(const std::string& envelope, const std::string& plain)
    {
        EXPECT_EQ(Router->DecryptEnvelope(envelope), plain);
        EXPECT_TRUE(Conn->Frames().empty());
        EXPECT_TRUE(Log.Entries().empty());
    }

    static inline std::shared_ptr<const TCertificateWithKey> Session;
    static inline std::shared_ptr<const TCertificateWithKey> Other;
    TMemoryEventLog Log;
    std::shared_ptr<TFakeConnection> Conn = std::make_shared<TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
};

TEST_F(DecryptEnvelopeTest, RoundTripInAnyLineLayout)
{
    ASSERT_TRUE(Session && Other);
    Router->SetSessionCertificate(Session);
    // 16 bytes with two- and three-byte UTF-8 characters, then 300 more: 316 bytes, which span 20
    // cipher blocks and several Base64 lines.
    const std::string plain = "P\xC3\xA4sswort \xE2\x82\xAC 1 " + std::string(300, 'x');
    const std::string der = Encrypt(plain, Session->Certificate.get());
    ASSERT_FALSE(der.empty());

    const struct
    {
        const char* Name;
        std::string Text;
    } layouts[] = {
        { "one line", Base64(der) },
        { "CR LF every 64", Base64(der, 64) },
        { "LF every 76 with blanks", " " + Base64(der, 76) + "\t" },
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.Name);
        ExpectDecrypts(layout.Text, plain);
    }
    // An empty plain text returns the same "" as a failure. Only the checks for no frame and no
    // log entry tell the two apart.
    ExpectDecrypts(Base64(Encrypt("", Session->Certificate.get())), "");
}

TEST_F(DecryptEnvelopeTest, FailuresAnswerWithNoIdAndReturnEmpty)
{
    ASSERT_TRUE(Session && Other);
    // Two cipher blocks; the encrypted content ends the DER. Changing the last byte of the first
    // block changes the padding-length byte of the second to a value above 16: always refused.
    const std::string der = Encrypt("secret-password-12345", Session->Certificate.get());
    std::string flipped = der;
    // In CBC a changed cipher byte changes the same position of the next plain block. The text has
    // 21 bytes, so the second block is padded with 11 bytes of value 11, and 0x0B ^ 0x5A = 0x51,
    // which is 81.
    flipped[flipped.size() - 17] = static_cast<char>(flipped[flipped.size() - 17] ^ 0x5A);

    const struct
    {
        const char* Name;
        std::shared_ptr<const TCertificateWithKey> Certificate;
        std::string Envelope;
        std::string Expected; // the whole error text, or its start up to the failure's message
        // When false, only the start is compared, and some message must follow it.
        bool ExactText;
    } rows[] = {
        { "no session certificate", nullptr, Base64(der),
          ErrorPrefix + "ENoSessionCertificate: The connection has no session certificate", true },
        { "another certificate", Other, Base64(der),
          ErrorPrefix + "ECMSDecryptError: The message is not encrypted for the session certificate", true },
        { "changed content", Session, Base64(flipped), ErrorPrefix + "ECMSDecryptError: ", false },
        { "not a CMS message", Session, Base64("hello"), ErrorPrefix + "ECMSDecryptError: ", false },
        { "empty text", Session, "", ErrorPrefix + "ECMSDecryptError: ", false },
        { "a character left over", Session, "QUJD\r\nQ",
          ErrorPrefix + "EBase64Error: Invalid Base64 text: a single character is left over", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // One connection and one log serve all rows, so what the previous row left is dropped
        // before the counts of one are checked.
        Conn->TakeFrames();
        Log.Clear();
        // Set in each row, null included, so no row depends on the certificate of the one before.
        Router->SetSessionCertificate(row.Certificate);

        EXPECT_EQ(Router->DecryptEnvelope(row.Envelope), "");

        const std::vector<TFrame> frames = Conn->Frames();
        ASSERT_EQ(frames.size(), 1u);
        const Json reply = Json::parse(frames[0].Data);
        EXPECT_EQ(reply["id"], "NO_ID");
        EXPECT_EQ(reply["type"], "error");
        const std::string text = reply["data"].get<std::string>();
        if (row.ExactText) {
            EXPECT_EQ(text, row.Expected);
            // Comparing the whole frame also catches extra members that the field checks above
            // would miss.
            EXPECT_EQ(frames[0].Data, ErrorText("NO_ID", row.Expected));
        } else {
            EXPECT_EQ(text.substr(0, row.Expected.size()), row.Expected);
            EXPECT_GT(text.size(), row.Expected.size()) << "the failure's message is missing";
        }
        const std::vector<TEventLogEntry> entries = Log.Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Type, TEventType::etError);
        EXPECT_EQ(entries[0].Message, ErrorLogText("NO_ID", text));
        // The log entry of a failure must not carry the plain text either.
        EXPECT_EQ(entries[0].Message.find("secret-password"), std::string::npos);
    }
}

// A handler's Decrypt: the plain text, or an empty one after the router's own error reply. The
// session certificate comes from another handler of the connection, through the router's
// interface, as the "session_certificate" request stores it.
TEST_F(DecryptEnvelopeTest, HandlerDecryptUsesTheCertificateAnotherHandlerSet)
{
    ASSERT_TRUE(Session);
    auto recorder = std::make_shared<TTestRecorder>();
    auto conn = std::make_shared<TFakeConnection>();
    // The fixture's router has no factory, so this test builds its own router and connection.
    auto factory = MakeTestFactory(recorder);
    RegisterProbe(*factory, MessageTypeCode("session_certificate"), recorder, [](SubscriberManager& manager) {
        manager.SetSessionCertificate(Session);
        return Json { { "set", true } };
    });
    auto router = TSubscriberManager::Create(nullptr, Log, conn, factory);
    // The "data" member is JSON text inside a string, hence the inner dump. Both requests reuse
    // the id "s" and so reach the handler that the first message opens.
    const std::string request = Json {
        { "id", "s" },
        { "type", "serial" },
        { "data", Json { { "decrypt", Base64(Encrypt("pw", Session->Certificate.get()), 64) } }.dump() }
    }.dump();

    conn->DeliverText(R"({"id":"s","type":"serial"})");
    conn->DeliverText(request); // no session certificate yet
    conn->DeliverText(R"({"id":"c","type":"session_certificate"})");
    conn->DeliverText(request);

    const std::string noCertificate
        = ErrorPrefix + "ENoSessionCertificate: The connection has no session certificate";
    // The router's error comes before the handler's empty answer, since Decrypt sends it before it
    // returns. "s" gets no final message and stays open, so the same request succeeds once "c" has
    // set the certificate.
    EXPECT_EQ(conn->Frames(),
              (std::vector<TFrame> {
                  { false, MessageText("s", R"({ "opened" : {} })") },
                  { false, ErrorText("NO_ID", noCertificate) },
                  { false, MessageText("s", R"({ "plain" : "" })") },
                  { false, MessageText("c", R"({ "set" : true })") },
                  { false, LastText("c") },
                  { false, MessageText("s", R"({ "plain" : "pw" })") },
              }));
    // The fixture's destructor ends only its own connection.
    conn->End();
}

// Characters outside the alphabet are skipped, the first '=' ends the data, and missing padding is
// accepted. What counts is the number of characters left in the last group: "TQ" gives one byte,
// "TWE" two, but a single one holds only six bits and throws. "TWFuT===" throws too, because five
// characters precede the '='.
TEST(DecodeBase64LenientTest, SkipsForeignCharactersAndHandlesPadding)
{
    const struct
    {
        const char* Text;
        const char* Bytes; // null: EBase64Error
    } rows[] = {
        { "TWFu", "Man" },
        { "TWE=", "Ma" },
        { "TQ==", "M" },
        { "TQ", "M" },
        { "TWE", "Ma" },
        { " T W\r\nF u\n", "Man" },
        { "TWFu=TWFu", "Man" }, // the first '=' ends the data
        { "TW-_Fu", "Man" }, // URL-safe characters are not in the alphabet
        { "", "" },
        { "\r\n", "" },
        { "T", nullptr },
        { "TWFuT", nullptr },
        { "TWFuT===", nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Text);
        if (row.Bytes == nullptr) {
            EXPECT_THROW(DecodeBase64Lenient(row.Text), EBase64Error);
        } else {
            const std::vector<std::uint8_t> bytes = DecodeBase64Lenient(row.Text);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.Bytes);
        }
    }
}

} // namespace
} // namespace lark::test
