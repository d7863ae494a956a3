/*
 * Writes the two printer records as JSON objects for pages. Each field goes through the
 * AddNullable helper of its kind, so a field without a value still gets its key. The job's keys
 * are spelled out by hand, while the printer's keys come from the field list in the header,
 * expanded here with a macro of its own.
 */
#include "common/CorTypes.h"

#include <nlohmann/json.hpp>

namespace lark {

Json TPrintJobStatus::ToJSON() const
{
    Json o = Json::object();
    // The order of these calls, not the order of the members in the struct, sets the order of the
    // keys.
    AddNullableLongWordToJSON(o, "id", Id);
    AddNullableLongWordToJSON(o, "state", State);
    AddNullableStringToJSON(o, "state-description", StateDescription);
    AddNullableLongWordToJSON(o, "completed-pages", CompletedPages);
    AddNullableDateTimeToJSON(o, "date-completed", DateCompleted);
    AddNullableDateTimeToJSON(o, "date-creation", DateCreation);
    AddNullableDateTimeToJSON(o, "date-processing", DateProcessing);
    AddNullableLongWordToJSON(o, "total-pages", TotalPages);
    AddNullableLongWordToJSON(o, "priority", Priority);
    AddNullableLongWordToJSON(o, "total-bytes", TotalBytes);
    AddNullableLongWordToJSON(o, "printed-bytes", PrintedBytes);
    AddNullableLongWordToJSON(o, "change-reason", ChangeReason);
    AddNullableStringToJSON(o, "change-reason-description", ChangeReasonDescription);
    return o;
}

Json TExtendedInfoPrinter::ToJSON() const
{
    Json o = Json::object();
    // Icon is written after InstallDate, where the pages have always found it.
#define LARK_FIELD(name, kind)                                                                               \
    if (std::string_view(#name) != "Icon")                                                                   \
        AddNullable##kind##ToJSON(o, #name, name);                                                           \
    if (std::string_view(#name) == "InstallDate")                                                            \
        AddNullableStringToJSON(o, "Icon", Icon);
    // X(Attributes, LongWord) becomes a call of AddNullableLongWordToJSON with the key
    // "Attributes". The name tests run for each entry: Icon is passed over at its own place at the
    // end of the list and written right after InstallDate. Without an InstallDate entry in the
    // list, Icon would not be written at all.
    LARK_EXTENDED_INFO_PRINTER_FIELDS(LARK_FIELD)
#undef LARK_FIELD
    return o;
}

} // namespace lark
