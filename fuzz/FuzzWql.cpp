// Fuzzes the WQL engine: tokenizer, parser, property checks and the evaluation of conditions over
// a class whose objects hold every kind of value. The input up to the first NUL byte is a query;
// the rest is a text that must come back from an equality query on its escaped form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/CorUtils.h"
#include "common/Wmi.h"

namespace {

class TFuzzClass : public lark::TWmiProvider
{
public:
    std::string ClassName() const override { return "Win32_Printer"; }
    std::vector<std::string> PropertyNames() const override
    {
        return { "Name",  "Caption",      "Default", "JobCount", "Size",
                 "Ratio", "Capabilities", "Comment", "Location" };
    }
    std::vector<lark::TWmiObject> Enumerate() override
    {
        using lark::TWmiValue;
        std::vector<lark::TWmiObject> objects;
        const auto add = [&objects](const std::string& name, bool isDefault, int jobs, double ratio) {
            lark::TWmiObject o("Win32_Printer");
            o.Set("Name", name);
            o.Set("Caption", name);
            o.Set("Default", isDefault);
            o.Set("JobCount", jobs);
            o.Set("Size", TWmiValue(std::uint64_t(1) << 40));
            o.Set("Ratio", ratio);
            o.Set("Capabilities", TWmiValue::TArray { 2, TWmiValue::TArray { "a" }, TWmiValue::Null() });
            o.Set("Comment", TWmiValue::Null());
            objects.push_back(std::move(o));
        };
        add("Office Laser", true, 2, 0.5);
        add("b\xC3\xA4r_%", false, -3, 1e300);
        add(Name, false, 0, 0);
        return objects;
    }
    std::string Name;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    auto provider = std::make_shared<TFuzzClass>();
    provider->Name = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    lark::TWmiService service;
    service.RegisterProvider(provider);

    try {
        for (const lark::TWmiObject& object : service.ExecQuery(input.substr(0, nul)))
            for (const auto& property : object.Properties())
                (void)property.second.ToText();
    } catch (const lark::EWmiError&) {
        // a refused query is a result too
    }

    // An escaped text compares as itself: the object named by it is always found.
    const auto rows = lark::GetWMIInfo(service, "Win32_Printer", { "Name" },
                                       "Name = \"" + lark::EscapeWQLString(provider->Name) + "\"");
    bool found = false;
    for (const lark::TWmiRow& row : rows)
        found = found || lark::WmiRowValue(row, "Name") == provider->Name;
    if (!found)
        std::abort();
    return 0;
}
