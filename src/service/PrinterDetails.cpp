// The printer lists: names, basic objects and Win32_Printer details.
#include "service/PrinterDetails.h"

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Wmi.h"
#include "platform/Spooler.h"
#include "platform/WmiProviders.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "printers/PrinterQueries.h"

namespace lark {

namespace {

// Indexed by the language code itself, so the order is fixed and a new name can go only at the
// end, with the array size raised to match: 3 is "PCL", 6 is "PS", 50 is "PCLXL". If the size grew
// without a name, the spare entry would be a null pointer, which PrinterLanguageName would turn
// into a std::string.
constexpr std::array<const char*, 51> LanguageNames = {
    "",           "Other",    "Unknown",     "PCL",        "HPGL",  "PJL",  "PS",
    "PSPrinter",  "IPDS",     "PPDS",        "EscapeP",    "Epson", "DDIF", "Interpress",
    "ISO6429",    "LineData", "MODCA/DODCA", "REGIS",      "SCS",   "SPDL", "TEK4014",
    "PDS",        "IGP",      "CodeV",       "DSCDSE",     "WPS",   "LN03", "CCITT",
    "QUIC",       "CPAP",     "DecPPL",      "SimpleText", "NPAP",  "DOC",  "imPress",
    "Pinwriter",  "NPDL",     "NEC201PL",    "Automatic",  "Pages", "LIPS", "TIFF",
    "Diagnostic", "CaPSL",    "EXCL",        "LCDS",       "XES",   "MIME", "XPS",
    "HPGL2",      "PCLXL",
};

// The type word for the CannotConvert message. Whatever matches none of the four tests, an unset
// value included, is called "Null".
const char* TypeName(const TWmiValue& value)
{
    if (value.IsBoolean())
        return "Boolean";
    if (value.IsString())
        return "String";
    if (value.IsArray())
        return "Array";
    if (value.IsNumber())
        return "Number";
    return "Null";
}

// Being noreturn, it lets a converter end in this call with no return value after it.
[[noreturn]] void CannotConvert(const TWmiValue& value, const char* to)
{
    throw ELarkError(std::string("Could not convert variant of type (") + TypeName(value) + ") into type ("
                     + to + ")");
}

// Each converter asks this first, so an absent value becomes an empty field before any type test
// could refuse it.
bool Missing(const TWmiValue& value)
{
    return value.IsEmpty() || value.IsNull();
}

// A whole number of the value within [0, most].
std::uint64_t Unsigned(const TWmiValue& value, std::uint64_t most, const char* to)
{
    if (value.IsNumber()) {
        double real = value.AsReal();
        // Fractions, negatives, infinities and NaN fail here: with most at 65535, 65535.0 passes,
        // while 12.5 and 65536 are refused. The finite test comes first so that the comparisons
        // see ordinary numbers.
        if (std::isfinite(real) && real >= 0 && real <= double(most) && std::floor(real) == real) {
            try {
                return std::uint64_t(value.AsInteger());
            } catch (const EWmiError&) {
                // Reached when the number is not available as an integer. The double was just
                // found whole and in range, and both callers' limits lie far below 2^53, so the
                // cast loses nothing.
                return std::uint64_t(real);
            }
        }
        CannotConvert(value, to);
    }
    if (value.IsString()) {
        const std::string& text = value.AsString();
        std::uint64_t number = 0;
        // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the sum
        // below cannot wrap and the range test can wait until after the loop. The length counts
        // leading zeros too. Signs, blanks and decimal points fail the digit test.
        if (text.empty() || text.size() > 19)
            CannotConvert(value, to);
        for (char c : text) {
            if (c < '0' || c > '9')
                CannotConvert(value, to);
            number = number * 10 + std::uint64_t(c - '0');
        }
        if (number > most)
            CannotConvert(value, to);
        return number;
    }
    CannotConvert(value, to);
}

// Two or four digits of text at position.
int Digits(const std::string& text, std::size_t position, std::size_t count)
{
    int number = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        // A position past the end reads as '\0', which is no digit, so a text that is too short
        // raises the same error as a wrong character.
        const char c = i < text.size() ? text[i] : '\0';
        if (c < '0' || c > '9')
            throw ELarkError("'" + text + "' is not a valid date and time");
        number = number * 10 + (c - '0');
    }
    return number;
}

const TWmiValue& Property(const TWmiObject& object, std::string_view name)
{
    static const TWmiValue null = TWmiValue::Null();
    const TWmiValue* value = object.Find(name);
    return value ? *value : null;
}

// The icons for a size code: false (no icons) when the code is 0 or less or loading fails.
bool LoadIcons(std::int32_t sizeCode)
{
    if (sizeCode <= 0)
        return false;
    // Failing icons do not fail the request: the callers then build their objects as if no icons
    // had been asked for.
    try {
        LoadPrinterIcons(sizeCode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Json Names(const TStringList& list)
{
    Json names = Json::array();
    for (int i = 0; i < list.Count(); ++i)
        names.push_back(list[i]);
    return names;
}

// The object of a printer that cannot be selected.
Json ErrorObject(const std::string& name, const std::string& error, bool icons)
{
    Json o = Json::object();
    o["name"] = name;
    o["error"] = error;
    o["default"] = false;
    o["XDPI"] = 0;
    o["YDPI"] = 0;
    o["isLocal"] = false;
    o["isNetwork"] = false;
    o["isShared"] = false;
    o["connected"] = false;
    o["BIDIEnabled"] = false;
    o["trays"] = Json::array();
    o["papers"] = Json::array();
    o["customPapers"] = Json::array();
    o["port"] = "";
    o["duplex"] = false;
    o["isFax"] = false;
    o["customPaperSupport"] = false;
    o["mediaTypes"] = Json::array();
    o["manufacturer"] = "";
    if (icons)
        o["icon"] = "";
    return o;
}

// Selects the printer on the shared printer object and then reads its properties, so nothing else
// may select another printer in between. The selection is not put back afterwards.
Json PrinterObject(TPrinter& printer, const std::string& name, bool icons)
{
    try {
        // A failed selection becomes an error object instead of an exception, so one bad printer
        // does not end the list in GetPrintersInfo.
        printer.SetPrinter(name);
    } catch (const std::exception& e) {
        return ErrorObject(name, e.what(), icons);
    }
    // A list that fails part-way keeps the names read before.
    Json trays = Json::array(), papers = Json::array(), customPapers = Json::array(),
         mediaTypes = Json::array();
    // Trays, papers and media types each have a try of their own, so a driver that fails on one
    // list still delivers the others.
    try {
        const TStringList& bins = printer.GetBins();
        for (int i = 0; i < bins.Count(); ++i)
            trays.push_back(bins[i]);
    } catch (const std::exception&) {
    }
    try {
        const TStringList& list = printer.GetPaperSize().GetSupportedPapers();
        for (int i = 0; i < list.Count(); ++i) {
            // A paper goes into the full list first and, when its number is 256 or more, into the
            // custom list as well: 255 appears once, 256 in both.
            papers.push_back(list[i]);
            if (list.Objects(i) >= 256)
                customPapers.push_back(list[i]);
        }
    } catch (const std::exception&) {
    }
    try {
        const TStringList& types = printer.GetMediaTypes();
        for (int i = 0; i < types.Count(); ++i)
            mediaTypes.push_back(types[i]);
    } catch (const std::exception&) {
    }
    Json o = Json::object();
    // From here to the end only the manufacturer is guarded. An exception from another read leaves
    // this function and ends the loop in GetPrintersInfo, which keeps the objects finished before.
    o["name"] = printer.GetPrinterName();
    o["default"] = printer.GetPrinterIndex() == 0;
    o["XDPI"] = printer.GetXDPI();
    o["YDPI"] = printer.GetYDPI();
    const bool local = printer.GetPrinterType() == 0;
    o["isLocal"] = local;
    o["isNetwork"] = !local;
    o["isShared"] = printer.GetShared();
    o["connected"] = printer.GetIsConnected();
    o["BIDIEnabled"] = printer.GetIsBidi();
    o["trays"] = std::move(trays);
    o["papers"] = std::move(papers);
    o["customPapers"] = std::move(customPapers);
    o["port"] = printer.GetPort();
    o["duplex"] = PrinterSupportsDuplex();
    o["isFax"] = printer.GetIsFax();
    o["customPaperSupport"] = GetCustomPaperId() > 0;
    o["mediaTypes"] = std::move(mediaTypes);
    try {
        // The right side of an assignment is evaluated first, so when the call throws the key has
        // not been created yet and the object simply lacks it.
        o["manufacturer"] = printer.GetManufacturer();
    } catch (const std::exception&) {
        // Left out.
    }
    if (icons)
        o["icon"] = GetPrinterIconBase64(name);
    return o;
}

// Makes the spooler's one list of every queue the answer to each queue's attribute questions of
// this scope, where the printer object is the spooler's.
void TakeQueueList()
{
    if (!GlobalWinPrinter())
        return;
    try {
        Spooler::ListDestinations();
    } catch (const std::exception&) {
        // Each question then asks, and fails, on its own.
    }
}

} // namespace

TNullableWord VariantToNullableWord(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    // The limit passed to Unsigned makes the narrowing cast lossless. Zero gives a field that has
    // a value, not an empty one.
    return TNullableWord(std::uint16_t(Unsigned(value, 0xFFFF, "Word")));
}

TNullableLongWord VariantToNullableLongWord(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    return TNullableLongWord(std::uint32_t(Unsigned(value, 0xFFFFFFFFu, "LongWord")));
}

// An empty text is still a value and gives a set field; null and unset values give an empty one.
// Arrays are refused.
TNullableString VariantToNullableString(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    if (value.IsString())
        return TNullableString(value.AsString());
    if (value.IsBoolean() || value.IsNumber())
        return TNullableString(value.ToText());
    CannotConvert(value, "String");
}

// Numbers count as true unless zero, but texts must be "true" or "false" in any letter case: the
// number 1 gives true, the text "1" raises.
TNullableBoolean VariantToNullableBoolean(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    if (value.IsBoolean())
        return TNullableBoolean(value.AsBoolean());
    if (value.IsNumber())
        return TNullableBoolean(value.AsReal() != 0);
    if (value.IsString()) {
        std::string text = value.AsString();
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes above 127 can be in a plain char.
        for (char& c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (text == "true")
            return TNullableBoolean(true);
        if (text == "false")
            return TNullableBoolean(false);
    }
    CannotConvert(value, "Boolean");
}

// A scalar is refused, not wrapped into an array of one. One element that does not convert raises
// for the whole array, while a null element keeps its place as an empty entry.
TNullableUInt16Array VariantToNullableUInt16Array(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    if (!value.IsArray())
        CannotConvert(value, "Array of Word");
    TNullableUInt16Array array;
    for (const TWmiValue& element : value.AsArray())
        array.push_back(VariantToNullableWord(element));
    return array;
}

TNullableStringArray VariantToNullableStringArray(const TWmiValue& value)
{
    if (Missing(value))
        return {};
    if (!value.IsArray())
        CannotConvert(value, "Array of String");
    TNullableStringArray array;
    for (const TWmiValue& element : value.AsArray())
        array.push_back(VariantToNullableString(element));
    return array;
}

TNullableDateTime VariantToNullableDateTime(const TWmiValue& value)
{
    using namespace std::chrono;
    if (Missing(value))
        return {};
    if (!value.IsString())
        CannotConvert(value, "Date");
    const std::string& text = value.AsString();
    // All fourteen digits are read before anything is judged, so a bad character raises even where
    // the date part is zero. "20240131120000.000000+060" gives 2024-01-31 12:00:00, with the tail
    // unread.
    const int year = Digits(text, 0, 4), month = Digits(text, 4, 2), day = Digits(text, 6, 2);
    const int hour = Digits(text, 8, 2), minute = Digits(text, 10, 2), second = Digits(text, 12, 2);
    if (hour > 23 || minute > 59 || second > 59)
        throw ELarkError("'" + text + "' is not a valid date and time");
    const auto timeOfDay = hours(hour) + minutes(minute) + seconds(second);
    // A single zero among year, month and day is enough to skip the date and keep the time alone:
    // "00000000093000" gives 1899-12-30 09:30:00.
    if (year > 0 && month > 0 && day > 0) {
        const year_month_day date { std::chrono::year(year), std::chrono::month(unsigned(month)),
                                    std::chrono::day(unsigned(day)) };
        // Catches days the calendar does not have, such as 20230229, which the digit checks let
        // through.
        if (!date.ok())
            throw ELarkError("'" + text + "' is not a valid date and time");
        return TNullableDateTime(time_point_cast<milliseconds>(sys_days(date) + timeOfDay));
    }
    const sys_days dayZero { std::chrono::year(1899) / December / 30 };
    return TNullableDateTime(time_point_cast<milliseconds>(dayZero + timeOfDay));
}

std::string PrinterLanguageName(std::uint32_t code)
{
    return code < LanguageNames.size() ? LanguageNames[code] : "";
}

// Fills the record through the field-list macro, then derives the names from the codes and last
// the icon. Codes 6, null and 99 give the names "PS", an empty entry and a set but empty text.
TExtendedInfoPrinter ExtendedInfoOfObject(const TWmiObject& object, bool withIcon)
{
    TExtendedInfoPrinter record;
    // Every field from the property of its name, in field order; three fields are not properties.
#define LARK_FIELD(name, kind)                                                                               \
    if constexpr (std::string_view(#name) == "IsDefault")                                                    \
        record.name = VariantToNullable##kind(Property(object, "Default"));                                  \
    else if constexpr (std::string_view(#name) != "LanguagesSupportedNames"                                  \
                       && std::string_view(#name) != "Status" && std::string_view(#name) != "Icon")          \
        record.name = VariantToNullable##kind(Property(object, #name));
    // A field added to the list is read here without further code, provided its kind has a
    // VariantToNullable converter. This function is no template, so the branches that if constexpr
    // discards must compile too, even for the three skipped fields.
    LARK_EXTENDED_INFO_PRINTER_FIELDS(LARK_FIELD)
#undef LARK_FIELD
    // A null code has no name; its entry stays empty, so both arrays keep the same elements.
    for (const TNullableWord& code : record.LanguagesSupported)
        record.LanguagesSupportedNames.push_back(
            code.HasValue() ? TNullableString(PrinterLanguageName(code.Value())) : TNullableString());
    // Must follow the field list, because the icon is looked up by the caption just read.
    if (withIcon)
        record.Icon.SetValue(GetPrinterIconBase64(record.Caption.HasValue() ? record.Caption.Value() : ""));
    return record;
}

Json GetPrintersExtendedInfo(const std::string& name, std::int32_t sizeCode)
{
    // Must stay alive while the objects are fetched and converted, so it is the first local and
    // the last destroyed.
    Spooler::TQueryScope scope;
    const bool icons = LoadIcons(sizeCode);
    const std::vector<TWmiObject> objects = Win32PrinterObjects(name);
    if (name.empty()) {
        // One value that does not convert raises out of the loop and the whole array is lost,
        // unlike GetPrintersInfo, which returns what it has.
        Json result = Json::array();
        for (const TWmiObject& object : objects)
            result.push_back(ExtendedInfoOfObject(object, icons).ToJSON());
        return result;
    }
    if (objects.empty())
        throw ELarkError("Printer \"" + name + "\" doesn't exist.");
    // Several queues whose names differ only in case: the last one.
    return ExtendedInfoOfObject(objects.back(), icons).ToJSON();
}

Json GetPrintersNames()
{
    if (!Printer)
        return Json::array();
    return Names(Printer->GetPrinters());
}

Json GetPrintersInfo(const std::string& name,
                     std::int32_t sizeCode,
                     const std::function<void(const std::string& text)>& onError)
{
    Spooler::TQueryScope scope;
    const bool icons = LoadIcons(sizeCode);
    struct TFreeIcons
    {
        // Runs on each way out, also after an exception and when loading failed, so the icon cache
        // does not outlive this call. The objects already hold their icons as text by then.
        ~TFreeIcons() { FreePrinterIcons(); }
    } const freeIcons;
    // Fixes the shape of the answer before anything can fail: after an early error a request for
    // all printers returns [] and one for a named printer returns {}.
    Json result = name.empty() ? Json::array() : Json::object();
    try {
        if (!Printer)
            throw EPrinter("No printers defined!");
        TakeQueueList();
        TPrinter& printer = *Printer;
        // A list of its own, so selecting printers in the loop does not disturb the names being
        // walked.
        std::vector<std::string> names;
        if (!name.empty()) {
            // Selecting here, outside PrinterObject, sends an unknown name to the catch below, so
            // the caller gets the message through onError and an empty object instead of an error
            // object.
            printer.SetPrinter(name);
            names.push_back(name);
        } else
            names = printer.GetPrinters().Names();
        for (const std::string& each : names) {
            Json object = PrinterObject(printer, each, icons);
            if (name.empty())
                result.push_back(std::move(object));
            else
                result = std::move(object);
        }
    } catch (const std::exception& e) {
        // Without a callback the failure is silent, and the caller sees nothing but the shorter or
        // empty result.
        if (onError)
            onError(std::string("Could not get the printers info. Error: ") + e.what());
    }
    return result;
}

} // namespace lark
