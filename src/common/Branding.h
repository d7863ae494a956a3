// The brand of this build: six texts and a port, fixed before main() runs and read, never written,
// by the rest of the system once the main routine has applied the debug defaults. Every folder,
// file name, caption and certificate name derives from them.
// The values are set on the GUI thread before any other thread starts; later reads from any
// thread are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lark {

extern std::string ProductName;
extern std::string InternalName;
extern std::string CompanyName;
extern std::string ShortCompanyName;
extern std::string CompanyCountry;
extern std::string WebSite;
extern std::int32_t BrandingPort;

// The port of a brand whose port text is not a number or is 0, and the port of a debug build
// whose port is 0 when the main routine runs.
inline constexpr std::int32_t ReleaseBrandingPort = 27443;
inline constexpr std::int32_t DebugBrandingPort = 26443;

struct TBrandingValues
{
    std::string ProductName;
    std::string InternalName;
    std::string CompanyName;
    std::string ShortCompanyName;
    std::string CompanyCountry;
    std::string WebSite;
    std::int32_t BrandingPort = 0;
};

// The globals above as one record, and back.
TBrandingValues GetBrandingValues();
void SetBrandingValues(const TBrandingValues& values);

// Each text that equals its placeholder exactly ("{product_name}", "{internal_name}",
// "{company_name}", "{short_company_name}", "{company_country}", "{website}") becomes its debug
// default; a port of 0 becomes DebugBrandingPort. Everything else stays as it is.
void ApplyDebugDefaults(TBrandingValues& values);

// The brand's port text as a 32-bit number; ReleaseBrandingPort when it is not one or is 0.
std::int32_t ParseBrandingPort(std::string_view text);

// Case-sensitive prefix tests of ProductName against "Larkspur" and "Quillon".
bool IsLarkspurProduct();
bool IsQuillonProduct();

} // namespace lark
