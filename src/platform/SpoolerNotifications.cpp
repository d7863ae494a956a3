/*
 * Turns what a CUPS server reports about jobs and printers into blocks of change flags and field
 * items. A source from NewSpoolerChangeSource keeps one subscription: Wait creates or renews it,
 * fetches the new events, and each job event goes through ReadJobFacts, EventBlock and
 * JobChangeBlock, which asks JobStatusBits for the status. Refresh and QueryJob look jobs up
 * directly and end in the same JobChangeBlock, so they work without a subscription. Their requests
 * go through Send on the calling thread's connection, and the outcome is read from cupsLastError
 * before another request replaces it. ListActiveJobs stands apart: it uses the libcups job list
 * and throws, where the source returns empty results.
 */
#include "platform/SpoolerNotifications.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <cups/cups.h>

#include "platform/Spooler.h"
#include "platform/SpoolerConnection.h"

namespace lark {

namespace {

// The status bits of each IPP job-state, 3 (pending) to 9 (completed).
struct TStateBits
{
    // An IPP job-state; a state that is not in the table adds no bits.
    int State;
    std::uint32_t Bits;
};
constexpr TStateBits StateBits[] = {
    { 3, 0 },
    { 4, JobStatus::Paused },
    { 5, JobStatus::Printing },
    { 6, JobStatus::Error },
    { 7, JobStatus::Deleted },
    { 8, JobStatus::Error | JobStatus::Deleted },
    { 9, JobStatus::Printed | JobStatus::Complete },
};

// The bits that job-state-reasons add; a reason matches its keyword with or without the
// -report/-warning/-error suffix.
struct TReasonBits
{
    // The bare keyword, without a severity suffix, since ReasonMatches accepts the suffixed forms
    // itself.
    const char* Reason;
    std::uint32_t Bits;
};
constexpr TReasonBits ReasonBits[] = {
    { "job-incoming", JobStatus::Spooling },   { "job-data-insufficient", JobStatus::Spooling },
    { "printer-stopped", JobStatus::Offline }, { "media-empty", JobStatus::PaperOut },
    { "media-needed", JobStatus::PaperOut },   { "processing-to-stop-point", JobStatus::Deleting },
};

bool ReasonMatches(const std::string& reason, std::string_view keyword)
{
    // A reason shorter than the keyword also compares unequal here, so the substr below never
    // starts past the end.
    if (reason.compare(0, keyword.size(), keyword) != 0)
        return false;
    // What follows the keyword must be nothing or a known suffix: "media-empty-warning" leaves
    // "-warning" and matches media-empty, while a longer keyword that merely starts the same way
    // is refused.
    const std::string_view rest = std::string_view(reason).substr(keyword.size());
    return rest.empty() || rest == "-report" || rest == "-warning" || rest == "-error";
}

TDateTime FromSeconds(long long seconds)
{
    return TDateTime(std::chrono::seconds(seconds));
}

std::uint32_t Clamp(int value)
{
    // A plain conversion would turn -1 into 4294967295, so negative numbers become 0.
    return value < 0 ? 0u : std::uint32_t(value);
}

} // namespace

namespace Spooler {

std::vector<TSpoolerJobInfo> ListActiveJobs()
{
    cups_job_t* jobs = nullptr;
    // The null name asks for the jobs of all destinations, and the 1 limits the list to the
    // current user's jobs.
    const int count = cupsGetJobs2(SpoolerThreadConnection(), &jobs, nullptr, 1, CUPS_WHICHJOBS_ACTIVE);
    // Frees the job array on every way out, including the throw below and an exception while the
    // list grows. A failed call gives a count of -1, which is held at 0 so that nothing is walked
    // when freeing.
    struct TFree
    {
        int Count;
        cups_job_t* Jobs;
        ~TFree() { cupsFreeJobs(Count, Jobs); }
    } const owner { count < 0 ? 0 : count, jobs };
    // Status codes up to this one are successes, at most with ignored or conflicting attributes.
    // The status is tested besides the count because an empty list alone does not tell a failure
    // from a user without jobs.
    if (count < 0 || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        // Copied before the throw, as the text belongs to libcups.
        const std::string message = cupsLastErrorString();
        throw ESpoolerError(message.empty() ? "The spooler's jobs cannot be listed" : message);
    }
    std::vector<TSpoolerJobInfo> list;
    for (int i = 0; i < count; ++i) {
        const cups_job_t& job = jobs[i];
        TSpoolerJobInfo info;
        // The strings of a cups_job_t can be null and live only as long as the array, so each is
        // copied, with null becoming empty.
        info.Id = Clamp(job.id);
        info.Title = job.title ? job.title : "";
        info.Format = job.format ? job.format : "";
        info.Destination = job.dest ? job.dest : "";
        info.User = job.user ? job.user : "";
        info.State = job.state;
        info.Priority = job.priority;
        info.KOctets = job.size;
        info.Created = job.creation_time;
        list.push_back(std::move(info));
    }
    return list;
}

std::uint32_t JobStatusBits(int jobState, const std::vector<std::string>& reasons)
{
    // Bits from the state and the reasons are combined: state 5 with the reason
    // "media-empty-error" gives 0x10 | 0x40 = 0x50. State 9 gives 0x80 | 0x1000 = 0x1080, whatever
    // the reasons say.
    std::uint32_t bits = 0;
    for (const TStateBits& s : StateBits)
        if (s.State == jobState)
            bits |= s.Bits;
    // The reasons of an ended job tell how it got there, not what it does now.
    if (jobState >= 7)
        return bits;
    // Several reasons may apply at once, and two that map to the same bit set it once; reasons
    // outside the table are passed over.
    for (const std::string& reason : reasons)
        for (const TReasonBits& r : ReasonBits)
            if (ReasonMatches(reason, r.Reason))
                bits |= r.Bits;
    return bits;
}

TJobChangeBlock JobChangeBlock(std::string_view event, const TSpoolerJobFacts& facts)
{
    // The event picks the first flag and the state may add DeleteJob: "job-state-changed" with
    // state 9 gives 0x200 | 0x400 = 0x600, and "job-created" with state 3 gives 0x100. The empty
    // event of a looked-up job falls to SetJob.
    TJobChangeBlock block;
    block.PrinterName = facts.PrinterName;
    if (event == "job-created")
        block.Flags = PrinterChange::AddJob;
    else if (event == "job-completed")
        block.Flags = PrinterChange::DeleteJob;
    else
        block.Flags = PrinterChange::SetJob;
    // canceled, aborted and completed jobs change no more: their status is the last one.
    if (facts.State >= 7)
        block.Flags |= PrinterChange::DeleteJob;
    // Each item carries the job's id, because a block has no job id of its own. The time items
    // pass 0 as Value and put their content in Time.
    auto add = [&](std::uint16_t field, std::uint32_t value, std::optional<TDateTime> time = std::nullopt) {
        block.Items.push_back(TJobNotifyItem { field, facts.Id, value, time });
    };
    // State 0 means unknown, so no status item is made; an item with value 0 would instead say
    // that the job is pending.
    if (facts.State != 0)
        add(JobNotifyField::Status, JobStatusBits(facts.State, facts.Reasons));
    if (facts.Priority)
        add(JobNotifyField::Priority, Clamp(*facts.Priority));
    if (facts.Created)
        add(JobNotifyField::Submitted, 0, FromSeconds(*facts.Created));
    // The server gives a time that has not been reached without a value, which ReadJobFacts reads
    // as 0. The test keeps such a job from being reported as started in 1970; the completion time
    // below is treated the same way.
    if (facts.Processing && *facts.Processing > 0)
        add(JobNotifyField::StartTime, 0, FromSeconds(*facts.Processing));
    if (facts.Completed && *facts.Completed > 0)
        add(JobNotifyField::UntilTime, 0, FromSeconds(*facts.Completed));
    if (facts.Impressions)
        add(JobNotifyField::TotalPages, Clamp(*facts.Impressions));
    if (facts.ImpressionsCompleted)
        add(JobNotifyField::PagesPrinted, Clamp(*facts.ImpressionsCompleted));
    // K-octets are units of 1024 bytes, so 3 is reported as 3072.
    if (facts.KOctets)
        add(JobNotifyField::TotalBytes, Clamp(*facts.KOctets) * 1024u);
    if (facts.KOctetsProcessed)
        add(JobNotifyField::BytesPrinted, Clamp(*facts.KOctetsProcessed) * 1024u);
    return block;
}

} // namespace Spooler

namespace {

// Lets TIpp free requests and answers on every return path.
struct TIppDeleter
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIpp = std::unique_ptr<ipp_t, TIppDeleter>;

// Sent by both GetJobFacts and Refresh. A new fact needs its attribute here as well as a branch in
// ReadJobFacts; without job-id, Refresh would drop every job because its Id stays 0.
const char* const JobAttributes[] = {
    "job-id",
    "job-state",
    "job-state-reasons",
    "job-printer-uri",
    "job-priority",
    "job-impressions",
    "job-impressions-completed",
    "job-k-octets",
    "job-k-octets-processed",
    "time-at-creation",
    "time-at-processing",
    "time-at-completed",
};

// The job and printer events of the server; the printers watcher takes the printer ones.
const char* const SubscribedEvents[] = {
    "job-created",      "job-state-changed",      "job-progress",
    "job-completed",    "printer-added",          "printer-deleted",
    "printer-modified", "printer-config-changed", "printer-state-changed",
};

// How long a subscription lives unless renewed: one left behind by a process that ended goes
// away on its own.
constexpr int LeaseSeconds = 300;

std::string ServerUri()
{
    char uri[HTTP_MAX_URI];
    // The root path addresses the server as a whole instead of one queue, which makes the
    // subscription and the job list cover all printers. This URI only fills the request; the
    // connection in Send decides which server is asked.
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/");
    return uri;
}

TIpp NewRequest(ipp_op_t op)
{
    // ippNewRequest puts the charset and language first, as IPP demands, and the target URI must
    // follow them. Callers append their own attributes after these, operation group before
    // subscription group.
    TIpp request(ippNewRequest(op));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri().c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// The answer, or null when the server could not be asked; the status is cupsLastError().
TIpp Send(TIpp request)
{
    http_t* http = SpoolerThreadConnection();
    if (!http)
        return nullptr;
    // cupsDoRequest frees the request whatever the outcome, so ownership is released to it. On the
    // early return above the request is still ours and its TIpp frees it.
    return TIpp(cupsDoRequest(http, request.release(), "/"));
}

bool Failed()
{
    // Reads the status of this thread's latest CUPS call, so ask it straight after Send, before
    // another request overwrites it.
    return cupsLastError() > IPP_STATUS_OK_CONFLICTING;
}

// The last path segment of a printer URI.
std::string PrinterFromUri(const char* uri)
{
    // A URI ending in /printers/Office gives "Office"; text without a slash is returned whole, and
    // a missing URI gives an empty name.
    if (!uri)
        return {};
    const std::string text = uri;
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Reads the attributes of one job or event group from attr up to the next group separator.
ipp_attribute_t* ReadJobFacts(ipp_t* response,
                              ipp_attribute_t* attr,
                              TSpoolerJobFacts& facts,
                              std::string* event = nullptr,
                              int* sequence = nullptr,
                              TPrinterEventFacts* printer = nullptr)
{
    // The group of the first attribute sets the bounds. CUPS puts a separator with another group
    // tag between two neighbouring groups of the same kind, so two jobs in a row are not merged.
    // At least one attribute is consumed when attr is not null, which lets the callers' loops go
    // forward from the returned attribute. The optional pointers are for events; plain job lookups
    // leave them null.
    const ipp_tag_t group = ippGetGroupTag(attr);
    for (; attr && ippGetGroupTag(attr) == group; attr = ippNextAttribute(response)) {
        const char* n = ippGetName(attr);
        if (!n)
            continue;
        // A printer URI sets the name wherever it stands in the group, while "printer-name" only
        // fills a name that is still empty.
        const std::string_view name = n;
        // Read before the type is known: ippGetInteger gives 0 for an attribute that is not an
        // integer or enum, and the branches for strings and booleans do not use it.
        const int value = ippGetInteger(attr, 0);
        if (name == "job-id" || name == "notify-job-id")
            facts.Id = Clamp(value);
        else if (name == "job-state")
            facts.State = value;
        else if (name == "job-state-reasons") {
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* r = ippGetString(attr, i, nullptr))
                    facts.Reasons.emplace_back(r);
        } else if (name == "job-printer-uri" || name == "notify-printer-uri")
            facts.PrinterName = PrinterFromUri(ippGetString(attr, 0, nullptr));
        else if (name == "printer-name" && facts.PrinterName.empty())
            facts.PrinterName = ippGetString(attr, 0, nullptr) ? ippGetString(attr, 0, nullptr) : "";
        else if (name == "job-priority")
            facts.Priority = value;
        else if (name == "job-impressions")
            facts.Impressions = value;
        else if (name == "job-impressions-completed")
            facts.ImpressionsCompleted = value;
        else if (name == "job-k-octets")
            facts.KOctets = value;
        else if (name == "job-k-octets-processed")
            facts.KOctetsProcessed = value;
        else if (name == "time-at-creation")
            facts.Created = value;
        else if (name == "time-at-processing")
            facts.Processing = value;
        else if (name == "time-at-completed")
            facts.Completed = value;
        else if (name == "notify-subscribed-event" && event)
            *event = ippGetString(attr, 0, nullptr) ? ippGetString(attr, 0, nullptr) : "";
        else if (name == "notify-sequence-number" && sequence)
            *sequence = value;
        else if (name == "printer-state" && printer)
            printer->State = value;
        else if (name == "printer-state-reasons" && printer) {
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* r = ippGetString(attr, i, nullptr))
                    printer->StateReasons.emplace_back(r);
        } else if (name == "printer-is-accepting-jobs" && printer)
            printer->AcceptingJobs = ippGetBoolean(attr, 0) != 0;
    }
    return attr;
}

// The job's attributes now; nullopt when the server could not be asked, a job with state 0
// when it does not know the job.
std::optional<TSpoolerJobFacts> GetJobFacts(std::uint32_t jobId)
{
    TIpp request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", int(jobId));
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(JobAttributes)), nullptr, JobAttributes);
    TIpp response = Send(std::move(request));
    TSpoolerJobFacts facts;
    facts.Id = jobId;
    // Tested before Failed, which would count this status as a failure too. State 0 then tells the
    // callers that the server answered but has no such job, as opposed to nullopt.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return facts;
    if (!response || Failed())
        return std::nullopt;
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    // The answer opens with operation attributes such as the charset, which are skipped to reach
    // the job's group.
    while (attr && ippGetGroupTag(attr) != IPP_TAG_JOB)
        attr = ippNextAttribute(response.get());
    if (attr)
        ReadJobFacts(response.get(), attr, facts);
    // Keeps the id that was asked for, even if the group carried another value.
    facts.Id = jobId;
    return facts;
}

// Holds one pull subscription and the position reached in its event sequence. The subscription
// fields have no lock and rely on the callers taking turns; the mutex and condition variable serve
// only to let Stop cut a sleep short.
class TCupsChangeSource : public TJobChangeSource
{
public:
    explicit TCupsChangeSource(std::chrono::milliseconds pollInterval) : FPollInterval(pollInterval) { }

    ~TCupsChangeSource() override
    {
        // Our subscription would otherwise live on at the server until its lease ends.
        if (FSubscription > 0) {
            TIpp request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
            ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                          FSubscription);
            // The answer is ignored, since the lease ends the subscription anyway if the cancel
            // does not arrive.
            Send(std::move(request));
        }
    }

    std::vector<TJobChangeBlock> Wait(std::chrono::milliseconds timeout) override
    {
        std::vector<TJobChangeBlock> blocks;
        // Checked first, so that after Stop no further request is sent.
        if (FStopped)
            return blocks;
        if (FSubscription <= 0 && !Subscribe()) {
            // Waits out the full time-out, so a caller that loops on Wait does not hammer a server
            // that cannot be reached.
            Sleep(timeout);
            return blocks;
        }
        // Renewal happens only here, so the lease depends on Wait being called regularly. If it
        // runs out, Fetch fails, and the next Wait subscribes again.
        if (std::chrono::steady_clock::now() >= FRenewAt)
            Renew();
        if (FResubscribed) {
            // Changes may have gone by while there was no subscription.
            FResubscribed = false;
            TJobChangeBlock lost;
            lost.Discarded = true;
            // Placed before the fetched events, so the caller learns of the gap first and applies
            // the new changes afterwards.
            blocks.push_back(std::move(lost));
        }
        Fetch(blocks);
        // A quiet poll pauses for the shorter time: with a time-out of 1000 ms and an interval of
        // 100 ms, Wait returns empty after about 100 ms. When there are blocks it returns at once.
        if (blocks.empty())
            Sleep(std::min(timeout, FPollInterval));
        return blocks;
    }

    std::vector<TJobChangeBlock> Refresh() override
    {
        std::vector<TJobChangeBlock> blocks;
        // Asks for the unfinished jobs of all users, unlike ListActiveJobs. A failure returns the
        // same empty list as a server without jobs.
        TIpp request = NewRequest(IPP_OP_GET_JOBS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                     "not-completed");
        ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      int(std::size(JobAttributes)), nullptr, JobAttributes);
        TIpp response = Send(std::move(request));
        if (!response || Failed())
            return blocks;
        for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr;) {
            if (ippGetGroupTag(attr) != IPP_TAG_JOB) {
                attr = ippNextAttribute(response.get());
                continue;
            }
            TSpoolerJobFacts facts;
            // Continues from the attribute that ended this job's group, so the loop has no step of
            // its own; advancing here again would skip one.
            attr = ReadJobFacts(response.get(), attr, facts);
            if (facts.Id != 0)
                blocks.push_back(Spooler::JobChangeBlock("", facts));
        }
        return blocks;
    }

    std::optional<TJobChangeBlock> QueryJob(std::uint32_t jobId) override
    {
        std::optional<TSpoolerJobFacts> facts = GetJobFacts(jobId);
        // Three outcomes are kept apart: nullopt when the server could not be asked, a DeleteJob
        // block for an unknown job, and the ordinary block otherwise.
        if (!facts)
            return std::nullopt;
        if (facts->State == 0) {
            // Gone from the server's history: it ended long ago.
            TJobChangeBlock block;
            block.Flags = PrinterChange::DeleteJob;
            block.Items.push_back(TJobNotifyItem { JobNotifyField::Status, jobId, JobStatus::Deleted, {} });
            return block;
        }
        return Spooler::JobChangeBlock("", *facts);
    }

    bool Watching() const override { return FSubscription > 0; }

    void Stop() noexcept override
    {
        {
            // FStopped is atomic, but it is set under the lock so that the change cannot fall
            // between Sleep's test of it and the start of its wait, where the notification would
            // be missed.
            std::lock_guard<std::mutex> lock(FSleepLock);
            FStopped = true;
        }
        FWake.notify_all();
    }

private:
    void Sleep(std::chrono::milliseconds time)
    {
        std::unique_lock<std::mutex> lock(FSleepLock);
        // The predicate ignores spurious wake-ups and returns immediately if Stop came before the
        // sleep began.
        FWake.wait_for(lock, time, [this] { return FStopped.load(); });
    }

    bool Subscribe()
    {
        // Fields change only after the server has returned an id, so a failed attempt leaves the
        // source unsubscribed and the next Wait tries again.
        TIpp request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                      int(std::size(SubscribedEvents)), nullptr, SubscribedEvents);
        ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                     "ippget");
        ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                      LeaseSeconds);
        TIpp response = Send(std::move(request));
        if (!response || Failed())
            return false;
        ipp_attribute_t* id = ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER);
        if (!id)
            return false;
        // The order matters: FEverSubscribed is read before it is set, so the first subscription
        // reports no gap and each later one does.
        FResubscribed = FEverSubscribed;
        FEverSubscribed = true;
        FSubscription = ippGetInteger(id, 0);
        // Sequence numbers belong to a subscription, so a new one starts counting again.
        FNextSequence = 1;
        // Renewing at half the lease, after 150 of 300 seconds, leaves as much time again for a
        // late Wait.
        FRenewAt = std::chrono::steady_clock::now() + std::chrono::seconds(LeaseSeconds / 2);
        return true;
    }

    void Renew()
    {
        TIpp request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                      FSubscription);
        ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                      LeaseSeconds);
        TIpp response = Send(std::move(request));
        if (response && !Failed())
            FRenewAt = std::chrono::steady_clock::now() + std::chrono::seconds(LeaseSeconds / 2);
        else
            Lost();
    }

    // The subscription is gone (the server restarted, or the lease ended): the next Wait makes
    // a new one and reports the gap.
    void Lost() { FSubscription = 0; }

    void Fetch(std::vector<TJobChangeBlock>& blocks)
    {
        TIpp request = NewRequest(IPP_OP_GET_NOTIFICATIONS);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                      FSubscription);
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                      FNextSequence);
        // Makes the server answer immediately with what it has instead of holding the request
        // open; the pauses are made by Wait, where Stop can interrupt them.
        ippAddBoolean(request.get(), IPP_TAG_OPERATION, "notify-wait", 0);
        TIpp response = Send(std::move(request));
        // Any failure drops the subscription, even a passing one, and the gap is then reported as
        // discarded changes after the next successful Subscribe.
        if (!response || Failed()) {
            Lost();
            return;
        }
        bool first = true;
        // The whole answer is already in memory, so the job lookups that EventBlock sends on the
        // same connection do not disturb this loop.
        for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr;) {
            if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
                attr = ippNextAttribute(response.get());
                continue;
            }
            TSpoolerJobFacts facts;
            std::string event;
            int sequence = 0;
            TPrinterEventFacts printer;
            attr = ReadJobFacts(response.get(), attr, facts, &event, &sequence, &printer);
            // Skips events already delivered, and those without a sequence number, which keep 0
            // while FNextSequence is at least 1. attr has moved on already, so continue cannot
            // loop on the same event.
            if (sequence < FNextSequence)
                continue;
            // If 5 is expected and the first new event has number 8, events 5 to 7 are gone: a
            // discarded block goes first, then event 8, and 9 is expected next.
            if (first && sequence > FNextSequence) {
                // The server dropped events we had not read yet.
                TJobChangeBlock lost;
                lost.Discarded = true;
                blocks.push_back(std::move(lost));
            }
            first = false;
            FNextSequence = sequence + 1;
            blocks.push_back(EventBlock(event, facts, std::move(printer)));
        }
    }

    static TJobChangeBlock
    EventBlock(const std::string& event, TSpoolerJobFacts facts, TPrinterEventFacts printer)
    {
        // Printer events carry their facts in Printer and no job items. Names other than added and
        // deleted, such as "printer-state-changed", count as SetPrinter.
        if (event.rfind("printer-", 0) == 0) {
            TJobChangeBlock block;
            block.PrinterName = facts.PrinterName;
            block.Flags = event == "printer-added" ? PrinterChange::AddPrinter
                : event == "printer-deleted"       ? PrinterChange::DeletePrinter
                                                   : PrinterChange::SetPrinter;
            printer.Event = event;
            block.Printer = std::move(printer);
            return block;
        }
        // The event carries the state at that moment; the other fields are read from the job,
        // and the state of the event is kept, so the statuses follow the events' order.
        if (std::optional<TSpoolerJobFacts> now = GetJobFacts(facts.Id); now && now->State != 0) {
            // If an event says state 5 but the job has since reached 9, the block still reports
            // Printing, and the completion time is removed below; the event for state 9 brings it
            // later.
            now->State = facts.State;
            now->Reasons = facts.Reasons;
            if (!facts.PrinterName.empty())
                now->PrinterName = facts.PrinterName;
            // The page count of the event fits its moment; the looked-up one may already be
            // further on.
            if (facts.ImpressionsCompleted)
                now->ImpressionsCompleted = facts.ImpressionsCompleted;
            // Times the job reached after this event belong to later statuses.
            if (facts.State < 7)
                now->Completed.reset();
            if (facts.State < 5)
                now->Processing.reset();
            facts = std::move(*now);
        }
        return Spooler::JobChangeBlock(event, facts);
    }

    // The longest pause after a poll without events; a shorter time-out passed to Wait takes
    // precedence.
    const std::chrono::milliseconds FPollInterval;
    std::mutex FSleepLock;
    std::condition_variable FWake;
    std::atomic<bool> FStopped { false };
    // The server's subscription id; 0 means none, which makes Wait subscribe and Watching return
    // false.
    int FSubscription = 0;
    // The lowest sequence number not yet delivered; it is sent with each fetch so that older
    // events are not asked for again.
    int FNextSequence = 1;
    bool FEverSubscribed = false;
    // Set by a repeated Subscribe and cleared by Wait once the gap has been put into a block.
    bool FResubscribed = false;
    std::chrono::steady_clock::time_point FRenewAt;
};

} // namespace

std::unique_ptr<TJobChangeSource> NewSpoolerChangeSource(std::chrono::milliseconds pollInterval)
{
    return std::make_unique<TCupsChangeSource>(pollInterval);
}

} // namespace lark
