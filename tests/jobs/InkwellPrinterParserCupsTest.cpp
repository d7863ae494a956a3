// The spooler's descriptors on the private CUPS server: what a descriptor sets must reach the job.
// LarkTrays is the default queue (PPD with trays, media types and duplex).
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/FileBase.h"
#include "jobs/InkwellPrinterParser.h"
#include "printers/OSPrinters.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

// The call runs while static objects are initialised, so the environment is registered before the
// first test starts. GoogleTest takes ownership of the pointer and deletes it; the variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// An empty drawn document: the settings in force when it begins are the job's.
class TEmptyDocument : public TFileBase
{
public:
    TEmptyDocument(TPrinter& printer, TJobFileInfo& info) : TFileBase("/tmp/job/empty", printer, info) { }
    std::uint32_t Print() override
    {
        Printer->BeginDoc();
        return static_cast<std::uint32_t>(Printer->EndDoc());
    }
    std::int32_t GetPageCount() override { return 1; }
};

class TEmptyDocumentInfo : public TJobFileInfo
{
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override
    {
        return std::make_unique<TEmptyDocument>(printer, *this);
    }
};

// Sends one descriptor through to a finished job. The id starts at 0 and only the callback changes
// it, so the check for more than 0 also catches a Print that never reported a job.
std::map<std::string, std::string> PrintedJob(const std::string& descriptorJson, TWinPrinter& printer)
{
    TEmptyDocumentInfo info;
    info.Folder = "/tmp/job/";
    info.FileName = "empty";
    info.DocName = "Descriptor job";
    std::uint32_t id = 0;
    info.OnJobSpooled = [&](std::uint32_t spooled) { id = spooled; };
    auto descriptor = CreatePrinter(nlohmann::ordered_json::parse(descriptorJson), printer);
    descriptor->Copies = 2;
    descriptor->Print(info, printer);
    EXPECT_GT(id, 0u);
    EXPECT_EQ(FinalJobState(id), "completed");
    return JobAttributes(id);
}

TEST(DescriptorOnCups, InstalledPrinterSettingsReachTheJob)
{
    TWinPrinter printer;
    // A different queue is selected first, so a descriptor whose name was ignored would show up as
    // a job on LarkPdf.
    printer.SetPrinter("LarkPdf");
    auto attrs = PrintedJob(
        R"({"type":1,"name":"LarkTrays","paper":"A4","tray":"Tray 2","media_type":"Glossy Photo","duplex":2})",
        printer);
    EXPECT_EQ(attrs["job-printer-uri"].substr(attrs["job-printer-uri"].rfind('/') + 1), "LarkTrays");
    EXPECT_EQ(attrs["job-name"], "Descriptor job");
    EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
    // The descriptor carries display names while the job carries the PPD's keywords: "Tray 2"
    // becomes Tray2 and "Glossy Photo" becomes Glossy.
    EXPECT_EQ(attrs["InputSlot"], "Tray2");
    EXPECT_EQ(attrs["MediaType"], "Glossy");
    EXPECT_EQ(attrs["sides"], "two-sided-long-edge");
    EXPECT_EQ(attrs["copies"], "2");
}

TEST(DescriptorOnCups, UnknownNameFailsOrFallsBackToTheDefaultQueue)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkPdf");
    TEmptyDocumentInfo info;
    auto strict = CreatePrinter(nlohmann::ordered_json::parse(R"({"type":1,"name":"LarkNowhere"})"), printer);
    // Without use_default an unknown name must throw rather than print on LarkPdf. With it the job
    // goes to LarkTrays, the server's default, again not to the earlier selection.
    EXPECT_THROW(strict->Print(info, printer), EPrinter);
    auto attrs = PrintedJob(R"({"type":1,"name":"LarkNowhere","use_default":true})", printer);
    EXPECT_EQ(attrs["job-printer-uri"].substr(attrs["job-printer-uri"].rfind('/') + 1), "LarkTrays");
}

} // namespace
} // namespace lark
