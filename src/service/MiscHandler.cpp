// The one-shot requests handler and its registration.
#include "service/MiscHandler.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "devices/Bluetooth.h"
#include "devices/NetUtils.h"
#include "platform/CorHTTP.h"
#include "platform/FontList.h"
#include "platform/MainThread.h"
#include "platform/SerialPortList.h"
#include "platform/SitePermissions.h"
#include "platform/SystemInfo.h"
#include "printers/PrinterQueries.h"
#include "service/Certificates.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/PublicKeyPEM.h"
#include "service/ScannersWatcher.h"

namespace lark {

namespace {

// How long the device may take to answer an IPP message, in milliseconds.
constexpr int kIPPTimeout = 20000;

// The request types this handler serves.
constexpr const char* kMiscTypes[] = {
    "about",
    "update",
    "ping",
    "fonts_list",
    "serial_ports_list",
    "scanner_list",
    "session_certificate",
    "mac_address",
    "get_user",
    "get_default_paper_name",
    "get_default_tray_name",
    "get_paper_info",
    "get_papers",
    "get_trays",
    "bt_devices_list",
    "get_media_types",
    "get_device_id",
    "printer_delete_jobs",
    "ipp_message",
    "sites_manager",
};

// The value is assigned under the key as it is, so an array, an object or null keeps its shape
// inside {"result": ...}.
Json Result(Json value)
{
    Json reply = Json::object();
    reply["result"] = std::move(value);
    return reply;
}

Json NamesArray(const std::vector<std::string>& names)
{
    // Starting from an explicit array makes an empty list [] and not null.
    Json array = Json::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

// A request value read as text: a string as it is, null as "", anything else in its JSON form.
std::string TextOf(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    // The number 42 becomes "42" and true becomes "true".
    return ToCompactJSONText(value);
}

// Null means that data is no object or lacks the key; a key whose value is JSON null still gives a
// pointer. The pointer leads into data and must not outlive it, so values meant for a worker are
// copied first.
const Json* Member(const Json& data, const char* key)
{
    if (!data.is_object())
        return nullptr;
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

// One message byte: the low 8 bits of an integer element; anything else is no IPP message.
std::uint8_t MessageByte(const Json& element)
{
    // The unsigned case is tested first because is_number_integer is also true for unsigned
    // numbers. 300 gives 44, as 300 - 256 = 44.
    if (element.is_number_unsigned())
        return static_cast<std::uint8_t>(element.get<std::uint64_t>() & 0xFF);
    // The detour over the unsigned type makes negative numbers wrap: -1 gives 255. A fraction such
    // as 1.0 is no integer and ends in the exception below.
    if (element.is_number_integer())
        return static_cast<std::uint8_t>(static_cast<std::uint64_t>(element.get<std::int64_t>()) & 0xFF);
    throw ELarkError("The IPP Message is not valid.");
}

// Only the certificate and the public half of the key go into the reply. The raw pointers are lent
// for the two calls, and session stays the owner.
Json SessionCertificateReply(const TCertificateWithKey& session)
{
    Json value = Json::object();
    value["certificate"] = CertificateToPEM(session.Certificate.get());
    value["public_key"] = RsaPublicKeyToPEM(session.PrivateKey.get());
    return Result(std::move(value));
}

TCertificateSettings SessionCertificateSettings()
{
    TCertificateSettings settings;
    settings.InternalName = InternalName;
    settings.ProductName = ProductName;
    settings.CompanyName = CompanyName;
    settings.CountryCode = CompanyCountry;
    return settings;
}

} // namespace

TMiscHandler::TMiscHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id)
    : TSubscriber(std::move(manager), std::move(id)), FKind(kind)
{
}

// The two request types that can take long start a worker and return without a reply; RunOnWorker
// sends it later. For the others Reply builds the whole answer first, so an exception leaves
// before anything was sent.
void TMiscHandler::CreateForMessage(const Json& data)
{
    TSubscriber::CreateForMessage(data);
    // A failure here is answered by the base: the error reply at level 1, then the final message.
    if (FKind == MessageTypeCode("session_certificate")) {
        StartSessionCertificate();
    } else if (FKind == MessageTypeCode("ipp_message")) {
        StartIPPMessage(data);
    } else {
        SendFinalJSON(Reply(data));
    }
}

Json TMiscHandler::Reply(const Json& data)
{
    // The case labels are computed at compile time from MessageTypes. Two labels missing from that
    // table would both be -1 and stop the build as duplicates.
    switch (FKind) {
    case MessageTypeCode("about"):
        return Result(GetFileVersionText());
    case MessageTypeCode("update"):
        return Result("Not implemented yet");
    case MessageTypeCode("ping"): {
        Json pong = Json::object();
        // This answer has no "result" key: the page gets {"pong": null}.
        pong["pong"] = nullptr;
        return pong;
    }
    case MessageTypeCode("fonts_list"):
        return Result(NamesArray(GetFontFamilies()));
    case MessageTypeCode("serial_ports_list"):
        return Result(NamesArray(ListSerialPorts()));
    case MessageTypeCode("scanner_list"): {
        // The local reference keeps the watcher alive during the call. With no watcher the page
        // gets an empty list and no error.
        const std::shared_ptr<TScannersWatcher> watcher = ScannersWatcher();
        return Result(watcher ? NamesArray(watcher->GetScannerNames()) : Json::array());
    }
    case MessageTypeCode("mac_address"):
        return Result(TNetUtils::GetMacAddress());
    case MessageTypeCode("get_user"):
        return Result(GetWindowsUserName());
    case MessageTypeCode("get_default_paper_name"):
        return Result(GetDefaultPaperNameJSON(data));
    case MessageTypeCode("get_default_tray_name"):
        return Result(GetDefaultTrayNameJSON(data));
    case MessageTypeCode("get_paper_info"):
        return Result(GetPaperInfoJSON(data));
    case MessageTypeCode("get_papers"):
        return Result(GetPapersJSON(data));
    case MessageTypeCode("get_trays"):
        return Result(GetTraysJSON(data));
    case MessageTypeCode("get_media_types"):
        return Result(GetMediaTypesJSON(data));
    case MessageTypeCode("bt_devices_list"):
        return Result(TBTDeviceManager().GetDevices());
    case MessageTypeCode("get_device_id"):
        return Result(GetDeviceId());
    case MessageTypeCode("printer_delete_jobs"):
        // The reply is an empty object, sent once the call has returned; a failure inside it is an
        // exception and gives the error reply instead.
        PurgePrintJobsJSON(data);
        return Json::object();
    case MessageTypeCode("sites_manager"):
        return SitesManager(data);
    default:
        // Reached when a type is registered for this handler without a case here or a branch in
        // CreateForMessage. Throwing makes sure that the page still gets an answer.
        throw ELarkError("The request type " + std::to_string(FKind) + " has no one-shot answer");
    }
}

// Making a key is slow, so it happens once per connection and off the GUI thread. The result is
// stored at the manager, where the next request finds it.
void TMiscHandler::StartSessionCertificate()
{
    // Later requests of the connection get the certificate the first one made.
    if (const auto existing = Manager->GetSessionCertificate()) {
        SendFinalJSON(SessionCertificateReply(*existing));
        return;
    }
    std::shared_ptr<const TCertificateWithKey> authority = Manager->GetCAStorage();
    // Checked before the worker starts, so that a missing authority is answered at once. The
    // shared pointer then moves into the worker and keeps the authority alive while it signs.
    if (!authority || !authority->Certificate || !authority->PrivateKey)
        throw ELarkError("No certificate authority is available for the session certificate");
    // Handed from the worker to the GUI thread; the hand-over orders the two.
    auto made = std::make_shared<std::shared_ptr<const TCertificateWithKey>>();
    RunOnWorker(
        [authority = std::move(authority), settings = SessionCertificateSettings(), made] {
            *made
                = std::make_shared<const TCertificateWithKey>(CreateSessionCertificate(*authority, settings));
            // The certificate travels through made, and the finishing step ignores this empty
            // value.
            return Json();
        },
        [this, made](Json) {
            // Another request of the connection may have stored one meanwhile: it stays.
            std::shared_ptr<const TCertificateWithKey> session = Manager->GetSessionCertificate();
            // Two requests can both find no certificate and each make one. The finishing steps run
            // one after the other on the GUI thread, so the first stores its own and the second
            // drops its own and answers with the stored one.
            if (!session) {
                Manager->SetSessionCertificate(*made);
                session = *made;
            }
            return SessionCertificateReply(*session);
        });
}

// All checks and conversions run on the GUI thread before the worker starts, so a bad request is
// answered without any network traffic. The worker gets copies, since data is only borrowed for
// this call.
void TMiscHandler::StartIPPMessage(const Json& data)
{
    const Json* uri = Member(data, "device_uri");
    if (!uri)
        throw ELarkError("The IPP Device URI was not specified.");
    const std::string deviceUri = TextOf(*uri);
    const Json* message = Member(data, "ipp_message");
    if (!message || !message->is_object())
        throw ELarkError("The IPP Message was not specified.");
    const Json* elements = Member(*message, "data");
    if (!elements || !elements->is_array())
        throw ELarkError("The IPP Message is not valid.");
    // Any state other than SiteAllowed refuses the device, including one in which nothing was
    // decided yet.
    if (CheckSitePermission(deviceUri) != SiteAllowed)
        throw ELarkError("Cannot connect to `" + deviceUri + "` because it's not in the allow list.");
    // Both are optional; a missing or null value is passed on as empty text.
    const Json* user = Member(data, "user_name");
    const Json* password = Member(data, "password");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(elements->size());
    for (const Json& element : *elements)
        bytes.push_back(MessageByte(element));

    // The client takes the process-wide services here, on the GUI thread.
    RunOnWorker(
        [client = HTTPClient(), deviceUri, userName = user ? TextOf(*user) : std::string(),
         secret = password ? TextOf(*password) : std::string(), bytes = std::move(bytes)]() mutable {
            // Sent once: the client never repeats a request that went out.
            const IPPResult answer = client.PostIPP(deviceUri, kIPPTimeout, userName, secret, bytes);
            Json value = Json::object();
            value["responseCode"] = answer.Code;
            Json responseData = Json::array();
            // Each byte becomes a JSON number from 0 to 255, the same form in which the request
            // brings its message.
            for (std::uint8_t byte : answer.Data)
                responseData.push_back(byte);
            value["responseData"] = std::move(responseData);
            return value;
        },
        [](Json value) { return Result(std::move(value)); });
}

Json TMiscHandler::SitesManager(const Json& data)
{
    const std::string& origin = Manager->Origin();
    const Json* site = Member(data, "site");
    if (!site)
        throw ELarkError("The site was not specified.");
    const Json* action = Member(data, "action");
    if (!action)
        throw ELarkError("The sites manager action was not specified.");
    // Only a page whose own site is on the allow list may change the lists; one allowed for its
    // connection alone may not.
    if (CheckSitePermission(origin) != SiteAllowed)
        throw ELarkError("The origin " + origin + " is not trusted.");
    // Only the exact text "allow" gives true. Any other action, such as "Allow" or null, gives
    // false.
    AddSiteToList(TextOf(*site), TextOf(*action) == "allow");
    return Result(true);
}

// Work must not touch state that belongs to the GUI thread, while finish may, since it runs there
// inside Complete.
void TMiscHandler::RunOnWorker(TWork work, TFinish finish)
{
    // The worker keeps the handler alive; the last reference goes on the GUI thread.
    std::thread([self = shared_from_this(), this, work = std::move(work),
                 finish = std::move(finish)]() mutable {
        auto result = std::make_shared<Json>();
        std::string failure;
        bool failed = false;
        // An exception that left a thread's function would end the process, so every failure is
        // kept as text and carried over to the GUI thread.
        try {
            *result = work();
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "Unknown error";
        }
        MainThread::Post(
            [self = std::move(self), this, finish = std::move(finish), result, failed, failure]() mutable {
                // The failure is thrown again inside Complete, so that errors of work and of
                // finish take the same path to the page.
                if (failed)
                    Complete([&]() -> Json { throw ELarkError(failure); });
                else
                    Complete([&] { return finish(std::move(*result)); });
                // This may destroy the handler, so nothing after it may use this. The reset
                // happens here because the posted function itself may be destroyed later.
                self.reset();
            });
    }).detach();
}

// Runs as the last step of a posted task with no caller to handle an exception, so none may leave
// it. The inner try turns a failed reply into the error reply; the outer one catches a failure to
// send even that.
void TMiscHandler::Complete(std::function<Json()> reply) noexcept
{
    try {
        try {
            SendFinalJSON(reply());
        } catch (const std::exception& e) {
            SendError(e.what(), ErrorLevel());
            Close();
        }
    } catch (const std::exception& e) {
        // The page can no longer be told, so the failure is reported locally.
        MainThread::ReportError(e.what());
    } catch (...) {
        MainThread::ReportError("A one-shot request could not be answered");
    }
}

void RegisterMiscHandlers(THandlerFactory& factory)
{
    // A type added to kMiscTypes also needs a case in Reply or a branch in CreateForMessage.
    for (const char* type : kMiscTypes)
        factory.Register<TMiscHandler>(MessageTypeCode(type));
}

} // namespace lark
