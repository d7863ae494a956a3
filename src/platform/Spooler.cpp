/*
 * Talks to a CUPS server through libcups: asks for queues and their capabilities, purges jobs,
 * sets the user's default queue and streams documents as jobs. Queries run over a connection kept
 * per thread, and errors come from libcups' last-error state of that thread, so it has to be read
 * before the thread makes another request. While a TQueryScope is open, answers are kept in a
 * per-thread memo and repeated questions are served from it. A TSpoolerJob opens its own
 * connection, creates the job and then expects Write calls followed by Finish; if Finish is not
 * reached, its destructor cancels the job.
 */
#include "platform/Spooler.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/pwg.h>
#include <poll.h>
#include <unistd.h>

#include "common/Stream.h"
#include "common/UrlParser.h"
#include "platform/DevMode.h"
#include "platform/SpoolerConnection.h"

namespace lark {

namespace {

// Owners of the libcups handles this layer makes.
struct THttpCloser
{
    void operator()(http_t* http) const { httpClose(http); }
};
using THttp = std::unique_ptr<http_t, THttpCloser>;

struct TDestDeleter
{
    // The handle is one destination allocated on its own, so it is freed as an array of length 1.
    void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using TDest = std::unique_ptr<cups_dest_t, TDestDeleter>;

struct TIppDeleter
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIpp = std::unique_ptr<ipp_t, TIppDeleter>;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// PPD files are how CUPS describes the trays and media types of a driver queue; the PPD API is
// marked deprecated but is the only way to read them.
struct TPpdCloser
{
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
#pragma GCC diagnostic pop
using TPpd = std::unique_ptr<ppd_file_t, TPpdCloser>;

// A temporary file that is removed with its owner.
struct TTempFile
{
    // Empty means there is nothing to remove.
    std::string Path;
    ~TTempFile()
    {
        if (!Path.empty())
            ::unlink(Path.c_str());
    }
};

// Shared by all threads, hence atomic; the per-thread state below needs no lock.
std::atomic<std::uint64_t> ConnectCount { 0 };
std::atomic<std::uint64_t> CapabilityRequestCount { 0 };
std::atomic<std::uint64_t> PpdDownloadCount { 0 };

// The answers of this thread's query scope (Spooler::TQueryScope), while one is open.
struct TQueryMemo
{
    // The number of TQueryScope objects open on this thread; the answers below are used and filled
    // only while it is above 0.
    int Depth = 0;
    // Unset means not asked yet, which differs from an empty list: a server without queues is a
    // valid answer and is remembered too.
    std::optional<std::vector<TSpoolerDestination>> List;
    // May hold an empty string, the remembered answer that there is no default.
    std::optional<std::string> DefaultName;
    std::map<std::string, TSpoolerDestination> Destinations;
    std::map<std::string, TSpoolerCapabilities> Capabilities;
};

TQueryMemo& ThreadMemo()
{
    thread_local TQueryMemo memo;
    return memo;
}

// The memo when a scope is open on this thread.
TQueryMemo* OpenMemo()
{
    TQueryMemo& memo = ThreadMemo();
    return memo.Depth > 0 ? &memo : nullptr;
}

// Raises the server's message when the last request on this thread failed.
void CheckLastError()
{
    // The IPP success codes used here run from 0 to IPP_STATUS_OK_CONFLICTING (2), so a request
    // done with ignored or conflicting attributes passes, while 0x406 (not found) raises.
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        throw ESpoolerError(cupsLastErrorString());
}

// libcups reads CUPS_SERVER once per thread, but tests, and the user's session, may change it
// between calls. True when it changed since this thread last looked (or never looked), after
// making libcups read it again.
bool ServerSettingChanged()
{
    // Without this flag a first call with CUPS_SERVER unset would compare equal to the empty seen
    // and skip the reset below.
    thread_local bool looked = false;
    thread_local std::optional<std::string> seen;
    const char* env = std::getenv("CUPS_SERVER");
    std::optional<std::string> now = env ? std::optional<std::string>(env) : std::nullopt;
    if (looked && now == seen)
        return false;
    // A null name drops the server libcups holds for this thread, so the next cupsServer() works
    // it out again from the environment and the client configuration.
    cupsSetServer(nullptr);
    looked = true;
    seen = std::move(now);
    return true;
}

// A connection of its own to the server that CUPS_SERVER or the client configuration names;
// none when it cannot be reached.
THttp TryConnect()
{
    // Must come before cupsServer() below, or a changed CUPS_SERVER would be missed when a job
    // connects without going through TThreadConnection.
    ServerSettingChanged();
    // Counted before the outcome is known, so an attempt that fails counts as well.
    ++ConnectCount;
    return THttp(
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
}

THttp Connect()
{
    THttp http = TryConnect();
    if (!http)
        throw ESpoolerError(cupsLastErrorString());
    return http;
}

// Whether the server has closed a connection that waits between requests (restarted, or its
// idle timeout): such a connection has nothing to read until it is sent a request.
bool ClosedByServer(http_t* http)
{
    pollfd p {};
    p.fd = httpGetFd(http);
    p.events = POLLIN;
    // The zero timeout makes this a check without waiting. A result above 0 means data, end of
    // stream or an error on an idle connection, and -1 means poll itself failed; both count as
    // closed, which costs no more than a reconnect.
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

// The connection of this thread to the server, kept between calls: one TCP connect and accept
// per query was most of a query's cost. It follows the server: a changed CUPS_SERVER, a
// changed server setting or a connection the server dropped gives a new connection.
class TThreadConnection
{
public:
    // Null when the server cannot be reached; the connection stays this object's.
    http_t* TryGet()
    {
        // Runs first because it makes libcups reread the setting that the three calls below
        // return.
        if (ServerSettingChanged())
            FHttp.reset();
        const std::string host = cupsServer();
        const int port = ippPort();
        const http_encryption_t encryption = cupsEncryption();
        // The settings are compared even though the change check came first: a job's Connect on
        // this thread may already have consumed that change. If the server went from a to b and a
        // job connected in between, ServerSettingChanged gives false here, but host "b" differs
        // from FHost "a" and the old connection goes.
        if (FHttp
            && (host != FHost || port != FPort || encryption != FEncryption || ClosedByServer(FHttp.get())))
            FHttp.reset();
        if (!FHttp) {
            FHttp = TryConnect();
            // Recorded even when the connect failed; FHttp is then null, so the next call tries
            // again whatever these hold.
            FHost = host;
            FPort = port;
            FEncryption = encryption;
        }
        return FHttp.get();
    }

    // Throws ESpoolerError with the library's message when the server cannot be reached.
    http_t* Get()
    {
        // The pointer stays owned by this object and is valid until a later TryGet replaces the
        // connection or Drop closes it.
        http_t* http = TryGet();
        if (!http)
            throw ESpoolerError(cupsLastErrorString());
        return http;
    }

    // Closes the connection after a request that got no answer on it.
    void Drop() { FHttp.reset(); }

private:
    // The open connection, followed by the settings it was opened with, which TryGet compares with
    // the current ones.
    THttp FHttp;
    std::string FHost;
    int FPort = 0;
    http_encryption_t FEncryption = HTTP_ENCRYPTION_IF_REQUESTED;
};

// One connection per thread, made on first use and closed when the thread ends.
TThreadConnection& ThreadConnection()
{
    thread_local TThreadConnection connection;
    return connection;
}

std::string PrinterUri(const std::string& name)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", name.c_str());
    return uri;
}

// Keep in step with the names in ReadDestination: one that is read there but not requested here
// may be absent from the answer, and its field then keeps its default.
const char* const DestinationAttributes[] = {
    "printer-name",  "printer-info",          "printer-location",  "printer-make-and-model",
    "device-uri",    "printer-type",          "printer-is-shared", "printer-is-accepting-jobs",
    "printer-state", "printer-state-reasons", "queued-job-count",
};

// Gives the first value, and an empty string when that value is not text.
std::string Text(ipp_attribute_t* attr)
{
    const char* s = ippGetString(attr, 0, nullptr);
    return s ? s : "";
}

// Reads one printer's attributes from attr up to the next group separator; returns where it
// stopped.
ipp_attribute_t* ReadDestination(ipp_t* response, ipp_attribute_t* attr, TSpoolerDestination& d)
{
    // The response holds the position that ippNextAttribute advances, so attr has to be its
    // current attribute on entry. Fields whose attribute is absent keep what d held before, such
    // as State 3 (idle).
    for (; attr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response)) {
        const char* n = ippGetName(attr);
        if (!n)
            continue;
        const std::string name = n;
        if (name == "printer-name")
            d.Name = Text(attr);
        else if (name == "printer-info")
            d.Info = Text(attr);
        else if (name == "printer-location")
            d.Location = Text(attr);
        else if (name == "printer-make-and-model")
            d.MakeAndModel = Text(attr);
        else if (name == "device-uri")
            d.DeviceUri = URLWithoutCredentials(Text(attr));
        else if (name == "printer-type")
            d.PrinterType = ippGetInteger(attr, 0);
        else if (name == "printer-is-shared")
            d.Shared = ippGetBoolean(attr, 0) != 0;
        else if (name == "printer-is-accepting-jobs")
            d.AcceptingJobs = ippGetBoolean(attr, 0) != 0;
        else if (name == "printer-state")
            d.State = ippGetInteger(attr, 0);
        else if (name == "queued-job-count")
            d.QueuedJobs = ippGetInteger(attr, 0);
        else if (name == "printer-state-reasons") {
            // The one attribute here read with all its values; the others take value 0.
            d.StateReasons.clear();
            for (int i = 0; i < ippGetCount(attr); ++i)
                if (const char* r = ippGetString(attr, i, nullptr))
                    d.StateReasons.emplace_back(r);
        }
    }
    return attr;
}

// ippNewRequest already adds the charset and language, which IPP wants first, followed by the
// target URI; so printer-uri is added before the user name. An empty printer leaves the URI out,
// for operations addressed to the server as a whole.
TIpp NewRequest(ipp_op_t op, const std::string& printer)
{
    TIpp request(ippNewRequest(op));
    if (!printer.empty())
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     PrinterUri(printer).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// Sends once and never repeats, unlike Query: it carries Create-Job, where a second attempt after
// a lost answer could leave two jobs.
TIpp DoRequest(http_t* http, TIpp request, const std::string& resource)
{
    // cupsDoRequest frees the request in every case.
    TIpp response(cupsDoRequest(http, request.release(), resource.c_str()));
    CheckLastError();
    if (!response)
        throw ESpoolerError(cupsLastErrorString());
    return response;
}

// Sends a request that changes nothing on the server over this thread's connection. Without an
// answer (the server went away between the check and the request) it is sent once more on a new
// connection, which is safe because asking twice changes nothing. libcups frees each request it
// sends, so makeRequest builds it anew for each attempt.
TIpp Query(const std::function<TIpp()>& makeRequest, const std::string& resource)
{
    TThreadConnection& connection = ThreadConnection();
    TIpp response;
    for (int attempt = 0; attempt < 2 && !response; ++attempt) {
        http_t* http = connection.Get(); // before the request is released: Get may throw
        // An answer carrying an IPP error is still an answer: it ends the loop, and CheckLastError
        // raises it below. Only a missing answer drops the connection and leads to the second
        // attempt.
        response.reset(cupsDoRequest(http, makeRequest().release(), resource.c_str()));
        if (!response)
            connection.Drop();
    }
    CheckLastError();
    if (!response)
        throw ESpoolerError(cupsLastErrorString());
    return response;
}

void AddRequestedAttributes(ipp_t* request, const char* const* names, int count)
{
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, nullptr, names);
}

// A null collection, a missing member or one of another type, such as a range, gives the fallback.
int CollectionInt(ipp_t* col, const char* name, int fallback = 0)
{
    ipp_attribute_t* a = col ? ippFindAttribute(col, name, IPP_TAG_INTEGER) : nullptr;
    return a ? ippGetInteger(a, 0) : fallback;
}

} // namespace

// Lends this thread's connection to other code, or gives null when the server cannot be reached.
// The caller must not close it or pass it to another thread.
http_t* SpoolerThreadConnection()
{
    return ThreadConnection().TryGet();
}

namespace Spooler {

// The three counters are loaded one after another, so with other threads at work they need not
// belong to the same instant.
TSpoolerCounters Counters()
{
    return { ConnectCount.load(), CapabilityRequestCount.load(), PpdDownloadCount.load() };
}

std::vector<TSpoolerDestination> ListDestinations()
{
    TQueryMemo* memo = OpenMemo();
    if (memo && memo->List)
        return *memo->List;
    TIpp response = Query(
        [] {
            TIpp request = NewRequest(IPP_OP_CUPS_GET_PRINTERS, "");
            AddRequestedAttributes(request.get(), DestinationAttributes,
                                   static_cast<int>(std::size(DestinationAttributes)));
            return request;
        },
        "/");

    // May send a request of its own on this thread's connection. That is fine here because the
    // list's response is already owned and its error state has been checked.
    const std::string defaultName = DefaultDestinationName();
    std::vector<TSpoolerDestination> list;
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    while (attr) {
        // Passes over the operation attributes and the separators between printers.
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
            attr = ippNextAttribute(response.get());
            continue;
        }
        TSpoolerDestination d;
        attr = ReadDestination(response.get(), attr, d);
        // ReadDestination has already moved attr past this group, so skipping a printer without a
        // name still makes progress.
        if (d.Name.empty())
            continue;
        d.IsDefault = d.Name == defaultName;
        list.push_back(std::move(d));
    }
    // Stored only after everything succeeded; a call that throws leaves the memo unset and the
    // next one asks again.
    if (memo)
        memo->List = list;
    return list;
}

std::string DefaultDestinationName()
{
    TQueryMemo* memo = OpenMemo();
    if (memo && memo->DefaultName)
        return *memo->DefaultName;
    // Uses TryGet rather than Get, so a failed connect does not raise here; when libcups finds no
    // destination the result is the empty name.
    TDest dest(cupsGetNamedDest(ThreadConnection().TryGet(), nullptr, nullptr));
    std::string name = (dest && dest->name) ? dest->name : "";
    if (memo)
        memo->DefaultName = name;
    return name;
}

TSpoolerDestination GetDestination(const std::string& name)
{
    TQueryMemo* memo = OpenMemo();
    if (memo) {
        // A name missing from the list is not taken as unknown: it goes on to the single answers
        // and then to the server, which has the final say.
        if (memo->List)
            for (const TSpoolerDestination& listed : *memo->List)
                if (listed.Name == name)
                    return listed;
        if (auto known = memo->Destinations.find(name); known != memo->Destinations.end())
            return known->second;
    }
    TIpp response = Query(
        [&name] {
            TIpp request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
            AddRequestedAttributes(request.get(), DestinationAttributes,
                                   static_cast<int>(std::size(DestinationAttributes)));
            return request;
        },
        "/printers/" + name);
    TSpoolerDestination d;
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    while (attr && ippGetGroupTag(attr) != IPP_TAG_PRINTER)
        attr = ippNextAttribute(response.get());
    ReadDestination(response.get(), attr, d);
    // The name asked for stands in when the answer has none, so the comparison with the default
    // below still works.
    if (d.Name.empty())
        d.Name = name;
    d.IsDefault = d.Name == DefaultDestinationName();
    // Keyed by the name asked for, not by d.Name, so the same question finds it again even if the
    // server spells the name differently.
    if (memo)
        memo->Destinations[name] = d;
    return d;
}

// Works in two passes: the IPP attributes fill everything they can, then a PPD, if the queue has
// one, replaces trays and media types and gives papers their texts. An unknown queue throws in the
// first pass, before a PPD is requested.
TSpoolerCapabilities GetCapabilities(const std::string& name)
{
    // Static storage, so the request lambda below can use it without capturing it.
    static const char* const names[] = {
        "media-supported",
        "media-col-database",
        "media-default",
        "media-source-supported",
        "media-source-default",
        "media-type-supported",
        "media-type-default",
        "sides-supported",
        "sides-default",
        "printer-resolution-default",
        "printer-resolution-supported",
        "copies-supported",
        "color-supported",
        "printer-make-and-model",
        "media-col-default",
    };
    TQueryMemo* memo = OpenMemo();
    if (memo)
        if (auto known = memo->Capabilities.find(name); known != memo->Capabilities.end())
            return known->second;
    // Comes after the memo lookup, so answers repeated within a scope do not count; a resend
    // inside Query counts once.
    ++CapabilityRequestCount;
    TIpp response = Query(
        [&name] {
            TIpp request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
            AddRequestedAttributes(request.get(), names, static_cast<int>(std::size(names)));
            return request;
        },
        "/printers/" + name);
    ipp_t* r = response.get();

    TSpoolerCapabilities caps;
    std::string makeAndModel;
    if (auto* a = ippFindAttribute(r, "printer-make-and-model", IPP_TAG_ZERO))
        makeAndModel = Text(a);

    // May be null; papers are then listed with margins of 0.
    ipp_attribute_t* database = ippFindAttribute(r, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    if (auto* a = ippFindAttribute(r, "media-supported", IPP_TAG_ZERO)) {
        for (int i = 0; i < ippGetCount(a); ++i) {
            const char* kw = ippGetString(a, i, nullptr);
            if (!kw)
                continue;
            // These keywords give the limits of a custom size range, not a paper, so they set the
            // flag and are not listed as media.
            if (std::strncmp(kw, "custom_min_", 11) == 0 || std::strncmp(kw, "custom_max_", 11) == 0) {
                caps.CustomSizes = true;
                continue;
            }
            // Gives width and length in hundredths of a millimetre, the unit of x-dimension and
            // y-dimension too: iso_a4_210x297mm is 21000 by 29700. The values are copied at once
            // because the result belongs to libcups.
            pwg_media_t* pwg = pwgMediaForPWG(kw);
            if (!pwg)
                continue;
            TSpoolerMedia m;
            m.Pwg = kw;
            m.Width = pwg->width;
            m.Length = pwg->length;
            for (int j = 0; database && j < ippGetCount(database); ++j) {
                ipp_t* col = ippGetCollection(database, j);
                ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
                ipp_t* sizeCol = size ? ippGetCollection(size, 0) : nullptr;
                // Sizes match within 100 units, that is 1 mm, on both sides. For A4, a Letter
                // entry is 21590 wide, 590 off, and is passed over; an entry without fixed
                // dimensions reads as 0 and fails as well. The first match supplies the margins,
                // so the server's order decides between entries of one size.
                if (std::abs(CollectionInt(sizeCol, "x-dimension") - m.Width) > 100
                    || std::abs(CollectionInt(sizeCol, "y-dimension") - m.Length) > 100)
                    continue;
                m.Left = CollectionInt(col, "media-left-margin");
                m.Right = CollectionInt(col, "media-right-margin");
                m.Top = CollectionInt(col, "media-top-margin");
                m.Bottom = CollectionInt(col, "media-bottom-margin");
                break;
            }
            caps.Media.push_back(std::move(m));
        }
    }
    if (auto* a = ippFindAttribute(r, "media-default", IPP_TAG_ZERO))
        caps.DefaultMedia = Text(a);

    // An attribute the server did not send gives an empty list.
    auto keywords = [r](const char* attrName) {
        std::vector<std::string> out;
        if (auto* a = ippFindAttribute(r, attrName, IPP_TAG_ZERO))
            for (int i = 0; i < ippGetCount(a); ++i)
                if (const char* s = ippGetString(a, i, nullptr))
                    out.emplace_back(s);
        return out;
    };
    // IPP alone has just the keyword, so it serves as choice, keyword and text until a PPD
    // replaces the list.
    for (const auto& kw : keywords("media-source-supported"))
        caps.Sources.push_back({ kw, kw, kw });
    for (const auto& kw : keywords("media-type-supported"))
        caps.MediaTypes.push_back({ kw, kw, kw });
    if (auto* a = ippFindAttribute(r, "media-source-default", IPP_TAG_ZERO))
        caps.DefaultSource = Text(a);
    if (auto* a = ippFindAttribute(r, "media-type-default", IPP_TAG_ZERO))
        caps.DefaultMediaType = Text(a);
    caps.Sides = keywords("sides-supported");
    // When absent, DefaultSides keeps its initial "one-sided".
    if (auto* a = ippFindAttribute(r, "sides-default", IPP_TAG_ZERO))
        caps.DefaultSides = Text(a);

    // Used when the queue reports no usable resolution; it replaces the 72 the struct starts with.
    caps.XDPI = caps.YDPI = 300;
    ipp_attribute_t* res = ippFindAttribute(r, "printer-resolution-default", IPP_TAG_RESOLUTION);
    if (!res)
        res = ippFindAttribute(r, "printer-resolution-supported", IPP_TAG_RESOLUTION);
    if (res) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int y = 0;
        int x = ippGetResolution(res, 0, &y, &units);
        if (units == IPP_RES_PER_CM) {
            // Converts dots per centimetre to dots per inch: 118 * 254 / 100 = 299.72, about 300.
            x = static_cast<int>(MulDivHalfEven(x, 254, 100));
            y = static_cast<int>(MulDivHalfEven(y, 254, 100));
        }
        if (x > 0 && y > 0) {
            caps.XDPI = x;
            caps.YDPI = y;
        }
    }
    if (auto* a = ippFindAttribute(r, "copies-supported", IPP_TAG_RANGE)) {
        int upper = 1;
        // Only the upper end matters; without the attribute MaxCopies stays 1.
        ippGetRange(a, 0, &upper);
        caps.MaxCopies = upper;
    }
    if (auto* a = ippFindAttribute(r, "color-supported", IPP_TAG_BOOLEAN))
        caps.Color = ippGetBoolean(a, 0) != 0;

    // Queues with a PPD name their trays and media types by the PPD's choices, with texts.
    char path[1024] = "";
    // With a zero time and an empty path, libcups puts the file under a new temporary name instead
    // of checking an existing copy; removing it is up to this function.
    time_t modtime = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ++PpdDownloadCount;
    // A status other than OK, as for a queue without a PPD, is no error: the IPP values stand and
    // HasPpd stays false. Get, however, throws when the server cannot be reached.
    const http_status_t got
        = cupsGetPPD3(ThreadConnection().Get(), name.c_str(), &modtime, path, sizeof path);
    // Declared before ppd so that ppd is destroyed first: the PPD is closed, then its file
    // removed. Its path is set before the file is parsed, so a PPD that fails to open is removed
    // too.
    TTempFile ppdFile;
    if (got == HTTP_STATUS_OK && path[0])
        ppdFile.Path = path;
    TPpd ppd(got == HTTP_STATUS_OK ? ppdOpenFile(path) : nullptr);
    if (ppd) {
        caps.HasPpd = true;
        if (ppd->manufacturer)
            caps.Manufacturer = ppd->manufacturer;
        // Replaces a list and its default together, so that the default names an entry in the
        // PPD's own vocabulary. An option missing from the PPD leaves both IPP values in place.
        auto choices = [&ppd](const char* option, std::vector<TSpoolerChoice>& out, std::string& def,
                              std::string (*keyword)(std::string_view)) {
            ppd_option_t* o = ppdFindOption(ppd.get(), option);
            if (!o)
                return;
            out.clear();
            for (int i = 0; i < o->num_choices; ++i) {
                const ppd_choice_t& c = o->choices[i];
                // A choice with no text is shown by its own name.
                out.push_back({ c.choice, keyword(c.choice), c.text[0] ? c.text : c.choice });
            }
            def = o->defchoice;
        };
        choices("InputSlot", caps.Sources, caps.DefaultSource, BinKeywordOfPpdChoice);
        choices("MediaType", caps.MediaTypes, caps.DefaultMediaType, MediaTypeKeywordOfPpdChoice);
        if (ppd_option_t* o = ppdFindOption(ppd.get(), "PageSize")) {
            for (int i = 0; i < o->num_choices; ++i) {
                const ppd_choice_t& c = o->choices[i];
                ppd_size_t* size = ppdPageSize(ppd.get(), c.choice);
                if (!size)
                    continue;
                // PPD sizes are in points, 72 to the inch, and an inch is 2540 hundredths of a
                // millimetre: 595 points give 20990, which the 100-unit tolerance below matches to
                // A4's 21000.
                const int w = static_cast<int>(std::lround(size->width * 2540.0 / 72.0));
                const int l = static_cast<int>(std::lround(size->length * 2540.0 / 72.0));
                // The PPD only names papers that IPP listed; a size found only in the PPD is not
                // added. The empty-text test lets the first matching choice win over later
                // variants of the same size.
                for (auto& m : caps.Media)
                    if (std::abs(m.Width - w) <= 100 && std::abs(m.Length - l) <= 100 && m.Text.empty())
                        m.Text = c.text[0] ? c.text : c.choice;
            }
        }
    }
#pragma GCC diagnostic pop
    if (caps.Manufacturer.empty()) {
        const auto space = makeAndModel.find(' ');
        // Takes the first word of the model, so "Acme Laser 5" gives "Acme". Without a space, find
        // returns npos and the whole string is taken.
        caps.Manufacturer = makeAndModel.substr(0, space);
    }
    if (memo)
        memo->Capabilities[name] = caps;
    return caps;
}

std::string RawDocumentFormat(const std::string& dataType)
{
    // The slash alone decides; the parts around it are not checked.
    if (dataType.find('/') != std::string::npos)
        return dataType;
    return "application/vnd.cups-raw";
}

// Decodes one character at a time and then replaces it with "?", drops it or copies its original
// bytes. Nothing is split, because the length limit is tested on whole characters.
std::string JobTitle(const std::string& title)
{
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(title.data());
    const std::size_t n = title.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        // Stays 0 for a byte that cannot start a character, such as a stray continuation byte 0x80
        // to 0xBF, which makes it invalid below.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // Also rejects a sequence cut off by the end of the title, before the loop reads past it.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (valid) {
            // Indexed by length, the smallest code point that needs that many bytes. It rejects
            // overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF
            // are refused as well.
            static const std::uint32_t minimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
            valid = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        std::string part;
        if (!valid) {
            part = "?";
            len = 1;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            part.clear();
        } else {
            part.assign(title, i, len);
        }
        // Stops at the first character that does not fit instead of trying shorter ones after it,
        // so the result stays a prefix: at 254 bytes a two-byte character ends the title.
        if (out.size() + part.size() > 255)
            break;
        out += part;
        i += len;
    }
    return out;
}

TSpoolerStatus PurgeJobs(const std::string& name)
{
    http_t* http = ThreadConnection().TryGet();
    // A failed connect leaves the last request's status as it was.
    if (!http)
        return { IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, "The spooler cannot be reached" };
    // The result is not used, because the status read just below says more; no other request may
    // come between the two.
    cupsCancelJob2(http, name.c_str(), CUPS_JOBID_ALL, 1);
    return { static_cast<int>(cupsLastError()), cupsLastErrorString() };
}

bool SetUserDefaultDestination(const std::string& name)
{
    // Frees the list on each return path, including the early one.
    struct TDests
    {
        int Count = 0;
        cups_dest_t* List = nullptr;
        ~TDests() { cupsFreeDests(Count, List); }
    } dests;
    http_t* http = ThreadConnection().TryGet();
    dests.Count = cupsGetDests2(http, &dests.List);
    // The result points into dests.List, which is why the loop below can compare addresses. An
    // empty name chooses nothing and so gives false.
    cups_dest_t* chosen
        = name.empty() ? nullptr : cupsGetDest(name.c_str(), nullptr, dests.Count, dests.List);
    if (!chosen)
        return false;
    // Clears the previous default as well as setting the new one. The whole list is then handed
    // back, because libcups saves the user's file from it.
    for (int i = 0; i < dests.Count; ++i)
        dests.List[i].is_default = &dests.List[i] == chosen;
    // Written to the user's own file (~/.cups/lpoptions), also when the process runs as root.
    return cupsSetDests2(http, dests.Count, dests.List) == 0;
}

} // namespace Spooler

// One job of one document on a connection of its own, so that queries made while the document
// streams do not share its connection.
struct TSpoolerJob::TImpl
{
    // Null once the job is cancelled; Write and Finish then report the document as closed.
    THttp Http;
    std::string Destination;
    std::string Resource;
    // 0 until the server has given an id; Cancel asks the server for nothing while it is 0.
    int JobId = 0;
    // cupsSendRequest does not take the request over, so it is kept here while the document
    // streams and freed by Finish or Cancel.
    TIpp DocumentRequest;
    bool Finished = false;
    bool Canceled = false;
};

namespace {

// cupsAddOption may move the array when it grows, so Count and Options always change together; the
// destructor frees them even if the constructor of the job throws.
struct TOptionsOwner
{
    int Count = 0;
    cups_option_t* Options = nullptr;
    ~TOptionsOwner() { cupsFreeOptions(Count, Options); }
};

} // namespace

// Runs Create-Job and then opens Send-Document on the same connection, leaving it ready for Write.
// If this throws, ~TSpoolerJob does not run, so a job that already exists has to be cancelled here
// explicitly.
TSpoolerJob::TSpoolerJob(const std::string& destination,
                         const std::string& title,
                         const std::string& format,
                         const TJobOptions& options)
    : F(std::make_unique<TImpl>())
{
    F->Destination = destination;
    F->Resource = "/printers/" + destination;
    F->Http = Connect();

    TIpp create = NewRequest(IPP_OP_CREATE_JOB, destination);
    const std::string jobName = Spooler::JobTitle(title);
    if (!jobName.empty())
        ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
    TOptionsOwner owned;
    // A name given twice keeps its last value.
    for (const auto& [name, value] : options)
        owned.Count = cupsAddOption(name.c_str(), value.c_str(), owned.Count, &owned.Options);
    // Each call encodes only the options that belong to its group. The operation group goes first
    // because IPP puts it ahead of the job group in a message.
    cupsEncodeOptions2(create.get(), owned.Count, owned.Options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(create.get(), owned.Count, owned.Options, IPP_TAG_JOB);
    TIpp created = DoRequest(F->Http.get(), std::move(create), F->Resource);
    if (auto* a = ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER))
        F->JobId = ippGetInteger(a, 0);
    if (F->JobId <= 0)
        throw ESpoolerError("The spooler gave no job id");

    TIpp send = NewRequest(IPP_OP_SEND_DOCUMENT, destination);
    ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", F->JobId);
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
    // The document's size is not known yet, so the body is sent in chunks. CONTINUE is the
    // server's word that it is ready for the data.
    const http_status_t status
        = cupsSendRequest(F->Http.get(), send.get(), F->Resource.c_str(), CUPS_LENGTH_VARIABLE);
    F->DocumentRequest = std::move(send);
    if (status != HTTP_STATUS_CONTINUE) {
        // Copied before Cancel, whose own request would replace the last error.
        const std::string message = cupsLastErrorString();
        Cancel();
        throw ESpoolerError(message);
    }
}

TSpoolerJob::~TSpoolerJob()
{
    // A job whose Finish failed is not cancelled here, since Finish sets Finished before it checks
    // the answer.
    if (!F->Finished && !F->Canceled)
        Cancel();
}

int TSpoolerJob::Id() const
{
    return F->JobId;
}

void TSpoolerJob::Write(const void* data, std::size_t count)
{
    if (F->Finished || F->Canceled || !F->Http)
        throw ESpoolerError("The document is closed");
    // In a chunked HTTP body a chunk of length zero marks the end, so an empty write must not
    // reach the connection.
    if (count == 0)
        return;
    // A failure leaves Finished unset, so destroying the job afterwards cancels it.
    if (cupsWriteRequestData(F->Http.get(), static_cast<const char*>(data), count) != HTTP_STATUS_CONTINUE)
        throw ESpoolerError(cupsLastErrorString());
}

void TSpoolerJob::Finish()
{
    if (F->Finished || F->Canceled || !F->Http)
        throw ESpoolerError("The document is closed");
    // Ends the body and waits for the server's answer to the document.
    TIpp response(cupsGetResponse(F->Http.get(), F->Resource.c_str()));
    F->DocumentRequest.reset();
    // Set before the check, so that after a refusal the document counts as closed and further
    // writes throw.
    F->Finished = true;
    CheckLastError();
}

void TSpoolerJob::Cancel() noexcept
{
    // A second call does nothing. A call after Finish is allowed and asks the server to cancel the
    // submitted job.
    if (F->Canceled)
        return;
    F->Canceled = true;
    // Dropping the connection ends a document that is still being sent; the job is then
    // cancelled on a new one.
    F->DocumentRequest.reset();
    F->Http.reset();
    if (F->JobId <= 0)
        return;
    // TryGet, because this function must not throw; when the server cannot be reached, no cancel
    // request is sent.
    http_t* http = ThreadConnection().TryGet();
    if (!http)
        return;
    TIpp request = NewRequest(IPP_OP_CANCEL_JOB, F->Destination);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", F->JobId);
    // Sent once and the answer is ignored; it is held only so that it gets freed.
    TIpp response(cupsDoRequest(http, request.release(), F->Resource.c_str()));
}

namespace Spooler {

// The depth belongs to the calling thread, so a scope must end on the thread that opened it.
TQueryScope::TQueryScope()
{
    ++ThreadMemo().Depth;
}

TQueryScope::~TQueryScope()
{
    TQueryMemo& memo = ThreadMemo();
    // With nested scopes the depth goes 1, 2, 1, 0, and the answers last until it reaches 0.
    if (--memo.Depth == 0)
        memo = TQueryMemo {};
}

} // namespace Spooler

int Spooler::SubmitAutoTypedFile(const std::string& destination,
                                 const std::string& title,
                                 const std::string& path)
{
    // Opened before the job is created, so a file that cannot be opened leaves no job on the
    // server.
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    // application/octet-stream asks the server to type the document itself.
    TSpoolerJob job(destination, title, "application/octet-stream", {});
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // 0 marks the end of the file. If reading throws, the job's destructor cancels the partly
        // sent document.
        const std::size_t n = file.Read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        job.Write(buffer.data(), n);
    }
    job.Finish();
    return job.Id();
}

} // namespace lark
