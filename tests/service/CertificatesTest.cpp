/*
 * Creates authority, server and session certificates and reads them back through OpenSSL to check
 * names, validity, serials, extensions and signatures. One authority is made for the whole fixture
 * and signs the certificates of its tests, which share its root folder and a fixed time. Small
 * helpers turn OpenSSL structures into strings and times that can be compared. The tests build up
 * from single fields to chain verification and finally a real TLS handshake. A "san" file written
 * under the shared root stays there for later tests that use the same root.
 */
#include "service/Certificates.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/PrivateFiles.h"
#include "service/RsaKeyAhead.h"
#include "service/ServerThread.h"

namespace lark {
namespace {

constexpr std::time_t Day = 24 * 3600;

// Each call gives a new folder within this run, so tests can keep their files apart. TMPDIR must
// be set, because a string cannot be made from a null pointer. The trailing slash is needed by
// callers that append "data/" directly.
std::string TestRoot()
{
    static int counter = 0;
    const std::string root
        = std::string(std::getenv("TMPDIR")) + "/certificates" + std::to_string(++counter) + "/";
    ForceFolder(root);
    return root;
}

TCertificateSettings MakeSettings(const std::string& root, std::time_t now)
{
    TCertificateSettings settings;
    settings.DataFolder = root + "data/";
    settings.InternalName = "Lark";
    settings.ProductName = "Larkspur";
    settings.CompanyName = "Corvanta Ltd.";
    settings.CountryCode = "DE";
    // The blanks around the address are deliberate: the certificate is expected to carry plain
    // 10.1.2.3.
    settings.LocalAddresses = { " 10.1.2.3 " };
    // The clock stands still at the given time, which lets the tests compare validity dates
    // exactly instead of within a tolerance.
    settings.Now = [now] { return now; };
    return settings;
}

// Certificate times are UTC, so timegm is used; mktime would shift them by the local offset.
std::time_t ToTime(const ASN1_TIME* time)
{
    std::tm value {};
    ASN1_TIME_to_tm(time, &value);
    return timegm(&value);
}

// Copies the value by its stored length. The entry and its data belong to the name and are not
// freed here. The ASN.1 string type is reported only when asked for.
std::string Entry(X509_NAME* name, int index, int* type = nullptr)
{
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (type)
        *type = ASN1_STRING_type(data);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

int EntryNid(X509_NAME* name, int index)
{
    return OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, index)));
}

// Gives local midnight of the day before: 15:30 on the 10th becomes 00:00 on the 9th.
std::time_t StartOfPreviousDay(std::time_t now)
{
    std::time_t yesterday = now - Day;
    std::tm local {};
    localtime_r(&yesterday, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // Midnight may lie on the other side of a clock change from the time of day just cleared, so
    // mktime has to work out daylight saving again.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Lists the names in the order of the extension, each with its kind in front, so that tests can
// check order and type at once.
std::vector<std::string> AltNames(X509* certificate)
{
    std::vector<std::string> names;
    auto* list
        = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension gives a null list: the loop is skipped, freeing null
    // does nothing, and the result is empty.
    for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
        if (name->type == GEN_DNS)
            names.push_back(
                "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
        else if (name->type == GEN_IPADD) {
            // An address is stored as raw octets, not text; the four of an IPv4 address are
            // written out in decimal.
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            names.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "."
                            + std::to_string(ip[2]) + "." + std::to_string(ip[3]));
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

// Verifies the leaf against a store that holds only the given authority, with no intermediates, so
// the leaf must be issued by it directly. Host and ip are each checked only when not null.
bool Verifies(X509* authority, X509* leaf, const char* host, const char* ip)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, authority);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (host)
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    // Makes the check reject a certificate whose extensions do not allow use as a TLS server.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const bool ok = X509_verify_cert(context) == 1;
    // The context refers to the store, so it is freed first.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return ok;
}

class CertProfileTest : public ::testing::Test
{
protected:
    // The authority has a 4096-bit RSA key, which is slow to generate, so it is made once for all
    // tests of the fixture. They must treat it as read-only.
    static void SetUpTestSuite()
    {
        Root = new std::string(TestRoot());
        // Taken once and kept, because later tests compute their expected dates from the same
        // second.
        Now = std::time(nullptr);
        Authority = new TCertificateWithKey(CreateCACertificate(MakeSettings(*Root, Now)));
    }
    static void TearDownTestSuite()
    {
        delete Authority;
        delete Root;
    }
    static std::string* Root;
    static std::time_t Now;
    static TCertificateWithKey* Authority;
};
std::string* CertProfileTest::Root = nullptr;
std::time_t CertProfileTest::Now = 0;
TCertificateWithKey* CertProfileTest::Authority = nullptr;

void ExpectName(X509_NAME* name, const std::string& commonName)
{
    // ASSERT leaves only this helper, which protects the indexed reads below; the calling test
    // goes on.
    ASSERT_EQ(X509_NAME_entry_count(name), 3);
    int type = 0;
    EXPECT_EQ(EntryNid(name, 0), NID_countryName);
    EXPECT_EQ(Entry(name, 0, &type), "DE");
    EXPECT_EQ(type, V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(EntryNid(name, 1), NID_organizationName);
    EXPECT_EQ(Entry(name, 1, &type), "Corvanta Ltd.");
    EXPECT_EQ(type, V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(EntryNid(name, 2), NID_commonName);
    // The authority's common name ends in random characters, so its test skips this comparison and
    // checks the start of the name itself.
    if (!commonName.empty()) {
        EXPECT_EQ(Entry(name, 2), commonName);
    }
}

// Requires a positive serial of 9 to 20 bytes. Twenty is the limit of the X.509 profile; more than
// 8 tells a long random number from a counter or a 64-bit value.
void ExpectRandomSerial(X509* certificate)
{
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bytes(serial), 20);
    EXPECT_GT(BN_num_bytes(serial), 8);
    BN_free(serial);
}

TEST_F(CertProfileTest, AuthorityProfile)
{
    X509* ca = Authority->Certificate.get();
    // The version field counts from zero, so 2 means X.509 v3.
    EXPECT_EQ(X509_get_version(ca), 2);
    EXPECT_EQ(EVP_PKEY_get_bits(Authority->PrivateKey.get()), 4096);
    EXPECT_EQ(EVP_PKEY_get_base_id(Authority->PrivateKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(X509_get_signature_nid(ca), NID_sha256WithRSAEncryption);
    ExpectName(X509_get_subject_name(ca), "");
    EXPECT_EQ(Entry(X509_get_subject_name(ca), 2).rfind("Larkspur CA Root - ", 0), 0u);
    // Subject and issuer are equal because the authority signs itself.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca), X509_get_issuer_name(ca)), 0);
    EXPECT_EQ(ToTime(X509_get0_notBefore(ca)), StartOfPreviousDay(Now));
    // The end is counted from the present moment, not from the start date, which was moved back to
    // the previous midnight. The whole span is therefore somewhat longer than 390 days.
    EXPECT_EQ(ToTime(X509_get0_notAfter(ca)), Now + 390 * Day);
    ExpectRandomSerial(ca);

    const int bcIndex = X509_get_ext_by_NID(ca, NID_basic_constraints, -1);
    ASSERT_GE(bcIndex, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca, bcIndex)), 1);
    auto* constraints
        = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr));
    EXPECT_TRUE(constraints->ca);
    // A path length of 1 allows at most one intermediate authority below this one.
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 1);
    BASIC_CONSTRAINTS_free(constraints);
    const int kuIndex = X509_get_ext_by_NID(ca, NID_key_usage, -1);
    ASSERT_GE(kuIndex, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca, kuIndex)), 0);
    EXPECT_EQ(X509_get_key_usage(ca), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
}

TEST_F(CertProfileTest, ServerProfileWithSanFileAndChainThatVerifies)
{
    auto settings = MakeSettings(*Root, Now);
    ForceFolder(settings.DataFolder);
    // The lines cover a CR LF ending, an empty line, blanks around a name, and a line with a comma
    // that could pass for two names. That last one must be dropped whole.
    SaveFileAtomic(settings.DataFolder + "san",
                   "192.168.1.20\r\n\r\n  printer.local  \nbad,DNS:evil.example\n");
    const auto server = CreateServerCertificate(*Authority, settings);
    X509* certificate = server.Certificate.get();
    EXPECT_EQ(X509_get_version(certificate), 2);
    EXPECT_EQ(EVP_PKEY_get_bits(server.PrivateKey.get()), 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    ExpectName(X509_get_subject_name(certificate), "localhost");
    EXPECT_EQ(
        X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(Authority->Certificate.get())),
        0);
    EXPECT_EQ(ToTime(X509_get0_notAfter(certificate)), Now + 390 * Day);
    ExpectRandomSerial(certificate);
    // The order is part of the check: the fixed names first, then the local addresses from the
    // settings, then the usable lines of the file.
    EXPECT_EQ(AltNames(certificate),
              (std::vector<std::string> { "DNS:localhost", "IP:127.0.0.1", "IP:10.1.2.3", "IP:192.168.1.20",
                                          "DNS:printer.local" }));
    const int ekuIndex = X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1);
    ASSERT_GE(ekuIndex, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(certificate, ekuIndex)), 1);
    EXPECT_EQ(X509_get_extended_key_usage(certificate),
              static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    EXPECT_EQ(X509_EXTENSION_get_critical(
                  X509_get_ext(certificate, X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1))),
              0);

    EXPECT_TRUE(Verifies(Authority->Certificate.get(), certificate, "localhost", nullptr));
    EXPECT_TRUE(Verifies(Authority->Certificate.get(), certificate, nullptr, "127.0.0.1"));
    EXPECT_FALSE(Verifies(Authority->Certificate.get(), certificate, "evil.example", nullptr));

    // The copy is PEM with CR LF, private to the user.
    const std::string copy = ReadWholeFile(GetServerCertCopyPath(settings));
    EXPECT_EQ(copy, CertificateToPEM(certificate));
    EXPECT_EQ(copy.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(GetServerCertCopyPath(settings), settings.DataFolder + "tmp/lark_server.cer");

    // Two server certificates never share issuer and serial.
    const auto again = CreateServerCertificate(*Authority, settings);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate),
                               X509_get0_serialNumber(again.Certificate.get())),
              0);
}

// A key made ahead by racing generations is the server's key, and it is handed over once.
TEST_F(CertProfileTest, ServerKeyMadeAheadIsTheCertificatesKey)
{
    TRsaKeyAhead ahead(ServerKeyBits, 3);
    TEvpPkeyPtr key = ahead.Take();
    ASSERT_NE(key, nullptr);
    // The first call moved the key out, so a second one gets null and cannot hand the same key to
    // another owner.
    EXPECT_EQ(ahead.Take(), nullptr);
    // The raw pointer is kept before the move empties key. It stays valid as long as server owns
    // the key, and comparing pointers shows that this very key was used, not a new one.
    EVP_PKEY* raw = key.get();
    const auto server = CreateServerCertificate(*Authority, MakeSettings(*Root, Now), std::move(key));
    EXPECT_EQ(server.PrivateKey.get(), raw);
    EXPECT_EQ(EVP_PKEY_get_bits(raw), ServerKeyBits);
    EXPECT_EQ(X509_check_private_key(server.Certificate.get(), raw), 1);
    EXPECT_TRUE(Verifies(Authority->Certificate.get(), server.Certificate.get(), "localhost", nullptr));
}

// A start-up that ends before it needs the key stops the generations: a key this size would
// otherwise keep the test for many minutes.
TEST(RsaKeyAheadTest, EndingBeforeTheKeyIsTakenStopsTheGenerations)
{
    {
        // The object is destroyed at once by the closing brace, when its generations have barely
        // begun. There is no expectation to check: the test passes by ending soon.
        TRsaKeyAhead ahead(15360, 2);
    }
    TRsaKeyAhead waited(15360, 1);
    // Gives the generation time to get well under way, so that the destructor at the end of the
    // test has to stop it in the middle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The "san" file's lines on their own: each gives the name in its row, or none and a warning. A
// line that is no name never costs the server certificate or the other lines.
TEST_F(CertProfileTest, SanLinesAreNormalisedOrLeftOutWithAWarning)
{
    const struct
    {
        const char* Line;
        const char* Name; // null: left out with a warning
    } rows[] = {
        { "192.168.1.20", "IP:192.168.1.20" },
        { "1 .2.3.4", "IP:1.2.3.4" },
        { "5 . 6 .7.  8", "IP:5.6.7.8" },
        { "010.001.000.255", "IP:10.1.0.255" }, // decimal, as OpenSSL read such lines before
        { "\tprinter.local  ", "DNS:printer.local" },
        { "*.lan.example", "DNS:*.lan.example" },
        { "host_1-a", "DNS:host_1-a" },
        { "bad,DNS:evil.example", nullptr },
        { "IP:10.9.9.9", nullptr },
        { "fe80::1", nullptr },
        { "1.2.3.4:443", nullptr },
        { "256.1.1.1", nullptr },
        { "1.2.3", nullptr },
        { "1.2.3.4.5", nullptr },
        { "1 2.3.4.5", nullptr },
        { "1\t.2.3.4", nullptr },
        { "two words", nullptr },
        { "caf\xc3\xa9.example", nullptr },
        { "nul\x01name", nullptr },
    };
    std::string san;
    std::vector<std::string> expected = { "DNS:localhost", "IP:127.0.0.1", "IP:10.1.2.3" };
    std::vector<std::string> skipped;
    for (const auto& row : rows) {
        // The second line feed puts an empty line after each row. Empty lines must give neither a
        // name nor a warning, or the counts below would not match.
        san += std::string(row.Line) + "\n\n";
        if (row.Name)
            expected.push_back(row.Name);
        else
            skipped.push_back(row.Line);
    }
    TMemoryEventLog log;
    // A root of its own keeps this file out of the folder shared by the other tests.
    auto settings = MakeSettings(TestRoot(), Now);
    settings.Logger = &log;
    ForceFolder(settings.DataFolder);
    SaveFileAtomic(settings.DataFolder + "san", san);

    const auto server = CreateServerCertificate(*Authority, settings);
    EXPECT_EQ(AltNames(server.Certificate.get()), expected);
    // Shows that the cleaned-up line "1 .2.3.4" became a real address entry that verification
    // matches, not just similar text.
    EXPECT_TRUE(Verifies(Authority->Certificate.get(), server.Certificate.get(), nullptr, "1.2.3.4"));
    EXPECT_FALSE(Verifies(Authority->Certificate.get(), server.Certificate.get(), "evil.example", nullptr));
    const auto entries = log.Entries();
    // Ends the test on a different count, since the loop uses one index for both lists. The
    // warnings must come in the order of the lines.
    ASSERT_EQ(entries.size(), skipped.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(skipped[i]);
        EXPECT_EQ(entries[i].Type, TEventType::etWarning);
        EXPECT_EQ(entries[i].Message,
                  "The name \"" + skipped[i]
                      + "\" was left out of the server certificate: it is no IPv4 address or host name.");
    }
}

// The server takes the vault's certificates, and a client that trusts only the authority
// completes a TLS handshake for "localhost".
TEST_F(CertProfileTest, ServerRunsWithTheVaultsCertificates)
{
    const auto server = CreateServerCertificate(*Authority, MakeSettings(*Root, Now));
    THTTPSServerListeningThread listener(0);
    listener.RegisterGet = nullptr;
    listener.CertStorage = MakeServerCertStorage(server, *Authority);
    listener.Start();
    MainThread::PumpWhile([&] { return listener.Status() != 1; });

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // Only the authority is trusted, so the handshake succeeds only if the server's certificate
    // leads to it.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), Authority->Certificate.get());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    std::atomic<bool> done { false };
    // Stays -1 when the handshake fails, which cannot be mistaken for X509_V_OK, the value 0.
    long verified = -1;
    // The handshake blocks, so it runs on its own thread while the main thread keeps pumping for
    // the listener.
    std::thread client([&] {
        BIO* bio = BIO_new_ssl_connect(context);
        BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(listener.BoundPort())).c_str());
        SSL* ssl = nullptr;
        BIO_get_ssl(bio, &ssl);
        // This call only sends the name to the server; the next one makes the client compare it
        // with the certificate. Both are needed because the connection itself goes to 127.0.0.1.
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (BIO_do_handshake(bio) == 1)
            verified = SSL_get_verify_result(ssl);
        BIO_free_all(bio);
        // Set last, so that the pumping goes on until the connection is closed. The join then
        // makes verified readable here and the context free to release.
        done = true;
    });
    MainThread::PumpWhile([&] { return !done.load(); });
    client.join();
    SSL_CTX_free(context);
    EXPECT_EQ(verified, X509_V_OK);
}

TEST_F(CertProfileTest, SessionProfile)
{
    const auto settings = MakeSettings(*Root, Now);
    const auto session = CreateSessionCertificate(*Authority, settings);
    X509* certificate = session.Certificate.get();
    ExpectName(X509_get_subject_name(certificate), "Larkspur");
    // A session certificate carries no extensions at all, so unlike the server certificate it has
    // no alternative names and no stated purpose.
    EXPECT_EQ(X509_get_ext_count(certificate), 0);
    EXPECT_EQ(ToTime(X509_get0_notBefore(certificate)), StartOfPreviousDay(Now));
    EXPECT_EQ(ToTime(X509_get0_notAfter(certificate)), Now + Day);
    std::uint64_t serial = 0;
    // Fails for a negative serial or one over 64 bits, so the range checks below work on the true
    // value.
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(certificate)), 1);
    EXPECT_GE(serial, 1557u);
    EXPECT_LE(serial, (std::uint64_t(1) << 63) - 2);
    // The key object of the authority holds the public half too, which is what the signature check
    // uses.
    EXPECT_EQ(X509_verify(certificate, Authority->PrivateKey.get()), 1);
}

// The name ends in eight characters from digits, capitals and the small letters "a" to "y"; "z" is
// never used.
TEST(CertificatesTest, CommonNameSuffixAlphabet)
{
    std::set<char> seen;
    // 2000 names give 16000 characters, about 262 for each of the 61 if drawn evenly, so one
    // missing from the set at the end points to a wrong alphabet rather than to chance.
    for (int i = 0; i < 2000; ++i) {
        const std::string name = MakeCACommonName("Larkspur");
        ASSERT_EQ(name.size(), std::string("Larkspur CA Root - ").size() + 8);
        ASSERT_EQ(name.rfind("Larkspur CA Root - ", 0), 0u);
        for (char c : name.substr(name.size() - 8)) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y')) << c;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 10u + 26u + 25u);
}

} // namespace
} // namespace lark
