// The printer-information handler.
#include "service/InfoPrintersHandler.h"

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/PrinterDetails.h"

namespace lark {

namespace {

// A key of the request's data, or fallback when the data has none of that JSON type.
std::string StringKey(const Json& data, const char* key)
{
    if (data.is_object())
        if (auto found = data.find(key); found != data.end() && found->is_string())
            return found->get<std::string>();
    return {};
}

// A JSON number is read as a double, so integers and fractions both work and a fraction is cut
// toward zero: 1.9 gives 1. A missing key, another JSON type or data that is no object gives 0.
std::int32_t NumberKey(const Json& data, const char* key)
{
    if (data.is_object())
        if (auto found = data.find(key); found != data.end() && found->is_number()) {
            const double value = found->get<double>();
            // The range is checked before the cast because converting a double outside
            // std::int32_t is undefined; 3000000000 gives 0.
            if (value >= -2147483648.0 && value <= 2147483647.0)
                return std::int32_t(value);
        }
    return 0;
}

} // namespace

TInfoPrintersHandler::TInfoPrintersHandler(std::shared_ptr<SubscriberManager> manager,
                                           int kind,
                                           std::string id)
    : TSubscriber(std::move(manager), std::move(id)), Kind(kind)
{
}

TInfoPrintersHandler::~TInfoPrintersHandler()
{
    EndSubscription();
}

void TInfoPrintersHandler::CreateForMessage(const Json& data)
{
    TSubscriber::CreateForMessage(data);
    // A failure here is answered by the base with its message, and the request closes.
    if (Kind == MessageTypeCode("printers_list")) {
        SendFinalJSON(Json { { "result", GetPrintersNames() } });
    } else if (Kind == MessageTypeCode("printers_complete_list")) {
        std::int32_t detail = NumberKey(data, "detail_level");
        // Only exactly 1 selects the extended details. A level of 2 becomes 0 and takes the plain
        // path, as does a missing key.
        if (detail > 1)
            detail = 0;
        const std::string name = StringKey(data, "printer_name");
        const std::int32_t icon = NumberKey(data, "printer_icon");
        // Errors reported through the callback go out as messages of their own at level 1; the
        // result still follows unless the call throws.
        Json result = detail == 1
            ? GetPrintersExtendedInfo(name, icon)
            : GetPrintersInfo(name, icon, [this](const std::string& text) { SendError(text, 1); });
        SendFinalJSON(Json { { "result", std::move(result) } });
    } else if (Kind == MessageTypeCode("refresh_printers")) {
        const std::shared_ptr<TPrintersWatcher> watcher = PrintersWatcher();
        if (!watcher)
            throw ELarkError("Failed to refresh printers.");
        // Answered once the list is refreshed, which waits for a document being printed.
        watcher->RefreshPrinters([self = std::static_pointer_cast<TInfoPrintersHandler>(shared_from_this())] {
            // self owns a reference, so the handler still exists when the refresh ends after this
            // method has returned.
            self->SendFinalJSON(Json { { "result", "OK" } });
        });
    } else if (Kind == MessageTypeCode("on_printer_creation")) {
        Subscribe(PrinterChangeMask::Creation);
    } else if (Kind == MessageTypeCode("on_printer_modification")) {
        Subscribe(PrinterChangeMask::Modification);
    } else if (Kind == MessageTypeCode("on_printer_deletion")) {
        Subscribe(PrinterChangeMask::Deletion);
    }
}

// Shared by the three change requests, which differ only in mask. Without a watcher the page still
// gets its OK, and no events follow.
void TInfoPrintersHandler::Subscribe(std::uint32_t mask)
{
    OnData = [this](const TSubscriberData& data, int kind) { DataReceived(data, kind); };
    // Kept as a member so that the subscription is ended at the same watcher that issued it,
    // whatever PrintersWatcher() returns later.
    Watcher = PrintersWatcher();
    // The destructor unsubscribes before anything of the handler goes, and Unsubscribe waits for
    // a call in progress, so the callback may hold the bare handler.
    if (Watcher)
        Subscription = Watcher->Subscribe(mask,
                                          [this](std::uint32_t flags, const TExtendedInfoPrinter& update,
                                                 bool last) { PrinterChanged(flags, update, last); });
    SendJSON(Json { { "result", "OK" } }, false);
}

// May run more than once: DataReceived calls it on a close message and the destructor calls it
// again. After the first call the id is 0 and Watcher is null, so the second does nothing.
void TInfoPrintersHandler::EndSubscription()
{
    if (Watcher && Subscription != 0)
        Watcher->Unsubscribe(Subscription);
    Subscription = 0;
    Watcher.reset();
}

void TInfoPrintersHandler::PrinterChanged(std::uint32_t flags, const TExtendedInfoPrinter& update, bool)
{
    // The flags are sent as a signed number, so a value with the top bit set, such as 0x80000000,
    // reaches the page negative.
    SendJSON(Json { { "event", std::int32_t(flags) }, { "update", update.ToJSON() } }, false);
}

// Only a message of kind 1 whose data is an object with the boolean "close": true ends the
// subscription. {"close": 1} and {"close": "true"} are ignored.
void TInfoPrintersHandler::DataReceived(const TSubscriberData& data, int kind)
{
    try {
        if (kind != 1 || !data.Value || !data.Value->is_object())
            return;
        const auto close = data.Value->find("close");
        if (close == data.Value->end() || !close->is_boolean() || !close->get<bool>())
            return;
    } catch (...) {
        // Data that cannot be read counts as no close request, so the subscription goes on.
        return;
    }
    // Nothing reaches the page after the final message.
    EndSubscription();
    Close();
}

void RegisterPrinterInfoHandlers(THandlerFactory& factory)
{
    // Each name must be spelled as in MessageTypes, since an unknown one would be registered under
    // -1. CreateForMessage then tells the six apart by Kind.
    for (const char* type : { "printers_list", "printers_complete_list", "on_printer_creation",
                              "on_printer_modification", "refresh_printers", "on_printer_deletion" })
        factory.Register<TInfoPrintersHandler>(MessageTypeCode(type));
}

} // namespace lark
