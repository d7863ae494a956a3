// A stand-in for the WMI query service: typed objects of named classes, served by providers and
// selected with a subset of WQL, plus the text rows of GetWMIInfo on top of it.
//
// WQL subset: SELECT <property>[,<property>...] | * FROM <class> [WHERE <condition>], where a
// condition combines comparisons <property> (= | <> | != | LIKE) <literal> with AND, OR and
// parentheses. Keywords, class and property names are not case-sensitive; so are string
// comparisons, as in WMI. Literals are numbers, TRUE, FALSE, NULL or strings in single or double
// quotes, in which a backslash takes the next character literally (the inverse of
// EscapeWQLString). LIKE knows "%" (any run of characters) and "_" (one character).
//
// Thread affinity: a service and its providers are used from the GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Errors.h"

namespace lark {

// A malformed query, an unknown class or property, or a failing provider.
class EWmiError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EWmiError"; }
};

// A property value: empty (unset), null, a boolean, a signed or unsigned integer, a real, a text
// or an array of values.
class TWmiValue
{
public:
    struct TNull
    {
        bool operator==(const TNull&) const = default;
    };
    using TArray = std::vector<TWmiValue>;

    TWmiValue() = default;
    TWmiValue(TNull) : FValue(TNull {}) { }
    TWmiValue(bool value) : FValue(value) { }
    TWmiValue(int value) : FValue(std::int64_t(value)) { }
    TWmiValue(std::int64_t value) : FValue(value) { }
    TWmiValue(std::uint32_t value) : FValue(std::uint64_t(value)) { }
    TWmiValue(std::uint64_t value) : FValue(value) { }
    TWmiValue(double value) : FValue(value) { }
    TWmiValue(const char* value) : FValue(std::string(value)) { }
    TWmiValue(std::string value) : FValue(std::move(value)) { }
    TWmiValue(TArray value) : FValue(std::move(value)) { }

    static TWmiValue Null() { return TWmiValue(TNull {}); }

    bool IsEmpty() const { return std::holds_alternative<std::monostate>(FValue); }
    bool IsNull() const { return std::holds_alternative<TNull>(FValue); }
    bool IsBoolean() const { return std::holds_alternative<bool>(FValue); }
    bool IsNumber() const;
    bool IsString() const { return std::holds_alternative<std::string>(FValue); }
    bool IsArray() const { return std::holds_alternative<TArray>(FValue); }

    // The value itself; each throws EWmiError when the value holds another type.
    bool AsBoolean() const;
    std::int64_t AsInteger() const;
    double AsReal() const;
    const std::string& AsString() const;
    const TArray& AsArray() const;

    // The text of a row line: "<null>" for null, "" for empty, VariantArrayToText for arrays,
    // decimal numbers, "True"/"False", texts unchanged.
    std::string ToText() const;

    bool operator==(const TWmiValue& other) const = default;

private:
    std::variant<std::monostate, TNull, bool, std::int64_t, std::uint64_t, double, std::string, TArray>
        FValue;
};

// "[" + the elements' texts joined by "," + "]"; null elements read "<null>", nested arrays are
// written the same way. A value that is no array gives its ToText.
std::string VariantArrayToText(const TWmiValue& value);

// One object of a class: its properties in the class's order.
class TWmiObject
{
public:
    TWmiObject() = default;
    explicit TWmiObject(std::string className) : FClassName(std::move(className)) { }

    const std::string& ClassName() const { return FClassName; }

    // Sets (or replaces) a property.
    void Set(std::string_view name, TWmiValue value);
    // The property of that name, compared without regard to case; nullptr when the object has
    // none.
    const TWmiValue* Find(std::string_view name) const;
    // Like Find, but an unknown name throws EWmiError.
    const TWmiValue& Get(std::string_view name) const;

    const std::vector<std::pair<std::string, TWmiValue>>& Properties() const { return FProperties; }

private:
    std::string FClassName;
    std::vector<std::pair<std::string, TWmiValue>> FProperties;
};

// The properties that a query reads: those of its select list and of its condition, under the
// class's own names, or every property for "SELECT *".
class TWmiPropertySet
{
public:
    static TWmiPropertySet All();
    explicit TWmiPropertySet(std::vector<std::string> names);

    bool IsAll() const { return FAll; }
    // The named properties in the order the query names them first; empty for All.
    const std::vector<std::string>& Names() const { return FNames; }
    // Whether the query reads the property (case ignored); always true for All.
    bool Contains(std::string_view name) const;
    bool ContainsAny(const std::vector<std::string_view>& names) const;

private:
    bool FAll = false;
    std::vector<std::string> FNames;
};

// Serves the objects of one class.
class TWmiProvider
{
public:
    virtual ~TWmiProvider() = default;
    virtual std::string ClassName() const = 0;
    // Every property of the class, in the class's order. A property that an object leaves unset
    // reads as null.
    virtual std::vector<std::string> PropertyNames() const = 0;
    // The current objects of the class, in enumeration order. May throw; the error reaches the
    // caller of the query.
    virtual std::vector<TWmiObject> Enumerate() = 0;
    // The objects for a query that reads only these properties; the others may stay unset, so a
    // provider need not fetch what nobody asked for. The default enumerates everything.
    virtual std::vector<TWmiObject> EnumerateSelected(const TWmiPropertySet& properties);
};

// The objects of a query: each holds the selected properties, in the order of the select list
// (all properties in the class's order for "*"), under the names as the query wrote them.
using TWmiResult = std::vector<TWmiObject>;

class TWmiService
{
public:
    TWmiService();
    ~TWmiService();
    TWmiService(const TWmiService&) = delete;
    TWmiService& operator=(const TWmiService&) = delete;

    // Serves a class; a provider for a class that is already served replaces that one.
    void RegisterProvider(std::shared_ptr<TWmiProvider> provider);
    void UnregisterProvider(std::string_view className);

    // Runs one query. Throws EWmiError for malformed text, an unknown class or property;
    // errors of the provider pass through. No matching object gives an empty result.
    TWmiResult ExecQuery(std::string_view wql);

private:
    std::map<std::string, std::shared_ptr<TWmiProvider>> FProviders; // key: lower-case class name
};

// The process's service, which the platform fills with its providers at start-up.
TWmiService& WmiService();

// One row of GetWMIInfo: a line "<name>=<value text>" per requested property, in request order.
using TWmiRow = std::vector<std::string>;

// Runs "SELECT <properties joined by ","> FROM <class>[ WHERE <where>]" and returns one row per
// object in enumeration order. Where is inserted unchanged: callers escape quoted values with
// EscapeWQLString. Throws what the query throws.
std::vector<TWmiRow> GetWMIInfo(TWmiService& service,
                                std::string_view className,
                                const std::vector<std::string>& propertyNames,
                                std::string_view where);
std::vector<TWmiRow>
GetWMIInfo(std::string_view className, const std::vector<std::string>& propertyNames, std::string_view where);

// The value part of the first line of a row whose name part equals name (exactly); "" when no
// line has that name.
std::string WmiRowValue(const TWmiRow& row, std::string_view name);

} // namespace lark
