// The WMI classes that the system queries about printing, served from the spooler (CUPS):
// - Win32_Printer: one object per queue; Caption, Name and DeviceID are the queue's name,
//   DriverName its make and model;
// - Win32_PrinterDriver: one object per make and model, named "<make and model>,3,Linux", so
//   every driver has version 3 and takes raw data as "RAW";
// - Win32_PrintJob: the user's jobs that are not finished yet; Name and Document hold the job's
//   name as it was spooled.
// Properties without a counterpart in CUPS are null. Win32_Printer asks each queue for its
// capabilities (a request and a PPD download per queue) only for a query that reads
// Capabilities, CapabilityDescriptions, HorizontalResolution, VerticalResolution, MaxCopies or
// PrinterPaperNames. GUI thread (each enumeration asks the
// server; a server that cannot be asked fails the query with its message).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lark {

class TWmiObject;
class TWmiProvider;
class TWmiService;

// The Win32_Printer objects with every property, capabilities included: of every queue when name
// is empty, else of the queue of that name (case ignored), found without any query text. One
// request for the list, and one capabilities request with its PPD per object.
std::vector<TWmiObject> Win32PrinterObjects(const std::string& name);

std::shared_ptr<TWmiProvider> NewWin32PrinterProvider();
std::shared_ptr<TWmiProvider> NewWin32PrinterDriverProvider();
std::shared_ptr<TWmiProvider> NewWin32PrintJobProvider();

// Registers the three providers with the service.
void RegisterSpoolerWmiProviders(TWmiService& service);

} // namespace lark
