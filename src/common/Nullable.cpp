// Optional values and their JSON writers.
#include "common/Nullable.h"

#include <nlohmann/json.hpp>

#include "common/Errors.h"

namespace lark {

namespace detail {

// Defined here rather than in the template, so the header needs no exception type. Value() relies
// on this never returning, because its next step hands out FValue.
void ThrowNoValue()
{
    throw ELarkError("Variable has no value");
}

} // namespace detail

namespace {

// Testing HasValue() first keeps Value() from throwing. The key is assigned either way, so a
// repeated key is overwritten in place and a null object turns into a JSON object.
template<class T, class Convert>
void AddNullable(Json& object, const std::string& key, const TNullable<T>& value, Convert convert)
{
    if (value.HasValue())
        object[key] = convert(value.Value());
    else
        object[key] = nullptr;
}

template<class T, class Convert>
void AddNullableArray(Json& object,
                      const std::string& key,
                      const std::vector<TNullable<T>>& values,
                      Convert convert)
{
    // Starts as an explicit array because a default Json is null and would stay null if no element
    // had a value.
    Json array = Json::array();
    for (const auto& element : values) {
        // Skipped elements leave no gap: "a", empty, "b" gives ["a","b"], so output positions may
        // differ from those in values.
        if (element.HasValue())
            array.push_back(convert(element.Value()));
    }
    object[key] = std::move(array);
}

Json StringValue(const std::string& value)
{
    return value;
}

Json WordValue(std::uint16_t value)
{
    return static_cast<std::uint64_t>(value);
}

} // namespace

void AddNullableStringToJSON(Json& object, const std::string& key, const TNullableString& value)
{
    AddNullable(object, key, value, StringValue);
}

void AddNullableBooleanToJSON(Json& object, const std::string& key, const TNullableBoolean& value)
{
    AddNullable(object, key, value, [](bool v) { return Json(v); });
}

// No zone conversion happens here, so the stored value must already be UTC for the "Z" to be true.
void AddNullableDateTimeToJSON(Json& object, const std::string& key, const TNullableDateTime& value)
{
    AddNullable(object, key, value, [](TDateTime v) { return Json(DateTimeToISO8601(v, true)); });
}

void AddNullableLongWordToJSON(Json& object, const std::string& key, const TNullableLongWord& value)
{
    AddNullable(object, key, value, [](std::uint32_t v) { return Json(static_cast<std::uint64_t>(v)); });
}

void AddNullableWordToJSON(Json& object, const std::string& key, const TNullableWord& value)
{
    AddNullable(object, key, value, WordValue);
}

void AddNullableStringArrayToJSON(Json& object, const std::string& key, const TNullableStringArray& value)
{
    AddNullableArray(object, key, value, StringValue);
}

// Shares WordValue with the single-word writer, so both give unsigned numbers, up to 65535.
void AddNullableUInt16ArrayToJSON(Json& object, const std::string& key, const TNullableUInt16Array& value)
{
    AddNullableArray(object, key, value, WordValue);
}

} // namespace lark
