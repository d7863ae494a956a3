#include "common/CorTypes.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lark {
namespace {

std::vector<std::string> Keys(const Json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST(PrintJobStatus, EmptyStatusHasEveryKeyInOrderAsNull)
{
    EXPECT_EQ(
        ToJSONText(TPrintJobStatus().ToJSON()),
        "{ \"id\" : null, \"state\" : null, \"state-description\" : null, \"completed-pages\" : null, "
        "\"date-completed\" : null, \"date-creation\" : null, \"date-processing\" : null, "
        "\"total-pages\" : null, \"priority\" : null, \"total-bytes\" : null, \"printed-bytes\" : null, "
        "\"change-reason\" : null, \"change-reason-description\" : null }");
}

TEST(PrintJobStatus, FilledFieldsGoUnderTheirKeys)
{
    TPrintJobStatus s;
    s.Id.SetValue(12);
    s.State.SetValue(16);
    s.StateDescription.SetValue("PRINTING");
    s.ChangeReason.SetValue(512);
    s.ChangeReasonDescription.SetValue("SET_JOB");
    s.DateCreation.SetValue(TDateTime(std::chrono::milliseconds(1704164645006)));
    s.TotalBytes.SetValue(4294967295u);
    const Json j = s.ToJSON();
    EXPECT_EQ(j["id"], 12);
    EXPECT_EQ(j["state"], 16);
    EXPECT_EQ(j["state-description"], "PRINTING");
    EXPECT_EQ(j["change-reason"], 512);
    EXPECT_EQ(j["change-reason-description"], "SET_JOB");
    EXPECT_EQ(j["date-creation"], "2024-01-02T03:04:05.006Z");
    EXPECT_EQ(ToJSONText(j["total-bytes"]), "4294967295");
    int nulls = 0;
    for (const auto& member : j)
        nulls += member.is_null();
    EXPECT_EQ(nulls, 6);
}

TEST(ExtendedInfoPrinter, EmptyRecordPutsIconAfterInstallDate)
{
    const Json j = TExtendedInfoPrinter().ToJSON();
    const std::vector<std::string> keys = Keys(j);
    ASSERT_EQ(keys.size(), 87u);
    EXPECT_EQ(keys.front(), "Attributes");
    EXPECT_EQ(keys.back(), "WorkOffline");
    const auto install = std::find(keys.begin(), keys.end(), "InstallDate");
    ASSERT_NE(install, keys.end());
    EXPECT_EQ(*(install + 1), "Icon");
    EXPECT_EQ(*(install + 2), "JobCountSinceLastReset");
    EXPECT_EQ(keys[18], "IsDefault");
    EXPECT_EQ(keys[19], "DefaultCapabilities");
    int nulls = 0, arrays = 0;
    for (const auto& member : j) {
        nulls += member.is_null();
        arrays += member.is_array() && member.empty();
    }
    EXPECT_EQ(nulls, 72);
    EXPECT_EQ(arrays, 15);
}

TEST(ExtendedInfoPrinter, SetFieldsKeepTheirTypes)
{
    TExtendedInfoPrinter p;
    p.Name.SetValue("Office");
    p.IsDefault.SetValue(true);
    p.PaperSizesSupported = { TNullableWord(9), TNullableWord(), TNullableWord(1) };
    const Json j = p.ToJSON();
    EXPECT_EQ(j["Name"], "Office");
    EXPECT_EQ(j["IsDefault"], true);
    EXPECT_EQ(ToJSONText(j["PaperSizesSupported"]), "[9, 1]");
    EXPECT_TRUE(j["Caption"].is_null());
    EXPECT_EQ(ToJSONText(j["PrinterPaperNames"]), "[]");
}

} // namespace
} // namespace lark
