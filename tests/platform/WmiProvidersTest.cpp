// The spooler's WMI classes against the private CUPS server of the test fixture (queues
// LarkTrays, the default, LarkPdf, LarkRaw and LarkClosed; LarkPdf and LarkClosed share a PPD).
#include "platform/WmiProviders.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/CorUtils.h"
#include "common/Wmi.h"
#include "platform/Spooler.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

// Runs WQL queries on the spooler's printer, driver and job classes and compares the answers with
// what the queues are known to hold. The environment registered here brings up the CUPS server
// before the first test, and the fixture's constructor fills a fresh TWmiService for each test.
// Names go into filters through Quoted; answers come back as "Name=Value" rows from GetWMIInfo or
// as objects from ExecQuery. The cost test also reads the spooler's request counters, which the
// tests share.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

class WmiProvidersTest : public ::testing::Test
{
protected:
    WmiProvidersTest() { RegisterSpoolerWmiProviders(FService); }

    // The quotes go on after the escaping, so a quote inside the text cannot end the literal. A %
    // passes through and still works as a wildcard in LIKE, which the driver and job tests rely
    // on.
    std::string Quoted(const std::string& text) { return "\"" + EscapeWQLString(text) + "\""; }

    TWmiService FService;
};

TEST_F(WmiProvidersTest, PrinterDriverNameByCaption)
{
    const auto rows = GetWMIInfo(FService, "Win32_Printer", { "DriverName", "Default", "PrintJobDataType" },
                                 "Caption = " + Quoted("LarkTrays"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (TWmiRow { "DriverName=Larkspur Trays duplex", "Default=True", "PrintJobDataType=RAW" }));

    EXPECT_TRUE(
        GetWMIInfo(FService, "Win32_Printer", { "Caption" }, "Caption = " + Quoted("NoSuchQueue")).empty());
    // If the quote after x ended the literal, the condition would go on with OR Caption LIKE "%"
    // and return the whole list. An empty answer shows that the text was compared as one name.
    EXPECT_TRUE(GetWMIInfo(FService, "Win32_Printer", { "Caption" },
                           "Caption = " + Quoted(R"(x" OR Caption LIKE "%)"))
                    .empty());

    const TWmiResult all = FService.ExecQuery("Select * From Win32_Printer");
    std::vector<std::string> names;
    for (const TWmiObject& printer : all)
        names.push_back(printer.Get("Name").AsString());
    for (const char* queue : { "LarkTrays", "LarkPdf", "LarkRaw", "LarkClosed" })
        EXPECT_NE(std::find(names.begin(), names.end(), queue), names.end()) << queue;
}

// Capabilities take a request and a PPD download per queue: a query that does not read them
// must not pay for them, and reading a column alone gives what "SELECT *" gives for it.
TEST_F(WmiProvidersTest, QueueCapabilitiesAreFetchedOnlyForQueriesThatReadThem)
{
    const TWmiResult all = FService.ExecQuery("SELECT * FROM Win32_Printer");
    // The row count is the expected cost below and all[0] is read later, so the test stops here if
    // queues are missing.
    ASSERT_GE(all.size(), 4u);
    // Returns what one query adds to the two counters, so requests made earlier do not matter.
    const auto costs = [this](const std::string& wql) {
        const TSpoolerCounters before = Spooler::Counters();
        FService.ExecQuery(wql);
        const TSpoolerCounters after = Spooler::Counters();
        return std::pair(after.CapabilityRequests - before.CapabilityRequests,
                         after.PpdDownloads - before.PpdDownloads);
    };
    const std::pair<std::uint64_t, std::uint64_t> none(0, 0), everyQueue(all.size(), all.size());
    EXPECT_EQ(costs("SELECT DriverName FROM Win32_Printer WHERE Caption = " + Quoted("LarkTrays")), none);
    EXPECT_EQ(costs("SELECT Name, PortName FROM Win32_Printer WHERE WorkOffline = FALSE"), none);
    // A column in the WHERE clause counts as read, even if it is not selected. With four queues
    // the expected pair is (4, 4).
    EXPECT_EQ(costs("SELECT Name FROM Win32_Printer WHERE MaxCopies = 1"), everyQueue);
    EXPECT_EQ(costs("SELECT PrinterPaperNames FROM Win32_Printer"), everyQueue);
    EXPECT_EQ(costs("SELECT * FROM Win32_Printer"), everyQueue);

    // Rows are compared by index, so both queries must list the queues in the same order.
    for (const auto& [property, value] : all[0].Properties()) {
        SCOPED_TRACE(property);
        const TWmiResult column = FService.ExecQuery("SELECT " + property + " FROM Win32_Printer");
        ASSERT_EQ(column.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(column[i].Get(property), all[i].Get(property)) << all[i].Get("Name").ToText();
    }
    // The comparison above would also hold if the columns were empty both times, so one capability
    // is checked for content.
    const TWmiValue& papers = all[0].Get("PrinterPaperNames");
    EXPECT_TRUE(papers.IsArray() && !papers.AsArray().empty()) << "the capabilities were filled in";
}

TEST_F(WmiProvidersTest, DriversAreNamedWithVersionThreeAndListedOnce)
{
    const auto rows = GetWMIInfo(FService, "Win32_PrinterDriver", { "Name", "Version" },
                                 "Name LIKE " + Quoted("Larkspur PDF%"));
    ASSERT_EQ(rows.size(), 1u) << "two queues with one driver give one driver";
    // The name joins driver, version and platform with commas; Version repeats the middle part.
    EXPECT_EQ(rows[0], (TWmiRow { "Name=Larkspur PDF pass-through,3,Linux", "Version=3" }));
}

TEST_F(WmiProvidersTest, UnfinishedJobIsFoundByItsName)
{
    const std::string name = NewTempName("lark-wmi-") + ".pdf";
    const std::string filter = "Name LIKE " + Quoted("%" + name + "%");
    int id = 0;
    {
        // The inner block ends the job's life before the last query. An ASSERT that leaves early
        // destroys the job as well.
        TSpoolerJob job("LarkPdf", name, "application/pdf", {});
        const char start[] = "%PDF-1.4\n";
        // The array has 10 bytes with its terminator; 9 are sent.
        job.Write(start, sizeof start - 1);
        id = job.Id();
        ASSERT_GT(id, 0);
        const auto rows = GetWMIInfo(FService, "Win32_PrintJob", { "JobId", "Document" }, filter);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(WmiRowValue(rows[0], "JobId"), std::to_string(id));
        EXPECT_EQ(WmiRowValue(rows[0], "Document"), name);
    } // the unfinished job is cancelled here
    EXPECT_TRUE(GetWMIInfo(FService, "Win32_PrintJob", { "JobId" }, filter).empty())
        << "a job that is done is not listed";
}

} // namespace
} // namespace lark
