// The printer lists of the printer-information requests: the names, the basic printer objects
// from the printer object, and the details of the Win32_Printer class with the converters from
// its values to the record's optional fields and the printer-language names.
//
// Each list call asks the spooler about each queue once (one list of all queues, and one
// capabilities request with its PPD per printer), however many fields read it.
//
// Threads: GUI thread only (the global Printer and the icon cache), except the converters and
// PrinterLanguageName, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/CorTypes.h"

namespace lark {

class TWmiValue;
class TWmiObject;

// A null or unset value gives an empty field. Numbers, texts of decimal digits, booleans and
// texts convert as their type allows; anything else (a number out of range, a text that is no
// number, an array for a scalar) raises ELarkError "Could not convert variant of type (<from>)
// into type (<to>)". Arrays: one element per element of the value, null elements left empty.
TNullableWord VariantToNullableWord(const TWmiValue& value);
TNullableLongWord VariantToNullableLongWord(const TWmiValue& value);
TNullableString VariantToNullableString(const TWmiValue& value);
TNullableBoolean VariantToNullableBoolean(const TWmiValue& value);
TNullableUInt16Array VariantToNullableUInt16Array(const TWmiValue& value);
TNullableStringArray VariantToNullableStringArray(const TWmiValue& value);
// A CIM date-time text read as "YYYYMMddhhmmss" from its first character, the rest (microseconds
// and offset) ignored, not shifted by the offset. With year, month and day all zero or less, the
// time of day alone, on 1899-12-30. A character that is no digit where one is wanted, a text too
// short, or an impossible date or time raises ELarkError.
TNullableDateTime VariantToNullableDateTime(const TWmiValue& value);

// The name of a LanguagesSupported code: "" for 0 and for codes above 50, which have no name.
std::string PrinterLanguageName(std::uint32_t code);

// The record of one Win32_Printer object: every field from the property of its name ("IsDefault"
// from "Default"), "LanguagesSupportedNames" from "LanguagesSupported", "Status" empty, and
// "Icon" the printer's icon when withIcon is set. Raises what a converter raises.
TExtendedInfoPrinter ExtendedInfoOfObject(const TWmiObject& object, bool withIcon);

// The details of every printer (an array), or of the one named (an object). Icons when sizeCode is
// above 0 (see LoadPrinterIcons; the cache stays loaded). A name that no printer has raises
// "Printer "<name>" doesn't exist."; a spooler that cannot be asked, or a value that does not
// convert, raises too.
Json GetPrintersExtendedInfo(const std::string& name, std::int32_t sizeCode);

// The names of the printer object's list, default first; [] without a printer object.
Json GetPrintersNames();

// The basic printer object of the named printer, or an array with every printer's. A printer that
// cannot be selected gives its error object. A failure outside the guarded steps (a name that is
// not installed, a failing list) goes to onError as "Could not get the printers info. Error: ..."
// and what was built so far is returned.
Json GetPrintersInfo(const std::string& name,
                     std::int32_t sizeCode,
                     const std::function<void(const std::string& text)>& onError);

} // namespace lark
