// The message router of one connection: request parsing, dispatch to handlers, the reply
// envelopes and the decryption of values encrypted for the connection.
#include "service/SubscriberManager.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/CorFileStream.h"
#include "common/Errors.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/OpenSslHandles.h"

namespace lark {

namespace {

constexpr const char* NoId = "NO_ID";
constexpr const char* IdNotFoundError = "Error: Malformed message. ID not found";
constexpr const char* UnsupportedError
    = "Error: Malformed message. Operation not supported or invalid message";
constexpr const char* DecryptErrorPrefix = "Decrypting File Password: Could not decrypt the message. ";

// Binary frames: magic, body, two unread bytes, then the 8-byte id.
constexpr std::int64_t MinFrameSize = 15;
constexpr std::int64_t FrameIdSize = 8;
constexpr std::int64_t FrameTrailerSize = 10;
constexpr std::int64_t MaxFrameSize = INT32_MAX; // window offsets are 32-bit

class ENoSessionCertificate : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "ENoSessionCertificate"; }
};

class ECMSDecryptError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "ECMSDecryptError"; }
};

// Builds the DOM of a request like Json::parse, except that an integer too large for 64 bits in
// the top-level "id" keeps its digits (as a string) instead of becoming a rounded float.
class TRequestSax : public nlohmann::json_sax<Json>
{
public:
    explicit TRequestSax(Json& result) : FDom(result, false) { }

    bool null() override { return FDom.null(); }
    bool boolean(bool value) override { return FDom.boolean(value); }
    bool number_integer(number_integer_t value) override { return FDom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return FDom.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) override
    {
        if (FDepth == 1 && FInId && IsIntegerText(text)) {
            string_t digits = text;
            return FDom.string(digits);
        }
        return FDom.number_float(value, text);
    }
    bool string(string_t& value) override { return FDom.string(value); }
    bool binary(binary_t& value) override { return FDom.binary(value); }
    bool start_object(std::size_t elements) override
    {
        ++FDepth;
        return FDom.start_object(elements);
    }
    bool key(string_t& name) override
    {
        FInId = FDepth == 1 && name == "id";
        return FDom.key(name);
    }
    bool end_object() override
    {
        --FDepth;
        return FDom.end_object();
    }
    bool start_array(std::size_t elements) override
    {
        ++FDepth;
        return FDom.start_array(elements);
    }
    bool end_array() override
    {
        --FDepth;
        return FDom.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    static bool IsIntegerText(const string_t& text)
    {
        std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
        return i < text.size()
            && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    }

    // nlohmann's own DOM builder (the one Json::parse uses); pinned to nlohmann 3.11.
    nlohmann::detail::json_sax_dom_parser<Json> FDom;
    int FDepth = 0;
    bool FInId = false;
};

// The request object, or a discarded value when the text is not JSON.
Json ParseRequest(const std::string& text)
{
    Json result;
    TRequestSax sax(result);
    if (!Json::sax_parse(text, &sax)) {
        return Json(Json::value_t::discarded);
    }
    return result;
}

// The id of a text request as text. Ids that are neither strings nor integers (fractions, true,
// false, null, arrays, objects) are taken as their compact JSON text.
std::string IdText(const Json& id)
{
    if (id.is_string()) {
        return id.get_ref<const std::string&>();
    }
    if (id.is_number_unsigned()) {
        return std::to_string(id.get<std::uint64_t>());
    }
    if (id.is_number_integer()) {
        return std::to_string(id.get<std::int64_t>());
    }
    return ToCompactJSONText(id);
}

// An envelope in the JSON text form: { "id" : <id>, "type" : <type>, <member> }. Written directly
// so that a reply's value is serialised once and never copied.
std::string Envelope(const std::string& id, const char* type, const std::string& member)
{
    std::string text = "{ \"id\" : ";
    text += ToJSONText(Json(id));
    text += ", \"type\" : \"";
    text += type;
    text += "\", ";
    text += member;
    text += " }";
    return text;
}

// The first error of the thread's OpenSSL error queue, which is then cleared.
std::string TakeOpenSslError(const char* fallback)
{
    unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

std::string DecryptCms(const std::vector<std::uint8_t>& der, const TCertificateWithKey& certificate)
{
    if (der.size() > static_cast<std::size_t>(INT_MAX)) {
        throw ECMSDecryptError("The message is too large");
    }
    ERR_clear_error();
    TBioPtr input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!input) {
        throw ECMSDecryptError(TakeOpenSslError("Out of memory"));
    }
    TCmsPtr cms(d2i_CMS_bio(input.get(), nullptr));
    if (!cms) {
        throw ECMSDecryptError(TakeOpenSslError("Not a CMS message"));
    }
    // OpenSSL reports a message for someone else without a reason; say it.
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms.get());
    if (recipients == nullptr) {
        throw ECMSDecryptError(TakeOpenSslError("The message is not enveloped data"));
    }
    bool forUs = false;
    for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients) && !forUs; ++i) {
        CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, i);
        forUs = CMS_RecipientInfo_type(recipient) == CMS_RECIPINFO_TRANS
            && CMS_RecipientInfo_ktri_cert_cmp(recipient, certificate.Certificate.get()) == 0;
    }
    if (!forUs) {
        ERR_clear_error();
        throw ECMSDecryptError("The message is not encrypted for the session certificate");
    }
    TBioPtr output(BIO_new(BIO_s_mem()));
    if (!output) {
        throw ECMSDecryptError(TakeOpenSslError("Out of memory"));
    }
    // Passing the certificate makes OpenSSL pick the matching recipient.
    if (CMS_decrypt(cms.get(), certificate.PrivateKey.get(), certificate.Certificate.get(), nullptr,
                    output.get(), CMS_BINARY)
        != 1) {
        throw ECMSDecryptError(TakeOpenSslError("Decryption failed"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(output.get(), &data);
    std::string plain(data != nullptr && size > 0 ? std::string(data, static_cast<std::size_t>(size))
                                                  : std::string());
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, static_cast<std::size_t>(size)); // the plain text is a password
    }
    return plain;
}

} // namespace

std::shared_ptr<TSubscriberManager>
TSubscriberManager::Create(MainWindow* owner,
                           EventLog& logger,
                           std::shared_ptr<lark::Connection> connection,
                           std::shared_ptr<const THandlerFactory> factory,
                           std::shared_ptr<const TCertificateWithKey> caStorage)
{
    auto router = std::make_shared<TSubscriberManager>(TPrivate {}, owner, logger, connection,
                                                       std::move(factory), std::move(caStorage));
    connection->SetListener(router);
    return router;
}

TSubscriberManager::TSubscriberManager(TPrivate,
                                       MainWindow* owner,
                                       EventLog& logger,
                                       std::shared_ptr<lark::Connection> connection,
                                       std::shared_ptr<const THandlerFactory> factory,
                                       std::shared_ptr<const TCertificateWithKey> caStorage)
    : Owner(owner), Connection(std::move(connection)), CAStorage(std::move(caStorage)), Logger(logger),
      FFactory(factory ? std::move(factory) : std::make_shared<const THandlerFactory>())
{
}

// Every handler holds the router, so by now Handlers and the release list are empty.
TSubscriberManager::~TSubscriberManager() = default;

void TSubscriberManager::OnTextMessage(const std::string& text)
{
    try {
        HandleTextMessage(text);
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Text message: ") + e.what());
    } catch (...) {
        MainThread::ReportError("Text message: unknown failure");
    }
}

void TSubscriberManager::OnBinaryMessage(TStream& message)
{
    try {
        HandleBinaryMessage(message);
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Binary message: ") + e.what());
    } catch (...) {
        MainThread::ReportError("Binary message: unknown failure");
    }
}

void TSubscriberManager::HandleTextMessage(const std::string& text)
{
    // Text that is not a JSON object, or whose "data" is not JSON, gets no reply at all.
    Json request = ParseRequest(text);
    if (!request.is_object()) {
        return;
    }
    auto idMember = request.find("id");
    if (idMember == request.end()) {
        SendError(NoId, IdNotFoundError);
        return;
    }
    const std::string id = IdText(*idMember);

    // Follow-ups to an open request need a known type too; their code is not used.
    const int code = GetMessageType(request);
    if (code < 0) {
        SendError(id, UnsupportedError);
        return;
    }

    auto dataMember = request.find("data");
    const Json data = Json::parse(dataMember != request.end() && dataMember->is_string()
                                      ? dataMember->get_ref<const std::string&>()
                                      : std::string("{}"),
                                  nullptr, false);
    if (data.is_discarded()) {
        return;
    }

    if (auto handler = FindHandler(id)) {
        Deliver(std::move(handler), TSubscriberData { &data, nullptr }, 1);
        return;
    }
    StartHandler(code, id, [&data](Subscriber& handler) { handler.StartForMessage(data); });
}

void TSubscriberManager::HandleBinaryMessage(TStream& message)
{
    const std::int64_t size = message.GetSize();
    if (size < MinFrameSize) {
        SendError(NoId, IdNotFoundError);
        return;
    }
    // The id's bytes are taken as they are; the JSON writer keeps invalid UTF-8 out of the replies.
    std::string id(static_cast<std::size_t>(FrameIdSize), '\0');
    message.SetPosition(size - FrameIdSize);
    message.ReadBuffer(id.data(), id.size());

    const int kind = GetBinaryKind(message);
    if (kind < 0 || size > MaxFrameSize) {
        SendError(id, UnsupportedError);
        return;
    }

    // The body is read in place through a window that lives for this call only.
    TCorFileStream window(message, kind == BinaryKindPrintJob ? 4 : 5, size - FrameTrailerSize);
    window.SetPosition(0);
    if (auto handler = FindHandler(id)) {
        Deliver(std::move(handler), TSubscriberData { nullptr, &window }, 0);
        return;
    }
    StartHandler(kind, id, [&window](Subscriber& handler) { handler.StartForJob(window); });
}

void TSubscriberManager::OnConnectionEnded()
{
    std::vector<THandlerEntry> handlers;
    std::vector<std::shared_ptr<Subscriber>> released;
    std::shared_ptr<lark::Connection> connection;
    std::shared_ptr<const TCertificateWithKey> certificate;
    {
        std::lock_guard lock(SendLock);
        FEnded = true;
        handlers.swap(Handlers);
        released.swap(FReleased);
        connection = std::move(Connection);
        certificate = std::move(SessionCertificate);
    }
    // Outside the lock: handler destructors end their subscriptions, which take watcher locks.
    for (THandlerEntry& entry : handlers) {
        entry.second.reset();
    }
    released.clear();
}

int TSubscriberManager::GetMessageType(const Json& request) const
{
    auto type = request.find("type");
    if (type == request.end() || !type->is_string()) {
        return -1;
    }
    return MessageTypeCode(type->get_ref<const std::string&>());
}

int TSubscriberManager::GetBinaryKind(TStream& message)
{
    struct TRewind
    {
        TStream& Stream;
        ~TRewind()
        {
            try {
                Stream.SetPosition(0);
            } catch (...) {
            }
        }
    } rewind { message };

    try {
        message.SetPosition(0);
        if (message.GetSize() < MinFrameSize) {
            return -1;
        }
        unsigned char magic[5];
        message.ReadBuffer(magic, sizeof magic);
        if (magic[0] == 'i' && magic[1] == 'w' && magic[2] == 'j') {
            if (magic[3] == 0x02) {
                return BinaryKindPrintJob;
            }
            if (magic[3] == 'g' && magic[4] == 0x02) {
                return BinaryKindPrintJobGroup;
            }
        }
    } catch (const EStreamError&) {
    }
    return -1;
}

void TSubscriberManager::SendMessage(const std::string& id, const Json& value)
{
    if (value.is_discarded()) {
        return;
    }
    std::string text = Envelope(id, "message", "\"data\" : " + ToJSONText(value));
    std::lock_guard lock(SendLock);
    if (Connection) {
        Connection->SendText(std::move(text));
    }
}

void TSubscriberManager::SendBinary(const std::string& id, std::vector<std::uint8_t> bytes)
{
    bytes.insert(bytes.end(), id.begin(), id.end());
    std::lock_guard lock(SendLock);
    if (Connection) {
        Connection->SendBinary(std::move(bytes));
    }
}

void TSubscriberManager::SendError(const std::string& id, const std::string& text)
{
    std::string envelope = Envelope(id, "error", "\"data\" : " + ToJSONText(Json(text)));
    std::lock_guard lock(SendLock);
    // After the end the logger may be gone with the main window: nothing is logged either.
    if (!Connection) {
        return;
    }
    Logger.Error(SanitizeUTF8("Job ID " + id + "\r\nAdditional info: " + text));
    Connection->SendText(std::move(envelope));
}

void TSubscriberManager::SendLast(const std::string& id)
{
    std::string envelope = Envelope(id, "message", "\"last\" : true");
    bool released = false;
    {
        std::lock_guard lock(SendLock);
        if (!Connection) {
            return;
        }
        Connection->SendText(std::move(envelope));
        auto entry = std::find_if(Handlers.begin(), Handlers.end(),
                                  [&id](const THandlerEntry& candidate) { return candidate.first == id; });
        if (entry != Handlers.end()) {
            FReleased.push_back(std::move(entry->second));
            Handlers.erase(entry);
            released = true;
        }
    }
    if (released) {
        ScheduleDrop();
    }
}

std::string TSubscriberManager::DecryptEnvelope(const std::string& text)
{
    try {
        std::shared_ptr<const TCertificateWithKey> certificate = GetSessionCertificate();
        if (!certificate || !certificate->Certificate || !certificate->PrivateKey) {
            throw ENoSessionCertificate("The connection has no session certificate");
        }
        return DecryptCms(DecodeBase64Lenient(text), *certificate);
    } catch (const ELarkError& e) {
        SendError(NoId, std::string(DecryptErrorPrefix) + "\r\n" + e.Kind() + ": " + e.what());
    } catch (const std::exception& e) {
        SendError(NoId, std::string(DecryptErrorPrefix) + "\r\nException: " + e.what());
    }
    return {};
}

std::shared_ptr<const TCertificateWithKey> TSubscriberManager::GetSessionCertificate() const
{
    std::lock_guard lock(SendLock);
    return SessionCertificate;
}

void TSubscriberManager::SetSessionCertificate(std::shared_ptr<const TCertificateWithKey> certificate)
{
    std::lock_guard lock(SendLock);
    if (!FEnded) {
        SessionCertificate = std::move(certificate);
    }
}

std::shared_ptr<Subscriber> TSubscriberManager::FindHandler(const std::string& id)
{
    std::lock_guard lock(SendLock);
    auto entry = std::find_if(Handlers.begin(), Handlers.end(),
                              [&id](const THandlerEntry& candidate) { return candidate.first == id; });
    return entry != Handlers.end() ? entry->second : nullptr;
}

// Marks a delivery on the GUI thread; when it ends, the handlers it released are destroyed.
struct TSubscriberManager::TDeliveryScope
{
    explicit TDeliveryScope(TSubscriberManager& router) : Router(router) { ++Router.FDeliveries; }
    ~TDeliveryScope()
    {
        --Router.FDeliveries;
        Router.DropReleased();
    }
    TSubscriberManager& Router;
};

template<class Start>
void TSubscriberManager::StartHandler(int kind, const std::string& id, Start&& start)
{
    std::shared_ptr<Subscriber> handler;
    try {
        handler = FFactory->Create(shared_from_this(), kind, id);
    } catch (const std::exception& e) {
        // Handler constructors only store their arguments; should one fail anyway, answer it the
        // way a failed start phase is answered.
        SendError(id, e.what());
        SendLast(id);
        return;
    }
    if (!handler) {
        SendError(id, UnsupportedError);
        return;
    }
    {
        std::lock_guard lock(SendLock);
        if (FEnded) {
            return;
        }
        Handlers.emplace_back(id, handler);
    }
    // The local reference keeps the handler alive through its start phase, whoever closes it; it
    // goes before the scope's end destroys what was released.
    TDeliveryScope delivery(*this);
    std::shared_ptr<Subscriber> started = std::move(handler);
    start(*started);
}

void TSubscriberManager::Deliver(std::shared_ptr<Subscriber> handler, const TSubscriberData& data, int kind)
{
    TDeliveryScope delivery(*this);
    std::shared_ptr<Subscriber> receiver = std::move(handler);
    receiver->Receive(data, kind);
}

void TSubscriberManager::DropReleased()
{
    FDropPosted.store(false);
    std::vector<std::shared_ptr<Subscriber>> released;
    {
        std::lock_guard lock(SendLock);
        released.swap(FReleased);
    }
    released.clear();
}

void TSubscriberManager::ScheduleDrop()
{
    if (MainThread::IsCurrent() && FDeliveries > 0) {
        return; // the delivery's end destroys it
    }
    if (FDropPosted.exchange(true)) {
        return;
    }
    MainThread::Post([weak = weak_from_this()] {
        if (auto router = weak.lock()) {
            router->DropReleased();
        }
    });
}

} // namespace lark
