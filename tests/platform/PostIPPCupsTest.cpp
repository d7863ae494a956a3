// PostIPP against the private CUPS server that ctest starts (fixture PrivateCups).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CorHTTP.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

// Appends one IPP attribute: the tag, then the name and the value, each after a two-byte length
// with the high byte first. "printer-uri" has 11 characters, so its length goes out as 00 0b.
// Neither may reach 65536 bytes, because the casts drop the higher bits.
void AddAttribute(std::vector<std::uint8_t>& message,
                  std::uint8_t tag,
                  const std::string& name,
                  const std::string& value)
{
    message.push_back(tag);
    message.push_back(std::uint8_t(name.size() >> 8));
    message.push_back(std::uint8_t(name.size()));
    message.insert(message.end(), name.begin(), name.end());
    message.push_back(std::uint8_t(value.size() >> 8));
    message.push_back(std::uint8_t(value.size()));
    message.insert(message.end(), value.begin(), value.end());
}

TEST(PostIPPCups, GetPrinterAttributes)
{
    const std::string port = ReadPrivateCups(LARK_CUPS_ENV_FILE).Port;
    ASSERT_FALSE(port.empty()) << "the private CUPS server is not running (ctest starts it)";
    const std::string uri = "ipp://127.0.0.1:" + port + "/printers/LarkPdf";
    // IPP 2.0 Get-Printer-Attributes, request id 7.
    std::vector<std::uint8_t> message { 0x02, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x07, 0x01 };
    // IPP wants the charset first and the natural language second, so these two calls must keep
    // their places.
    AddAttribute(message, 0x47, "attributes-charset", "utf-8");
    AddAttribute(message, 0x48, "attributes-natural-language", "en");
    AddAttribute(message, 0x45, "printer-uri", uri);
    AddAttribute(message, 0x44, "requested-attributes", "printer-name");
    // The tag that ends the attributes stands alone, with no name or value, so it does not go
    // through AddAttribute.
    message.push_back(0x03);

    HTTPClient client;
    client.Services = {};
    const IPPResult result = client.PostIPP(uri, 20000, "", "", message);
    ASSERT_EQ(result.Code, 200);
    // Stops the test here on a short answer, since the lines below index up to byte 7.
    ASSERT_GE(result.Data.size(), 9u);
    EXPECT_EQ(result.Data[0], 0x02); // version 2.0
    EXPECT_EQ(result.Data[2], 0x00); // status successful-ok
    EXPECT_EQ(result.Data[3], 0x00);
    EXPECT_EQ(result.Data[7], 0x07); // the request's id
    const std::string text(result.Data.begin(), result.Data.end());
    // The answer is not parsed: names and values travel as plain bytes, so a text search finds
    // them.
    EXPECT_NE(text.find("printer-name"), std::string::npos);
    EXPECT_NE(text.find("LarkPdf"), std::string::npos);
}

} // namespace
} // namespace lark
