// The handler of the printer-information requests: the printer names ("printers_list"), the
// printer objects or their details ("printers_complete_list"), a refresh of the printer list
// ("refresh_printers"), each answered once; and the subscriptions to printers added, changed or
// deleted ("on_printer_creation", "on_printer_modification", "on_printer_deletion"), which answer
// {"result": "OK"} and then send one event per matching change until the page sends
// {"close": true} or the connection ends.
//
// Threads: the start phase and later messages on the GUI thread; PrinterChanged on the thread that
// reports the change (the printers watcher's or the GUI thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/PrintersWatcher.h"
#include "service/Subscriber.h"

namespace lark {

class THandlerFactory;

class TInfoPrintersHandler final : public TSubscriber
{
public:
    TInfoPrintersHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id);
    // Ends the subscription: once it returns no change reaches the handler.
    ~TInfoPrintersHandler() override;

    void CreateForMessage(const Json& data) override;

    // The subscription's callback: sends {"event": flags, "update": the record}.
    void PrinterChanged(std::uint32_t flags, const TExtendedInfoPrinter& update, bool last);

private:
    void Subscribe(std::uint32_t mask);
    void EndSubscription();
    void DataReceived(const TSubscriberData& data, int kind);

    const int Kind;
    // The watcher subscribed to, kept until the subscription ends; GUI thread.
    std::shared_ptr<TPrintersWatcher> Watcher;
    TPrintersWatcher::TSubscription Subscription = 0;
};

// Registers the handler for its six request types at the factory; the start-up calls it.
void RegisterPrinterInfoHandlers(THandlerFactory& factory);

} // namespace lark
