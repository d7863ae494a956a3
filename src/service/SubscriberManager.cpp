// The message router of one connection: request ids, types and frames, dispatch to handlers, the
// reply envelopes and the answer to a failed decryption.
#include "service/SubscriberManager.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/CorFileStream.h"
#include "common/Errors.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/CmsDecryption.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/OpenSslHandles.h"
#include "service/RequestParser.h"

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

std::string MessageEnvelope(const std::string& id, const Json& value)
{
    return Envelope(id, "message", "\"data\" : " + ToJSONText(value));
}

std::string LastEnvelope(const std::string& id)
{
    return Envelope(id, "message", "\"last\" : true");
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
      ConnectionOrigin(Connection->Origin()),
      Factory(factory ? std::move(factory) : std::make_shared<const THandlerFactory>())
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
        Ended = true;
        handlers.swap(Handlers);
        released.swap(Released);
        connection = std::move(Connection);
        certificate = std::move(SessionCertificate);
    }
    // Outside the lock: handler destructors end their subscriptions, which take watcher locks.
    for (THandlerEntry& entry : handlers) {
        entry.second.reset();
    }
    released.clear();
    std::lock_guard lock(SendLock);
    OwnerReleased = true;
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
    std::string text = MessageEnvelope(id, value);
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
    SendTextsAndRelease(id, { LastEnvelope(id) });
}

void TSubscriberManager::SendMessageAndLast(const std::string& id, const Json& value)
{
    std::vector<std::string> texts;
    if (!value.is_discarded()) {
        texts.push_back(MessageEnvelope(id, value));
    }
    texts.push_back(LastEnvelope(id));
    SendTextsAndRelease(id, std::move(texts));
}

void TSubscriberManager::SendTextsAndRelease(const std::string& id, std::vector<std::string> texts)
{
    bool released = false;
    {
        std::lock_guard lock(SendLock);
        if (!Connection) {
            return;
        }
        Connection->SendTexts(std::move(texts));
        auto entry = std::find_if(Handlers.begin(), Handlers.end(),
                                  [&id](const THandlerEntry& candidate) { return candidate.first == id; });
        if (entry != Handlers.end()) {
            Released.push_back(std::move(entry->second));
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
    if (!Ended) {
        SessionCertificate = std::move(certificate);
    }
}

TWatchers TSubscriberManager::GetWatchers() const
{
    std::lock_guard lock(SendLock);
    if (Owner == nullptr || OwnerReleased) {
        return {};
    }
    return Owner->GetWatchers();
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
    explicit TDeliveryScope(TSubscriberManager& router) : Router(router) { ++Router.Deliveries; }
    ~TDeliveryScope()
    {
        --Router.Deliveries;
        Router.DropReleased();
    }
    TSubscriberManager& Router;
};

template<class Start>
void TSubscriberManager::StartHandler(int kind, const std::string& id, Start&& start)
{
    std::shared_ptr<Subscriber> handler;
    try {
        handler = Factory->Create(shared_from_this(), kind, id);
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
        if (Ended) {
            return;
        }
        Handlers.emplace_back(id, handler);
    }
    // The connection may end inside the start phase (a prompt's event loop); then the handler
    // holds the last reference to this router, and it must outlive the scope below.
    const std::shared_ptr<TSubscriberManager> self = shared_from_this();
    // The local reference keeps the handler alive through its start phase, whoever closes it; it
    // goes before the scope's end destroys what was released.
    TDeliveryScope delivery(*this);
    std::shared_ptr<Subscriber> started = std::move(handler);
    start(*started);
}

void TSubscriberManager::Deliver(std::shared_ptr<Subscriber> handler, const TSubscriberData& data, int kind)
{
    // As in StartHandler: the connection may end inside the delivery.
    const std::shared_ptr<TSubscriberManager> self = shared_from_this();
    TDeliveryScope delivery(*this);
    std::shared_ptr<Subscriber> receiver = std::move(handler);
    receiver->Receive(data, kind);
}

void TSubscriberManager::DropReleased()
{
    DropPosted.store(false);
    std::vector<std::shared_ptr<Subscriber>> released;
    {
        std::lock_guard lock(SendLock);
        released.swap(Released);
    }
    released.clear();
}

void TSubscriberManager::ScheduleDrop()
{
    if (MainThread::IsCurrent() && Deliveries > 0) {
        return; // the delivery's end destroys it
    }
    if (DropPosted.exchange(true)) {
        return;
    }
    MainThread::Post([weak = weak_from_this()] {
        if (auto router = weak.lock()) {
            router->DropReleased();
        }
    });
}

} // namespace lark
