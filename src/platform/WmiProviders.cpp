// The spooler's WMI providers over the Spooler layer's queues and jobs; the CUPS printer-type
// bits are read here.
#include "platform/WmiProviders.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <unistd.h>

#include "common/Wmi.h"
#include "platform/Spooler.h"
#include "platform/SpoolerNotifications.h"

namespace lark {

namespace {

using TArray = TWmiValue::TArray;

// Gives empty text on failure, which the providers turn into a null SystemName through TextOrNull.
// The last byte of the buffer is never offered to gethostname, so the text always ends.
std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Lets a query tell a property the spooler left empty from one that has text: empty becomes null,
// and anything else is passed on unchanged.
TWmiValue TextOrNull(const std::string& text)
{
    return text.empty() ? TWmiValue::Null() : TWmiValue(text);
}

// Fixes the stored type: plain int literals and conditional expressions are converted to 32 bits
// unsigned here, before a TWmiValue is built from them.
TWmiValue UInt(std::uint32_t value)
{
    return TWmiValue(value);
}

// A time as CIM writes it: "yyyymmddHHMMSS.mmmmmm" and the offset from UTC in minutes.
TWmiValue CimDateTime(std::time_t time)
{
    // Zero and negative times count as "not known" and become null, not a date at the epoch.
    if (time <= 0)
        return TWmiValue::Null();
    std::tm local {};
    if (!::localtime_r(&time, &local))
        return TWmiValue::Null();
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 and is written "+330", and -18000 gives
    // "-300". The sign is printed separately so that the three-digit padding applies to the amount
    // alone: one hour east is "+060".
    const long offset = local.tm_gmtoff / 60;
    char text[96];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', offset < 0 ? -offset : offset);
    return TWmiValue(std::string(text));
}

bool SameText(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal with three iterators reads as many
    // characters of b as a has. The casts are needed since tolower is undefined for negative char
    // values. The comparison goes byte by byte.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                   == std::tolower(static_cast<unsigned char>(y));
           });
}

// The type is a set of CUPS bits, so the remote bit is masked out and the other bits do not
// matter.
bool IsRemote(const TSpoolerDestination& destination)
{
    return (destination.PrinterType & CUPS_PRINTER_REMOTE) != 0;
}

// Gives one object for each spooler destination. Both enumeration methods and Win32PrinterObjects
// end in Objects, which does the work; they differ only in the property set and the name filter
// they hand over. Nothing is kept between calls, so each query lists the destinations again.
class TWin32Printer : public TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_Printer"; }

    std::vector<std::string> PropertyNames() const override
    {
        // Objects first sets each of these names to null and then fills those the spooler can
        // answer. A name added here without a matching Set therefore appears in the results as
        // null.
        return { "Attributes",
                 "Availability",
                 "AvailableJobSheets",
                 "AveragePagesPerMinute",
                 "Capabilities",
                 "CapabilityDescriptions",
                 "Caption",
                 "CharSetsSupported",
                 "Comment",
                 "ConfigManagerErrorCode",
                 "ConfigManagerUserConfig",
                 "CreationClassName",
                 "CurrentCapabilities",
                 "CurrentCharSet",
                 "CurrentLanguage",
                 "CurrentMimeType",
                 "CurrentNaturalLanguage",
                 "CurrentPaperType",
                 "Default",
                 "DefaultCapabilities",
                 "DefaultCopies",
                 "DefaultLanguage",
                 "DefaultMimeType",
                 "DefaultNumberUp",
                 "DefaultPaperType",
                 "DefaultPriority",
                 "Description",
                 "DetectedErrorState",
                 "DeviceID",
                 "Direct",
                 "DoCompleteFirst",
                 "DriverName",
                 "EnableBIDI",
                 "EnableDevQueryPrint",
                 "ErrorCleared",
                 "ErrorDescription",
                 "ErrorInformation",
                 "ExtendedDetectedErrorState",
                 "ExtendedPrinterStatus",
                 "Hidden",
                 "HorizontalResolution",
                 "InstallDate",
                 "JobCountSinceLastReset",
                 "KeepPrintedJobs",
                 "LanguagesSupported",
                 "LastErrorCode",
                 "Local",
                 "Location",
                 "MarkingTechnology",
                 "MaxCopies",
                 "MaxNumberUp",
                 "MaxSizeSupported",
                 "MimeTypesSupported",
                 "Name",
                 "NaturalLanguagesSupported",
                 "Network",
                 "PaperSizesSupported",
                 "PaperTypesAvailable",
                 "Parameters",
                 "PNPDeviceID",
                 "PortName",
                 "PowerManagementCapabilities",
                 "PowerManagementSupported",
                 "PrinterPaperNames",
                 "PrinterState",
                 "PrinterStatus",
                 "PrintJobDataType",
                 "PrintProcessor",
                 "Priority",
                 "Queued",
                 "RawOnly",
                 "SeparatorFile",
                 "ServerName",
                 "Shared",
                 "ShareName",
                 "SpoolEnabled",
                 "StartTime",
                 "Status",
                 "StatusInfo",
                 "SystemCreationClassName",
                 "SystemName",
                 "TimeOfLastReset",
                 "UntilTime",
                 "VerticalResolution",
                 "WorkOffline" };
    }

    // Asks for the full property set, so it takes the same way as a query that names its
    // properties.
    std::vector<TWmiObject> Enumerate() override { return EnumerateSelected(TWmiPropertySet::All()); }

    // The queue's attributes come in one request for all queues; its capabilities take a request
    // and a PPD download per queue, so they are fetched only for a query that reads them.
    std::vector<TWmiObject> EnumerateSelected(const TWmiPropertySet& properties) override
    {
        return Objects(properties, nullptr);
    }

    // Every queue's object, or those of the queues named name (case ignored, as WMI compares).
    std::vector<TWmiObject> Objects(const TWmiPropertySet& properties, const std::string* name)
    {
        // Decided once for the whole query, since the property set is the same for each queue.
        const bool capabilities = properties.ContainsAny(CapabilityProperties);
        const std::string host = HostName();
        std::vector<TWmiObject> objects;
        for (const TSpoolerDestination& destination : Spooler::ListDestinations()) {
            // The filter stands before the capability request, so looking up one queue does not
            // fetch the capabilities of the others. Here name is the parameter; null lets each
            // queue through.
            if (name && !SameText(destination.Name, *name))
                continue;
            TWmiObject o(ClassName());
            // Inside this loop name is the property's name and hides the parameter. The loop has
            // to run before the Set calls below, or it would wipe their values.
            for (const std::string& name : PropertyNames())
                o.Set(name, TWmiValue::Null());
            const bool remote = IsRemote(destination);
            // These are the IPP printer states: 3 idle, 4 processing, 5 stopped. State 5 gives
            // ExtendedPrinterStatus 8, PrinterState 0x1 and PrinterStatus 6; state 4 gives 4,
            // 0x400 and 4; any other state is shown as idle with 3, 0 and 3.
            const bool stopped = destination.State == 5;
            const bool processing = destination.State == 4;

            // PRINTER_ATTRIBUTE_*: queued 0x1, default 0x4, shared 0x8, network 0x10, local 0x40.
            std::uint32_t attributes = 0x1;
            if (destination.IsDefault)
                attributes |= 0x4;
            if (destination.Shared)
                attributes |= 0x8;
            // Exactly one of the network and local bits is set, in step with the Local and Network
            // properties below. A shared local default queue has 0x1 + 0x4 + 0x8 + 0x40 = 0x4d.
            attributes |= remote ? 0x10 : 0x40;

            o.Set("Attributes", UInt(attributes));
            o.Set("Caption", destination.Name);
            o.Set("Comment", TextOrNull(destination.Info));
            o.Set("CreationClassName", "Win32_Printer");
            o.Set("Default", destination.IsDefault);
            o.Set("Description", TextOrNull(destination.Info));
            o.Set("DeviceID", destination.Name);
            o.Set("Direct", false);
            o.Set("DriverName", TextOrNull(destination.MakeAndModel));
            // CIM printer status: 3 idle, 4 printing, 6 stopped printing; extended: 8 paused.
            o.Set("ExtendedPrinterStatus", UInt(stopped ? 8 : processing ? 4 : 3));
            o.Set("JobCountSinceLastReset", UInt(std::uint32_t(destination.QueuedJobs)));
            o.Set("Local", !remote);
            o.Set("Location", TextOrNull(destination.Location));
            o.Set("Name", destination.Name);
            o.Set("Network", remote);
            o.Set("PortName", TextOrNull(destination.DeviceUri));
            // PRINTER_STATUS_*: paused 0x1, printing 0x400.
            o.Set("PrinterState", UInt(stopped ? 0x1 : processing ? 0x400 : 0));
            o.Set("PrinterStatus", UInt(stopped ? 6 : processing ? 4 : 3));
            o.Set("PrintJobDataType", "RAW");
            o.Set("Queued", true);
            o.Set("Shared", destination.Shared);
            // The share name is the queue's own name. Both branches are written as TWmiValue
            // because the two sides of the conditional need a common type.
            o.Set("ShareName", destination.Shared ? TWmiValue(destination.Name) : TWmiValue::Null());
            o.Set("SpoolEnabled", true);
            o.Set("SystemCreationClassName", "Win32_ComputerSystem");
            o.Set("SystemName", TextOrNull(host));
            // Follows whether the queue accepts jobs, not whether it prints: a stopped queue that
            // still accepts jobs is paused in PrinterState but has WorkOffline false.
            o.Set("WorkOffline", !destination.AcceptingJobs);
            // Without this step the six capability properties keep the nulls set at the top of the
            // loop.
            if (capabilities)
                AddCapabilities(o, destination.Name);
            objects.push_back(std::move(o));
        }
        return objects;
    }

private:
    // What AddCapabilities sets.
    inline static const std::vector<std::string_view> CapabilityProperties
        = { "Capabilities", "CapabilityDescriptions", "HorizontalResolution",
            "MaxCopies",    "PrinterPaperNames",      "VerticalResolution" };

    // Sets the properties named in CapabilityProperties, and the two must be changed together. A
    // property set here but absent from that list would stay null in a query that reads only that
    // property.
    static void AddCapabilities(TWmiObject& o, const std::string& name)
    {
        TSpoolerCapabilities caps;
        // The request comes before the first Set, so a spooler error leaves all six properties
        // null and no half-filled object. Exceptions of other types are not caught here.
        try {
            caps = Spooler::GetCapabilities(name);
        } catch (const ESpoolerError&) {
            return; // the queue is listed; what it cannot tell stays null
        }
        // CIM printer capabilities: 2 colour, 3 duplex, 4 copies.
        TArray capabilities, descriptions;
        // The two arrays run in parallel: the code and its description share an index, so each
        // branch appends to both. Colour, duplex and a MaxCopies of 99 give 2, 3, 4 beside
        // "Color", "Duplex", "Copies".
        if (caps.Color) {
            capabilities.emplace_back(std::uint32_t(2));
            descriptions.emplace_back("Color");
        }
        bool duplex = false;
        // rfind with position 0 can match only at the start, which makes it a prefix test:
        // "two-sided-long-edge" and "two-sided-short-edge" count, "one-sided" does not.
        for (const std::string& sides : caps.Sides)
            duplex = duplex || sides.rfind("two-sided", 0) == 0;
        if (duplex) {
            capabilities.emplace_back(std::uint32_t(3));
            descriptions.emplace_back("Duplex");
        }
        // A limit of one copy is no capability, though MaxCopies itself is still reported as 1
        // below.
        if (caps.MaxCopies > 1) {
            capabilities.emplace_back(std::uint32_t(4));
            descriptions.emplace_back("Copies");
        }
        // A queue that answers but has none of the three gets empty arrays; null is left for a
        // queue whose request failed.
        o.Set("Capabilities", capabilities);
        o.Set("CapabilityDescriptions", descriptions);
        o.Set("HorizontalResolution", UInt(std::uint32_t(caps.XDPI)));
        o.Set("VerticalResolution", UInt(std::uint32_t(caps.YDPI)));
        o.Set("MaxCopies", UInt(std::uint32_t(caps.MaxCopies)));
        TArray papers;
        // The readable text is preferred; a medium without one is listed under its Pwg name, so no
        // medium is dropped.
        for (const TSpoolerMedia& media : caps.Media)
            papers.emplace_back(media.Text.empty() ? media.Pwg : media.Text);
        o.Set("PrinterPaperNames", papers);
    }
};

// The drivers are derived from the destinations: each different make and model gives one object,
// in the order in which the queues first show it. A driver that no queue uses does not appear.
class TWin32PrinterDriver : public TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_PrinterDriver"; }

    std::vector<std::string> PropertyNames() const override
    {
        return { "Caption",
                 "ConfigFile",
                 "CreationClassName",
                 "DataFile",
                 "DefaultDataType",
                 "DependentFiles",
                 "Description",
                 "DriverPath",
                 "FilePath",
                 "HelpFile",
                 "InfName",
                 "InstallDate",
                 "MonitorName",
                 "Name",
                 "OEMUrl",
                 "Started",
                 "StartMode",
                 "Status",
                 "SupportedPlatform",
                 "SystemCreationClassName",
                 "SystemName",
                 "Version" };
    }

    std::vector<TWmiObject> Enumerate() override
    {
        const std::string host = HostName();
        std::vector<TWmiObject> objects;
        std::set<std::string> seen;
        for (const TSpoolerDestination& destination : Spooler::ListDestinations()) {
            const std::string& model = destination.MakeAndModel;
            // insert reports through second whether the model is new. Queues with the models A, B,
            // A give two objects, and a queue without a model gives none.
            if (model.empty() || !seen.insert(model).second)
                continue;
            TWmiObject o(ClassName());
            // As with the printers, the nulls are set first so that each object carries the full
            // list of names.
            for (const std::string& name : PropertyNames())
                o.Set(name, TWmiValue::Null());
            o.Set("Caption", model);
            o.Set("CreationClassName", "Win32_PrinterDriver");
            o.Set("DefaultDataType", "RAW");
            o.Set("Description", model);
            // The name joins model, version and platform with commas, so its 3 and "Linux" have to
            // agree with Version and SupportedPlatform below.
            o.Set("Name", model + ",3,Linux");
            o.Set("SupportedPlatform", "Linux");
            o.Set("SystemCreationClassName", "Win32_ComputerSystem");
            o.Set("SystemName", TextOrNull(host));
            o.Set("Version", UInt(3));
            objects.push_back(std::move(o));
        }
        return objects;
    }
};

// The numbers are IPP job states: 3 pending, 4 held, 5 processing, 6 processing stopped. Finished
// and unknown states give "" and not a null pointer, because the caller builds a std::string from
// the result.
const char* JobStateText(int state)
{
    switch (state) {
    case 3:
        return "Pending";
    case 4:
        return "Paused";
    case 5:
        return "Printing";
    case 6:
        return "Error";
    default:
        return "";
    }
}

// Gives one object for each job that the spooler lists as active; an empty list gives an empty
// result, not an error. Nothing is kept between calls.
class TWin32PrintJob : public TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_PrintJob"; }

    std::vector<std::string> PropertyNames() const override
    {
        return { "Caption",        "DataType",       "Description", "Document",     "DriverName",
                 "ElapsedTime",    "HostPrintQueue", "InstallDate", "JobId",        "JobStatus",
                 "Name",           "Notify",         "Owner",       "PagesPrinted", "Parameters",
                 "PrintProcessor", "Priority",       "Size",        "StartTime",    "Status",
                 "StatusMask",     "TimeSubmitted",  "TotalPages",  "UntilTime" };
    }

    std::vector<TWmiObject> Enumerate() override
    {
        std::vector<TSpoolerJobInfo> jobs;
        // A spooler error is passed on as EWmiError with the same text, so a failed request is not
        // mistaken for a queue without jobs.
        try {
            jobs = Spooler::ListActiveJobs();
        } catch (const ESpoolerError& e) {
            throw EWmiError(e.what());
        }
        std::vector<TWmiObject> objects;
        for (const TSpoolerJobInfo& job : jobs) {
            TWmiObject o(ClassName());
            // Properties that the spooler's job record does not supply, such as TotalPages, keep
            // this null.
            for (const std::string& name : PropertyNames())
                o.Set(name, TWmiValue::Null());
            // The job's title serves as Caption, Document and Name alike, and unlike the text
            // properties below it is set even when empty.
            o.Set("Caption", job.Title);
            o.Set("DataType", TextOrNull(job.Format));
            o.Set("Document", job.Title);
            o.Set("HostPrintQueue", TextOrNull(job.Destination));
            o.Set("JobId", UInt(job.Id));
            // A state without a text, such as 9, passes through "" and ends as null.
            o.Set("JobStatus", TextOrNull(JobStateText(job.State)));
            o.Set("Name", job.Title);
            o.Set("Owner", TextOrNull(job.User));
            o.Set("Priority", UInt(std::uint32_t(job.Priority)));
            // The spooler counts in units of 1024 bytes and the property in bytes: 12 becomes
            // 12288.
            o.Set("Size", UInt(std::uint32_t(job.KOctets) * 1024u));
            o.Set("StatusMask", UInt(Spooler::JobStatusBits(job.State, {})));
            // A job without a creation time has 0 or less here, which CimDateTime turns into null.
            o.Set("TimeSubmitted", CimDateTime(std::time_t(job.Created)));
            objects.push_back(std::move(o));
        }
        return objects;
    }
};

} // namespace

// An empty name selects all queues, because Objects takes a null pointer as "no filter". Passing
// the address of name is enough, as Objects uses it only during the call. All properties are asked
// for, so the capabilities of each selected queue are fetched as well.
std::vector<TWmiObject> Win32PrinterObjects(const std::string& name)
{
    TWin32Printer provider;
    return provider.Objects(TWmiPropertySet::All(), name.empty() ? nullptr : &name);
}

// The provider classes are local to this source file, so other code obtains them through these
// functions and sees only the TWmiProvider interface. Each call makes a new instance.
std::shared_ptr<TWmiProvider> NewWin32PrinterProvider()
{
    return std::make_shared<TWin32Printer>();
}

std::shared_ptr<TWmiProvider> NewWin32PrinterDriverProvider()
{
    return std::make_shared<TWin32PrinterDriver>();
}

std::shared_ptr<TWmiProvider> NewWin32PrintJobProvider()
{
    return std::make_shared<TWin32PrintJob>();
}

// Makes new providers on each call, so two services do not share instances. A further provider
// class has to be added here to be registered along with these.
void RegisterSpoolerWmiProviders(TWmiService& service)
{
    service.RegisterProvider(NewWin32PrinterProvider());
    service.RegisterProvider(NewWin32PrinterDriverProvider());
    service.RegisterProvider(NewWin32PrintJobProvider());
}

} // namespace lark
