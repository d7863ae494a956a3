// Optional values for records whose fields a source may leave out, and the writers that put them
// into JSON objects (an empty value becomes null). No locks: a record is filled by one thread and
// then handed on whole.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/CorUtils.h"
#include "common/JsonText.h"

namespace lark {

namespace detail {
// Throws ELarkError("Variable has no value").
[[noreturn]] void ThrowNoValue();
} // namespace detail

// A value that may be absent. Reading the value of an empty one throws
// ELarkError("Variable has no value").
template<class T>
class TNullable
{
public:
    TNullable() = default;
    explicit TNullable(T value) : FValue(std::move(value)), FHasValue(true) { }

    bool HasValue() const noexcept { return FHasValue; }
    const T& Value() const
    {
        if (!FHasValue)
            detail::ThrowNoValue();
        return FValue;
    }
    void SetValue(T value)
    {
        FValue = std::move(value);
        FHasValue = true;
    }
    void Clear()
    {
        FValue = T {};
        FHasValue = false;
    }

private:
    T FValue {};
    bool FHasValue = false;
};

using TNullableString = TNullable<std::string>;
using TNullableBoolean = TNullable<bool>;
using TNullableDateTime = TNullable<TDateTime>;
using TNullableLongWord = TNullable<std::uint32_t>;
using TNullableWord = TNullable<std::uint16_t>;

// Arrays may be empty; elements without a value are left out when written.
using TNullableStringArray = std::vector<TNullableString>;
using TNullableUInt16Array = std::vector<TNullableWord>;

// Each writer sets object[key]: to the JSON value, or null when the value is empty. Members keep
// the order in which the writers are called. The writers never throw "Variable has no value".
void AddNullableStringToJSON(Json& object, const std::string& key, const TNullableString& value);
void AddNullableBooleanToJSON(Json& object, const std::string& key, const TNullableBoolean& value);
// The text of DateTimeToISO8601(value, true): as stored, with a final "Z".
void AddNullableDateTimeToJSON(Json& object, const std::string& key, const TNullableDateTime& value);
// An unsigned number, so values of 2^31 and more stay positive.
void AddNullableLongWordToJSON(Json& object, const std::string& key, const TNullableLongWord& value);
void AddNullableWordToJSON(Json& object, const std::string& key, const TNullableWord& value);
// A JSON array of the elements that have a value, in order; [] (never null) when none has.
void AddNullableStringArrayToJSON(Json& object, const std::string& key, const TNullableStringArray& value);
void AddNullableUInt16ArrayToJSON(Json& object, const std::string& key, const TNullableUInt16Array& value);

} // namespace lark
