// Custom paper names, scanned by hand rather than with std::regex: the grammar is tiny, and the
// standard library's recursive regex engine can exhaust the stack on very long inputs.
#include "jobs/CustomPaperSize.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/Errors.h"

namespace lark {

namespace {

struct TParsedPaper
{
    std::string_view Width, Height, Unit;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [0-9]+(\.[0-9]+)? at the position; moves the position past it.
std::optional<std::string_view> ScanNumber(std::string_view text, std::size_t& at)
{
    const std::size_t start = at;
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    if (at == start)
        return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction = at + 1;
        std::size_t end = fraction;
        while (end < text.size() && IsDigit(text[end]))
            ++end;
        if (end == fraction)
            return std::nullopt; // "5." is no number here, and nothing else may follow a point
        at = end;
    }
    return text.substr(start, at - start);
}

std::optional<TParsedPaper> ParsePaper(std::string_view text)
{
    constexpr std::string_view prefix = "Custom.";
    if (text.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::size_t at = prefix.size();
    TParsedPaper paper;
    const auto width = ScanNumber(text, at);
    if (!width || at >= text.size() || text[at] != 'x')
        return std::nullopt;
    ++at;
    const auto height = ScanNumber(text, at);
    if (!height)
        return std::nullopt;
    paper.Width = *width;
    paper.Height = *height;
    paper.Unit = text.substr(at);
    if (!paper.Unit.empty() && paper.Unit != "mm" && paper.Unit != "cm" && paper.Unit != "in")
        return std::nullopt;
    return paper;
}

double ToDouble(std::string_view number)
{
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Digits only, so the value is either huge or tiny: tell them apart by the whole part.
        const std::string_view whole = number.substr(0, number.find('.'));
        return whole.find_first_not_of('0') == std::string_view::npos
            ? 0.0
            : std::numeric_limits<double>::infinity();
    }
    (void)end;
    return value;
}

struct TConversion
{
    bool Divide;
    double Factor;
};

// The conversions between the units, with their exact constants.
TConversion ConversionOf(TPaperUnit from, TPaperUnit to)
{
    switch (from) {
    case TPaperUnit::puMillimetre:
        return { true, to == TPaperUnit::puCentimetre ? 10.0 : 25.4 };
    case TPaperUnit::puCentimetre:
        return to == TPaperUnit::puMillimetre ? TConversion { false, 10.0 } : TConversion { true, 2.54 };
    case TPaperUnit::puInch:
        return { false, to == TPaperUnit::puMillimetre ? 25.4 : 2.54 };
    }
    return { false, 1.0 };
}

} // namespace

bool IsCustomPaperSize(std::string_view text)
{
    return ParsePaper(text).has_value();
}

TCustomPaperSize::TCustomPaperSize(std::string_view text)
{
    const auto paper = ParsePaper(text);
    if (!paper)
        throw ELarkError("Invalid custom paper format");
    Width = ToDouble(paper->Width);
    Height = ToDouble(paper->Height);
    if (paper->Unit == "mm")
        Unit = TPaperUnit::puMillimetre;
    else if (paper->Unit == "cm")
        Unit = TPaperUnit::puCentimetre;
    else
        Unit = TPaperUnit::puInch;
}

TCustomPaperSize& TCustomPaperSize::ConvertTo(TPaperUnit target)
{
    if (target == Unit)
        return *this;
    const TConversion conversion = ConversionOf(Unit, target);
    if (conversion.Divide) {
        Width /= conversion.Factor;
        Height /= conversion.Factor;
    } else {
        Width *= conversion.Factor;
        Height *= conversion.Factor;
    }
    Unit = target;
    return *this;
}

std::vector<std::string> ReverseStringList(const std::vector<std::string>& list)
{
    return std::vector<std::string>(list.rbegin(), list.rend());
}

} // namespace lark
