// The print spooler (CUPS): the server's own queues with their attributes, a queue's
// capabilities, and jobs of one streamed document (raw bytes or PDF) with the spooler's job id.
// Every call is a request to the server on the calling thread; a failure is checked there at once
// and raised as ESpoolerError with the server's own message. Each thread keeps one connection to
// the server for its queries (a job streams on a connection of its own) and opens a new one when
// CUPS_SERVER changes or the server has dropped it; no state is shared between threads, so
// different threads may use it, each for its own objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Errors.h"

namespace lark {

class ESpoolerError : public ELarkError
{
public:
    using ELarkError::ELarkError;
};

// One queue of the server.
struct TSpoolerDestination
{
    std::string Name;
    std::string Info;
    std::string Location;
    std::string MakeAndModel;
    // The device URI without any user:password.
    std::string DeviceUri;
    bool IsDefault = false;
    bool Shared = false;
    bool AcceptingJobs = true;
    // The CUPS printer-type bits.
    int PrinterType = 0;
    // IPP printer-state: 3 idle, 4 processing, 5 stopped.
    int State = 3;
    std::vector<std::string> StateReasons;
    int QueuedJobs = 0;
};

// A paper as the queue lists it: PWG media name, size and margins in hundredths of a millimetre.
struct TSpoolerMedia
{
    std::string Pwg;
    // The PPD's text for it, when the queue has a PPD and names the size.
    std::string Text;
    int Width = 0, Length = 0;
    int Left = 0, Bottom = 0, Right = 0, Top = 0;
};

// A tray or media-type choice: the queue's own name of it (PPD choice or IPP keyword), the IPP
// keyword it stands for, and its text.
struct TSpoolerChoice
{
    std::string Choice;
    std::string Keyword;
    std::string Text;
};

struct TSpoolerCapabilities
{
    bool HasPpd = false;
    std::string Manufacturer;
    std::vector<TSpoolerMedia> Media;
    std::string DefaultMedia;
    bool CustomSizes = false;
    std::vector<TSpoolerChoice> Sources;
    std::string DefaultSource;
    std::vector<TSpoolerChoice> MediaTypes;
    std::string DefaultMediaType;
    std::vector<std::string> Sides;
    std::string DefaultSides = "one-sided";
    int XDPI = 72, YDPI = 72;
    // The largest copy count the printer makes itself.
    int MaxCopies = 1;
    bool Color = false;
};

namespace Spooler {

// The server's own queues in its order (no network discovery, no lpoptions instances), with the
// user's default marked. Throws ESpoolerError when the server cannot be asked.
std::vector<TSpoolerDestination> ListDestinations();

// The user's default queue (lpoptions, LPDEST/PRINTER, else the server's), empty when none.
std::string DefaultDestinationName();

// The attributes of one queue. Throws ESpoolerError when the server does not know it.
TSpoolerDestination GetDestination(const std::string& name);

// Papers, trays, media types, sides, resolution, copies and colour of one queue.
TSpoolerCapabilities GetCapabilities(const std::string& name);

// The MIME type that a raw data type stands for: a MIME type ("type/subtype") passes unchanged;
// "RAW", "XPS_PASS", empty and any other data type name give the raw type.
std::string RawDocumentFormat(const std::string& dataType);

// The title as the spooler takes it: control characters removed, cut at a UTF-8 character
// boundary to at most 255 octets; invalid UTF-8 sequences become "?".
std::string JobTitle(const std::string& title);

} // namespace Spooler

// How often this process has opened a connection to the server, asked a queue for its
// capabilities and downloaded a queue's PPD: the costs that tests and benchmarks watch.
struct TSpoolerCounters
{
    std::uint64_t Connects = 0;
    std::uint64_t CapabilityRequests = 0;
    std::uint64_t PpdDownloads = 0;
};

namespace Spooler {

// The counts so far; any thread.
TSpoolerCounters Counters();

} // namespace Spooler

// The server's answer to a request that it may refuse: the IPP status code (below 0x200 when
// done) and the server's message.
struct TSpoolerStatus
{
    int Code = 0;
    std::string Message;
};

namespace Spooler {

// Cancels every job of the queue and drops them from its job history (IPP Purge-Jobs). A server
// that cannot be reached gives server-error-service-unavailable (0x502).
TSpoolerStatus PurgeJobs(const std::string& name);

// Makes the destination this user's default (the "Default" line of the user's lpoptions file);
// the server's default and other users' defaults stay as they are. False when no destination
// has that name or the file cannot be written.
bool SetUserDefaultDestination(const std::string& name);

} // namespace Spooler

using TJobOptions = std::vector<std::pair<std::string, std::string>>;

// A job with one document streamed to the server. Not copyable; destroying an unfinished job
// cancels it.
class TSpoolerJob
{
public:
    // Creates the job and starts its document. Throws ESpoolerError with the server's message
    // when the queue refuses the job.
    TSpoolerJob(const std::string& destination,
                const std::string& title,
                const std::string& format,
                const TJobOptions& options);
    ~TSpoolerJob();
    TSpoolerJob(const TSpoolerJob&) = delete;
    TSpoolerJob& operator=(const TSpoolerJob&) = delete;

    int Id() const;
    // Sends bytes of the document; throws ESpoolerError when the server stops taking them.
    void Write(const void* data, std::size_t count);
    // Ends the document; throws ESpoolerError when the server refuses it.
    void Finish();
    // Cancels the job; never throws.
    void Cancel() noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

namespace Spooler {

// While one is open on a thread, that thread's ListDestinations, DefaultDestinationName,
// GetDestination and GetCapabilities give a question asked before in the scope its first answer
// (GetDestination takes a queue from the list when the list was asked for), so that one pass over
// many queues asks the server about each queue once. Scopes nest; the outermost one forgets the
// answers when it ends. Not for steps that must see changes made inside the scope.
class TQueryScope
{
public:
    TQueryScope();
    ~TQueryScope();
    TQueryScope(const TQueryScope&) = delete;
    TQueryScope& operator=(const TQueryScope&) = delete;
};

// Submits the file as a job of one document whose type the server detects from its content, so
// that its filters convert it for the queue, and returns the job id. Throws EStreamError when the
// file cannot be read and ESpoolerError with the server's message when the queue refuses it.
int SubmitAutoTypedFile(const std::string& destination, const std::string& title, const std::string& path);

} // namespace Spooler

} // namespace lark
