/*
 * Checks how unfilled branding values get debug defaults, how the port text is parsed, and how the
 * product tests read the product name. A value counts as unfilled only when it is exactly its
 * placeholder in braces, or 0 for the port. The product tests work on shared values that are set
 * through SetBrandingValues.
 */
#include "common/Branding.h"

#include <vector>

#include <gtest/gtest.h>

namespace lark {
namespace {

TBrandingValues Unfilled()
{
    return { "{product_name}",
             "{internal_name}",
             "{company_name}",
             "{short_company_name}",
             "{company_country}",
             "{website}",
             0 };
}

TEST(BrandingTest, EachExactPlaceholderGetsItsDebugDefault)
{
    TBrandingValues values = Unfilled();
    ApplyDebugDefaults(values);
    EXPECT_EQ(values.ProductName, "LARK DEBUG MODE");
    EXPECT_EQ(values.InternalName, "larkdebug");
    EXPECT_EQ(values.CompanyName, "COMPANY");
    EXPECT_EQ(values.ShortCompanyName, "SHORTCOMPANY");
    EXPECT_EQ(values.CompanyCountry.size(), 2u);
    EXPECT_FALSE(values.WebSite.empty());
    EXPECT_NE(values.WebSite, "{website}");
    EXPECT_EQ(values.BrandingPort, DebugBrandingPort);
}

TEST(BrandingTest, ValuesThatAreNotExactlyThePlaceholderStay)
{
    struct TCase
    {
        // A pointer to member lets each row name the one field it changes, while the other fields
        // keep their placeholders.
        std::string TBrandingValues::*Field;
        std::string Value;
    };
    // Other case, an added space or any text around the placeholder makes it a real value. An
    // empty name stays empty too.
    const std::vector<TCase> cases = {
        { &TBrandingValues::ProductName, "{product_name} X" },
        { &TBrandingValues::ProductName, "{PRODUCT_NAME}" },
        { &TBrandingValues::ProductName, " {product_name}" },
        { &TBrandingValues::InternalName, "{internal_name " },
        { &TBrandingValues::CompanyName, "Corvanta Ltd {company_name}" },
        { &TBrandingValues::ShortCompanyName, "{Short_company_name}" },
        { &TBrandingValues::CompanyCountry, "DE" },
        { &TBrandingValues::WebSite, "{website}/" },
        { &TBrandingValues::ProductName, "" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        TBrandingValues values = Unfilled();
        values.*c.Field = c.Value;
        ApplyDebugDefaults(values);
        EXPECT_EQ(values.*c.Field, c.Value);
    }
    TBrandingValues release = Unfilled();
    release.BrandingPort = ReleaseBrandingPort;
    ApplyDebugDefaults(release);
    EXPECT_EQ(release.BrandingPort, 27443);
}

TEST(BrandingTest, PortTextParsesOrFallsBackToTheReleasePort)
{
    // The whole text must be a usable number. "27x", " 1", "0" and 99999999999, which does not fit
    // 32 bits, all give 27443.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        { "27443", 27443 }, { "8181", 8181 }, { "0", 27443 },           { "", 27443 },
        { "27x", 27443 },   { " 1", 27443 },  { "99999999999", 27443 },
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(ParseBrandingPort(text), port) << text;
}

TEST(BrandingTest, ProductTestsArePrefixTestsWithCase)
{
    // The values are shared with other tests, so they are put back at the end. The loop uses
    // EXPECT, which does not leave the test early, so a failed row still reaches that step.
    const TBrandingValues saved = GetBrandingValues();
    struct TCase
    {
        std::string Name;
        bool Larkspur, Quillon;
    };
    // "Quillo" is shorter than the prefix and does not match; "Quillon Pro" does.
    const std::vector<TCase> cases = {
        { "Larkspur", true, false },
        { "larkspur", false, false },
        { "", false, false },
        { "Quillon Pro", false, true },
        { "Quillo", false, false },
        { "Larkspur Desktop", true, false },
        { "LARK DEBUG MODE", false, false },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBrandingValues values = saved;
        values.ProductName = c.Name;
        SetBrandingValues(values);
        EXPECT_EQ(IsLarkspurProduct(), c.Larkspur);
        EXPECT_EQ(IsQuillonProduct(), c.Quillon);
    }
    SetBrandingValues(saved);
}

} // namespace
} // namespace lark
