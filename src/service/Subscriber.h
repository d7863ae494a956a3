// TSubscriber: the base of every request handler.
//
// Life cycle: the router's factory constructs the handler (keep constructors trivial: all work goes
// in the start phase), then the router runs the start phase once on the GUI thread:
// CreateForMessage for a text request, CreateForJob for a binary one. Subclasses override these,
// call the base first, read everything they need from the data or the window (both are valid only
// during the call), reply, and either Close (a one-shot request) or stay open and set OnData for
// later messages. A failure escaping the start phase or OnData is answered here: SendError with the
// failure's message at ErrorLevel(), then Close; nothing reaches the router.
//
// Close may be called from any thread and sends the final message; close on exactly one path (a
// second Close sends a second final message). After Close the handler must not touch the router
// for its request any more; the router drops its reference and the handler is destroyed on the
// GUI thread once no delivery to it is running, never inside Close. Destructors end every
// subscription, scan and link the handler holds.
#pragma once

#include "service/SubscriptionBase.h"

namespace lark {

class TSubscriber : public Subscriber
{
public:
    MainWindow* GetMainForm() override;
    void Close() override;
    // Through the installed prompt, captioned with the product name. GUI thread only.
    TModalResult ShowMessage(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons) override;
    // The router sends a copy: the handler keeps its value. Then Close when close is set.
    void SendJSON(const Json& value, bool close) override;
    // The reply and the final message in one hand-over to the connection, for a handler whose
    // Close only sends the final message (it is not called).
    void SendFinalJSON(const Json& value);
    // Payload followed by the id. Then Close when close is set.
    void SendBinary(std::vector<std::uint8_t> bytes, bool close) override;
    // Levels 1 and 2 send the error envelope and write its event-log entry; any other level sends
    // and logs nothing. Does not close.
    void SendError(const std::string& text, int level) override;

    // The base's start phases do nothing; subclasses still call them first.
    void CreateForJob(TCorFileStream& window) override;
    void CreateForMessage(const Json& data) override;

    // Fires OnData when it is set; otherwise does nothing.
    void Receive(const TSubscriberData& data, int kind) override;

    void StartForJob(TCorFileStream& window) noexcept final;
    void StartForMessage(const Json& data) noexcept final;

    // The plain text of an encrypted value, or an empty text after the router has sent its error
    // reply. Never throws.
    std::string Decrypt(const std::string& text);

protected:
    // Subclasses take (manager, kind, id), the shape the handler factory creates, and keep the
    // kind (the request's type code; 0 and 1 for binary requests) when they need it.
    TSubscriber(std::shared_ptr<SubscriberManager> manager, std::string id);

    // The level of the error reply that answers a failure: 1 for one-shot and printer-information
    // handlers (the default), 2 for the others.
    virtual int ErrorLevel() const { return 1; }

    // The router's current watchers, asked at every call: after the owner has replaced a watcher
    // they give the new one. Handlers of binary requests (print jobs and groups) get the
    // print-jobs watcher only. A handler that subscribes keeps the watcher it subscribed with and
    // unsubscribes from that one, not from whatever these give by then. Null when absent. Any
    // thread.
    std::shared_ptr<TPrintJobsWatcher> PrintJobsWatcher() const;
    std::shared_ptr<TPrintersWatcher> PrintersWatcher() const;
    std::shared_ptr<TScannersWatcher> ScannersWatcher() const;

private:
    // Answers a failure that escaped the start phase or OnData.
    void Fail(const std::string& message) noexcept;
    template<class Fn>
    void Guarded(Fn&& fn) noexcept;

    // Set by StartForJob, before any other thread can know the handler.
    bool JobRequest = false;
};

} // namespace lark
