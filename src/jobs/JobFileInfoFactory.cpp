// The "metadata.json" reader: common keys and their checks, the class by "file_type", then the
// class's own option keys.
#include "jobs/JobFileInfoFactory.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/JsonText.h"
#include "common/Rounding.h"
#include "devices/FreeBitmap.h"
#include "jobs/FileDocumentGeneric.h"
#include "jobs/FileGeneric.h"
#include "jobs/FileGroup.h"
#include "jobs/FileImage.h"
#include "jobs/FileWDOC.h"
#include "jobs/FileWPDF.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/FileWXLS.h"
#include "jobs/JobArchiveLimits.h"

namespace lark {

namespace {

// A key of another JSON type than the one expected counts as missing.
const Json* Member(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string ReadString(const Json& object, const char* key, const std::string& fallback = "")
{
    const Json* value = Member(object, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool ReadBool(const Json& object, const char* key, bool fallback = false)
{
    const Json* value = Member(object, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

constexpr auto kInt32Low = std::numeric_limits<std::int32_t>::min();
constexpr auto kInt32High = std::numeric_limits<std::int32_t>::max();

// A missing key or another JSON type gives fallback; a number gives itself when it is whole and
// within 32 bits, and nothing otherwise (a fraction, or a number that would wrap).
std::optional<std::int32_t> ReadWhole(const Json& object, const char* key, std::int32_t fallback)
{
    const Json* value = Member(object, key);
    if (!value || !value->is_number())
        return fallback;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= std::uint64_t(kInt32High) ? std::optional(static_cast<std::int32_t>(n)) : std::nullopt;
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= kInt32Low && n <= kInt32High ? std::optional(static_cast<std::int32_t>(n)) : std::nullopt;
    }
    const double d = value->get<double>();
    return std::floor(d) == d && d >= kInt32Low && d <= kInt32High
        ? std::optional(static_cast<std::int32_t>(d))
        : std::nullopt;
}

// Keys without a range check: a number that is no whole 32-bit value counts as missing.
std::int32_t ReadInt(const Json& object, const char* key, std::int32_t fallback = 0)
{
    return ReadWhole(object, key, fallback).value_or(fallback);
}

// Keys with a range check: a number that is no whole 32-bit value fails the check with its text
// instead of passing as the default.
std::int32_t ReadRanged(const Json& object,
                        const char* key,
                        std::int32_t fallback,
                        std::int32_t low,
                        std::int32_t high,
                        const char* text)
{
    const auto value = ReadWhole(object, key, fallback);
    if (!value || *value < low || *value > high)
        throw ELarkError(text);
    return *value;
}

double ReadDouble(const Json& object, const char* key, double fallback)
{
    const Json* value = Member(object, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

void Check(bool condition, const char* text)
{
    if (!condition)
        throw ELarkError(text);
}

// A size in points that the text printer uses rounded: the nearest whole size, a half to the even
// neighbour. A number beyond 32 bits counts as missing.
std::int32_t ReadFontSize(const Json& object, const char* key, std::int32_t fallback)
{
    const double size = ReadDouble(object, key, fallback);
    return size >= kInt32Low && size <= kInt32High ? RoundToInt32(size) : fallback;
}

void ReadDuplexable(const Json& o, TJobFileInfoDuplexable& info, bool rangeFirst)
{
    if (rangeFirst)
        info.Range = ReadString(o, "range");
    info.ManualDuplex = ReadBool(o, "manual_duplex");
    info.Reverse = ReadBool(o, "reverse");
    info.DuplexMessage = ReadString(o, "duplex_message");
    if (!rangeFirst)
        info.Range = ReadString(o, "range");
}

std::unique_ptr<TJobFileInfo> ReadDOC(const Json& o)
{
    auto info = std::make_unique<TJobFileDOCInfo>();
    ReadDuplexable(o, *info, false);
    info->Password = ReadString(o, "password");
    return info;
}

std::unique_ptr<TJobFileInfo> ReadXLS(const Json& o)
{
    auto info = std::make_unique<TJobFileXLSInfo>();
    info->FromPage = ReadInt(o, "from_page");
    info->ToPage = ReadInt(o, "to_page");
    info->Password = ReadString(o, "password");
    return info;
}

std::uint8_t ReadRotation(const Json& o)
{
    return static_cast<std::uint8_t>(
        ReadRanged(o, "rotation", 0, 0, 3, "FileInfo invalid. PageRotation out of range"));
}

std::int32_t ReadSizing(const Json& o)
{
    return ReadRanged(o, "sizing", 0, 0, 1, "FileInfo invalid. Sizing out of range");
}

std::unique_ptr<TJobFileInfo> ReadPDF(const Json& o)
{
    auto info = std::make_unique<TJobFilePDFInfo>();
    info->ManualDuplex = ReadBool(o, "manual_duplex");
    info->Grayscale = ReadBool(o, "grayscale");
    info->Annotations = ReadBool(o, "annotations");
    info->Reverse = ReadBool(o, "reverse");
    info->AutoRotate = ReadBool(o, "auto_rotate");
    info->AutoCenter = ReadBool(o, "auto_center");
    info->AutoCenterV = ReadBool(o, "auto_center_v", true);
    info->AutoCenterH = ReadBool(o, "auto_center_h", true);
    info->DuplexMessage = ReadString(o, "duplex_message");
    info->Range = ReadString(o, "range");
    info->Password = ReadString(o, "password");
    info->PageRotation = ReadRotation(o);
    info->Sizing = ReadSizing(o);
    info->Scale = ReadRanged(o, "scale", 100, 1, kInt32High, "FileInfo invalid. Scale out of range");
    return info;
}

std::unique_ptr<TJobFileInfo> ReadTXT(const Json& o)
{
    auto info = std::make_unique<TJobFileTXTInfo>();
    info->FontName = ReadString(o, "font_name");
    info->Color = ReadString(o, "color", "#000000");
    info->FontSize = ReadFontSize(o, "font_size", 10);
    info->MarginLeft = ReadDouble(o, "margin_left", 0.5);
    info->MarginTop = ReadDouble(o, "margin_top", 0.5);
    info->MarginRight = ReadDouble(o, "margin_right", 0.5);
    info->MarginBottom = ReadDouble(o, "margin_bottom", 0.5);
    info->ManualDuplex = ReadBool(o, "manual_duplex");
    info->Reverse = ReadBool(o, "reverse");
    info->DuplexMessage = ReadString(o, "duplex_message");
    info->Range = ReadString(o, "range");
    info->Bold = ReadBool(o, "bold");
    info->Italic = ReadBool(o, "italic");
    info->Underline = ReadBool(o, "underline");
    info->Strikethrough = ReadBool(o, "strikethrough");
    info->Alignment = ReadRanged(o, "alignment", 0, 0, 4, "FileInfo invalid. Alignment out of range");
    info->Orientation = ReadRanged(o, "orientation", 0, 0, 3, "FileInfo invalid. Orientation out of range");
    return info;
}

std::unique_ptr<TJobFileInfo> ReadGroup(const Json& o)
{
    auto info = std::make_unique<TJobFileGroupInfo>();
    ReadDuplexable(o, *info, true);
    return info;
}

std::unique_ptr<TJobFileInfo> ReadTIF(const Json& o)
{
    auto info = std::make_unique<TJobFileTIFInfo>();
    info->ManualDuplex = ReadBool(o, "manual_duplex");
    info->Grayscale = ReadBool(o, "grayscale");
    info->Reverse = ReadBool(o, "reverse");
    info->AutoRotate = ReadBool(o, "auto_rotate");
    info->AutoCenter = ReadBool(o, "auto_center");
    info->DuplexMessage = ReadString(o, "duplex_message");
    info->Range = ReadString(o, "range");
    info->PageRotation = ReadRotation(o);
    info->Sizing = ReadSizing(o);
    return info;
}

} // namespace

TJobFileInfoList TJobFileInfoFactory::CreateFromJSON(const std::string& text)
{
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception& e) {
        throw ELarkError(e.what());
    }
    return CreateList(json);
}

TJobFileInfoList TJobFileInfoFactory::CreateList(const Json& list)
{
    TJobFileInfoList result;
    if (!list.is_array() && !list.is_object())
        return result;
    for (const auto& element : list)
        result.push_back(CreateJobFileInfo(element));
    return result;
}

TJobFileInfoList::value_type TJobFileInfoFactory::CreateJobFileInfo(const Json& o)
{
    Check(o.is_object(), "FileInfo invalid. Each file must be a JSON object");
    const std::string fileName = ReadString(o, "file_name");
    const std::string docName = ReadString(o, "doc_name");
    const std::int32_t contentType = ReadInt(o, "file_content_type", -1);
    // Read before the checks, which run in their fixed order.
    const std::optional<std::int32_t> copies = ReadWhole(o, "copies", 0);
    Check(!fileName.empty(), "FileInfo invalid. Must have file_name property");
    Check(copies && *copies >= 1, "FileInfo invalid. Must have copies property and must be greater than 0");
    // Every copy is written again: a count past the spooler's own limit would keep the GUI thread
    // busy for hours, whatever the file's size.
    Check(*copies <= kMaxJobCopies, "Invalid InkwellJob: copies must not exceed 9999");

    std::unique_ptr<TJobFileInfo> info;
    switch (ReadInt(o, "file_type", 1)) {
    case 0:
        info = std::make_unique<TJobFileImageInfo>();
        break;
    case 2:
        info = std::make_unique<TJobFileDocumentGenericInfo>();
        break;
    case 3:
        info = ReadDOC(o);
        break;
    case 4:
        info = ReadXLS(o);
        break;
    case 5:
        info = ReadPDF(o);
        break;
    case 6:
        info = ReadTXT(o);
        break;
    case 7:
        info = ReadGroup(o);
        break;
    case 8:
        info = ReadTIF(o);
        break;
    default:
        // By the name alone: the file is not written yet, and no other file may be read for it.
        if (TFreeBitmap::CanLoadByName(fileName))
            info = std::make_unique<TJobFileImageInfo>();
        else if (IsOfficeDocument(fileName))
            info = std::make_unique<TJobFileDocumentGenericInfo>();
        else
            info = std::make_unique<TJobFileGenericInfo>();
        break;
    }
    info->FileName = fileName;
    info->DocName = docName;
    info->Copies = *copies;
    info->FileContentType = contentType;
    return info;
}

bool TJobFileInfoFactory::IsOfficeDocument(const std::string& fileName)
{
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string ext = LowerCaseAscii(fileName.substr(dot));
    for (const char* office : { ".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt" })
        if (ext == office)
            return true;
    return false;
}

} // namespace lark
