// The brand values, initialised from the generated brand header before main() runs.
#include "common/Branding.h"

#include <charconv>

#include "lark/BrandValues.h"

namespace lark {

// These globals are set up during static initialisation. The order between source files is not
// fixed by the language, so initialisers of globals elsewhere must not read them.
std::string ProductName = brand::ProductName;
std::string InternalName = brand::InternalName;
std::string CompanyName = brand::CompanyName;
std::string ShortCompanyName = brand::ShortCompanyName;
std::string CompanyCountry = brand::CompanyCountry;
std::string WebSite = brand::WebSite;
// Can run this early because ParseBrandingPort uses only its argument and compile-time constants,
// none of the globals above.
std::int32_t BrandingPort = ParseBrandingPort(brand::PortText);

namespace {

void ReplacePlaceholder(std::string& value, std::string_view placeholder, std::string_view debugDefault)
{
    // Compares the whole text, so a real brand value that merely contains a placeholder is kept.
    if (value == placeholder)
        value = debugDefault;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // An empty text or prefix is never a match, although by the usual definition an empty prefix
    // would match everything.
    return !text.empty() && !prefix.empty() && text.size() >= prefix.size()
        && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TBrandingValues GetBrandingValues()
{
    // Filled by position: the order must stay that of the members of TBrandingValues. Two swapped
    // texts would still compile.
    return {
        ProductName, InternalName, CompanyName, ShortCompanyName, CompanyCountry, WebSite, BrandingPort
    };
}

void SetBrandingValues(const TBrandingValues& values)
{
    // Assigns the globals one by one without a lock, which is why this belongs before the start of
    // other threads.
    ProductName = values.ProductName;
    InternalName = values.InternalName;
    CompanyName = values.CompanyName;
    ShortCompanyName = values.ShortCompanyName;
    CompanyCountry = values.CompanyCountry;
    WebSite = values.WebSite;
    BrandingPort = values.BrandingPort;
}

void ApplyDebugDefaults(TBrandingValues& values)
{
    ReplacePlaceholder(values.ProductName, "{product_name}", "LARK DEBUG MODE");
    ReplacePlaceholder(values.InternalName, "{internal_name}", "larkdebug");
    ReplacePlaceholder(values.CompanyName, "{company_name}", "COMPANY");
    ReplacePlaceholder(values.ShortCompanyName, "{short_company_name}", "SHORTCOMPANY");
    ReplacePlaceholder(values.CompanyCountry, "{company_country}", "US");
    ReplacePlaceholder(values.WebSite, "{website}", "https://www.example.com");
    // Changes only the record; the globals follow when the caller hands it to SetBrandingValues.
    if (values.BrandingPort == 0)
        values.BrandingPort = DebugBrandingPort;
}

std::int32_t ParseBrandingPort(std::string_view text)
{
    std::int32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text has to be consumed: "8080" gives 8080, while "8080x", " 8080", an empty text
    // and a number too large for 32 bits fall back to ReleaseBrandingPort.
    if (error != std::errc() || end != text.data() + text.size() || port == 0)
        return ReleaseBrandingPort;
    return port;
}

bool IsLarkspurProduct()
{
    return StartsWith(ProductName, "Larkspur");
}

bool IsQuillonProduct()
{
    return StartsWith(ProductName, "Quillon");
}

} // namespace lark
