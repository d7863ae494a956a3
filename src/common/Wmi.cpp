// The WQL subset: a tokenizer, a recursive-descent parser into a small condition tree, and its
// evaluation over the objects of a provider.
#include "common/Wmi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/CorUtils.h"

namespace lark {

namespace {

// The length of the UTF-8 sequence that starts with this byte (1 for stray bytes), so that "_"
// stands for one character, not one byte.
std::size_t CharLength(std::string_view text, std::size_t at)
{
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (c >= 0xF0 && c < 0xF8)
        length = 4;
    else if (c >= 0xE0)
        length = 3;
    else if (c >= 0xC0)
        length = 2;
    // A sequence cut off by the end of the text counts as a single byte, so the caller never steps
    // beyond the text.
    if (at + length > text.size())
        return 1;
    // Continuation bytes have the form 10xxxxxx. If one is missing, only the first byte is
    // consumed and matching goes on from the next.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 1;
    return length;
}

// LIKE without regard to case; "%" matches any run, "_" one character. Iterative with one
// backtracking point, so long texts and many "%" cannot blow the stack or take exponential time.
bool LikeMatch(std::string_view text, std::string_view pattern)
{
    // starP is the pattern position after the latest "%", starT the text position where the run it
    // covers currently ends. Matching "abcbd" with "a%bd" first tries "b" at index 1, fails on
    // "c", lets the run grow to "b" and then "bc", and succeeds with "bd" at index 3.
    std::size_t t = 0, p = 0;
    std::optional<std::size_t> starP;
    std::size_t starT = 0;
    while (t < text.size()) {
        // This test comes before the literal comparison, so "%" in a pattern is a wildcard even
        // where the text holds a "%". A backslash does not change that: Tokenize has already
        // removed it.
        if (p < pattern.size() && pattern[p] == '%') {
            starP = ++p;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == '_') {
            t += CharLength(text, t);
            ++p;
        } else if (p < pattern.size() && LowerCaseAscii(pattern[p]) == LowerCaseAscii(text[t])) {
            ++t;
            ++p;
        } else if (starP) {
            // The run grows by a whole character, so a retry does not start in the middle of a
            // UTF-8 sequence. Only the latest "%" is ever reconsidered; an earlier one need not
            // be, since the later one can absorb the same text.
            starT += CharLength(text, starT);
            t = starT;
            p = *starP;
        } else {
            return false;
        }
    }
    // The text is used up; what remains of the pattern may only be "%", each matching an empty
    // run.
    while (p < pattern.size() && pattern[p] == '%')
        ++p;
    return p == pattern.size();
}

// Tokens.
enum class TTokenKind
{
    tkEnd,
    tkIdent,
    tkString,
    tkNumber,
    tkComma,
    tkStar,
    tkLParen,
    tkRParen,
    tkEq,
    tkNe
};

struct TToken
{
    TTokenKind Kind = TTokenKind::tkEnd;
    std::string Text; // identifier as written, string after unescaping, number as written
    // Zero-based byte offset of the token's first character; Malformed adds one for the message.
    std::size_t Position = 0;
};

[[noreturn]] void Malformed(std::string_view wql, std::size_t position, std::string_view what)
{
    throw EWmiError("Invalid query: " + std::string(what) + " at position " + std::to_string(position + 1)
                    + " of \"" + std::string(wql) + "\"");
}

bool IsIdentStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsIdentChar(char c)
{
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits the whole query before parsing starts, so a bad character or an unclosed string is
// reported ahead of any grammar error, wherever it stands.
std::vector<TToken> Tokenize(std::string_view wql)
{
    std::vector<TToken> tokens;
    std::size_t i = 0;
    while (i < wql.size()) {
        const char c = wql[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        TToken token;
        token.Position = i;
        if (IsIdentStart(c)) {
            std::size_t end = i;
            while (end < wql.size() && IsIdentChar(wql[end]))
                ++end;
            token.Kind = TTokenKind::tkIdent;
            token.Text = std::string(wql.substr(i, end - i));
            i = end;
        } else if (IsDigit(c) || ((c == '-' || c == '+') && i + 1 < wql.size() && IsDigit(wql[i + 1]))) {
            std::size_t end = i + 1;
            while (end < wql.size() && (IsDigit(wql[end]) || wql[end] == '.'))
                ++end;
            token.Kind = TTokenKind::tkNumber;
            token.Text = std::string(wql.substr(i, end - i));
            i = end;
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            bool closed = false;
            while (j < wql.size()) {
                if (wql[j] == '\\') {
                    if (j + 1 >= wql.size())
                        break;
                    token.Text += wql[j + 1];
                    j += 2;
                } else if (wql[j] == c) {
                    closed = true;
                    ++j;
                    break;
                } else {
                    token.Text += wql[j++];
                }
            }
            if (!closed)
                Malformed(wql, i, "unterminated string");
            token.Kind = TTokenKind::tkString;
            i = j;
        } else if (c == ',') {
            token.Kind = TTokenKind::tkComma;
            ++i;
        } else if (c == '*') {
            token.Kind = TTokenKind::tkStar;
            ++i;
        } else if (c == '(') {
            token.Kind = TTokenKind::tkLParen;
            ++i;
        } else if (c == ')') {
            token.Kind = TTokenKind::tkRParen;
            ++i;
        } else if (c == '=') {
            token.Kind = TTokenKind::tkEq;
            ++i;
        } else if (c == '<' && i + 1 < wql.size() && wql[i + 1] == '>') {
            token.Kind = TTokenKind::tkNe;
            i += 2;
        } else if (c == '!' && i + 1 < wql.size() && wql[i + 1] == '=') {
            token.Kind = TTokenKind::tkNe;
            i += 2;
        } else {
            Malformed(wql, i, std::string("unexpected character '") + c + "'");
        }
        tokens.push_back(std::move(token));
    }
    // The closing token lets the parser look at the current token without a bounds check, and
    // places "expected" errors just after the last character.
    TToken end;
    end.Position = wql.size();
    tokens.push_back(end);
    return tokens;
}

// The condition tree.
enum class TCompareOp
{
    coEqual,
    coNotEqual,
    coLike
};

// A node is either a comparison, using Property, Op and Literal, or an AND/OR, where Left and
// Right are both set. Evaluate and CheckConditionProperties dereference the children without
// testing them.
struct TCondition
{
    enum class TKind
    {
        ckCompare,
        ckAnd,
        ckOr
    } Kind
        = TKind::ckCompare;
    // ckCompare
    std::string Property;
    TCompareOp Op = TCompareOp::coEqual;
    TWmiValue Literal;
    // ckAnd, ckOr
    std::unique_ptr<TCondition> Left, Right;
};

// Either AllProperties is set or Properties has at least one name. Where is null when the query
// has no WHERE.
struct TQuery
{
    bool AllProperties = false;
    std::vector<std::string> Properties; // as written
    std::string ClassName;
    std::unique_ptr<TCondition> Where;
};

// Deep nesting and very long conditions are refused: the tree is walked recursively.
constexpr int MaxNesting = 64;
// Limiting parentheses alone would not bound the depth: "a=1 OR b=2 OR c=3" nests to the left, one
// level per operator, so a chain of 256 comparisons is 256 levels deep.
constexpr int MaxComparisons = 256;

// Recursive descent over the token list, used for one Parse call. ParseOr calls ParseAnd, which
// calls ParseFactor, so AND binds tighter than OR, and a parenthesis leads from ParseFactor back
// to ParseOr.
class TParser
{
public:
    explicit TParser(std::string_view wql) : FWql(wql), FTokens(Tokenize(wql)) { }

    TQuery Parse()
    {
        TQuery query;
        ExpectKeyword("SELECT");
        if (Peek().Kind == TTokenKind::tkStar) {
            Next();
            query.AllProperties = true;
        } else {
            query.Properties.push_back(ExpectIdent("a property name"));
            while (Peek().Kind == TTokenKind::tkComma) {
                Next();
                query.Properties.push_back(ExpectIdent("a property name"));
            }
        }
        ExpectKeyword("FROM");
        query.ClassName = ExpectIdent("a class name");
        if (IsKeyword(Peek(), "WHERE")) {
            Next();
            query.Where = ParseOr(0);
        }
        // Without this check, text after a complete query, such as a stray ")", would be silently
        // ignored.
        if (Peek().Kind != TTokenKind::tkEnd)
            Malformed(FWql, Peek().Position, "unexpected text");
        return query;
    }

private:
    const TToken& Peek() const { return FTokens[FAt]; }
    // Returns the token being passed and never moves beyond the end token. The token list does not
    // change after construction, so references from Peek and Next stay valid while the parser
    // advances.
    const TToken& Next() { return FTokens[FAt < FTokens.size() - 1 ? FAt++ : FAt]; }

    static bool IsKeyword(const TToken& token, std::string_view keyword)
    {
        return token.Kind == TTokenKind::tkIdent && SameText(token.Text, keyword);
    }

    // Keeps keywords from being taken as names, so "SELECT FROM X" fails at FROM with "a property
    // name expected". TRUE, FALSE and NULL are not in the list and are accepted as property names.
    static bool IsReserved(const TToken& token)
    {
        for (const char* word : { "SELECT", "FROM", "WHERE", "AND", "OR", "LIKE" })
            if (IsKeyword(token, word))
                return true;
        return false;
    }

    void ExpectKeyword(std::string_view keyword)
    {
        if (!IsKeyword(Peek(), keyword))
            Malformed(FWql, Peek().Position, std::string(keyword) + " expected");
        Next();
    }

    std::string ExpectIdent(std::string_view what)
    {
        if (Peek().Kind != TTokenKind::tkIdent || IsReserved(Peek()))
            Malformed(FWql, Peek().Position, std::string(what) + " expected");
        return Next().Text;
    }

    std::unique_ptr<TCondition>
    Combine(TCondition::TKind kind, std::unique_ptr<TCondition> left, std::unique_ptr<TCondition> right)
    {
        auto node = std::make_unique<TCondition>();
        node->Kind = kind;
        node->Left = std::move(left);
        node->Right = std::move(right);
        return node;
    }

    // Builds a left-leaning tree: "a=1 OR b=2 AND c=3" becomes OR(a=1, AND(b=2, c=3)), because
    // ParseAnd takes the whole AND chain before the loop looks for the next OR.
    std::unique_ptr<TCondition> ParseOr(int depth)
    {
        auto left = ParseAnd(depth);
        while (IsKeyword(Peek(), "OR")) {
            Next();
            left = Combine(TCondition::TKind::ckOr, std::move(left), ParseAnd(depth));
        }
        return left;
    }

    std::unique_ptr<TCondition> ParseAnd(int depth)
    {
        auto left = ParseFactor(depth);
        while (IsKeyword(Peek(), "AND")) {
            Next();
            left = Combine(TCondition::TKind::ckAnd, std::move(left), ParseFactor(depth));
        }
        return left;
    }

    std::unique_ptr<TCondition> ParseFactor(int depth)
    {
        if (Peek().Kind == TTokenKind::tkLParen) {
            // The depth starts at 0 and counts open parentheses, so 64 may be nested and the 65th
            // is refused before the parser recurses further.
            if (depth >= MaxNesting)
                Malformed(FWql, Peek().Position, "too deeply nested");
            Next();
            auto inner = ParseOr(depth + 1);
            if (Peek().Kind != TTokenKind::tkRParen)
                Malformed(FWql, Peek().Position, "')' expected");
            Next();
            return inner;
        }
        // Counts comparisons over the whole query, not per parenthesis; the 257th is refused.
        if (++FComparisons > MaxComparisons)
            Malformed(FWql, Peek().Position, "too many conditions");
        auto node = std::make_unique<TCondition>();
        node->Property = ExpectIdent("a property name");
        if (Peek().Kind == TTokenKind::tkEq)
            node->Op = TCompareOp::coEqual;
        else if (Peek().Kind == TTokenKind::tkNe)
            node->Op = TCompareOp::coNotEqual;
        else if (IsKeyword(Peek(), "LIKE"))
            node->Op = TCompareOp::coLike;
        else
            Malformed(FWql, Peek().Position, "a comparison operator expected");
        Next();
        node->Literal = ParseLiteral();
        // The literal has been consumed by now, so the token before the current one is the one to
        // point at. Evaluate relies on this check when it calls AsString on a LIKE literal.
        if (node->Op == TCompareOp::coLike && !node->Literal.IsString())
            Malformed(FWql, FTokens[FAt - 1].Position, "LIKE needs a string");
        return node;
    }

    TWmiValue ParseLiteral()
    {
        const TToken& token = Peek();
        if (token.Kind == TTokenKind::tkString) {
            Next();
            return TWmiValue(token.Text);
        }
        if (token.Kind == TTokenKind::tkNumber) {
            Next();
            if (token.Text.find('.') == std::string::npos) {
                // strtoll reports overflow only through errno, which it does not reset on success,
                // hence the zero beforehand. 9223372036854775808 is one too large for 64 signed
                // bits and is read as a double below.
                errno = 0;
                char* end = nullptr;
                const long long value = std::strtoll(token.Text.c_str(), &end, 10);
                if (errno == 0 && end && *end == '\0')
                    return TWmiValue(std::int64_t(value));
            }
            char* end = nullptr;
            const double value = std::strtod(token.Text.c_str(), &end);
            // Refuses what strtod read only in part: for "1.2.3" it stops at the second dot.
            if (!end || *end != '\0')
                Malformed(FWql, token.Position, "invalid number");
            return TWmiValue(value);
        }
        if (IsKeyword(token, "TRUE") || IsKeyword(token, "FALSE")) {
            Next();
            return TWmiValue(IsKeyword(token, "TRUE"));
        }
        if (IsKeyword(token, "NULL")) {
            Next();
            return TWmiValue::Null();
        }
        Malformed(FWql, token.Position, "a value expected");
    }

    std::string_view FWql;
    std::vector<TToken> FTokens;
    std::size_t FAt = 0;
    int FComparisons = 0;
};

// The numeric value for comparisons between different types: booleans count as 1 and 0, and a text
// counts only if it is a number through to its end, so "5 MB" has none.
std::optional<double> NumberOf(const TWmiValue& value)
{
    if (value.IsNumber())
        return value.AsReal();
    if (value.IsBoolean())
        return value.AsBoolean() ? 1.0 : 0.0;
    if (value.IsString()) {
        const std::string& text = value.AsString();
        // For an empty text strtod returns 0 and stops at the terminator, which would pass the
        // check below and make "" equal to 0.
        if (text.empty())
            return std::nullopt;
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        if (end && *end == '\0')
            return number;
    }
    return std::nullopt;
}

// A comparison with null on either side, or of values that cannot be compared, is not true;
// neither "=" nor "<>" selects such an object.
std::optional<bool> Equal(const TWmiValue& property, const TWmiValue& literal)
{
    if (property.IsNull() || literal.IsNull() || property.IsArray())
        return std::nullopt;
    if (property.IsString() && literal.IsString())
        return SameText(property.AsString(), literal.AsString());
    // An empty property equals the text "" and differs from any other text; against a number or a
    // boolean the result stays undecided.
    if (property.IsEmpty())
        return literal.IsString() ? std::optional<bool>(literal.AsString().empty()) : std::nullopt;
    // A text property is compared with the literal as text, not as a number: "5" equals 5, but
    // "05" does not.
    if (property.IsString())
        return SameText(property.AsString(), literal.ToText());
    // Other texts go on to the numeric comparison at the end, where a true property equals '1' and
    // false equals '0'.
    if (property.IsBoolean() && literal.IsString()) {
        if (SameText(literal.AsString(), "true"))
            return property.AsBoolean();
        if (SameText(literal.AsString(), "false"))
            return !property.AsBoolean();
    }
    // Either test may succeed alone. 0.30000000000000004 prints with 15 digits as "0.3" and so
    // equals the literal 0.3. The integer 1000000000000000 equals 1000000000000000.0 only by
    // value, as the latter prints as "1e+15".
    if (property.IsNumber() && literal.IsNumber())
        return property.ToText() == literal.ToText() || property.AsReal() == literal.AsReal();
    const auto a = NumberOf(property);
    const auto b = NumberOf(literal);
    if (a && b)
        return *a == *b;
    return std::nullopt;
}

bool Evaluate(const TCondition& condition, const TWmiObject& object)
{
    switch (condition.Kind) {
    case TCondition::TKind::ckAnd:
        return Evaluate(*condition.Left, object) && Evaluate(*condition.Right, object);
    case TCondition::TKind::ckOr:
        return Evaluate(*condition.Left, object) || Evaluate(*condition.Right, object);
    case TCondition::TKind::ckCompare:
        break;
    }
    const TWmiValue* found = object.Find(condition.Property);
    // A property the provider left out of this object is treated as null, so no comparison selects
    // the object by it.
    const TWmiValue property = found ? *found : TWmiValue::Null();
    switch (condition.Op) {
    case TCompareOp::coEqual:
        return Equal(property, condition.Literal).value_or(false);
    case TCompareOp::coNotEqual: {
        const auto equal = Equal(property, condition.Literal);
        // An undecided comparison must not count as unequal, so the result is tested before it is
        // negated.
        return equal.has_value() && !*equal;
    }
    case TCompareOp::coLike:
        if (property.IsNull() || property.IsArray())
            return false;
        // Works on the text form, so the number 42 matches '4%' and an empty property matches '%'.
        return LikeMatch(property.ToText(), condition.Literal.AsString());
    }
    return false;
}

// Every property the query names must exist on the class, as WMI refuses such a query.
const std::string& CheckProperty(const std::vector<std::string>& classProperties,
                                 const std::string& name,
                                 const std::string& className)
{
    // Returns the class's own spelling, which may differ from the query's; the reference points
    // into classProperties.
    for (const std::string& property : classProperties)
        if (SameText(property, name))
            return property;
    throw EWmiError("Invalid query: the class " + className + " has no property \"" + name + "\"");
}

// Checks the properties of the condition and adds them, by the class's names, to read.
void CheckConditionProperties(const TCondition& condition,
                              const std::vector<std::string>& classProperties,
                              const std::string& className,
                              std::vector<std::string>& read)
{
    if (condition.Kind == TCondition::TKind::ckCompare) {
        read.push_back(CheckProperty(classProperties, condition.Property, className));
        return;
    }
    CheckConditionProperties(*condition.Left, classProperties, className, read);
    CheckConditionProperties(*condition.Right, classProperties, className, read);
}

std::string NumberText(double value)
{
    char text[40];
    // Fifteen digits hide binary rounding: 0.1 prints as "0.1", where seventeen digits would give
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace

// TWmiValue

bool TWmiValue::IsNumber() const
{
    return std::holds_alternative<std::int64_t>(FValue) || std::holds_alternative<std::uint64_t>(FValue)
        || std::holds_alternative<double>(FValue);
}

bool TWmiValue::AsBoolean() const
{
    if (const bool* value = std::get_if<bool>(&FValue))
        return *value;
    throw EWmiError("Type mismatch: the value is not a boolean");
}

std::int64_t TWmiValue::AsInteger() const
{
    if (const auto* value = std::get_if<std::int64_t>(&FValue))
        return *value;
    if (const auto* value = std::get_if<std::uint64_t>(&FValue))
        if (*value <= std::uint64_t(INT64_MAX))
            return std::int64_t(*value);
    throw EWmiError("Type mismatch: the value is not an integer");
}

double TWmiValue::AsReal() const
{
    if (const auto* value = std::get_if<std::int64_t>(&FValue))
        return double(*value);
    if (const auto* value = std::get_if<std::uint64_t>(&FValue))
        return double(*value);
    if (const auto* value = std::get_if<double>(&FValue))
        return *value;
    throw EWmiError("Type mismatch: the value is not a number");
}

const std::string& TWmiValue::AsString() const
{
    if (const auto* value = std::get_if<std::string>(&FValue))
        return *value;
    throw EWmiError("Type mismatch: the value is not a text");
}

const TWmiValue::TArray& TWmiValue::AsArray() const
{
    if (const auto* value = std::get_if<TArray>(&FValue))
        return *value;
    throw EWmiError("Type mismatch: the value is not an array");
}

// Has one overload for each kind of value. An empty value gives an empty text, null gives
// "<null>", so the two stay distinguishable.
std::string TWmiValue::ToText() const
{
    struct TVisitor
    {
        const TWmiValue& Self;
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(TNull) const { return "<null>"; }
        std::string operator()(bool value) const { return value ? "True" : "False"; }
        std::string operator()(std::int64_t value) const { return std::to_string(value); }
        std::string operator()(std::uint64_t value) const { return std::to_string(value); }
        std::string operator()(double value) const { return NumberText(value); }
        std::string operator()(const std::string& value) const { return value; }
        std::string operator()(const TArray&) const { return VariantArrayToText(Self); }
    };
    return std::visit(TVisitor { *this }, FValue);
}

std::string VariantArrayToText(const TWmiValue& value)
{
    // ToText comes back here only for arrays, so the two functions do not call each other
    // endlessly for a plain value. Nested arrays recurse through element.ToText(), giving for
    // example "[1,[True,<null>]]".
    if (!value.IsArray())
        return value.ToText();
    std::string text = "[";
    bool first = true;
    for (const TWmiValue& element : value.AsArray()) {
        if (!first)
            text += ',';
        first = false;
        text += element.ToText();
    }
    text += ']';
    return text;
}

// TWmiObject

void TWmiObject::Set(std::string_view name, TWmiValue value)
{
    // Setting a known name again replaces its value but keeps its place and the spelling first
    // used.
    for (auto& property : FProperties)
        if (SameText(property.first, name)) {
            property.second = std::move(value);
            return;
        }
    FProperties.emplace_back(std::string(name), std::move(value));
}

const TWmiValue* TWmiObject::Find(std::string_view name) const
{
    for (const auto& property : FProperties)
        if (SameText(property.first, name))
            return &property.second;
    return nullptr;
}

const TWmiValue& TWmiObject::Get(std::string_view name) const
{
    if (const TWmiValue* value = Find(name))
        return *value;
    throw EWmiError("Not found: the object has no property \"" + std::string(name) + "\"");
}

// TWmiPropertySet

TWmiPropertySet TWmiPropertySet::All()
{
    TWmiPropertySet all({});
    all.FAll = true;
    return all;
}

TWmiPropertySet::TWmiPropertySet(std::vector<std::string> names)
{
    // Contains looks at the names taken so far, so a property named both in the SELECT list and in
    // WHERE is stored once.
    for (std::string& name : names)
        if (!Contains(name))
            FNames.push_back(std::move(name));
}

bool TWmiPropertySet::Contains(std::string_view name) const
{
    if (FAll)
        return true;
    for (const std::string& known : FNames)
        if (SameText(known, name))
            return true;
    return false;
}

bool TWmiPropertySet::ContainsAny(const std::vector<std::string_view>& names) const
{
    for (std::string_view name : names)
        if (Contains(name))
            return true;
    return false;
}

// TWmiProvider

std::vector<TWmiObject> TWmiProvider::EnumerateSelected(const TWmiPropertySet&)
{
    // By default the selection is ignored and everything is enumerated. Surplus properties do no
    // harm, since ExecQuery picks the wanted ones itself.
    return Enumerate();
}

// TWmiService

TWmiService::TWmiService() = default;
TWmiService::~TWmiService() = default;

void TWmiService::RegisterProvider(std::shared_ptr<TWmiProvider> provider)
{
    if (!provider)
        return;
    // Keys are lower-cased so lookups ignore case, and a second provider for the same class
    // replaces the first. std::move is only a cast, so provider is still set when the key is
    // computed.
    FProviders[LowerCaseAscii(provider->ClassName())] = std::move(provider);
}

void TWmiService::UnregisterProvider(std::string_view className)
{
    FProviders.erase(LowerCaseAscii(className));
}

// Parses the query, finds the provider and checks all names before enumerating, so a bad query
// fails without that work and even when the class has no objects.
TWmiResult TWmiService::ExecQuery(std::string_view wql)
{
    TQuery query = TParser(wql).Parse();
    const auto found = FProviders.find(LowerCaseAscii(query.ClassName));
    if (found == FProviders.end())
        throw EWmiError("Invalid class \"" + query.ClassName + "\"");
    // Held for the call, so a provider unregistered by a callee stays alive until we are done.
    const std::shared_ptr<TWmiProvider> provider = found->second;

    const std::vector<std::string> classProperties = provider->PropertyNames();
    std::vector<std::string> read;
    for (const std::string& name : query.Properties)
        read.push_back(CheckProperty(classProperties, name, query.ClassName));
    if (query.Where)
        CheckConditionProperties(*query.Where, classProperties, query.ClassName, read);
    // The set covers the properties of the condition as well as the selected ones; a provider that
    // fills in only the requested properties would otherwise leave the filter comparing with null.
    const TWmiPropertySet properties
        = query.AllProperties ? TWmiPropertySet::All() : TWmiPropertySet(std::move(read));

    TWmiResult result;
    for (const TWmiObject& object : provider->EnumerateSelected(properties)) {
        if (query.Where && !Evaluate(*query.Where, object))
            continue;
        TWmiObject selected(provider->ClassName());
        const std::vector<std::string>& names = query.AllProperties ? classProperties : query.Properties;
        // Selected names keep the spelling of the query, and "*" uses that of the class. A missing
        // value is stored as null, so each selected name is present and the Get in GetWMIInfo
        // finds it.
        for (const std::string& name : names) {
            const TWmiValue* value = object.Find(name);
            selected.Set(name, value ? *value : TWmiValue::Null());
        }
        result.push_back(std::move(selected));
    }
    return result;
}

TWmiService& WmiService()
{
    // Created at the first call; the language guarantees a single initialisation even if several
    // threads arrive together.
    static TWmiService service;
    return service;
}

// GetWMIInfo

std::vector<TWmiRow> GetWMIInfo(TWmiService& service,
                                std::string_view className,
                                const std::vector<std::string>& propertyNames,
                                std::string_view where)
{
    // The class name and the condition are pasted in as query text, so texts within where must
    // already be quoted and escaped by the caller. An empty propertyNames yields a query the
    // parser refuses with "a property name expected".
    std::string propertyList;
    for (const std::string& name : propertyNames) {
        if (!propertyList.empty())
            propertyList += ',';
        propertyList += name;
    }
    std::string wql = "SELECT " + propertyList + " FROM " + std::string(className);
    if (!where.empty())
        wql += " WHERE " + std::string(where);

    std::vector<TWmiRow> rows;
    for (const TWmiObject& object : service.ExecQuery(wql)) {
        TWmiRow row;
        row.reserve(propertyNames.size());
        for (const std::string& name : propertyNames)
            row.push_back(name + "=" + object.Get(name).ToText());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<TWmiRow>
GetWMIInfo(std::string_view className, const std::vector<std::string>& propertyNames, std::string_view where)
{
    return GetWMIInfo(WmiService(), className, propertyNames, where);
}

std::string WmiRowValue(const TWmiRow& row, std::string_view name)
{
    for (const std::string& line : row) {
        // Splits at the first "=", so the value itself may contain more: "Path=a=b" gives "a=b"
        // for "Path". The name must match in case too, and an absent name gives the same empty
        // text as an empty value.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && std::string_view(line).substr(0, equals) == name)
            return line.substr(equals + 1);
    }
    return {};
}

} // namespace lark
