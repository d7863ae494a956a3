// The handler base: replies through the router, the start phases, later messages and the answer
// to a failure.
#include "service/Subscriber.h"

#include <nlohmann/json.hpp>

#include "platform/MainThread.h"

namespace lark {

// Runs fn and turns whatever it throws into a reply through Fail. Being noexcept, it relies on
// Fail to catch its own failures: an exception leaving either one would end the program.
template<class Fn>
void TSubscriber::Guarded(Fn&& fn) noexcept
{
    try {
        fn();
    } catch (const std::exception& e) {
        Fail(e.what());
    } catch (...) {
        Fail("Unknown error");
    }
}

TSubscriber::TSubscriber(std::shared_ptr<SubscriberManager> manager, std::string id)
    : Subscriber(std::move(manager), std::move(id))
{
}

MainWindow* TSubscriber::GetMainForm()
{
    return Manager->GetOwner();
}

void TSubscriber::Close()
{
    // This also takes the handler out of the router's list, so a later message with the same id
    // starts a new handler.
    Manager->SendLast(Id);
}

TModalResult TSubscriber::ShowMessage(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
{
    return ShowPrompt(text, type, buttons);
}

void TSubscriber::SendJSON(const Json& value, bool close)
{
    Manager->SendMessage(Id, value);
    if (close) {
        Close();
    }
}

void TSubscriber::SendFinalJSON(const Json& value)
{
    // Both texts go out under one hold of the router's send lock, so no other reply from this
    // router comes between them. A discarded value is left out, but the final message is still
    // sent.
    Manager->SendMessageAndLast(Id, value);
}

void TSubscriber::SendBinary(std::vector<std::uint8_t> bytes, bool close)
{
    Manager->SendBinary(Id, std::move(bytes));
    if (close) {
        Close();
    }
}

void TSubscriber::SendError(const std::string& text, int level)
{
    if (level == 1 || level == 2) {
        Manager->SendError(Id, text);
    }
}

void TSubscriber::CreateForJob(TCorFileStream&) { }

void TSubscriber::CreateForMessage(const Json&) { }

std::shared_ptr<TPrintJobsWatcher> TSubscriber::PrintJobsWatcher() const
{
    return Manager->GetWatchers().PrintJobs;
}

std::shared_ptr<TPrintersWatcher> TSubscriber::PrintersWatcher() const
{
    return JobRequest ? nullptr : Manager->GetWatchers().Printers;
}

std::shared_ptr<TScannersWatcher> TSubscriber::ScannersWatcher() const
{
    return JobRequest ? nullptr : Manager->GetWatchers().Scanners;
}

void TSubscriber::Receive(const TSubscriberData& data, int kind)
{
    // The router lists a handler before its start phase, so a message can arrive while a prompt
    // there is still open; without OnData it is dropped unanswered.
    if (OnData) {
        Guarded([&] { OnData(data, kind); });
    }
}

void TSubscriber::StartForJob(TCorFileStream& window) noexcept
{
    // Set first, because CreateForJob may already ask for the watchers this flag withholds.
    JobRequest = true;
    Guarded([&] { CreateForJob(window); });
}

void TSubscriber::StartForMessage(const Json& data) noexcept
{
    Guarded([&] { CreateForMessage(data); });
}

std::string TSubscriber::Decrypt(const std::string& text)
{
    try {
        // An empty result leaves the request open: the caller still has to close it.
        return Manager->DecryptEnvelope(text);
    } catch (const std::exception& e) {
        MainThread::ReportError(e.what());
        return {};
    }
}

void TSubscriber::Fail(const std::string& message) noexcept
{
    try {
        // The error must precede the final message. At level 1 the page gets both; at level 0 it
        // gets only the final one.
        SendError(message, ErrorLevel());
        Close();
    } catch (const std::exception& e) {
        MainThread::ReportError(e.what());
    } catch (...) {
        MainThread::ReportError("A failed request could not be answered");
    }
}

} // namespace lark
