// The handler of the one-shot requests: version, ping, the font, serial-port, scanner and
// Bluetooth lists, the printer paper and tray queries, the MAC address, the device id, the user,
// the session certificate, purging a printer's jobs, one IPP message to a device and adding a
// site to the site lists. Each request is answered by one reply and the final message, or by the
// error reply (level 1) and the final message.
//
// Threads: the start phase runs on the GUI thread and answers most requests there at once. The
// two that can take long run on a thread of their own so that other pages are served meanwhile:
// the IPP message (up to 20 s) and the key of the connection's first session certificate. Their
// reply is sent from the GUI thread when they finish; a connection that has ended by then gets
// nothing, and the handler stays alive until the worker is done.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/Subscriber.h"

namespace lark {

class THandlerFactory;

class TMiscHandler final : public TSubscriber
{
public:
    TMiscHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id);

    void CreateForMessage(const Json& data) override;

private:
    // The reply of a request answered at once.
    Json Reply(const Json& data);
    void StartSessionCertificate();
    void StartIPPMessage(const Json& data);
    Json SitesManager(const Json& data);

    // Runs work on a thread of its own, then finish with its result on the GUI thread, which
    // sends finish's reply and closes. A failure of either is answered by the error reply.
    using TWork = std::function<Json()>;
    using TFinish = std::function<Json(Json result)>;
    void RunOnWorker(TWork work, TFinish finish);
    void Complete(std::function<Json()> reply) noexcept;

    const int FKind;
};

// Registers TMiscHandler for every one-shot request type at the factory; the start-up calls it.
void RegisterMiscHandlers(THandlerFactory& factory);

} // namespace lark
