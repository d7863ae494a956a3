// Shared set-up of the router fuzz targets.
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "FakeConnection.h"
#include "FakeMainWindow.h"
#include "TestHandlers.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/OpenSslHandles.h"
#include "service/SubscriberManager.h"

namespace lark::fuzz {

namespace {

// The detail is a view without a guaranteed terminating NUL, so the format prints it by length;
// "%.*s" takes that length as an int.
[[noreturn]] void Violation(const char* what, std::string_view detail)
{
    std::fprintf(stderr, "fuzz invariant violated: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Function-local statics make repeated calls harmless: the first session builds the application
// and installs the sink, later ones find both in place. argc and argv are static too, because
// QCoreApplication keeps referring to them for as long as it lives.
void StartApplication()
{
    static int argc = 1;
    static char name[] = "lark_fuzz";
    static char* argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
    // An exception that reaches an event boundary of the router is a fault.
    static const bool sinkInstalled = [] {
        MainThread::SetErrorSink(
            [](std::string_view message) { Violation("failure at an event boundary", message); });
        return true;
    }();
    (void)sinkInstalled;
}

// A session certificate, so that decryption gets as far as the CMS parser.
std::shared_ptr<const TCertificateWithKey> SessionCertificate()
{
    // Made once per process and shared by every session, so that the 2048-bit key is not generated
    // again for each input.
    static const std::shared_ptr<const TCertificateWithKey> certificate = [] {
        auto result = std::make_shared<TCertificateWithKey>();
        result->PrivateKey.reset(EVP_RSA_gen(2048));
        result->Certificate.reset(X509_new());
        X509* x509 = result->Certificate.get();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(x509, 2);
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
        X509_set_pubkey(x509, result->PrivateKey.get());
        // Signing comes last because the signature covers the fields set above; the certificate's
        // own key signs it.
        X509_sign(x509, result->PrivateKey.get(), EVP_sha256());
        return result;
    }();
    return certificate;
}

} // namespace

// The router is declared last and so would be destroyed first, before the window and the log it
// was created with.
struct TFuzzSession::TState
{
    test::TFakeMainWindow Owner;
    TMemoryEventLog Log;
    std::shared_ptr<test::TTestRecorder> Recorder = std::make_shared<test::TTestRecorder>();
    std::shared_ptr<test::TFakeConnection> Connection = std::make_shared<test::TFakeConnection>();
    std::shared_ptr<TSubscriberManager> Router;
};

TFuzzSession::TFuzzSession() : FState(std::make_unique<TState>())
{
    StartApplication();
    FState->Owner.SetWatchers(test::MakeStandInWatchers());
    FState->Router = TSubscriberManager::Create(&FState->Owner, FState->Log, FState->Connection,
                                                test::MakeTestFactory(FState->Recorder));
    FState->Router->SetSessionCertificate(SessionCertificate());
}

TFuzzSession::~TFuzzSession()
{
    // The order matters: the connection ends first, posted work then runs while the router still
    // exists, and only after the router is released are the frames and handlers judged.
    FState->Connection->End();
    QCoreApplication::processEvents();
    FState->Router.reset();

    for (const test::TFrame& frame : FState->Connection->Frames()) {
        if (frame.Binary) {
            continue;
        }
        // With exceptions turned off, broken JSON yields a discarded value, which fails
        // is_object() below and is reported as a violation instead of throwing out of a
        // destructor.
        const Json envelope = Json::parse(frame.Data, nullptr, false);
        if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_string()
            || !envelope.contains("type")) {
            Violation("reply is not a whole envelope", frame.Data);
        }
    }
    if (FState->Connection->DroppedSends() != 0) {
        Violation("sent after the connection ended", "");
    }
    if (FState->Recorder->Alive() != 0) {
        Violation("handler left alive after the connection ended", "");
    }
    // Only exactly 1 passes, so a count of 0 aborts just as 2 does.
    for (int count : FState->Recorder->Destructions()) {
        if (count != 1) {
            Violation("handler destroyed more than once", "");
        }
    }
}

// Text split at NUL bytes can hold empty pieces: "a", NUL, NUL, "b" gives "a", "" and "b", and the
// middle one is dropped here.
void TFuzzSession::DeliverText(const std::string& text)
{
    if (!text.empty()) { // a connection never delivers an empty message
        FState->Connection->DeliverText(text);
    }
}

void TFuzzSession::DeliverBinary(const std::string& bytes)
{
    if (!bytes.empty()) {
        FState->Connection->DeliverBinary(bytes);
    }
}

} // namespace lark::fuzz
