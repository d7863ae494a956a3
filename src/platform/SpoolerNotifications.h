// The spooler's job and printer changes, in the shape the watchers take them: blocks of change
// flags (PRINTER_CHANGE_*) with items of job fields (JOB_NOTIFY_FIELD_* codes), as the platform's
// change notifications deliver them. The CUPS source reads one ippget subscription of the
// server; the mapping from CUPS job events, states and reasons to flags and status bits is
// JobChangeBlock and JobStatusBits, used by the WMI job list too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CorUtils.h"

namespace lark {

// The change flags of a block.
namespace PrinterChange {
constexpr std::uint32_t AddPrinter = 0x1;
constexpr std::uint32_t SetPrinter = 0x2;
constexpr std::uint32_t DeletePrinter = 0x4;
constexpr std::uint32_t AddJob = 0x100;
constexpr std::uint32_t SetJob = 0x200;
constexpr std::uint32_t DeleteJob = 0x400;
} // namespace PrinterChange

// The field codes of the items.
namespace JobNotifyField {
constexpr std::uint16_t PrinterName = 0;
constexpr std::uint16_t Status = 10;
constexpr std::uint16_t Document = 13;
constexpr std::uint16_t Priority = 14;
constexpr std::uint16_t Submitted = 16;
// Here: when the spooler started processing the job.
constexpr std::uint16_t StartTime = 17;
// Here: when the job ended.
constexpr std::uint16_t UntilTime = 18;
constexpr std::uint16_t TotalPages = 20;
constexpr std::uint16_t PagesPrinted = 21;
constexpr std::uint16_t TotalBytes = 22;
constexpr std::uint16_t BytesPrinted = 23;
} // namespace JobNotifyField

// The JOB_STATUS_* bits.
namespace JobStatus {
constexpr std::uint32_t Paused = 0x1;
constexpr std::uint32_t Error = 0x2;
constexpr std::uint32_t Deleting = 0x4;
constexpr std::uint32_t Spooling = 0x8;
constexpr std::uint32_t Printing = 0x10;
constexpr std::uint32_t Offline = 0x20;
constexpr std::uint32_t PaperOut = 0x40;
constexpr std::uint32_t Printed = 0x80;
constexpr std::uint32_t Deleted = 0x100;
constexpr std::uint32_t Complete = 0x1000;
} // namespace JobStatus

// One field of one job: Value for numbers and status bits, Time (UTC) for the three times.
struct TJobNotifyItem
{
    std::uint16_t Field = 0;
    std::uint32_t JobId = 0;
    std::uint32_t Value = 0;
    std::optional<TDateTime> Time;
};

// What a printer event of the server tells of the printer at that moment.
struct TPrinterEventFacts
{
    // The server's event: "printer-added", "printer-deleted", "printer-modified", a state change
    // ("printer-state-changed", "printer-stopped", "printer-restarted", "printer-shutdown") or a
    // configuration change ("printer-config-changed", "printer-media-changed",
    // "printer-finishings-changed").
    std::string Event;
    // IPP printer-state (3 idle, 4 processing, 5 stopped); 0 when the event does not tell.
    int State = 0;
    std::vector<std::string> StateReasons;
    std::optional<bool> AcceptingJobs;
};

// One change: its flags and the items it reports. Discarded: changes were lost, and every job's
// fields must be read again (and every printer's).
struct TJobChangeBlock
{
    std::uint32_t Flags = 0;
    bool Discarded = false;
    // The queue the change concerns, when known.
    std::string PrinterName;
    std::vector<TJobNotifyItem> Items;
    // Set for the blocks of printer events (ADD_PRINTER, SET_PRINTER, DELETE_PRINTER).
    std::optional<TPrinterEventFacts> Printer;
};

// What the spooler says of one job: an IPP job-state (3 pending ... 9 completed; 0 when unknown)
// with its reasons and the other attributes the watchers use; times in seconds since 1970.
struct TSpoolerJobFacts
{
    std::uint32_t Id = 0;
    int State = 0;
    std::vector<std::string> Reasons;
    std::string PrinterName;
    std::optional<int> Priority;
    std::optional<int> Impressions;
    std::optional<int> ImpressionsCompleted;
    std::optional<int> KOctets;
    std::optional<int> KOctetsProcessed;
    std::optional<long long> Created;
    std::optional<long long> Processing;
    std::optional<long long> Completed;
};

// One job of this user that the server has not finished.
struct TSpoolerJobInfo
{
    std::uint32_t Id = 0;
    std::string Title;
    std::string Format;
    std::string Destination;
    std::string User;
    // IPP job-state.
    int State = 0;
    int Priority = 0;
    int KOctets = 0;
    long long Created = 0;
};

namespace Spooler {

// This user's jobs that are not done, so that a finished job with the same name is never taken
// for a new one. Throws ESpoolerError with the server's message.
std::vector<TSpoolerJobInfo> ListActiveJobs();

// The JOB_STATUS_* bits for an IPP job-state and its job-state-reasons.
std::uint32_t JobStatusBits(int jobState, const std::vector<std::string>& reasons);

// The block for one job event of the server ("job-created", "job-state-changed",
// "job-progress", "job-completed"; an empty event for a job that was looked up): ADD_JOB,
// SET_JOB or DELETE_JOB, with DELETE_JOB for every job whose state says it has ended, and an
// item for each attribute that is present.
TJobChangeBlock JobChangeBlock(std::string_view event, const TSpoolerJobFacts& facts);

} // namespace Spooler

// A source of change blocks. Wait, Refresh and QueryJob are called by one thread at a time (the
// callers take turns); Stop from any thread.
class TJobChangeSource
{
public:
    virtual ~TJobChangeSource() = default;

    // The changes that came, oldest first; empty when none came within the time-out or Stop was
    // called. Never throws: a spooler that cannot be reached gives nothing now and a discarded
    // block once it answers again.
    virtual std::vector<TJobChangeBlock> Wait(std::chrono::milliseconds timeout) = 0;
    // One block with every field of each job that has not ended. Never throws.
    virtual std::vector<TJobChangeBlock> Refresh() = 0;
    // The job's block as the spooler tells it now; a job it no longer knows has ended
    // (DELETE_JOB, status DELETED). Empty when the spooler cannot be asked. Never throws.
    virtual std::optional<TJobChangeBlock> QueryJob(std::uint32_t jobId) = 0;
    // Whether changes are coming in: false while the spooler cannot be subscribed to.
    virtual bool Watching() const = 0;
    // Ends a Wait in progress and every later one.
    virtual void Stop() noexcept = 0;
};

// The server's job and printer events through one ippget subscription, polled every
// pollInterval, renewed before its lease ends and made again when the server restarted.
// Thread affinity: none, but see TJobChangeSource.
std::unique_ptr<TJobChangeSource> NewSpoolerChangeSource(std::chrono::milliseconds pollInterval
                                                         = std::chrono::milliseconds(100));

} // namespace lark
