#include "common/Wmi.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CorUtils.h"

namespace lark {
namespace {

// A class with printers as the spooler would list them, with a null and an unset value, arrays and
// names that need escaping.
class TFakePrinters : public TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_Printer"; }
    std::vector<std::string> PropertyNames() const override
    {
        return { "Caption", "DriverName", "Default", "JobCount", "Capabilities", "Comment", "Location" };
    }
    std::vector<TWmiObject> Enumerate() override
    {
        ++Enumerations;
        std::vector<TWmiObject> objects;
        auto add = [&](std::string caption, std::string driver, bool isDefault, int jobs, TWmiValue caps) {
            TWmiObject o("Win32_Printer");
            o.Set("Caption", caption);
            o.Set("DriverName", driver);
            o.Set("Default", isDefault);
            o.Set("JobCount", jobs);
            o.Set("Capabilities", std::move(caps));
            o.Set("Comment", TWmiValue::Null());
            o.Set("Location", TWmiValue());
            objects.push_back(std::move(o));
        };
        add("PDF", "Generic PDF Printer", true, 2, TWmiValue::TArray { 4, 2 });
        add("Office Laser", "Lark Laser 4000", false, 0, TWmiValue::TArray {});
        add("Office_Laser", "Lark Laser 4000 Pro", false, 7,
            TWmiValue::TArray { TWmiValue::TArray { "a", "b" }, "c" });
        add(R"(\\srv\it's "q")", "Lark Laser 4000", false, 1, TWmiValue::TArray { TWmiValue::Null(), 3 });
        return objects;
    }
    std::vector<TWmiObject> EnumerateSelected(const TWmiPropertySet& properties) override
    {
        LastProperties = properties;
        return Enumerate();
    }
    int Enumerations = 0;
    TWmiPropertySet LastProperties { {} };
};

class TFailingProvider : public TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_PrintJob"; }
    std::vector<std::string> PropertyNames() const override { return { "Name" }; }
    std::vector<TWmiObject> Enumerate() override { throw EWmiError("spooler gone"); }
};

class WmiTest : public ::testing::Test
{
protected:
    WmiTest()
    {
        FPrinters = std::make_shared<TFakePrinters>();
        FService.RegisterProvider(FPrinters);
        FService.RegisterProvider(std::make_shared<TFailingProvider>());
    }

    std::vector<std::string> Captions(const std::string& wql)
    {
        std::vector<std::string> captions;
        for (const TWmiObject& o : FService.ExecQuery(wql))
            captions.push_back(o.Get("Caption").AsString());
        return captions;
    }

    TWmiService FService;
    std::shared_ptr<TFakePrinters> FPrinters;
};

using TCaptions = std::vector<std::string>;
const std::string Unc = R"(\\srv\it's "q")";

struct TQueryCase
{
    const char* Name;
    std::string Wql;
    TCaptions Expected;
};

TEST_F(WmiTest, QueriesSelectTheMatchingObjectsInOrder)
{
    const std::vector<TQueryCase> cases = {
        { "no where", "SELECT Caption FROM Win32_Printer", { "PDF", "Office Laser", "Office_Laser", Unc } },
        { "equal", R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF")", { "PDF" } },
        { "equal without blanks", R"(SELECT Caption FROM Win32_Printer WHERE Caption="PDF")", { "PDF" } },
        { "text compares without case",
          R"(select caption from win32_printer where CAPTION = 'pdf')",
          { "PDF" } },
        { "not equal",
          R"(SELECT Caption FROM Win32_Printer WHERE DriverName <> "Lark Laser 4000")",
          { "PDF", "Office_Laser" } },
        { "like prefix",
          R"(SELECT Caption FROM Win32_Printer WHERE DriverName LIKE "Lark Laser 4000%")",
          { "Office Laser", "Office_Laser", Unc } },
        { "like underscore is one character",
          R"(SELECT Caption FROM Win32_Printer WHERE Caption LIKE "Office_Laser")",
          { "Office Laser", "Office_Laser" } },
        { "like inner percent",
          R"(SELECT Caption FROM Win32_Printer WHERE Caption LIKE "%f%L%r")",
          { "Office Laser", "Office_Laser" } },
        { "like whole text only", R"(SELECT Caption FROM Win32_Printer WHERE Caption LIKE "Office")", {} },
        { "and",
          R"(SELECT Caption FROM Win32_Printer WHERE DriverName LIKE "Lark%" AND JobCount = 7)",
          { "Office_Laser" } },
        { "or",
          R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF" OR JobCount = 1)",
          { "PDF", Unc } },
        { "and binds tighter than or",
          R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF" OR JobCount = 7 AND Caption = "x")",
          { "PDF" } },
        { "parentheses",
          R"(SELECT Caption FROM Win32_Printer WHERE (Caption = "PDF" OR JobCount = 7) AND Default = FALSE)",
          { "Office_Laser" } },
        { "boolean", "SELECT Caption FROM Win32_Printer WHERE Default = TRUE", { "PDF" } },
        { "escaped backslashes and quotes",
          "SELECT Caption FROM Win32_Printer WHERE Caption = \"" + EscapeWQLString(Unc) + "\"",
          { Unc } },
        { "escaped in single quotes",
          "SELECT Caption FROM Win32_Printer WHERE Caption = '" + EscapeWQLString(Unc) + "'",
          { Unc } },
        { "an injection attempt stays one literal",
          "SELECT Caption FROM Win32_Printer WHERE Caption = \"" + EscapeWQLString(R"(x" OR Caption LIKE "%)")
              + "\"",
          {} },
        { "null matches neither = nor <>",
          R"(SELECT Caption FROM Win32_Printer WHERE Comment = "" OR Comment <> "")",
          {} },
        { "no match is an empty result", R"(SELECT Caption FROM Win32_Printer WHERE Caption = "none")", {} },
    };
    for (const TQueryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Captions(c.Wql), c.Expected);
    }
}

TEST_F(WmiTest, BadQueriesAreErrorsWithAClearText)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "SELECT Caption FROM Win32_Nothing", "Invalid class \"Win32_Nothing\"" },
        { "SELECT Nope FROM Win32_Printer", "has no property \"Nope\"" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Nope = "x")", "has no property \"Nope\"" },
        { "", "SELECT expected" },
        { "SELECT FROM Win32_Printer", "a property name expected" },
        { "SELECT Caption, FROM Win32_Printer", "a property name expected" },
        { "SELECT Caption Win32_Printer", "FROM expected" },
        { "SELECT Caption FROM Win32_Printer WHERE", "a property name expected" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF)", "unterminated string" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF\)", "unterminated string" },
        { "SELECT Caption FROM Win32_Printer WHERE Caption = ", "a value expected" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Caption "PDF")", "a comparison operator expected" },
        { R"(SELECT Caption FROM Win32_Printer WHERE (Caption = "PDF")", "')' expected" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF" Caption)", "unexpected text" },
        { R"(SELECT Caption FROM Win32_Printer WHERE Caption = "PDF"; DROP)", "unexpected character ';'" },
        { "SELECT Caption FROM Win32_Printer WHERE JobCount LIKE 2", "LIKE needs a string" },
        { "SELECT Caption FROM Win32_Printer WHERE " + std::string(100, '(') + "Caption = 'x'"
              + std::string(100, ')'),
          "too deeply nested" },
        { "SELECT Name FROM Win32_PrintJob", "spooler gone" },
    };
    for (const auto& [wql, text] : cases) {
        SCOPED_TRACE(wql);
        try {
            FService.ExecQuery(wql);
            ADD_FAILURE() << "no error";
        } catch (const EWmiError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // A refused query never reaches the provider.
    EXPECT_EQ(FPrinters->Enumerations, 0);
}

TEST_F(WmiTest, LongConditionsAreRefusedNotRecursedInto)
{
    std::string wql = "SELECT Caption FROM Win32_Printer WHERE Caption = 'a'";
    for (int i = 0; i < 10000; ++i)
        wql += " OR Caption = 'a'";
    EXPECT_THROW(FService.ExecQuery(wql), EWmiError);
}

TEST_F(WmiTest, StarSelectsEveryPropertyInClassOrder)
{
    const TWmiResult result = FService.ExecQuery(R"(SELECT * FROM Win32_Printer WHERE Caption = "PDF")");
    ASSERT_EQ(result.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : result[0].Properties())
        names.push_back(name);
    EXPECT_EQ(names, FPrinters->PropertyNames());
    EXPECT_EQ(result[0].Get("jobcount").AsInteger(), 2);
    EXPECT_TRUE(result[0].Get("Default").AsBoolean());
}

// A provider learns what the query reads, so that it can leave out what is costly to fetch.
TEST_F(WmiTest, ProviderIsToldThePropertiesTheQueryReads)
{
    const struct
    {
        const char* Wql;
        bool All;
        std::vector<std::string> Names;
    } cases[] = {
        { "SELECT * FROM Win32_Printer WHERE Caption = 'PDF'", true, {} },
        { "SELECT drivername FROM Win32_Printer", false, { "DriverName" } },
        { "SELECT DriverName, Caption, DRIVERNAME FROM Win32_Printer", false, { "DriverName", "Caption" } },
        { "SELECT DriverName FROM Win32_Printer WHERE caption = 'x' OR (JobCount = 1 AND Location LIKE '%')",
          false,
          { "DriverName", "Caption", "JobCount", "Location" } },
        { "SELECT Caption FROM Win32_Printer WHERE Caption <> 'PDF'", false, { "Caption" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Wql);
        FService.ExecQuery(c.Wql);
        EXPECT_EQ(FPrinters->LastProperties.IsAll(), c.All);
        EXPECT_EQ(FPrinters->LastProperties.Names(), c.Names);
    }
    const TWmiPropertySet some({ "DriverName" });
    EXPECT_TRUE(some.ContainsAny({ "Caption", "drivername" }));
    EXPECT_FALSE(some.ContainsAny({ "Caption", "Capabilities" }));
    EXPECT_TRUE(TWmiPropertySet::All().ContainsAny({ "Anything" }));
}

TEST_F(WmiTest, GetWMIInfoRowsHoldTheValueTexts)
{
    const auto rows
        = GetWMIInfo(FService, "Win32_Printer",
                     { "Caption", "Default", "JobCount", "Capabilities", "Comment", "Location" }, "");
    const std::vector<TWmiRow> expected = {
        { "Caption=PDF", "Default=True", "JobCount=2", "Capabilities=[4,2]", "Comment=<null>", "Location=" },
        { "Caption=Office Laser", "Default=False", "JobCount=0", "Capabilities=[]", "Comment=<null>",
          "Location=" },
        { "Caption=Office_Laser", "Default=False", "JobCount=7", "Capabilities=[[a,b],c]", "Comment=<null>",
          "Location=" },
        { "Caption=" + Unc, "Default=False", "JobCount=1", "Capabilities=[<null>,3]", "Comment=<null>",
          "Location=" },
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(WmiTest, GetWMIInfoUsesTheNamesAsRequestedAndTheFilter)
{
    const auto rows = GetWMIInfo(FService, "Win32_Printer", { "drivername" },
                                 "Caption = \"" + EscapeWQLString("Office Laser") + "\"");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], TWmiRow { "drivername=Lark Laser 4000" });
    EXPECT_EQ(WmiRowValue(rows[0], "drivername"), "Lark Laser 4000");
    EXPECT_EQ(WmiRowValue(rows[0], "DriverName"), "");

    EXPECT_TRUE(GetWMIInfo(FService, "Win32_Printer", { "Caption" }, "Caption = 'none'").empty());
    EXPECT_THROW(GetWMIInfo(FService, "Win32_Printer", { "Caption", "Nope" }, ""), EWmiError);
}

TEST(WmiValueTest, TextsOfValues)
{
    const std::vector<std::pair<TWmiValue, std::string>> cases = {
        { TWmiValue(), "" },
        { TWmiValue::Null(), "<null>" },
        { TWmiValue(-12), "-12" },
        { TWmiValue(std::uint32_t(4294967295u)), "4294967295" },
        { TWmiValue(2.5), "2.5" },
        { TWmiValue("text=with=equals"), "text=with=equals" },
        { TWmiValue(TWmiValue::TArray {}), "[]" },
        { TWmiValue(TWmiValue::TArray { 1, 2 }), "[1,2]" },
        { TWmiValue(TWmiValue::TArray { TWmiValue::TArray { "a", "b" }, "c" }), "[[a,b],c]" },
        { TWmiValue(TWmiValue::TArray { TWmiValue::TArray {}, TWmiValue::Null() }), "[[],<null>]" },
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(value.ToText(), text);
        EXPECT_EQ(VariantArrayToText(value), text);
    }
}

} // namespace
} // namespace lark
